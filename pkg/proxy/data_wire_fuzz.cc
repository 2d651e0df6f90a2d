// Fuzzes the reading of the cloud's data messages against protobuf's: the input's message bytes,
// cut into slices at the input's positions, must be read as DataResponse (and as DataRequest)
// exactly when protobuf's parser takes them, to the same action and the same chunks, and a
// failure must give gRPC's answer to a failed parse. What was read, written again, must be what
// protobuf writes for the message it parsed (its unknown fields dropped).
//
// Input: a byte n, then n % 8 cut positions of two bytes each (little-endian, taken modulo the
// message's size plus one), then the message's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/proxy/data_wire.h"
#include "pkg/proxy/slices_test_util.h"

namespace {

using peerway::proxy::DataRequest;
using peerway::proxy::DataResponse;
namespace pb = peerway::proxy::pb;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string flatten(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  check(bb.Dump(&slices).ok());
  return peerway::proxy::Joined(slices);
}

std::vector<std::string> chunksOf(const pb::DataResponse& m) {
  return {m.data().begin(), m.data().end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t ncuts = data[0] % 8;
  std::size_t at = 1;
  std::vector<std::uint16_t> raw;
  for (std::size_t i = 0; i < ncuts && at + 2 <= size; ++i, at += 2) {
    raw.push_back(static_cast<std::uint16_t>(data[at] | data[at + 1] << 8));
  }
  const std::string wire(reinterpret_cast<const char*>(data) + at, size - at);
  std::vector<std::size_t> cuts;
  for (std::uint16_t r : raw) cuts.push_back(r % (wire.size() + 1));
  std::sort(cuts.begin(), cuts.end());

  pb::DataResponse want;
  const bool want_ok = want.ParseFromString(wire);

  grpc::ByteBuffer bb = peerway::proxy::Split(wire, cuts);
  DataResponse got;
  const grpc::Status st = grpc::SerializationTraits<DataResponse>::Deserialize(&bb, &got);
  check(!bb.Valid());
  check(st.ok() == want_ok);

  grpc::ByteBuffer req_bb = peerway::proxy::Split(wire, cuts);
  DataRequest req;
  const grpc::Status req_st = grpc::SerializationTraits<DataRequest>::Deserialize(&req_bb, &req);
  check(req_st.ok() == want_ok);

  if (!want_ok) {
    check(st.error_code() == grpc::StatusCode::INTERNAL);
    check(st.error_message() == want.InitializationErrorString());
    return 0;
  }

  check(got.action() == want.action());
  check(got.data_size() == want.data_size());
  std::string all;
  for (const auto& c : want.data()) all += c;
  std::string joined;
  for (const auto& p : got.pieces()) {
    check(p.size() > 0);
    joined.append(reinterpret_cast<const char*>(p.begin()), p.size());
  }
  check(joined == all);
  check(got.data_bytes() == all.size());
  check(chunksOf(got.ToProto()) == chunksOf(want));

  check(req.action() == want.action());
  check(req.data_size() == want.data_size());
  for (int i = 0; i < req.data_size(); ++i) check(req.data(i) == want.data(i));

  // Written again, both are what protobuf writes for the message without its unknown fields.
  want.DiscardUnknownFields();
  const std::string encoded = want.SerializeAsString();
  grpc::ByteBuffer out;
  bool own = false;
  check(grpc::SerializationTraits<DataResponse>::Serialize(got, &out, &own).ok());
  check(flatten(out) == encoded);
  check(grpc::SerializationTraits<DataRequest>::Serialize(req, &out, &own).ok());
  check(flatten(out) == encoded);
  check(req.ByteSizeLong() == encoded.size());
  return 0;
}
