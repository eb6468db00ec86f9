// The fixture of the model's tests: a database, locations, a served
// configuration wrapper and a served model over them, with send-receive
// folders run by the test runner.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "talvorine/lib/model/model.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/model/testutil_test.h"

namespace talvorine::model::testing {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Send-receive folders run the test runner (the real type comes later).
inline void registerTestFactory() {
  // Folder factories are registered for the whole process while a fixture is built per test, so
  // call_once lets the first test register and later ones skip it.
  static std::once_flag once;
  std::call_once(once, [] {
    registerFolderFactory(config::FolderTypeSendReceive,
                          [](folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                             versioner::VersionerPtr ver, events::LoggerPtr ev, byteSemaphorePtr lim,
                             const config::FolderConfiguration& cfg) -> servicePtr {
                            // The runner's constructor takes the configuration before the logger,
                            // limiter and versioner, a different order from the factory's own
                            // parameters. init() runs on the finished object before the model gets
                            // it.
                            auto r = std::make_shared<testRunner>(m, fset, ignores, cfg, ev, lim, ver);
                            r->init();
                            return r;
                          });
  });
}

// A test edits raw, calls Start, and then changes the configuration only through Commit. TearDown
// also copes with a test that never started the model or has already ended it.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTestFactory();
    stdfs::create_directories(tmp.Join("data"));
    // A fatal assertion here skips the test body, but gtest still runs TearDown, which is why that
    // checks ll_ and the futures before using them.
    auto be = db::backend::OpenLevelDB(tmp.Join("data/index-v0.14.0.db"), config::TuningSmall);
    ASSERT_TRUE(be) << be.error().Text();
    auto ll = db::NewLowlevel(*be, hub.ev);
    ASSERT_TRUE(ll) << ll.error().Text();
    ll_ = *ll;
    auto [loc, locErr] = locations::CreateLocations(tmp.Join("home"), tmp.Join("config"), tmp.Join("data"));
    ASSERT_FALSE(locErr) << locErr->Text();
    loc_ = *loc;
    raw = config::New(TestDev(1));
    raw.Devices.push_back(Device(2));
    raw.Devices.push_back(Device(3));
  }
  void TearDown() override {
    // The teardown order follows who uses what: the model stops first, then the configuration
    // wrapper it reads, then the model object goes, and the database it was given is closed last.
    Stop();
    if (wserved.valid()) {
      wcancel_();
      (void)wserved.get();
    }
    m.reset();
    if (ll_) (void)ll_->Close();
  }
  config::DeviceConfiguration Device(uint8_t b) {
    config::DeviceConfiguration d;
    d.DeviceID = TestDev(b);
    d.Name = "dev" + std::to_string(b);
    return d;
  }
  config::FolderConfiguration Folder(const std::string& id, std::vector<uint8_t> devices = {2}) {
    config::FolderConfiguration f;
    f.ID = id;
    f.Label = "Label " + id;
    f.Path = tmp.Join("folders/" + id);
    f.FilesystemType = fs::FilesystemTypeBasic;
    f.MarkerName = std::string(config::DefaultMarkerName);
    f.RescanIntervalS = 0;
    f.ScanProgressIntervalS = -1;
    for (auto b : devices) {
      config::FolderDeviceConfiguration fd;
      // Only the listed peers are entered; our own device is not added here.
      fd.DeviceID = TestDev(b);
      f.Devices.push_back(fd);
    }
    return f;
  }
  // Prepares raw, makes and serves the model, waits for its start.
  void Start() {
    // ASSERT macros need a void function and leave only that function, so a failure in Start does
    // not by itself end the calling test.
    ASSERT_TRUE(raw.prepare(TestDev(1)));
    wrapper = config::Wrap(tmp.Join("config/config.xml"), raw, TestDev(1), hub.ev);
    auto [wctx, wcancel] = base::WithCancel(base::Background());
    wcancel_ = wcancel;
    // The context is captured by value, so the task keeps its own handle after Start returns.
    wserved = std::async(std::launch::async, [this, c = wctx] { return wrapper->Serve(c); });
    m = NewModel(wrapper, TestDev(1), "zidov", "v1.17.0", ll_,
                 {tmp.Join("data/index-v0.14.0.db"), tmp.Join("config/config.xml")}, hub.ev, loc_);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    served = std::async(std::launch::async, [this, c = ctx] { return m->Serve(c); });
    ASSERT_TRUE(m->started().WaitFor(10s)) << "the model did not start its folders";
  }
  base::Status Stop() {
    // The future is invalid before Start and again after Stop or Ended has taken its result, so a
    // further call returns Ok without cancelling anything.
    if (!served.valid()) return base::Ok();
    cancel_();
    if (served.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the model did not stop";
      // A future from std::async blocks in its destructor until the task ends, so carrying on
      // after the failure would hang the test run.
      std::abort();
    }
    return served.get();
  }
  // Changes the configuration and waits for the model's commit; false once
  // a commit asked for a restart.
  bool Commit(const std::function<void(config::Configuration&)>& change) {
    auto w = wrapper->Modify(change);
    EXPECT_TRUE(w) << w.error().Text();
    // Modify only hands back a waiter; without this wait a test could look at the model before it
    // has seen the change.
    if (w) (*w)->Wait();
    return !wrapper->RequiresRestart();
  }
  // The model's own end (a fatal error), without a cancel.
  base::Status Ended() {
    if (served.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the model did not end";
      std::abort();
    }
    // Taking the result invalidates the future, which makes the Stop in TearDown a no-op.
    return served.get();
  }
  std::string RunnerState(const std::string& folder) { return std::get<0>(m->State(folder)); }

  // Members are destroyed in reverse order, so the directory and the hub, declared first, outlive
  // the database, wrapper and model that use them.
  TempDir tmp;
  Hub hub;
  std::shared_ptr<db::Lowlevel> ll_;
  locations::LocationDirs loc_;
  config::Configuration raw;
  config::WrapperPtr wrapper;
  std::future<base::Status> wserved;
  base::CancelFunc wcancel_;
  modelPtr m;
  std::future<base::Status> served;
  base::CancelFunc cancel_;
};

}  // namespace talvorine::model::testing
