/*
 * Checks the hook list, the address classification and the real socket options. The first tests
 * need no privileges; the last one works in its own network namespace, where a probe added as the
 * final hook reads the options back and fails the call, so the dial or bind goes no further. Its
 * closing step repeats a loopback dial without the probe.
 */
#include "parvane/dialer/dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include "parvane/common/netns_testing.h"

namespace parvane::dialer {
namespace {

namespace base = quillora::base;

TEST(Dialer, CombinedRunsInOrderAndStopsAtFirstError) {
  Control c = NewControl();
  std::vector<std::string> seen;
  c.Add([&](std::string_view net, std::string_view addr, int) -> base::Status {
    seen.push_back("a " + std::string(net) + " " + std::string(addr));
    return base::Ok();
  });
  c.Add([&](std::string_view, std::string_view, int) -> base::Status {
    seen.push_back("b");
    return base::Fail("b failed");
  });
  c.Add([&](std::string_view, std::string_view, int) -> base::Status {
    seen.push_back("c");
    return base::Ok();
  });
  // No socket is needed, since these functions ignore the descriptor. Seeing only a and b proves
  // that c was not reached.
  auto s = c.Combined()("tcp4", "1.2.3.4:80", -1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "b failed");
  EXPECT_EQ(seen, (std::vector<std::string>{"a tcp4 1.2.3.4:80", "b"}));
}

TEST(Dialer, NonGlobalAddresses) {
  struct Case {
    const char* addr;
    bool non_global;
  } cases[] = {
      {"127.0.0.1:80", true},   {"[::1]:80", true},         {"169.254.1.1:1", true}, {"[fe80::1]:1", true},
      {"224.0.0.251:5353", true}, {"0.0.0.0:0", true},      {"[::]:0", true},        {"[::ffff:127.0.0.1]:1", true},
      {"8.8.8.8:53", false},    {"10.1.2.3:22", false},     {"[2001:db8::5]:80", false},
      {"example.invalid:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNonGlobalIP(c.addr), c.non_global) << c.addr;
}

TEST(Dialer, UnknownInterfaceFailsAndAddsNothing) {
  Control c = NewControl();
  EXPECT_FALSE(c.BindToInterface("no-such-if0"));
  EXPECT_EQ(c.size(), 0u);
}

// Reads back the options the control set, then stops the dial before it
// sends anything.
struct Probe {
  std::string bound;
  int mark = -1;
  // The function captures this, so the Probe must outlive every dialer or listener that holds it.
  base::SocketControl Fn() {
    return [this](std::string_view, std::string_view, int fd) -> base::Status {
      char dev[IFNAMSIZ] = {};
      socklen_t len = sizeof dev;
      if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) == 0) bound.assign(dev, strnlen(dev, len));
      socklen_t ml = sizeof mark;
      getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &ml);
      return base::Fail("probe stop");
    };
  }
};

TEST(Dialer, BindToInterfaceAndMarkInNamespace) {
  PARVANE_SKIP_WITHOUT_ROOT();
  testing::Netns ns("dialer");
  // This kernel may lack the dummy driver: one end of a veth pair stands in.
  ns.Ip({"link", "add", "dummy7", "type", "veth", "peer", "name", "dummy7p"});
  ns.Ip({"link", "set", "dummy7", "up"});
  ns.Ip({"addr", "add", "198.51.100.1/24", "dev", "dummy7"});

  // The interface exists only in the namespace, so the lookup in BindToInterface and the sockets
  // must both run on this thread.
  ns.Thread().Run([&] {
    Control c = NewControl();
    ASSERT_TRUE(c.BindToInterface("dummy7"));
    c.SetMark(0x2a);
    struct Case {
      const char* network;
      const char* addr;
      const char* bound;
    } cases[] = {
        {"tcp", "127.0.0.1:9", ""},
        {"tcp", "198.51.100.9:9", "dummy7"},
        {"udp", "198.51.100.9:0", "dummy7"},
        {"udp", "127.0.0.1:0", ""},
    };
    for (const auto& k : cases) {
      Probe p;
      // A copy per case keeps c free of probes. The probe goes in last, so it sees what the bind
      // and mark hooks have set.
      Control all = c;
      all.Add(p.Fn());
      base::Result<bool> r = true;
      if (std::string(k.network) == "tcp") {
        base::Dialer d;
        all.SetControl(d);
        auto conn = d.Dial(k.network, k.addr);
        ASSERT_FALSE(conn);
        EXPECT_NE(conn.error().Text().find("probe stop"), std::string::npos) << conn.error().Text();
      } else {
        base::ListenConfig lc;
        all.SetControl(lc);
        EXPECT_FALSE(lc.ListenPacket(k.network, k.addr));
      }
      // The dummy7 rows also show that the hook receives tcp4 or udp4 for a plain tcp or udp,
      // since the bind rule skips other network names.
      EXPECT_EQ(p.bound, k.bound) << k.addr;
      // The mark has no address exception, so loopback sockets carry it too.
      EXPECT_EQ(p.mark, 0x2a) << k.addr;
    }

    // Unprobed, the loopback dial goes through with the bind rule in force.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    base::Dialer d;
    c.SetControl(d);
    auto conn = d.Dial("tcp", (*l)->ListenAddr().address);
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->Close();
    (*l)->Close();
  });
}

}  // namespace
}  // namespace parvane::dialer
