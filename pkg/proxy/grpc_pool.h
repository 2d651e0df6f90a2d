#pragma once

// Shared gRPC connections for the proxied sessions.
//
// Each session borrows one connection for its whole life and opens its data streams on it. The
// pool packs new sessions onto the busiest connection that still has room (at most `limit`
// sessions each), dials only when every connection is full, and closes a connection as soon as its
// last session gives it back, so lightly used connections drain away.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/mutex.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace peerway::proxy {

// Dials `target` ("host:port", or "hlvx:host:port" through the reliable host map) without
// blocking: the connection is set up in the background when the first stream needs it. TLS with
// the system's trust store and the target's host as server name, or plaintext when `insecure`.
// Returns nothing only when the target does not parse or gRPC refuses it outright. The first
// "hlvx:" dial waits for the host map's first refresh (bounded by its initial refresh timeout);
// each dial takes the map's addresses of that moment. Every connection declares itself dead when
// what it sent goes unacknowledged for kConnectionUserTimeout (data_flow.h) and reconnects
// within seconds once the cloud is reachable again. `args` are added to those settings.
std::shared_ptr<grpc::Channel> Dial(const std::string& target, bool insecure);
std::shared_ptr<grpc::Channel> Dial(const std::string& target, bool insecure,
                                    grpc::ChannelArguments args);

// The settings of a connection that carries data streams: a fixed receive window of
// kDataStreamWindow (no bandwidth-delay probing) and messages of at most kMaxDataResponseBytes,
// which together bound what the cloud can have sent that a session has not counted
// (kInFlightBound, data_flow.h).
grpc::ChannelArguments DataChannelArgs();

class GrpcPool;

// A pooled connection. `refcnt` and `index` belong to the pool and are guarded by its lock (which
// the analysis cannot name: a connection does not know its pool); the channel may be read from any
// thread.
class GrpcConn {
 public:
  explicit GrpcConn(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  // The connection to open streams on; nothing once the pool has closed it.
  std::shared_ptr<grpc::Channel> Channel() const;
  bool Closed() const;

  // Sessions currently holding the connection.
  std::int64_t RefcntForTest() const;
  // Position in the pool's heap of connections with room, or -1.
  std::int64_t IndexForTest() const;

 private:
  friend class GrpcPool;
  friend class grpcHeap;
  // Drops the pool's handle on the channel; gRPC tears the connection down once no stream uses it.
  gear::errors::Error Close();

  mutable gear::sync::Mutex channel_mu_;
  std::shared_ptr<grpc::Channel> channel_ GEAR_GUARDED_BY(channel_mu_);

  std::int64_t refcnt = 0;  // guarded by the pool's lock
  std::int64_t index = -1;  // guarded by the pool's lock
};

// Binary heap of connections ordered by refcnt, greatest first. Elements keep their position in
// `index`; an element taken off the heap gets -1. Ties never move elements, so placement is stable.
class grpcHeap {
 public:
  std::size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  const std::shared_ptr<GrpcConn>& Top() const { return items_.front(); }
  const std::shared_ptr<GrpcConn>& At(std::size_t i) const { return items_[i]; }

  void Push(std::shared_ptr<GrpcConn> c);
  std::shared_ptr<GrpcConn> Pop();
  std::shared_ptr<GrpcConn> Remove(std::size_t i);
  // Restores the order after the element at i changed its refcnt.
  void Fix(std::size_t i);
  std::vector<std::shared_ptr<GrpcConn>> TakeAll();

 private:
  bool less(std::size_t i, std::size_t j) const;
  void swap(std::size_t i, std::size_t j);
  void up(std::size_t j);
  bool down(std::size_t i0, std::size_t n);

  std::vector<std::shared_ptr<GrpcConn>> items_;
};

// Reference-counted pool of gRPC connections with at most `limit` sessions per connection.
// Every operation holds the pool's lock for its whole run, dial and close included (both are
// quick: dialling is lazy). Safe from any thread.
class GrpcPool {
 public:
  using Factory = std::function<std::shared_ptr<grpc::Channel>()>;

  // Empty pool; the owner sets the factory with SetNew before the first Get.
  explicit GrpcPool(std::int64_t limit);
  ~GrpcPool();
  GrpcPool(const GrpcPool&) = delete;
  GrpcPool& operator=(const GrpcPool&) = delete;

  void SetNew(Factory f);

  // A connection for one more session, or nothing when dialling failed (or no factory is set).
  std::shared_ptr<GrpcConn> Get();
  // The session gives its connection back; the error is that of closing it, when it was the last
  // user. An absent connection is ignored. A connection already flushed or put back too often is
  // left alone.
  gear::errors::Error Put(const std::shared_ptr<GrpcConn>& conn);
  // Closes every pooled connection and empties the pool.
  void Flush();

  std::size_t AvailForTest() const;
  std::size_t FullForTest() const;
  // Empty when the pool's invariants hold, else a description of the first violation.
  std::string InvariantViolationForTest() const;

 private:
  mutable gear::sync::Mutex mu_;
  Factory New GEAR_GUARDED_BY(mu_);
  const std::int64_t limit;             // sessions per connection
  grpcHeap avail GEAR_GUARDED_BY(mu_);  // connections with 0 < refcnt < limit
  std::unordered_set<std::shared_ptr<GrpcConn>> full GEAR_GUARDED_BY(mu_);  // refcnt >= limit
};

}  // namespace peerway::proxy
