#pragma once

// The doorbell watches incoming traffic with a packet capture and turns every TCP SYN to one of
// the listen addresses into a knock, so that a router's TCP-MD5 key can be fetched and installed
// before its retransmitted SYN arrives. Owned by the multi-listener; runs a capture reader thread
// and a capture loop thread until Close. The knock queue has one consumer (the session proxy).

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/logger/logger.h"
#include "gear/metrics/manager.h"
#include "gear/metrics/record.h"
#include "gear/sync/chan.h"
#include "gear/sync/context.h"
#include "gear/sync/thread.h"
#include "pkg/terminator/door_knock.h"
#include "pkg/terminator/packet.h"

typedef struct pcap pcap_t;

namespace peerway::terminator {

// Capture settings: enough bytes for the cooked-capture header, the IP header and the TCP ports.
inline constexpr int PCAP_SNAPLEN = 96;
inline constexpr int kPcapTimeoutMs = 10;
inline constexpr std::size_t kKnockQueueLen = 100;
inline constexpr std::size_t kPacketQueueLen = 1000;

struct DoorbellConfig {
  std::string Interface;            // capture device; empty: "any"
  std::vector<std::string> Listen;  // "host:port"
};
void to_json(nlohmann::ordered_json& j, const DoorbellConfig& c);

struct DoorbellMetrics {
  gear::metrics::Counter PktsTotal;
  gear::metrics::Counter KnockPktsTotal;
  gear::metrics::Counter MissingSllPktsTotal;
  gear::metrics::Counter NonHostSllPktsTotal;
  gear::metrics::Counter InvalidTcpPktsTotal;
  gear::metrics::Counter InvalidIpHdrPktsTotal;
  gear::metrics::Counter DroppedKnocksTotal;
};
GEAR_METRIC_RECORD(DoorbellMetrics, (PktsTotal, help("Packets captured")),
                   (KnockPktsTotal, help("Knock events yielded")),
                   (MissingSllPktsTotal, help("Packets missing SLL headers")),
                   (NonHostSllPktsTotal, help("Packets destined to other hosts")),
                   (InvalidTcpPktsTotal, help("Packets with missing/invalid TCP header")),
                   (InvalidIpHdrPktsTotal, help("Packets with missing/invalid IP header")),
                   (DroppedKnocksTotal, help("Knock events dropped because the doorbell stopped")));

class Doorbell {
 public:
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  // Closes the doorbell when Close was not called.
  ~Doorbell();

  // The receiving side of the knock queue.
  std::shared_ptr<gear::sync::Chan<DoorKnock>> KnockChan() const { return knocks_; }
  // Stops the capture (breaks the reader out of libpcap, joins both threads, closes the capture)
  // and removes the metrics. Idempotent.
  void Close();

  const DoorbellMetrics& Metrics() const { return metrics_; }

  // Reads a capture file instead of a device, through the same filter, reader and capture loop
  // (the end of the file ends the capture like a lost device).
  static gear::errors::Result<std::unique_ptr<Doorbell>> NewFromFileForTest(
      const gear::logger::Logger& log, gear::metrics::Manager& mgr, DoorbellConfig cfg,
      const std::string& path);

 private:
  friend gear::errors::Result<std::unique_ptr<Doorbell>> NewDoorbell(
      const gear::logger::Logger& log, gear::metrics::Manager& mgr, DoorbellConfig cfg);
  Doorbell(const gear::logger::Logger& log, gear::metrics::Manager& mgr, DoorbellConfig cfg,
           std::pair<gear::sync::Context, gear::sync::CancelFunc> ctx);
  static gear::errors::Result<std::unique_ptr<Doorbell>> start(
      std::unique_ptr<Doorbell> d, const std::function<pcap_t*(std::string* err)>& open);

  gear::errors::Error initPcap(const std::function<pcap_t*(std::string* err)>& open);
  void readPackets();
  void eavesdrop();
  void handleKnock(const DecodedPacket& packet);

  DoorbellConfig cfg_;
  gear::logger::Logger log_;
  gear::metrics::Manager* mgr_;
  DoorbellMetrics metrics_;
  bool registered_ = false;
  std::shared_ptr<gear::sync::Chan<DoorKnock>> knocks_;
  gear::sync::Chan<DecodedPacket> packets_{kPacketQueueLen};
  pcap_t* handle_ = nullptr;  // opened by initPcap, closed by Close after the reader has ended
  int link_type_ = 0;
  gear::sync::Context ctx_;
  gear::sync::CancelFunc cancel_;
  gear::sync::CancelRegistration break_on_cancel_;
  std::atomic<bool> stopping_{false};
  gear::sync::Thread reader_;
  gear::sync::Thread loop_;
  bool closed_ = false;  // Close is called by the owner only
};

// Opens a live capture on cfg.Interface ("any" when empty) with a filter for SYNs to the listen
// addresses, and starts the reader and the capture loop.
gear::errors::Result<std::unique_ptr<Doorbell>> NewDoorbell(const gear::logger::Logger& log,
                                                            gear::metrics::Manager& mgr,
                                                            DoorbellConfig cfg);

// The capture filter for SYNs to the listen addresses (an empty list gives the empty filter,
// which matches everything).
gear::errors::Result<std::string> buildBPF(const gear::logger::Logger& log,
                                           const std::vector<std::string>& listen);

}  // namespace peerway::terminator
