/*
 * Pins how a candidate list is written to JSON, read back, ranked, widened into port ranges and
 * cut down to what may be probed. The cases build their lists with C and compare against values
 * worked out by hand. Equality of candidates looks at IP and port alone, so cases that care about
 * priority, range flag or zone check those fields one by one. PeerListChecks runs
 * checkPeerCandidates before updateRangeCandidates, the order the engine uses, because the limit
 * on ranged candidates has to apply before they multiply.
 */
#include "peer/candidate.h"

#include <gtest/gtest.h>

namespace quillora::peer {
namespace {

// A null ip leaves the address without an IP; other text must parse, because the result is
// dereferenced unchecked. The port is a plain int so that cases can pass values outside the valid
// range, such as -1 or 70000.
candidate C(const char* ip, int port, int64_t prio = 0, bool range = false) {
  candidate c;
  if (ip != nullptr) c.Addr.IP = *nat::IP::Parse(ip);
  c.Addr.Port = port;
  c.Prio = prio;
  c.Range = range;
  return c;
}

TEST(Candidates, CompactJson) {
  // 4294967296 is 2^32, so the round trip fails if a priority is ever squeezed into 32 bits. The
  // IPv4-mapped address must come out as plain IPv4.
  std::vector<candidate> list = {C("192.168.1.20", 40000, 4294967296), C("2001:db8::20", 40000, 65536),
                                 C("::ffff:203.0.113.7", 1, 0, true)};
  list[1].Addr.Zone = "en0";
  EXPECT_EQ(EncodeCandidates(list),
            R"([{"Addr":{"IP":"192.168.1.20","Port":40000,"Zone":""},"Prio":4294967296,"Range":false},)"
            R"({"Addr":{"IP":"2001:db8::20","Port":40000,"Zone":"en0"},"Prio":65536,"Range":false},)"
            R"({"Addr":{"IP":"203.0.113.7","Port":1,"Zone":""},"Prio":0,"Range":true}])");
  EXPECT_EQ(EncodeCandidates({}), "null");

  auto back = DecodeCandidates(EncodeCandidates(list));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->size(), 3u);
  // Priority and range are compared separately because candidate's own equality ignores them.
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ((*back)[i].Addr, list[i].Addr) << i;
    EXPECT_EQ((*back)[i].Prio, list[i].Prio) << i;
    EXPECT_EQ((*back)[i].Range, list[i].Range) << i;
  }
  // "null" is a valid empty list, whereas the empty string is an error, as DecodeErrors shows.
  auto none = DecodeCandidates("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Candidates, DecodesLeniently) {
  // Keys in another case, unknown keys, missing keys and an empty IP.
  auto got = DecodeCandidates(
      R"([{"addr":{"ip":"10.0.0.7","port":5000},"PRIO":-3,"extra":[1,2]},{"Addr":{"IP":""}},{"Range":true},null])");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The null element still counts, as a candidate with default fields; its port 0 would later get
  // it dropped by checkPeerCandidates.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Addr.String(), "10.0.0.7:5000");
  EXPECT_EQ((*got)[0].Prio, -3);
  EXPECT_TRUE((*got)[1].Addr.IP.Empty());
  EXPECT_TRUE((*got)[2].Range);
  EXPECT_EQ((*got)[3].Addr.Port, 0);
}

TEST(Candidates, DecodeErrors) {
  // One bad element fails the whole list. Numbers must be plain integers that fit: 1e3 is refused
  // although it is whole, and 18446744073709551615 is 2^64-1, beyond int64_t.
  for (const char* bad : {
           "",
           "[{",
           R"({"Addr":{}})",
           R"(["x"])",
           R"([{"Addr":"1.2.3.4:5"}])",
           R"([{"Addr":{"IP":"300.1.1.1","Port":1}}])",
           R"([{"Addr":{"IP":"1.2.3.4:5","Port":1}}])",
           R"([{"Addr":{"IP":7,"Port":1}}])",
           R"([{"Addr":{"IP":"1.2.3.4","Port":"1"}}])",
           R"([{"Addr":{"IP":"1.2.3.4","Port":1.5}}])",
           R"([{"Prio":1e3}])",
           R"([{"Prio":18446744073709551615}])",
           R"([{"Range":1}])",
           R"([{"Addr":{"Zone":5}}])",
       }) {
    EXPECT_FALSE(DecodeCandidates(bad).has_value()) << bad;
  }
  auto e = DecodeCandidates(R"([{"Addr":{"IP":"300.1.1.1","Port":1}}])");
  EXPECT_EQ(e.error().Text(), "invalid IP address: 300.1.1.1");
}

TEST(Candidates, EqualityAndText) {
  EXPECT_EQ(C("10.0.0.1", 5, 1, true), C("::ffff:10.0.0.1", 5, 7, false));
  EXPECT_FALSE(C("10.0.0.1", 5) == C("10.0.0.1", 6));
  EXPECT_EQ(C("203.0.113.7", 40000, 65536).String(), "0x10000 203.0.113.7:40000");
  EXPECT_EQ(C("192.168.1.20", 1, 4294967296).String(), "0x100000000 192.168.1.20:1");
  EXPECT_EQ(C("2001:db8::1", 2, 0).String(), "0x0 [2001:db8::1]:2");
}

TEST(Candidates, Priorities) {
  std::vector<candidate> list = {C("192.168.1.20", 50000), C("2001:db8::20", 50000), C("203.0.113.7", 40000),
                                 C("203.0.113.7", 50000)};
  setPriorities(list);
  // Position 0 is private and gets 2^32 + 0; the others get only 65536 times their position, so
  // the last is 3 * 65536 = 196608. Among public addresses the later one therefore ranks higher.
  std::vector<int64_t> want = {4294967296, 65536, 131072, 196608};
  for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(list[i].Prio, want[i]) << i;

  std::vector<candidate> private_ranges = {C("203.0.113.1", 1), C("10.1.2.3", 1),  C("172.16.0.1", 1),
                                           C("172.31.9.9", 1),  C("172.32.0.1", 1), C("192.168.0.1", 1),
                                           C("fc00::1", 1),     C("fdff::1", 1),    C("fe80::1", 1)};
  setPriorities(private_ranges);
  std::vector<bool> is_private = {false, true, true, true, false, true, true, true, false};
  for (size_t i = 0; i < private_ranges.size(); i++) {
    int64_t base = static_cast<int64_t>(i) * 65536;
    EXPECT_EQ(private_ranges[i].Prio, is_private[i] ? base + 4294967296 : base) << private_ranges[i].Addr.String();
  }
}

TEST(Candidates, RangeExpansion) {
  auto got = updateRangeCandidates({C("198.51.100.9", 40000, 77, true)});
  // The original, 64 ports around it and 4 wider steps: 1 + 64 + 4 = 69.
  ASSERT_EQ(got.size(), 69u);
  EXPECT_EQ(got[0].Addr.Port, 40000);
  EXPECT_EQ(got[0].Prio, 77);
  EXPECT_TRUE(got[0].Range);
  std::vector<int> ports;
  for (size_t i = 1; i < got.size(); i++) {
    ports.push_back(got[i].Addr.Port);
    EXPECT_EQ(got[i].Prio, 0);
    EXPECT_FALSE(got[i].Range);
    EXPECT_EQ(got[i].Addr.IP, got[0].Addr.IP);
  }
  std::vector<int> want;
  // The run includes 40000 itself, so the original port appears twice in the expanded list.
  for (int p = 39968; p <= 40031; p++) want.push_back(p);
  for (int p : {40032, 40064, 40096, 40128}) want.push_back(p);
  EXPECT_EQ(ports, want);

  // Near the top: no port from 65535 on. Near the bottom: no port below 1.
  auto top = updateRangeCandidates({C("198.51.100.9", 65530, 0, true)});
  // 65530 - 32 = 65498 is the first port, and the run stops at 65534, giving 37 added ports; p+32
  // and beyond are past the top.
  EXPECT_EQ(top.size(), 1u + (65534 - 65498 + 1));
  EXPECT_EQ(top.back().Addr.Port, 65534);
  auto bottom = updateRangeCandidates({C("198.51.100.9", 10, 0, true)});
  // 10 - 32 is negative, so the run starts at 1 and ends at 10 + 31 = 41; then 42, 74, 106 and 138
  // follow.
  EXPECT_EQ(bottom.size(), 1u + 41 + 4);
  EXPECT_EQ(bottom[1].Addr.Port, 1);

  // Lists of this system never ask for ranges and expand to themselves.
  std::vector<candidate> plain = {C("10.0.0.1", 1), C("fe80::1", 2)};
  EXPECT_EQ(updateRangeCandidates(plain), plain);
  // The expanded candidates keep the zone.
  candidate zoned = C("fe80::1", 1000, 0, true);
  zoned.Addr.Zone = "en0";
  for (const auto& c : updateRangeCandidates({zoned})) EXPECT_EQ(c.Addr.Zone, "en0");
}

TEST(Candidates, PeerListChecks) {
  Config cfg;
  std::vector<candidate> many;
  // One more than the default limit; dropping a single entry below makes the same list pass.
  for (int i = 0; i < 33; i++) many.push_back(C("198.51.100.9", 1000 + i));
  auto too_many = checkPeerCandidates(many, cfg);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().Text(), "peer offered 33 candidates, more than the 32 allowed");
  many.pop_back();
  EXPECT_TRUE(checkPeerCandidates(many, cfg).has_value());

  std::vector<candidate> ranged = {C("198.51.100.9", 1000, 0, true), C("198.51.100.9", 2000, 0, true),
                                   C("198.51.100.9", 3000, 0, true)};
  auto too_ranged = checkPeerCandidates(ranged, cfg);
  ASSERT_FALSE(too_ranged.has_value());
  EXPECT_EQ(too_ranged.error().Text(), "peer asked for 3 ranged candidates, more than the 2 allowed");
  ranged.pop_back();
  // Each ranged candidate adds 64 + 4 = 68 ports, so two of them grow to 2 + 136 = 138 entries.
  auto two = checkPeerCandidates(ranged, cfg);
  ASSERT_TRUE(two.has_value());
  // Two ranged candidates are the most a peer can make this side probe.
  EXPECT_EQ(updateRangeCandidates(*two).size(), 2u + 2 * 68);

  cfg.MaxCandidates = 2;
  cfg.MaxRanged = 0;
  // The limits come from cfg, not from the default constants; a MaxRanged of 0 refuses even one
  // ranged candidate.
  EXPECT_FALSE(checkPeerCandidates({C("198.51.100.9", 1), C("198.51.100.9", 2), C("198.51.100.9", 3)}, cfg));
  EXPECT_FALSE(checkPeerCandidates({C("198.51.100.9", 1, 0, true)}, cfg));
}

TEST(Candidates, UnusableCandidatesAreDropped) {
  std::vector<candidate> list = {
      C("0.0.0.0", 1000),         C("::", 1000),          C("127.0.0.1", 1000),     C("::1", 1000),
      C("224.0.0.251", 1000),     C("ff02::1", 1000),     C("255.255.255.255", 1000), C("198.51.100.9", 0),
      C(nullptr, 1000),           C("198.51.100.9", -1),  C("198.51.100.9", 70000), C("198.51.100.9", 1000),
      C("fe80::1", 1000),         C("10.0.0.2", 65535),
  };
  auto got = checkPeerCandidates(list, Config{});
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> kept;
  for (const auto& c : *got) kept.push_back(c.Addr.String());
  // Bad entries vanish without failing the list, and the rest keep their order. Port 65535 is
  // allowed when offered directly, although range expansion never produces it.
  EXPECT_EQ(kept, (std::vector<std::string>{"198.51.100.9:1000", "[fe80::1]:1000", "10.0.0.2:65535"}));
}

}  // namespace
}  // namespace quillora::peer
