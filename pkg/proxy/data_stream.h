#pragma once

// One data stream of a session: a gRPC callback-API call whose reactions, on gRPC's threads, only
// hand their events to the session's executor, where the session handles them in order. Its
// messages are the slice-chunked ones of data_wire.h: gRPC sends the router's buffers and hands
// over the cloud's bytes without a copy.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <memory>

#include "gear/sync/context.h"
#include "gear/sync/event_loop.h"
#include "pkg/proxy/data_wire.h"
#include "pkg/proxy/md.h"

namespace peerway::proxy {

// Each posted event keeps the stream alive; the owner keeps itself alive until the stream's OnDone
// was handled, and lets go of the stream on its executor: the last reference to a channel must
// never be dropped on a gRPC callback thread, where destroying the channel tears down the queue
// that thread is serving.
class DataStream final : public grpc::ClientBidiReactor<DataRequest, DataResponse>,
                         public std::enable_shared_from_this<DataStream> {
 public:
  // What the stream hands its reactions to, each on the owner's executor.
  class Owner {
   public:
    virtual gear::sync::EventLoop& Executor() = 0;
    // The response headers came (ok) or the call ended before them.
    virtual void HeadersDone(DataStream& s, bool ok) = 0;
    // A read ended; after a good one the message is in `in` and the call is held (see OnReadDone)
    // until the owner calls RemoveHold.
    virtual void ReadDone(DataStream& s, bool ok) = 0;
    // The write in flight ended.
    virtual void WriteDone(DataStream& s, bool ok) = 0;
    // The call is over: the last event of the stream.
    virtual void StreamDone(DataStream& s, const grpc::Status& st) = 0;

   protected:
    ~Owner() = default;
  };

  // Starts the call on `channel` with `md` as its metadata; cancelling `session` cuts it at once.
  // The sending side holds the call open until CloseSending. On the owner's executor.
  void Start(Owner& owner, std::shared_ptr<grpc::Channel> channel, const MD& md,
             const gear::sync::Context& session);
  // Ends the sending side (once) and lets go of its hold.
  void CloseSending();
  // Starts the next read into `in` (handed to gRPC until ReadDone).
  void ReadNext();

  grpc::ClientContext& Context() { return gctx; }

  // ---- the owner's executor only ----
  bool sendOpen = false;       // the sending side holds the call open
  bool reading = false;        // reads were started
  bool headersFailed = false;  // the call ended before its headers (or the session did)
  bool sendFailed = false;     // a write failed: OnDone reports how the call ended
  bool turnEnded = false;      // the stream's turn is over: nothing new is sent on it
  bool sentEarly = false;      // its turn began with the call, before the cloud's headers
  bool done = false;           // OnDone was handled
  DataResponse in;  // the read in progress; its action waits here while the stream is paused

 private:
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& st) override;

  template <typename F>
  void post(F f);

  std::shared_ptr<grpc::Channel> channel;  // keeps the connection up while the call lives
  grpc::ClientContext gctx;
  // Set before the call starts, read by the reactions. gRPC orders the two through its own
  // synchronisation, which ThreadSanitizer cannot see; the release and acquire make the hand-over
  // of the stream (and of what the owner set up before it) visible to it.
  std::atomic<Owner*> owner{nullptr};

  // Declared last so that it goes first: a cancellation must not reach a destroyed stream.
  gear::sync::CancelRegistration cutOnSessionEnd;
};

}  // namespace peerway::proxy
