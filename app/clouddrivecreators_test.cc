/*
 * Runs the cloud drive creators against a local WebDAV server. The fixture wires a test device,
 * service doubles and an in-memory store into a VirtualDevices, and Record builds the stored form
 * of a drive whose URL the creator must take apart again. The tests then create a drive through
 * the map, call one creator directly and check credentials through verify. SetUp installs
 * process-wide hooks, so TearDown has to clear them before the next test.
 */
#include "app/clouddrivecreators.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/memkv_test.h"
#include "clouddrive/config.h"
#include "lib/logger/logger.h"
#include "lib/objstore/objstore.h"
#include "lib/objstore/testing_dav.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;
using tests::testdevice::TestDevice;

class CloudCreatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest still runs TearDown after a skip, which is why it checks vd_ and dev_ for null.
    if (!objstore::testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
    tests::testdevice::Options o;
    o.device_id = "SELF0001";
    auto d = TestDevice::New(o);
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    dev_->SetUserService(&users_);
    dev_->SetDeviceService(&devs_);
    vd_ = std::make_unique<VirtualDevices>(*dev_, &kv_);
    InstallCloudLayer([this]() -> api::App* { return dev_.get(); });
    RegisterCloudDriveCreators();
    srv_ = std::make_unique<objstore::testing::DavServer>("carol", "p@ss word&x");
  }
  void TearDown() override {
    // Closed before the device, because vd_ was built on a reference to it.
    if (vd_) vd_->Close();
    ResetVirtualCreators();
    objstore::SetConfigGetter(nullptr);
    objstore::SetDialerSource(nullptr);
    if (dev_) (void)dev_->Close();
  }
  msg::UserDevice Record(const std::string& password) {
    url_virtual::DeviceVirtualAddWebdav s;
    s.URL = srv_->Url("basic");
    s.Username = "carol";
    s.Password = password;
    msg::UserDevice d;
    // The type, owning device and number in this id match the "WEBDAV", SELF0001 and "3" used in
    // the calls below.
    d.DeviceId = "VIRTUAL_WEBDAV_SELF0001_3";
    d.RelativeDeviceId = "SELF0001";
    msg::DeviceRoot r;
    r.AbsPath = url_virtual::CreateWebdavUrl(s);
    d.RootPaths["dav"] = r;
    return d;
  }

  std::unique_ptr<TestDevice> dev_;
  tests::testdevice::UserServiceDouble users_;
  tests::testdevice::DeviceServiceDouble devs_;
  testing_kv::MemKV kv_;
  std::unique_ptr<VirtualDevices> vd_;
  std::unique_ptr<objstore::testing::DavServer> srv_;
};

TEST_F(CloudCreatorsTest, DriveIsMadeOncePerKeyAndLogsNoSecret) {
  // The handler stays with the process logger: it holds what it writes to.
  struct Lines {
    std::mutex mu;
    std::string text;
    // Cleared at the end of the test, since the handler stays registered and would go on
    // collecting other tests' lines.
    bool on = true;
  };
  auto lines = std::make_shared<Lines>();
  logger::Default().AddHandler(logger::LevelDebug, [lines](logger::LogLevel, const std::string& line) {
    std::lock_guard lk(lines->mu);
    if (lines->on) lines->text += line;
  });
  logger::Default().SetDebug("appbase", true);
  logger::Default().SetDebug("objstore", true);
  auto rec = Record("p@ss word&x");
  auto a = vd_->GetOrCreateVirtualDevice(base::Background(), "WEBDAV", "session-id-77", "user1", "3", rec);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = vd_->GetOrCreateVirtualDevice(base::Background(), "WEBDAV", "session-id-77", "user1", "3", rec);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->VirtualName(), "WEBDAV");
  auto fs = (*a)->NetFileSystem();
  base::StringReader in("hello");
  ASSERT_TRUE(fs->UploadNetFile(base::Background(), "dav/x/h.txt", true, nullptr, netfs::UnknownFileInfo(), in));
  auto l = fs->ListNetFile(base::Background(), "dav/x");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 1u);
  // The root name "dav" stands for the URL's "basic" folder, so dav/x/h.txt arrives on disk as
  // basic/x/h.txt.
  EXPECT_TRUE(std::filesystem::exists(srv_->Root() + "/basic/x/h.txt"));
  logger::Default().SetDebug("appbase", false);
  logger::Default().SetDebug("objstore", false);
  // Held until the test returns: a debug line logged by this thread below would block on mu, so
  // both switches are turned off first.
  std::lock_guard lk(lines->mu);
  lines->on = false;
  const std::string& logged = lines->text;
  // Without this check the search for secrets would also pass on an empty log.
  EXPECT_NE(logged.find("webdav"), std::string::npos) << "the layer's debug lines were written";
  // The password is sought both raw and percent-encoded, as it may travel inside a URL.
  for (auto secret : {"p@ss", "p%40ss", "session-id-77", "Authorization", "Basic "}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in:\n" << logged;
  }
}

TEST_F(CloudCreatorsTest, UnopenableDriveIsNotStoredAndRecordWithoutRootFails) {
  msg::UserDevice rec = Record("x");
  rec.RootPaths["dav"].AbsPath = "webdav://?l=ftp%3A%2F%2Fnowhere&u=a&p=b";
  auto a = vd_->GetOrCreateVirtualDevice(base::Background(), "WEBDAV", "", "user1", "3", rec);
  ASSERT_FALSE(a);
  EXPECT_EQ(vd_->Map().Size(), 0u);
  msg::UserDevice none;
  none.RelativeDeviceId = "DEV9";
  auto b = createS3Device(base::Background(), *dev_, "", "user1", "", none);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "s3 not support in deviceId:DEV9");
}

TEST_F(CloudCreatorsTest, VerifyRefusesAWrongPassword) {
  const VirtualCreator* c = FindVirtualCreator("WEBDAV");
  ASSERT_NE(c, nullptr);
  url_virtual::DeviceVirtualAddWebdav s;
  s.URL = srv_->Url("basic");
  s.Username = "carol";
  s.Password = "wrong";
  VirtualSettings wrong(s);
  EXPECT_FALSE(c->verify(base::Background(), *dev_, "user1", "SELF0001", wrong));
  // Only the password changes between the two checks, so the first refusal cannot come from the
  // URL or the user name.
  s.Password = "p@ss word&x";
  VirtualSettings right(s);
  auto ok = c->verify(base::Background(), *dev_, "user1", "SELF0001", right);
  EXPECT_TRUE(ok) << ok.error().Text();
}

}  // namespace
}  // namespace quillora::app
