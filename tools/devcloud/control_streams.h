#pragma once

// The open control streams of a cloud server, so that an answer can be pushed to every agent at
// once. A stream takes pushes from the moment its headers go out until its handler ends it, and no
// write reaches a stream whose handler has returned. Safe from any thread.

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "halvex/peerway/v202203beta2/proxy.pb.h"

namespace peerway::devcloud {

namespace pb = ::halvex::peerway::v202203beta2;
using ControlStream = grpc::ServerReaderWriter<pb::ControlResponse, pb::ControlRequest>;

class ControlStreams {
 public:
  class Stream {
   public:
    // One write, serialised with pushes; false when the stream is over.
    bool Write(const pb::ControlResponse& resp) {
      std::lock_guard w(write_mu_);
      return !ended_ && rw_->Write(resp);
    }

   private:
    friend class ControlStreams;
    Stream(grpc::ServerContext* ctx, ControlStream* rw) : ctx_(ctx), rw_(rw) {}
    grpc::ServerContext* const ctx_;
    ControlStream* const rw_;
    std::mutex write_mu_;
    bool ended_ = false;  // guarded by write_mu_: the handler is done with the call
  };

  // Registers the handler's stream and sends its headers (add them to ctx before). Nothing once
  // the set is shut down.
  std::shared_ptr<Stream> Open(grpc::ServerContext* ctx, ControlStream* rw) {
    std::shared_ptr<Stream> s(new Stream(ctx, rw));
    // Holding the stream's write lock: a push waits until the headers are out.
    std::lock_guard w(s->write_mu_);
    {
      std::lock_guard lock(mu_);
      if (shutdown_) return nullptr;
      open_.push_back(s);
    }
    rw->SendInitialMetadata();
    return s;
  }

  // Unregisters the stream and returns once no push writes on it. Call before the handler returns.
  void End(const std::shared_ptr<Stream>& s) {
    {
      std::lock_guard lock(mu_);
      open_.remove(s);
    }
    std::lock_guard w(s->write_mu_);
    s->ended_ = true;
  }

  // Writes resp on every open stream; how many took it.
  int Push(const pb::ControlResponse& resp) {
    std::list<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      streams = open_;
    }
    int n = 0;
    for (auto& s : streams) n += s->Write(resp) ? 1 : 0;
    return n;
  }

  // Cancels every open stream; after Shutdown, Open refuses new ones too.
  void CancelAll() {
    std::lock_guard lock(mu_);
    for (auto& s : open_) s->ctx_->TryCancel();
  }
  void Shutdown() {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (auto& s : open_) s->ctx_->TryCancel();
  }

  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  mutable std::mutex mu_;
  bool shutdown_ = false;                    // guarded by mu_
  std::list<std::shared_ptr<Stream>> open_;  // guarded by mu_
};

}  // namespace peerway::devcloud
