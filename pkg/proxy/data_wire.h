#pragma once

// The data stream's messages as the session relays them: their chunks are gRPC slices, so that
// neither sending a router's bytes nor receiving the cloud's copies the bytes of a large chunk.
// The grpc::SerializationTraits below write and read protobuf's own encoding of pb::DataRequest
// and pb::DataResponse: the cloud sees the same messages as from the generated types. A message
// is used by one thread at a time; the slices it hands to gRPC may be released on any thread.

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "gear/sync/handover.h"
#include "halvex/peerway/v202203beta2/proxy.pb.h"
#include "pkg/proxy/buffer_pool.h"

namespace peerway::proxy {

namespace pb = ::halvex::peerway::v202203beta2;

class DataRequest;
class DataResponse;

}  // namespace peerway::proxy

namespace grpc {

// Writes a request as slices: each chunk's own slice goes out as it is, behind a small slice with
// its field header. Deserialize reads a request as DataResponse's does (for tests and test clouds;
// a chunk split across the received slices is copied into one).
template <>
class SerializationTraits<peerway::proxy::DataRequest, void> {
 public:
  static Status Serialize(const peerway::proxy::DataRequest& msg, ByteBuffer* bb, bool* own_buffer);
  static Status Deserialize(ByteBuffer* bb, peerway::proxy::DataRequest* msg);
};

// Reads a response without copying its data bytes: the pieces reference the received slices. What
// protobuf would parse the same way is accepted and read to the same action and bytes; anything
// else fails as gRPC's protobuf traits fail. Serialize is the request's encoding (for test clouds).
template <>
class SerializationTraits<peerway::proxy::DataResponse, void> {
 public:
  static Status Serialize(const peerway::proxy::DataResponse& msg, ByteBuffer* bb,
                          bool* own_buffer);
  static Status Deserialize(ByteBuffer* bb, peerway::proxy::DataResponse* msg);
};

}  // namespace grpc

namespace peerway::proxy {

// The reference count of a slice, which identifies the memory it shares, for the hand-overs of
// gear/sync/handover.h: only in the ThreadSanitizer build (asking costs a reference taken and
// dropped), nothing elsewhere.
inline const void* SharedCount([[maybe_unused]] const grpc::Slice& s) {
#ifdef GEAR_TSAN_BUILD
  grpc_slice c = s.c_slice();  // a reference of its own
  const void* count = c.refcount;
  grpc_slice_unref(c);
  return count;
#else
  return nullptr;
#endif
}

// Called just before dropping a reference to a slice that gRPC may also hold and free on one of
// its threads, so that whichever thread frees it comes after this one's use (a hand-over of
// gear/sync/handover.h; nothing outside the ThreadSanitizer build).
inline void BeforeLettingGo(const grpc::Slice& s) {
  if (const void* count = SharedCount(s)) gear::sync::HandOverShared(count);
}

// Drops every slice of a container (a vector, a deque), each after BeforeLettingGo.
template <typename Slices>
void LetGo(Slices& slices) {
  for (const grpc::Slice& s : slices) BeforeLettingGo(s);
  slices.clear();
}

// What the agent sends on a data stream: an action and the router's bytes in chunks. A chunk
// handed over as a pooled buffer is referenced, not copied, by the slices gRPC sends; the buffer
// goes back to its pool when the last of them is released (by Clear, or by gRPC after the write,
// possibly later and on another thread).
class DataRequest {
 public:
  // Chunks at least this large are handed over; smaller ones are copied.
  static constexpr std::size_t kMinHandOverBytes = 1024;

  DataRequest() = default;
  ~DataRequest() { Clear(); }
  DataRequest(DataRequest&&) noexcept = default;
  DataRequest& operator=(DataRequest&&) noexcept = default;
  DataRequest(const DataRequest&) = delete;
  DataRequest& operator=(const DataRequest&) = delete;

  pb::DataAction action() const { return action_; }
  void set_action(pb::DataAction a) { action_ = a; }

  int data_size() const { return static_cast<int>(chunks_.size()); }
  // Valid until the chunk is dropped (Clear, destruction).
  std::string_view data(int i) const;

  // Takes the buffer over as the next chunk: its first `len` bytes (all of it by default; the
  // buffer keeps its size, so that it needs no zero-filling when it is read into again). A large
  // chunk's bytes stay where they are and the buffer returns to `pool` (freed when null) once
  // neither this request nor gRPC holds them; a small one is copied and the buffer returns at
  // once. The slices keep the pool alive.
  void add_data(BufferPool::Buffer b, const std::shared_ptr<BufferPool>& pool,
                std::size_t len = std::string::npos);
  // Copies the bytes as the next chunk.
  void add_data(std::string_view bytes);

  // No action and no chunks; the chunks' buffers go back as said above.
  void Clear();

  // The size of the encoded message, the same as protobuf's for the equivalent message.
  std::size_t ByteSizeLong() const;

 private:
  friend class grpc::SerializationTraits<DataRequest, void>;

  pb::DataAction action_ = pb::DATA_ACTION_UNSPECIFIED;
  std::vector<grpc::Slice> chunks_;
};

// What the cloud sends on a data stream, as read from the wire: its action and its data bytes as
// slices that reference the received buffer.
class DataResponse {
 public:
  DataResponse() = default;
  ~DataResponse() { Clear(); }
  DataResponse(DataResponse&&) noexcept = default;
  DataResponse& operator=(DataResponse&&) noexcept = default;
  DataResponse(const DataResponse&) = delete;
  DataResponse& operator=(const DataResponse&) = delete;

  pb::DataAction action() const { return action_; }
  // How many data fields the message had, empty ones included.
  int data_size() const { return static_cast<int>(sizes_.size()); }
  // The data bytes of all chunks in order. A chunk is one piece or several (when it spanned
  // received slices); an empty chunk has none.
  const std::vector<grpc::Slice>& pieces() const { return pieces_; }
  // Moves the pieces out: the message keeps its action and has no data left (data_size 0).
  std::vector<grpc::Slice> TakePieces();
  // The sum of the pieces' sizes.
  std::size_t data_bytes() const { return bytes_; }
  void Clear();

  // A copy as the generated type, for logs.
  pb::DataResponse ToProto() const;

  // For tests (and test clouds): a response built by hand. add_data copies.
  void set_action(pb::DataAction a) { action_ = a; }
  void add_data(std::string_view bytes);

 private:
  friend class grpc::SerializationTraits<DataResponse, void>;

  pb::DataAction action_ = pb::DATA_ACTION_UNSPECIFIED;
  std::vector<grpc::Slice> pieces_;
  std::vector<std::size_t> sizes_;  // each chunk's size, in order
  std::size_t bytes_ = 0;
};

}  // namespace peerway::proxy
