#include "tools/devcloud/testcloud.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace peerway::devcloud {

pb::ControlResponse Accept(const pb::ControlRequest& req, std::uint32_t ttl_seconds,
                           std::uint32_t ttl_counter) {
  pb::ControlResponse r;
  r.set_proto(req.proto());
  r.set_device_ip(req.device_ip());
  r.set_device_port(req.device_port());
  r.set_proxy_ip(req.proxy_ip());
  r.set_proxy_port(req.proxy_port());
  r.set_ttl_seconds(ttl_seconds);
  r.set_ttl_counter(ttl_counter);
  r.set_action(pb::CONTROL_ACTION_UNSPECIFIED);
  return r;
}

class TestCloud::Service final : public pb::ProxyService::Service {
 public:
  explicit Service(TestCloud* cloud) : cloud_(cloud) {}
  grpc::Status Control(grpc::ServerContext* ctx, ControlStream* rw) override {
    return cloud_->control(ctx, rw);
  }
  grpc::Status Data(grpc::ServerContext* ctx, DataStream* rw) override {
    return cloud_->data(ctx, rw);
  }

 private:
  TestCloud* cloud_;
};

TestCloud::TestCloud() : TestCloud("127.0.0.1:0") {}

TestCloud::TestCloud(const std::string& address) : service_(std::make_unique<Service>(this)) {
  answer_ = [](const pb::ControlRequest& req) { return Accept(req, 60, 0); };
  grpc::ServerBuilder b;
  b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) {
    std::fprintf(stderr, "test cloud: could not listen on %s\n", address.c_str());
    std::abort();
  }
}

TestCloud::~TestCloud() { Stop(); }

void TestCloud::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  controls_.Shutdown();
  // Calls still running are cancelled at the deadline; handlers then return.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  // The handlers' last steps, all under mu_, come before what the caller destroys next. Wait
  // orders them too, but through gRPC's own synchronisation, which ThreadSanitizer cannot see.
  std::lock_guard lock(mu_);
}

std::string TestCloud::Target() const { return "127.0.0.1:" + std::to_string(port_); }

void TestCloud::changed() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void TestCloud::SetAnswer(AnswerFunc f) {
  std::lock_guard lock(mu_);
  answer_ = std::move(f);
}
void TestCloud::SetAnswerKeepalives(bool on) {
  std::lock_guard lock(mu_);
  answer_keepalives_ = on;
}
void TestCloud::SetHeaderDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  header_delay_ = d;
}
void TestCloud::SetControlHeaders(Metadata md) {
  std::lock_guard lock(mu_);
  control_headers_ = std::move(md);
}
void TestCloud::SetRefuse(grpc::Status st) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(st);
}
void TestCloud::SetEndAfterMessages(int n) {
  std::lock_guard lock(mu_);
  end_after_ = n;
}
void TestCloud::SetGreeting(std::optional<pb::ControlResponse> resp) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(resp);
}
void TestCloud::SetDataHandler(DataHandler h) {
  std::lock_guard lock(mu_);
  data_handler_ = std::move(h);
}

void TestCloud::EndControlStreams() { controls_.CancelAll(); }

int TestCloud::Push(const pb::ControlResponse& resp) { return controls_.Push(resp); }

std::vector<pb::ControlRequest> TestCloud::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}
int TestCloud::Keepalives() const {
  std::lock_guard lock(mu_);
  return keepalives_;
}
std::vector<TestCloud::ControlStreamInfo> TestCloud::ControlStreams() const {
  std::lock_guard lock(mu_);
  return streams_;
}
int TestCloud::OpenControlStreams() const { return static_cast<int>(controls_.Count()); }
std::string TestCloud::DataReceived(const std::string& sessid) const {
  std::lock_guard lock(mu_);
  auto it = data_received_.find(sessid);
  return it == data_received_.end() ? "" : it->second;
}
int TestCloud::DataStreams() const {
  std::lock_guard lock(mu_);
  return data_streams_;
}

bool TestCloud::WaitFor(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout) const {
  // pred takes the public accessors' lock itself, so poll it between notifications.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  }
}

grpc::Status TestCloud::control(grpc::ServerContext* ctx, ControlStream* rw) {
  Metadata client_md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    client_md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  std::chrono::milliseconds delay;
  Metadata headers;
  {
    std::lock_guard lock(mu_);
    streams_.push_back({std::chrono::steady_clock::now(), client_md});
    if (!refuse_.ok()) {
      cv_.notify_all();
      return refuse_;
    }
    delay = header_delay_;
    headers = control_headers_;
  }
  changed();
  if (delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, delay, [&] { return stopping_; });
  }
  for (const auto& [k, v] : headers) ctx->AddInitialMetadata(k, v);

  // Open for Push before the client can see the headers: a test pushes as soon as the client
  // reports the stream connected.
  std::shared_ptr<devcloud::ControlStreams::Stream> self = controls_.Open(ctx, rw);
  if (!self) return grpc::Status::CANCELLED;
  changed();

  int sent = 0;
  std::optional<pb::ControlResponse> greeting;
  int end_after_greeting;
  {
    std::lock_guard lock(mu_);
    greeting = greeting_;
    end_after_greeting = end_after_;
  }
  if (greeting && self->Write(*greeting)) sent++;
  pb::ControlRequest req;
  const bool done = end_after_greeting > 0 && sent >= end_after_greeting;
  while (!done && rw->Read(&req)) {
    std::optional<pb::ControlResponse> resp;
    int end_after;
    {
      std::lock_guard lock(mu_);
      if (req.action() == pb::CONTROL_ACTION_KEEPALIVE) {
        keepalives_++;
        if (answer_keepalives_) {
          resp.emplace();
          resp->set_action(pb::CONTROL_ACTION_KEEPALIVE);
        }
      } else {
        lookups_.push_back(req);
      }
      end_after = end_after_;
    }
    changed();
    if (!resp && req.action() != pb::CONTROL_ACTION_KEEPALIVE) {
      AnswerFunc answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      if (answer) resp = answer(req);
    }
    if (resp) {
      if (!self->Write(*resp)) break;
      sent++;
    }
    if (end_after > 0 && sent >= end_after) break;
  }
  controls_.End(self);
  changed();
  return grpc::Status::OK;
}

grpc::Status TestCloud::data(grpc::ServerContext* ctx, DataStream* rw) {
  DataHandler h;
  {
    std::lock_guard lock(mu_);
    data_streams_++;
    h = data_handler_;
  }
  changed();
  return h ? h(ctx, rw) : defaultData(ctx, rw);
}

grpc::Status TestCloud::defaultData(grpc::ServerContext* ctx, DataStream* rw) {
  std::string sessid;
  if (auto it = ctx->client_metadata().find("session-id"); it != ctx->client_metadata().end()) {
    sessid.assign(it->second.data(), it->second.size());
  }
  {
    std::lock_guard lock(mu_);
    ctx->AddInitialMetadata("counter-up", std::to_string(data_counter_up_[sessid]));
  }
  rw->SendInitialMetadata();
  pb::DataRequest req;
  while (rw->Read(&req)) {
    {
      std::lock_guard lock(mu_);
      data_counter_up_[sessid]++;
      for (const auto& chunk : req.data()) data_received_[sessid] += chunk;
    }
    changed();
    if (req.action() == pb::DATA_ACTION_KILL) break;
  }
  return grpc::Status::OK;
}

}  // namespace peerway::devcloud
