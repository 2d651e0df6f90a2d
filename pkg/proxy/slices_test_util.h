#pragma once

// Bytes cut into gRPC slices and joined back, for the data messages' tests and fuzz target.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace peerway::proxy {

// The bytes as a buffer of slices cut at the given offsets (ascending; repeats give empty slices).
inline grpc::ByteBuffer Split(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  std::vector<grpc::Slice> slices;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    slices.emplace_back(bytes.data() + from, cut - from);
    from = cut;
  }
  slices.emplace_back(bytes.data() + from, bytes.size() - from);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// The slices' bytes in order.
inline std::string Joined(const std::vector<grpc::Slice>& pieces) {
  std::string out;
  for (const auto& p : pieces) out.append(reinterpret_cast<const char*>(p.begin()), p.size());
  return out;
}

}  // namespace peerway::proxy
