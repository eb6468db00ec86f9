// The sync engines of real application instances: their folders and URLs by
// role, lazy creation, failures and retries, stops from the instance and by
// the engines themselves, the REST handler, and the storage's two engines
// syncing a tree over the pipe between them.
#include "app/zidovservice.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/request.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/talvorine/app.h"
#include "talvorine/lib/talvorine/utils.h"
#include "talvorine/lib/util/url.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "zidov/manager.h"
#include "zidov/settings.h"

namespace quillora::app {
namespace {

namespace fsys = std::filesystem;
namespace td = tests::testdevice;
namespace tv = talvorine;
using namespace std::chrono_literals;

// Default bound for Eventually and for the wait on the creation hook. Engine starts and stops that
// may take longer pass 60 s of their own.
constexpr base::Duration kBound = 10s;

// mkdtemp replaces the X characters in place, so it needs a writable string of our own. An empty
// result means the directory could not be made.
std::string Temp(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// Only the nine permission bits are returned. A file that cannot be looked at gives 0, so a
// comparison with 0600 fails for a missing file too.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Polls every 10 ms. The condition is tested before the deadline, so it runs at least once, and a
// slow condition can make the wait longer than the bound.
bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An application instance on loopback without a cloud, its folders below a
// temporary directory.
struct Instance {
  // Declared before the resolver because members are initialized in this order and the resolver is
  // built from dir.
  std::string dir = Temp("zidovsvc");
  td::PathResolverDouble resolver{dir};
  std::unique_ptr<AppBase> app;
  explicit Instance(api::DeviceType type, ZidovOptions z = {}, base::Clock* clock = nullptr) {
    AppBaseOptions o =
        e2e::LocalOptions(dir, &resolver, type == api::DeviceType::DeviceTypeShare ? "NAS1" : "PC1", type);
    o.zidov = std::move(z);
    o.clock = clock;
    auto a = NewAppBase(std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    // On failure app stays null and the constructor still returns, so a test has to assert app,
    // and then Zidov(), before it calls Z().
    if (a) app = std::move(*a);
  }
  // The order matters: the engines keep their files below dir, so the application is closed and
  // destroyed before the tree is removed. The result of Close is ignored because several tests
  // have already closed the application themselves.
  ~Instance() {
    if (app) (void)app->Close();
    app.reset();
    std::filesystem::remove_all(dir);
  }
  zidovService& Z() { return *app->Zidov(); }
  std::string Root() { return resolver.BisyncRoot(); }
};

TEST(Zidov, FoldersAndURLsByRole) {
  {
    Instance client(api::DeviceType::DeviceTypeUser);
    ASSERT_TRUE(client.app && client.app->Zidov());
    EXPECT_EQ(client.Z().Slot(0).uri, "quil2://endpoint.PC1.0");
    // A user device has one engine only: the second slot keeps an empty URL, the backup ID is
    // empty and no backup folder appears on disk.
    EXPECT_EQ(client.Z().Slot(1).uri, "");
    EXPECT_EQ(client.app->TalvorineBackupID(), "");
    EXPECT_EQ(client.app->TalvorineID(), client.Z().Slot(0).sID.String());
    EXPECT_FALSE(client.app->TalvorineID().empty());
    for (const char* d : {"zidov-home", "zidov-conf", "zidov-data"}) {
      EXPECT_TRUE(fsys::is_directory(client.Root() + "/" + d)) << d;
    }
    EXPECT_FALSE(fsys::exists(client.Root() + "/backup-conf"));
    EXPECT_EQ(Mode(client.Root() + "/zidov-conf/config.xml"), 0600u);
  }
  Instance storage(api::DeviceType::DeviceTypeShare);
  ASSERT_TRUE(storage.app && storage.app->Zidov());
  EXPECT_EQ(storage.Z().Slot(0).uri, "quil2://share.NAS1.0");
  EXPECT_EQ(storage.Z().Slot(1).uri, "quil2://share.NAS1.1");
  EXPECT_EQ(storage.app->TalvorineBackupID(), storage.Z().Slot(1).sID.String());
  EXPECT_NE(storage.app->TalvorineBackupID(), storage.app->TalvorineID());
  for (const char* d : {"zidov-home", "zidov-conf", "zidov-data", "backup-home", "backup-conf", "backup-data"}) {
    EXPECT_TRUE(fsys::is_directory(storage.Root() + "/" + d)) << d;
  }
  // Both URLs are the instance's in the manager: a dial from either reaches
  // its own checks, not "invalid app".
  for (const char* from : {"quil2://share.NAS1.0", "quil2://share.NAS1.1"}) {
    auto u = tv::util::ParseURL("quil2://share.NAS1.1");
    // The dialled ID is a default DeviceID, which belongs to neither engine. The dial therefore
    // gets as far as the ID comparison and fails there, which shows that the URL itself was found.
    auto r = zidov::Mgr().Dial(base::Background(), from, tv::protocol::DeviceID(), *u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "id not matched") << from;
  }
  // No folder: no engine until it is needed, then the same one.
  EXPECT_EQ(storage.Z().Slot(0).sapp, nullptr);
  auto a = storage.Z().getOrCreate(0);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = storage.Z().getOrCreate(0);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->MyID(), storage.Z().Slot(0).sID);
}

// A plain file at the database path makes the creation fail. Once it is gone the very next call
// succeeds, with no delay in between, unlike an engine that ran and then failed.
TEST(Zidov, ACreationThatFailsIsTriedAgain) {
  Instance storage(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(storage.app && storage.app->Zidov());
  const std::string db = storage.Z().Slot(0).locs->Get(tv::locations::Database);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // engine tries to open its database.
  std::ofstream(db) << "in the way";
  auto failed = storage.Z().getOrCreate(0);
  ASSERT_FALSE(failed.has_value());
  fsys::remove(db);
  auto a = storage.Z().getOrCreate(0);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
}

// Close while an engine is being made: the creation ends, sees the stop and
// ends its engine; nothing runs after Close, so the database opens.
TEST(Zidov, CloseDuringACreationLeavesNoEngine) {
  std::promise<void> entered, release;
  // The hook is stored in a copyable function object, so it captures a shared future; a plain
  // future can only be moved.
  auto released = release.get_future().share();
  ZidovOptions z;
  z.before_create = [&entered, released](int) {
    // A second set_value on the same promise would throw, so the call made after Close has to be
    // refused before it gets to this hook.
    entered.set_value();
    released.wait();
  };
  Instance client(api::DeviceType::DeviceTypeUser, z);
  ASSERT_TRUE(client.app && client.app->Zidov());
  auto creating = std::async(std::launch::async, [&] { return client.Z().getOrCreate(0); });
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
  auto closing = std::async(std::launch::async, [&] { return client.app->Close(); });
  // The creation is released only after the stop has been seen. Released earlier, it could finish
  // before Close began, and the test would no longer cover the overlap.
  ASSERT_TRUE(Eventually([&] { return client.Z().Stopping(); }));
  EXPECT_EQ(closing.wait_for(20ms), std::future_status::timeout) << "Close waits for the creation";
  release.set_value();
  ASSERT_EQ(creating.wait_for(60s), std::future_status::ready);
  auto r = creating.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "zidov stopped");
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  auto again = client.Z().getOrCreate(0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "zidov stopped");
  auto be = tv::app::OpenDBBackend(client.Z().Slot(0).locs->Get(tv::locations::Database), tv::config::TuningAuto);
  ASSERT_TRUE(be.has_value()) << be.error().Text();
  EXPECT_TRUE((*be)->Close().has_value());
}

// An engine that stops by itself: a restart request brings a new one at
// once, a shutdown none until the process starts again.
TEST(Zidov, EnginesThatStopThemselves) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app && client.app->Zidov());
  auto a = client.Z().getOrCreate(0);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // The raw pointer serves only to tell the engines apart. The result a keeps the first engine
  // alive until the comparison is over, so a new engine cannot be given the same address.
  tv::app::App* first = a->get();
  (void)(*a)->Stop(3);
  std::shared_ptr<tv::app::App> next;
  ASSERT_TRUE(Eventually(
      [&] {
        // The service replaces sapp from the background, so the test reads it under the slot's
        // mutex and copies the shared pointer out.
        std::lock_guard lk(client.Z().Slot(0).mu);
        next = client.Z().Slot(0).sapp;
        return next && next.get() != first;
      },
      60s))
      << "no new engine after a restart request";
  EXPECT_FALSE(next->Error().has_value());
  a->reset();
  (void)next->Stop(0);
  // The service notices the shutdown in its own time, so the call is repeated until it is refused
  // with the final error rather than checked once.
  ASSERT_TRUE(Eventually([&] {
    auto r = client.Z().getOrCreate(0);
    return !r.has_value() && r.error().Text() == "zidov stopped";
  })) << "a shut-down engine is not made again";
  auto h = client.app->GetTalvorineHandler();
  ASSERT_FALSE(h.has_value()) << "the stopped engine's handler is not handed out";
  EXPECT_EQ(h.error().Text(), "not ready");
}

// After an error the engine is made again at the first use 60 s later.
TEST(Zidov, AnEngineThatFailedIsMadeAgainAfterTheDelay) {
  // Declared before the instance, so it is destroyed after it; the instance keeps using the
  // pointer until it is closed.
  base::ManualClock clock;
  Instance client(api::DeviceType::DeviceTypeUser, {}, &clock);
  ASSERT_TRUE(client.app && client.app->Zidov());
  auto a = client.Z().getOrCreate(0);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  (*a)->DB()->ReportFatal(base::Error("disk on fire"));
  EXPECT_EQ((*a)->Wait(), 1);
  a->reset();
  // Wait returning says only that the engine has ended. The slot must be empty as well before the
  // next call, or that call could still be handed the dead engine.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(client.Z().Slot(0).mu);
    return client.Z().Slot(0).sapp == nullptr;
  }));
  // The refusal during the delay carries the text of the error that ended the engine, so the
  // caller learns the cause.
  auto early = client.Z().getOrCreate(0);
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().Text().find("disk on fire"), std::string::npos) << early.error().Text();
  // At 59 s the call is still refused; one second more makes 60 s and it succeeds. This also shows
  // that a refused call does not start the delay over, or the call at 60 s would be refused too.
  clock.Advance(59s);
  EXPECT_FALSE(client.Z().getOrCreate(0).has_value());
  clock.Advance(1s);
  auto again = client.Z().getOrCreate(0);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE((*again)->Error().has_value());
}

TEST(Zidov, TheRestHandlerOfTheMainEngine) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app && client.app->Zidov());
  auto before = client.app->GetTalvorineHandler();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Text(), "not ready");
  ASSERT_TRUE(client.Z().getOrCreate(0).has_value());
  // A Result needs a value or an error from the start, so it begins as a failure. The handler may
  // become available a little after getOrCreate returns, hence the polling.
  base::Result<api::HttpHandler> h = base::Fail("none");
  ASSERT_TRUE(Eventually([&] { return (h = client.app->GetTalvorineHandler()).has_value(); }));
  // The request is built by hand and passed straight to the handler, with no socket between. The
  // unknown path gives 404, yet the answer must still carry the engine's ID, which shows which
  // engine produced it.
  httpserver::Request r;
  r.method = "GET";
  r.target = r.path = r.raw_path = "/no/such/page";
  r.host = "127.0.0.1:8896";
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString("");
  httpserver::ResponseRecorder w;
  (*h)(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Header().Get("X-Talvorine-ID"), client.app->TalvorineID());
}

TEST(Zidov, TheFirstClusterLoadRunsUntilOneSucceeds) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app && client.app->Zidov());
  int calls = 0;
  client.Z().reload_endpoint = [&calls]() -> base::Status {
    return ++calls == 1 ? base::Fail("cloud away") : base::Ok();
  };
  client.Z().reload_storage = [] { return base::Fail("not this role"); };
  // The first round fails and leaves calls at 1, the second succeeds at 2, and the third must not
  // load again, so 2 is the final count. Passing false selects the endpoint load; the storage load
  // would only fail.
  for (int i = 0; i < 3; i++) client.Z().ReloadFirst(false);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(client.Z().ReloadInited());
}

// Many tasks ask for the engine while the instance closes: each gets the
// one engine or "zidov stopped", and nothing runs after Close.
TEST(Zidov, CreationsFromManyTasksAndACloseAmongThem) {
  Instance client(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(client.app && client.app->Zidov());
  std::mutex mu;
  std::set<tv::app::App*> engines;
  std::atomic<int> stopped{0}, other{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Task 0 closes the application before its eleventh request, so its requests 10 to 19 all
        // come after Close returned. Those ten must be refused, which is where the lower bound of
        // 10 below comes from.
        if (t == 0 && i == 10) (void)client.app->Close();
        auto r = client.Z().getOrCreate(0);
        if (r) {
          std::lock_guard lk(mu);
          engines.insert(r->get());
        } else if (r.error().Text() == "zidov stopped") {
          stopped++;
        } else {
          other++;
        }
      }
    });
  }
  for (auto& th : tasks) th.join();
  // The set is empty when Close wins before any creation ends, so one engine is the upper limit
  // and not the exact count. The stored pointers are only counted, never followed.
  EXPECT_LE(engines.size(), 1u);
  EXPECT_GE(stopped.load(), 10);
  EXPECT_EQ(other.load(), 0);
  auto be = tv::app::OpenDBBackend(client.Z().Slot(0).locs->Get(tv::locations::Database), tv::config::TuningAuto);
  ASSERT_TRUE(be.has_value()) << be.error().Text();
  EXPECT_TRUE((*be)->Close().has_value());
}

// The same seed gives the same bytes on each run. Whole groups of 8 bytes are filled and a
// remainder stays zero: n = 20 gives 16 random bytes and 4 zeros. The sizes used here are
// multiples of 8.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A file that cannot be opened gives an empty string, which no hex digest equals, so a file that
// has not arrived yet counts as different.
std::string FileSum(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return tv::sha256::Hex(tv::sha256::SumSHA256(ss.str()));
}

// The storage's main engine and its backup, configured by hand as the
// cluster loads will: the backup keeps a receive-only copy of the main
// engine's folder, reached over the pipe between the two instances.
TEST(Zidov, TheStoragesTwoEnginesSyncATreeOverThePipe) {
  Instance storage(api::DeviceType::DeviceTypeShare);
  ASSERT_TRUE(storage.app && storage.app->Zidov());
  zidovApp& main = storage.Z().Slot(0);
  zidovApp& backup = storage.Z().Slot(1);
  const std::string src = storage.dir + "/photos", dst = storage.dir + "/photos-backup";
  fsys::create_directories(src);
  fsys::create_directories(dst);
  std::map<std::string, std::string> want;
  // Eight files of 2 << 20 bytes make 16 MiB. Odd numbers go below deep/dir so that folders are
  // synced as well, and each file has its own seed (300 to 307), so one file's content cannot pass
  // for another's.
  for (int i = 0; i < 8; i++) {
    std::string data = RandomBytes(2 << 20, 300 + i);
    std::string rel = (i % 2 ? "deep/dir/f" : "f") + std::to_string(i);
    fsys::create_directories(fsys::path(src + "/" + rel).parent_path());
    std::ofstream(src + "/" + rel, std::ios::binary) << data;
    want[rel] = tv::sha256::Hex(tv::sha256::SumSHA256(data));
  }
  // Runs once for each direction, before either engine exists, so both start with the finished
  // configuration. Each side is given the other's ID and URL, while the folder ID is the same on
  // both, as that is what joins the two copies.
  auto configure = [](zidovApp& self, zidovApp& peer, const std::string& path, tv::config::FolderType type) {
    auto w = self.cfg->Modify([&](tv::config::Configuration& c) {
      // A dial that comes before the other engine is up fails; a short interval has it repeated
      // after a second.
      c.Options.ReconnectIntervalS = 1;
      tv::config::DeviceConfiguration d = c.Defaults.Device;
      d.DeviceID = peer.sID;
      d.Name = "peer";
      d.Addresses = {peer.uri};
      c.Devices.push_back(d);
      for (auto& dev : c.Devices) dev.Paused = false;
      auto f = c.Defaults.Folder.Copy();
      f.ID = "folder-1";
      f.Path = path;
      f.Type = type;
      // Without a watcher and with an hour between rescans, the sync rests on the scan made at the
      // start. The source files must therefore be written before the engines are created.
      f.FSWatcherEnabled = false;
      f.RescanIntervalS = 3600;
      f.Devices.clear();
      for (const auto& id : {self.sID, peer.sID}) {
        tv::config::FolderDeviceConfiguration fd;
        fd.DeviceID = id;
        f.Devices.push_back(fd);
      }
      c.Folders.push_back(f);
    });
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    (*w)->Wait();
  };
  configure(main, backup, src, tv::config::FolderTypeSendReceive);
  configure(backup, main, dst, tv::config::FolderTypeReceiveOnly);
  ASSERT_TRUE(storage.Z().getOrCreate(0).has_value());
  ASSERT_TRUE(storage.Z().getOrCreate(1).has_value());
  bool done = false;
  // At most 1800 rounds with 100 ms between them, 180 s without the time spent hashing. Within a
  // round the first difference ends the hashing, because done is tested before FileSum is called.
  for (int i = 0; i < 1800 && !done; i++) {
    done = true;
    for (const auto& [rel, sum] : want) done = done && FileSum(dst + "/" + rel) == sum;
    if (!done) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(done) << "the backup did not receive the 16 MiB tree within 180 s";
  // Both engines must have let go of their databases before the loop below opens them again.
  ASSERT_TRUE(storage.app->Close());
  for (zidovApp* s : {&main, &backup}) {
    auto be = tv::app::OpenDBBackend(s->locs->Get(tv::locations::Database), tv::config::TuningAuto);
    ASSERT_TRUE(be.has_value()) << s->uri << ": " << be.error().Text();
    EXPECT_TRUE((*be)->Close().has_value());
  }
}

}  // namespace
}  // namespace quillora::app
