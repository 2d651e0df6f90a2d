/*
 * Tests the metadata builders, the cache key and the protobuf definitions the proxy relies on. The
 * metadata tests feed hand-built messages or an identity through the builders and compare the
 * resulting maps, with an in-memory log writer showing whether a pair drew a warning. The last
 * test reads the generated descriptors, so a renumbered field or a changed stream kind shows up
 * without opening a connection.
 */
#include "pkg/proxy/md.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "halvex/core/v202303/annotations.pb.h"
#include "pkg/proxy/key.h"
#include "pkg/proxy/pmd.h"

namespace peerway::proxy {
namespace {

// Log sink that stores each Write as one entry, so a test can count records. The mutex covers
// Write and All; tests that read the vector directly do so after the builder has returned.
struct Lines : gear::logger::Writer {
  gear::errors::Result<std::size_t> Write(std::string_view p) override {
    std::lock_guard lock(mu);
    lines.emplace_back(p);
    return p.size();
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string s;
    for (auto& l : lines) s += l;
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// An empty vals gives a KeyVal with a key and no values, the case pmd drops.
pb::KeyVal kv(std::string key, std::vector<std::string> vals) {
  pb::KeyVal k;
  k.set_key(std::move(key));
  for (auto& v : vals) k.add_val(std::move(v));
  return k;
}

TEST(MetadataTest, PerDeviceSetLowerCasesDropsEmptyAppendsAndReplacesCounters) {
  auto lines = std::make_shared<Lines>();
  gear::logger::Logger log(lines);
  pb::ControlResponse resp;
  *resp.add_metadata() = kv("X-Tenant", {"a", "b"});
  *resp.add_metadata() = kv("empty", {});
  *resp.add_metadata() = kv("x-tenant", {"c"});
  *resp.add_metadata() = kv("Counter-Up", {"99"});
  // "X-Tenant" and "x-tenant" fold into one key holding a, b, c in order. The cloud's "Counter-Up"
  // of 99 folds to "counter-up" and then gives way to the 7 passed here.
  MD m = pmd(resp.metadata(), 7, 3, log);
  EXPECT_EQ(m, (MD{{"x-tenant", {"a", "b", "c"}}, {"counter-up", {"7"}}, {"counter-down", {"3"}}}));
  // Dropping a key without values and replacing a counter are both normal, so neither may log.
  EXPECT_TRUE(lines->lines.empty());
}

TEST(MetadataTest, PairsGrpcCannotCarryAreSkippedWithAWarningNamingTheKey) {
  struct Case {
    std::string key;
    std::string value;
  };
  // The first four cases break a key rule (space, "-bin" ending, colon, empty), the others a value
  // rule (newline, DEL, bytes above ASCII, NUL). The NUL case gives its length, 3, because a
  // string built from the bare literal would end at the NUL.
  const std::vector<Case> kBad = {
      {"bad key", "v"},      {"x-data-bin", "v"}, {"x:colon", "v"}, {"", "v"},
      {"x-nl", "a\nb"},      {"x-del", "a\x7f"},  {"x-utf8", "caf\xc3\xa9"},
      {"x-nul", std::string("a\0b", 3)},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.key);
    auto lines = std::make_shared<Lines>();
    pb::ControlResponse resp;
    *resp.add_metadata() = kv(c.key, {c.value});
    *resp.add_metadata() = kv("x-good", {"ok"});
    // A fresh writer and message for each case keep warnings from one out of the count of the
    // next.
    MD m = pmd(resp.metadata(), 0, 0, gear::logger::Logger(lines));
    EXPECT_EQ(m.size(), 3u);  // x-good and the two counters
    EXPECT_EQ(m.at("x-good"), std::vector<std::string>{"ok"});
    // An ASSERT, because the checks below index lines[0], which must exist.
    ASSERT_EQ(lines->lines.size(), 1u);
    EXPECT_NE(lines->lines[0].find(R"("l":"warn")"), std::string::npos) << lines->lines[0];
    EXPECT_NE(lines->lines[0].find(R"("key":)"), std::string::npos) << lines->lines[0];
  }
  for (std::string good : {"a", "x-hv-auth-email", "a.b_c-9"}) {
    EXPECT_TRUE(ValidMetadataKey(good)) << good;
  }
  // Space (0x20) and tilde (0x7e) are the two ends of the accepted range.
  EXPECT_TRUE(ValidMetadataValue(" !~printable"));
  EXPECT_TRUE(ValidMetadataValue(""));
}

TEST(MetadataTest, ControlAndSessionSets) {
  gear::logger::Logger log;
  // Both IDs are zero, so the exact comparison below also proves that the site and company keys
  // are absent.
  Identity id{"me@example.com", "tok", "1.2.3", "0b7c6f8e-1f0e-4c5e-9a55-3c9e7b1f2d11", 0, 0};
  MD c = md(id, log);
  EXPECT_EQ(c, (MD{{"x-hv-auth-email", {"me@example.com"}},
                   {"x-hv-auth-api-token", {"tok"}},
                   {"version", {"1.2.3"}},
                   {"instance", {"0b7c6f8e-1f0e-4c5e-9a55-3c9e7b1f2d11"}}}));
  id.SiteID = 12;
  id.CompanyID = 34;
  c = md(id, log);
  EXPECT_EQ(c.at("x-hx-sid"), std::vector<std::string>{"12"});
  EXPECT_EQ(c.at("x-hx-cid"), std::vector<std::string>{"34"});

  // Upper-case digits and spelled-out zero groups go in; the device-ip check below expects the
  // short lower-case form 2001:db8::7.
  bgp::AddrPort dev{*bgp::IP::Parse("2001:DB8:0:0::7"), 40000};
  bgp::AddrPort prx{*bgp::IP::Parse("192.0.2.1"), 179};
  MD s = sessionMD(id, "sess", "BGP", dev, prx, log);
  EXPECT_EQ(s.at("session-id"), std::vector<std::string>{"sess"});
  EXPECT_EQ(s.at("proto"), std::vector<std::string>{"BGP"});
  EXPECT_EQ(s.at("device-ip"), std::vector<std::string>{"2001:db8::7"});
  EXPECT_EQ(s.at("device-port"), std::vector<std::string>{"40000"});
  EXPECT_EQ(s.at("proxy-ip"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(s.at("proxy-port"), std::vector<std::string>{"179"});
  EXPECT_EQ(s.at("x-hx-sid"), std::vector<std::string>{"12"});

  // "version" is in both maps, so its values show the order: first's "dev", then the session's
  // "1.2.3".
  MD joined = mdJoin(MD{{"version", {"dev"}}, {"counter-up", {"1"}}}, s);
  EXPECT_EQ(joined.at("version"), (std::vector<std::string>{"dev", "1.2.3"}));

  MD red = mdRedact(joined);
  EXPECT_EQ(red.at("x-hv-auth-api-token"), std::vector<std::string>{"REDACTED"});
  // The source map must keep the real token, since redaction is meant for a copy.
  EXPECT_EQ(joined.at("x-hv-auth-api-token"), std::vector<std::string>{"tok"});
}

TEST(MetadataTest, ParamsRedactHidesOnlyAPresentKey) {
  pb::ControlResponse r;
  r.set_device_ip("192.0.2.7");
  // An unset key stays empty instead of reading "REDACTED", so a log still tells whether one was
  // present.
  EXPECT_EQ(paramsRedact(r).tcp_md5(), "");
  r.set_tcp_md5("s3cret-key");
  EXPECT_EQ(paramsRedact(r).tcp_md5(), "REDACTED");
  EXPECT_EQ(r.tcp_md5(), "s3cret-key");
}

TEST(KeyTest, ProtocolAndDeviceAddressOnly) {
  pb::ControlRequest req;
  req.set_proto("BGP");
  req.set_device_ip("192.0.2.7");
  // The request and the answer differ in device port, and the answer has no proxy address at all,
  // yet both must give the same key.
  req.set_device_port(1234);
  req.set_proxy_ip("10.0.0.1");
  req.set_proxy_port(179);
  pb::ControlResponse resp;
  resp.set_proto("BGP");
  resp.set_device_ip("192.0.2.7");
  resp.set_device_port(999);
  EXPECT_EQ(tup2key(ctlTuple::Of(req)), "pd:BGP/192.0.2.7");
  EXPECT_EQ(tup2key(ctlTuple::Of(resp)), "pd:BGP/192.0.2.7");
}

// Pins what both ends of the wire must agree on: the service's full name, streaming in both
// directions, permissions, field numbers and enum values.
TEST(WireTest, ServiceMethodsFieldNumbersAndAnnotations) {
  namespace core = ::halvex::core::v202303;
  const auto* file = pb::ControlRequest::descriptor()->file();
  const auto* svc = file->FindServiceByName("ProxyService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "halvex.peerway.v202203beta2.ProxyService");
  EXPECT_EQ(svc->options().GetExtension(core::service), "peerway.proxy");
  EXPECT_EQ(svc->options().GetExtension(core::service_type), 1);
  const auto* control = svc->FindMethodByName("Control");
  const auto* data = svc->FindMethodByName("Data");
  ASSERT_TRUE(control && data);
  EXPECT_TRUE(control->client_streaming() && control->server_streaming());
  EXPECT_TRUE(data->client_streaming() && data->server_streaming());
  EXPECT_EQ(control->options().GetExtension(core::method_permission), "peerway.proxy:read");
  EXPECT_EQ(data->options().GetExtension(core::method_permission), "peerway.proxy:write");

  struct Field {
    const google::protobuf::Descriptor* msg;
    const char* name;
    int number;
  };
  // Protobuf encodes a field by its number, not its name, so a changed number would break peers
  // built with the old one.
  const Field kFields[] = {
      {pb::ControlRequest::descriptor(), "action", 8},
      {pb::ControlRequest::descriptor(), "proxy_port", 5},
      {pb::ControlResponse::descriptor(), "ttl_seconds", 6},
      {pb::ControlResponse::descriptor(), "ttl_counter", 7},
      {pb::ControlResponse::descriptor(), "metadata", 9},
      {pb::ControlResponse::descriptor(), "device_name", 12},
      {pb::ControlResponse::descriptor(), "tcp_md5", 13},
      {pb::DataRequest::descriptor(), "data", 2},
      {pb::DataResponse::descriptor(), "action", 1},
  };
  for (const auto& f : kFields) {
    const auto* fd = f.msg->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr) << f.name;
    EXPECT_EQ(fd->number(), f.number) << f.msg->name() << "." << f.name;
  }
  // Number 6 is a gap in ControlRequest; a field that takes it fails here.
  EXPECT_EQ(pb::ControlRequest::descriptor()->FindFieldByNumber(6), nullptr);
  EXPECT_EQ(pb::CONTROL_ACTION_KEEPALIVE, 2);
  EXPECT_EQ(pb::DATA_ACTION_RESTART, 2);
}

}  // namespace
}  // namespace peerway::proxy
