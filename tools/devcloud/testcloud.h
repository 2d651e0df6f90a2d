#pragma once

// An in-process cloud for tests: a ProxyService gRPC server on 127.0.0.1 (port chosen by the
// kernel) whose control and data behaviour the test scripts while it runs.
//
// Control streams answer lookups through a scriptable function (answers with any TTL and use
// count, or silence), answer or ignore keepalives, can delay their headers, refuse the caller's
// credentials, end after a number of answers, be ended on demand, and push answers nobody asked
// for. Everything received is recorded for the test to wait on. Data streams run a replaceable
// handler; the default one plays a minimal cloud side (headers with the session's "counter-up",
// received bytes recorded per session, the stream ended on KILL). All members are thread-safe.

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvex/peerway/v202203beta2/proxy.grpc.pb.h"
#include "tools/devcloud/control_streams.h"

namespace peerway::devcloud {

namespace pb = ::halvex::peerway::v202203beta2;

using Metadata = std::multimap<std::string, std::string>;
using DataStream = grpc::ServerReaderWriter<pb::DataResponse, pb::DataRequest>;

// An answer that accepts the device: the request's tuple copied, with the given TTLs.
pb::ControlResponse Accept(const pb::ControlRequest& req, std::uint32_t ttl_seconds,
                           std::uint32_t ttl_counter);

class TestCloud {
 public:
  // Lookup → answer; nothing means silence.
  using AnswerFunc = std::function<std::optional<pb::ControlResponse>(const pb::ControlRequest&)>;
  using DataHandler = std::function<grpc::Status(grpc::ServerContext*, DataStream*)>;

  struct ControlStreamInfo {
    std::chrono::steady_clock::time_point opened;
    Metadata client_metadata;
  };

  // Starts serving on 127.0.0.1 with a port the kernel picks, or on `address` ("host:port").
  // Aborts the test process when the address cannot be bound.
  TestCloud();
  explicit TestCloud(const std::string& address);
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  // "127.0.0.1:<port>".
  std::string Target() const;
  // Ends every call and returns once every handler has returned; the server serves no more. The
  // owner of a data handler calls it before the handler's state goes. Idempotent (the destructor
  // calls it too); not to be called from a handler.
  void Stop();

  // ---- control behaviour ----
  // Default: accept every device with ttl_seconds 60 and ttl_counter 0.
  void SetAnswer(AnswerFunc f);
  void SetAnswerKeepalives(bool on);
  void SetHeaderDelay(std::chrono::milliseconds d);
  // Extra entries of the control stream's response headers.
  void SetControlHeaders(Metadata md);
  // Non-OK: every new control stream ends at once with this status (no headers, no messages).
  void SetRefuse(grpc::Status st);
  // After this many messages sent on a stream, end it normally (0: never).
  void SetEndAfterMessages(int n);
  // Sent on every new control stream right after its headers (an answer nobody asked for).
  void SetGreeting(std::optional<pb::ControlResponse> resp);
  // Ends every open control stream now (the client sees a cancelled call).
  void EndControlStreams();
  // Sends resp on every open control stream; the number of streams it went to.
  int Push(const pb::ControlResponse& resp);

  // ---- control observations ----
  std::vector<pb::ControlRequest> Lookups() const;  // keepalives left out
  int Keepalives() const;
  std::vector<ControlStreamInfo> ControlStreams() const;
  int OpenControlStreams() const;
  // Waits until pred holds over the recorded state (checked after every change), or timeout.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- data behaviour ----
  void SetDataHandler(DataHandler h);
  // Bytes the default handler received for a session ("session-id"), concatenated.
  std::string DataReceived(const std::string& sessid) const;
  int DataStreams() const;

 private:
  class Service;
  grpc::Status control(grpc::ServerContext* ctx, ControlStream* rw);
  grpc::Status data(grpc::ServerContext* ctx, DataStream* rw);
  grpc::Status defaultData(grpc::ServerContext* ctx, DataStream* rw);
  void changed();  // wakes WaitFor; takes mu_

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  AnswerFunc answer_;      // guarded by mu_
  bool answer_keepalives_ = true;
  std::chrono::milliseconds header_delay_{0};
  Metadata control_headers_;
  grpc::Status refuse_;
  int end_after_ = 0;
  std::optional<pb::ControlResponse> greeting_;
  devcloud::ControlStreams controls_;
  std::vector<pb::ControlRequest> lookups_;
  int keepalives_ = 0;
  std::vector<ControlStreamInfo> streams_;
  DataHandler data_handler_;
  std::map<std::string, std::string> data_received_;
  std::map<std::string, std::uint64_t> data_counter_up_;
  int data_streams_ = 0;
};

}  // namespace peerway::devcloud
