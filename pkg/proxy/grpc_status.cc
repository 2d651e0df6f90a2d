/*
 * Translates the end state and headers gRPC gives for a call into the proxy's own error and
 * metadata types.
 */
#include "pkg/proxy/grpc_status.h"

#include <string>

namespace peerway::proxy {
namespace {

const char* codeName(grpc::StatusCode c) {
  // Indexed by the status code's number, so the order must follow gRPC's enum from OK (0) to
  // UNAUTHENTICATED (16).
  static const char* const kNames[] = {
      "OK",       "Canceled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<int>(c);
  return i >= 0 && i < 17 ? kNames[i] : "Unknown";
}

}  // namespace

gear::errors::Error statusError(const grpc::Status& st) {
  if (st.ok()) return gear::errors::kEOF;
  return gear::errors::Errorf("rpc error: code = {} desc = {}", codeName(st.error_code()),
                              st.error_message());
}

bool refusedCredentials(const grpc::Status& st) {
  return st.error_code() == grpc::StatusCode::PERMISSION_DENIED ||
         st.error_code() == grpc::StatusCode::UNAUTHENTICATED;
}

MD serverMD(const std::multimap<grpc::string_ref, grpc::string_ref>& m) {
  MD out;
  // A string_ref carries a length and no guaranteed terminator, so both parts are copied by size;
  // repeated keys collect in one vector.
  for (const auto& [k, v] : m) out[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  return out;
}

}  // namespace peerway::proxy
