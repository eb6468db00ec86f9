// The instance's transfer task manager: its close reports in the ring of
// recent tasks, the local jobs through the instance, its end with Close, and
// the "/rsync/request" route between two instances on the fake cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "app/testing_util_test.h"
#include "conn/pack.h"
#include "easyrsync/extjob.h"
#include "easyrsync/file_job.h"
#include "easyrsync/peer.h"
#include "easyrsync/records.h"
#include "easyrsync/wire.h"
#include "easyrsync/wiretest.h"
#include "sdkbase/message/request.h"

namespace quillora::app {
namespace {

namespace stdfs = std::filesystem;
namespace msg = sdkbase::message;
namespace dt = device::testing;
using e2e::Instance;
using e2e::Seed;
using e2e::WaitUntil;

// A file with its folders.
void Put(const std::string& p, const std::string& data) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  easyrsync::wiretest::WriteFile(p, data);
}
using easyrsync::wiretest::ReadFile;

// The ring's records, gathered until one has key (bounded); every record
// taken on the way is kept in seen.
std::optional<msg::TaskInfo> WaitRing(AppBase& app, const std::string& key, std::vector<msg::TaskInfo>& seen,
                                      const std::function<void()>& poke = nullptr) {
  std::optional<msg::TaskInfo> got;
  WaitUntil([&] {
    if (poke) poke();
    for (auto& t : app.TaskRing().Take().TaskList) seen.push_back(std::move(t));
    for (const auto& t : seen) {
      if (t.Key == key) got = t;
    }
    return got.has_value();
  });
  return got;
}

struct Fixture {
  easyrsync::wiretest::TempDir tmp;
  std::string dir = tmp.path();
  tests::testdevice::PathResolverDouble resolver{dir};
  std::unique_ptr<AppBase> app;
  Fixture() {
    auto a = NewAppBase(e2e::LocalOptions(dir, &resolver, "NAS1", api::DeviceType::DeviceTypeShare));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) app = std::move(*a);
  }
  ~Fixture() {
    if (app) (void)app->Close();
  }
};

// An extension job under key for user that runs fn.
easyrsync::RsyncJobPtr ExtJob(const std::string& key, const std::string& user, easyrsync::ExtandJobCallback fn) {
  easyrsync::JobInfo ji;
  ji.Key = key;
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->UserToken = user;
  return easyrsync::NewExtandJob("compress", ji, std::make_shared<easyrsync::ExtandJobCallbackInput>(std::move(fn)))
      ->Job();
}

// Closed jobs reach the ring with the owner's token as id; a job the user
// stopped does not. Local copies go through the instance's manager.
TEST(AppBaseTransfer, ClosedJobsInRingAndLocalCopy) {
  Fixture fx;
  ASSERT_TRUE(fx.app);
  AppBase& app = *fx.app;
  auto mgr = app.RsyncManager();
  ASSERT_TRUE(mgr);

  // Four extension workers are held, so the stopped job and the failing
  // one after it run one after the other on the fifth: the failing one's
  // record comes after the stopped one's report.
  // Shared with the jobs, which may outlive this scope when a check fails.
  auto release = std::make_shared<base::StopSignal>();
  auto stoppedRuns = std::make_shared<base::StopSignal>();
  for (int i = 0; i < easyrsync::RsyncTaskManager::kMaxWorkers[easyrsync::kJobTypeExtand] - 1; i++) {
    ASSERT_TRUE(mgr->AddJob(ExtJob("hold-" + std::to_string(i), "u-hold", [release](auto&&...) {
      release->WaitFor(kBound);
      return base::Ok();
    })));
  }
  ASSERT_TRUE(mgr->AddJob(ExtJob("stopped", "u-1", [stoppedRuns](const base::ContextPtr& ctx, auto&&...) {
    stoppedRuns->Close();
    ctx->Done().WaitFor(kBound);
    return base::Ok();
  })));
  ASSERT_TRUE(mgr->AddJob(ExtJob("failed", "u-2", [](auto&&...) { return base::Status(base::Fail("boom")); })));
  ASSERT_TRUE(stoppedRuns->WaitFor(kBound));
  ASSERT_TRUE(mgr->CancelJob("stopped", true));
  std::vector<msg::TaskInfo> seen;
  auto failed = WaitRing(app, "failed", seen);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Id, "u-2");
  EXPECT_EQ(failed->Err, "boom");
  for (const auto& t : seen) EXPECT_NE(t.Key, "stopped");
  release->Close();

  // A local copy through the instance: its job and its record.
  Put(fx.dir + "/home/a.txt", "alpha");
  stdfs::create_directories(fx.dir + "/home/dst");
  auto keys = app.LocalCopy(base::Background(), {fx.dir + "/home/a.txt"}, fx.dir + "/home/dst", "/NAS1/home/dst", "");
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].JobKey, "rsync:/NAS1/home/dst/a.txt");
  auto copied = WaitRing(app, "rsync:/NAS1/home/dst/a.txt", seen);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Err, "");
  EXPECT_EQ(ReadFile(fx.dir + "/home/dst/a.txt"), "alpha");

  // The instance's mend: a new name may not leave the destination.
  auto bad = app.LocalCopy(base::Background(), {fx.dir + "/home/a.txt"}, fx.dir + "/home/dst", "/NAS1/home/dst",
                           "../../out.txt");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(api::ErrForbidden())) << bad.error().Text();
  EXPECT_FALSE(stdfs::exists(fx.dir + "/out.txt"));

  // Close stops the manager: no manager, and local jobs are refused.
  mgr.reset();
  ASSERT_TRUE(app.Close());
  EXPECT_EQ(app.RsyncManager(), nullptr);
  auto late = app.CompressJob(base::Background(), {fx.dir + "/home/a.txt"}, fx.dir + "/home/a.zip", "/NAS1/home/a.zip");
  ASSERT_FALSE(late);
  EXPECT_FALSE(stdfs::exists(fx.dir + "/home/a.zip"));
}

// The first absolute root the user has on the instance's device.
std::string FirstRoot(AppBase& app, const std::string& user) {
  auto ex = app.GetDeviceService()->GetExplorer(user);
  if (!ex || !*ex) return "";
  for (const auto& [name, root] : (*ex)->RootPaths()) {
    if (!root.AbsPath.empty() && root.AbsPath != "/") return root.AbsPath;
  }
  return "";
}

// A push from the client's task manager reaches the storage's
// "/rsync/request" in the name of the link's user and lands in that user's
// root; the client's ring has the finished job. A header naming another
// user on the same link is refused.
TEST(AppBaseTransferE2E, PushToPeerRoute) {
  LogCapture::Install();
  auto cloud = dt::StartCloud(Seed());
  ASSERT_TRUE(cloud);
  Instance storage(*cloud, dt::kStorage, api::DeviceType::DeviceTypeShare);
  Instance client(*cloud, dt::kClient, api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(storage.app && client.app);
  auto sp = storage.app->GetServerPeer(10);
  ASSERT_TRUE(sp) << sp.error().Text();
  ASSERT_NE(client.app->TunnelApi(), nullptr);
  auto login = client.app->GetUserService()->SessionLogin(dt::kUser, dt::kSession, true);
  ASSERT_TRUE(login) << login.error().Text();
  auto cp = client.app->GetServerPeer(10);
  ASSERT_TRUE(cp) << cp.error().Text();

  std::string root;
  ASSERT_TRUE(WaitUntil([&] { return !(root = FirstRoot(*storage.app, dt::kUser)).empty(); }))
      << "the storage never set up a root for the user";
  stdfs::create_directories(root);
  std::string src = client.dir + "/src/report.txt";
  Put(src, std::string(100000, 'r') + "end");
  std::string dest = root + "/pushed/report.txt";
  stdfs::create_directories(root + "/pushed");

  easyrsync::JobInfo ji;
  ji.Key = "rsync:/" + dt::kStorage + dest;
  ji.FromRelPath = src;
  ji.ToRelPath = dest;
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  ji.BasicInfo->FromDevice = dt::kClient;
  ji.BasicInfo->ToDevice = dt::kStorage;
  ji.BasicInfo->UserToken = dt::kUser;
  ji.BasicInfo->FromDeviceType = static_cast<int64_t>(api::DeviceType::DeviceTypeUser);
  ji.BasicInfo->ToDeviceType = static_cast<int64_t>(api::DeviceType::DeviceTypeShare);
  auto mgr = client.app->RsyncManager();
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(mgr->AddJob(easyrsync::JobOf(easyrsync::NewFileJob(src, dest, "copy", ji))));
  std::vector<msg::TaskInfo> seen;
  auto done = WaitRing(*client.app, ji.Key, seen, [&] { mgr->checkFinishesNow(); });
  ASSERT_TRUE(done) << "the push never closed";
  EXPECT_EQ(done->Err, "");
  EXPECT_EQ(done->Id, dt::kUser);
  EXPECT_EQ(ReadFile(dest), ReadFile(src));

  // The same link, a header in another user's name: refused before
  // anything is written.
  auto s = client.app->GetTransport()->OpenStream(base::Background(), dt::kUser, dt::kStorage,
                                                   api::DeviceType::DeviceTypeShare, easyrsync::kRsyncAccess);
  ASSERT_TRUE(s) << s.error().Text();
  base::ConnPtr c = *s;
  (void)c->SetDeadline(base::RealClock().Now() + kBound);
  msg::Message m = msg::PrepareMessage(std::string(easyrsync::kRsyncVersion), std::string(easyrsync::kRsyncRequestPath),
                                       "POST", "someone-else");
  ASSERT_TRUE(conn::PackConnMessage(*c, m));
  easyrsync::rsyncReq req;
  req.Version = std::string(easyrsync::kRsyncVersion);
  req.Command = std::string(easyrsync::kCmdRsync);
  req.Dest = root + "/pushed/intruder.txt";
  req.IsFile = true;
  req.SourceFileSize = 3;
  std::string buf(64 * 1024, '\0');
  ASSERT_TRUE(easyrsync::writeMsg(*c, req, buf));
  easyrsync::rsyncResp resp;
  auto r = easyrsync::readMsgTimeout(*c, resp, buf, 10);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(resp.Err, "user not allowed");
  (void)c->Close();
  EXPECT_FALSE(stdfs::exists(root + "/pushed/intruder.txt"));
}

// On the client role a peer sees only "dl", in the peer routes as in the
// explorer: a hash, a signature or a push for a file outside it (the "abs"
// root reaches it) is refused, one under "dl" is not.
TEST(AppBaseTransferE2E, ClientRolePeerRoutesSeeOnlyDl) {
  LogCapture::Install();
  auto cloud = dt::StartCloud(Seed());
  ASSERT_TRUE(cloud);
  Instance storage(*cloud, dt::kStorage, api::DeviceType::DeviceTypeShare);
  Instance client(*cloud, dt::kClient, api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(storage.app && client.app);
  ASSERT_TRUE(storage.app->GetServerPeer(10));
  auto login = client.app->GetUserService()->SessionLogin(dt::kUser, dt::kSession, true);
  ASSERT_TRUE(login) << login.error().Text();
  ASSERT_TRUE(client.app->GetServerPeer(10));
  std::string dl;
  ASSERT_TRUE(WaitUntil([&] {
    auto ex = client.app->GetDeviceService()->GetExplorer(dt::kUser);
    if (!ex || !*ex) return false;
    auto roots = (*ex)->RootPaths();
    auto it = roots.find("dl");
    if (it == roots.end()) return false;
    dl = it->second.AbsPath;
    return !dl.empty();
  })) << "the client never set up its roots";
  stdfs::create_directories(dl);
  Put(dl + "/in.txt", "inside");
  Put(client.dir + "/outside.txt", "outside");
  struct Case {
    std::string command, dest;
    bool allowed;
  } cases[] = {
      {std::string(easyrsync::kCmdFastHash), client.dir + "/outside.txt", false},
      {std::string(easyrsync::kCmdCdcSigs), client.dir + "/outside.txt", false},
      {std::string(easyrsync::kCmdRsync), client.dir + "/pushed.txt", false},
      {std::string(easyrsync::kCmdFastHash), "/etc/hostname", false},
      {std::string(easyrsync::kCmdFastHash), dl + "/in.txt", true},
  };
  for (const auto& k : cases) {
    auto s = storage.app->GetTransport()->OpenStream(base::Background(), dt::kUser, dt::kClient,
                                                     api::DeviceType::DeviceTypeUser, easyrsync::kRsyncAccess);
    ASSERT_TRUE(s) << s.error().Text();
    base::ConnPtr c = *s;
    (void)c->SetDeadline(base::RealClock().Now() + kBound);
    msg::Message m = msg::PrepareMessage(std::string(easyrsync::kRsyncVersion),
                                         std::string(easyrsync::kRsyncRequestPath), "POST", dt::kUser);
    ASSERT_TRUE(conn::PackConnMessage(*c, m));
    easyrsync::rsyncReq req;
    req.Version = std::string(easyrsync::kRsyncVersion);
    req.Command = k.command;
    req.Dest = k.dest;
    req.IsFile = true;
    req.SourceFileSize = 6;
    std::string buf(64 * 1024, '\0');
    ASSERT_TRUE(easyrsync::writeMsg(*c, req, buf));
    easyrsync::rsyncResp resp;
    auto r = easyrsync::readMsgTimeout(*c, resp, buf, 10);
    ASSERT_TRUE(r) << k.command << " " << k.dest << ": " << r.error().Text();
    if (k.allowed) {
      EXPECT_NE(resp.Err, "dest not allowed") << k.command << " " << k.dest;
    } else {
      EXPECT_EQ(resp.Err, "dest not allowed") << k.command << " " << k.dest;
    }
    (void)c->Close();
  }
  EXPECT_FALSE(stdfs::exists(client.dir + "/pushed.txt"));
}

}  // namespace
}  // namespace quillora::app
