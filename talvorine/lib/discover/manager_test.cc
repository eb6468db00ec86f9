/*
 * Tests the manager against scripted finders, with no network and no real cache times to wait for.
 * Factory plugs into ManagerOptions and hands out FakeFinder objects, which a test fetches by
 * address to set answers and count questions, while ManualClock moves time. Apart from the last
 * test, which runs Serve with a real configuration wrapper on threads, the tests call
 * CommitConfiguration themselves and then look at lookups, cache dumps, child errors and the log
 * lines gathered by Lines.
 */
#include "talvorine/lib/discover/manager.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "talvorine/lib/config/constants.h"

namespace talvorine::discover {
namespace {

using namespace std::chrono_literals;

// An ID with b in every byte. By convention here Dev(1) is this device and Dev(2) the one looked
// up.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a.fill(b);
  return DeviceID(a);
}

// A finder whose answers the test scripts; it counts the questions.
class FakeFinder final : public FinderService {
 public:
  explicit FakeFinder(std::string name) : name_(std::move(name)) {}
  // Gives the same answer again and again until Answer replaces it. The counter thus shows whether
  // the manager went to the finder or to its cache.
  base::Result<std::vector<std::string>> Lookup(const base::ContextPtr&, const DeviceID&) override {
    std::lock_guard lk(mu_);
    calls_++;
    return answer_;
  }
  std::map<DeviceID, CacheEntry> Cache() override {
    std::lock_guard lk(mu_);
    return own_;
  }
  std::optional<base::Error> Error() override {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::string String() const override { return name_; }
  // Blocks until cancelled, as a service should; under a running supervisor, returning early would
  // look like a service that ended.
  base::Status Serve(const base::ContextPtr& ctx) override {
    ctx->Done().Wait();
    return base::Ok();
  }

  void Answer(base::Result<std::vector<std::string>> a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  void SetError(std::optional<base::Error> e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }
  // Sets what the finder claims to know itself, separate from the answers the manager caches after
  // a Lookup.
  void SetOwn(std::map<DeviceID, CacheEntry> m) {
    std::lock_guard lk(mu_);
    own_ = std::move(m);
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  const std::string name_;
  std::mutex mu_;
  // Until a test sets something, the answer is a successful but empty list, which the manager
  // stores as a negative entry.
  base::Result<std::vector<std::string>> answer_ = std::vector<std::string>{};
  std::optional<base::Error> err_;
  std::map<DeviceID, CacheEntry> own_;
  int calls_ = 0;
};

// Makes fake finders and remembers every one made, by its address.
struct Factory {
  // Guards made, since in the Serve test finders are made on the manager's threads while the test
  // thread looks on.
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<FakeFinder>>> made;
  // Addresses for which Make returns an error, to play a finder that can't be created.
  std::set<std::string> failing;

  // The lambdas capture this factory and the clock is kept by pointer, so both must outlive the
  // manager made with these options. Global finders are filed under the server URL, local ones
  // under their listen address.
  ManagerOptions Options(base::Clock* clock) {
    ManagerOptions o;
    o.clock = clock;
    o.newGlobal = [this](const std::string& server, tlsconn::CertificatePtr, AddressListerPtr,
                         events::LoggerPtr) -> base::Result<FinderServicePtr> { return Make(server); };
    o.newLocal = [this](const DeviceID&, const std::string& addr, AddressListerPtr,
                        events::LoggerPtr) -> base::Result<FinderServicePtr> { return Make(addr); };
    return o;
  }
  base::Result<FinderServicePtr> Make(const std::string& what) {
    std::lock_guard lk(mu);
    // Fails before anything is recorded, so Count covers successfully made finders only.
    if (failing.contains(what)) return base::Fail("cannot make " + what);
    auto f = std::make_shared<FakeFinder>(what);
    made.emplace_back(what, f);
    return f;
  }
  // The last finder made for what.
  std::shared_ptr<FakeFinder> Last(const std::string& what) {
    std::lock_guard lk(mu);
    // Searches from the back: after local discovery goes off and on there are two finders for one
    // address, and the later one is in use.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (it->first == what) return it->second;
    }
    return nullptr;
  }
  int Count(const std::string& what) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& m : made) n += m.first == what;
    return n;
  }
};

// An empty server list also turns global discovery off. Config({}, false) therefore asks for no
// finder, Config({kA}, false) for one, and Config({kA}, true) for three: the server, ":21027" and
// "[ff12::8384]:21027".
config::Configuration Config(std::vector<std::string> servers, bool local) {
  config::Configuration c;
  c.Options.GlobalAnnEnabled = !servers.empty();
  c.Options.RawGlobalAnnServers = util::List<std::string>(servers.begin(), servers.end());
  c.Options.LocalAnnEnabled = local;
  c.Options.LocalAnnPort = 21027;
  c.Options.LocalAnnMCAddr = "[ff12::8384]:21027";
  return c;
}

// Info and warning lines of the engine logger.
class Lines {
 public:
  Lines() {
    // The handler isn't taken out of the process-wide logger, so it can be called after this
    // object is gone. It holds its own shared_ptr to the state for that reason, and the destructor
    // merely switches collecting off.
    logger::Default().AddHandler(logger::LevelInfo, [st = st_](logger::LogLevel, const std::string& m) {
      std::lock_guard lk(st->mu);
      if (st->on) st->lines.push_back(m);
    });
  }
  ~Lines() {
    std::lock_guard lk(st_->mu);
    st_->on = false;
  }
  // Counts lines that contain part anywhere, so a text that is the beginning of a longer one
  // matches both.
  int Count(const std::string& part) {
    std::lock_guard lk(st_->mu);
    int n = 0;
    for (const auto& l : st_->lines) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    bool on = true;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class ManagerTest : public ::testing::Test {
 protected:
  // The null configuration, certificate, event logger and lister do no harm here:
  // CommitConfiguration only passes the last three to the factories, which ignore them, and the
  // configuration is first used in Serve.
  std::shared_ptr<Manager> New() { return NewManager(Dev(1), nullptr, nullptr, nullptr, nullptr, fac.Options(&clock)); }
  // Finder failures don't surface as errors from the manager, so an error here fails the test at
  // once.
  std::vector<std::string> Lookup(Manager& m, const DeviceID& id) {
    auto r = m.Lookup(base::Background(), id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<std::string>{};
  }

  // Stands still unless a test calls Advance.
  base::ManualClock clock;
  Factory fac;
};

const std::string kA = "https://a.example:8443/", kB = "https://b.example:8443/";

TEST_F(ManagerTest, NoFinderGivesAnEmptyList) {
  auto m = New();
  EXPECT_TRUE(m->CommitConfiguration({}, Config({}, false)));
  EXPECT_TRUE(Lookup(*m, Dev(2)).empty());
  EXPECT_TRUE(m->ChildErrors().empty());
  EXPECT_FALSE(m->Error());
  EXPECT_EQ(m->String(), "discovery cache");
}

TEST_F(ManagerTest, AnswersAreMergedTrimmedAndSorted) {
  auto m = New();
  m->CommitConfiguration({}, Config({kA, kB}, false));
  fac.Last(kA)->Answer(std::vector<std::string>{" tcp://192.0.2.9:22000", "quil2://x.y.0"});
  fac.Last(kB)->Answer(std::vector<std::string>{"quil2://x.y.0 ", "tcp://192.0.2.1:22000"});
  EXPECT_EQ(Lookup(*m, Dev(2)),
            (std::vector<std::string>{"quil2://x.y.0", "tcp://192.0.2.1:22000", "tcp://192.0.2.9:22000"}));
}

// Asks three times per case: at the start, one second before the quiet time ends and one second
// after it. For five minutes that is 0, 299 and 301 seconds, and the finder must see the first and
// the last question.
TEST_F(ManagerTest, CacheTimes) {
  struct Case {
    const char* name;
    base::Result<std::vector<std::string>> first;
    base::Duration quiet;  // no new question before this has passed
  } cases[] = {
      {"addresses: five minutes", std::vector<std::string>{"tcp://192.0.2.1:22000"}, 5min},
      {"an empty answer: a minute", std::vector<std::string>{}, 1min},
      {"a plain error: a minute", base::Fail("500 Internal Server Error"), 1min},
      {"an error cached for an hour", base::Fail(NewCachedError("lookups not supported", 1h)), 1h},
      {"an error cached for a second: still a minute",
       base::Fail(NewCachedError("503 Service Unavailable", 1s)), 1min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory and manager per case give a call count of 0 and an empty cache, while the
    // shared clock simply runs on.
    Factory f;
    auto m = NewManager(Dev(1), nullptr, nullptr, nullptr, nullptr, f.Options(&clock));
    m->CommitConfiguration({}, Config({kA}, false));
    auto fin = f.Last(kA);
    fin->Answer(c.first);
    Lookup(*m, Dev(2));
    EXPECT_EQ(fin->Calls(), 1);
    clock.Advance(c.quiet - 1s);
    Lookup(*m, Dev(2));
    EXPECT_EQ(fin->Calls(), 1) << "asked again too early";
    clock.Advance(2s);
    Lookup(*m, Dev(2));
    EXPECT_EQ(fin->Calls(), 2) << "not asked again after the cache time";
  }
}

TEST_F(ManagerTest, AddressesComeFromTheCacheUntilAFailedRefresh) {
  auto m = New();
  m->CommitConfiguration({}, Config({kA}, false));
  auto fin = fac.Last(kA);
  fin->Answer(std::vector<std::string>{"tcp://192.0.2.1:22000"});
  EXPECT_EQ(Lookup(*m, Dev(2)).size(), 1u);
  // Set while the good answer is still cached, so it takes effect at the first question after
  // expiry.
  fin->Answer(base::Fail("connection refused"));
  clock.Advance(4min);
  EXPECT_EQ(Lookup(*m, Dev(2)), std::vector<std::string>{"tcp://192.0.2.1:22000"});
  // Now 5 minutes and 1 second after the first lookup, just past the positive cache time.
  clock.Advance(61s);
  EXPECT_TRUE(Lookup(*m, Dev(2)).empty()) << "stale addresses after a failed lookup";
  EXPECT_EQ(fin->Calls(), 2);
  // The dump no longer shows them either: the failure replaced the entry.
  EXPECT_TRUE(m->Cache().empty());
}

TEST_F(ManagerTest, AddressesGivenWithAnErrorAreNotUsed) {
  auto m = New();
  m->CommitConfiguration({}, Config({kA}, false));
  fac.Last(kA)->Answer(base::Fail("invalid character in the answer: not JSON"));
  EXPECT_TRUE(Lookup(*m, Dev(2)).empty());
}

// The clock doesn't move between the lookups, so the entry's age is 0. Since 0 < 0 is false, even
// an entry that fresh is not reused.
TEST_F(ManagerTest, LocalFindersAreAskedEveryTime) {
  auto m = New();
  m->CommitConfiguration({}, Config({}, true));
  auto v4 = fac.Last(":21027");
  ASSERT_TRUE(v4);
  v4->Answer(std::vector<std::string>{"tcp://192.168.1.5:22000"});
  Lookup(*m, Dev(2));
  Lookup(*m, Dev(2));
  EXPECT_EQ(v4->Calls(), 2);
}

TEST_F(ManagerTest, LocalDiscoveryOffAndOn) {
  // Created before the manager, so that the first "Using discovery mechanism" lines are counted as
  // well.
  Lines lines;
  auto m = New();
  m->CommitConfiguration({}, Config({kA}, true));
  EXPECT_EQ(m->ChildErrors().size(), 3u);
  fac.Last(":21027")->Answer(std::vector<std::string>{"tcp://192.168.1.5:22000"});
  // Fills the IPv4 finder's cache, so the empty dump at the end proves something. The server's
  // empty answer is a negative entry, which dumps leave out.
  Lookup(*m, Dev(2));

  m->CommitConfiguration(Config({kA}, true), Config({kA}, false));
  // The two blanks after the colon are in the logged text.
  EXPECT_EQ(lines.Count("Stopped using discovery mechanism:  IPv4 local broadcast discovery on port 21027"), 1);
  EXPECT_EQ(lines.Count("Stopped using discovery mechanism:  IPv6 local multicast discovery on address "
                        "[ff12::8384]:21027"),
            1);
  EXPECT_EQ(m->ChildErrors().size(), 1u);

  m->CommitConfiguration(Config({kA}, false), Config({kA}, true));
  // One finder from the first commit and one from the third; the server was wanted throughout and
  // keeps its single one.
  EXPECT_EQ(fac.Count(":21027"), 2);
  EXPECT_EQ(fac.Count("[ff12::8384]:21027"), 2);
  EXPECT_EQ(fac.Count(kA), 1) << "the global finder was made again";
  // The new finders start with empty caches.
  EXPECT_TRUE(m->Cache().empty());
  EXPECT_EQ(lines.Count("Using discovery mechanism: IPv4 local broadcast discovery on port 21027"), 2);
}

// Swapping the servers yields the same identities, so nothing is stopped or made and the cached
// answer survives.
TEST_F(ManagerTest, ServerOrderChangesNothing) {
  Lines lines;
  auto m = New();
  m->CommitConfiguration({}, Config({kA, kB}, false));
  fac.Last(kA)->Answer(std::vector<std::string>{"tcp://192.0.2.1:22000"});
  Lookup(*m, Dev(2));
  m->CommitConfiguration(Config({kA, kB}, false), Config({kB, kA}, false));
  EXPECT_EQ(fac.Count(kA), 1);
  EXPECT_EQ(fac.Count(kB), 1);
  EXPECT_EQ(lines.Count("Stopped using discovery mechanism"), 0);
  // Its cache stayed: no new question within five minutes.
  Lookup(*m, Dev(2));
  // Still the one call from before the swap.
  EXPECT_EQ(fac.Last(kA)->Calls(), 1);

  // A changed option is another finder.
  m->CommitConfiguration({}, Config({kA + "?nolookup", kB}, false));
  // The URL with its options is the identity, so adding "?nolookup" stops the old finder and makes
  // another; kB isn't touched.
  EXPECT_EQ(lines.Count("Stopped using discovery mechanism:  global discovery server " + kA), 1);
  EXPECT_EQ(fac.Count(kA + "?nolookup"), 1);
}

// The three entries are the server, IPv4 and IPv6 finders. Healthy ones are listed too, with no
// error.
TEST_F(ManagerTest, ChildErrorsHaveOneEntryPerFinder) {
  auto m = New();
  m->CommitConfiguration({}, Config({kA}, true));
  auto errs = m->ChildErrors();
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& [name, e] : errs) EXPECT_FALSE(e) << name;
  fac.Last(kA)->SetError(base::Error("not announced"));
  errs = m->ChildErrors();
  // Looked up by the finder's own String, which for a fake is its plain address and not the
  // identity.
  ASSERT_TRUE(errs.at(kA));
  EXPECT_EQ(errs.at(kA)->Text(), "not announced");
}

// The failure of kB must not keep kA from being used. The second commit carries the same
// configuration, yet kB is made then, because the manager compares with the finders it has.
TEST_F(ManagerTest, AFinderThatCannotBeMadeIsRetriedAtTheNextCommit) {
  Lines lines;
  fac.failing.insert(kB);
  auto m = New();
  m->CommitConfiguration({}, Config({kA, kB}, false));
  EXPECT_EQ(m->ChildErrors().size(), 1u);
  EXPECT_EQ(lines.Count("Global discovery: cannot make " + kB), 1);
  fac.failing.clear();
  m->CommitConfiguration({}, Config({kA, kB}, false));
  EXPECT_EQ(m->ChildErrors().size(), 2u);
}

TEST_F(ManagerTest, CacheMergesFoundEntriesOfAllFinders) {
  auto m = New();
  m->CommitConfiguration({}, Config({kA}, true));
  fac.Last(kA)->Answer(std::vector<std::string>{"tcp://192.0.2.1:22000"});
  Lookup(*m, Dev(2));
  // Twice the positive cache time, so a lookup would no longer use the server's entry.
  clock.Advance(10min);  // no age filter in the dump
  CacheEntry heard;
  // The trailing blank makes the first address a duplicate of the server's answer after trimming.
  heard.Addresses = {"tcp://192.0.2.1:22000 ", "tcp://192.168.1.5:22000"};
  heard.when = clock.Now();
  heard.found = true;
  // Has an address but found is not set, so Dev(3) must be missing from the dump.
  CacheEntry lost;
  lost.Addresses = {"tcp://198.51.100.1:22000"};
  lost.when = clock.Now();
  fac.Last(":21027")->SetOwn({{Dev(2), heard}, {Dev(3), lost}});
  auto dump = m->Cache();
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump.at(Dev(2)).Addresses,
            (std::vector<std::string>{"tcp://192.0.2.1:22000", "tcp://192.168.1.5:22000"}));
  // Both sources know Dev(2), ten minutes apart; the merged entry carries the later time.
  EXPECT_EQ(dump.at(Dev(2)).when, clock.Now());
  // The byte 0xff is not valid UTF-8 and comes out as the JSON escape for U+FFFD.
  EXPECT_EQ(CacheJSON({{Dev(2), CacheEntry{{"tcp://a\xff:1"}, {}, true, {}, 0}}}),
            "{\"" + Dev(2).String() + "\":{\"addresses\":[\"tcp://a\\ufffd:1\"]}}");
}

// Covers what the other tests bypass: the manager picks up the configuration when Serve starts and
// is told of later changes through its subscription.
TEST_F(ManagerTest, ServeFollowsTheConfiguration) {
  auto ev = events::NewLogger();
  auto cfg = config::Wrap(testing::TempDir() + "/discover-manager.xml", Config({kA}, false), Dev(1), ev);
  auto m = NewManager(Dev(1), cfg, nullptr, ev, nullptr, fac.Options(&clock));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The event logger, the configuration wrapper and the manager block in their Serve calls until
  // the context is cancelled, so each gets a thread.
  std::thread evServe([&, ctx = ctx] { (void)ev->Serve(ctx); });
  std::thread cfgServe([&, ctx = ctx] { (void)cfg->Serve(ctx); });
  std::thread serve([&, ctx = ctx] { (void)m->Serve(ctx); });
  // The first commit happens on one of the manager's threads at an unknown moment, so the test
  // polls, for at most ten seconds of real time.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (m->ChildErrors().size() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m->ChildErrors().size(), 1u) << "the configuration at start was not applied";
  auto w = cfg->Modify([](config::Configuration& c) { c.Options.LocalAnnEnabled = true; });
  ASSERT_TRUE(w);
  (*w)->Wait();
  // No polling this time: the test counts on Wait returning after the manager has handled the
  // change. One server plus the two local finders make three.
  EXPECT_EQ(m->ChildErrors().size(), 3u);
  // Must precede the joins, which would otherwise wait forever.
  cancel();
  serve.join();
  cfgServe.join();
  evServe.join();
}

}  // namespace
}  // namespace talvorine::discover
