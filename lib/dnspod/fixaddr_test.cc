/*
 * Tests hosts file parsing, answer checking, the choice between endpoints and the cache. Endpoint
 * runs a local HTTP server and records the requests it gets, so tests can tell a cached or
 * overridden result from a fresh lookup by counting them. Time moves through a ManualClock where
 * the age of an entry matters.
 */
#include "lib/dnspod/fixaddr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "lib/dnspod/hostsfile.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::dnspod {
namespace {

using namespace std::chrono_literals;
using tests::httpstub::Reply;
using tests::httpstub::Request;
using tests::httpstub::Server;

TEST(ParseHosts, Table) {
  std::string text =
      "  \r\n127.0.0.1\tlocalhost  loopy\n"
      "# comment 1.2.3.4 x\n"
      "; also a comment\n"
      "::1 localhost ip6-localhost\n"
      "10.0.0.5 nas # both count as names\n"
      "10.0.0.6\n"
      "127.0.0.1 second\n"
      "\t  192.168.1.2 \t printer\t\r\n";
  auto m = ParseHosts(text);
  ASSERT_TRUE(m);
  HostsMap want = {
      {"127.0.0.1", {"localhost", "loopy", "second"}},
      {"::1", {"localhost", "ip6-localhost"}},
      {"10.0.0.5", {"nas", "#", "both", "count", "as", "names"}},
      {"192.168.1.2", {"printer"}},
  };
  EXPECT_EQ(*m, want);
  base::Result<std::string> failed = base::Fail("open: no such file");
  // A failed read passes through with its own error text.
  EXPECT_EQ(ParseHosts(failed).error().Text(), "open: no such file");
  EXPECT_TRUE(ParseHosts(std::string())->empty());
}

TEST(HostsOverrides, FirstAddressWins) {
  auto o = HostsOverrides("127.0.0.1 localhost\n::1 localhost v6only\n10.0.0.5 nas\n");
  EXPECT_EQ(o["localhost"], "127.0.0.1");
  EXPECT_EQ(o["v6only"], "::1");
  EXPECT_EQ(o["nas"], "10.0.0.5");
}

// An HTTP DNS endpoint that answers a fixed body (and status) and counts
// what it was asked.
struct Endpoint {
  explicit Endpoint(std::string body, int status = 200)
      : server([this, body, status](const Request& r) {
          // The handler may run while the test reads the list, hence the lock here and in Asked.
          std::lock_guard g(mu);
          asked.push_back(r.target);
          return Reply{status, {}, body};
        }) {}
  std::string Base() { return server.URL() + "/d?dn="; }
  std::vector<std::string> Asked() {
    std::lock_guard g(mu);
    return asked;
  }
  // The server is declared last on purpose: mu and asked exist before it can call the handler, and
  // it is destroyed before they are.
  std::mutex mu;
  std::vector<std::string> asked;
  Server server;
};

TEST(FixAddr, InputsThatNeedNoLookupComeBackUnchanged) {
  Endpoint e("1.2.3.4");
  Resolver r({{e.Base()}, nullptr, {}});
  // Address literals need no lookup, and texts that do not split into host and port cannot have
  // one.
  for (std::string_view in : {"10.1.2.3:80", "[::1]:443", "no-port", "", "a:b:c"}) {
    EXPECT_EQ(r.FixAddr(in), in);
  }
  EXPECT_TRUE(e.Asked().empty());
}

TEST(FixAddr, OverridesAnswerWithoutARequest) {
  Endpoint e("1.2.3.4");
  Resolver r({{e.Base()}, nullptr, HostsOverrides("10.0.0.5 nas\nfd00::5 v6\n")});
  EXPECT_EQ(r.FixAddr("nas:445"), "10.0.0.5:445");
  EXPECT_EQ(r.FixAddr("v6:22"), "[fd00::5]:22");
  EXPECT_TRUE(e.Asked().empty());
}

TEST(ResolveDNS, AnswersTable) {
  // One byte more than kMaxAnswer allows.
  std::string big(1025, '1');
  struct Case {
    std::string body;
    int status;
    std::set<std::string> ok;  // empty: refused
    std::string err;
  } cases[] = {
      {"1.2.3.4", 200, {"1.2.3.4"}, ""},
      {"1.2.3.4;5.6.7.8", 200, {"1.2.3.4", "5.6.7.8"}, ""},
      {"1.2.3.4\n", 200, {}, "ip not ok"},
      {"", 200, {}, "ip not ok"},
      {"not an ip", 200, {}, "ip not ok"},
      {"127.0.0.1", 200, {}, "ip not ok"},
      {"0.0.0.0", 200, {}, "ip not ok"},
      {"224.0.0.1", 200, {}, "ip not ok"},
      {"169.254.1.1", 200, {}, "ip not ok"},
      {"::1", 200, {}, "ip not ok"},
      {"1.2.3.4", 500, {}, "http dns status 500"},
      {big, 200, {}, "ip not ok"},
  };
  for (const auto& c : cases) {
    Endpoint e(c.body, c.status);
    // The same server stands in both places, so the random first pick does not matter and a status
    // of 500 is met on both tries.
    Resolver r({{e.Base(), e.Base()}, nullptr, {}});
    // Bodies with two addresses are tried 20 times because the pick is random. Each result must be
    // one of the two; that both turn up is not checked.
    for (int i = 0; i < (c.ok.size() > 1 ? 20 : 1); ++i) {
      auto ip = r.ResolveDNS("svc.example");
      if (c.ok.empty()) {
        ASSERT_FALSE(ip) << c.body;
        EXPECT_EQ(ip.error().Text(), c.err) << c.body.substr(0, 20);
      } else {
        ASSERT_TRUE(ip) << c.body << ": " << ip.error().Text();
        EXPECT_TRUE(c.ok.contains(*ip)) << *ip;
      }
    }
    EXPECT_EQ(e.Asked().front(), "/d?dn=svc.example");
  }
}

TEST(ResolveDNS, TheOtherEndpointServesWhenOneFails) {
  Endpoint good("5.6.7.8");
  // An endpoint nobody listens on.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  std::string dead = "http://" + (*l)->ListenAddr().address + "/d?dn=";
  (void)(*l)->Close();
  // Each resolver picks its first endpoint at random. Eight rounds leave a chance of 1 in 256 that
  // the dead one is never tried first.
  for (int i = 0; i < 8; ++i) {
    Resolver r({{dead, good.Base()}, nullptr, {}});
    auto ip = r.ResolveDNS("svc.example");
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(*ip, "5.6.7.8");
  }
  Resolver none({{dead, dead}, nullptr, {}});
  EXPECT_FALSE(none.ResolveDNS("svc.example"));
  // With both endpoints dead FixAddr still returns a text to dial: its input.
  EXPECT_EQ(none.FixAddr("svc.example:443"), "svc.example:443");
}

TEST(FixAddr, CachedForFiveMinutesAndDroppedOnNewOverrides) {
  base::ManualClock clock;
  Endpoint e("1.2.3.4");
  Resolver r({{e.Base()}, &clock, {}});
  EXPECT_EQ(r.FixAddr("svc.example:443"), "1.2.3.4:443");
  clock.Advance(299s);
  EXPECT_EQ(r.FixAddr("svc.example:443"), "1.2.3.4:443");
  EXPECT_EQ(e.Asked().size(), 1u) << "within 300 s from the cache";
  EXPECT_EQ(r.FixAddr("svc.example:80"), "1.2.3.4:80");
  EXPECT_EQ(e.Asked().size(), 2u) << "the cache is keyed by the whole input";
  // Now 299 + 2 = 301 s after the first lookup, past kCacheTime, so the next call makes the third
  // request.
  clock.Advance(2s);
  EXPECT_EQ(r.FixAddr("svc.example:443"), "1.2.3.4:443");
  EXPECT_EQ(e.Asked().size(), 3u);
  // New overrides throw the cache away and answer first.
  r.UpdateLocalHost({{"svc.example", "9.9.9.9"}});
  EXPECT_EQ(r.FixAddr("svc.example:443"), "9.9.9.9:443");
  EXPECT_EQ(e.Asked().size(), 3u);
}

TEST(FixAddr, FailuresAreNotCached) {
  // A loopback answer is refused, so both calls return their input, and the second request shows
  // that the failure was not stored.
  Endpoint e("127.0.0.1");
  Resolver r({{e.Base()}, nullptr, {}});
  EXPECT_EQ(r.FixAddr("svc.example:443"), "svc.example:443");
  EXPECT_EQ(r.FixAddr("svc.example:443"), "svc.example:443");
  EXPECT_EQ(e.Asked().size(), 2u);
}

}  // namespace
}  // namespace quillora::dnspod
