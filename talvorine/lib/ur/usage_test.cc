/*
 * Tests the usage report from its contents to its delivery. The Report tests compare the JSON of a
 * fixed configuration with full expected texts, and check the record's clearing, validation,
 * scanning and column mapping. The Serving tests run Serve on a thread of its own against a local
 * HTTP stub and drive it with a manual clock: they wait until the timer is armed, advance the
 * clock, then wait for the attempt counter. Log lines and block counters are shared by the whole
 * process, so the tests that use them measure against a baseline or empty them first.
 */
#include "talvorine/lib/ur/usage.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/locations/locations.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/model/blockstats.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/ur/report.h"
#include "tests/httpstub/httpstub.h"

namespace talvorine::ur {
namespace {

using namespace std::chrono_literals;
namespace httpstub = quillora::tests::httpstub;

// Fills the whole ID with one byte, so different arguments give different devices. dev(1) is the
// instance itself and dev(2) the peer.
protocol::DeviceID dev(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw.fill(b);
  return protocol::DeviceID(raw);
}

// Stands in for measurements that vary from run to run. The two speeds differ, so swapped
// benchmark calls would show up in the expected JSON, and both are exact in binary, so they print
// as written.
Probes fixedProbes() {
  Probes p;
  p.bench = [](const base::ContextPtr&, int rounds, base::Duration, bool weak) {
    EXPECT_EQ(rounds, 5);
    return weak ? 111.25 : 222.5;
  };
  p.memoryUsageMiB = [] { return int64_t{12}; };
  p.memorySizeMiB = [] { return int64_t{16384}; };
  p.numCPU = [] { return int64_t{8}; };
  p.uptimeS = [] { return int64_t{3600}; };
  p.version = "v1.17.0";
  p.longVersion = "talvorine v1.17.0 test";
  p.platform = "darwin-arm64";
  return p;
}

// Two folders (one with versioning "", one "simple") and one other device
// besides our own.
config::Configuration sampleConfig() {
  // The new configuration already contains our own device with a dynamic address. With the peer
  // added below, the reports show 2 devices, 2 dynamic addresses and 2 static ones.
  auto c = config::New(dev(1));
  c.Options.URUniqueID = "abcd1234";
  c.Options.URAccepted = 3;
  c.Options.MaxSendKbps = 5;
  // One default server and one other, so both announce counters come out as 1.
  c.Options.RawGlobalAnnServers = {"default", "udp4://example.invalid:22026"};
  c.Options.RawStunServers = {"default"};
  config::FolderConfiguration a = c.Defaults.Folder.Copy();
  a.ID = "aaaa";
  a.Path = "/tmp/aaaa";
  a.Type = config::FolderTypeSendOnly;
  a.RescanIntervalS = 3600;
  a.FSWatcherDelayS = 10;
  a.IgnorePerms = true;
  // The type is left at the default, so this folder is the one counted under "sendreceive".
  config::FolderConfiguration b = c.Defaults.Folder.Copy();
  b.ID = "bbbb";
  b.Path = "/tmp/bbbb";
  // Both this interval and the watcher delay are smaller than those of the first folder, so the
  // expected [60,3600] and [5,10] show that the lists are sorted.
  b.RescanIntervalS = 60;
  b.FSWatcherDelayS = 5;
  b.Versioning.Type = "simple";
  // Counts as unlimited, while the first folder keeps the default limit and counts as "other".
  b.MaxConflicts = -1;
  c.Folders = {a, b};
  config::DeviceConfiguration d = c.Defaults.Device.Copy();
  d.DeviceID = dev(2);
  d.Addresses = {"dynamic", "tcp://192.0.2.1:22000", "tcp://192.0.2.2:22000"};
  d.Introducer = true;
  d.Untrusted = true;
  c.Devices.push_back(d);
  c.GUI.Enabled = true;
  // A numeric loopback address needs no name lookup and has to end up as "listenLocal":1.
  c.GUI.RawAddress = "127.0.0.1:8384";
  c.GUI.Theme = "dark";
  return c;
}

// A service that isn't running, for tests that ask it for reports directly. Its upgrades are
// disabled, which is why no upgrade flag appears in the expected texts.
struct Fixture {
  explicit Fixture(config::Configuration c = sampleConfig()) {
    cfg = config::Wrap("/nonexistent/config.xml", std::move(c), dev(1), hub);
    svc = std::make_unique<Service>(cfg, nullptr, nullptr, true, clock, fixedProbes());
  }
  // The order of the members matters: hub is built from clock, and svc, declared last, is
  // destroyed first, while the clock it refers to still exists.
  base::ManualClock clock;
  events::LoggerPtr hub = events::NewLogger(clock);
  config::WrapperPtr cfg;
  std::unique_ptr<Service> svc;
};

// What a report holds at each version, from one configuration; the model
// and connections are absent, so their parts stay empty.
TEST(Report, GoldensByVersion) {
  Fixture f;
  // Nested records are written even when they hold nothing, whereas plain fields with a zero value
  // are left out. The texts are compared whole, so the order of the fields counts too.
  const std::string empties =
      R"("folderUses":{},"deviceUses":{},"announce":{},"relays":{},"folderUsesV3":{},"deviceUsesV3":{},"guiStats":{},"blockStats":{},"ignoreStats":{})";
  const std::string v1 =
      R"({"uniqueID":"abcd1234","version":"v1.17.0","longVersion":"talvorine v1.17.0 test","platform":"darwin-arm64","numFolders":2,"numDevices":2,"memoryUsageMiB":12,"sha256Perf":222.5,"hashPerf":111.25,"memorySize":16384,)";
  const std::string v2 =
      R"("urVersion":2,"numCPU":8,"folderUses":{"sendonly":1,"sendreceive":1,"ignorePerms":1,"autoNormalize":2,"simpleVersioning":1},"deviceUses":{"introducer":1,"compressMetadata":2,"dynamicAddr":2,"staticAddr":2},"announce":{"globalEnabled":true,"localEnabled":true,"defaultServersDNS":1,"otherServers":1},"relays":{"enabled":true,"defaultServers":1},"usesRateLimit":true,"rescanIntvs":[60,3600],)";
  struct tc {
    int version;
    std::string want;
  };
  // The rows are put together from shared pieces. Version 3 differs from 2 within v2 just by its
  // leading urVersion, so its row cuts that field off v2 and puts its own in front.
  const std::vector<tc> cases = {
      {0, "{" + empties + "}"},
      {1,
       v1 + R"("folderUses":{},"deviceUses":{},"announce":{},"relays":{},"folderUsesV3":{},"deviceUsesV3":{},"guiStats":{},"blockStats":{},"ignoreStats":{}})"},
      {2,
       v1 + v2 +
           R"("folderUsesV3":{},"deviceUsesV3":{},"guiStats":{},"blockStats":{},"ignoreStats":{}})"},
      {3,
       v1 + R"("urVersion":3,)" + v2.substr(std::string(R"("urVersion":2,)").size()) +
           R"("uptime":3600,"progressEmitterEnabled":true,"restartOnWakeup":true,"folderUsesV3":{"conflictsUnlimited":1,"conflictsOther":1,"fsWatcherEnabled":2,"pullOrder":{"random":2},"filesystemType":{"basic":2},"fsWatcherDelays":[5,10],"modTimeWindowS":[0,0],"maxConcurrentWrites":[2,2],"blockPullOrder":{"standard":2},"copyRangeMethod":{"standard":2}},"deviceUsesV3":{"untrusted":1},"guiStats":{"enabled":1,"listenLocal":1,"theme":{"dark":1}},"blockStats":{},"ignoreStats":{}})"},
  };
  for (const auto& c : cases) {
    // The version is passed in, so it overrides the accepted version 3 of the configuration.
    auto r = f.svc->ReportDataPreview(base::Background(), c.version);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->JSON(), c.want) << "version " << c.version;
    // reportData doesn't set these three, and they must stay empty at each version tried.
    EXPECT_EQ(r->Date, "");
    EXPECT_EQ(r->Address, "");
    EXPECT_EQ(r->Received, base::TimePoint{});
  }
  // The accepted version decides a real report: 0 keeps only the nested
  // records, empty.
  auto r = f.svc->ReportData(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->URVersion, 3);
  auto c0 = sampleConfig();
  // Accepting version 0 must give the same text as a preview at version 0.
  c0.Options.URAccepted = 0;
  Fixture f0(c0);
  auto r0 = f0.svc->ReportData(base::Background());
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->JSON(), "{" + empties + "}");
}

TEST(Report, StorageColumnsMapEveryFieldOnceInOrder) {
  // Names and pointers are parallel lists: position i of one describes position i of the other, so
  // both need the same length and order.
  const auto& names = Report::FieldNames();
  ASSERT_EQ(names.size(), 97u);
  EXPECT_EQ(names.front(), "Received");
  EXPECT_EQ(names[15], "ReportVersion");
  EXPECT_EQ(names.back(), "FolderRecvOnly");
  Report r;
  auto ptrs = r.FieldPointers();
  ASSERT_EQ(ptrs.size(), 97u);
  // The pointers have different types, so they are compared as plain addresses. 97 distinct
  // addresses mean that no field is listed twice.
  std::set<const void*> seen;
  for (const auto& p : ptrs) seen.insert(std::visit([](auto* q) { return static_cast<const void*>(q); }, p));
  EXPECT_EQ(seen.size(), 97u);
  // Writing through the pointers reaches the named fields.
  *std::get<int64_t*>(ptrs[15]) = 3;
  *std::get<int64_t*>(ptrs[96]) = 4;
  *std::get<std::string*>(ptrs[95]) = "192.0.2.9";
  *std::get<bool*>(ptrs[28]) = true;
  // The positions written above match the names checked at the start: 15 is "ReportVersion" and
  // 96, the last, is "FolderRecvOnly". std::get throws if a position holds another type, which
  // fails the test as well.
  EXPECT_EQ(r.URVersion, 3);
  EXPECT_EQ(r.FolderUses.ReceiveOnly, 4);
  EXPECT_EQ(r.Address, "192.0.2.9");
  EXPECT_TRUE(r.Announce.GlobalEnabled);
}

TEST(Report, ClearingKeepsWhatEachVersionHolds) {
  // Sets fields that first appear at different versions: UniqueID at 1, URVersion and FolderUses
  // at 2, the rest at 3. Received and Date are held by none of them.
  Report full;
  full.Received = base::TimePoint(1s);
  full.Date = "20240131";
  full.UniqueID = "u";
  full.URVersion = 3;
  full.FolderUses.SendOnly = 1;
  full.Uptime = 5;
  full.FolderUsesV3.PullOrder["random"] = 1;
  full.TransportStats["tcp"] = 2;
  full.WeakHashEnabled = true;
  for (int v : {0, 1, 2, 3}) {
    // Clearing destroys data, so each version starts from a fresh copy of the full record.
    Report r = full;
    ASSERT_TRUE(r.ClearForVersion(v));
    EXPECT_EQ(r.Received, base::TimePoint{});
    EXPECT_EQ(r.Date, "");
    // Both sides are conditions: the ID must be empty exactly when the version is below 1. At 0 it
    // is gone, at 1 it is kept. The checks below work the same way with their own limits.
    EXPECT_EQ(r.UniqueID.empty(), v < 1) << v;
    EXPECT_EQ(r.URVersion == 0, v < 2) << v;
    EXPECT_EQ(r.FolderUses.SendOnly == 0, v < 2) << v;
    EXPECT_EQ(r.Uptime == 0, v < 3) << v;
    EXPECT_EQ(r.FolderUsesV3.PullOrder.empty(), v < 3) << v;
    EXPECT_EQ(r.TransportStats.empty(), v < 3) << v;
    EXPECT_EQ(r.WeakHashEnabled, v >= 3) << v;
  }
}

TEST(Report, ValidateScanAndValue) {
  struct tc {
    std::string unique, version, platform, date, want;
  };
  // The first three rows each leave out one required field. The fourth has a date of seven
  // characters instead of eight, and the last is complete.
  for (const auto& c : std::vector<tc>{
           {"", "v1", "p", "20240101", "missing required field"},
           {"u", "", "p", "20240101", "missing required field"},
           {"u", "v1", "", "20240101", "missing required field"},
           {"u", "v1", "p", "2024011", "date not initialized"},
           {"u", "v1", "p", "20240101", ""},
       }) {
    Report r;
    r.UniqueID = c.unique;
    r.Version = c.version;
    r.Platform = c.platform;
    r.Date = c.date;
    auto st = r.Validate();
    // An empty expected text stands for success.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }

  Report r;
  r.UniqueID = "u<&>";
  r.Date = "20240101";
  r.SHA256Perf = 1.5;
  r.RescanIntvs = {1, 2};
  r.FolderUsesV3.PullOrder["random"] = 2;
  r.GUIStats.Enabled = 1;
  r.TransportStats["tcp"] = 1;
  auto v = r.Value();
  ASSERT_TRUE(v);
  EXPECT_NE(v->find(R"("uniqueID":"u\u003c\u0026\u003e")"), std::string::npos) << *v;
  Report back;
  // r has no folders, and a zero count isn't written to the JSON, so nothing in the text would
  // overwrite this 9. It disappears only if Scan clears the record first.
  back.NumFolders = 9;
  ASSERT_TRUE(back.Scan(Report::ScanSource{*v}));
  EXPECT_EQ(back.JSON(), r.JSON());
  EXPECT_EQ(back.NumFolders, 0) << "Scan starts from an empty record";

  struct bad {
    Report::ScanSource src;
    bool fails;
  };
  // The rows are an integer and no value at all instead of text, JSON that is cut off, a string
  // where a number belongs, a list where a record belongs, and a fraction in a list of integers.
  // An unknown key alone is accepted.
  for (const auto& b : std::vector<bad>{{int64_t{5}, true},
                                        {std::monostate{}, true},
                                        {std::string("{"), true},
                                        {std::string(R"({"numFolders":"x"})"), true},
                                        {std::string(R"({"folderUses":[1]})"), true},
                                        {std::string(R"({"rescanIntvs":[1.5]})"), true},
                                        {std::string(R"({"unknown":1,"numFolders":2})"), false}}) {
    Report x;
    auto st = x.Scan(b.src);
    EXPECT_EQ(!st, b.fails);
  }
  // The wording of the error is checked as well, not just the failure.
  Report x;
  auto st = x.Scan(int64_t{1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "type assertion to []byte failed");
}

TEST(Report, MemTotal) {
  // 16384000 / 1024 = 16000, with the spaces before the number skipped.
  EXPECT_EQ(memTotalMiB("MemTotal:       16384000 kB\nMemFree: 1 kB\n"), 16000);
  EXPECT_EQ(memTotalMiB("MemFree: 1 kB\n"), 0);
  // The label is found but no number follows, which gives 0 just as a missing line does.
  EXPECT_EQ(memTotalMiB("MemTotal: x kB\n"), 0);
  EXPECT_EQ(memTotalMiB(""), 0);
  EXPECT_GT(DefaultProbes().memorySizeMiB(), 0) << "this machine has /proc/meminfo";
}

TEST(Report, OnlyUnknownVersioningTypesAreLogged) {
  // The handler stays with the process-wide logger after the test has ended, so what it writes to
  // must be static. call_once keeps a repeated run from adding a second handler, which would
  // record each message twice.
  static std::mutex logMu;
  static std::vector<std::string> logged;
  static std::once_flag added;
  std::call_once(added, [] {
    logger::Default().AddHandler(logger::LevelWarn, [](logger::LogLevel, const std::string& m) {
      std::lock_guard g(logMu);
      logged.push_back(m);
    });
  });
  // Returns copies made under the lock and keeps the messages about versioning types, so that
  // other warnings don't disturb the count.
  auto unhandled = [] {
    std::lock_guard g(logMu);
    std::vector<std::string> out;
    for (const auto& l : logged) {
      if (l.find("Unhandled versioning type") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  // Messages from earlier runs stay in the list, so the checks below compare with this number.
  const size_t before = unhandled().size();
  Fixture plain;  // versioning "" and "simple"
  ASSERT_TRUE(plain.svc->ReportDataPreview(base::Background(), 3));
  EXPECT_EQ(unhandled().size(), before);
  auto c = sampleConfig();
  // Changes the first folder alone; the second keeps "simple" and must still be counted.
  c.Folders[0].Versioning.Type = "weird";
  Fixture odd(c);
  auto r = odd.svc->ReportDataPreview(base::Background(), 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FolderUses.SimpleVersioning, 1);
  auto got = unhandled();
  // One folder with an unknown type and one report give exactly one message.
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), "Unhandled versioning type for usage reports: weird");
}

// The puller's block counters reach a report through the model: a preview
// reads them and leaves them, a real report takes them (they start again
// from 0).
TEST(Report, PreviewLeavesTheBlockCountersAndAReportTakesThem) {
  // An array rather than a literal, because mkdtemp writes the name it has chosen over the X
  // characters.
  char tmpl[] = "/tmp/urblocks.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  {
    // The inner block ends before the directory is removed, so the service, the model and the
    // configuration are gone by then.
    Fixture f;
    auto be = db::backend::OpenLevelDB(home + "/index", config::TuningSmall);
    ASSERT_TRUE(be) << be.error().Text();
    auto ll = db::NewLowlevel(*be, f.hub);
    ASSERT_TRUE(ll) << ll.error().Text();
    auto [loc, locErr] = locations::CreateLocations(home, home + "/config", home + "/data");
    ASSERT_FALSE(locErr) << locErr->Text();
    auto m = model::NewModel(f.cfg, dev(1), "talvorine", "v1.17.0", *ll, {}, f.hub, *loc);
    // The fixture's own service has no model, so a second one is built on the same configuration
    // and clock.
    Service svc(f.cfg, m, nullptr, true, f.clock, fixedProbes());

    (void)model::TakeBlockStats(true);
    // The counters are reached without the model and outlast it, so the call above empties what
    // earlier tests may have left. The numbers fit together: 5 pulled and 4 copied make 9.
    model::AddBlockStat("total", 9);
    model::AddBlockStat("pulled", 5);
    model::AddBlockStat("copyOrigin", 4);
    // The second round proves that the first preview took nothing.
    for (int i = 0; i < 2; i++) {
      auto p = svc.ReportDataPreview(base::Background(), 3);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->BlockStats.Total, 9) << "preview " << i;
      EXPECT_EQ(p->BlockStats.Pulled, 5) << "preview " << i;
      EXPECT_EQ(p->BlockStats.CopyOrigin, 4) << "preview " << i;
    }
    EXPECT_EQ(model::BlockStats().at("pulled"), 5) << "a preview leaves the counters";
    // The previews left everything in place, so this first real report still sees the full
    // numbers, and the one after it finds 0.
    auto r = svc.ReportData(base::Background());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->BlockStats.Pulled, 5);
    EXPECT_EQ(r->BlockStats.Total, 9);
    auto again = svc.ReportData(base::Background());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->BlockStats.Pulled, 0) << "the report took the counters";
    EXPECT_EQ(again->BlockStats.Total, 0);
    m.reset();
    EXPECT_TRUE((*ll)->Close());
  }
  std::filesystem::remove_all(home);
}

// A service on a manual clock whose reports go to a stub that keeps them.
class Serving : public ::testing::Test {
 protected:
  // Starts both loops on one context, so that a single cancel ends them. The accepted version and
  // the URL are what the tests vary.
  void Start(int accepted, std::string url) {
    auto c = sampleConfig();
    c.Options.URAccepted = accepted;
    c.Options.URURL = url;
    c.Options.URInitialDelayS = 1800;
    cfgRecord = c;
    cfg = config::Wrap("/nonexistent/config.xml", c, dev(1), hub);
    svc = std::make_unique<Service>(cfg, nullptr, nullptr, true, clock, fixedProbes());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    cfgTask = std::thread([this, ctx] { (void)cfg->Serve(ctx); });
    task = std::thread([this, ctx] { result = svc->Serve(ctx); });
    // The clock must not move before Serve has armed its timer. If it did, the initial delay would
    // be counted from the later time and the firing would come after the moment the test expects.
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the service never armed its timer";
  }
  void TearDown() override {
    // False if the test ended before Start created the threads. Otherwise the cancel has to come
    // before the joins, since Serve waits on its queue until the context ends. A thread still
    // joinable when destroyed would end the whole process.
    if (task.joinable()) {
      cancel_();
      task.join();
      cfgTask.join();
    }
  }
  // Waits until the service has made n attempts.
  void WaitAttempts(int64_t n) {
    // Polls in real time, at most 4000 times 5 ms or about 20 seconds, since the manual clock says
    // nothing about how far the other thread has got.
    for (int i = 0; i < 4000 && svc->Attempts() < n; i++) std::this_thread::sleep_for(5ms);
    ASSERT_GE(svc->Attempts(), n) << "the service never made attempt " << n;
    // Makes sure that the next Advance finds an armed timer.
    ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  }

  base::ManualClock clock;
  events::LoggerPtr hub = events::NewLogger(clock);
  std::mutex mu;
  std::vector<httpstub::Request> got;  // guarded by mu
  // Declared after mu and got because its handler uses both; in the reverse order of destruction
  // the stub goes first.
  httpstub::Server stub{[this](const httpstub::Request& r) {
    std::lock_guard g(mu);
    got.push_back(r);
    return httpstub::Reply{204, {}, ""};
  }};
  // The configuration as it was at the start, kept as the "from" side for commits made by hand.
  config::Configuration cfgRecord;
  config::WrapperPtr cfg;
  std::unique_ptr<Service> svc;
  base::CancelFunc cancel_;
  std::thread task, cfgTask;
  base::Status result;
};

TEST_F(Serving, AcceptedVersionTwoAndUpPostsDailyAfterTheInitialDelay) {
  Start(3, stub.URL() + "/newdata");
  // One second short of the initial delay of 1800 s, so no attempt may happen yet.
  clock.Advance(1799s);
  EXPECT_EQ(svc->Attempts(), 0);
  // The clock now stands exactly at due. A firing is skipped only before that moment, so this one
  // counts.
  clock.Advance(1s);
  WaitAttempts(1);
  // The clock hasn't moved since the first attempt, so the second falls due exactly 24 hours
  // later.
  clock.Advance(24h);
  WaitAttempts(2);
  std::lock_guard g(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/newdata");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");
  // The body is the JSON object followed by a line feed.
  ASSERT_TRUE(got[0].body.ends_with("}\n"));
  auto j = nlohmann::json::parse(got[0].body);
  EXPECT_EQ(j["urVersion"], 3);
  EXPECT_EQ(j["uniqueID"], "abcd1234");
}

TEST_F(Serving, AcceptedVersionOneSendsNothing) {
  Start(1, stub.URL());
  clock.Advance(1800s);
  // Waiting for the attempt makes the check below meaningful: the service did wake up and chose
  // not to post, rather than not having run yet.
  WaitAttempts(1);
  EXPECT_EQ(stub.Requests(), 0);
}

TEST_F(Serving, AnEmptyURLFailsAndIsRetriedADayLaterOrWhenTheURLChanges) {
  static std::mutex logMu;
  static std::vector<std::string> logged;
  static std::once_flag added;
  // Same arrangement as in the versioning test, with a list of its own: static storage, and a
  // handler added once per process.
  std::call_once(added, [] {
    logger::Default().AddHandler(logger::LevelInfo, [](logger::LogLevel, const std::string& m) {
      std::lock_guard g(logMu);
      logged.push_back(m);
    });
  });
  auto failures = [] {
    std::lock_guard g(logMu);
    int n = 0;
    // rfind with position 0 tests just the start of the line, so it finds messages with this
    // prefix and not those that mention it later.
    for (const auto& l : logged) n += l.rfind("Usage report:", 0) == 0;
    return n;
  };
  const int before = failures();
  Start(3, "");
  clock.Advance(1800s);
  WaitAttempts(1);
  // A failed attempt is logged once and still counts as an attempt.
  EXPECT_EQ(failures(), before + 1);
  // A failure doesn't shorten the wait: after 23 hours nothing has happened, and the remaining
  // hour brings the second attempt.
  clock.Advance(23h);
  EXPECT_EQ(svc->Attempts(), 1);
  clock.Advance(1h);
  WaitAttempts(2);
  EXPECT_EQ(failures(), before + 2);

  // A new URL: the next attempt at once, without moving the clock.
  auto w = cfg->Modify([&](config::Configuration& c) { c.Options.URURL = stub.URL(); });
  ASSERT_TRUE(w) << w.error().Text();
  (*w)->Wait();
  // The clock still stands at the second attempt, so the timer can't be the cause. This run comes
  // from the commit, which isn't held back by due.
  WaitAttempts(3);
  // The two earlier attempts failed without reaching the stub, so this is its first request.
  EXPECT_EQ(stub.Requests(), 1);
  // Commits never block, even with a run already pending.
  auto to = cfgRecord.Copy();
  // A change of the ID is one of the three that ask for a run. The second identical commit may
  // find the queue full and must still return true, as must the last one, which changes nothing.
  to.Options.URUniqueID = "other";
  EXPECT_TRUE(svc->CommitConfiguration(cfgRecord, to));
  EXPECT_TRUE(svc->CommitConfiguration(cfgRecord, to));
  EXPECT_TRUE(svc->CommitConfiguration(cfgRecord, cfgRecord));
}

}  // namespace
}  // namespace talvorine::ur
