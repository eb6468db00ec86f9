/*
 * Drives the port-mapping service with scripted gateways on a hand-moved clock and checks which
 * ports it asks for, which addresses it reports and what subscribers hear. A typical test declares
 * gateways with Present, makes a mapping and calls Step, which advances the clock and waits until
 * the loop is idle, so results are read once they have settled. Gateways log requests and stamp
 * leases on the clock the service uses, so renewals and lapses fall on one time line. The last two
 * tests call discoverAll and tryNATDevice directly, with no loop running.
 */
#include "lib/nat/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace quillora::nat {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so it is for literals known to be valid addresses.
IP MustIP(const char* s) { return *IP::Parse(s); }

// A gateway whose answers the test scripts. Leases lapse on the test's clock.
class FakeGateway : public Device {
 public:
  struct Call {
    int internal, external;
    std::string description;
    base::Duration lease;
  };
  // Answers AddPortMapping for (internal, requested external port); unset:
  // grants the requested port.
  using Answer = std::function<base::Result<int>(int internal, int external)>;

  // The clock is kept by reference and must outlive the gateway. An external of nullopt makes
  // GetExternalIPAddress fail, which differs from a gateway that answers with an empty IP.
  FakeGateway(std::string id, IP local, std::optional<IP> external, base::Clock& clock)
      : id_(std::move(id)), local_(local), external_(external), clock_(clock) {}

  // Runs the scripted answer while holding mu_, so an answer must not call SetAnswer, Calls or
  // LeaseLive on the same gateway: the mutex is not recursive and would deadlock.
  base::Result<int> AddPortMapping(const Protocol& protocol, int internal, int external,
                                   const std::string& description, base::Duration lease) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(protocol, "TCP");
    // Logged before the answer is known, so refused requests show up in Calls() too and attempts
    // can be counted.
    calls_.push_back({internal, external, description, lease});
    base::Result<int> r = answer_ ? answer_(internal, external) : base::Result<int>(external);
    // Keyed by the port granted, not the one requested: asked for 28645 and answering 40000, the
    // lease is filed under 40000. A repeated grant overwrites the expiry, which is how a renewal
    // extends a lease here.
    if (r) leases_[*r] = clock_.Now() + lease;
    return r;
  }
  base::Result<IP> GetExternalIPAddress() override {
    if (!external_) return base::Fail("no external address");
    return *external_;
  }
  IP GetLocalIPAddress() override { return local_; }
  std::string ID() override { return id_; }

  void SetAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The comparison is strict: a 60-minute lease granted at 0:00 is live at 0:59 and gone at
  // exactly 1:00. A port that was never granted counts as not live.
  bool LeaseLive(int port) {
    std::lock_guard lk(mu_);
    auto it = leases_.find(port);
    return it != leases_.end() && it->second > clock_.Now();
  }

 private:
  const std::string id_;
  const IP local_;
  const std::optional<IP> external_;
  base::Clock& clock_;
  std::mutex mu_;
  Answer answer_;             // guarded by mu_
  std::vector<Call> calls_;   // guarded by mu_
  std::map<int, base::TimePoint> leases_;  // guarded by mu_
};

// What subscribers were told, in order.
struct Recorder {
  struct Event {
    std::vector<Address> added, removed;
  };
  std::mutex mu;
  std::vector<Event> events;
  // The subscriber captures this Recorder by bare pointer, and stopping the service still calls
  // it. Tests therefore declare the Recorder before the Harness, since locals are destroyed in
  // reverse order.
  MappingChangeSubscriber Sub() {
    return [this](const MappingPtr&, const std::vector<Address>& a, const std::vector<Address>& r) {
      std::lock_guard lk(mu);
      events.push_back({a, r});
    };
  }
  // Returns a copy taken under the lock, so a test can index into it without racing a later
  // notification.
  std::vector<Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};

// A service on a manual clock whose only provider answers the gateways the
// test declares present, with its loop on a task of the harness.
class Harness {
 public:
  explicit Harness(std::string id = "1A2B3C4D") {
    Service::Options o;
    o.clock = &clock;
    // The provider runs on the loop's task while the test changes present_, hence the lock. The
    // two expectations pin the default renewal and time-out, so a test that calls SetTimes would
    // fail here.
    o.discoverers = std::vector<DiscoverFunc>{[this](base::Duration renewal, base::Duration timeout) {
      EXPECT_EQ(renewal, minutes(30));
      EXPECT_EQ(timeout, seconds(10));
      std::lock_guard lk(mu_);
      discoveries_++;
      return present_;
    }};
    svc = std::make_unique<Service>(std::move(id), std::move(o));
    loop_ = std::thread([this] { svc->Serve(); });
    // Lets the timer that is armed at construction fire and settle first. Otherwise a mapping made
    // by the test could be caught by that first run, and the one-second steps that follow would
    // not start from a known state.
    Step(seconds(0));  // the run at start, with no mapping
  }
  ~Harness() { Close(); }
  // Can be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call returns at once. The join must come before the members are destroyed,
  // because the loop uses svc, clock, mu_ and present_, and destroying a joinable std::thread
  // terminates the program.
  void Close() {
    if (!loop_.joinable()) return;
    svc->Stop();
    loop_.join();
  }

  std::shared_ptr<FakeGateway> Gateway(std::string id, IP local = IP(), std::optional<IP> ext = MustIP("198.20.0.1")) {
    return std::make_shared<FakeGateway>(std::move(id), local, ext, clock);
  }
  // Changes what the next discovery returns and wakes nothing: the service learns of it on its
  // next run.
  void Present(std::vector<std::shared_ptr<FakeGateway>> gws) {
    std::lock_guard lk(mu_);
    present_.assign(gws.begin(), gws.end());
  }
  int Discoveries() {
    std::lock_guard lk(mu_);
    return discoveries_;
  }
  // Moves the clock and waits until the loop has done what fell due.
  void Step(base::Duration d) {
    clock.Advance(d);
    // A failed assertion leaves Step alone, not the test that called it, so the checks after a
    // Step still run and may fail as a consequence.
    ASSERT_TRUE(svc->WaitIdle(seconds(20))) << "the service loop did not settle";
  }

  // Declared before svc, which holds a pointer to it, so that it is destroyed after the service.
  base::ManualClock clock;
  std::unique_ptr<Service> svc;

 private:
  std::mutex mu_;
  std::vector<DevicePtr> present_;  // guarded by mu_
  int discoveries_ = 0;             // guarded by mu_
  std::thread loop_;
};

// From an acquisition one second after a run, the next renewal falls due
// strictly after 30 minutes.
constexpr base::Duration kPastDue = minutes(30) + seconds(1);

// One row of the table. A fatal assertion inside run returns from that function only, so the
// remaining rows still execute; each row builds its own Harness and shares no state with the
// others.
struct Case {
  const char* name;
  std::function<void()> run;
};

const Case kCases[] = {
    {"first port lies in 1024..65534 and is asked again after a restart",
     [] {
       int first = 0;
       // Both rounds use the same device id, internal port and gateway ID, the three inputs of the
       // port sequence. Round 0 stores the port, and round 1 is where the comparison with it has
       // meaning.
       for (int restart = 0; restart < 2; restart++) {
         Recorder rec;  // outlives the service, which tells it of the stop
         Harness h;
         auto gw = h.Gateway("igd-1");
         h.Present({gw});
         auto m = h.svc->NewMapping("TCP", IP(), 8896);
         m->OnChanged(rec.Sub());
         h.Step(seconds(1));
         auto ext = m->ExternalAddresses();
         ASSERT_EQ(ext.size(), 1u);
         EXPECT_GE(ext[0].port, 1024);
         EXPECT_LE(ext[0].port, 65534);
         EXPECT_EQ(ext[0].String(), "198.20.0.1:" + std::to_string(ext[0].port));
         auto calls = gw->Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].internal, 8896);
         EXPECT_EQ(calls[0].description, "quillora-" + std::to_string(ext[0].port));
         EXPECT_EQ(calls[0].lease, minutes(60));
         ASSERT_EQ(rec.Events().size(), 1u);
         EXPECT_EQ(rec.Events()[0].added, ext);
         if (restart == 0) first = ext[0].port;
         EXPECT_EQ(ext[0].port, first) << "a restarted device must ask for the same first port";
       }
       // The sequence comes from mt19937_64 and our own uniform draw, both
       // fixed by definition: the same first port on any standard library.
       EXPECT_EQ(first, 28645);
     }},
    {"refused ports: ten attempts, then the next run tries again",
     [] {
       Harness h;
       auto gw = h.Gateway("igd-1");
       int refused = 0;
       gw->SetAnswer([&](int, int) -> base::Result<int> {
         refused++;
         return base::Fail("ConflictInMappingEntry");
       });
       h.Present({gw});
       auto m = h.svc->NewMapping("TCP", IP(), 8896);
       h.Step(seconds(1));
       EXPECT_TRUE(m->ExternalAddresses().empty());
       EXPECT_EQ(refused, 10);
       std::set<int> ports;
       for (const auto& c : gw->Calls()) ports.insert(c.external);
       // Asks for more than one distinct port rather than ten, because separate draws of the
       // sequence may repeat a number.
       EXPECT_GT(ports.size(), 1u);
       // Third port granted: the mapping gets that one.
       int n = 0;
       gw->SetAnswer([&](int, int ext) -> base::Result<int> {
         if (++n < 3) return base::Fail("ConflictInMappingEntry");
         return ext;
       });
       h.Step(kPastDue);
       auto calls = gw->Calls();
       ASSERT_EQ(m->ExternalAddresses().size(), 1u);
       // Entries 0 to 9 are the refused first run. The second run adds 10 and 11, refused, and 12,
       // granted, so back() is the granted request.
       EXPECT_EQ(m->ExternalAddresses()[0].port, calls.back().external);
       // The same sequence as the first run: attempt k asks for port k.
       EXPECT_EQ(calls[10].external, calls[0].external);
       // The mapping holds no port after the failed run, so the second run starts the sequence
       // from its beginning: entry 12 is its third attempt, as entry 2 was in the first run.
       EXPECT_EQ(calls[12].external, calls[2].external);
     }},
    {"renewal with the same port notifies nobody, with another port notifies",
     [] {
       Recorder rec;  // outlives the service, which tells it of the stop
       Harness h;
       auto gw = h.Gateway("igd-1");
       h.Present({gw});
       auto m = h.svc->NewMapping("TCP", IP(), 8896);
       m->OnChanged(rec.Sub());
       h.Step(seconds(1));
       ASSERT_EQ(rec.Events().size(), 1u);
       Address first = m->ExternalAddresses().at(0);

       // The mapping was acquired at 0:00:01. This step reaches 0:30:01, exactly 30 minutes later
       // and not yet due; the one-second step below reaches 0:30:02 and triggers the renewal.
       h.Step(minutes(30));
       EXPECT_EQ(gw->Calls().size(), 1u) << "renewed before it was due";
       h.Step(seconds(1));
       auto calls = gw->Calls();
       ASSERT_EQ(calls.size(), 2u);
       EXPECT_EQ(calls[1].external, first.port) << "renewal asks for the held port";
       EXPECT_EQ(calls[1].description, "quillora-" + std::to_string(first.port));
       EXPECT_EQ(rec.Events().size(), 1u) << "an unchanged renewal must not notify";

       // Grants 40000 whatever is asked, so the renewal comes back with another port. Subscribers
       // must get the new and the old address in one event, not in two.
       gw->SetAnswer([](int, int) -> base::Result<int> { return 40000; });
       h.Step(kPastDue);
       auto ev = rec.Events();
       ASSERT_EQ(ev.size(), 2u);
       Address second{MustIP("198.20.0.1"), 40000};
       EXPECT_EQ(ev[1].added, std::vector<Address>{second});
       EXPECT_EQ(ev[1].removed, std::vector<Address>{first});
       EXPECT_EQ(m->ExternalAddresses(), std::vector<Address>{second});
     }},
    {"a failed renewal removes the address",
     [] {
       Recorder rec;  // outlives the service, which tells it of the stop
       Harness h;
       auto gw = h.Gateway("igd-1");
       h.Present({gw});
       auto m = h.svc->NewMapping("TCP", IP(), 8896);
       m->OnChanged(rec.Sub());
       h.Step(seconds(1));
       Address first = m->ExternalAddresses().at(0);
       // Refuses every request, so neither the held port nor a fresh one from the sequence can
       // save the address.
       gw->SetAnswer([](int, int) -> base::Result<int> { return base::Fail("refused"); });
       h.Step(kPastDue);
       EXPECT_TRUE(m->ExternalAddresses().empty());
       auto ev = rec.Events();
       ASSERT_EQ(ev.size(), 2u);
       EXPECT_TRUE(ev[1].added.empty());
       EXPECT_EQ(ev[1].removed, std::vector<Address>{first});
     }},
    {"a vanished gateway's address goes at the next due run",
     [] {
       Recorder rec;  // outlives the service, which tells it of the stop
       Harness h;
       // Distinct external IPs let the checks below tell which gateway's address went.
       auto a = h.Gateway("igd-a"), b = h.Gateway("igd-b", IP(), MustIP("198.20.0.2"));
       h.Present({a, b});
       auto m = h.svc->NewMapping("TCP", IP(), 8896);
       m->OnChanged(rec.Sub());
       h.Step(seconds(1));
       auto both = m->ExternalAddresses();
       ASSERT_EQ(both.size(), 2u);
       int discoveries = h.Discoveries();

       h.Present({a});
       h.Step(minutes(20));
       EXPECT_EQ(m->ExternalAddresses().size(), 2u) << "nothing is due yet";
       EXPECT_EQ(h.Discoveries(), discoveries);
       // With the 20 minutes above this makes 30 minutes and 1 second since the acquisition, just
       // past due, so one discovery runs.
       h.Step(minutes(10) + seconds(1));
       EXPECT_EQ(h.Discoveries(), discoveries + 1);
       auto left = m->ExternalAddresses();
       ASSERT_EQ(left.size(), 1u);
       EXPECT_EQ(left[0].ip.String(), "198.20.0.1");
       auto ev = rec.Events();
       ASSERT_EQ(ev.size(), 2u);
       // Discovered gateways sit in a map ordered by ID, so igd-a's address comes first and
       // both[1] is igd-b's.
       EXPECT_EQ(ev[1].removed, std::vector<Address>{both[1]});
       EXPECT_TRUE(ev[1].added.empty());

       h.Present({});
       h.Step(kPastDue);
       EXPECT_TRUE(m->ExternalAddresses().empty()) << "no gateway at all: every address goes";
     }},
    {"a gateway on another local IP is skipped; an unspecified mapping IP accepts all",
     [] {
       Harness h;
       auto same = h.Gateway("same", MustIP("192.168.1.20"));
       auto other = h.Gateway("other", MustIP("10.0.0.5"));
       auto unknown = h.Gateway("unknown", MustIP("0.0.0.0"));
       auto none = h.Gateway("none", IP());
       auto mapped_form = h.Gateway("mapped", MustIP("::ffff:192.168.1.20"));
       h.Present({same, other, unknown, none, mapped_form});
       auto specific = h.svc->NewMapping("TCP", MustIP("192.168.1.20"), 8896);
       auto any = h.svc->NewMapping("TCP", MustIP("0.0.0.0"), 8897);
       h.Step(seconds(1));
       EXPECT_EQ(specific->ExternalAddresses().size(), 4u);
       EXPECT_EQ(any->ExternalAddresses().size(), 5u);
       for (const auto& c : other->Calls()) EXPECT_NE(c.internal, 8896) << "mapped on a gateway of another network";
     }},
    {"address texts: no external IP, IPv6",
     [] {
       Harness h;
       // The external address lookup fails here, yet the port mapping itself succeeds: the address
       // is kept with an empty IP and prints as 0.0.0.0.
       auto noip = h.Gateway("no-ip", IP(), std::nullopt);
       auto v6 = h.Gateway("v6", IP(), MustIP("2001:db8::1"));
       v6->SetAnswer([](int, int) -> base::Result<int> { return 40000; });
       h.Present({noip});
       auto m = h.svc->NewMapping("TCP", IP(), 8896);
       h.Step(seconds(1));
       auto ext = m->ExternalAddresses();
       ASSERT_EQ(ext.size(), 1u);
       EXPECT_TRUE(ext[0].ip.Empty());
       EXPECT_EQ(ext[0].String(), "0.0.0.0:" + std::to_string(ext[0].port));
       h.Present({v6});
       auto m6 = h.svc->NewMapping("TCP", IP(), 8897);
       h.Step(seconds(1));
       ASSERT_EQ(m6->ExternalAddresses().size(), 1u);
       EXPECT_EQ(m6->ExternalAddresses()[0].String(), "[2001:db8::1]:40000");
       EXPECT_EQ(m6->String(), "TCP 0.0.0.0:8897");
     }},
    {"Stop notifies each subscriber once, without waiting for them",
     [] {
       Harness h;
       auto a = h.Gateway("igd-a"), b = h.Gateway("igd-b");
       h.Present({a, b});
       auto m = h.svc->NewMapping("TCP", IP(), 8896);
       h.Step(seconds(1));
       auto had = m->ExternalAddresses();
       ASSERT_EQ(had.size(), 2u);
       std::mutex mu;
       std::condition_variable cv;
       bool release = false;
       std::vector<std::vector<Address>> first, second;
       // Subscribed after the acquisition, so the stop is the one change it should see, with
       // nothing added.
       m->OnChanged([&](const MappingPtr&, const std::vector<Address>& added, const std::vector<Address>& removed) {
         EXPECT_TRUE(added.empty());
         std::unique_lock lk(mu);
         first.push_back(removed);
         cv.notify_all();
         // Waiting releases mu, which lets the test see first filled and the second subscriber
         // record its event. The 20-second limit keeps a failing test from hanging.
         cv.wait_for(lk, seconds(20), [&] { return release; });
       });
       m->OnChanged([&](const MappingPtr&, const std::vector<Address>&, const std::vector<Address>& removed) {
         std::lock_guard lk(mu);
         second.push_back(removed);
       });
       // release is still false here and is set only after Stop has returned.
       h.svc->Stop();  // returns while the first subscriber is blocked
       {
         std::unique_lock lk(mu);
         ASSERT_TRUE(cv.wait_for(lk, seconds(20), [&] { return !first.empty(); }));
         release = true;
         cv.notify_all();
       }
       // Joins the loop, after which first and second are read without the lock.
       h.Close();
       ASSERT_EQ(first.size(), 1u);
       ASSERT_EQ(second.size(), 1u);
       EXPECT_EQ(first[0], had);
       EXPECT_EQ(second[0], had);
       EXPECT_TRUE(m->ExternalAddresses().empty());
       EXPECT_EQ(m->Expires(), base::TimePoint{});
       EXPECT_EQ(a->Calls().size(), 1u) << "no lease is touched at stop";
     }},
    {"a mapping not due keeps its renewal time: no lease lapses while reported",
     [] {
       Harness h;
       auto gw = h.Gateway("igd-1");
       h.Present({gw});
       auto kept = h.svc->NewMapping("TCP", IP(), 9000);
       h.Step(seconds(1));
       auto busy = h.svc->NewMapping("TCP", IP(), 9001);
       h.Step(seconds(1));
       ASSERT_EQ(kept->ExternalAddresses().size(), 1u);
       for (int minute = 1; minute <= 240; minute++) {
         // A reload every 29 minutes forces a run just before the other mapping's 30-minute
         // renewal. If such a run pushed back kept's renewal without renewing it, the reloads at
         // minutes 29 and 58 would carry it past its 60-minute lease.
         if (minute % 29 == 0) {
           h.svc->Reload(busy);
           // The loop must have taken the reload before the clock moves, so that the one-minute
           // step below covers the run it schedules.
           ASSERT_TRUE(h.svc->WaitIdle(seconds(20)));
         }
         h.Step(minutes(1));
         for (const auto& m : {kept, busy}) {
           auto ext = m->ExternalAddresses();
           ASSERT_EQ(ext.size(), 1u) << m->String() << " at minute " << minute;
           ASSERT_TRUE(gw->LeaseLive(ext[0].port))
               << m->String() << " reports " << ext[0].String() << " after its lease lapsed, minute " << minute;
         }
       }
     }},
};

TEST(ServiceTest, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(ServiceTest, ReloadIsDroppedWhileOneIsPending) {
  Harness h;
  auto gw = h.Gateway("igd-1");
  h.Present({gw});
  auto m = h.svc->NewMapping("TCP", IP(), 8896);
  h.Step(seconds(1));
  ASSERT_EQ(gw->Calls().size(), 1u);
  // The loop may take some of these between calls, so more than one can get through. Each merely
  // makes the mapping due and the clock stands still, so the step below still brings a single
  // renewal.
  for (int i = 0; i < 5; i++) h.svc->Reload(m);  // never blocks
  ASSERT_TRUE(h.svc->WaitIdle(seconds(20)));
  h.Step(seconds(1));
  auto calls = gw->Calls();
  ASSERT_EQ(calls.size(), 2u) << "a reload makes the mapping due within a second";
  EXPECT_EQ(calls[1].external, calls[0].external);
}

TEST(ServiceTest, RemoveMappingClearsAndForgets) {
  Recorder rec;  // outlives the service, which tells it of the stop
  Harness h;
  auto gw = h.Gateway("igd-1");
  h.Present({gw});
  auto m = h.svc->NewMapping("TCP", IP(), 8896);
  auto other = h.svc->NewMapping("TCP", IP(), 8897);
  m->OnChanged(rec.Sub());
  h.Step(seconds(1));
  auto had = m->ExternalAddresses();
  h.svc->RemoveMapping(m);
  h.svc->RemoveMapping(m);  // not held any more: ignored
  ASSERT_EQ(h.svc->Mappings(), std::vector<MappingPtr>{other});
  // Read without a Step: the removal must be reported by the time RemoveMapping returns. Two
  // events, the acquisition and one removal, also show that the second call reported nothing.
  auto ev = rec.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].removed, had);
  // The mapping still held falls due here, so a run takes place that could wrongly touch the
  // removed one.
  h.Step(kPastDue);
  EXPECT_TRUE(m->ExternalAddresses().empty()) << "a removed mapping gets no further updates";
}

TEST(ServiceTest, DiscoverAllKeepsTheLastDeviceOfAnID) {
  base::ManualClock clock;
  auto first = std::make_shared<FakeGateway>("same", IP(), MustIP("198.20.0.1"), clock);
  auto later = std::make_shared<FakeGateway>("same", IP(), MustIP("198.20.0.2"), clock);
  auto other = std::make_shared<FakeGateway>("other", IP(), MustIP("198.20.0.3"), clock);
  Service::Options o;
  o.clock = &clock;
  o.discoverers = std::vector<DiscoverFunc>{
      [&](base::Duration, base::Duration) { return std::vector<DevicePtr>{first, later}; },
      [&](base::Duration, base::Duration) { return std::vector<DevicePtr>{other, nullptr}; },
      [&](base::Duration, base::Duration) { return std::vector<DevicePtr>{}; },
  };
  // The duplicate ID comes within one provider's answer, and a null entry comes from another; the
  // expected size of 2 means the null is dropped.
  Service svc("1A2B3C4D", std::move(o));
  auto got = svc.discoverAll(minutes(30), seconds(10));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["same"], later);
  EXPECT_EQ(got["other"], other);
}

TEST(ServiceTest, SeedDependsOnPortIdAndGateway) {
  base::ManualClock clock;
  auto first_port = [&](const std::string& id, int port, const std::string& gw_id) {
    Service::Options o;
    o.clock = &clock;
    o.discoverers = std::vector<DiscoverFunc>{};
    Service svc(id, std::move(o));
    FakeGateway gw(gw_id, IP(), MustIP("198.20.0.1"), clock);
    // External port 0 means no held port, so the request goes straight to the sequence. The
    // gateway has no scripted answer and grants the first request, so the result is the first draw
    // and can be dereferenced unchecked.
    return svc.tryNATDevice(gw, port, 0, minutes(60))->port;
  };
  int base_port = first_port("1A2B3C4D", 8896, "igd-1");
  EXPECT_EQ(base_port, first_port("1A2B3C4D", 8896, "igd-1"));
  // The ids differ in their eighth byte, the last one that counts towards the seed.
  EXPECT_NE(base_port, first_port("1A2B3C4E", 8896, "igd-1"));
  EXPECT_NE(base_port, first_port("1A2B3C4D", 8897, "igd-1"));
  EXPECT_NE(base_port, first_port("1A2B3C4D", 8896, "igd-2"));
  // Only the first 8 bytes of a long id count; a short id still seeds.
  EXPECT_EQ(first_port("1A2B3C4D-x", 8896, "igd-1"), first_port("1A2B3C4D-y", 8896, "igd-1"));
  int short_id = first_port("1A2", 8896, "igd-1");
  EXPECT_GE(short_id, 1024);
}

}  // namespace
}  // namespace quillora::nat
