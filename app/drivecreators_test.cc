/*
 * Runs the SMB and SFTP creators and checks against real servers on the loopback address, and
 * skips those tests where a server cannot be started. A common fixture supplies the test device,
 * the service doubles and the virtual device map with both kinds registered; the derived fixtures
 * start their server first and then run the common set-up. Drives are made through the map to
 * check reuse and by direct calls to check forwarded records and failures. The last test uses the
 * common fixture alone and so needs no server.
 */
#include "app/drivecreators.h"

#include <gtest/gtest.h>

#include "app/memkv_test.h"
#include "lib/netfs/netfs.h"
#include "app/wrappers.h"
#include "sdkbase/message/target.h"
#include "sftp/testsshd_test.h"
#include "smbfs/testsmbd_test.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;
using tests::testdevice::TestDevice;

class DriveCreatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::testdevice::Options o;
    o.device_id = "SELF0001";
    auto d = TestDevice::New(o);
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    dev_->SetUserService(&users_);
    dev_->SetDeviceService(&devs_);
    // The map works on the device and kv_. It is declared last and so destroyed first, before
    // both.
    vd_ = std::make_unique<VirtualDevices>(*dev_, &kv_);
    RegisterDriveCreators();
  }
  // googletest calls this even when SetUp skipped, and a derived SetUp can skip before the common
  // one has run, hence the null checks. The drives are closed while the device is still up, and
  // the creator table is reset so that registrations do not leak into other tests.
  void TearDown() override {
    if (vd_) vd_->Close();
    ResetVirtualCreators();
    if (dev_) (void)dev_->Close();
  }

  std::unique_ptr<TestDevice> dev_;
  tests::testdevice::UserServiceDouble users_;
  tests::testdevice::DeviceServiceDouble devs_;
  testing_kv::MemKV kv_;
  std::unique_ptr<VirtualDevices> vd_;
};

class SftpCreatorTest : public DriveCreatorsTest {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = sftp::testing::TestSshd::Start(&why);
    if (!sshd_) GTEST_SKIP() << "sshd not available: " << why;
    // Runs after the skip, so a machine without the server sets up no device.
    DriveCreatorsTest::SetUp();
  }
  url_virtual::DeviceVirtualAddSftp Settings() {
    url_virtual::DeviceVirtualAddSftp s;
    s.IP = "127.0.0.1";
    s.Port = sshd_->addr.substr(sshd_->addr.rfind(':') + 1);
    s.Username = sshd_->user;
    s.Password = sshd_->password;
    s.Home = sshd_->home;
    return s;
  }
  msg::UserDevice Record(const url_virtual::DeviceVirtualAddSftp& s) {
    msg::UserDevice d;
    d.DeviceId = "VIRTUAL_SFTP_SELF0001_4";
    d.RelativeDeviceId = "SELF0001";
    msg::DeviceRoot r;
    r.Name = "abs";
    // The settings travel inside the root's address, password and host key included, and the
    // creator parses them back from there. The root is called "abs", which is why the paths below
    // begin with it.
    r.AbsPath = url_virtual::CreateSftpUrl(s);
    d.RootPaths["abs"] = r;
    return d;
  }
  std::unique_ptr<sftp::testing::TestSshd> sshd_;
};

TEST_F(SftpCreatorTest, VerifyPinsTheKeyMetAndLaterAcceptsOnlyIt) {
  auto s = Settings();
  // Makes sure that the key found after the call was put there by VerifySftp.
  ASSERT_TRUE(s.HostKey.empty());
  auto st = VerifySftp(*dev_, "user1", "SELF0001", s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.HostKey, sshd_->fingerprint);

  // Given without its hash name it is still the SHA-256 one.
  auto bare = Settings();
  // Drops the seven characters of "SHA256:".
  bare.HostKey = sshd_->fingerprint.substr(7);
  EXPECT_TRUE(VerifySftp(*dev_, "user1", "SELF0001", bare));

  struct Case {
    const char* name;
    std::string key, password, text;
  } cases[] = {
      {"other host key", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", sshd_->password, "host key mismatch"},
      {"wrong password", "", "not-the-password", ""},
  };
  for (const auto& c : cases) {
    auto r = Settings();
    r.HostKey = c.key;
    r.Password = c.password;
    auto v = VerifySftp(*dev_, "user1", "SELF0001", r);
    ASSERT_FALSE(v) << c.name;
    // The wrong password case pins no key, so it gets past the host key and fails at the login;
    // its wording is not checked.
    if (!c.text.empty()) {
      EXPECT_NE(v.error().Text().find(c.text), std::string::npos) << v.error().Text();
    }
  }

  // Through the creator table, the settings come back completed.
  const VirtualCreator* creator = FindVirtualCreator("SFTP");
  ASSERT_NE(creator, nullptr);
  VirtualSettings vs(Settings());
  ASSERT_TRUE(creator->verify(base::Background(), *dev_, "user1", "SELF0001", vs));
  // Read from the variant that was passed in, which shows that the table's check completes the
  // caller's settings and not a copy.
  EXPECT_EQ(std::get<url_virtual::DeviceVirtualAddSftp>(vs).HostKey, sshd_->fingerprint);
}

TEST_F(SftpCreatorTest, DriveIsMadeOncePerKeyAndRefusesAnotherHostKey) {
  auto s = Settings();
  s.HostKey = sshd_->fingerprint;
  sshd_->Put("a.txt", "hello");
  auto rec = Record(s);
  // The empty session keeps the user service out of it, so the drive is built from rec itself.
  auto a = vd_->GetOrCreateVirtualDevice(base::Background(), "SFTP", "", "user1", "4", rec);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = vd_->GetOrCreateVirtualDevice(base::Background(), "SFTP", "", "user1", "4", rec);
  ASSERT_TRUE(b);
  // The same pointer, not merely an equal drive: the second call must find the first one in the
  // map.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->VirtualName(), "SFTP");
  auto l = (*a)->NetFileSystem()->ListNetFile(base::Background(), "abs");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]->Name(), "a.txt");

  // A forwarding device's record, carried with a request for a record
  // without roots, is the one built from.
  msg::UserDevice bare;
  // No roots here, so the creator turns to the record carried in the context.
  bare.RelativeDeviceId = "OTHER";
  auto ctx = base::WithValue(base::Background(), std::string(kSourceDeviceKey), msg::EncodeTargetDevice(rec));
  auto fwd = createSFTPDevice(ctx, *dev_, "", "user1", "4", bare);
  ASSERT_TRUE(fwd) << fwd.error().Text();
  // bare has no DeviceId, so this value can only come from the forwarded record.
  EXPECT_EQ((*fwd)->DeviceId(), rec.DeviceId);
  EXPECT_TRUE((*fwd)->NetFileSystem()->StatNetFile(base::Background(), "abs/a.txt"));
  // Made by a direct call and not entered in the map, so closing the map in TearDown would not
  // close it.
  ASSERT_TRUE((*fwd)->Close());

  // A record that pins another key reaches nothing.
  s.HostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto other = Record(s);
  other.DeviceId = "VIRTUAL_SFTP_SELF0001_5";
  auto c = createSFTPDevice(base::Background(), *dev_, "", "user1", "5", other);
  // Making the drive succeeds even with the wrong key; the listing below is what meets the server
  // and fails.
  ASSERT_TRUE(c) << c.error().Text();
  auto m = (*c)->NetFileSystem()->ListNetFile(base::Background(), "abs");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("host key mismatch"), std::string::npos) << m.error().Text();
  ASSERT_TRUE((*c)->Close());
}

class SmbCreatorTest : public DriveCreatorsTest {
 protected:
  void SetUp() override {
    std::string why;
    smbd_ = smbfs::testing::TestSmbd::Start(&why);
    if (!smbd_) GTEST_SKIP() << "smbd not available: " << why;
    ASSERT_TRUE(smbd_->WarmShareListing()) << "smbclient could not list the shares";
    DriveCreatorsTest::SetUp();
  }
  // RelativeDeviceID is the test device's own id, so Direct holds and the client dials the server
  // itself, without the relay. The bare share name passes through ShareOf unchanged.
  url_virtual::DeviceVirtualAddSamba Settings(std::string share) {
    url_virtual::DeviceVirtualAddSamba s;
    s.IP = "127.0.0.1";
    s.Port = std::to_string(smbd_->port);
    s.Username = smbd_->user;
    s.Password = smbd_->password;
    s.Domain = "WORKGROUP";
    s.Home = share;
    s.RelativeDeviceID = "SELF0001";
    return s;
  }
  std::unique_ptr<smbfs::testing::TestSmbd> smbd_;
};

TEST_F(SmbCreatorTest, VerifiesListsSharesAndMakesTheDriveOnce) {
  auto shares = SambaShareList("user1", Settings(""), *dev_);
  ASSERT_TRUE(shares) << shares.error().Text();
  // Sorted because the server's order is not part of the check. The exact comparison also fails if
  // an administrative share such as "IPC$" slips through.
  std::sort(shares->begin(), shares->end());
  EXPECT_EQ(*shares, (std::vector<std::string>{"docs", "media"}));
  EXPECT_TRUE(VerifySamba(*dev_, "user1", "SELF0001", Settings("docs")));
  // The login details are right here, so it is the missing share that must be refused.
  EXPECT_FALSE(VerifySamba(*dev_, "user1", "SELF0001", Settings("nosuch")));
  auto wrong = Settings("docs");
  wrong.Password = "wrong";
  EXPECT_FALSE(VerifySamba(*dev_, "user1", "SELF0001", wrong));

  smbd_->Put("media", "song.mp3", "la la");
  msg::UserDevice rec;
  rec.DeviceId = "VIRTUAL_SMB_SELF0001_2";
  rec.RelativeDeviceId = "SELF0001";
  msg::DeviceRoot r;
  r.Name = "abs";
  r.AbsPath = url_virtual::CreateSambaUrl(Settings("media"));
  rec.RootPaths["abs"] = r;
  auto a = vd_->GetOrCreateVirtualDevice(base::Background(), "SMB", "", "user1", "2", rec);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = vd_->GetOrCreateVirtualDevice(base::Background(), "SMB", "", "user1", "2", rec);
  ASSERT_TRUE(b);
  // As with SFTP, a second request with the same kind, user and virtual id returns the drive
  // already made.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->VirtualName(), "SMB");
  auto l = (*a)->NetFileSystem()->ListNetFile(base::Background(), "abs");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]->Name(), "song.mp3");

  msg::UserDevice none;
  none.RelativeDeviceId = "DEV9";
  // No session, no roots and nothing in the context: every source of a record is exhausted, and
  // the error names the device that was asked for.
  auto c = createSMBDevice(base::Background(), *dev_, "", "user1", "", none);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "smb not support in deviceId:DEV9");
}

TEST_F(DriveCreatorsTest, RecordsWithoutRootOrWithABadAddressFail) {
  msg::UserDevice none;
  none.RelativeDeviceId = "DEV9";
  auto a = createSFTPDevice(base::Background(), *dev_, "", "user1", "", none);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "sftp not support in deviceId:DEV9");

  // A forwarding device's record that does not decode.
  auto ctx = base::WithValue(base::Background(), std::string(kSourceDeviceKey), std::string("%%not a record"));
  auto b = createSFTPDevice(ctx, *dev_, "", "user1", "", none);
  ASSERT_FALSE(b);
  // Still DEV9: an undecodable forwarded record must not change the device that is reported.
  EXPECT_EQ(b.error().Text(), "sftp not support in deviceId:DEV9");

  msg::UserDevice bad;
  bad.RelativeDeviceId = "DEV9";
  msg::DeviceRoot r;
  // "%zz" is not a valid percent escape, so the record has a root but its address cannot be
  // parsed.
  r.AbsPath = "sftp://u:p%zz@h/";
  bad.RootPaths["abs"] = r;
  auto c = vd_->GetOrCreateVirtualDevice(base::Background(), "SFTP", "", "user1", "7", bad);
  ASSERT_FALSE(c);
  // A failed creation must leave no entry behind, or later requests for the same drive would find
  // it.
  EXPECT_EQ(vd_->Map().Size(), 0u);
}

}  // namespace
}  // namespace quillora::app
