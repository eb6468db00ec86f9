/*
 * Holds the configuration rules in place by calling the editing and conversion functions on
 * records built in memory, so no device or network is needed. Address tests start from a host
 * list, run one update and compare the resulting names and addresses in order. The LAN table
 * passes its own routes as a function, which keeps the result independent of the computer it runs
 * on. Failures are matched by the error's text, so a reworded error fails here even when the rule
 * is unchanged.
 */
#include "fproxy/config.h"

#include <gtest/gtest.h>

#include "lib/base/jsonrec_read.h"

namespace quillora::fproxy {
namespace {

constexpr std::string_view kDomain = "quillora.internal";

// A web page entry in which usually just the label matters. The default address, device and
// display name are the values the first allocation test looks for again in the stored host.
InterConnectionHost In(std::string label, std::string ip = "192.168.1.5", std::string dev = "devB") {
  InterConnectionHost h;
  h.PrivateHost = std::move(label);
  h.DeviceIP = std::move(ip);
  h.RelativeDeviceID = std::move(dev);
  h.Hostname = "display";
  return h;
}

// Joins name and address in list order, so one comparison checks the names, their addresses and
// their order together.
std::vector<std::string> TunIps(const FProxyJson& c) {
  std::vector<std::string> v;
  for (const auto& h : c.Hosts) v.push_back(h.Host + "=" + h.TunIp);
  return v;
}

// An empty err marks a row that must succeed. In " Büro " the two blanks and the two bytes of "ü"
// each become "-", giving "-b--ro-"; dropping the outer dashes leaves "b--ro".
TEST(HostNames, Table) {
  struct Case {
    std::string label, want, err;
  } cases[] = {
      {"nas", "nas.quillora.internal", ""},
      {"My.PC", "my-pc.quillora.internal", ""},  // no blank: the resolver would send no query
      {"a_b-c9", "a_b-c9.quillora.internal", ""},
      {" Büro ", "b--ro.quillora.internal", ""},  // each byte outside the set is one "-"
      {"--x--", "x.quillora.internal", ""},
      {"..", "", "invalid host name"},
      {"", "", "invalid host name"},
  };
  for (const auto& c : cases) {
    auto n = PrivateHostName(c.label, kDomain);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.label << ": " << n.error().Text();
      EXPECT_EQ(*n, c.want) << c.label;
    } else {
      ASSERT_FALSE(n) << c.label;
      EXPECT_EQ(n.error().Text(), c.err);
    }
  }
}

TEST(UpdateConfigByHosts, AllocatesFromElevenAndKeepsAddresses) {
  FProxyJson cfg;
  std::vector<InterConnectionHost> in = {In("a"), In("b"), In("c")};
  ASSERT_TRUE(UpdateConfigByHosts(cfg, in, kDomain));
  std::vector<std::string> want = {"a.quillora.internal=10.255.0.11", "b.quillora.internal=10.255.0.12",
                                   "c.quillora.internal=10.255.0.13"};
  EXPECT_EQ(TunIps(cfg), want);
  EXPECT_EQ(cfg.Hosts[0].RemoteIp, "192.168.1.5");
  EXPECT_EQ(cfg.Hosts[0].RemoteId, "devB");
  EXPECT_EQ(cfg.Hosts[0].Name, "display");
  // The same input again gives the same addresses.
  ASSERT_TRUE(UpdateConfigByHosts(cfg, in, kDomain));
  EXPECT_EQ(TunIps(cfg), want);
}

// With .11 and .13 kept by name, the new "b" gets .12, the lowest free number. Counting on from
// the highest address in use would give .14 and fail here.
TEST(UpdateConfigByHosts, GapIsFilledBetweenKeptAddresses) {
  FProxyJson cfg;
  // Initialised in member order up to Host; both ports stay 0, so IsSamba is false and these are
  // ordinary entries the update may replace.
  cfg.Hosts = {FProxyHost{"10.255.0.11", "1.1.1.1", "d", "a.quillora.internal"},
               FProxyHost{"10.255.0.13", "1.1.1.1", "d", "c.quillora.internal"}};
  ASSERT_TRUE(UpdateConfigByHosts(cfg, {In("a"), In("b"), In("c")}, kDomain));
  std::vector<std::string> want = {"a.quillora.internal=10.255.0.11", "b.quillora.internal=10.255.0.12",
                                   "c.quillora.internal=10.255.0.13"};
  EXPECT_EQ(TunIps(cfg), want);
}

TEST(UpdateConfigByHosts, SambaEntriesSurviveAndConflict) {
  FProxyJson cfg;
  // The port 4450 makes IsSamba true, which is what carries this entry through an update of the
  // ordinary hosts.
  FProxyHost smb{"10.255.0.20", "192.168.1.9", "devC", "smb.quillora.internal", "smb", 4450, 0};
  cfg.Hosts = {FProxyHost{"10.255.0.11", "1.1.1.1", "d", "old.quillora.internal"}, smb};
  ASSERT_TRUE(UpdateConfigByHosts(cfg, {In("new")}, kDomain));
  ASSERT_EQ(cfg.Hosts.size(), 2u);
  EXPECT_EQ(cfg.Hosts[0], smb) << "the SMB entry is kept in its place";
  EXPECT_EQ(cfg.Hosts[1].TunIp, "10.255.0.12") << "the dropped entry's address counts as used within the call";

  // "smb" expands to smb.quillora.internal, the name the SMB entry kept from the first call still
  // holds.
  auto s = UpdateConfigByHosts(cfg, {In("smb")}, kDomain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "hostnanme conflict");

  FProxyJson twice;
  // Both labels become "x" in lower case, so the clash shows only after the names are converted.
  s = UpdateConfigByHosts(twice, {In("x"), In("X")}, kDomain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "hostnanme conflict") << "a name given twice";
}

// Here the caller passes the SMB entries itself. The one already in cfg must appear once, not
// twice, and the one without an address gets .11, since only .20 is in use.
TEST(UpdateConfigByProxyHosts, WithoutKeepSambaTheListIsWhatWasPassed) {
  FProxyJson cfg;
  FProxyHost smb{"10.255.0.20", "192.168.1.9", "devC", "smb.quillora.internal", "smb", 4450, 0};
  cfg.Hosts = {smb};
  FProxyHost added{"", "192.168.1.10", "devC", "smb2.quillora.internal", "smb2", 445, 139};
  ASSERT_TRUE(UpdateConfigByProxyHosts(cfg, {smb, added}, false));
  ASSERT_EQ(cfg.Hosts.size(), 2u);
  EXPECT_EQ(cfg.Hosts[0].TunIp, "10.255.0.20");
  EXPECT_EQ(cfg.Hosts[1].TunIp, "10.255.0.11");
}

// The search starts at .252, which is taken, and finds .253, one below the end. With that taken
// too the answer is 0 rather than the end address .254.
TEST(GetNextDeviceIp, EndIsNeverHandedOut) {
  std::map<std::string, FProxyHost> used = {{"10.255.255.252", {}}};
  EXPECT_EQ(getNextDeviceIp(used, kEndDeviceIp - 2, kEndDeviceIp), kEndDeviceIp - 1);
  used["10.255.255.253"] = {};
  EXPECT_EQ(getNextDeviceIp(used, kEndDeviceIp - 2, kEndDeviceIp), 0u);
  EXPECT_EQ(getNextDeviceIp({}, kFirstDeviceIp + 1, kEndDeviceIp), kFirstDeviceIp + 1);
}

TEST(UpdateConfigByHosts, IpFull) {
  FProxyJson cfg;
  // Every address but the last taken by old entries named otherwise.
  for (uint32_t n = kFirstDeviceIp + 1; n < kEndDeviceIp - 1; ++n) {
    // Used addresses are compared as dotted text, so the number is written out in that form.
    std::string ip = std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." +
                     std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
    cfg.Hosts.push_back(FProxyHost{ip, "1.1.1.1", "d", "h" + std::to_string(n)});
  }
  // Each call gets its own copy, because an update rewrites the host list it is given.
  FProxyJson c1 = cfg;
  ASSERT_TRUE(UpdateConfigByHosts(c1, {In("last")}, kDomain));
  EXPECT_EQ(c1.Hosts.back().TunIp, "10.255.255.253");
  FProxyJson c2 = cfg;
  // "one" takes the last free address and "two" finds none. The old entries are to be dropped, yet
  // their addresses still count as used during the call.
  auto s = UpdateConfigByHosts(c2, {In("one"), In("two")}, kDomain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ip full");
}

TEST(UpdateConfigByLans, Table) {
  RoutesFunc routes = [] { return std::vector<IPNet>{*IPNet::Parse("192.168.0.0/16"), *IPNet::Parse("172.16.5.0/24")}; };
  struct Case {
    std::string cidr;
    bool disabled;
    std::string stored, err;
  } cases[] = {
      {"198.51.100.7/24", false, "198.51.100.0/24", ""},
      {"192.168.1.0/24", false, "", "conflict with system routers"},
      {"192.168.1.0/24", true, "192.168.1.0/24", ""},  // disabled: kept
      {"172.16.0.0/16", false, "172.16.0.0/16", ""},   // wider than the route: the route does not hold it
      {"0.0.0.0/0", false, "", "lan not allowed"},
      {"0.0.0.0/0", true, "", "lan not allowed"},
      {"127.0.0.0/8", false, "", "lan not allowed"},
      {"96.0.0.0/3", false, "", "lan not allowed"},  // holds loopback
      {"224.0.0.0/24", false, "", "lan not allowed"},
      {"169.254.1.0/24", false, "", "lan not allowed"},
      {"10.255.0.0/24", false, "", "lan not allowed"},
      {"10.254.0.0/16", false, "", "lan not allowed"},
      {"10.0.0.0/8", false, "10.0.0.0/8", ""},
      {"fe80::/64", false, "", "lan not allowed"},
      {"2001:db8::1/64", false, "2001:db8::/64", ""},
      {"198.51.100.0", false, "", "invalid CIDR address: 198.51.100.0"},
      {"198.51.100.0/33", false, "", "invalid CIDR address: 198.51.100.0/33"},
  };
  for (const auto& c : cases) {
    FProxyJson cfg;
    // The old entry shows that the list is replaced: a success must leave one LAN, not two.
    cfg.Lans = {FProxyLan{"203.0.113.0/24", "old"}};
    auto s = UpdateConfigByLans(cfg, {InterConnectionLan{c.cidr, c.disabled, "devB"}}, routes);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << c.cidr << ": " << s.error().Text();
      ASSERT_EQ(cfg.Lans.size(), 1u) << c.cidr;
      EXPECT_EQ(cfg.Lans[0], (FProxyLan{c.stored, "devB", c.disabled})) << c.cidr;
    } else {
      ASSERT_FALSE(s) << c.cidr;
      EXPECT_EQ(s.error().Text(), c.err) << c.cidr;
    }
  }
}

TEST(Forms, LanKeyDiffersBetweenJsonAndYaml) {
  FProxyJson cfg;
  cfg.TunEnable = true;
  cfg.Lans = {FProxyLan{"198.51.100.0/24", "devB", false}};
  // Values with colons, such as "::1" and the forward addresses, must come back from YAML as text
  // and not as mappings.
  cfg.Hosts = {FProxyHost{"10.255.0.11", "::1", "devB", "nas.quillora.internal", "nas", 4450, 0}};
  cfg.Forwards = {FProxyInfo{"", "127.0.0.1:8022", "127.0.0.1:22", "devB", "k"}};
  std::string json = base::ToJson(cfg);
  // "disabled" is absent from the expected text because a false value is omitted.
  EXPECT_NE(json.find(R"("lans":[{"remoteAddr":"198.51.100.0/24","remoteId":"devB"}])"), std::string::npos) << json;
  std::string yaml = ToYaml(cfg);
  EXPECT_NE(yaml.find("remoteLan: \"198.51.100.0/24\""), std::string::npos) << yaml;
  auto back = FromYaml(yaml);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, cfg);
  auto fromJson = base::FromJson<FProxyJson>(json);
  ASSERT_TRUE(fromJson);
  EXPECT_EQ(*fromJson, cfg);
  // All fields are at their defaults and left out, so an empty mapping remains, and an empty text
  // reads back as the same record.
  EXPECT_EQ(ToYaml(FProxyJson{}), "{}\n");
  EXPECT_EQ(*FromYaml(""), FProxyJson{});
}

TEST(Forms, BadYamlFails) {
  // The inputs put the wrong kind at each level: a list as the whole text, a number for a list, a
  // number for a record, and a list or mapping for a single value. One has broken syntax.
  for (std::string_view bad : {"[1, 2]", "hosts: 3", "hosts: [1]", "tunEnable: [x]", "lans: [{remoteLan: [a]}]",
                               "{unclosed", "forwards:\n  - localAddr: {a: b}\n"}) {
    EXPECT_FALSE(FromYaml(bad)) << bad;
  }
  // The unknown key "other" is passed over, and unquoted values are accepted for both text and
  // number fields.
  auto ok = FromYaml("other: 1\nhosts:\n  - tunIp: 10.255.0.11\n    host: a.x\n    sambaPort445: 4450\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Hosts[0].SambaPort445, 4450);
}

}  // namespace
}  // namespace quillora::fproxy
