/*
 * Binds a reactor to a bidirectional call addressed by its method path, without generated service
 * code.
 */
#include "pkg/proxy/data_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <string>

namespace peerway::proxy {

namespace {

const std::string kDataMethod = "/halvex.peerway.v202203beta2.ProxyService/Data";

}  // namespace

void PrepareDataCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* ctx,
                     grpc::ClientBidiReactor<DataRequest, DataResponse>* reactor) {
  // The stub is a temporary, but ctx and reactor must outlive the call, until OnDone.
  grpc::TemplatedGenericStub<DataRequest, DataResponse>(channel).PrepareBidiStreamingCall(
      ctx, kDataMethod, grpc::StubOptions(), reactor);
}

}  // namespace peerway::proxy
