// The folder-sync routes: the speed calculator on a manual clock, path
// conflicts by whole elements, the versions directory's listing and walk,
// the photo-path file, and the route table over a real client instance on
// the fake cloud whose main engine holds one sync folder.
#include "app/zidovroutes.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "app/photosync.h"
#include "app/zidovclusters.h"
#include "app/zidovservice.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/zidov.qpb.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "zidov/meta.h"

namespace quillora::app {
namespace zidovroutes_test {
namespace {

namespace fsys = std::filesystem;
namespace cfgns = talvorine::config;
namespace dt = device::testing;
using nlohmann::json;
using namespace std::chrono_literals;

DeviceID ID(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return DeviceID(b);
}

// --- Speed calculator.

TEST(ZidovConnCalc, SpeedsOverWholeSecondsNeverNegativeAndForgottenAfterFiveMinutes) {
  zidovConnCalc c;
  const base::TimePoint t0(std::chrono::seconds(1700000000));
  struct Step {
    const char* key;
    int64_t in, out;
    base::Duration after;
    int64_t wantIn, wantOut;
  } steps[] = {
      {"d1", 1000, 500, 0s, 0, 0},                   // first report
      {"d1", 3000, 1500, 2s, 1000, 500},             // 2 s later
      {"d1", 4000, 1500, 2500ms, 500, 0},             // fraction dropped: 2 s
      {"d1", 100, 100, 0s, 0, 0},                     // counters went down; same time counts 1 s
      {"d2", 9, 9, 0s, 0, 0},                         // its own entry
      {"d2", 19, 9, 0s, 10, 0},                       // no time passed: 1 s
  };
  base::TimePoint at = t0;
  for (const auto& s : steps) {
    at += s.after;
    auto [in, out] = c.getConnectionSpeed(s.key, s.in, s.out, at);
    EXPECT_EQ(in, s.wantIn) << s.key << " " << s.in;
    EXPECT_EQ(out, s.wantOut) << s.key << " " << s.in;
  }
  EXPECT_EQ(c.Entries(), 2u);
  // After 301 s without a report the entries go at the next clean-up, and
  // the first report after them starts from zero again.
  at += 301s;
  auto [in, out] = c.getConnectionSpeed("TOTAL", 1, 1, at);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(c.Entries(), 1u);
  auto again = c.getConnectionSpeed("d1", 1 << 20, 0, at + 1s);
  EXPECT_EQ(again.first, 0);
}

// --- Path conflicts over real configuration wrappers.

struct Served {
  std::string dir = dt::TempDir("zidovroutes-cfg");
  cfgns::WrapperPtr w;
  std::thread serving;
  base::CancelFunc cancel;
  explicit Served(const DeviceID& me) {
    w = cfgns::Wrap(dir + "/config.xml", cfgns::New(me), me, talvorine::events::NewLogger());
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)w->Serve(ctx); });
  }
  ~Served() {
    cancel();
    serving.join();
    fsys::remove_all(dir);
  }
  void AddFolder(const std::string& id, const std::string& path) {
    auto waiter = w->Modify([&](cfgns::Configuration& c) {
      cfgns::FolderConfiguration f = w->DefaultFolder();
      f.ID = id;
      f.Path = path;
      c.Folders.push_back(f);
    });
    ASSERT_TRUE(waiter);
    (*waiter)->Wait();
  }
};

int64_t CodeOf(const base::Status& st) {
  if (st) return 0;
  if (st.error().Is(ErrZidovFolderIsChild())) return -1012;
  if (st.error().Is(ErrZidovFolderIsParent())) return -1011;
  return 1;
}

TEST(ZidovPathConflict, WholeElementsDecideAndTheSamePathIsAChild) {
  Served main(ID(1)), backup(ID(2));
  main.AddFolder("folder-1", "/srv/a/b");
  backup.AddFolder("folder-2", "/srv/backup/x");
  struct Case {
    const char* path;
    bool withBackup;
    int64_t want;
  } cases[] = {
      {"/srv/a/bc", false, 0},        // a sibling whose name only starts alike
      {"/srv/a/b", false, -1012},     // the same folder
      {"/srv/a/b/", false, -1012},    // the same, cleaned
      {"/srv/a/b/c/d", false, -1012}, // inside
      {"/srv/a", false, -1011},       // above
      {"/srv/a/", false, -1011},
      {"/srv/ab", false, 0},
      {"/srv/backup/x/y", false, 0},  // the backup's folders only when asked
      {"/srv/backup/x/y", true, -1012},
      {"/srv/backup", true, -1011},
      {"/srv/backup/xy", true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(checkPathConflict(c.path, *main.w, c.withBackup ? backup.w.get() : nullptr)), c.want) << c.path;
  }
}

// --- The versions directory.

void Touch(const std::string& path, const std::string& content, int64_t mtime) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path) << content;
  struct utimbuf t {mtime, mtime};
  ::utime(path.c_str(), &t);
}

base::TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return base::TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

TEST(ZidovVersions, ListedNewestFirstDirectoriesFirstInNaturalOrder) {
  const std::string dir = dt::TempDir("zidovroutes-ver");
  const std::string v = dir + "/.tvversions";
  Touch(v + "/doc~20240101-100000.txt", "1", 1000);
  Touch(v + "/doc~20240301-100000.txt", "333", 3000);
  Touch(v + "/doc~20240201-100000.txt", "22", 2000);
  Touch(v + "/plain.bin", "p", 1700000123);
  Touch(v + "/bad~2024XX01-100000.txt", "b", 5);  // a tag that is no date
  Touch(v + "/10 sub/a~20240101-000000.txt", "a", 7);
  Touch(v + "/9 sub/b~20240101-000000.txt", "b", 7);
  Touch(v + "/2.txt", "2", 9);
  Touch(v + "/10.txt", "10", 9);
  auto list = zidovRetrieveVersion(v, "");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.Name + (e.Dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"9 sub/", "10 sub/", "2.txt", "10.txt", "doc.txt", "plain.bin"}));
  const auto& doc = (*list)[4];
  ASSERT_EQ(doc.Versions.size(), 3u);
  EXPECT_EQ(doc.Versions[0].VersionTime, Local(2024, 3, 1, 10, 0, 0));
  EXPECT_EQ(doc.Versions[0].Size, 3);
  EXPECT_EQ(doc.Versions[2].VersionTime, Local(2024, 1, 1, 10, 0, 0));
  EXPECT_EQ(doc.Path, "doc.txt");
  // Without a tag the modification time is the version time.
  EXPECT_EQ((*list)[5].Versions.at(0).VersionTime, base::TimePoint(std::chrono::seconds(1700000123)));
  // A subdirectory, and paths that climb out.
  auto sub = zidovRetrieveVersion(v, "10 sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].Path, "10 sub/a.txt");
  for (const char* bad : {"..", "../..", "10 sub/../../x", "/../etc"}) {
    EXPECT_FALSE(zidovRetrieveVersion(v, bad)) << bad;
    EXPECT_FALSE(zidovWalkVersion(v, bad)) << bad;
  }
  EXPECT_FALSE(zidovRetrieveVersion(v, "missing"));
  // The walk: every kept file by its untagged path, and the choice.
  auto walk = zidovWalkVersion(v, "");
  ASSERT_TRUE(walk) << walk.error().Text();
  EXPECT_EQ(walk->count("doc.txt"), 1u);
  EXPECT_EQ(walk->count("10 sub/a.txt"), 1u);
  EXPECT_EQ(walk->count("bad~2024XX01-100000.txt") + walk->count("bad.txt"), 0u);
  const auto& vs = walk->at("doc.txt");
  EXPECT_EQ(zidovFindDirTime("oldest", vs), Local(2024, 1, 1, 10, 0, 0));
  EXPECT_EQ(zidovFindDirTime("newest", vs), Local(2024, 3, 1, 10, 0, 0));
  EXPECT_EQ(zidovFindDirTime("anything", vs), Local(2024, 3, 1, 10, 0, 0));
  fsys::remove_all(dir);
}

// Links in the versions directory never lead a listing or a restore walk
// out of it: one pointing outside fails to list and walks to nothing, one
// inside is followed for a listing; a link is never walked into.
TEST(ZidovVersions, LinksLeadingOutAreRefused) {
  const std::string dir = dt::TempDir("zidovroutes-links");
  const std::string v = dir + "/f/.tvversions";
  Touch(v + "/sub/k~20240101-100000.txt", "k", 1000);
  Touch(dir + "/secret/passwd~20240101-100000", "s", 1000);
  fsys::create_directory_symlink(dir + "/secret", v + "/out");
  fsys::create_directory_symlink("../../secret", v + "/sub/up");
  fsys::create_directory_symlink("sub", v + "/in");
  for (const char* rel : {"out", "sub/up", "out/.", "in/up"}) {
    EXPECT_FALSE(zidovRetrieveVersion(v, rel)) << rel;
    auto w = zidovWalkVersion(v, rel);
    EXPECT_TRUE(!w || w->empty()) << rel;
  }
  auto in = zidovRetrieveVersion(v, "in");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->size(), 2u);  // k.txt and the link "up", not what it names
  auto all = zidovWalkVersion(v, "");
  ASSERT_TRUE(all) << all.error().Text();
  std::set<std::string> keys;
  for (const auto& [k, _] : *all) keys.insert(k);
  EXPECT_EQ(keys, std::set<std::string>{"sub/k.txt"});
  fsys::remove_all(dir);
}

// --- The photo-path file.

TEST(PhotoSync, ChangesReportedAndTheFileWrittenOwnerOnly) {
  const std::string dir = dt::TempDir("zidovroutes-photo");
  const std::string file = dir + "/search/photosync.bin";
  auto photos = [&](const std::string& user) {
    auto r = GetPhotoSyncPaths(file);
    EXPECT_TRUE(r);
    auto it = r->UserSync.find(user);
    return it == r->UserSync.end() ? std::vector<std::string>{} : it->second->Photos;
  };
  using Ops = std::vector<DevicePhotoOps>;
  struct Step {
    const char *path, *phone, *action;
    Ops want;
  } steps[] = {
      {"/d/r/a", "", "add", {{"add", "/d/r/a/"}}},
      {"/d/r/a/", "", "add", {{"add", "/d/r/a/"}}},  // again: no change, still reported
      {"/d/r/b/", "", "add", {{"add", "/d/r/b/"}}},
      {"/d/r/c/", "", "add", {{"add", "/d/r/c/"}}},
      {"/d/r/a/", "", "del", {{"del", "/d/r/a/"}}},
      {"/d/r/zz/", "", "del", {{"del", "/d/r/zz/"}}},  // not there
      {"/d/r/p1/", "phone", "backup", {{"add", "/d/r/p1/"}}},
      {"/d/r/p2/", "phone", "backup", {{"del", "/d/r/p1/"}, {"add", "/d/r/p2/"}}},
      {"/d/r/p2/", "phone", "backup", {{"del", "/d/r/p2/"}, {"add", "/d/r/p2/"}}},
      {"/d/r/x/", "", "rename", {}},
  };
  for (const auto& s : steps) {
    auto r = UpdatePhotoSyncPaths(file, "tok", s.path, s.phone, s.action);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ops, s.want) << s.action << " " << s.path;
  }
  // a/ was replaced by the last one, c/.
  EXPECT_EQ(photos("tok"), (std::vector<std::string>{"/d/r/c/", "/d/r/b/"}));
  EXPECT_EQ(GetPhotoSyncPaths(file)->UserSync.at("tok")->Backups.at("phone"), "/d/r/p2/");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator(dir + "/search")) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(UpdatePhotoSyncPaths(file, "tok", "", "", "add"));
  // An unknown action creates the user's empty entry.
  ASSERT_TRUE(UpdatePhotoSyncPaths(file, "other", "/d/r/", "", "none"));
  EXPECT_TRUE(GetPhotoSyncPaths(file)->UserSync.contains("other"));
  // The answer: null lists for a user without entry; no stats without a
  // file system.
  auto rec = GetPhotoSyncPaths(file);
  EXPECT_EQ(json::parse(PhotoPathsJson(*rec, "nobody", nullptr)),
            json::parse(R"({"result":{"backups":null,"paths":null,"stats":null}})"));
  auto mine = json::parse(PhotoPathsJson(*rec, "tok", nullptr));
  EXPECT_EQ(mine["result"]["paths"], json::parse(R"(["/d/r/c/","/d/r/b/"])"));
  EXPECT_EQ(mine["result"]["backups"], json::parse(R"([{"path":"/d/r/p2/","phoneName":"phone"}])"));
  EXPECT_TRUE(mine["result"]["stats"].is_null());
  // A damaged file is an error, not an empty record.
  std::ofstream(file, std::ios::trunc) << "\xff\xff\xff";
  EXPECT_FALSE(GetPhotoSyncPaths(file));
  fsys::remove_all(dir);
}

// --- The route table over a client instance with one sync folder.

class ZidovRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = dt::StartCloud(e2e::Seed());
    ASSERT_TRUE(cloud_);
    const bool storage = type_ == api::DeviceType::DeviceTypeShare;
    inst_ = std::make_unique<e2e::Instance>(*cloud_, storage ? dt::kStorage : dt::kClient, type_);
    ASSERT_TRUE(inst_->app && inst_->app->Zidov());
    // The cloud's loads are recorded, not made: the folders stay as the
    // test sets them.
    inst_->app->Zidov()->Clusters()->load = [this](bool, int64_t id, int64_t version) {
      std::lock_guard lk(mu_);
      loads_.push_back({id, version});
      return base::Ok();
    };
    auto login = inst_->app->GetUserService()->SessionLogin(dt::kUser, dt::kSession, true);
    ASSERT_TRUE(login) << login.error().Text();
    folder_ = inst_->dir + "/sync";
    fsys::create_directories(folder_ + "/.zidov_data");
    auto& main = inst_->app->Zidov()->Slot(0);
    sdkbase::message::ZidovDevice peer;
    peer.BussinessId = 9;
    peer.DeviceId = "NAS9";
    peer.DeviceName = "nas nine";
    sdkbase::message::ZidovFolder fm;
    fm.ZidovId = 7;
    fm.LatestVersion = 42;
    auto waiter = main.cfg->Modify([&](cfgns::Configuration& c) {
      cfgns::DeviceConfiguration d = main.cfg->DefaultDevice();
      d.DeviceID = ID(9);
      d.Name = "nas nine";
      d.Meta = *zidov::toDeviceMeta(peer);
      c.Devices.push_back(d);
      cfgns::FolderConfiguration f = main.cfg->DefaultFolder();
      f.ID = "folder-7";
      f.Path = folder_;
      f.Meta = *zidov::toFolderMeta(fm);
      f.FSWatcherEnabled = false;
      f.Devices.push_back({main.sID, {}, ""});
      f.Devices.push_back({ID(9), {}, ""});
      c.Folders.push_back(f);
    });
    ASSERT_TRUE(waiter);
    (*waiter)->Wait();
    ASSERT_TRUE(inst_->app->Zidov()->getOrCreate(0));
  }
  void TearDown() override {
    inst_.reset();
    cloud_.reset();
  }
  json Call(const std::string& method, const std::string& path, const json& body = json::object()) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://" + inst_->app->PortAddr().String() + path;
    req.headers.Set("SESSIONID", dt::kSession);
    if (method == "POST") req.body = body.dump();
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return json();
    auto j = json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->body;
    return j;
  }
  cfgns::FolderConfiguration Folder() { return inst_->app->Zidov()->Slot(0).cfg->Folder("folder-7").first; }

  std::vector<std::pair<int64_t, int64_t>> Loads() {
    std::lock_guard lk(mu_);
    return loads_;
  }

  api::DeviceType type_ = api::DeviceType::DeviceTypeUser;
  std::unique_ptr<dt::fc::FakeCloud> cloud_;
  std::unique_ptr<e2e::Instance> inst_;
  std::string folder_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> loads_;  // guarded by mu_
  httpclient::Client http_;
};

TEST_F(ZidovRoutes, StatusConnectionsAndLocalFolders) {
  // A cluster nobody knows: reloaded at once from the cloud, which does not
  // have it either: -1009.
  ASSERT_TRUE(e2e::WaitUntil([&] { return inst_->app->Zidov()->ReloadInited(); }));
  auto missing = Call("POST", "/api/zidov/folder/status/", {{"zidovId", 99}, {"latestVersion", 3}});
  EXPECT_EQ(missing["success"], -1009) << missing.dump();
  EXPECT_EQ(missing["scope"], "device");
  const auto loads = Loads();
  EXPECT_NE(std::find(loads.begin(), loads.end(), std::pair<int64_t, int64_t>{99, 3}), loads.end());
  // An idle folder with no peer connected is "sync-prepare".
  json st;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    st = Call("POST", "/api/zidov/folder/status/", {{"zidovId", 7}});
    return st["result"]["state"] == "sync-prepare";
  })) << st.dump();
  EXPECT_EQ(st["result"]["latestVersion"], 42);
  EXPECT_EQ(st["result"]["inSpeed"], "0B");
  EXPECT_EQ(st["result"]["outSpeed"], "0B");
  EXPECT_TRUE(st["result"].contains("global"));
  EXPECT_FALSE(st["result"].contains("sequence"));
  // Folder connections: the configured peer, not this device, with the
  // numeric keys.
  auto fc = Call("POST", "/api/zidov/folder/connections/", {{"zidovId", 7}});
  ASSERT_EQ(fc["result"]["targets"].size(), 1u) << fc.dump();
  EXPECT_EQ(fc["result"]["targets"][0]["deviceId"], "NAS9");
  EXPECT_EQ(fc["result"]["targets"][0]["deviceBusinessId"], 9);
  EXPECT_FALSE(fc["result"]["targets"][0].contains("connected"));
  EXPECT_EQ(fc["result"]["totalInSpeed"], "0B");
  // Device connections: the own device too, texts only.
  auto dc = Call("GET", "/api/zidov/device/connections/");
  ASSERT_TRUE(dc["result"]["targets"].is_array()) << dc.dump();
  bool sawPeer = false;
  for (const auto& t : dc["result"]["targets"]) {
    EXPECT_FALSE(t.contains("inBytesTotalNum")) << t.dump();
    EXPECT_FALSE(t.contains("speedInNum")) << t.dump();
    sawPeer = sawPeer || t.value("deviceId", "") == "NAS9";
  }
  EXPECT_TRUE(sawPeer) << dc.dump();
  // A folder just added may still be on its first scan; once idle with no
  // peer connected it is "sync-prepare".
  json lf;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    lf = Call("GET", "/api/zidov/local/folders/");
    if (lf["result"].is_array() && lf["result"].size() == 1 && lf["result"][0]["state"] == "sync-prepare") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(lf["result"].size(), 1u) << lf.dump();
  EXPECT_EQ(lf["result"][0]["zidovId"], 7);
  EXPECT_EQ(lf["result"][0]["state"], "sync-prepare") << lf.dump();
  // The client has no backup engine: the backup status is not ready.
  auto bs = Call("POST", "/api/zidov/backup/status/", {{"zidovId", 7}});
  EXPECT_NE(bs["success"], 0) << bs.dump();
}

TEST_F(ZidovRoutes, PauseSettingsRescanAndRemove) {
  auto unknown = Call("POST", "/api/zidov/folder/pause/", {{"zidovId", 5}});
  EXPECT_EQ(unknown["success"], -1009) << unknown.dump();
  EXPECT_FALSE(Call("POST", "/api/zidov/folder/pause/", {{"zidovId", 7}}).contains("success"));
  EXPECT_TRUE(Folder().Paused);
  Call("POST", "/api/zidov/folder/resume/", {{"zidovId", 7}});
  EXPECT_FALSE(Folder().Paused);

  // Without versioning: the type left out, the three default blocks.
  auto rd = Call("POST", "/api/zidov/folder/setting/read/", {{"zidovId", 7}});
  EXPECT_FALSE(rd["result"].contains("versionControl")) << rd.dump();
  EXPECT_EQ(rd["result"]["versionSimple"]["keep"], 5);
  EXPECT_EQ(rd["result"]["versionTrashcan"]["cleanoutDays"], 60);
  EXPECT_EQ(rd["result"]["versionStaggered"]["maxAge"], 15552000);
  EXPECT_EQ(rd["result"]["folderType"], "sendreceive");

  struct Case {
    json body;
    std::string wantType, wantParam, wantValue;
    cfgns::FolderType wantFolderType;
  } cases[] = {
      {{{"versionControl", "simple"}, {"versionSimple", {{"keep", 3}}}, {"folderType", "sendonly"}},
       "simple", "keep", "3", cfgns::FolderTypeSendOnly},
      {{{"versionControl", "staggered"}, {"versionStaggered", {{"maxAge", 0}, {"versionsPath", "v"}}},
        {"folderType", "receiveonly"}},
       "staggered", "maxAge", "31536000", cfgns::FolderTypeReceiveOnly},
      {{{"versionControl", "trashcan"}, {"versionTrashcan", {{"cleanoutDays", 9}}}, {"folderType", "odd"}},
       "trashcan", "cleanoutDays", "9", cfgns::FolderTypeSendReceive},
      // "external" on a folder without an external versioner: off.
      {{{"versionControl", "external"}}, "", "", "", cfgns::FolderTypeSendReceive},
      {{{"versionControl", "whatever"}}, "", "", "", cfgns::FolderTypeSendReceive},
  };
  for (auto c : cases) {
    c.body["zidovId"] = 7;
    c.body["rescanIntervalS"] = 77;
    auto w = Call("POST", "/api/zidov/folder/setting/write/", c.body);
    EXPECT_FALSE(w.contains("success")) << w.dump();
    auto f = Folder();
    EXPECT_EQ(f.Versioning.Type, c.wantType) << c.body.dump();
    if (!c.wantParam.empty()) {
      EXPECT_EQ(f.Versioning.Params[c.wantParam], c.wantValue) << c.body.dump();
    }
    EXPECT_EQ(f.Type, c.wantFolderType) << c.body.dump();
    EXPECT_EQ(f.RescanIntervalS, 77);
  }
  // The round trip: what was written reads back.
  Call("POST", "/api/zidov/folder/setting/write/",
       {{"zidovId", 7}, {"versionControl", "staggered"}, {"versionStaggered", {{"maxAge", 123}, {"versionsPath", "vp"}}}});
  rd = Call("POST", "/api/zidov/folder/setting/read/", {{"zidovId", 7}});
  EXPECT_EQ(rd["result"]["versionControl"], "staggered");
  EXPECT_EQ(rd["result"]["versionStaggered"]["maxAge"], 123);
  EXPECT_EQ(rd["result"]["versionStaggered"]["versionsPath"], "vp");

  // A versions folder stays inside the sync folder; one elsewhere (where
  // the engine would write and clean files) is refused and changes nothing.
  const std::string folderPath = Folder().Path;
  struct VersionsCase {
    std::string path;
    bool taken;
  } vcases[] = {
      {"keep/old", true},
      {"a/../b", true},
      {folderPath + "/.kept", true},
      {"/vp", false},
      {"/etc", false},
      {"../out", false},
      {"a/../../out", false},
      {".", false},
      {folderPath, false},
      {folderPath + "/../out", false},
      {folderPath + "x/v", false},
  };
  for (const auto& vc : vcases) {
    auto before = Folder().Versioning;
    auto w = Call("POST", "/api/zidov/folder/setting/write/",
                  {{"zidovId", 7},
                   {"versionControl", "staggered"},
                   {"versionStaggered", {{"maxAge", 5}, {"versionsPath", vc.path}}}});
    if (vc.taken) {
      EXPECT_FALSE(w.contains("success")) << vc.path << " " << w.dump();
      EXPECT_EQ(Folder().Versioning.FSPath, vc.path);
    } else {
      EXPECT_TRUE(w.contains("success") && w["success"] != 0) << vc.path << " " << w.dump();
      EXPECT_EQ(Folder().Versioning.FSPath, before.FSPath) << vc.path;
      EXPECT_EQ(Folder().Versioning.Params, before.Params) << vc.path;
    }
  }

  // A folder's own external versioner survives a write naming "external",
  // and no write sets its command.
  auto& main = inst_->app->Zidov()->Slot(0);
  auto waiter = main.cfg->Modify([](cfgns::Configuration& c) {
    for (auto& f : c.Folders) {
      f.Versioning.Type = "external";
      f.Versioning.Params["command"] = "/usr/local/bin/keep %FILE_PATH%";
    }
  });
  ASSERT_TRUE(waiter);
  (*waiter)->Wait();
  Call("POST", "/api/zidov/folder/setting/write/",
       {{"zidovId", 7}, {"versionControl", "external"}, {"versionSimple", {{"keep", 1}}}});
  EXPECT_EQ(Folder().Versioning.Type, "external");
  EXPECT_EQ(Folder().Versioning.Params["command"], "/usr/local/bin/keep %FILE_PATH%");

  EXPECT_FALSE(Call("POST", "/api/zidov/folder/rescan/", {{"zidovId", 7}}).contains("success"));
  EXPECT_EQ(Call("POST", "/api/zidov/folder/rescan/", {{"zidovId", 8}})["success"], -1009);

  // Removing a folder that is not configured succeeds; removing ours drops it.
  EXPECT_FALSE(Call("POST", "/api/zidov/folder/removing/", {{"zidovId", 8}}).contains("success"));
  EXPECT_FALSE(Call("POST", "/api/zidov/folder/removing/", {{"zidovId", 7}}).contains("success"));
  EXPECT_FALSE(main.cfg->Folder("folder-7").second);
}

TEST_F(ZidovRoutes, VersionsListedAndRestoredAndRecentChanges) {
  // Restores go through the folder's versioner.
  auto w = Call("POST", "/api/zidov/folder/setting/write/",
                {{"zidovId", 7}, {"versionControl", "simple"}, {"versionSimple", {{"keep", 5}}}});
  ASSERT_FALSE(w.contains("success")) << w.dump();
  const std::string v = folder_ + "/.tvversions";
  Touch(v + "/doc~20240101-100000.txt", "old", 1000);
  Touch(v + "/doc~20240301-100000.txt", "new", 3000);
  Touch(v + "/sub/in~20240101-100000.txt", "in-old", 1000);
  Touch(v + "/sub/in~20240201-100000.txt", "in-new", 2000);
  Touch(folder_ + "/doc.txt", "current", 4000);
  auto list = Call("POST", "/api/zidov/version/list/", {{"zidovId", 7}});
  ASSERT_EQ(list["result"].size(), 2u) << list.dump();
  EXPECT_EQ(list["result"][0]["fileType"], "dir");
  EXPECT_TRUE(list["result"][0]["versions"].is_null());
  const auto& doc = list["result"][1];
  EXPECT_EQ(doc["name"], "doc.txt");
  ASSERT_EQ(doc["versions"].size(), 2u);
  const int64_t newest = std::chrono::duration_cast<std::chrono::milliseconds>(
                             Local(2024, 3, 1, 10, 0, 0).time_since_epoch()).count();
  EXPECT_EQ(doc["versions"][0]["versionTime"], std::to_string(newest));
  // The same instant in UTC+8, whatever the zone here.
  std::time_t secs = newest / 1000 + 8 * 3600;
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &utc);
  EXPECT_EQ(doc["versions"][0]["versionStr"], want);
  EXPECT_EQ(doc["versions"][0]["size"], "3");
  EXPECT_EQ(Call("POST", "/api/zidov/version/list/", {{"zidovId", 7}, {"path", "../.."}})["success"], -10000);
  EXPECT_EQ(Call("POST", "/api/zidov/version/list/", {{"zidovId", 70}})["success"], -1009);

  // Restore: items leading out are refused and nothing outside is touched.
  const std::string outside = inst_->dir + "/outside.txt";
  Touch(outside, "keep me", 10);
  auto res = Call("POST", "/api/zidov/version/restore/",
                  {{"zidovId", 7},
                   {"versions",
                    {{{"path", "../outside.txt"}, {"versionTime", std::to_string(newest)}},
                     {{"path", "/etc/passwd"}, {"versionTime", std::to_string(newest)}},
                     {{"path", "../sync/.."}, {"versionDir", "oldest"}},
                     {{"path", "sub"}, {"versionDir", "oldest"}}}}});
  ASSERT_TRUE(res["result"].is_array()) << res.dump();
  std::set<std::string> refused;
  for (const auto& e : res["result"]) refused.insert(e["path"].get<std::string>());
  EXPECT_TRUE(refused.contains("../outside.txt")) << res.dump();
  EXPECT_TRUE(refused.contains("/etc/passwd")) << res.dump();
  EXPECT_FALSE(refused.contains("sub/in.txt")) << res.dump();
  std::ifstream in(outside);
  std::string outsideNow((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(outsideNow, "keep me");
  std::ifstream restored(folder_ + "/sub/in.txt");
  std::string got((std::istreambuf_iterator<char>(restored)), {});
  EXPECT_EQ(got, "in-old");

  // Recent changes: a page size below 1 is refused.
  auto bad = Call("POST", "/api/zidov/device/recentChanges/", {{"zidovId", 7}, {"size", 0}});
  EXPECT_NE(bad["success"], 0) << bad.dump();
  EXPECT_NE(bad.dump().find("invalid size"), std::string::npos) << bad.dump();
  auto page = Call("POST", "/api/zidov/device/recentChanges/", {{"zidovId", 7}, {"size", 1000}});
  EXPECT_TRUE(page["result"].contains("changes")) << page.dump();
  EXPECT_FALSE(page["result"].contains("next")) << page.dump();
}

TEST_F(ZidovRoutes, PrepareRefusesNestedFoldersAndMakesTheMarkerOnce) {
  // The user's roots on this device; a root whose directory holds the sync
  // folder.
  auto* ds = inst_->app->GetDeviceService();
  ASSERT_TRUE(ds);
  auto ex = ds->GetExplorer(dt::kUser);
  ASSERT_TRUE(ex) << ex.error().Text();
  std::string rootName, rootPath;
  for (const auto& [name, r] : (*ex)->RootPaths()) {
    if (!r.AbsPath.empty() && r.AbsPath != "/") {
      rootName = name;
      rootPath = r.AbsPath;
      break;
    }
  }
  if (rootName.empty()) GTEST_SKIP() << "the user has no root directory on this instance";
  fsys::create_directories(rootPath + "/new/inner");
  auto prep = [&](const std::string& rel) {
    return Call("POST", "/api/zidov/folder/prepare/",
                {{"relativePath", "/" + dt::kClient + "/" + rootName + rel}});
  };
  EXPECT_FALSE(prep("/new").contains("success")) << prep("/new").dump();
  EXPECT_TRUE(fsys::is_directory(rootPath + "/new/.zidov_data"));
  EXPECT_FALSE(prep("/new").contains("success"));  // again, before any cluster uses it
  // Once a folder uses it: inside, the same and above are refused.
  auto& main = inst_->app->Zidov()->Slot(0);
  auto waiter = main.cfg->Modify([&](cfgns::Configuration& c) {
    cfgns::FolderConfiguration f = main.cfg->DefaultFolder();
    f.ID = "folder-8";
    f.Path = rootPath + "/new";
    c.Folders.push_back(f);
  });
  ASSERT_TRUE(waiter);
  (*waiter)->Wait();
  EXPECT_EQ(prep("/new")["success"], -1012);
  EXPECT_EQ(prep("/new/inner")["success"], -1012);
  EXPECT_FALSE(fsys::exists(rootPath + "/new/inner/.zidov_data"));
  fsys::create_directories(rootPath + "/newer");
  EXPECT_FALSE(prep("/newer").contains("success"));  // a sibling whose name starts alike
  EXPECT_EQ(prep("")["success"], -1011);
}

TEST_F(ZidovRoutes, RecentChangesPageThroughNext) {
  for (int i = 0; i < 5; ++i) Touch(folder_ + "/c" + std::to_string(i) + ".txt", "x", 1000 + i);
  ASSERT_FALSE(Call("POST", "/api/zidov/folder/rescan/", {{"zidovId", 7}}).contains("success"));
  json all;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    all = Call("POST", "/api/zidov/device/recentChanges/", {{"zidovId", 7}, {"size", 1000}});
    return all["result"]["changes"].size() >= 5;
  })) << all.dump();
  const size_t n = all["result"]["changes"].size();
  // Pages of two, each continuing below the last; "next" only on full pages.
  std::vector<int64_t> seen;
  int64_t from = 0;
  for (size_t page = 0; page < n; ++page) {
    auto p = Call("POST", "/api/zidov/device/recentChanges/", {{"zidovId", 7}, {"size", 2}, {"from", from}});
    const auto& ch = p["result"]["changes"];
    for (const auto& c : ch) seen.push_back(c["eventId"].get<int64_t>());
    if (ch.size() < 2) {
      EXPECT_FALSE(p["result"].contains("next")) << p.dump();
      break;
    }
    ASSERT_TRUE(p["result"].contains("next")) << p.dump();
    from = p["result"]["next"].get<int64_t>();
    EXPECT_EQ(from, ch.back()["eventId"].get<int64_t>());
  }
  std::vector<int64_t> want;
  for (const auto& c : all["result"]["changes"]) want.push_back(c["eventId"].get<int64_t>());
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(std::is_sorted(want.rbegin(), want.rend())) << all.dump();
  // The local device made them; its name or short identity shows.
  EXPECT_FALSE(all["result"]["changes"][0].value("modifedBy", "").empty()) << all.dump();
}

TEST_F(ZidovRoutes, PrepareOnAClientOfAComputerThatIsAlsoAStorage) {
  // The shell answers the other instance's device; prepare refuses before
  // the path is even looked at.
  const_cast<api::AppStaticInfo&>(inst_->app->GetStaticInfo()).LiveOtherDevice = [] { return std::string("NAS1"); };
  auto r = Call("POST", "/api/zidov/folder/prepare/", {{"relativePath", "/nowhere/at/all"}});
  EXPECT_EQ(r["success"], -1014) << r.dump();
  EXPECT_EQ(r["scope"], "device");
}

// The storage role: a backup engine beside the main one.
class ZidovStorageRoutes : public ZidovRoutes {
 protected:
  ZidovStorageRoutes() { type_ = api::DeviceType::DeviceTypeShare; }
};

TEST_F(ZidovStorageRoutes, BackupStatusIdleWithoutSpeedsAndBackupOnlyRemoval) {
  auto* z = inst_->app->Zidov();
  auto& backup = z->Slot(1);
  ASSERT_TRUE(backup.cfg && backup.sID != DeviceID()) << "the storage has no backup engine";
  // The backup engine holds the folder too; the main folder names it as
  // the "LocalBackup" device.
  const std::string backupDir = inst_->dir + "/backupcopy";
  fsys::create_directories(backupDir + "/.zidov_data");
  auto bw = backup.cfg->Modify([&](cfgns::Configuration& c) {
    cfgns::FolderConfiguration f = backup.cfg->DefaultFolder();
    f.ID = "folder-7";
    f.Path = backupDir;
    f.FSWatcherEnabled = false;
    f.Devices.push_back({backup.sID, {}, ""});
    c.Folders.push_back(f);
  });
  ASSERT_TRUE(bw);
  (*bw)->Wait();
  auto& main = z->Slot(0);
  auto mw = main.cfg->Modify([&](cfgns::Configuration& c) {
    cfgns::DeviceConfiguration d = main.cfg->DefaultDevice();
    d.DeviceID = backup.sID;
    d.Name = "LocalBackup";
    c.Devices.push_back(d);
    for (auto& f : c.Folders)
      if (f.ID == "folder-7") f.Devices.push_back({backup.sID, {}, ""});
  });
  ASSERT_TRUE(mw);
  (*mw)->Wait();
  ASSERT_TRUE(z->getOrCreate(1));
  json st;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    st = Call("POST", "/api/zidov/backup/status/", {{"zidovId", 7}});
    return st.contains("result") && st["result"].value("state", "") == "idle";
  })) << st.dump();
  EXPECT_EQ(st["result"]["inSpeed"], "0B");
  EXPECT_EQ(st["result"]["outSpeed"], "0B");

  // backupOnly: the backup's folder and the main folder's LocalBackup
  // device go, the main folder stays.
  auto r = Call("POST", "/api/zidov/folder/removing/", {{"zidovId", 7}, {"backupOnly", true}});
  EXPECT_FALSE(r.contains("success")) << r.dump();
  EXPECT_FALSE(backup.cfg->Folder("folder-7").second);
  auto [f, ok] = main.cfg->Folder("folder-7");
  ASSERT_TRUE(ok);
  for (const auto& d : f.Devices) EXPECT_NE(d.DeviceID, backup.sID);
  EXPECT_EQ(f.Devices.size(), 2u);
}

}  // namespace
}  // namespace zidovroutes_test
}  // namespace quillora::app
