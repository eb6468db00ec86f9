// The fixture of the runner and scanning tests: a folder in a temporary
// directory, an engine database beside it, a stand-in for the model and a
// runner whose pull is the test's.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/testutil_test.h"

namespace talvorine::model::testing {

using quillora::auto_close_db::testing::TempDir;
using namespace std::chrono_literals;

inline protocol::DeviceID TestDev(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b.fill(first);
  return protocol::DeviceID(b);
}

inline protocol::Counter Ctr(protocol::ShortID id, uint64_t value) {
  protocol::Counter c;
  c.ID = id;
  c.Value = value;
  return c;
}

class testModel final : public folderModel {
 public:
  testModel(config::WrapperPtr cfg, std::shared_ptr<db::Lowlevel> db, locations::LocationDirs loc, base::Clock& clock)
      : cfg_(std::move(cfg)), db_(std::move(db)), loc_(std::move(loc)), clock_(clock) {}
  config::WrapperPtr cfg() const override { return cfg_; }
  std::shared_ptr<db::Lowlevel> db() const override { return db_; }
  protocol::ShortID shortID() const override { return TestDev(1).Short(); }
  const locations::LocationDirs& locDirs() const override { return loc_; }
  // Asked once per scan, between its health check and its walk; the
  // hook lets a test change the folder right there.
  int numHashers(const std::string& folder) const override {
    if (onHashers) onHashers();
    return talvorine::model::numHashers(*cfg_, folder);
  }
  std::function<void()> onHashers;
  std::atomic<int64_t>& foldersRunning() override { return running_; }
  base::Clock& clock() const override { return clock_; }

 private:
  config::WrapperPtr cfg_;
  std::shared_ptr<db::Lowlevel> db_;
  locations::LocationDirs loc_;
  base::Clock& clock_;
  std::atomic<int64_t> running_{0};
};

// A runner whose type-specific pull is a script of results.
class testRunner final : public folder, public puller {
 public:
  using folder::folder;
  void init() {
    setPuller(this);
    if (cfg().Type == config::FolderTypeReceiveOnly || cfg().Type == config::FolderTypeReceiveEncrypted) {
      setLocalFlags(protocol::LocalFlagReceiveOnlyChanged);
    }
  }
  std::pair<bool, std::optional<base::Error>> pull() override {
    std::pair<bool, std::optional<base::Error>> r{true, std::nullopt};
    base::Duration took{};
    {
      std::lock_guard g(mu);
      if (!results.empty()) {
        r = results.front();
        results.pop_front();
      } else {
        r = fallback;
      }
      took = pullTakes;
    }
    if (took > base::Duration(0) && manual != nullptr) manual->Advance(took);
    std::lock_guard g(mu);
    pulls++;
    cv.notify_all();
    return r;
  }
  // Waits (10 s at most) until n pulls ran.
  bool waitPulls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return pulls >= n; });
  }
  int pullCount() {
    std::lock_guard g(mu);
    return pulls;
  }
  // Returns once the loop has finished whatever it was doing.
  void barrier() { ASSERT_TRUE(doInSync([] { return base::Ok(); })); }

  // The job lists every test runner reports, when a test sets them.
  using jobsFunc = std::function<std::tuple<std::vector<std::string>, std::vector<std::string>, int>(int, int)>;
  static void setJobs(jobsFunc fn) {
    std::lock_guard g(jobsMu());
    jobsHook() = std::move(fn);
  }
  std::tuple<std::vector<std::string>, std::vector<std::string>, int> Jobs(int page, int perpage) override {
    std::lock_guard g(jobsMu());
    return jobsHook() ? jobsHook()(page, perpage) : folder::Jobs(page, perpage);
  }
  static std::mutex& jobsMu() {
    static std::mutex m;
    return m;
  }
  static jobsFunc& jobsHook() {
    static jobsFunc f;
    return f;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<bool, std::optional<base::Error>>> results;  // guarded by mu
  std::pair<bool, std::optional<base::Error>> fallback{true, std::nullopt};
  base::Duration pullTakes{};
  base::ManualClock* manual = nullptr;
  int pulls = 0;  // guarded by mu
};

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.Join("folder");
    std::filesystem::create_directories(root + "/.zidov_data");
    std::filesystem::create_directories(tmp.Join("data"));
    PrepareData();
    if (HasFatalFailure() || IsSkipped()) return;
    auto be = db::backend::OpenLevelDB(tmp.Join("data/index-v0.14.0.db"), config::TuningSmall);
    ASSERT_TRUE(be) << be.error().Text();
    auto ll = db::NewLowlevel(*be, hub.ev);
    ASSERT_TRUE(ll) << ll.error().Text();
    ll_ = *ll;
    auto [loc, locErr] = locations::CreateLocations(tmp.Join("home"), tmp.Join("config"), tmp.Join("data"));
    ASSERT_FALSE(locErr) << locErr->Text();
    auto raw = config::New(TestDev(1));
    Options(raw.Options);
    wrapper = config::Wrap(tmp.Join("config/config.xml"), raw, TestDev(1), hub.ev);
    fcfg.ID = "f1";
    fcfg.Label = "Folder One";
    fcfg.Path = root;
    fcfg.FilesystemType = fs::FilesystemTypeBasic;
    fcfg.MarkerName = std::string(config::DefaultMarkerName);
    fcfg.RescanIntervalS = 0;
    fcfg.ScanProgressIntervalS = -1;
    fcfg.Hashers = 2;
    model = std::make_unique<testModel>(wrapper, ll_, *loc, clock);
  }
  void TearDown() override {
    Stop();
    runner.reset();
    fset.reset();
    if (ll_) (void)ll_->Close();
  }
  // Runs before the database is opened in the "data" folder.
  virtual void PrepareData() {}
  // The engine options the configuration starts with.
  virtual void Options(config::OptionsConfiguration&) {}

  // Builds the runner for fcfg; the caller may change fcfg before.
  void Make(versioner::VersionerPtr ver = nullptr) {
    auto s = db::NewFileSet(fcfg.ID, fcfg.Filesystem(), ll_);
    ASSERT_TRUE(s) << s.error().Text();
    fset = *s;
    ignores = ignore::New(fcfg.Filesystem());
    // As the model does before it makes a runner; a missing file is fine.
    if (auto st = ignores->Load(".tvignore"); !st) {
      ASSERT_TRUE(fs::IsNotExist(st.error())) << st.error().Text();
    }
    limiter = newByteSemaphore(0);
    runner = std::make_unique<testRunner>(model.get(), fset, ignores, fcfg, hub.ev, limiter, std::move(ver));
    runner->init();
    runner->manual = &clock;
  }
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    served = std::async(std::launch::async, [this, c = ctx] { return runner->Serve(c); });
  }
  // Ends Serve and returns its result.
  base::Status Stop() {
    if (!served.valid()) return base::Ok();
    cancel_();
    if (served.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not end within 10s";
      std::abort();
    }
    return served.get();
  }
  // Fires the initial scan and waits until it is over (Scan waits for
  // it, then scans once more).
  void InitialScan() {
    clock.Advance(base::Duration(0));
    ASSERT_TRUE(runner->Scan({}));
    runner->barrier();
  }
  void Write(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name, std::ios::binary) << data;
  }
  // A record that a remote device announced, so the local device needs it.
  void RemoteHas(const std::string& name) {
    protocol::FileInfo f;
    f.Name = name;
    f.Size = 1;
    f.ModifiedS = 1700000000;
    f.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
    fset->Update(TestDev(2), {f});
  }
  std::map<std::string, protocol::FileInfo> Local() {
    std::map<std::string, protocol::FileInfo> out;
    auto snap = fset->Snapshot();
    EXPECT_TRUE(snap);
    (*snap)->WithHave(protocol::LocalViewDeviceID(), [&](const db::FileIntf& f) {
      out[std::string(f.FileName())] = *f.AsFileInfo();
      return true;
    });
    (*snap)->Release();
    return out;
  }

  TempDir tmp;
  std::string root;
  base::ManualClock clock;
  Hub hub;  // on the real clock: its own timers stay out of the manual one
  std::shared_ptr<db::Lowlevel> ll_;
  config::WrapperPtr wrapper;
  config::FolderConfiguration fcfg;
  std::unique_ptr<testModel> model;
  std::shared_ptr<db::FileSet> fset;
  ignore::MatcherPtr ignores;
  byteSemaphorePtr limiter;
  std::unique_ptr<testRunner> runner;
  std::future<base::Status> served;
  base::CancelFunc cancel_;
};

// The states a subscription sees, as "from>to" texts, until the marker.
inline std::vector<std::string> StatesUntilMarker(events::Logger& ev, events::Subscription& sub) {
  ev.Log(events::Failure, events::Map({{"marker", std::string("marker")}}));
  std::vector<std::string> out;
  for (;;) {
    auto e = Next(sub);
    if (!e || e->Type == events::Failure) return out;
    if (e->Type == events::StateChanged) out.push_back(Text(MapOf(*e), "to"));
  }
}

// The states up to and including the next "idle".
inline std::vector<std::string> StatesUntilIdle(events::Subscription& sub) {
  std::vector<std::string> out;
  for (;;) {
    auto e = Next(sub);
    if (!e) return out;
    if (e->Type != events::StateChanged) continue;
    out.push_back(Text(MapOf(*e), "to"));
    if (out.back() == "idle") return out;
  }
}

// Polls cond for up to ten seconds.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace talvorine::model::testing
