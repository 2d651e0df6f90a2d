#pragma once

// The development cloud: a ProxyService server that answers device lookups from a device table
// and joins every proxied session's data streams to a BGP speaker ("bridge"), to an echo or to a
// sink.
//
// A session is keyed by the agent's "session-id" and outlives its data streams: the bridge
// connection belongs to the session, so a RESTART or a broken stream does not reset the BGP
// session behind it. Counters make the relay exact across streams: a new stream's "counter-up"
// header tells the agent how many DataRequests this session has received, and the agent's
// "counter-down" tells which of the recent downstream messages to send again. Downstream messages
// not yet written stay queued; of those written, the newest are kept up to a number of bytes (by
// default what the agent can have in flight, data_flow.h). A stream whose "counter-down" lies
// before what was kept cannot be made exact and gets a KILL (the session and its bridge end).
//
// gRPC runs the stream handlers on its own threads; each bridged session has one reader thread;
// a janitor thread ends sessions left without a stream for too long. All public members are
// thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"
#include "pkg/proxy/data_flow.h"
#include "tools/devcloud/device_table.h"

namespace peerway::devcloud {

// Switches for tests and demos; all can be changed while the cloud runs.
struct Faults {
  // Send RESTART after every N messages relayed on one data stream (both directions; 0: never).
  std::uint64_t restart_every = 0;
  // Probability of a RESTART after each message relayed on a data stream.
  double restart_random = 0;
  // End new data / control streams at once with UNAVAILABLE, before any header.
  bool drop_data_streams = false;
  bool drop_control_streams = false;
  // Hold every control answer (lookups and keepalives) this long before sending it.
  std::chrono::milliseconds control_delay{0};
  // Probability of not answering a control request at all.
  double control_drop = 0;
  // Answer every stream and sink request with UNAUTHENTICATED whatever the credentials.
  bool refuse_credentials = false;
};

// E-mail and token that streams and sinks must present ("x-hv-auth-email",
// "x-hv-auth-api-token"). Both empty: any non-empty pair is accepted.
struct Credentials {
  std::string email;
  std::string token;
  bool Accepts(std::string_view email, std::string_view token) const;
  std::string Describe() const;  // for the start-up line; never shows the token
};

struct DevCloudOptions {
  std::string grpc_listen = "localhost:20901";
  Credentials credentials;
  Faults faults;
  // Bytes of written downstream messages kept per session for resending (each message counted
  // with its serialized size and gRPC's 5-byte prefix): the newest of them that fit.
  std::size_t window_bytes = proxy::kInFlightBound;
  // Most sessions at once; a stream for a new session beyond it is refused (RESOURCE_EXHAUSTED).
  std::size_t max_sessions = 256;
  std::chrono::milliseconds bridge_connect_timeout{5000};
  // A bridge that accepts no bytes for this long is treated as closed.
  std::chrono::milliseconds bridge_write_timeout{30000};
  // A session without a data stream for this long ends (its agent is gone without a KILL).
  std::chrono::milliseconds idle_session_timeout{300000};
  // How long a new stream waits for the previous stream of its session to finish reading.
  std::chrono::milliseconds handover_timeout{5000};
  // One line of text per event; default: standard error with a time stamp.
  std::function<void(std::string_view)> log;
  std::uint64_t seed = 0;  // of the fault dice; 0: from the clock
};

class DevCloud {
 public:
  // Builds the cloud; Start binds and serves.
  DevCloud(DevCloudOptions opts, DeviceTable table);
  // Stops serving, ends every session and joins every thread.
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  gear::errors::Error Start();
  // "host:port" actually bound; the port is the one chosen when the listen address had port 0.
  std::string Target() const;
  void Stop();

  // ---- run-time control ----
  // Sends KILL on the matching sessions' streams and closes their bridges; the count of sessions.
  // The KILL carries `last_words` as its chunk when given (a NOTIFICATION for the router).
  int Kill(std::string_view session_or_device_ip, std::string_view last_words = {});
  // Ends every open control stream (the agents open new ones); the count ended.
  int EndControlStreams();
  // Sends RESTART on the matching sessions' streams; the count of streams it went to.
  int Restart(std::string_view session_or_device_ip);
  // Refuses the router from now on (lookups answer BLOCK_IP), tells every open control stream at
  // once with an unasked answer, and kills its sessions. Fails for text that is not an address.
  gear::errors::Error Block(std::string_view device_ip);
  gear::errors::Error Unblock(std::string_view device_ip);
  void SetFaults(const Faults& f);
  Faults GetFaults() const;
  const Credentials& GetCredentials() const;

  // Everything the status endpoint shows: streams, lookups, sessions with their counters.
  nlohmann::ordered_json Status() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace peerway::devcloud
