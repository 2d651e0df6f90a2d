#pragma once

// Creates a data stream's call: the service's Data method through gRPC's generic stub with the
// slice-chunked messages of data_wire.h. Apart from the rest of the session code because this is
// where gRPC's callback machinery (the call object, its operations and their callbacks, all
// templates of gRPC's headers) is instantiated for those messages; the ThreadSanitizer build makes
// it an uninstrumented library like gRPC's own (pkg/proxy/CMakeLists.txt).

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include <memory>

#include "pkg/proxy/data_wire.h"

namespace peerway::proxy {

// Binds `reactor` to a new call on `channel`; the call starts with the reactor's StartCall.
void PrepareDataCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* ctx,
                     grpc::ClientBidiReactor<DataRequest, DataResponse>* reactor);

}  // namespace peerway::proxy
