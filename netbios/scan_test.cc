/*
 * Checks ProbeScan, and the two host lists built on it, against fakes instead of a network.
 * Fixture gives the scan factories for a probe, a browser and an ARP table, filled from its
 * vectors. FakeProbe holds its results back until a shared gate is closed, either by the test or
 * by FakeBrowser at the end of its browse. Time limits run on a manual clock: a caller scans in
 * its own thread, the test waits until that caller has set a timer, and only then advances the
 * clock.
 */
#include "netbios/scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/stop.h"

namespace quillora::netbios {
namespace {

using std::chrono::seconds;

// A probe whose results come once the test opens its gate.
class FakeProbe final : public Prober {
 public:
  FakeProbe(std::vector<ScanResult> results, std::shared_ptr<base::StopSignal> gate)
      : results_(std::move(results)), gate_(std::move(gate)) {}
  void AddTarget(std::string) override {}
  void CheckRateLimit() override {}
  void CloseInput() override {}
  void Initialize() override {}
  void SetLimiter(std::shared_ptr<Limiter>) override {}
  void SetOutput(std::shared_ptr<ResultQueue> out) override { out_ = std::move(out); }
  void Setup() override {}
  // Blocks until the gate is closed, so a test decides whether results come before or after a
  // caller's time limit. SetOutput must have run by then.
  void Wait() override {
    gate_->Wait();
    for (auto r : results_) (void)out_->Send(std::move(r));
  }

 private:
  std::vector<ScanResult> results_;
  std::shared_ptr<base::StopSignal> gate_;
  std::shared_ptr<ResultQueue> out_;
};

class FakeBrowser final : public Browser {
 public:
  FakeBrowser(std::vector<MdnsEntry> entries, std::shared_ptr<base::StopSignal> then)
      : entries_(std::move(entries)), then_(std::move(then)) {}
  base::Status Browse(std::string_view service, std::string_view domain, base::TimePoint,
                      MdnsQueue& q) override {
    EXPECT_EQ(service, "_smb._tcp");
    EXPECT_EQ(domain, "local.");
    for (auto e : entries_) (void)q.Send(std::move(e));
    // Taken only once the entry before it is in the scan's list (an entry
    // without addresses is skipped).
    (void)q.Send(MdnsEntry{});
    q.Close();
    then_->Close();
    return base::Ok();
  }

 private:
  std::vector<MdnsEntry> entries_;
  std::shared_ptr<base::StopSignal> then_;
};

ScanResult NB(std::string host, std::string name, std::map<std::string, std::string> info = {},
              std::vector<std::string> nets = {}) {
  return ScanResult{std::move(host), "137", "udp", "netbios", std::move(name), std::move(nets), std::move(info)};
}

struct Fixture {
  base::ManualClock clock;
  std::shared_ptr<base::StopSignal> gate = std::make_shared<base::StopSignal>();
  std::atomic<int> probes{0};
  std::vector<ScanResult> results;
  std::vector<MdnsEntry> mdns;
  std::vector<arp::ArpEntry> arp;
  std::unique_ptr<ProbeScan> scan;

  // The factories capture this and read results, mdns, arp and gate when called, so a test may
  // change those fields after Make, but the Fixture must stay in place while scan lives.
  void Make() {
    ScanOptions o;
    o.clock = &clock;
    o.new_probe = [this] {
      ++probes;
      return std::make_shared<FakeProbe>(results, gate);
    };
    o.new_browser = [this]() -> base::Result<std::unique_ptr<Browser>> {
      if (mdns.empty()) return base::Fail("no browser");
      return std::unique_ptr<Browser>(new FakeBrowser(mdns, gate));
    };
    o.arp_table = [this] { return arp; };
    scan = std::make_unique<ProbeScan>(o);
  }
  ~Fixture() {
    // A probe may still be blocked in Wait when a test ends, so the gate is closed before the scan
    // is destroyed. Some tests have closed it already, so a second Close must be harmless.
    gate->Close();
    scan.reset();
  }
};

TEST(ProbeScan, CallersShareOneScanForAMinute) {
  Fixture f;
  f.results = {NB("10.0.0.7", "A"), NB("10.0.0.9", "B")};
  f.Make();
  std::vector<ScanResult> first, joined;
  std::thread t1([&] { first = f.scan->Scan("10.0.0.0/24"); });
  // If the clock moved before the caller had set its timer, the wait would count from the later
  // time and the seconds below would not add up.
  ASSERT_TRUE(f.clock.WaitForTimers(1, seconds(10))) << "the first caller never waited";
  f.clock.Advance(seconds(1));
  std::thread t2([&] { joined = f.scan->Scan("10.0.0.0/24"); });
  ASSERT_TRUE(f.clock.WaitForTimers(2, seconds(10))) << "the joined caller never waited";
  // The joined caller returns once the scan is 4 s old, with what it has.
  f.clock.Advance(seconds(3));
  t2.join();
  EXPECT_TRUE(joined.empty());
  f.gate->Close();
  t1.join();
  EXPECT_EQ(first, f.results);
  EXPECT_EQ(f.scan->Scan("10.0.0.0/24"), f.results);
  EXPECT_EQ(f.probes.load(), 1);

  // 61 s after the start: a new scan.
  f.clock.Advance(seconds(57));
  EXPECT_EQ(f.scan->Scan("10.0.0.0/24"), f.results);
  EXPECT_EQ(f.probes.load(), 2);
}

TEST(ProbeScan, AnotherRangeStartsItsOwnScan) {
  Fixture f;
  f.results = {NB("10.0.0.7", "A")};
  f.Make();
  f.gate->Close();
  EXPECT_EQ(f.scan->Scan("10.0.0.0/24"), f.results);
  // The factory reads f.gate at each call, so the next probe gets this gate, which stays shut.
  auto other = std::make_shared<base::StopSignal>();
  f.gate = other;
  // Prefilled, so that the empty result below proves Scan returned an empty list.
  std::vector<ScanResult> got{NB("x", "x")};
  std::thread t([&] { got = f.scan->Scan("10.0.1.0/24"); });
  ASSERT_TRUE(f.clock.WaitForTimers(1, seconds(10)));
  // Its probe never finishes: the caller gives up after 10 s, with nothing
  // of the previous scan.
  f.clock.Advance(seconds(10));
  t.join();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(f.probes.load(), 2);
  other->Close();
}

struct Views : Fixture {
  Views() {
    results = {
        NB("192.168.1.10", "FILESERVER", {{"domain", "HOME"}, {"hwaddr", "x"}}, {"10.0.0.5", "192.168.1.10"}),
        NB("192.168.1.9", "PC9", {{"hwaddr", "y"}}),
        NB("172.16.0.5", "MULTI", {}, {"10.1.1.1", "192.168.1.40"}),
        NB("192.168.1.60", "", {}),
    };
    mdns = {
        {"FileServer._smb._tcp.local.", "fileserver.local.", 445, {"192.168.1.10"}},
        {"nas._smb._tcp.local.", "nas.local.", 445, {"192.168.1.30", "10.0.0.30"}},
        {"v6._smb._tcp.local.", "v6.local.", 445, {}},
        {"unnamed._smb._tcp.local.", "Unnamed.local.", 445, {"192.168.1.60"}},
    };
    arp = {{"192.168.1.50", "3C:22:FB:01:02:03"}, {"192.168.2.1", "aa:bb:cc:dd:ee:ff"}, {"192.168.1.10", "11:22"}};
    // The probe finishes once the browse has delivered everything.
    Make();
  }
};

TEST(ProbeScan, SambaServers) {
  Views v;
  // The order is by numeric address; as text, .10 would come before .9. Hosts known only from the
  // ARP table are left out, a missing domain becomes WORKGROUP, and the NetBIOS name is kept over
  // the browse's even when empty, as for .60.
  EXPECT_EQ(v.scan->ScanSambaServers("192.168.1.2/24"), (std::vector<SambaServer>{
                                                             {"WORKGROUP", "192.168.1.9", "PC9"},
                                                             {"HOME", "192.168.1.10", "FILESERVER"},
                                                             {"WORKGROUP", "192.168.1.30", "nas"},
                                                             {"WORKGROUP", "192.168.1.40", "MULTI"},
                                                             {"WORKGROUP", "192.168.1.60", ""},
                                                         }));
}

TEST(ProbeScan, LinkHosts) {
  Views v;
  // Names come out in lower case, and the ARP table now adds .50, named by its hardware address
  // without the colons. Its entry for .10 changes nothing, as that host already has a name.
  EXPECT_EQ(v.scan->ScanLinkHosts("192.168.1.2/24"), (std::vector<InterConnectionScanHost>{
                                                          {"192.168.1.9", "pc9"},
                                                          {"192.168.1.10", "fileserver"},
                                                          {"192.168.1.30", "nas"},
                                                          {"192.168.1.40", "multi"},
                                                          {"192.168.1.50", "3c22fb010203"},
                                                          // The name of the browse fills an empty one.
                                                          {"192.168.1.60", "unnamed"},
                                                      }));
}

TEST(ProbeScan, UnparsableRangesScanNothing) {
  Fixture f;
  f.Make();
  for (const char* bad : {"/24", "", "192.168.1.2", "192.168.1.2/33", "x/24"}) {
    EXPECT_TRUE(f.scan->ScanSambaServers(bad).empty()) << bad;
    EXPECT_TRUE(f.scan->ScanLinkHosts(bad).empty()) << bad;
  }
  EXPECT_EQ(f.probes.load(), 0);
}

TEST(ProbeScan, HostInNets) {
  // The first address inside the range wins and an unparsable one is skipped, so .77 is returned
  // and not .78.
  EXPECT_EQ(findHostInNets("192.168.1.0/24", {"10.0.0.5", "bad", "192.168.1.77", "192.168.1.78"}), "192.168.1.77");
  EXPECT_EQ(findHostInNets("192.168.1.0/24", {"10.0.0.5"}), "");
  EXPECT_FALSE(findHostInNet("192.168.1.0/24", "192.168.2.1"));
  EXPECT_FALSE(findHostInNet("bad", "192.168.1.1"));
  EXPECT_TRUE(findHostInNet("0.0.0.0/0", "8.8.8.8"));
}

}  // namespace
}  // namespace quillora::netbios
