// The scan against real NetBIOS and multicast-DNS servers on a LAN of the
// lab: nmbd on a router system and on a file server,
// avahi-daemon publishing "_smb._tcp" on the file server and on a NAS, and
// a silent host that only the ARP table knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "netbios/scan.h"
#include "tests/netlab/netlab.h"

namespace quillora::netbios {
namespace {

namespace netlab = tests::netlab;
using std::chrono::seconds;

std::string Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

std::unique_ptr<netlab::Program> Nmbd(netlab::Lab& lab, netlab::Namespace& ns, const std::string& name,
                                      const std::string& workgroup) {
  std::string dir = lab.Folder() + "/nmbd-" + ns.Role();
  std::string conf = Write(dir + "/smb.conf", "[global]\n"
                                              "netbios name = " + name + "\n"
                                              "workgroup = " + workgroup + "\n"
                                              "interfaces = eth0\n"
                                              "bind interfaces only = yes\n"
                                              "local master = no\n"
                                              "domain master = no\n"
                                              "preferred master = no\n"
                                              "lock directory = " + dir + "/lock\n"
                                              "state directory = " + dir + "/state\n"
                                              "cache directory = " + dir + "/cache\n"
                                              "pid directory = " + dir + "/pid\n"
                                              "private dir = " + dir + "/private\n"
                                              "ncalrpc dir = " + dir + "/ncalrpc\n"
                                              "log file = " + dir + "/log\n");
  for (const char* d : {"lock", "state", "cache", "pid", "private", "ncalrpc", "run"}) {
    std::filesystem::create_directories(dir + "/" + d);
  }
  // The socket folder is built into nmbd: each gets its own, in a mount
  // namespace of its own, or the second one finds the first's socket there
  // (so does any other test's samba running at the same time).
  std::filesystem::create_directories("/run/samba");
  std::string script = "mount --bind " + dir + "/run /run/samba && exec nmbd --foreground --no-process-group "
                       "--debug-stdout -d 1 -s " + conf;
  return ns.Start({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
}

// avahi-daemon without D-Bus, with its own run folder and configuration
// folder (mounted in a mount namespace of its own).
std::unique_ptr<netlab::Program> Avahi(netlab::Lab& lab, netlab::Namespace& ns, const std::string& host) {
  std::string dir = lab.Folder() + "/avahi-" + ns.Role();
  Write(dir + "/etc/avahi-daemon.conf", "[server]\nhost-name=" + host +
                                            "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                                            "allow-interfaces=eth0\nenable-dbus=no\n"
                                            "[wide-area]\nenable-wide-area=no\n"
                                            "[publish]\npublish-workstation=no\npublish-hinfo=no\n");
  Write(dir + "/etc/services/smb.service",
        "<?xml version=\"1.0\" standalone='no'?>\n"
        "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
        "<service-group><name>" + host + "</name><service><type>_smb._tcp</type><port>445</port></service>"
        "</service-group>\n");
  std::filesystem::create_directories(dir + "/run");
  std::filesystem::create_directories("/run/avahi-daemon");
  std::string script = "mount --bind " + dir + "/run /run/avahi-daemon && mount --bind " + dir +
                       "/etc /etc/avahi && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f " + dir +
                       "/etc/avahi-daemon.conf";
  return ns.Start({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
}

std::string SkipReason() {
  for (const char* tool : {"nmbd", "avahi-daemon", "unshare", "arp"}) {
    if (netlab::FindTool(tool).empty()) return std::string(tool) + " is not installed";
  }
  return "";
}

TEST(ScanLabTest, SambaServersAndLinkHosts) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  netlab::Lab lab("ScanLabTest.SambaServersAndLinkHosts");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& pc = lab.AddHost(gw, "pc");
  auto& fs = lab.AddHost(gw, "fs");
  auto& nas = lab.AddHost(gw, "nas");
  auto& quiet = lab.AddHost(gw, "quiet");
  auto& router = lab.AddHost(gw, "router");
  auto p1 = Nmbd(lab, router, "ZEDEVODER", "WORKGROUP");
  auto p2 = Nmbd(lab, fs, "FILESERVER", "HOME");
  auto p3 = Avahi(lab, fs, "fileserver");
  auto p4 = Avahi(lab, nas, "nas");
  // One datagram makes pc resolve the silent host's hardware address.
  auto sent = pc.Thread().Run([&] {
    auto s = base::ListenPacket("udp4", "0.0.0.0:0");
    if (!s) return false;
    bool ok = static_cast<bool>((*s)->WriteTo("x", base::Addr{"udp", quiet.Address() + ":9"}));
    (void)(*s)->Close();
    return ok;
  });
  ASSERT_TRUE(sent);
  std::string mac = quiet.Exec({"cat", "/sys/class/net/eth0/address"});
  mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
  mac.erase(mac.find_last_not_of("\n ") + 1);

  const std::string range = pc.Address() + "/24";
  std::vector<SambaServer> want{{"HOME", fs.Address(), "FILESERVER"},
                                {"WORKGROUP", nas.Address(), "nas"},
                                {"WORKGROUP", router.Address(), "ZEDEVODER"}};
  std::vector<SambaServer> got;
  // The servers take a few seconds to register their names (longer on a
  // busy machine).
  auto limit = base::RealClock().Now() + std::chrono::minutes(2);
  while (got != want && base::RealClock().Now() < limit) {
    ProbeScan scan;
    got = pc.Thread().Run([&] { return scan.ScanSambaServers(range); });
  }
  EXPECT_EQ(got, want) << "nmbd: " << p2->Output();

  ProbeScan scan;
  auto hosts = pc.Thread().Run([&] { return scan.ScanLinkHosts(range); });
  // The gateway is in the ARP table too, as pc's route.
  std::string gw_mac = gw.Exec({"cat", "/sys/class/net/lan0/address"});
  gw_mac.erase(std::remove(gw_mac.begin(), gw_mac.end(), ':'), gw_mac.end());
  gw_mac.erase(gw_mac.find_last_not_of("\n ") + 1);
  std::vector<InterConnectionScanHost> want_hosts{{gw.LanAddress(), gw_mac},
                                                  {fs.Address(), "fileserver"},
                                                  {nas.Address(), "nas"},
                                                  {quiet.Address(), mac},
                                                  {router.Address(), "zedevoder"}};
  EXPECT_EQ(hosts, want_hosts);
  EXPECT_TRUE(p3->Running()) << p3->Output();
  EXPECT_TRUE(p4->Running()) << p4->Output();
}

}  // namespace
}  // namespace quillora::netbios
