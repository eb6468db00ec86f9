/*
 * Runs whole discovery passes on loopback: an injected search function supplies the SSDP answers,
 * a fake NetBIOS probe supplies the SMB hosts, and small HTTP servers play the devices that
 * confirm themselves. Server ports are read with PortOf at run time and put into each location, or
 * passed to GetDevices for the SMB hosts. Some search functions capture locals by reference, so
 * those locals must outlive the discovery object and its run. The cross-network test also installs
 * a global trace function and clears it after its run. The last two tests check the conversion,
 * JSON and setup helpers without a network.
 */
#include "app/ssdpdiscovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "cross_net_disc/trace.h"
#include "lib/base/stop.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;
namespace endpoint = cross_net_disc::endpoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tests::httpstub::Reply;
using tests::httpstub::Server;

// A device's confirmation endpoint.
std::unique_ptr<Server> Device(std::function<Reply()> answer) {
  // The callback is copied into the handler and runs per request. A request for another path gets
  // a 404, so a wrong endpoint shows up as missing confirmed fields.
  return std::make_unique<Server>([answer](const tests::httpstub::Request& r) {
    if (r.target != "/api/pre/ssdpInfo/") return Reply{404, {}, ""};
    return answer();
  });
}

// The serial is "SN-" plus the id, unlike the serials in the SSDP answers, so a test can tell
// which source supplied it. The id and version are pasted in unescaped and must not hold quotes or
// backslashes.
Reply Info(std::string id, int64_t type = 0, std::string version = "2.0.1") {
  return Reply{200, {}, R"({"result":{"device":{"deviceId":")" + id + R"(","deviceSerial":"SN-)" + id +
                            R"(","deviceType":)" + std::to_string(type) + R"(,"version":")" + version +
                            R"(","bind":true,"brand":"acme","needInitial":true}}})"};
}

std::string PortOf(const Server& s) { return s.Address().substr(s.Address().rfind(':') + 1); }

// The type is lower case here although the search asks for "Quillora:agent", so the tests also
// need the two to match without regard to case. SERVER_ADDR holds the address the answer came
// from, which may differ from the host in the location.
ssdp::Service Answer(std::string id, std::string server, std::string location, std::string from) {
  ssdp::Service s;
  s.Type = "quillora:agent";
  s.USN = "unique:" + id;
  s.Server = std::move(server);
  s.Location = std::move(location);
  s.rawHeader.Set("SERVER_ADDR", std::move(from));
  return s;
}

// Holds its results back until Wait and sends them to the queue given to SetOutput, which must
// therefore be called first.
class FakeProbe final : public netbios::Prober {
 public:
  explicit FakeProbe(std::vector<netbios::ScanResult> r) : r_(std::move(r)) {}
  void AddTarget(std::string) override {}
  void CheckRateLimit() override {}
  void CloseInput() override {}
  void Initialize() override {}
  void SetLimiter(std::shared_ptr<netbios::Limiter>) override {}
  void SetOutput(std::shared_ptr<netbios::ResultQueue> o) override { o_ = std::move(o); }
  void Setup() override {}
  void Wait() override {
    // The loop variable is a copy, so moving it leaves r_ intact for a further Wait.
    for (auto r : r_) (void)o_->Send(std::move(r));
  }

 private:
  std::vector<netbios::ScanResult> r_;
  std::shared_ptr<netbios::ResultQueue> o_;
};

// A scanner whose NetBIOS probe finds the given names on loopback.
std::unique_ptr<netbios::ProbeScan> Scanner(std::vector<std::pair<std::string, std::string>> hosts) {
  std::vector<netbios::ScanResult> found;
  for (auto& [ip, name] : hosts) found.push_back({ip, "137", "udp", "netbios", name, {}, {}});
  netbios::ScanOptions o;
  // Each call builds a new probe from the copied list, so one scanner can serve several runs. The
  // failing browser and the empty ARP table below leave the probe as the source of names.
  o.new_probe = [found] { return std::make_shared<FakeProbe>(found); };
  o.new_browser = []() -> base::Result<std::unique_ptr<netbios::Browser>> { return base::Fail("none"); };
  o.arp_table = [] { return std::vector<arp::ArpEntry>{}; };
  return std::make_unique<netbios::ProbeScan>(o);
}

// Of nine SSDP answers, three stay in the list: one confirmed, one answering 404 and one
// redirecting. The SMB router makes the fourth entry.
TEST(SsdpDiscovery, ConfirmsCandidatesOfSsdpAndSmb) {
  auto good = Device([] { return Info("AB12CD34"); });
  auto storage_of_other_kind = Device([] { return Info("CLIENT1", 1); });
  auto missing = Device([] { return Reply{404, {}, "no"}; });
  // The target port differs from the server's own. The single request counted at the end, and the
  // unchanged location in the result, show that the redirect is not followed.
  auto redirect = Device([] {
    Reply r{302, {}, ""};
    r.headers.Set("Location", "http://127.0.0.1:1/api/pre/ssdpInfo/");
    return r;
  });
  // 70 << 10 is 71,680 spaces, then an empty object: valid JSON of 71,682 bytes whose device is
  // expected to be missing from the list.
  auto huge = Device([] { return Reply{200, {}, std::string(70 << 10, ' ') + "{}"}; });
  auto router = Device([] { return Info("ROUTER9"); });
  // Started just to obtain a port, then destroyed so that nothing listens there. The port must be
  // copied before the reset.
  auto gone = std::make_unique<Server>([](const tests::httpstub::Request&) { return Reply{}; });
  std::string gone_port = PortOf(*gone);
  gone.reset();

  std::vector<ssdp::Service> answers = {
      // The answering address replaces the advertised host.
      Answer("AB12CD34", "DEVICE_SERIAL:SN01|brisvel,board1", "http://10.0.0.2:" + PortOf(*good), "127.0.0.1:1900"),
      Answer("TYPE1", "DEVICE_SERIAL:SN02", "http://127.0.0.1:" + PortOf(*storage_of_other_kind), "127.0.0.1:1900"),
      Answer("E404", "DEVICE_SERIAL:SN03|", "http://127.0.0.1:" + PortOf(*missing), "127.0.0.1:1900"),
      Answer("MOVED", "DEVICE_SERIAL:SN04", "http://127.0.0.1:" + PortOf(*redirect), "127.0.0.1:1900"),
      Answer("HUGE", "DEVICE_SERIAL:SN05", "http://127.0.0.1:" + PortOf(*huge), "127.0.0.1:1900"),
      Answer("GONE", "DEVICE_SERIAL:SN06", "http://127.0.0.1:" + gone_port, "127.0.0.1:1900"),
      // Skipped: no serial marker, no unique name, no http location.
      Answer("NOSERIAL", "Linux UPnP/1.0", "http://127.0.0.1:1/", "127.0.0.1:1900"),
      Answer("X", "DEVICE_SERIAL:SN07", "http://127.0.0.1:1/", "127.0.0.1:1900"),
      Answer("HTTPS", "DEVICE_SERIAL:SN08", "https://127.0.0.1:1/", "127.0.0.1:1900"),
  };
  // Answer writes the "unique:" prefix into each USN, so the case without it is made by hand.
  // Index 7 is the entry "X"; inserting an entry before it would shift this.
  answers[7].USN = "uuid:X";
  std::string searched;
  DiscoveryOptions o;
  // Captures the answers by reference, so the erase further down changes what the second run
  // finds.
  o.search = [&](std::string_view st, int wait, std::string_view local) -> base::Result<std::vector<ssdp::Service>> {
    searched = std::string(st) + "/" + std::to_string(wait) + "/" + std::string(local);
    return answers;
  };
  // A router system among the SMB servers is asked on the given port;
  // other names are not.
  auto scanner = Scanner({{"127.0.0.1", "ZEDEVODER"}, {"127.0.0.9", "FILESERVER"}});
  ssdpDiscovery d(nullptr, o);
  auto got = d.GetDevices(*scanner, "127.0.0.0/24", PortOf(*router));
  ASSERT_TRUE(got);
  // Search type, five seconds of waiting and an empty local address, hence the trailing slash.
  EXPECT_EQ(searched, "Quillora:agent/5/");

  // Serial and board come from the two sides of the bar in "DEVICE_SERIAL:SN01|brisvel,board1";
  // brand, version and the flags come from the endpoint, whose own serial "SN-AB12CD34" does not
  // replace SN01.
  SsdpDeviceInfo confirmed{.Bind = true, .BoardName = "brisvel,board1", .Brand = "acme", .DeviceID = "AB12CD34",
                           .DeviceSerial = "SN01", .Location = "http://127.0.0.1:" + PortOf(*good),
                           .NeedInitial = true, .Version = "2.0.1"};
  // A 404 leaves the candidate listed with just what its search answer told; "SN03|" has nothing
  // after the bar, so the board name is empty.
  SsdpDeviceInfo unconfirmed{.DeviceID = "E404", .DeviceSerial = "SN03", .Location = "http://127.0.0.1:" + PortOf(*missing)};
  SsdpDeviceInfo moved{.DeviceID = "MOVED", .DeviceSerial = "SN04", .Location = "http://127.0.0.1:" + PortOf(*redirect)};
  // The board name is the NetBIOS name in lower case. SMB supplies no serial, so here the
  // endpoint's is taken.
  SsdpDeviceInfo zed{.Bind = true, .BoardName = "zedevoder", .Brand = "acme", .DeviceID = "ROUTER9",
                     .DeviceSerial = "SN-ROUTER9", .Location = "http://127.0.0.1:" + PortOf(*router),
                     .NeedInitial = true, .Version = "2.0.1"};
  // Comparing the whole vector checks the order by identifier as well as the absence of the other
  // candidates.
  EXPECT_EQ(*got, (std::vector<SsdpDeviceInfo>{confirmed, unconfirmed, moved, zed}));
  EXPECT_EQ(redirect->Requests(), 1);

  // The next run without the 404 device: it drops out.
  answers.erase(answers.begin() + 2);
  // The same object runs again, so this also checks that devices remembered from the first run do
  // not linger.
  got = d.GetDevices(*scanner, "127.0.0.0/24", PortOf(*router));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<SsdpDeviceInfo>{confirmed, moved, zed}));
}

// A failed search must not fail GetDevices; the SMB source still delivers, here for a host name
// beginning with "qel".
TEST(SsdpDiscovery, SearchFailureLeavesTheOtherSources) {
  auto router = Device([] { return Info("QEL1"); });
  DiscoveryOptions o;
  o.search = [](std::string_view, int, std::string_view) -> base::Result<std::vector<ssdp::Service>> {
    return base::Fail("no interfaces");
  };
  auto scanner = Scanner({{"127.0.0.1", "qel-home"}});
  ssdpDiscovery d(nullptr, o);
  auto got = d.GetDevices(*scanner, "127.0.0.0/24", PortOf(*router));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].DeviceID, "QEL1");
  // An invalid range (no local address known) finds no SMB server.
  auto none = d.GetDevices(*scanner, "/24", PortOf(*router));
  // Still a success with an empty list, and QEL1 of the first run is not carried over.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The search blocks until released, so the run cannot finish while the two callers wait on the
// manual clock. This separates the callers' own time limits from the end of the run.
TEST(SsdpDiscovery, TwoCallersAtOnce) {
  base::ManualClock clock;
  base::StopSignal release;
  std::atomic<int> searches{0};
  DiscoveryOptions o;
  o.clock = &clock;
  o.search = [&](std::string_view, int, std::string_view) -> base::Result<std::vector<ssdp::Service>> {
    ++searches;
    release.Wait();
    return std::vector<ssdp::Service>{};
  };
  auto scanner = Scanner({});
  auto d = std::make_unique<ssdpDiscovery>(nullptr, o);
  std::thread first([&] { (void)d->GetDevices(*scanner, "127.0.0.0/24", "1"); });
  // The clock may advance just after the caller has registered its timer; a timer set later would
  // count from the new time and the join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1, seconds(10))) << "the first caller never waited";
  std::thread second([&] { (void)d->GetDevices(*scanner, "127.0.0.0/24", "1"); });
  ASSERT_TRUE(clock.WaitForTimers(2, seconds(10))) << "the second caller never slept";
  // The second returns after 6 s, the first after 10 s at most, while the
  // run still goes on.
  clock.Advance(seconds(6));
  second.join();
  clock.Advance(seconds(4));
  first.join();
  // The destructor waits for the run, and the run waits in the search, so the release must come
  // before the reset. After the reset the count is final: 1 means the second caller joined the
  // first run.
  release.Close();
  d.reset();
  EXPECT_EQ(searches.load(), 1);
}

// --- cross-network discovery

class Super final : public endpoint::CrossNetSuper {
 public:
  // Takes the UDP port of the test's responder and names it as the port of the device it finds.
  explicit Super(int responder_port) : port_(responder_port) {}
  std::string DeviceId() override { return "PC1"; }
  base::Status DiscRequestPeer(const msg::Message&, const sdkbase::protowire::Record&,
                               sdkbase::protowire::Record* reply) override {
    msg::DiscDeviceSearchResponse r;
    msg::DiscDevice d;
    d.DiscDeviceId = "NAS7";
    d.LocalIPs = {"127.0.0.1"};
    d.UdpPort = port_;
    r.Founds.push_back(d);
    // The answer passes through its encoded form because the caller hands in a generic record to
    // fill.
    return reply->Unmarshal(r.Marshal());
  }
  std::vector<std::string> GetLocalIPs() override { return {"127.0.0.1"}; }
  int GetTcpPort() override { return 1; }

 private:
  int port_;
};

TEST(SsdpDiscovery, CrossNetworkDevicesWithATraceFunction) {
  auto nas = Device([] { return Info("NAS7"); });
  // The device answers each request with a direct announcement.
  auto responder = *base::ListenPacket("udp4", "127.0.0.1:0");
  // The loop ends when a read fails, which the Close after the run brings about.
  std::thread answer([&] {
    std::string buf(1500, '\0');
    while (auto p = responder->ReadFrom(buf)) {
      msg::DiscPublish pub;
      pub.DeviceId = "NAS7";
      pub.DeviceSerial = "SN7";
      pub.BoardName = "SN7|brisvel,x";
      pub.FromDeviceId = "PC1";
      pub.LocalIP = "10.1.1.1";
      pub.TcpPort = std::atoi(PortOf(*nas).c_str());
      (void)responder->WriteTo(endpoint::EncodeDatagram(endpoint::kKindReply, pub), p->from);
    }
  });
  Super super(std::atoi(responder->LocalAddr().address.substr(10).c_str()));
  cross_net_disc::SetTraceFunc([](const base::ContextPtr&, std::string_view, int) {
    return std::vector<cross_net_disc::TraceItem>{{1, "127.0.0.1"}};
  });
  DiscoveryOptions o;
  o.search = [](std::string_view, int, std::string_view) -> base::Result<std::vector<ssdp::Service>> {
    return std::vector<ssdp::Service>{};
  };
  // Shortens the default windows of 15 and 5 seconds, since the run listens in real time.
  o.cross_window = milliseconds(500);
  o.cross_extend = milliseconds(300);
  auto scanner = Scanner({});
  ssdpDiscovery d(std::make_unique<endpoint::CrossNetClient>(super), o);
  auto got = d.GetDevices(*scanner, "127.0.0.0/24", "1");
  cross_net_disc::SetTraceFunc(nullptr);
  (void)responder->Close();
  // Joining before the socket is closed would block on the pending read.
  answer.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].DeviceID, "NAS7");
  EXPECT_EQ((*got)[0].BoardName, "brisvel,x");
  EXPECT_EQ((*got)[0].Location, "http://127.0.0.1:" + PortOf(*nas));
  // The announcement carries no version, so this value proves that the HTTP confirmation took
  // place.
  EXPECT_EQ((*got)[0].Version, "2.0.1");
  EXPECT_TRUE((*got)[0].ReversePublicIP.empty());
}

TEST(SsdpDiscovery, Conversion) {
  endpoint::CrossDevice c;
  c.Publish.DeviceId = "D1";
  // With nothing before the bar the name stays whole, unlike "SN7|brisvel,x", which loses its
  // serial part.
  c.Publish.BoardName = "|odd";
  c.Publish.LocalIP = "192.168.1.30";
  c.Publish.TcpPort = 8897;
  c.Publish.PublicIPv4 = "203.0.113.1";
  c.Publish.TargetIP = "192.168.1.2";
  c.GotTime = base::TimePoint(seconds(5));
  auto d = crossDeviceToSsdpDevice(c);
  EXPECT_EQ(d.sdev.BoardName, "|odd");
  EXPECT_EQ(d.sdev.Location, "http://192.168.1.30:8897");
  EXPECT_EQ(d.sdev.ReversePublicIP, "203.0.113.1");
  EXPECT_EQ(d.sdev.ReverseLocalIP, "192.168.1.2");
  EXPECT_EQ(d.lastFound, c.GotTime);
  EXPECT_FALSE(d.access);
  // The same answer marked as a reply gives no public address, although the message still holds
  // one.
  c.IsReply = true;
  EXPECT_TRUE(crossDeviceToSsdpDevice(c).sdev.ReversePublicIP.empty());
}

TEST(SsdpDiscovery, ListJsonAndSetup) {
  EXPECT_EQ(SsdpDeviceListJson({}), R"({"result":{"devices":[]}})");
  // The zero type and the fields left at their defaults are omitted, while an empty device list is
  // still written.
  EXPECT_EQ(SsdpDeviceListJson({{.BoardName = "b", .DeviceID = "X", .DeviceType = 0, .UseSetup = true}}),
            R"({"result":{"devices":[{"boardName":"b","deviceId":"X","useSetup":true}]}})");
  // Prefixes are compared with case: "zedevoder-2" passes, "Brisvel,1" does not.
  for (const char* b : {"brisvel,1", "zedevoder", "zedevoder-2", "Realtek,rtd"}) EXPECT_TRUE(UsesSetup(b)) << b;
  for (const char* b : {"", "Brisvel,1", "realtek,x", "other"}) EXPECT_FALSE(UsesSetup(b)) << b;
}

}  // namespace
}  // namespace quillora::app
