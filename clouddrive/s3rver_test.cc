// The S3 drive against s3rver, an S3-compatible server from the npm
// registry (installed on first use into the build tree), on loopback in a
// scratch folder. It checks no signatures (the stand's tests do); this
// shows the drive's answers hold against a store that is not ours.
#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "clouddrive/clouddrive.h"
#include "clouddrive/config.h"
#include "clouddrive/readback_test.h"
#include "clouddrive/s3rver_test.h"
#include "lib/objstore/objstore.h"

namespace quillora::clouddrive::s3rvertest {
namespace {

using testing::Drain;
using testing::Names;

class S3rverDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<testing::S3rver>();
    if (!srv_->Why().empty()) GTEST_SKIP() << srv_->Why();
    objstore::SetConfigGetter(configFileGet);
    S3Record rec;
    rec.AccessKey = "S3RVER";  // s3rver's own login
    rec.Password = "S3RVER";
    rec.Endpoint = srv_->Endpoint();
    rec.UserToken = "user1";
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_S3_SELF";
    auto fs = NewS3FileSystem("", "abs", rec, d, nullptr);
    ASSERT_TRUE(fs) << fs.error().Text();
    fs_ = *fs;
  }
  void TearDown() override {
    if (fs_) (void)fs_->Close();
    fs_.reset();
    objstore::SetConfigGetter(nullptr);
    srv_.reset();
  }

  std::unique_ptr<testing::S3rver> srv_;
  std::shared_ptr<CloudNetFileSystem> fs_;
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(S3rverDriveTest, TreeReadsHashesCopiesAndRemovals) {
  auto top = fs_->ListNetFile(ctx_, "abs");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"bk/", "other/"}));
  // A known length in one request; a stream as a multipart upload. Both
  // make their parent's folder marker first.
  const std::string data = "s3rver data 0123456789";
  base::StringReader known(data);
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(fs_->UploadNetFile(ctx_, "abs/bk/d1/f.txt", true, nullptr, info, known));
  base::StringReader streamed("streamed");
  ASSERT_TRUE(fs_->UploadNetFile(ctx_, "abs/bk/d1/s.txt", true, nullptr, netfs::UnknownFileInfo(), streamed));
  auto l = fs_->ListNetFile(ctx_, "abs/bk");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), std::vector<std::string>{"d1/"});
  l = fs_->ListNetFile(ctx_, "abs/bk/d1");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"f.txt", "s.txt"}));
  auto st = fs_->StatNetFile(ctx_, "abs/bk/d1/f.txt");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)->Size(), static_cast<int64_t>(data.size()));
  EXPECT_FALSE(fs_->StatNetFile(ctx_, "abs/bk/d1/missing.txt"));
  // A ranged read.
  auto f = fs_->Open("/VIRTUAL_S3_SELF/abs/bk/d1/f.txt");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Seek(12, base::Whence::kStart));
  EXPECT_EQ(Drain(**f), "0123456789");
  (void)(*f)->Close();
  // The MD5 of a one-request object is its ETag. s3rver gives a multipart
  // object the digest of its bytes as ETag (no "-N"), so the drive may name
  // it; never a digest that is not the bytes'.
  EXPECT_EQ(fs_->HashNetFile(ctx_, "abs/bk/d1/f.txt", netfs::kHashMD5).value_or("?"), objstore::detail::Md5Hex(data));
  const std::string streamedMd5 = fs_->HashNetFile(ctx_, "abs/bk/d1/s.txt", netfs::kHashMD5).value_or("?");
  EXPECT_TRUE(streamedMd5.empty() || streamedMd5 == objstore::detail::Md5Hex("streamed")) << streamedMd5;
  // The server's own copy.
  auto feat = fs_->NetFileFeature();
  ASSERT_TRUE(feat->ServerFileCopyFn);
  ASSERT_TRUE(feat->ServerFileCopyFn(ctx_, *fs_, "abs/bk/d1/s.txt", "abs/bk/d2/c.txt"));
  auto c = fs_->OpenNetFile(ctx_, "abs/bk/d2/c.txt");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Drain(**c), "streamed");
  (void)(*c)->Close();
  // Files go; removing a folder removes its empty subfolders and keeps the
  // folder itself.
  base::StringReader deep("x");
  ASSERT_TRUE(fs_->UploadNetFile(ctx_, "abs/bk/d1/e/x.txt", true, nullptr, netfs::UnknownFileInfo(), deep));
  for (auto p : {"abs/bk/d1/f.txt", "abs/bk/d1/s.txt", "abs/bk/d1/e/x.txt"}) ASSERT_TRUE(fs_->RemoveNetFile(ctx_, p)) << p;
  l = fs_->ListNetFile(ctx_, "abs/bk/d1");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), std::vector<std::string>{"e/"});
  ASSERT_TRUE(fs_->RemoveNetFile(ctx_, "abs/bk/d1"));
  l = fs_->ListNetFile(ctx_, "abs/bk/d1");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(l->empty()) << Names(*l).size();
  l = fs_->ListNetFile(ctx_, "abs/bk");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"d1/", "d2/"}));
}

}  // namespace
}  // namespace quillora::clouddrive::s3rvertest
