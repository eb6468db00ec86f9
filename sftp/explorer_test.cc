/*
 * Runs the SFTP device's explorer against a real sshd started for each test. Files are placed and
 * inspected directly through the server's home, while the operations under test go through
 * explorer paths, so both views of the drive are compared. Without sshd the tests are skipped.
 */
#include "sftp/explorer.h"

#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "sdkbase/models/listing.h"
#include "lib/base/conn.h"
#include "sftp/testsshd_test.h"

namespace quillora::sftp {
namespace {

// Dials the address itself and ignores the first argument. With no application behind it, Copy, or
// a Move to another device, would answer unsupported, so the tests stay within the drive.
class Direct final : public api::VirtualTransport {
 public:
  api::App* GetApp() override { return nullptr; }
  base::Result<base::ConnPtr> OpenStream(std::string_view, std::string_view address) override {
    return base::Dial("tcp", address, std::chrono::seconds(10));
  }
  std::string UserUUID() override { return "u1"; }
};

constexpr const char* kDev = "VIRTUAL_SFTP_me_1";

class SftpFace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = testing::TestSshd::Start(&why);
    // A skip in SetUp also keeps the test body from running, so the bodies can use ex_ without a
    // null check.
    if (!sshd_) GTEST_SKIP() << "sshd not available: " << why;
    auto t = std::make_shared<Direct>();
    fs_ = SftpNetFileSystem::New(sshd_->home, "abs", "me", sshd_->addr,
                                 Config{sshd_->user, sshd_->password, sshd_->fingerprint}, t);
    sdkbase::message::UserDevice dev;
    dev.DeviceId = kDev;
    dev.RootPaths["abs"].AbsPath = "sftp://example";
    device_ = NewDevice(fs_, dev, "me", t);
    ex_ = device_->FileExplorer();
  }
  // Declared first and so destroyed last: the server outlives the file system and device that talk
  // to it. ex_ is borrowed from device_.
  std::unique_ptr<testing::TestSshd> sshd_;
  std::shared_ptr<SftpNetFileSystem> fs_;
  api::UserVirtualDevicePtr device_;
  api::FileExplorer* ex_ = nullptr;
};

TEST_F(SftpFace, ListsRootsAndDirectoriesAndStats) {
  auto ctx = base::Background();
  sshd_->Put("a/b.txt", "bbb");
  sshd_->Put("old.txt", "o");
  sshd_->Put("big.txt", std::string(1000, 'x'));
  sdkbase::models::FileBasicListRequest req;
  req.Path = std::string("/") + kDev;
  auto roots = ex_->ListDir(ctx, req);
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_EQ(roots->entries.size(), 1u);
  EXPECT_EQ(roots->entries[0].Name, "abs");
  EXPECT_EQ(roots->entries[0].Mode, 511u);
  EXPECT_TRUE(roots->entries[0].Readonly);
  EXPECT_EQ(roots->total, 1);

  req.Path = "/";
  auto none = ex_->ListDir(ctx, req);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(api::ErrNotSupported()));

  // The order and page size set here stay in req for the listing of "a" further down.
  req.Path = std::string("/") + kDev + "/abs";
  req.Order = "size";
  req.PageSize = 100;
  auto home = ex_->ListDir(ctx, req);
  ASSERT_TRUE(home) << home.error().Text();
  // Three entries: the folder a and two files. The loop keeps only files, so the check does not
  // depend on where the folder is sorted.
  ASSERT_EQ(home->entries.size(), 3u);
  std::vector<std::string> files;
  for (auto& e : home->entries) {
    if (e.FileType == "file") files.push_back(e.Name);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"big.txt", "old.txt"}));  // size: descending

  req.Path = std::string("/") + kDev + "/abs/a";
  auto la = ex_->ListDir(ctx, req);
  ASSERT_TRUE(la);
  ASSERT_EQ(la->entries.size(), 1u);
  EXPECT_EQ(la->entries[0].RootPath, "/abs/a/b.txt");

  auto st = ex_->Stat(ctx, {std::string("/") + kDev + "/abs/a/b.txt", std::string("/") + kDev});
  ASSERT_TRUE(st) << st.error().Text();
  // Stat passes a rest that already ends in b.txt and the name is added again, hence the doubled
  // ending. The listing above passes the folder instead and gets it once.
  EXPECT_EQ((*st)[0].RootPath, "/abs/a/b.txt/b.txt");
  EXPECT_EQ((*st)[0].Size, "3");
  EXPECT_EQ((*st)[1].Name, "/");
  auto other = ex_->Stat(ctx, {"/VIRTUAL_SFTP_else_1/abs/a/b.txt"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(api::ErrDeviceNotMatched()));

  auto sha1 = ex_->Hash(ctx, std::string("/") + kDev + "/abs/a/b.txt", "sha1");
  ASSERT_FALSE(sha1);
  EXPECT_TRUE(sha1.error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(ex_->Hash(ctx, std::string("/") + kDev + "/abs/a/b.txt", "md5"));

  std::string big(1000, '\0');
  for (int i = 0; i < 1000; ++i) big[i] = static_cast<char>('a' + i % 26);
  sshd_->Put("r.bin", big);
  auto r = ex_->OpenFile(ctx, std::string("/") + kDev + "/abs/r.bin", 100, 10);
  ASSERT_TRUE(r) << r.error().Text();
  auto got = base::ReadAll(**r);
  ASSERT_TRUE(got);
  // Byte 100 is 'w', as 100 % 26 is 22, so the ten bytes are "wxyzabcdef"; a wrong offset or
  // length would show.
  EXPECT_EQ(*got, big.substr(100, 10));
  EXPECT_TRUE((*r)->Close());

  auto missing = ex_->CheckModTime(ctx, std::string("/") + kDev + "/abs/none", base::TimePoint{}, 0);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing);
  auto dir = ex_->CheckModTime(ctx, std::string("/") + kDev + "/abs/a", base::TimePoint{}, 0);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "dir not supported");
  // A default TimePoint is the clock's epoch, long before the file was written, so the drive's
  // copy counts as newer.
  auto newer = ex_->CheckModTime(ctx, std::string("/") + kDev + "/abs/old.txt", base::TimePoint{}, 0);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(*newer);
}

TEST_F(SftpFace, MovesInsideTheDriveAndDeletesEveryPath) {
  auto ctx = base::Background();
  sshd_->Put("one.txt", "1");
  sshd_->Put("three.txt", "3");
  sshd_->Put("m.txt", "m");
  std::filesystem::create_directories(sshd_->Path("dst"));
  // The test process made dst itself, so ownership is set again before the server has to write
  // into it.
  sshd_->ChownTree();
  auto keys = ex_->Move(ctx, {std::string("/") + kDev + "/abs/m.txt"}, std::string("/") + kDev + "/abs/dst", "b.txt",
                        false);
  ASSERT_TRUE(keys) << keys.error().Text();
  // No keys: the move was a rename on the server, complete on return.
  EXPECT_TRUE(keys->empty());
  EXPECT_EQ(sshd_->Get("dst/b.txt"), "m");

  // two.txt does not exist and stands in the middle on purpose: its error must be reported, yet
  // three.txt after it must still be removed.
  auto del = ex_->Delete(ctx,
                         {std::string("/") + kDev + "/abs/one.txt", std::string("/") + kDev + "/abs/two.txt",
                          std::string("/") + kDev + "/abs/three.txt"},
                         false);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(base::ErrNotExist()));
  EXPECT_FALSE(std::filesystem::exists(sshd_->Path("one.txt")));
  EXPECT_FALSE(std::filesystem::exists(sshd_->Path("three.txt")));

  base::StringReader body("uploaded");
  ASSERT_TRUE(ex_->UploadFile(ctx, std::string("/") + kDev + "/abs/dst", "u.txt", false, body));
  EXPECT_EQ(sshd_->Get("dst/u.txt"), "uploaded");
  EXPECT_EQ(device_->VirtualName(), "SFTP");
  EXPECT_EQ(device_->DeviceId(), kDev);
}

}  // namespace
}  // namespace quillora::sftp
