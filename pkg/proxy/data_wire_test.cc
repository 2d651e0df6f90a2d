/*
 * Checks that DataRequest and DataResponse write and read the same bytes as protobuf's generated
 * types, and that large chunks are shared rather than copied. Most tests build a message twice,
 * once in each form, and compare the encodings, or give both readers the same bytes cut into
 * slices at chosen positions and compare results or statuses. Other tests follow a chunk's memory
 * by its address and by the pool's idle count. The last one sends requests through a real gRPC
 * server that echoes them with the generated types, driven by a reactor whose reactions may run on
 * several threads.
 */
#include "pkg/proxy/data_wire.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gear/sync/handover.h"
#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"
#include "pkg/proxy/data_call.h"
#include "pkg/proxy/slices_test_util.h"

namespace peerway::proxy {
namespace {

using RequestTraits = grpc::SerializationTraits<DataRequest>;
using ResponseTraits = grpc::SerializationTraits<DataResponse>;

std::string Flatten(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bb.Dump(&slices).ok());
  return Joined(slices);
}

// Lets a case use numbers that the enum does not name, including negative ones, which must survive
// encoding and decoding unchanged.
pb::DataAction Action(std::int64_t v) { return static_cast<pb::DataAction>(v); }

TEST(DataRequestTest, EncodesAsProtobufDoes) {
  struct Case {
    const char* name;
    pb::DataAction action;
    std::vector<std::string> chunks;
  };
  // An unspecified action is left out of the encoding, while an empty chunk still takes a tag and
  // a zero length: the chunks "", "a", "", "" take 2 + 3 + 2 + 2 = 9 bytes. A length of 127 fits
  // one varint byte, 128 needs two and 16384 three; 1023 and 1024 lie on either side of
  // kMinHandOverBytes.
  const std::vector<Case> cases = {
      {"nothing", pb::DATA_ACTION_UNSPECIFIED, {}},
      {"kill only", pb::DATA_ACTION_KILL, {}},
      {"restart with data", pb::DATA_ACTION_RESTART, {"abc"}},
      {"out-of-range action", Action(0x7fffffff), {"x"}},
      {"negative action", Action(-2), {}},
      {"empty chunks", pb::DATA_ACTION_UNSPECIFIED, {"", "a", "", ""}},
      {"many chunks", pb::DATA_ACTION_UNSPECIFIED,
       std::vector<std::string>(300, std::string(19, '\xff'))},
      {"chunk sizes around the hand-over and varint steps",
       pb::DATA_ACTION_KILL,
       {std::string(127, 'a'), std::string(128, 'b'), std::string(1023, 'c'),
        std::string(1024, 'd'), std::string(16384, 'e')}},
      {"large chunk", pb::DATA_ACTION_UNSPECIFIED, {std::string(128 << 10, 'z'), "tail"}},
  };
  auto pool = std::make_shared<BufferPool>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataRequest req;
    pb::DataRequest want;
    req.set_action(c.action);
    want.set_action(c.action);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // Half the chunks as pooled buffers, half copied.
      if (i % 2 == 0) {
        req.add_data(BufferPool::Buffer(c.chunks[i]), pool);
      } else {
        req.add_data(c.chunks[i]);
      }
      want.add_data(c.chunks[i]);
    }
    // Fatal, since the loop below indexes both messages with one counter.
    ASSERT_EQ(req.data_size(), want.data_size());
    for (int i = 0; i < req.data_size(); ++i) EXPECT_EQ(req.data(i), want.data(i));
    EXPECT_EQ(req.ByteSizeLong(), want.ByteSizeLong());

    grpc::ByteBuffer bb;
    bool own = false;
    ASSERT_TRUE(RequestTraits::Serialize(req, &bb, &own).ok());
    // True lets gRPC keep this buffer instead of taking a duplicate of it; own starts as false so
    // that the check shows Serialize set it.
    EXPECT_TRUE(own);
    const std::string wire = Flatten(bb);
    EXPECT_EQ(wire, want.SerializeAsString());
    pb::DataRequest parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_EQ(parsed.action(), c.action);
    EXPECT_EQ(parsed.data().size(), static_cast<int>(c.chunks.size()));

    // And back, as a test cloud reads it: from slices cut across headers and chunks.
    for (std::size_t cut : {std::size_t{1}, wire.size() / 2, wire.size()}) {
      // Only the empty encoding is shorter than a cut: its positions are 1, 0 and 0, and the 1 is
      // skipped.
      if (cut > wire.size()) continue;
      grpc::ByteBuffer in = Split(wire, {cut});
      DataRequest back;
      ASSERT_TRUE(RequestTraits::Deserialize(&in, &back).ok());
      EXPECT_FALSE(in.Valid());
      EXPECT_EQ(back.action(), c.action);
      ASSERT_EQ(back.data_size(), want.data_size());
      for (int i = 0; i < back.data_size(); ++i) EXPECT_EQ(back.data(i), want.data(i));
    }
  }
}

TEST(DataRequestTest, LargeChunksAreReferencedUntilTheLastHolderLetsGo) {
  auto pool = std::make_shared<BufferPool>();
  BufferPool::Buffer large(4096, 'L');
  // Taken before the buffer is moved away, so that later checks can recognise the same memory by
  // its address.
  const char* bytes = large.data();
  BufferPool::Buffer small(DataRequest::kMinHandOverBytes - 1, 's');

  DataRequest req;
  req.add_data(std::move(small), pool);
  EXPECT_EQ(pool->IdleForTest(), 1u);  // copied: back at once
  req.add_data(std::move(large), pool);
  EXPECT_EQ(pool->IdleForTest(), 1u);
  EXPECT_EQ(req.data(1).data(), bytes);

  auto bb = std::make_unique<grpc::ByteBuffer>();
  bool own = false;
  ASSERT_TRUE(RequestTraits::Serialize(req, bb.get(), &own).ok());
  {
    // The dumped slices hold references of their own. This inner scope drops them before the
    // counting below; otherwise the large buffer would not come back when bb goes.
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(bb->Dump(&slices).ok());
    bool referenced = false;
    for (const auto& s : slices) referenced |= reinterpret_cast<const char*>(s.begin()) == bytes;
    EXPECT_TRUE(referenced);
  }

  // The encoded buffer outlives the request, and the client its pool: the pool stays alive as
  // long as a slice needs it.
  DataRequest moved = std::move(req);
  // The move took the slices along, so req holds none and this drops the request's last reference.
  // The idle count stays at 1 because bb still references the large buffer.
  moved.Clear();
  EXPECT_EQ(pool->IdleForTest(), 1u);
  std::weak_ptr<BufferPool> alive = pool;
  BufferPool* raw = pool.get();
  // From here on only the slice inside bb keeps the pool alive, which makes raw valid for the next
  // check.
  pool.reset();
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(raw->IdleForTest(), 1u);
  // Must come before bb is released: that drops the last slice, and without this owner the pool
  // could go with it before its idle count is read.
  std::shared_ptr<BufferPool> kept = alive.lock();
  bb.reset();
  EXPECT_EQ(kept->IdleForTest(), 2u);
  // The address shows that the very buffer handed over came back for reuse, not a copy of it.
  EXPECT_EQ(kept->Get().data(), bytes);

  // Without a pool the buffer is just freed (the sanitizer build checks it is).
  DataRequest unpooled;
  unpooled.add_data(BufferPool::Buffer(2048, 'u'), nullptr);
  unpooled.add_data(BufferPool::Buffer(10, 'u'), nullptr);
  EXPECT_EQ(unpooled.data(0), std::string(2048, 'u'));
}

// Messages as protobuf writes them, and as another encoder may: the fast path takes the first
// kind, protobuf's parser the rest.
std::vector<std::pair<const char*, std::string>> ResponseWires() {
  // Goes through protobuf's own serializer, so these cases have exactly the form protobuf writes;
  // the other cases spell out their bytes by hand.
  auto encoded = [](pb::DataAction a, std::vector<std::string> chunks) {
    pb::DataResponse m;
    m.set_action(a);
    for (auto& c : chunks) m.add_data(std::move(c));
    return m.SerializeAsString();
  };
  using namespace std::string_literals;
  const std::string base = encoded(pb::DATA_ACTION_KILL, {"abc", "", "hello, router"});
  // Tag 0x08 is field 1 as a varint, the action; 0x12 is field 2 with a length, a chunk. In the
  // group case the 0x08 0x01 between 0x1b and 0x1c belongs to the unknown group and must not count
  // as the action, which is the 2 that follows. The s suffix keeps embedded zero bytes, and some
  // literals are split because a hex escape would swallow a following letter from a to f.
  return {
      {"empty", ""},
      {"protobuf's", base},
      {"negative action in 10 bytes", encoded(Action(-7), {"x"})},
      {"out-of-range action", encoded(Action(0x40000000), {})},
      {"bigger chunks", encoded(pb::DATA_ACTION_UNSPECIFIED, {std::string(300, 'p'), "q"})},
      {"repeated action, the last wins", "\x08\x01\x12\x01z\x08\x02"s},
      {"action with bits beyond 64", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s},
      {"over-long zero action", "\x08\x80\x80\x00"s},
      {"over-long chunk length",
       "\x12\x83\x80\x80\x00"
       "abc"s},
      {"unknown fields",
       base + "\x18\x05\x22\x02xy\x2d\x01\x02\x03\x04\x31\x01\x02\x03\x04\x05\x06\x07\x08"s +
           "\x12\x01w"s},
      {"unknown group",
       "\x12\x01"
       "a\x1b\x08\x01\x1c\x08\x02"s},
      {"action in a two-byte tag", "\x88\x00\x02\x12\x00"s},
      {"action as length-delimited", "\x0a\x01\x02\x08\x01"s},
      {"data as varint", "\x10\x05\x12\x01q"s},
  };
}

// Our reading of the bytes in slices cut at `cuts` compared with protobuf's of the same bytes.
void ExpectReadAsProtobuf(const std::string& wire, const std::vector<std::size_t>& cuts) {
  pb::DataResponse want;
  // Each wire given here must be valid for protobuf. A failed ASSERT leaves only this helper, so
  // the caller goes on with its next cut.
  ASSERT_TRUE(want.ParseFromString(wire));
  grpc::ByteBuffer bb = Split(wire, cuts);
  DataResponse got;
  ASSERT_TRUE(ResponseTraits::Deserialize(&bb, &got).ok());
  EXPECT_FALSE(bb.Valid());
  EXPECT_EQ(got.action(), want.action());
  EXPECT_EQ(got.data_size(), want.data_size());
  std::string all;
  for (const auto& c : want.data()) all += c;
  // Where pieces begin and end depends on the cuts, so only their joined bytes are compared here;
  // the chunk boundaries are checked through ToProto below.
  EXPECT_EQ(Joined(got.pieces()), all);
  EXPECT_EQ(got.data_bytes(), all.size());
  for (const auto& p : got.pieces()) EXPECT_GT(p.size(), 0u);
  const pb::DataResponse copy = got.ToProto();
  EXPECT_EQ(copy.action(), want.action());
  EXPECT_EQ(std::vector<std::string>(copy.data().begin(), copy.data().end()),
            std::vector<std::string>(want.data().begin(), want.data().end()));
}

TEST(DataResponseTest, ReadsWhatProtobufReadsSplitAnywhere) {
  for (const auto& [name, wire] : ResponseWires()) {
    SCOPED_TRACE(name);
    ExpectReadAsProtobuf(wire, {});
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      ExpectReadAsProtobuf(wire, {cut});
      // The positions stay in ascending order, and the repeated one asks for an empty slice in the
      // middle of the message.
      ExpectReadAsProtobuf(wire, {cut / 2, cut, cut});
    }
    // One byte per slice, so that each tag, length and value of more than one byte is split at
    // every place it can be.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < wire.size(); ++i) every.push_back(i);
    ExpectReadAsProtobuf(wire, every);
  }
}

TEST(DataResponseTest, FailsWhereProtobufFailsWithGrpcsStatus) {
  using namespace std::string_literals;
  // The length 2^32 + 1 would pass as 1, with its one byte "a" present, if it were cut to 32 bits;
  // 4 GiB - 1 would be -1 as a signed 32-bit number. The six-byte length has the value zero and is
  // refused for its form alone.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"tag zero", "\x00"s},
      {"end-group tag", "\x0c"s},
      {"cut-off tag", "\x80"s},
      {"action without value", "\x08"s},
      {"cut-off action", "\x08\x80"s},
      {"action varint of 11 bytes", "\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s},
      {"chunk without length", "\x12"s},
      {"chunk past the end",
       "\x12\x05"
       "abcd"s},
      {"chunk length of 6 bytes", "\x12\x80\x80\x80\x80\x80\x00"s},
      {"chunk length of 2^32 + 1",
       "\x12\x81\x80\x80\x80\x10"
       "a"s},
      {"chunk length of 4 GiB - 1", "\x12\xff\xff\xff\xff\x0f"s},
      {"chunk past the end after a good one",
       "\x12\x01"
       "a\x12\x02"
       "b"s},
      {"unknown field past the end",
       "\x1a\x05"
       "a"s},
      {"unmatched group end", "\x12\x00\x1c"s},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      // Reading uses up a buffer, so each reader gets its own, cut at the same place.
      grpc::ByteBuffer theirs_bb = Split(wire, {cut});
      pb::DataResponse theirs;
      const grpc::Status want =
          grpc::SerializationTraits<pb::DataResponse>::Deserialize(&theirs_bb, &theirs);
      // Makes sure that the case really is one protobuf refuses; otherwise the comparisons below
      // would prove nothing.
      ASSERT_FALSE(want.ok());
      grpc::ByteBuffer bb = Split(wire, {cut});
      DataResponse got;
      const grpc::Status st = ResponseTraits::Deserialize(&bb, &got);
      EXPECT_EQ(st.error_code(), want.error_code());
      EXPECT_EQ(st.error_message(), want.error_message());
      EXPECT_FALSE(bb.Valid());
      grpc::ByteBuffer req_bb = Split(wire, {cut});
      DataRequest req;
      EXPECT_EQ(RequestTraits::Deserialize(&req_bb, &req).error_code(), want.error_code());
    }
  }

  // No buffer, or one never filled: as gRPC's own traits answer.
  grpc::ByteBuffer unset;
  // The cast gives both elements of the list one type, which the loop needs to deduce it.
  for (grpc::ByteBuffer* bb : {static_cast<grpc::ByteBuffer*>(nullptr), &unset}) {
    pb::DataResponse theirs;
    const grpc::Status want = grpc::SerializationTraits<pb::DataResponse>::Deserialize(bb, &theirs);
    DataResponse got;
    const grpc::Status st = ResponseTraits::Deserialize(bb, &got);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_code(), want.error_code());
    EXPECT_EQ(st.error_message(), want.error_message());
  }
}

TEST(DataResponseTest, PiecesReferenceTheReceivedSlices) {
  const std::string chunk(3000, 'c');
  pb::DataResponse m;
  m.set_action(pb::DATA_ACTION_RESTART);
  m.add_data(chunk);
  m.add_data("");
  m.add_data("small");
  const std::string wire = m.SerializeAsString();
  // The large chunk spans the first two slices.
  std::vector<grpc::Slice> slices = {grpc::Slice(wire.data(), 1000),
                                     grpc::Slice(wire.data() + 1000, wire.size() - 1000)};
  grpc::ByteBuffer bb(slices.data(), slices.size());
  DataResponse got;
  ASSERT_TRUE(ResponseTraits::Deserialize(&bb, &got).ok());
  // The large chunk gives two pieces, the empty one none and "small" one.
  ASSERT_EQ(got.pieces().size(), 3u);
  // Both slices are too large for gRPC to store their bytes inside the slice object, so copies of
  // them share memory and equal addresses prove that nothing was copied.
  const auto* first = slices[0].begin();
  const auto* second = slices[1].begin();
  EXPECT_EQ(got.pieces()[0].begin(), first + 5);  // behind the action, a tag and two length bytes
  EXPECT_EQ(got.pieces()[0].size(), 995u);
  EXPECT_EQ(got.pieces()[1].begin(), second);
  // The first slice held 1000 - 5 = 995 bytes of the chunk, which leaves 3000 - 995 = 2005 at the
  // start of the second.
  EXPECT_EQ(got.pieces()[1].size(), 2005u);
  EXPECT_EQ(got.data_size(), 3);
  EXPECT_EQ(got.data_bytes(), 3005u);

  std::vector<grpc::Slice> taken = got.TakePieces();
  EXPECT_EQ(Joined(taken), chunk + "small");
  EXPECT_EQ(got.action(), pb::DATA_ACTION_RESTART);
  EXPECT_EQ(got.data_size(), 0);
  EXPECT_EQ(got.data_bytes(), 0u);
  got.Clear();
  EXPECT_EQ(got.action(), pb::DATA_ACTION_UNSPECIFIED);
}

TEST(DataResponseTest, EncodesAsProtobufDoes) {
  DataResponse r;
  r.set_action(Action(-1));
  r.add_data("one");
  r.add_data("");
  r.add_data(std::string(2000, '2'));
  pb::DataResponse want;
  want.set_action(Action(-1));
  want.add_data("one");
  want.add_data("");
  want.add_data(std::string(2000, '2'));
  EXPECT_EQ(r.ToProto().SerializeAsString(), want.SerializeAsString());

  grpc::ByteBuffer bb;
  bool own = false;
  ASSERT_TRUE(ResponseTraits::Serialize(r, &bb, &own).ok());
  EXPECT_EQ(Flatten(bb), want.SerializeAsString());
  // Read back (from slices cut inside the large chunk) and written again: still the same.
  grpc::ByteBuffer in = Split(Flatten(bb), {10, 1000});
  // The cut at 10 falls before the last byte of the action's ten-byte varint. The large chunk
  // starts at byte 21, so the cut at 1000 splits it into pieces of 979 and 1021 bytes, which must
  // be written again as one chunk with one length.
  DataResponse back;
  ASSERT_TRUE(ResponseTraits::Deserialize(&in, &back).ok());
  // Reuses the filled bb: the check below holds only if Serialize replaces the old contents.
  ASSERT_TRUE(ResponseTraits::Serialize(back, &bb, &own).ok());
  EXPECT_EQ(Flatten(bb), want.SerializeAsString());
}

// The cloud's side: echoes every request's action and chunks as a response, with the generated
// protobuf types.
class EchoService final : public pb::ProxyService::Service {
  grpc::Status Data(grpc::ServerContext*,
                    grpc::ServerReaderWriter<pb::DataResponse, pb::DataRequest>* rw) override {
    pb::DataRequest in;
    // Read returns false once the client has ended its writes or the call has broken, which ends
    // the echo.
    while (rw->Read(&in)) {
      pb::DataResponse out;
      out.set_action(in.action());
      *out.mutable_data() = in.data();
      if (!rw->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

// Our types through a real call: sends the requests, reads every response, then ends the call. Its
// reactions run on gRPC's threads, which hand the call between them (gear/sync/handover.h).
class EchoCall final : public grpc::ClientBidiReactor<DataRequest, DataResponse> {
 public:
  explicit EchoCall(std::vector<DataRequest> reqs) : reqs(std::move(reqs)) {}

  // The first read and write are queued before StartCall and begin with it. The release has to
  // precede StartCall, since reactions may run on other threads from then on.
  void Start() {
    readNext();
    next();
    gear::sync::HandOverRelease(this);
    StartCall();
  }
  // May run at the same time as OnReadDone without a lock: writing uses only reqs and sent_,
  // reading only got and in_. After a failed write nothing more is sent.
  void OnWriteDone(bool ok) override {
    gear::sync::HandOverAcquire(this);
    if (ok) next();
    gear::sync::HandOverRelease(this);
  }
  void OnReadDone(bool ok) override {
    gear::sync::HandOverAcquire(this);
    gear::sync::HandOverAcquire(&in_);  // read on another of gRPC's threads
    if (ok) {
      got.push_back(std::move(in_));
      // The defaulted move empties the vectors but only copies the action and the byte count, so
      // in_ must be reset before it is read into again.
      in_.Clear();
      readNext();
    }
    gear::sync::HandOverRelease(this);
  }
  void OnDone(const grpc::Status& s) override {
    gear::sync::HandOverAcquire(this);
    gear::sync::HandOverRelease(this);
    // Comes last, after the release, because it wakes the test's thread, which then reads got.
    done.set_value(s);
  }

  // gRPC gets pointers to these elements, so the vector must not be changed while a write is under
  // way.
  std::vector<DataRequest> reqs;
  std::vector<DataResponse> got;
  std::promise<grpc::Status> done;

 private:
  void readNext() {
    gear::sync::HandOverRelease(&in_);
    StartRead(&in_);
  }
  // Keeps one write in flight at a time. With three requests, Start sends the first, two
  // completions send the others, and the third finds sent_ at 3 and ends the writes, which lets
  // the server finish.
  void next() {
    if (sent_ == reqs.size()) {
      StartWritesDone();
      return;
    }
    StartWrite(&reqs[sent_++]);
  }

  std::size_t sent_ = 0;
  DataResponse in_;
};

TEST(DataWireTest, RelaysThroughGrpc) {
  EchoService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto pool = std::make_shared<BufferPool>();
  std::vector<DataRequest> reqs(3);
  reqs[0].add_data(BufferPool::Buffer(200 << 10, 'a'), pool);
  reqs[0].add_data(BufferPool::Buffer(5, 'b'), pool);
  reqs[1].add_data(BufferPool::Buffer(1 << 20, 'c'), pool);
  reqs[1].add_data("");
  reqs[2].set_action(pb::DATA_ACTION_KILL);
  // Already counts the 5-byte buffer, which was copied and returned at once; the two large ones
  // are still out.
  const std::size_t idle_before = pool->IdleForTest();

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  // A stuck call then ends with an error status instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  EchoCall call(std::move(reqs));
  // The reactor needs a stream bound to it before Start can queue its first read and write.
  PrepareDataCall(channel, &ctx, &call);
  call.Start();
  auto done = call.done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const grpc::Status st = done.get();
  // Pairs with the release in OnDone, and so precedes the reads of call.got.
  gear::sync::HandOverAcquire(&call);
  ASSERT_TRUE(st.ok()) << st.error_message();

  ASSERT_EQ(call.got.size(), 3u);
  EXPECT_EQ(call.got[0].data_size(), 2);
  EXPECT_EQ(Joined(call.got[0].pieces()), std::string(200 << 10, 'a') + "bbbbb");
  // The empty chunk counts here although it adds nothing to the pieces.
  EXPECT_EQ(call.got[1].data_size(), 2);
  EXPECT_EQ(Joined(call.got[1].pieces()), std::string(1 << 20, 'c'));
  EXPECT_EQ(call.got[2].action(), pb::DATA_ACTION_KILL);
  EXPECT_EQ(call.got[2].data_size(), 0);

  // The handed-over buffers come back once gRPC, on its own threads, has let go of them too.
  call.reqs.clear();
  // Waits at most 500 times 10 ms, about 5 seconds, for the two large buffers.
  for (int i = 0; i < 500 && pool->IdleForTest() < idle_before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool->IdleForTest(), idle_before + 2);
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace peerway::proxy
