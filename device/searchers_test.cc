// The search indexes of the users' roots over the real path resolver in a
// temporary folder: one index per index folder shared by the users that
// index it, the removal of folders nobody uses (also while an index is
// being opened), and the instance's database with the stores built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "actionlvdb/actiondb.h"
#include "app/api/errors.h"
#include "auto_close_db/db.h"
#include "auto_close_db/kvdb.h"
#include "device/users_util_test.h"
#include "sdkbase/errscope/errscope.h"

namespace quillora::device {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

struct Note final : auto_close_db::KVValue {
  int64_t id = 0;
  std::string text;
  int64_t ID() const override { return id; }
  base::Result<std::string> Marshal() const override { return text; }
  void SetID(int64_t v) override { id = v; }
};

// Makes dir look like a database folder (or only partly, with fewer names).
void DatabaseDir(const std::string& dir, std::vector<std::string> names = {"CURRENT", "LOG", "LOCK"}) {
  stdfs::create_directories(dir);
  for (const auto& n : names) std::ofstream(dir + "/" + n) << "x";
}

// Two users index the same folder through one index; a user that drops
// the root gives up only its own use; a user rebuilt with the same root
// keeps its single use.
TEST(SearchRoots, SharedIndex) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  const std::string photos = l->P("photos");
  stdfs::create_directories(photos);
  const std::string index_dir = l->resolver->SearchDataPath(photos, "photos");

  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("photos", photos, true)}), nullptr));
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(2, "u2", {RootRec("pics", photos, true)}), nullptr));
  auto idx = l->made->Index(index_dir);
  ASSERT_TRUE(idx);
  EXPECT_EQ(l->made->indexes_opened, 1);
  EXPECT_EQ(idx->Uses(), (std::map<std::string, int>{{"u1:photos", 1}, {"u2:pics", 1}}));
  EXPECT_EQ(l->made->LastExplorer("u1")->Searchers().at("photos"), idx);
  EXPECT_EQ(l->made->LastExplorer("u2")->Searchers().at("pics"), idx);

  // Rebuilt (another display name) with the same root: one use still.
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(2, "u2", {RootRec("pics", photos, true, "Pictures")}), nullptr));
  EXPECT_EQ(l->made->indexes_opened, 1);
  EXPECT_EQ(idx->Uses(), (std::map<std::string, int>{{"u1:photos", 1}, {"u2:pics", 1}}));

  // u1 keeps the folder but no longer searches it: the index stays for u2.
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("photos", photos, false)}), nullptr));
  EXPECT_EQ(idx->Uses(), (std::map<std::string, int>{{"u2:pics", 1}}));
  EXPECT_FALSE(idx->IsClosed());
  EXPECT_TRUE(l->svc().checkPathExist(index_dir));

  idx->icon_stats["image"] = 3;
  EXPECT_EQ(l->service->IconStats("u2", "pics").at("image"), 3);
  EXPECT_TRUE(l->service->IconStats("u1", "photos").empty());
  EXPECT_TRUE(l->service->IconStats("nobody", "pics").empty());

  l->service->IndexAll();
  EXPECT_EQ(idx->Count("IndexRefresh"), 1u);

  // The last use closes it and the folder is free again.
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(2, "u2", {RootRec("pics", photos, false)}), nullptr));
  EXPECT_TRUE(idx->IsClosed());
  EXPECT_FALSE(l->svc().checkPathExist(index_dir));

  // Close closes what is open, once.
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("photos", photos, true)}), nullptr));
  auto again = l->made->Index(index_dir);
  ASSERT_TRUE(again && again != idx);
  ASSERT_TRUE(l->service->Close());
  EXPECT_TRUE(again->IsClosed());
  EXPECT_EQ(again->Count("Close"), 1u);
}

// A root that is a symbolic link is indexed under the index folder of the
// link's own path, beside the other roots; the user gets an action
// database.
TEST(SearchRoots, LinkedRoots) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  std::vector<std::string> indexed;
  std::mutex mu;
  l->made->on_index = [&](std::string_view dir) {
    std::lock_guard lk(mu);
    indexed.emplace_back(dir);
    return base::Ok();
  };
  stdfs::create_directories(l->P("target"));
  stdfs::create_directories(l->P("plain"));
  stdfs::create_directory_symlink(l->P("target"), l->P("link"));
  ASSERT_TRUE(l->service->DeviceUserSetup(
      DeviceUserRec(1, "u1", {RootRec("a", l->P("link"), true), RootRec("b", l->P("plain"), true)}), nullptr));
  auto ex = l->made->LastExplorer("u1");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Searchers().size(), 2u);
  EXPECT_TRUE(ex->ex->action_db);
  {
    std::lock_guard lk(mu);
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> want = {l->resolver->SearchDataPath(l->P("link"), "a"),
                                     l->resolver->SearchDataPath(l->P("plain"), "b")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(indexed, want);
  }
}

// Unused database folders go; open indexes and folders that are no
// database stay.
TEST(SearchRoots, RemoveOutdateDirs) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  const std::string base = l->resolver->SearchDataPath("", "");
  const std::string photos = l->P("photos");
  stdfs::create_directories(photos);
  const std::string open_dir = l->resolver->SearchDataPath(photos, "photos");
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("photos", photos, true)}), nullptr));
  DatabaseDir(open_dir);
  DatabaseDir(base + "/leftover-1");
  DatabaseDir(base + "/partial-2", {"CURRENT", "LOG"});
  stdfs::create_directories(base + "/empty-3");
  l->service->IndexAll();
  ASSERT_TRUE(l->svc().removeOutdateDirs());
  EXPECT_TRUE(stdfs::exists(open_dir));
  EXPECT_FALSE(stdfs::exists(base + "/leftover-1"));
  EXPECT_TRUE(stdfs::exists(base + "/partial-2"));
  EXPECT_TRUE(stdfs::exists(base + "/empty-3"));

  // A base that cannot be read: the error is returned.
  stdfs::remove_all(base);
  std::ofstream(base) << "not a folder";
  EXPECT_FALSE(l->svc().removeOutdateDirs());
}

// An index whose folder holds the database of an earlier run is being
// opened (the factory blocks) while the removal runs: the removal waits
// for it and leaves the folder alone.
TEST(SearchRoots, RemovalWaitsForAnIndexBeingOpened) {
  auto l = NewLocal();
  ASSERT_TRUE(l);
  const std::string photos = l->P("photos");
  stdfs::create_directories(photos);
  const std::string index_dir = l->resolver->SearchDataPath(photos, "photos");
  DatabaseDir(index_dir);

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;  // guarded by mu
  l->made->on_index = [&](std::string_view) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, kBound, [&] { return release; });
    return base::Ok();
  };
  std::thread setup([&] {
    EXPECT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("photos", photos, true)}), nullptr));
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return entered; })) << "the index factory never ran";
  }
  std::atomic<bool> removed{false};
  std::thread removal([&] {
    EXPECT_TRUE(l->svc().removeOutdateDirs());
    removed = true;
  });
  // Give a removal that does not wait the time to delete the folder.
  for (int i = 0; i < 50 && !removed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(removed.load()) << "the removal did not wait for the index being opened";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  setup.join();
  removal.join();
  EXPECT_TRUE(stdfs::exists(index_dir + "/CURRENT"));
  EXPECT_TRUE(l->svc().checkPathExist(index_dir));
}

// The database and its stores: an action database per user on storage
// with its two keys, none on the client; key-value records; no database
// without a resolver.
TEST(Database, ActionDBAndStores) {
  auto pc = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(pc);
  ASSERT_TRUE(pc->service->DeviceUserSetup(DeviceUserRec(1, "u1"), nullptr));
  EXPECT_FALSE(pc->made->LastExplorer("u1")->ex->action_db);

  auto l = NewLocal();
  ASSERT_TRUE(l);
  stdfs::create_directories(l->P("main"));
  std::ofstream(l->P("main/a.txt")) << "a";
  ASSERT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("main", l->P("main"))}), nullptr));
  auto adb = l->made->LastExplorer("u1")->ex->action_db;
  ASSERT_TRUE(adb);
  ASSERT_TRUE(adb->AddRecent("upload", "main", "a.txt", l->P("main/a.txt"), l->clock.Now()));
  ASSERT_TRUE(adb->AddStar("main", "a.txt", l->P("main/a.txt"), l->clock.Now()));

  auto kv = l->service->CreateKVDB();
  ASSERT_TRUE(kv) << kv.error().Text();
  Note v;
  v.text = "hello";
  auto id = (*kv)->Add("notes", v);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ((*kv)->Get("notes", *id).value_or(""), "hello");
  // No file-sync factory: no client.
  EXPECT_FALSE(l->service->CreateFileSync());

  const std::string path = l->resolver->ActionDBPath();
  adb.reset();
  l->made->explorers.clear();
  ASSERT_TRUE(l->service->Close());
  // A store used after the service closed fails instead of crashing.
  EXPECT_FALSE((*kv)->Get("notes", *id));
  kv->reset();

  auto db = auto_close_db::OpenDb(path);
  ASSERT_TRUE(db) << db.error().Text();
  bool action = false, star = false;
  auto it = (*db)->NewIterator();
  for (bool ok = it->First(); ok; ok = it->Next()) {
    std::string_view k = it->Key();
    action = action || k.starts_with("actiondb-u1-action");
    star = star || k.starts_with("actiondb-u1-start");
  }
  it.reset();
  EXPECT_TRUE(action);
  EXPECT_TRUE(star);
  (void)(*db)->Close();

  // A device without a resolver has no database.
  auto bare = td::TestDevice::New({.device_id = "NAS7"});
  ASSERT_TRUE(bare);
  auto svc = NewService(**bare);
  auto none = svc->CreateKVDB();
  ASSERT_FALSE(none);
  const auto* se = sdkbase::errscope::FindScopeErr(none.error());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code, -1005);
  EXPECT_EQ(se->scope, "device");
  EXPECT_EQ(none.error().Text(), "not supported");
  EXPECT_FALSE(svc->CreateFileSync());
  (void)svc->Close();
  svc.reset();
  (void)(*bare)->Close();
}

}  // namespace
}  // namespace quillora::device
