#include "pkg/proxy/data_stream.h"

#include <utility>

#include "gear/sync/handover.h"
#include "pkg/proxy/data_call.h"

namespace peerway::proxy {

void DataStream::Start(Owner& o, std::shared_ptr<grpc::Channel> ch, const MD& md,
                       const gear::sync::Context& session) {
  channel = std::move(ch);
  ApplyMetadata(md, gctx);
  // A connection that is down (the link to the cloud broken, the cloud restarting) holds the
  // stream until gRPC has connected again, rather than failing it at once: the session and its
  // router's connection survive an outage. The router's end, or the session's, cuts the wait.
  gctx.set_wait_for_ready(true);
  // Ending the session cuts its call at once; ending only the stream's turn lets what was already
  // sent reach the cloud first (the owner closes the sending side and waits for the cloud).
  cutOnSessionEnd = session.OnCancel([g = &gctx] { g->TryCancel(); });
  PrepareDataCall(channel, &gctx, this);
  sendOpen = true;
  AddHold();  // the sending side; released by CloseSending
  // The headers: released once the owner has handled them. A session's first stream may close
  // its sending side before then, and the owner starts the first read when it handles them.
  AddHold();
  owner.store(&o, std::memory_order_release);
  StartCall();
}

void DataStream::CloseSending() {
  if (!sendOpen) return;
  sendOpen = false;
  StartWritesDone();
  RemoveHold();
}

void DataStream::ReadNext() {
  gear::sync::HandOverRelease(&in);
  StartRead(&in);
}

void DataStream::OnReadInitialMetadataDone(bool ok) {
  post([ok](Owner& o, DataStream& s) {
    o.HeadersDone(s, ok);
    s.RemoveHold();
  });
}

// A read that completed holds the call until the owner has started the next one (or let go of the
// stream): without a read or a hold the call could end, and its operations with it, before the
// owner comes to it. Writes are covered by the sending side's hold, the headers by their own.
void DataStream::OnReadDone(bool ok) {
  if (ok) AddHold();
  post([ok](Owner& o, DataStream& s) {
    gear::sync::HandOverAcquire(&s.in);  // from the thread that read it (Deserialize)
    o.ReadDone(s, ok);
  });
}

void DataStream::OnWriteDone(bool ok) {
  post([ok](Owner& o, DataStream& s) { o.WriteDone(s, ok); });
}

void DataStream::OnDone(const grpc::Status& st) {
  post([st](Owner& o, DataStream& s) { o.StreamDone(s, st); });
}

template <typename F>
void DataStream::post(F f) {
  Owner* const o = owner.load(std::memory_order_acquire);
  o->Executor().Post([o, self = shared_from_this(), f = std::move(f)] { f(*o, *self); });
}

}  // namespace peerway::proxy
