#include "pkg/proxy/grpc_pool.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <utility>

#include "gear/logger/logger.h"
#include "pkg/proxy/data_flow.h"
#include "stewd-capability/reliablehostmap.h"

namespace peerway::proxy {

namespace {
// A gRPC server with default settings takes a ping every 5 minutes at most.
constexpr std::chrono::milliseconds kKeepalivePing{300'000};
}  // namespace

std::shared_ptr<grpc::Channel> Dial(const std::string& target, bool insecure) {
  return Dial(target, insecure, grpc::ChannelArguments());
}

std::shared_ptr<grpc::Channel> Dial(const std::string& target, bool insecure,
                                    grpc::ChannelArguments args) {
  // An "hlvx:" target becomes the reliable host map's current addresses for its host (when the
  // map is switched on), still verified and addressed by that host's name.
  auto resolved = stewd::ToGrpcTarget(gear::sync::Context::Background(), target);
  if (!resolved.ok()) {
    // Callers report only that the dial failed: say why.
    gear::logger::Global().Error().Err(resolved.err()).Str("target", target).Msg("Bad gRPC target");
    return nullptr;
  }
  std::shared_ptr<grpc::ChannelCredentials> creds =
      insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials({});
  // The gRPC defaults apply unless `args` say otherwise: no size limits, no compression.
  // Creating the channel never blocks; it connects when a stream first needs it.
  // gRPC would let channels with the same target and settings share one TCP connection; each of
  // ours is a connection of its own (a pooled one carries at most Multi sessions, the control
  // stream has its own).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A connection whose peer stopped acknowledging is declared dead, and its streams fail, once
  // what it sent has gone unacknowledged for the user timeout: gRPC sets TCP_USER_TIMEOUT to the
  // keepalive timeout when keepalive is on. Its pings (which also make an idle connection with
  // calls send something) come as seldom as a gRPC server with default settings accepts: more
  // often earns a GOAWAY "too_many_pings".
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(kKeepalivePing.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(kConnectionUserTimeout.count()));
  // After an outage the connection is back within seconds of the link healing: attempts at
  // most 5 s apart, each given up after 5 s (the SYN and two retransmissions) instead of 20.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1'000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5'000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5'000);
  // The authority is also the name TLS checks the server's certificate against.
  if (!resolved->Authority.empty()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, resolved->Authority);
  return grpc::CreateCustomChannel(resolved->Target, creds, args);
}

grpc::ChannelArguments DataChannelArgs() {
  grpc::ChannelArguments args;
  // Without the probe, the stream lookahead is the window the agent announces for each stream
  // (SETTINGS_INITIAL_WINDOW_SIZE), and it stays there. With the probe, gRPC grows the window
  // with the measured bandwidth-delay product: tens of MiB on a fast link. The connection's window
  // then stays at 64 KiB plus what the streams' pending reads need to complete their messages, so
  // a long link carries about one of the cloud's messages per round trip to a session; gRPC has
  // no setting for it but the probe.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, static_cast<int>(kDataStreamWindow));
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxDataResponseBytes));
  return args;
}

std::shared_ptr<grpc::Channel> GrpcConn::Channel() const {
  gear::sync::MutexLock lock(channel_mu_);
  return channel_;
}

bool GrpcConn::Closed() const {
  gear::sync::MutexLock lock(channel_mu_);
  return channel_ == nullptr;
}

gear::errors::Error GrpcConn::Close() {
  std::shared_ptr<grpc::Channel> ch;
  {
    gear::sync::MutexLock lock(channel_mu_);
    ch = std::move(channel_);
  }
  // Released outside channel_mu_: the last reference tears the channel down.
  ch.reset();
  return {};
}

std::int64_t GrpcConn::RefcntForTest() const { return refcnt; }
std::int64_t GrpcConn::IndexForTest() const { return index; }

// ---- grpcHeap ----

bool grpcHeap::less(std::size_t i, std::size_t j) const {
  return items_[i]->refcnt > items_[j]->refcnt;
}

void grpcHeap::swap(std::size_t i, std::size_t j) {
  std::swap(items_[i], items_[j]);
  items_[i]->index = static_cast<std::int64_t>(i);
  items_[j]->index = static_cast<std::int64_t>(j);
}

void grpcHeap::up(std::size_t j) {
  while (j > 0) {
    std::size_t i = (j - 1) / 2;  // parent
    if (!less(j, i)) break;
    swap(i, j);
    j = i;
  }
}

bool grpcHeap::down(std::size_t i0, std::size_t n) {
  std::size_t i = i0;
  for (;;) {
    std::size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    std::size_t j = j1;  // left child
    // The right child wins only when strictly greater, so equal connections keep their places.
    if (std::size_t j2 = j1 + 1; j2 < n && less(j2, j1)) j = j2;
    if (!less(j, i)) break;
    swap(i, j);
    i = j;
  }
  return i > i0;
}

void grpcHeap::Push(std::shared_ptr<GrpcConn> c) {
  c->index = static_cast<std::int64_t>(items_.size());
  items_.push_back(std::move(c));
  up(items_.size() - 1);
}

std::shared_ptr<GrpcConn> grpcHeap::Pop() { return Remove(0); }

std::shared_ptr<GrpcConn> grpcHeap::Remove(std::size_t i) {
  std::size_t n = items_.size() - 1;
  if (n != i) {
    swap(i, n);
    if (!down(i, n)) up(i);
  }
  std::shared_ptr<GrpcConn> c = std::move(items_.back());
  items_.pop_back();
  c->index = -1;
  return c;
}

void grpcHeap::Fix(std::size_t i) {
  if (!down(i, items_.size())) up(i);
}

std::vector<std::shared_ptr<GrpcConn>> grpcHeap::TakeAll() {
  std::vector<std::shared_ptr<GrpcConn>> all = std::move(items_);
  items_.clear();
  for (auto& c : all) c->index = -1;
  return all;
}

// ---- GrpcPool ----

GrpcPool::GrpcPool(std::int64_t limit) : limit(limit) {}

GrpcPool::~GrpcPool() { Flush(); }

void GrpcPool::SetNew(Factory f) {
  gear::sync::MutexLock lock(mu_);
  New = std::move(f);
}

std::shared_ptr<GrpcConn> GrpcPool::Get() {
  gear::sync::MutexLock lock(mu_);
  if (!avail.Empty()) {
    std::shared_ptr<GrpcConn> c = avail.Top();
    c->refcnt++;
    if (c->refcnt < limit) {
      avail.Fix(0);
    } else {
      avail.Pop();
      full.insert(c);
    }
    return c;
  }
  if (!New) return nullptr;
  std::shared_ptr<grpc::Channel> ch = New();
  if (!ch) return nullptr;
  auto c = std::make_shared<GrpcConn>(std::move(ch));
  c->refcnt = 1;
  if (limit < 2) {
    c->index = -1;
    full.insert(c);
  } else {
    avail.Push(c);
  }
  return c;
}

gear::errors::Error GrpcPool::Put(const std::shared_ptr<GrpcConn>& conn) {
  if (!conn) return {};
  gear::sync::MutexLock lock(mu_);
  conn->refcnt--;
  if (conn->refcnt < 0) return {};
  if (conn->refcnt == 0) {
    if (conn->index == -1) {
      full.erase(conn);
    } else {
      avail.Remove(static_cast<std::size_t>(conn->index));
    }
    return conn->Close();
  }
  if (conn->index >= 0) {
    avail.Fix(static_cast<std::size_t>(conn->index));
  } else if (conn->refcnt < limit && full.erase(conn) > 0) {
    avail.Push(conn);
  }
  return {};
}

void GrpcPool::Flush() {
  gear::sync::MutexLock lock(mu_);
  for (auto& c : avail.TakeAll()) {
    c->refcnt = 0;
    (void)c->Close();
  }
  for (auto& c : full) {
    c->refcnt = 0;
    (void)c->Close();
  }
  full.clear();
}

std::size_t GrpcPool::AvailForTest() const {
  gear::sync::MutexLock lock(mu_);
  return avail.Len();
}

std::size_t GrpcPool::FullForTest() const {
  gear::sync::MutexLock lock(mu_);
  return full.size();
}

std::string GrpcPool::InvariantViolationForTest() const {
  gear::sync::MutexLock lock(mu_);
  for (std::size_t i = 0; i < avail.Len(); i++) {
    const auto& c = avail.At(i);
    if (c->index != static_cast<std::int64_t>(i)) return "avail element with a wrong index";
    if (c->refcnt <= 0 || c->refcnt >= limit) return "avail element with refcnt out of range";
    if (full.count(c) > 0) return "connection both in avail and full";
    if (i > 0 && c->refcnt > avail.At((i - 1) / 2)->refcnt) return "heap order violated";
    if (c->Closed()) return "closed connection in avail";
  }
  for (const auto& c : full) {
    if (c->index != -1) return "full element with an index";
    if (c->refcnt < limit && !(limit < 2 && c->refcnt == 1)) return "full element below limit";
    if (c->Closed()) return "closed connection in full";
  }
  return "";
}

}  // namespace peerway::proxy
