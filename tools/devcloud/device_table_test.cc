/*
 * Pins down the table's text formats: what is accepted, what is refused, and which entry a router
 * address gets. The tests feed literal JSON and mode strings through the public parsers and check
 * the parsed fields, the text written back or the error. A parse result is tested before it is
 * dereferenced, because a failed one holds no value to read.
 */
#include "tools/devcloud/device_table.h"

#include <gtest/gtest.h>

namespace peerway::devcloud {
namespace {

TEST(JoinModeTest, ParsesEveryFormAndRejectsMalformed) {
  struct Case {
    const char* text;
    bool ok;
    const char* round_trip;
  };
  // The refused bridge forms cover an IPv6 host without brackets, a missing port, ports just
  // outside 1 to 65535 and an empty host. round_trip is not read for refused cases.
  const Case kCases[] = {
      {"echo", true, "echo"},
      {"sink", true, "sink"},
      {"bridge:127.0.0.2:1179", true, "bridge:127.0.0.2:1179"},
      {"bridge:[::1]:179", true, "bridge:[::1]:179"},
      {"bridge:collector.example:179", true, "bridge:collector.example:179"},
      {"bridge:::1:179", false, ""},
      {"bridge:127.0.0.1", false, ""},
      {"bridge:127.0.0.1:0", false, ""},
      {"bridge:127.0.0.1:65536", false, ""},
      {"bridge::179", false, ""},
      {"mirror", false, ""},
  };
  for (const auto& c : kCases) {
    auto m = JoinMode::Parse(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.text;
    if (m.ok()) {
      EXPECT_EQ(m->String(), c.round_trip);
    }
  }
}

TEST(DeviceTableTest, LongestPrefixWinsAndUnmatchedGetTheDefault) {
  DeviceEntry def;
  // Blocking by default makes inheritance visible: the v6 entry turns it off with its action,
  // while the narrow one keeps it.
  def.block = true;
  auto t = DeviceTable::Parse(R"({"devices": [
      {"match": "10.0.0.0/8", "device_name": "wide", "mode": "sink"},
      {"match": "10.1.0.0/16", "device_name": "narrow", "md5": "k1", "device_id": 7,
       "metadata": {"site": ["a", "b"], "x": "y"}},
      {"match": "10.1.0.0/16", "device_name": "later-duplicate"},
      {"match": "2001:db8::/32", "device_name": "v6", "action": "accept"}]})",
                              def);
  ASSERT_TRUE(t.ok()) << t.err().Message();
  EXPECT_EQ(t->Lookup("10.1.2.3").device_name, "narrow");
  EXPECT_EQ(t->Lookup("10.1.2.3").md5, "k1");
  EXPECT_EQ(t->Lookup("10.1.2.3").device_id, 7u);
  ASSERT_EQ(t->Lookup("10.1.2.3").metadata.size(), 2u);
  // Index 0 is "site" because nlohmann::json iterates object keys in sorted order.
  EXPECT_EQ(t->Lookup("10.1.2.3").metadata[0].second, (std::vector<std::string>{"a", "b"}));
  // Fields left out keep the default's values.
  EXPECT_TRUE(t->Lookup("10.1.2.3").block);
  EXPECT_EQ(t->Lookup("10.2.0.1").device_name, "wide");
  EXPECT_EQ(t->Lookup("10.2.0.1").mode.kind, JoinMode::Kind::kSink);
  // A different spelling of the address still matches, since the comparison is on parsed bytes.
  EXPECT_FALSE(t->Lookup("2001:db8:0:0::9").block);
  EXPECT_EQ(t->Lookup("2001:db8::9").device_name, "v6");
  EXPECT_EQ(t->Lookup("192.0.2.1").match, "default");
  EXPECT_EQ(t->Lookup("not-an-ip").match, "default");
}

TEST(DeviceTableTest, RejectsBadDocumentsWithTheEntryNamed) {
  // The \n in the metadata value is a JSON escape inside a raw string, so the parser turns it into
  // a real line break, which is below 0x20. The message size 4193281 is one above the largest
  // allowed.
  const char* kBad[] = {
      "not json",
      R"([])",
      R"({"devices": {}})",
      R"({"devices": [], "extra": 1})",
      R"({"devices": [{"match": "10.0.0.1", "colour": "red"}]})",
      R"({"devices": [{"match": "10.0.0.300"}]})",
      R"({"devices": [{"match": "10.0.0.0/33"}]})",
      R"({"devices": [{}]})",
      R"({"devices": [{"match": "10.0.0.1", "action": "maybe"}]})",
      R"({"devices": [{"match": "10.0.0.1", "ttl_seconds": -1}]})",
      R"({"devices": [{"match": "10.0.0.1", "ttl_counter": "3"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "bridge:nowhere"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "source:"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "source:1k"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "source:-1"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "source:1000:0"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "source:1000:4193281"}]})",
      R"({"devices": [{"match": "10.0.0.1", "mode": "source:1000:"}]})",
      R"({"devices": [{"match": "10.0.0.1", "metadata": {"Bad Key": ["v"]}}]})",
      R"({"devices": [{"match": "10.0.0.1", "metadata": {"k": ["line\nbreak"]}}]})",
      R"({"devices": [{"match": "10.0.0.1", "metadata": {"k-bin": ["v"]}}]})",
      R"({"devices": [{"match": "10.0.0.1", "bridge_source": "here"}]})",
  };
  for (const char* doc : kBad) {
    EXPECT_FALSE(DeviceTable::Parse(doc, {}).ok()) << doc;
  }
  // One byte above the 80 allowed. The bad entry follows a valid one, so the message must name
  // index 1, not 0.
  std::string long_key(81, 'k');
  auto t = DeviceTable::Parse(
      std::string(R"({"devices": [{"match": "10.0.0.1"}, {"match": "10.0.0.2", "md5": ")") +
          long_key + "\"}]}",
      {});
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.err().Message().find("entry 1"), std::string::npos) << t.err().Message();
  EXPECT_FALSE(DeviceTable::Load("/nonexistent/table.json", {}).ok());
}

TEST(JoinModeTest, SourceCarriesItsByteCountAndMessageSize) {
  auto m = JoinMode::Parse("source:1073741824");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->kind, JoinMode::Kind::kSource);
  EXPECT_EQ(m->bytes, 1073741824u);
  // No MESSAGE was given, so the default of 1 MiB applies and String leaves it out.
  EXPECT_EQ(m->message, 1u << 20);
  EXPECT_EQ(m->String(), "source:1073741824");
  // The largest message allowed, 4 * 1048576 - 1024.
  m = JoinMode::Parse("source:1000:4193280");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->message, 4193280u);
  EXPECT_EQ(m->String(), "source:1000:4193280");
}

TEST(CanonicalIPTest, CompressesIPv6AndRejectsNames) {
  EXPECT_EQ(CanonicalIP("2001:db8:0:0:0:0:0:1"), "2001:db8::1");
  EXPECT_EQ(CanonicalIP("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(CanonicalIP("localhost"), std::nullopt);
}

}  // namespace
}  // namespace peerway::devcloud
