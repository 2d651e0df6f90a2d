#include "pkg/proxy/data_wire.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace peerway::proxy {
namespace {

// The two fields of both messages, with the only tags protobuf's own encoder writes for them.
constexpr std::uint8_t kActionTag = 0x08;  // field 1, varint
constexpr std::uint8_t kDataTag = 0x12;    // field 2, length-delimited
// A tag and a varint of 64 bits.
constexpr std::size_t kMaxHeaderBytes = 11;
// Above this, protobuf refuses a message, or a length inside it, for being near 2 GiB; the fast
// path leaves such messages to protobuf itself.
constexpr std::size_t kMaxFastBytes = INT_MAX - 16;

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t putVarint(std::uint8_t* p, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// An int32 enum goes out sign-extended to 64 bits: a negative value takes 10 bytes.
std::uint64_t actionWire(pb::DataAction a) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)));
}

// What the action and a chunk of `size` bytes take in the encoded message.
std::size_t actionField(pb::DataAction a) { return a != 0 ? 1 + varintSize(actionWire(a)) : 0; }
std::size_t chunkField(std::size_t size) { return 1 + varintSize(size) + size; }

// Writes the action and the chunks, each chunk's pieces behind a header slice. The header slices
// are at most 11 bytes: gRPC keeps them inline, without an allocation.
class Encoder {
 public:
  explicit Encoder(std::size_t chunks) { out_.reserve(1 + 2 * chunks); }

  void Action(pb::DataAction a) {
    if (a == 0) return;
    header(kActionTag, actionWire(a));
  }
  void ChunkHeader(std::size_t size) { header(kDataTag, size); }
  void Piece(const grpc::Slice& s) { out_.push_back(s); }

  grpc::Status Finish(grpc::ByteBuffer* bb, bool* own_buffer) {
    *own_buffer = true;
    grpc::ByteBuffer tmp(out_.data(), out_.size());
    bb->Swap(&tmp);
    return grpc::Status::OK;
  }

 private:
  void header(std::uint8_t tag, std::uint64_t v) {
    std::uint8_t h[kMaxHeaderBytes];
    h[0] = tag;
    const std::size_t n = 1 + putVarint(h + 1, v);
    out_.emplace_back(h, n);
  }

  std::vector<grpc::Slice> out_;
};

// gRPC's protobuf traits answer the same for a message that cannot be encoded.
grpc::Status tooLarge() { return {grpc::StatusCode::INTERNAL, "Failed to serialize message"}; }

// Reads the bytes of a message across the slices of a received buffer: any header may straddle
// two slices, and the bytes of a chunk come out as sub-slices of the ones they lie in.
class SliceReader {
 public:
  explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) {
    for (const auto& s : slices) left_ += s.size();
  }

  std::size_t Left() const { return left_; }

  // Requires Left() > 0.
  std::uint8_t Byte() {
    skipDone();
    --left_;
    return slices_[i_].begin()[off_++];
  }

  // A varint of at most max_bytes bytes (bits beyond 64 dropped, as protobuf does); false when it
  // is longer or cut off.
  bool Varint(int max_bytes, std::uint64_t* v) {
    std::uint64_t r = 0;
    for (int k = 0; k < max_bytes && left_ > 0; ++k) {
      const std::uint8_t b = Byte();
      r |= static_cast<std::uint64_t>(b & 0x7f) << (7 * k);
      if (b < 0x80) {
        *v = r;
        return true;
      }
    }
    return false;
  }

  // The next n bytes (n <= Left()) appended to out as slices referencing the received ones.
  void Take(std::size_t n, std::vector<grpc::Slice>* out) {
    while (n > 0) {
      skipDone();
      const grpc::Slice& s = slices_[i_];
      const std::size_t k = std::min(n, s.size() - off_);
      if (k == s.size()) {
        out->push_back(s);
      } else {
        out->push_back(s.sub(off_, off_ + k));
      }
      off_ += k;
      left_ -= k;
      n -= k;
    }
  }

 private:
  void skipDone() {
    while (off_ == slices_[i_].size()) {
      ++i_;
      off_ = 0;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  std::size_t i_ = 0;    // the slice being read
  std::size_t off_ = 0;  // the next byte's offset in it
  std::size_t left_ = 0;
};

// The fast path: a message of nothing but one-byte tags of the two fields, as protobuf writes
// them. on_chunk(reader, size) takes a chunk's bytes. False on anything else, which then goes to
// protobuf's parser; nothing is sized from the input before it is checked against what is left.
template <typename OnChunk>
bool parseFast(const std::vector<grpc::Slice>& slices, std::int32_t* action, OnChunk on_chunk) {
  SliceReader r(slices);
  if (r.Left() > kMaxFastBytes) return false;
  while (r.Left() > 0) {
    const std::uint8_t tag = r.Byte();
    std::uint64_t v = 0;
    if (tag == kActionTag) {
      if (!r.Varint(10, &v)) return false;
      // An int32 enum keeps the low 32 bits; proto3 keeps unknown values.
      *action = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    } else if (tag == kDataTag) {
      if (!r.Varint(5, &v) || v > r.Left()) return false;
      on_chunk(r, static_cast<std::size_t>(v));
    } else {
      return false;
    }
  }
  return true;
}

// The rare path: protobuf parses the flattened bytes.
bool parseProto(const std::vector<grpc::Slice>& slices, google::protobuf::MessageLite* m) {
  if (slices.size() == 1) {
    const std::size_t n = slices[0].size();
    return n <= INT_MAX && m->ParseFromArray(slices[0].begin(), static_cast<int>(n));
  }
  std::string flat;
  std::size_t n = 0;
  for (const auto& s : slices) n += s.size();
  flat.reserve(n);
  for (const auto& s : slices) flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return m->ParseFromString(flat);
}

// The rare road of a read: protobuf's parser over the whole message, and `msg` built from what it
// parsed (its chunks copied). Fails as gRPC's protobuf traits fail.
template <typename Proto, typename Msg>
grpc::Status parseSlow(const std::vector<grpc::Slice>& slices, grpc::ByteBuffer* bb, Msg* msg) {
  msg->Clear();
  Proto m;
  const bool ok = parseProto(slices, &m);
  bb->Clear();
  if (!ok) return {grpc::StatusCode::INTERNAL, m.InitializationErrorString()};
  msg->set_action(m.action());
  for (const auto& chunk : m.data()) msg->add_data(chunk);
  return grpc::Status::OK;
}

// The checks of gRPC's protobuf traits, with their answers, before the buffer is read.
grpc::Status dumpBuffer(grpc::ByteBuffer* bb, std::vector<grpc::Slice>* slices) {
  if (bb == nullptr) return {grpc::StatusCode::INTERNAL, "No payload"};
  if (!bb->Valid() || !bb->Dump(slices).ok()) {
    return {grpc::StatusCode::INTERNAL, "Couldn't initialize byte buffer reader"};
  }
  return grpc::Status::OK;
}

// Lets go of the slices when the scope ends (see LetGo).
class LetGoAtEnd {
 public:
  explicit LetGoAtEnd(std::vector<grpc::Slice>& slices) : slices_(slices) {}
  ~LetGoAtEnd() { LetGo(slices_); }
  LetGoAtEnd(const LetGoAtEnd&) = delete;
  LetGoAtEnd& operator=(const LetGoAtEnd&) = delete;

 private:
  std::vector<grpc::Slice>& slices_;
};

struct HeldBuffer {
  BufferPool::Buffer bytes;
  std::shared_ptr<BufferPool> pool;
  const void* count = nullptr;  // the slice's reference count
};

// Runs when the last reference to a handed-over chunk's slice goes: on the session's thread or on
// any of gRPC's.
void releaseHeld(void* p) {
  // After the session made it (add_data) and every holder let go of the slice (BeforeLettingGo).
  gear::sync::HandOverAcquire(p);
  std::unique_ptr<HeldBuffer> h(static_cast<HeldBuffer*>(p));
  if (h->count != nullptr) gear::sync::HandOverAcquire(h->count);
  if (!h->pool) return;
  try {
    h->pool->Put(std::move(h->bytes));
  } catch (...) {
    // Called from gRPC's C code, which an exception must not cross: the buffer is just freed.
  }
}

}  // namespace

// ---- DataRequest ----

std::string_view DataRequest::data(int i) const {
  const grpc::Slice& s = chunks_[static_cast<std::size_t>(i)];
  return {reinterpret_cast<const char*>(s.begin()), s.size()};
}

void DataRequest::add_data(BufferPool::Buffer b, const std::shared_ptr<BufferPool>& pool,
                           std::size_t len) {
  len = std::min(len, b.size());
  if (len < kMinHandOverBytes) {
    chunks_.emplace_back(b.data(), len);
    if (pool) pool->Put(std::move(b));
    return;
  }
  auto* h = new HeldBuffer{std::move(b), pool};
  // The slice owns h from here on, also when the push fails.
  grpc::Slice s(h->bytes.data(), len, &releaseHeld, h);
  h->count = SharedCount(s);
  gear::sync::HandOverRelease(h);
  chunks_.push_back(std::move(s));
}

void DataRequest::add_data(std::string_view bytes) {
  chunks_.emplace_back(bytes.data(), bytes.size());
}

void DataRequest::Clear() {
  action_ = pb::DATA_ACTION_UNSPECIFIED;
  LetGo(chunks_);
}

std::size_t DataRequest::ByteSizeLong() const {
  std::size_t n = actionField(action_);
  for (const auto& c : chunks_) n += chunkField(c.size());
  return n;
}

// ---- DataResponse ----

std::vector<grpc::Slice> DataResponse::TakePieces() {
  std::vector<grpc::Slice> out = std::move(pieces_);
  pieces_.clear();
  sizes_.clear();
  bytes_ = 0;
  return out;
}

void DataResponse::Clear() {
  action_ = pb::DATA_ACTION_UNSPECIFIED;
  LetGo(pieces_);
  sizes_.clear();
  bytes_ = 0;
}

pb::DataResponse DataResponse::ToProto() const {
  pb::DataResponse m;
  m.set_action(action_);
  std::size_t next = 0;  // pieces never straddle chunks: each chunk takes whole pieces
  for (std::size_t size : sizes_) {
    std::string* chunk = m.add_data();
    chunk->reserve(size);
    while (chunk->size() < size) {
      const grpc::Slice& p = pieces_[next++];
      chunk->append(reinterpret_cast<const char*>(p.begin()), p.size());
    }
  }
  return m;
}

void DataResponse::add_data(std::string_view bytes) {
  sizes_.push_back(bytes.size());
  if (bytes.empty()) return;
  pieces_.emplace_back(bytes.data(), bytes.size());
  bytes_ += bytes.size();
}

}  // namespace peerway::proxy

namespace grpc {

using peerway::proxy::DataRequest;
using peerway::proxy::DataResponse;
namespace pb = peerway::proxy::pb;

Status SerializationTraits<DataRequest, void>::Serialize(const DataRequest& msg, ByteBuffer* bb,
                                                         bool* own_buffer) {
  if (msg.ByteSizeLong() > INT_MAX) return peerway::proxy::tooLarge();
  peerway::proxy::Encoder e(msg.chunks_.size());
  e.Action(msg.action_);
  for (const auto& c : msg.chunks_) {
    e.ChunkHeader(c.size());
    if (c.size() > 0) e.Piece(c);
  }
  return e.Finish(bb, own_buffer);
}

Status SerializationTraits<DataRequest, void>::Deserialize(ByteBuffer* bb, DataRequest* msg) {
  std::vector<Slice> slices;
  peerway::proxy::LetGoAtEnd dropSlices(slices);
  if (Status st = peerway::proxy::dumpBuffer(bb, &slices); !st.ok()) return st;
  msg->Clear();
  std::int32_t action = 0;
  std::vector<Slice> pieces;
  peerway::proxy::LetGoAtEnd dropPieces(pieces);
  const bool fast = peerway::proxy::parseFast(
      slices, &action, [&](peerway::proxy::SliceReader& r, std::size_t size) {
        peerway::proxy::LetGo(pieces);
        r.Take(size, &pieces);
        if (pieces.size() == 1) {
          msg->chunks_.push_back(std::move(pieces[0]));
          return;
        }
        // Empty, or split across received slices: one slice of its own.
        Slice joined(size);
        auto* p = const_cast<std::uint8_t*>(joined.begin());
        for (const auto& piece : pieces) {
          std::memcpy(p, piece.begin(), piece.size());
          p += piece.size();
        }
        msg->chunks_.push_back(std::move(joined));
      });
  if (fast) {
    msg->action_ = static_cast<pb::DataAction>(action);
    bb->Clear();
    return Status::OK;
  }
  return peerway::proxy::parseSlow<pb::DataRequest>(slices, bb, msg);
}

Status SerializationTraits<DataResponse, void>::Serialize(const DataResponse& msg, ByteBuffer* bb,
                                                          bool* own_buffer) {
  std::size_t size = peerway::proxy::actionField(msg.action_);
  for (std::size_t s : msg.sizes_) size += peerway::proxy::chunkField(s);
  if (size > INT_MAX) return peerway::proxy::tooLarge();
  peerway::proxy::Encoder e(msg.sizes_.size() + msg.pieces_.size());
  e.Action(msg.action_);
  std::size_t next = 0;
  for (std::size_t size : msg.sizes_) {
    e.ChunkHeader(size);
    for (std::size_t done = 0; done < size; done += msg.pieces_[next++].size()) {
      e.Piece(msg.pieces_[next]);
    }
  }
  return e.Finish(bb, own_buffer);
}

Status SerializationTraits<DataResponse, void>::Deserialize(ByteBuffer* bb, DataResponse* msg) {
  // gRPC runs this on one of its threads, with the message handed over from the thread that
  // started the read, and hands it back to the one that completes it (see gear/sync/handover.h).
  gear::sync::HandOverAcquire(msg);
  struct HandBack {
    peerway::proxy::DataResponse* m;
    ~HandBack() { gear::sync::HandOverRelease(m); }
  } handBack{msg};
  std::vector<Slice> slices;
  peerway::proxy::LetGoAtEnd dropSlices(slices);
  if (Status st = peerway::proxy::dumpBuffer(bb, &slices); !st.ok()) return st;
  msg->Clear();
  std::int32_t action = 0;
  const bool fast = peerway::proxy::parseFast(
      slices, &action, [msg](peerway::proxy::SliceReader& r, std::size_t size) {
        msg->sizes_.push_back(size);
        msg->bytes_ += size;
        r.Take(size, &msg->pieces_);
      });
  if (fast) {
    msg->action_ = static_cast<pb::DataAction>(action);
    bb->Clear();
    return Status::OK;
  }
  return peerway::proxy::parseSlow<pb::DataResponse>(slices, bb, msg);
}

}  // namespace grpc
