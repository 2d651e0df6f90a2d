#pragma once

// How the proxy reports the end of a gRPC call and reads the cloud's response headers; shared by
// the control channel and the data channel. Includes gRPC: for the proxy's own sources only.

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include <map>

#include "gear/errors/errors.h"
#include "pkg/proxy/md.h"

namespace peerway::proxy {

// The end of a call as an error: kEOF for a normal end, else
// "rpc error: code = <name> desc = <message>".
gear::errors::Error statusError(const grpc::Status& st);

// The cloud refused the credentials: PERMISSION_DENIED or UNAUTHENTICATED.
bool refusedCredentials(const grpc::Status& st);

// Response headers as metadata (a key's values in the order received).
MD serverMD(const std::multimap<grpc::string_ref, grpc::string_ref>& m);

}  // namespace peerway::proxy
