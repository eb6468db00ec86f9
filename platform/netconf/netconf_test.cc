// The changes through rtnetlink in a network namespace of the test, on a
// TUN device named like the link service's, checked with ip.
#include "platform/netconf/netconf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/netlab/nsthread.h"
#include "tests/netlab/process.h"

namespace quillora::platform::netconf {
namespace {

namespace nl = quillora::tests::netlab;

// Sets up one network namespace with its device and takes it down again. The test looks at it in
// two ways: Ip() runs the ip tool against the namespace, while Run() calls the code under test on
// a thread given the namespace's name.
class Ns {
 public:
  Ns() : name_("nc-" + std::to_string(getpid())) {
    // The result is not looked at: this clears a namespace left under a reused process id, and
    // usually there is none.
    nl::RunCommand({nl::FindTool("ip"), "netns", "del", name_});
    nl::MustRun({nl::FindTool("ip"), "netns", "add", name_});
    Ip({"tuntap", "add", "dev", "utun335", "mode", "tun"});
    // Made last, because the namespace it is given by name has to exist by then.
    thread_ = std::make_unique<nl::NsThread>(name_);
  }
  ~Ns() {
    // The thread goes before the namespace it was made for is deleted.
    thread_.reset();
    nl::RunCommand({nl::FindTool("ip"), "netns", "del", name_});
  }
  std::string Ip(std::vector<std::string> args) {
    // Ip({"route"}) becomes "ip -n nc-<pid> route", so the test's own thread need not be in the
    // namespace.
    args.insert(args.begin(), {nl::FindTool("ip"), "-n", name_});
    return nl::MustRun(args);
  }
  template <typename F>
  auto Run(F&& f) {
    return thread_->Run(std::forward<F>(f));
  }

 private:
  std::string name_;
  std::unique_ptr<nl::NsThread> thread_;
};

// A macro and not a function, since GTEST_SKIP returns from the function it stands in and has to
// leave the test itself.
#define SKIP_WITHOUT_ROOT()                                                                        \
  do {                                                                                             \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN); CI runs as root";    \
    if (nl::FindTool("ip").empty()) GTEST_SKIP() << "needs ip: run scripts/setup";                 \
  } while (0)

TEST(Netconf, TunnelAddressLinkAndRoutes) {
  SKIP_WITHOUT_ROOT();
  Ns ns;
  // The device exists but has no address yet, which is an error of its own.
  EXPECT_EQ(ns.Run([] { return InterfaceIPv4("utun335"); }).error().Text(), "local ip not found");
  ASSERT_TRUE(ns.Run([] { return SetPointToPoint("utun335", "10.255.0.1", "10.255.0.2"); }));
  ASSERT_TRUE(ns.Run([] { return SetPointToPoint("utun335", "10.255.0.1", "10.255.0.2"); })) << "a second time is fine";
  ASSERT_TRUE(ns.Run([] { return LinkUp("utun335"); }));
  std::string addr = ns.Ip({"-4", "addr", "show", "dev", "utun335"});
  EXPECT_NE(addr.find("inet 10.255.0.1 peer 10.255.0.2/32"), std::string::npos) << addr;
  // The comma ties the match to ip's list of flags.
  EXPECT_NE(addr.find(",UP"), std::string::npos) << addr;

  auto local = ns.Run([] { return InterfaceIPv4("utun335"); });
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->second, "10.255.0.1");
  EXPECT_GT(local->first, 0);

  ASSERT_TRUE(ns.Run([] { return AddRoute("10.255.0.0/16", "utun335"); }));
  ASSERT_TRUE(ns.Run([] { return AddRoute("198.51.100.7/24", "utun335"); })) << "the host part is cleared";
  // Unlike the address above, a route set a second time is an error, and its text names the route
  // and the device.
  auto again = ns.Run([] { return AddRoute("10.255.0.0/16", "utun335"); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "route add 10.255.0.0/16 dev utun335: File exists");
  std::string routes = ns.Ip({"-4", "route", "show", "dev", "utun335"});
  EXPECT_NE(routes.find("10.255.0.0/16 scope link"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.0/24 scope link"), std::string::npos) << routes;

  // DeleteRoute takes the interface's index where AddRoute takes its name.
  int idx = local->first;
  ASSERT_TRUE(ns.Run([&] { return DeleteRoute("198.51.100.0/24", idx); }));
  EXPECT_FALSE(ns.Run([&] { return DeleteRoute("198.51.100.0/24", idx); })) << "gone already";
  routes = ns.Ip({"-4", "route", "show", "dev", "utun335"});
  EXPECT_EQ(routes.find("198.51.100.0/24"), std::string::npos) << routes;
  // Deleting one route leaves the device's other one in place.
  EXPECT_NE(routes.find("10.255.0.0/16"), std::string::npos) << routes;

  // Failing calls with the exact text of each error: unknown devices, a missing or too long
  // prefix, an IPv6 prefix and a malformed address.
  struct Case {
    std::function<base::Status()> call;
    std::string want;
  } cases[] = {
      {[] { return AddRoute("10.1.0.0/16", "utun999"); }, "route ip+net: no such network interface"},
      {[] { return LinkUp("utun999"); }, "route ip+net: no such network interface"},
      {[] { return AddRoute("10.1.0.0", "utun335"); }, "invalid CIDR address: 10.1.0.0"},
      {[] { return AddRoute("10.1.0.0/33", "utun335"); }, "invalid CIDR address: 10.1.0.0/33"},
      {[] { return AddRoute("2001:db8::/32", "utun335"); }, "invalid CIDR address: 2001:db8::/32"},
      {[] { return SetPointToPoint("utun335", "10.255.0.x", "10.255.0.2"); }, "invalid IPv4 address 10.255.0.x"},
  };
  for (const auto& c : cases) {
    auto r = ns.Run(c.call);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace quillora::platform::netconf
