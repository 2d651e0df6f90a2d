/*
 * Captures inbound TCP SYN packets for the listen addresses and turns them into knocks on a queue.
 * One thread reads and decodes packets from libpcap and passes them through a channel to a second
 * thread, which classifies and counts them and queues the knocks. Both threads stop through one
 * shared context. Close cancels it, joins them and only then frees the capture handle and
 * unregisters the metrics.
 */
#include "pkg/terminator/doorbell.h"

#include <pcap/pcap.h>

#include <chrono>

#include "gear/encoding/json/codec.h"
#include "pkg/terminator/utils.h"

namespace peerway::terminator {

using gear::errors::Error;
using gear::errors::Errorf;
using gear::errors::Result;

namespace {

// Wait after a failed read before the next one.
constexpr auto kReadRetryDelay = std::chrono::milliseconds(5);

}  // namespace

void to_json(nlohmann::ordered_json& j, const DoorbellConfig& c) {
  j = nlohmann::ordered_json::object();
  j["Interface"] = c.Interface;
  j["Listen"] = c.Listen;
}

// Joins one clause per address and family with "or"; an empty list gives an empty filter. The
// first address that does not resolve fails the whole call.
Result<std::string> buildBPF(const gear::logger::Logger& log,
                             const std::vector<std::string>& listen) {
  std::string filter;
  auto add = [&](const std::string& clause) {
    if (!filter.empty()) filter += " or ";
    filter += clause;
  };
  for (const auto& address : listen) {
    auto addr = ResolveTCPAddr(gear::sync::Context::Background(), address);
    if (!addr.ok()) return Errorf("malformed listen address: {}", address);
    std::optional<bgp::IP> ip;
    if (addr->ip.IsValid()) {
      ip = addr->ip.Is4() ? addrFromStdIP(addr->ip.As4()) : addrFromStdIP(addr->ip.As16());
    }
    std::string host;
    if (ip && !ip->IsUnspecified()) host = fmt::format("and dst host {}", ip->String());
    // The index is the 40 bytes of the IPv6 header plus offset 13 of the flags within the TCP
    // header.
    if (!ip || ip->Is6()) {
      // Byte 53 is the TCP flags byte behind an IPv6 header without extension headers.
      add(
          fmt::format("(ip6 and tcp and inbound {} and dst port {} and (ip6[53] & tcp-syn == "
                      "tcp-syn))",
                      host, addr->port));
    }
    if (!ip || ip->Is4()) {
      add(
          fmt::format("(ip and tcp and inbound {} and dst port {} and (tcp[tcpflags] & tcp-syn == "
                      "tcp-syn))",
                      host, addr->port));
    }
  }
  log.Info().Str("filter", filter).Msg("Built BPF filter");
  return filter;
}

Doorbell::Doorbell(const gear::logger::Logger& log, gear::metrics::Manager& mgr, DoorbellConfig cfg,
                   std::pair<gear::sync::Context, gear::sync::CancelFunc> ctx)
    : cfg_(std::move(cfg)),
      log_(log.With().Str("component", "terminator/doorbell").Logger()),
      mgr_(&mgr),
      knocks_(std::make_shared<gear::sync::Chan<DoorKnock>>(kKnockQueueLen)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {
  if (cfg_.Interface.empty()) cfg_.Interface = "any";
}

Doorbell::~Doorbell() { Close(); }

Result<std::unique_ptr<Doorbell>> NewDoorbell(const gear::logger::Logger& log,
                                              gear::metrics::Manager& mgr, DoorbellConfig cfg) {
  std::unique_ptr<Doorbell> d(new Doorbell(
      log, mgr, std::move(cfg), gear::sync::WithCancel(gear::sync::Context::Background())));
  // Read back from the object because the constructor replaces an empty interface name with "any".
  // The copy also keeps the lambda independent of the configuration.
  std::string device = d->cfg_.Interface;
  return Doorbell::start(std::move(d), [device](std::string* err) -> pcap_t* {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* h = pcap_create(device.c_str(), errbuf);
    if (h == nullptr) {
      *err = errbuf;
      return nullptr;
    }
    // These options take effect only if set between pcap_create and pcap_activate.
    pcap_set_snaplen(h, PCAP_SNAPLEN);
    pcap_set_promisc(h, 0);
    pcap_set_timeout(h, kPcapTimeoutMs);
    int status = pcap_activate(h);
    if (status >= 0) return h;  // warnings leave a working capture
    // Copied before pcap_close, because pcap_geterr points into the handle that is about to be
    // freed.
    const std::string detail = pcap_geterr(h);
    pcap_close(h);
    // PCAP_ERROR is the generic code, so only the handle's own text explains it. The other codes
    // have a text of their own, with the detail added if there is one.
    if (status == PCAP_ERROR) {
      *err = fmt::format("{}: {}", device, detail);
    } else if (detail.empty()) {
      *err = fmt::format("{}: {}", device, pcap_statustostr(status));
    } else {
      *err = fmt::format("{}: {} ({})", device, pcap_statustostr(status), detail);
    }
    // Opening the packet socket is what needs a privilege: say which.
    if (status == PCAP_ERROR_PERM_DENIED) *err = "missing capability CAP_NET_RAW: " + *err;
    return nullptr;
  });
}

Result<std::unique_ptr<Doorbell>> Doorbell::NewFromFileForTest(const gear::logger::Logger& log,
                                                               gear::metrics::Manager& mgr,
                                                               DoorbellConfig cfg,
                                                               const std::string& path) {
  std::unique_ptr<Doorbell> d(new Doorbell(
      log, mgr, std::move(cfg), gear::sync::WithCancel(gear::sync::Context::Background())));
  return start(std::move(d), [path](std::string* err) -> pcap_t* {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* h = pcap_open_offline(path.c_str(), errbuf);
    if (h == nullptr) *err = errbuf;
    return h;
  });
}

// Shared by live and file captures, which differ only in how they open the handle. The metrics are
// registered by address, so the object must stay where it is on the heap; moving the unique_ptr
// does not move it.
Result<std::unique_ptr<Doorbell>> Doorbell::start(
    std::unique_ptr<Doorbell> d, const std::function<pcap_t*(std::string* err)>& open) {
  d->mgr_->MustRegisterStruct(&d->metrics_);
  d->registered_ = true;
  if (auto err = d->initPcap(open)) return err;  // the destructor undoes the registration
  // The loop may use this plain pointer because the destructor runs Close, which joins the loop
  // first.
  Doorbell* self = d.get();
  d->loop_ = gear::sync::Go("doorbell-loop", [self] { self->eavesdrop(); });
  d->log_.Info().Object("config", d->cfg_).Msg("Connection sniffer online");
  return Result<std::unique_ptr<Doorbell>>(std::move(d));
}

// Opens the capture, installs the filter and starts the reader as its last step, so an error
// return never leaves a reader running. A handle opened before a later failure is freed by Close.
Error Doorbell::initPcap(const std::function<pcap_t*(std::string* err)>& open) {
  std::string why;
  handle_ = open(&why);
  if (handle_ == nullptr) {
    return gear::errors::Wrapf(gear::errors::New(why), "couldn't open pcap on interface {}",
                               cfg_.Interface);
  }
  auto filter = buildBPF(log_, cfg_.Listen);
  if (!filter.ok()) return filter.err();
  bpf_program prog{};
  if (pcap_compile(handle_, &prog, filter->c_str(), /*optimize=*/1, PCAP_NETMASK_UNKNOWN) != 0) {
    return gear::errors::Wrapf(gear::errors::New(std::string(pcap_geterr(handle_))),
                               "couldn't apply bpf filter");
  }
  int rc = pcap_setfilter(handle_, &prog);
  // The handle keeps its own copy of the filter, so the program is freed here, whether or not
  // installing it worked.
  pcap_freecode(&prog);
  if (rc != 0) {
    return gear::errors::Wrapf(gear::errors::New(std::string(pcap_geterr(handle_))),
                               "couldn't apply bpf filter");
  }
  link_type_ = pcap_datalink(handle_);
  // Stopping: the flag ends the reader's loop, the break wakes it out of a blocking read.
  pcap_t* h = handle_;
  // Registered before the reader starts, so that a cancel can reach it from its first read on. The
  // callback holds the raw handle, which is why Close resets it before pcap_close.
  break_on_cancel_ = ctx_.OnCancel([this, h] {
    stopping_.store(true);
    pcap_breakloop(h);
  });
  reader_ = gear::sync::Go("doorbell-read", [this] { readPackets(); });
  return {};
}

void Doorbell::readPackets() {
  while (!stopping_.load()) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle_, &hdr, &data);
    if (rc == 1) {
      // caplen is the number of bytes captured, which can be less than the packet had on the wire.
      std::size_t len = std::min<std::size_t>(hdr->caplen, PCAP_SNAPLEN);
      auto packet = DecodePacket(link_type_, std::span<const std::uint8_t>(data, len));
      // When the channel has no room this holds the reader back until the loop catches up; a
      // cancel ends the wait.
      if (packets_.Send(ctx_, std::move(packet)) != gear::sync::SendStatus::kOk) break;
    } else if (rc == 0) {
      // Goes back to the loop condition, so a quiet network still gets stopping_ checked.
      continue;  // read timeout
    } else if (rc == PCAP_ERROR_BREAK) {
      break;  // broken out by Close, or the end of a capture file
    } else {
      // Any other result is a read error, which is retried. The pause keeps a lasting error from
      // spinning the thread, and a cancel cuts it short.
      if (ctx_.WaitFor(kReadRetryDelay)) break;
    }
  }
  // Tells the loop that no more packets will come; without it the loop would wait on after the end
  // of a capture file.
  packets_.Close();
}

void Doorbell::eavesdrop() {
  for (;;) {
    auto r = packets_.Recv(ctx_);
    if (r.status == gear::sync::RecvResult<DecodedPacket>::Status::kCanceled) return;
    if (r.status == gear::sync::RecvResult<DecodedPacket>::Status::kClosed) {
      // The device went away or the capture ended: no more knocks until a restart.
      log_.Error().Msg("Packet capture ended");
      return;
    }
    handleKnock(*r.value);
  }
}

// Each packet adds to the total and to one verdict counter. A knock that cannot be queued is still
// counted as a knock, and as dropped besides.
void Doorbell::handleKnock(const DecodedPacket& packet) {
  metrics_.PktsTotal.Inc();
  auto r = KnockFromPacket(packet);
  switch (r.verdict) {
    case PacketVerdict::kMissingSLL:
      metrics_.MissingSllPktsTotal.Inc();
      return;
    case PacketVerdict::kNonHostSLL:
      metrics_.NonHostSllPktsTotal.Inc();
      return;
    case PacketVerdict::kInvalidTCP:
      metrics_.InvalidTcpPktsTotal.Inc();
      return;
    case PacketVerdict::kInvalidIPHdr:
      metrics_.InvalidIpHdrPktsTotal.Inc();
      return;
    case PacketVerdict::kKnock:
      break;
  }
  metrics_.KnockPktsTotal.Inc();
  // Waits for room, but not past Close: a stopped consumer must not hold the loop forever.
  if (knocks_->Send(ctx_, r.knock) != gear::sync::SendStatus::kOk) {
    metrics_.DroppedKnocksTotal.Inc();
  }
}

// Also cleans up after a failed start, so each step checks whether its resource exists. The cancel
// must come before the joins, since it is what wakes both threads.
void Doorbell::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  // Noted before the join, as the last line needs to know whether the loop ever ran.
  bool started = loop_.Joinable();
  if (started) loop_.Join();
  if (reader_.Joinable()) reader_.Join();
  break_on_cancel_.Reset();
  if (handle_ != nullptr) {
    // Only now: closing the capture under a blocked reader would hang it.
    pcap_close(handle_);
    handle_ = nullptr;
  }
  if (registered_) {
    (void)mgr_->UnregisterStruct(&metrics_);
    registered_ = false;
  }
  if (started) log_.Info().Msg("Connection sniffer shut down");
}

}  // namespace peerway::terminator
