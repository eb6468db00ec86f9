// The scan against real NetBIOS and multicast-DNS servers on a LAN of the
// lab: nmbd on the gateway (a router system, at .1) and on a file server,
// avahi-daemon publishing "_smb._tcp" on the file server and on a NAS, and
// a silent host that only the ARP table knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "netbios/scan.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/nmbd.h"

namespace quillora::netbios {
namespace {

namespace netlab = tests::netlab;
using std::chrono::seconds;

std::string Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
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
  auto p1 = netlab::StartNmbd(lab, gw, {.name = "ZEDEVODER", .interface = netlab::Gateway::kLanDevice});
  auto p2 = netlab::StartNmbd(lab, fs, {.name = "FILESERVER", .workgroup = "HOME"});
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
  std::vector<SambaServer> want{{"WORKGROUP", gw.LanAddress(), "ZEDEVODER"},
                                {"HOME", fs.Address(), "FILESERVER"},
                                {"WORKGROUP", nas.Address(), "nas"}};
  std::vector<SambaServer> got;
  // The servers take a few seconds to register their names (longer on a
  // busy machine).
  auto limit = base::RealClock().Now() + std::chrono::minutes(2);
  while (got != want && base::RealClock().Now() < limit) {
    ProbeScan scan;
    got = pc.Thread().Run([&] { return scan.ScanSambaServers(range); });
  }
  EXPECT_EQ(got, want) << "nmbd on the gateway: " << p1->Output() << "\nnmbd on fs: " << p2->Output();

  ProbeScan scan;
  auto hosts = pc.Thread().Run([&] { return scan.ScanLinkHosts(range); });
  // The gateway is in the ARP table too, as pc's route; its NetBIOS name
  // wins over the hardware address.
  std::vector<InterConnectionScanHost> want_hosts{{gw.LanAddress(), "zedevoder"},
                                                  {fs.Address(), "fileserver"},
                                                  {nas.Address(), "nas"},
                                                  {quiet.Address(), mac}};
  EXPECT_EQ(hosts, want_hosts);
  EXPECT_TRUE(p3->Running()) << p3->Output();
  EXPECT_TRUE(p4->Running()) << p4->Output();
}

}  // namespace
}  // namespace quillora::netbios
