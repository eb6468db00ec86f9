/*
 * Checks the address helpers on fixed texts, against a local stub server in place of the echo
 * services, and on the loopback interface. Tests that redirect an endpoint change settings shared
 * by the whole process, so they save them first and put them back before they end.
 */
#include "utils/addr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/httpstub/httpstub.h"
#include "utils/blockcipher.h"

namespace quillora::utils {
namespace {

using tests::httpstub::Reply;
using tests::httpstub::Server;

TEST(Addr, IsPrivateIP) {
  for (auto ip : {"10.1.2.3", "172.31.255.255", "192.168.0.1", "127.0.0.1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsPrivateIP(ip)) << ip;
  }
  for (auto ip : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::1", "fd00::1", "junk"}) {
    EXPECT_FALSE(IsPrivateIP(ip)) << ip;
  }
}

TEST(Addr, NumbersAndNetworks) {
  EXPECT_EQ(Ipv4ToLong("192.168.1.2"), 3232235778u);
  EXPECT_EQ(Ipv4ToLong("::ffff:192.168.1.2"), 3232235778u);
  EXPECT_TRUE(ContainsCIDR("10.0.0.0/8", "10.1.0.0/16"));
  EXPECT_FALSE(ContainsCIDR("10.1.0.0/16", "10.0.0.0/8"));
  EXPECT_FALSE(ContainsCIDR("10.0.0.0/8", "11.0.0.0/16"));
  EXPECT_TRUE(ContainsCIDR("0.0.0.0/0", "192.168.5.0/24"));
}

TEST(Addr, EchoServiceBodies) {
  std::string body;
  int status = 200;
  // The handler reads status and body by reference, so each case sets both before it sends its
  // request.
  Server s([&](const tests::httpstub::Request& r) {
    EXPECT_EQ(r.target, "/dyndns/getip");
    return Reply{status, {}, body};
  });
  httpclient::Client c;
  struct Case {
    int status;
    std::string body, ip, err;
  } cases[] = {
      {200, "203.0.113.7\n", "203.0.113.7", ""},
      {200, "  2001:db8::5\n\n", "2001:db8::5", ""},
      {200, "203.0.113.7 \n", "", "ip parse failed:203.0.113.7 $"},
      {200, "hello", "", "ip parse failed:hello$"},
      {204, "", "", "got ip failed"},
      {500, "203.0.113.7", "", "got ip failed"},
  };
  for (const auto& cs : cases) {
    status = cs.status;
    body = cs.body;
    auto r = getDDNSIP2(c, s.URL() + "/dyndns/getip");
    if (cs.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, cs.ip);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), cs.err);
    }
  }
  AddressSettings saved = GetAddressSettings();
  AddressSettings st = saved;
  st.ipv4_echo_url = s.URL();
  SetAddressSettings(st);
  status = 200;
  body = "198.51.100.1";
  // EXPECT rather than ASSERT is used here, so a failure still reaches the line that restores the
  // settings.
  EXPECT_EQ(GetDDNSIP(c), "198.51.100.1");
  status = 404;
  EXPECT_EQ(GetDDNSIP(c), "");
  SetAddressSettings(saved);
}

TEST(Addr, Ipv6EchoEnciphersBothWays) {
  AddressSettings saved = GetAddressSettings();
  AddressSettings st = saved;
  std::string seen;
  Server s([&](const tests::httpstub::Request& r) {
    auto plain = BlockDecrypt(st.ipv6_echo_key, r.body);
    seen = plain ? *plain : "undecryptable";
    return Reply{200, {}, *BlockEncrypt(st.ipv6_echo_key, R"({"ip":"2001:db8::77","publicAccess":true})")};
  });
  // The stub's address is known only once it runs, so host and port are filled in after the
  // handler has captured st.
  auto hp = *base::SplitHostPort(s.Address());
  st.ipv6_echo_addr = hp.first;
  st.ipv6_echo_port = std::stoi(hp.second);
  SetAddressSettings(st);
  auto ip = GetDDNSIPV6("[2001:db8::2]:4000");
  // Restored before the ASSERT, which leaves the test at once on failure and would keep later
  // tests pointed at the stub.
  SetAddressSettings(saved);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "2001:db8::77");
  EXPECT_EQ(seen, R"({"localAddr":"[2001:db8::2]:4000","checkPublic":false})");
}

TEST(Addr, InterfaceAndOutbound) {
  EXPECT_EQ(*GetInterfaceIpv4Addr("lo"), "127.0.0.1");
  EXPECT_FALSE(GetInterfaceIpv4Addr("no-such-if0"));
  AddressSettings saved = GetAddressSettings();
  AddressSettings st = saved;
  // A loopback destination makes the kernel choose a loopback source, so the result does not
  // depend on the machine's network. Nothing has to listen there.
  st.dns_resolver = "127.0.0.53";
  SetAddressSettings(st);
  auto out = GetOutboundIP();
  SetAddressSettings(saved);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "127.0.0.1");
}

}  // namespace
}  // namespace quillora::utils
