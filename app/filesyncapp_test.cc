// AppBase as the application of mirror backups: the copy job goes to the
// instance's backup job, each copied file comes out as an event on the
// instance's bus, notifications run on the notification task.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "auto_close_db/db.h"
#include "filesync/backup.h"
#include "filesync/client.h"
#include "lib/events/events.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

class NoCacher final : public filesync::MirrorCacher {
 public:
  void AddCache(std::string_view, std::string_view) override {}
  void RemoveCache(std::string_view) override {}
  std::string SetForPath(std::string_view) override { return ""; }
};

struct FsFixture {
  std::string dir = device::testing::TempDir("fsapp");
  tests::testdevice::PathResolverDouble resolver{dir};
  ~FsFixture() { std::filesystem::remove_all(dir); }
};

TEST(FileSyncApp, BackupJobsEventsAndNotices) {
  FsFixture fx;
  ASSERT_FALSE(fx.dir.empty());
  AppBaseOptions o = e2e::LocalOptions(fx.dir, &fx.resolver, "NAS1", api::DeviceType::DeviceTypeShare);
  o.zidov.enabled = false;
  auto a = NewAppBase(std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  AppBase& app = **a;
  api::FileSyncApp& fa = app;

  auto db = auto_close_db::OpenDb(fx.dir + "/mirrordb");
  ASSERT_TRUE(db);
  std::shared_ptr<auto_close_db::DbWrapper> ldb = std::move(*db);
  filesync::FileSyncClient client(ldb, std::make_shared<NoCacher>());
  filesync::MirrorPath mp;
  mp.DeviceId = "B";
  mp.Root = "main";
  mp.TargetPath = "pics";
  auto rec = client.CreateMirrorPath("tok", mp).first;
  auto backup = client.CreateMirrorBackup(fa, rec);
  ASSERT_TRUE(backup);

  // The job goes to the instance's backup job, which looks for the mirror's
  // device: none here.
  auto job = fa.RunSyncJob(base::Background(), *backup, 0);
  ASSERT_FALSE(job);
  EXPECT_NE(job.error().Text().find("target device not found"), std::string::npos) << job.error().Text();
  fa.CancelJob("no such job");  // nothing to cancel, nothing happens

  // A copied file: an event on the instance's bus.
  auto sub = app.Logger().Subscribe(events::ItemFinished);
  fa.DoneNotify(**backup, 3, 1, "a.jpg", "");
  auto ev = sub->Poll(10s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->data.value("kind", ""), "mirrorBackup");
  EXPECT_EQ(ev->data.value("localKey", ""), "a.jpg");
  EXPECT_EQ(ev->data.value("targetPath", ""), "pics/");
  EXPECT_EQ(ev->data.value("total", 0), 3);
  app.Logger().Unsubscribe(sub);

  // Notifications run later, on their own task.
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  fa.UINotify(7, [&](std::any v) {
    std::lock_guard g(mu);
    got = std::any_cast<int>(v);
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got == 7; })) << "the notice never ran";
  }

  // The instance's end closes the backup.
  ASSERT_TRUE(app.Close());
  EXPECT_TRUE((*backup)->IsClosed());
  EXPECT_EQ((*backup)->UploadPath("/x/a.jpg", "a.jpg").error().Text(), "die");
  (void)ldb->Close();
}

}  // namespace
}  // namespace quillora::app
