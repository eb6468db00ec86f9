#include "clouddrive/clouddrive.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/api/errors.h"
#include "chunkrelay/r2/testing_s3.h"
#include "clouddrive/config.h"
#include "clouddrive/readback_test.h"
#include "clouddrive/s3rver_test.h"
#include "lib/objstore/testing_dav.h"
#include "sdkbase/models/listing.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::clouddrive {
namespace {

namespace tt = tlsconn::testing;
using chunkrelay::r2::testing::S3Stand;
namespace msg = sdkbase::message;

const sigv4::Credentials kCreds{"AKIDDRIVE", "drive-secret-key"};

using testing::Drain;
using testing::Names;

msg::UserDevice Dev(const std::string& id) {
  msg::UserDevice d;
  d.DeviceId = id;
  msg::DeviceRoot r;
  r.AbsPath = "s3://x";
  d.RootPaths["abs"] = r;
  return d;
}

class Installed {
 public:
  Installed() { objstore::SetConfigGetter(configFileGet); }
  ~Installed() {
    objstore::SetConfigGetter(nullptr);
    objstore::SetRootStore(nullptr);
  }
};

// The drive against three stores: the S3 stand of ours, which checks every
// signature and records every request (over TLS); s3rver from npm, an S3
// store that is not ours (plain HTTP; skipped without npm or its registry);
// and lighttpd's WebDAV module with a Basic login.
enum class Store { kStand, kS3rver, kDav };

class DriveTest : public ::testing::TestWithParam<Store> {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tt::Pki();
    ASSERT_TRUE(pki_->MakeCa("ca"));
    ASSERT_TRUE(pki_->MakeCert("srv", "ca", "s3.test", "DNS:s3.test,IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (GetParam() == Store::kDav) {
      if (!objstore::testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
      dav_ = std::make_unique<objstore::testing::DavServer>("bob", "dav-pass");
      dav_rec_.URL = dav_->Url("basic");
      dav_rec_.Username = "bob";
      dav_rec_.Password = "dav-pass";
      dav_rec_.UserToken = "user1";
      auto fs = NewWebdavFileSystem("", "abs", dav_rec_, Dev(kDevId), nullptr);
      ASSERT_TRUE(fs) << fs.error().Text();
      fs_ = *fs;
      return;
    }
    if (GetParam() == Store::kS3rver) {
      srv_ = std::make_unique<testing::S3rver>();
      if (!srv_->Why().empty()) GTEST_SKIP() << srv_->Why();
      rec_.AccessKey = "S3RVER";  // s3rver's own login
      rec_.Password = "S3RVER";
      rec_.Endpoint = srv_->Endpoint();
    } else {
      stand_ = std::make_unique<S3Stand>(pki_->Pem("srv"), pki_->Key("srv"), "b.s3.test", kCreds);
      stand_->multiBucket = true;
      {
        std::lock_guard lk(stand_->mu);
        stand_->buckets["bk"] = "2026-01-02T03:04:05.000Z";
        stand_->buckets["other"] = "2026-01-02T03:04:05.000Z";
      }
      roots_ = tlsconn::CertPool::New();
      ASSERT_TRUE(roots_->AppendPEM(pki_->Pem("ca")));
      objstore::SetRootStore(roots_->store());
      rec_.AccessKey = kCreds.accessKeyId;
      rec_.Password = kCreds.secretAccessKey;
      rec_.Endpoint = "https://127.0.0.1:" + std::to_string(stand_->Port());
    }
    rec_.UserToken = "user1";
    auto fs = NewS3FileSystem("", "abs", rec_, Dev(kDevId), nullptr);
    ASSERT_TRUE(fs) << fs.error().Text();
    fs_ = *fs;
  }
  void TearDown() override {
    if (fs_) (void)fs_->Close();
    fs_.reset();
    stand_.reset();
    srv_.reset();
    dav_.reset();
  }

  static constexpr const char* kDevId = "VIRTUAL_DRIVE_SELF";
  // Where the tests that hold for every store work: a bucket of an S3
  // drive, the root of a WebDAV drive. Drive(rel) is a drive path there,
  // Ex(rel) an explorer path, Key(rel) the store's own name for it.
  std::string Drive(const std::string& rel = "") const {
    const std::string d = dav_ ? "abs" : "abs/bk";
    return rel.empty() ? d : d + "/" + rel;
  }
  std::string Ex(const std::string& rel = "") const { return std::string("/") + kDevId + "/" + Drive(rel); }
  std::string Key(const std::string& rel) const { return dav_ ? rel : "bk/" + rel; }

  // Objects written and read behind the drive's back; full: "bk/dir/name"
  // on S3, "dir/name" on WebDAV. A name ending in "/" is a folder.
  void Put(const std::string& full, const std::string& data) {
    if (dav_) {
      const std::filesystem::path p = dav_->Root() + "/basic/" + full;
      if (full.ends_with("/")) {
        std::filesystem::create_directories(p);
        return;
      }
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << data;
      return;
    }
    if (srv_) {
      EXPECT_TRUE(srv_->Put(full, data)) << full;
      return;
    }
    std::lock_guard lk(stand_->mu);
    stand_->stored[full] = S3Stand::Stored{data, S3Stand::md5Hex(data), {}};
  }
  std::optional<std::string> Get(const std::string& full) {
    if (dav_) {
      std::ifstream f(dav_->Root() + "/basic/" + full, std::ios::binary);
      if (!f) return std::nullopt;
      return std::string(std::istreambuf_iterator<char>(f), {});
    }
    if (srv_) return srv_->Get(full);
    std::lock_guard lk(stand_->mu);
    auto it = stand_->stored.find(full);
    if (it == stand_->stored.end()) return std::nullopt;
    return it->second.data;
  }
  // The keys of bucket "bk" that start with prefix ("bk/..."), sorted.
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> out;
    if (srv_) {
      for (auto& k : srv_->Keys(prefix.substr(3))) out.push_back("bk/" + k);
    } else {
      std::lock_guard lk(stand_->mu);
      for (auto& [k, v] : stand_->stored) {
        if (k.starts_with(prefix)) out.push_back(k);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // How many requests the store has answered.
  size_t Requests() {
    if (srv_) {
      // Each request logs one line with its status and time ("... 200 5ms 0b").
      const std::string log = srv_->Log();
      size_t n = 0;
      for (size_t at = log.find("ms"); at != std::string::npos; at = log.find("ms", at + 2)) {
        size_t d = at;
        while (d > 0 && std::isdigit(static_cast<unsigned char>(log[d - 1]))) --d;
        if (d == at || d < 5 || log[d - 1] != ' ' || log[d - 5] != ' ') continue;
        n += std::isdigit(static_cast<unsigned char>(log[d - 4])) && std::isdigit(static_cast<unsigned char>(log[d - 3])) &&
             std::isdigit(static_cast<unsigned char>(log[d - 2]));
      }
      return n;
    }
    std::lock_guard lk(stand_->mu);
    return stand_->requests.size();
  }

  static tt::Pki* pki_;
  Installed installed_;
  std::unique_ptr<S3Stand> stand_;
  std::unique_ptr<testing::S3rver> srv_;
  std::unique_ptr<objstore::testing::DavServer> dav_;
  std::shared_ptr<tlsconn::CertPool> roots_;
  S3Record rec_;
  WebdavRecord dav_rec_;
  std::shared_ptr<CloudNetFileSystem> fs_;
  base::ContextPtr ctx_ = base::Background();
};
tt::Pki* DriveTest::pki_ = nullptr;

// What holds for S3 drives alone (buckets, folder markers, multipart).
class S3DriveTest : public DriveTest {};
// What holds for every kind of drive.
class AnyDriveTest : public DriveTest {};
// What holds for WebDAV drives alone (server moves, purge).
class DavDriveTest : public DriveTest {};

TEST_P(S3DriveTest, RootListsBucketsAndCachedDirectoriesNeedNoListing) {
  auto l = fs_->ListNetFile(ctx_, "abs");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"bk/", "other/"}));
  // Directories carry the directory bit.
  EXPECT_EQ((*l)[0]->Mode(), netfs::kModeDir | 0777u);
  EXPECT_EQ((*l)[0]->Path(), "abs/bk");
  size_t before = Requests();
  auto bk = fs_->StatNetFile(ctx_, "abs/bk");
  ASSERT_TRUE(bk);
  EXPECT_TRUE((*bk)->IsDir());
  // A bucket is no object and the cache knows it: no request at all.
  EXPECT_EQ(Requests(), before);
}

TEST_P(AnyDriveTest, RootMissingPathsAndOpen) {
  for (auto p : {"abs", "/abs", "abs/"}) {
    auto root = fs_->StatNetFile(ctx_, p);
    ASSERT_TRUE(root) << p;
    EXPECT_TRUE((*root)->IsDir());
    EXPECT_EQ((*root)->Name(), "abs");
    EXPECT_EQ((*root)->ModTime(), base::TimePoint{});
    EXPECT_EQ((*root)->Size(), 0);
  }
  Put(Key("dir/f.txt"), "0123456789abcdefghij");
  auto miss = fs_->StatNetFile(ctx_, Drive("nothing"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(objstore::ErrObjectNotFound())) << miss.error().Text();
  auto open = fs_->Open(Ex("nothing"));
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(base::ErrNotExist())) << open.error().Text();
  auto other = fs_->Open("/OTHERDEV/" + Drive("dir/f.txt"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(app::api::ErrDeviceNotMatched()));
  // A dir found by listing its parent; listings give it the directory bit.
  auto dir = fs_->StatNetFile(ctx_, Drive("dir"));
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE((*dir)->IsDir());
  auto l = fs_->ListNetFile(ctx_, Drive());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(Names(*l), std::vector<std::string>{"dir/"});
  EXPECT_EQ((*l)[0]->Mode(), netfs::kModeDir | 0777u);
  // Ranged reads through the read-ahead file.
  auto f = fs_->Open(Ex("dir/f.txt"));
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Seek(10, base::Whence::kStart));
  char buf[5];
  auto n = netfs::ReadFill(**f, buf);
  EXPECT_EQ(std::string(buf, n.n), "abcde");
  auto st = (*f)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Size(), 20);
  EXPECT_EQ((*st)->Mode(), 0777u);
  EXPECT_TRUE((*f)->Close());
  // Paths that leave the drive are refused, shorter ones fail.
  EXPECT_FALSE(fs_->StatNetFile(ctx_, "abs/x/../../.."));
  EXPECT_FALSE(fs_->ToAbs({"ab"}));
  EXPECT_EQ(fs_->ToAbs({"abs", "bk/dir/../f"}).value_or("?"), "bk/f");
}

TEST_P(S3DriveTest, HashesRenameAndUploads) {
  Put("bk/h.txt", "hash me");
  EXPECT_EQ(fs_->HashNetFile(ctx_, "abs/bk/h.txt", netfs::kHashMD5).value_or("?"), S3Stand::md5Hex("hash me"));
  auto sha = fs_->HashNetFile(ctx_, "abs/bk/h.txt", netfs::kHashSHA256);
  ASSERT_FALSE(sha);
  EXPECT_TRUE(sha.error().Is(app::api::ErrNotSupported()));
  auto ren = fs_->Rename(ctx_, "abs/bk/h.txt", "abs/bk/h2.txt");
  ASSERT_FALSE(ren);
  EXPECT_TRUE(ren.error().Is(app::api::ErrNotSupported()));
  EXPECT_FALSE(fs_->Rename(ctx_, "abs", "abs/x"));
  EXPECT_FALSE(fs_->RemoveNetFile(ctx_, "abs"));
  // Unknown length: a multipart upload; make-parents writes a folder marker.
  base::StringReader in("streamed");
  ASSERT_TRUE(fs_->UploadNetFile(ctx_, "abs/bk/new/s.txt", true, nullptr, netfs::UnknownFileInfo(), in));
  EXPECT_EQ(Get("bk/new/s.txt").value_or("?"), "streamed");
  EXPECT_EQ(Keys("bk/new/"), (std::vector<std::string>{"bk/new/", "bk/new/s.txt"}));
  if (stand_) {
    std::lock_guard lk(stand_->mu);
    EXPECT_EQ(stand_->completed, 1);
  }
  // Server-side copy hook.
  auto feat = fs_->NetFileFeature();
  ASSERT_TRUE(feat->ServerFileCopyFn);
  EXPECT_FALSE(feat->ServerFileMoveFn);
  ASSERT_TRUE(feat->ServerFileCopyFn(ctx_, *fs_, "abs/bk/new/s.txt", "abs/other/s2.txt"));
  EXPECT_EQ(Get("other/s2.txt").value_or("?"), "streamed");
}

TEST_P(S3DriveTest, RemovingAFolderRemovesOnlyEmptySubfolders) {
  for (auto k : {"bk/t/", "bk/t/a/", "bk/t/a/x.txt", "bk/t/b/", "bk/t/b/c/", "bk/t/d/e/"}) Put(k, std::string(k).ends_with("/") ? "" : "x");
  // The walk finds t/d/e/ through the common prefix t/d/ of t/'s listing.
  // s3rver 3.7.1 rolls up only keys one level below the prefix (t/a/x.txt,
  // t/b/c/), so it never names t/d/ and no walk can reach t/d/e/.
  if (srv_) {
    auto prefixes = srv_->Prefixes("t/");
    if (std::find(prefixes.begin(), prefixes.end(), "t/d/") == prefixes.end()) {
      std::string named;
      for (auto& p : prefixes) named += " " + p;
      GTEST_SKIP() << "s3rver leaves t/d/ out of the delimited listing of t/ (common prefixes:" << named << ")";
    }
  }
  ASSERT_TRUE(fs_->RemoveNetFile(ctx_, "abs/bk/t")) << "no object is deleted";
  EXPECT_EQ(Keys("bk/"), (std::vector<std::string>{"bk/t/", "bk/t/a/", "bk/t/a/x.txt"}));
  // Deepest first. (s3rver's log leaves the method out of its lines; the
  // stand records it.)
  if (!stand_) return;
  std::lock_guard lk(stand_->mu);
  std::vector<std::string> deletes;
  for (auto& r : stand_->requests) {
    if (r.starts_with("DELETE")) deletes.push_back(r);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE /bk/t/d/e/", "DELETE /bk/t/d/", "DELETE /bk/t/b/c/",
                                                "DELETE /bk/t/b/"}));
}

TEST_P(AnyDriveTest, ReaddirCountsAndSecondClose) {
  Put(Key("r/1"), "a");
  Put(Key("r/2"), "b");
  auto d = fs_->OpenNetFile(ctx_, Drive("r"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->Readdir(0).value_or(netfs::NetFileInfos(9)).size(), 0u);
  EXPECT_EQ((*d)->Readdir(-1).value_or(netfs::NetFileInfos()).size(), 2u);
  EXPECT_EQ((*d)->Readdir(1).value_or(netfs::NetFileInfos()).size(), 1u);
  EXPECT_TRUE(fs_->Close());
  auto again = fs_->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already die");
  fs_.reset();
}

TEST_P(AnyDriveTest, ExplorerFace) {
  Put(Key("a/b.txt"), "0123456789abcdefghij");
  Put(Key("a/big"), std::string(100, 'x'));
  Put(Key("a/small"), "s");
  auto dev = NewDevice(fs_);
  auto* ex = dev->FileExplorer();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(dev->VirtualName(), dav_ ? "WEBDAV" : "S3");
  sdkbase::models::FileBasicListRequest req;
  req.Path = "/";
  EXPECT_FALSE(ex->ListDir(ctx_, req));
  req.Path = std::string("/") + kDevId;
  auto roots = ex->ListDir(ctx_, req);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->entries.size(), 1u);
  EXPECT_TRUE(roots->entries[0].Readonly);
  req.Path = Ex("a");
  req.Order = "size";
  req.PageSize = 100;
  auto bySize = ex->ListDir(ctx_, req);
  ASSERT_TRUE(bySize) << bySize.error().Text();
  ASSERT_EQ(bySize->entries.size(), 3u);
  EXPECT_EQ(bySize->entries[0].Name, "big");
  req.OrderBy = "asc";
  EXPECT_EQ(ex->ListDir(ctx_, req)->entries[0].Name, "small");
  auto st = ex->Stat(ctx_, {Ex("a/b.txt"), std::string("/") + kDevId});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)[0].RootPath, "/" + Drive("a/b.txt/b.txt"));
  EXPECT_EQ((*st)[0].Rights, "-rwxrwxrwx");
  EXPECT_EQ((*st)[1].Name, "/");
  auto other = ex->Stat(ctx_, {"/OTHER/abs/bk"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(app::api::ErrDeviceNotMatched()));
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {{10, 5, "abcde"}, {10, -1, "abcdefghij"}, {0, 3, "012"}};
  for (auto& c : cases) {
    auto r = ex->OpenFile(ctx_, Ex("a/b.txt"), c.off, c.len);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Drain(**r), c.want);
    EXPECT_TRUE((*r)->Close());
  }
  // The first removal fails, the second is still made.
  auto del = ex->Delete(ctx_, {Ex("missing/x"), Ex("a/small")}, false);
  EXPECT_FALSE(del);
  EXPECT_FALSE(Get(Key("a/small")));
  for (auto& call : std::vector<base::Status>{ex->AddStar(ctx_, "/x"), ex->Chmod(ctx_, {"/x"}, 0, false),
                                               ex->Compress(ctx_, {"/x"}, "/y", "z")}) {
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().Is(app::api::ErrNotSupported()));
  }
  EXPECT_FALSE(ex->GetCacheImage("/x", 1, 1));
  ex->RecentClick(ctx_, "a", "/x");
  // Uploads are streams of unknown length.
  base::StringReader in("uploaded");
  ASSERT_TRUE(ex->UploadFile(ctx_, Ex("a"), "u.txt", false, in));
  EXPECT_EQ(Get(Key("a/u.txt")).value_or("?"), "uploaded");
}

// A source of 9 MiB that then fails: one 8 MiB part goes up before the
// upload fails.
class CutSource final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return base::Fail("source reset");
    size_t n = std::min(buf.size(), left_);
    std::memset(buf.data(), 'c', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_ = 9 << 20;
};

TEST_P(S3DriveTest, UploadCutBySourceAsksForTheAbortAndLeavesNoObject) {
  CutSource in;
  auto up = fs_->UploadNetFile(ctx_, "abs/bk/cut.bin", false, nullptr, netfs::UnknownFileInfo(), in);
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().Text().find("source reset"), std::string::npos) << up.error().Text();
  EXPECT_EQ(Keys("bk/cut"), std::vector<std::string>{});
  if (stand_) {
    std::lock_guard lk(stand_->mu);
    EXPECT_EQ(stand_->aborted, 1);
    EXPECT_EQ(stand_->completed, 0);
    return;
  }
  // s3rver 3.7.1 has no abort and answers it 405; what counts is that the
  // drive asked. Its log lines lose the first ten characters of
  // "METHOD /bk/key", so they are told apart by the rest: the upload's id
  // with a part number (a part), or without one and refused (the abort).
  const std::string log = srv_->Log();
  bool part = false, abort = false;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(".bin?") == std::string::npos || line.find("uploadId=") == std::string::npos) continue;
    if (line.find("partNumber=1") != std::string::npos) {
      part = true;
    } else if (line.find(" 405 ") != std::string::npos) {
      abort = true;
    }
  }
  EXPECT_TRUE(part) << "no part was sent:\n" << log;
  EXPECT_TRUE(abort) << "the abort was not asked for:\n" << log;
}

TEST_P(S3DriveTest, WrongSecretFailsVerification) {
  if (srv_) GTEST_SKIP() << "s3rver takes any secret (it checks no signatures)";
  S3Record bad = rec_;
  bad.Password = "not the secret";
  EXPECT_FALSE(VerifyS3(base::Background(), bad));
  EXPECT_TRUE(VerifyS3(base::Background(), rec_));
}

TEST(CloudDriveConfigTest, RegistryAndGetter) {
  auto& c = CloudDriveConfig::Shared();
  S3Record s3;
  s3.AccessKey = "";
  s3.Password = "pw";
  int64_t a = c.Cache(s3);
  WebdavRecord dav;
  dav.URL = "https://dav.test/x";
  dav.Username = "u";
  dav.Password = "p";
  int64_t b = c.Cache(dav);
  EXPECT_EQ(b, a + 1);
  std::string sa = "s3-" + std::to_string(a), wb = "webdav-" + std::to_string(b);
  EXPECT_EQ(configFileGet(sa, "type").value_or("?"), "s3");
  EXPECT_EQ(configFileGet(sa, "access_key_id").value_or("?"), "");  // answered though empty
  EXPECT_FALSE(configFileGet(sa, "endpoint"));                      // the layer's default applies
  EXPECT_EQ(configFileGet(wb, "url").value_or("?"), "https://dav.test/x");
  EXPECT_FALSE(configFileGet(wb, "dial"));  // this device: dials directly
  EXPECT_FALSE(configFileGet("ftp-" + std::to_string(a), "type"));
  EXPECT_FALSE(configFileGet("s3-1-2", "type"));
  // A number that is not one reads record 0; in a fresh process (ctest runs
  // each test in its own) that is the first registration.
  if (a == 0) {
    EXPECT_EQ(configFileGet("s3-x", "type").value_or("?"), "s3");
    EXPECT_EQ(configFileGet("s3-", "secret_access_key").value_or("?"), "pw");
  } else {
    EXPECT_EQ(configFileGet("s3-x", "type"), configFileGet("s3-0", "type"));
  }
  EXPECT_FALSE(configFileGet("webdav-" + std::to_string(a), "type"));  // another kind's record
  c.Remove(a);
  EXPECT_FALSE(configFileGet(sa, "type"));
  dav.RelativeDeviceID = "DEV2";
  dav.UserToken = "tok";
  int64_t d = c.Cache(dav);
  EXPECT_EQ(configFileGet("webdav-" + std::to_string(d), "dial").value_or("?"), "VIRTUAL_WEBDAV_DEV2.tok");
  c.Remove(b);
  c.Remove(d);
}

TEST(CloudDriveConfigTest, DriveOfAnUnopenableRemoteIsNotMade) {
  Installed installed;
  S3Record bad;
  bad.Endpoint = "ftp://nowhere";
  auto fs = NewS3FileSystem("", "abs", bad, Dev("VIRTUAL_S3_X"), nullptr);
  EXPECT_FALSE(fs);
}

TEST(CloudDriveConfigTest, VerifyWebdavFillsHostOfAnotherDevice) {
  WebdavRecord r;
  r.URL = "https://dav.invalid/path";
  r.RelativeDeviceID = "DEV2";
  (void)VerifyWebdav(base::Background(), r);  // no dialer installed: fails, Host filled first
  EXPECT_EQ(r.Host, "dav.invalid:443");
}

TEST(CloudDriveConfigTest, VerifyAgainstASilentServerEndsWithTimeout) {
  Installed installed;
  // A listener that accepts (in its backlog) and never answers.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  S3Record r;
  r.AccessKey = "k";
  r.Password = "p";
  r.Endpoint = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto st = VerifyS3(base::Background(), r);
  ::close(s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Timeout() || st.error().Is(base::ErrDeadlineExceeded()) ||
              st.error().Text().find("imeout") != std::string::npos)
      << st.error().Text();
}

TEST_P(DavDriveTest, TreeOperations) {
  base::StringReader in("dav data 0123456789");
  ASSERT_TRUE(fs_->UploadNetFile(ctx_, "abs/d1/f.txt", true, nullptr, netfs::UnknownFileInfo(), in));
  auto l = fs_->ListNetFile(ctx_, "abs");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Names(*l), std::vector<std::string>{"d1/"});
  auto f = fs_->Open(Ex("d1/f.txt"));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Seek(9, base::Whence::kStart));
  EXPECT_EQ(Drain(**f), "0123456789");
  // WebDAV renames on the server; files and folders.
  ASSERT_TRUE(fs_->Rename(ctx_, "abs/d1/f.txt", "abs/d1/g.txt"));
  ASSERT_TRUE(fs_->Rename(ctx_, "abs/d1", "abs/d2"));
  EXPECT_TRUE(std::filesystem::exists(dav_->Root() + "/basic/d2/g.txt"));
  // The server gives no hashes: the layer's error; a kind the drive does
  // not know is not supported.
  auto md5 = fs_->HashNetFile(ctx_, "abs/d2/g.txt", netfs::kHashMD5);
  ASSERT_FALSE(md5);
  EXPECT_TRUE(md5.error().Is(objstore::ErrHashUnsupported())) << md5.error().Text();
  auto sha = fs_->HashNetFile(ctx_, "abs/d2/g.txt", netfs::kHashSHA256);
  ASSERT_FALSE(sha);
  EXPECT_TRUE(sha.error().Is(app::api::ErrNotSupported()));
  // A folder is purged on the server.
  ASSERT_TRUE(fs_->RemoveNetFile(ctx_, "abs/d2"));
  EXPECT_FALSE(std::filesystem::exists(dav_->Root() + "/basic/d2"));
  EXPECT_EQ(fs_->NetFileFeature()->RenameSupported, true);
}

TEST_P(DavDriveTest, WrongPasswordFailsVerification) {
  WebdavRecord bad = dav_rec_;
  bad.Password = "wrong";
  EXPECT_FALSE(VerifyWebdav(base::Background(), bad));
  EXPECT_TRUE(VerifyWebdav(base::Background(), dav_rec_));
}

std::string StoreName(const ::testing::TestParamInfo<Store>& i) {
  return i.param == Store::kStand ? "Stand" : i.param == Store::kS3rver ? "S3rver" : "Dav";
}
INSTANTIATE_TEST_SUITE_P(Stores, S3DriveTest, ::testing::Values(Store::kStand, Store::kS3rver), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, AnyDriveTest, ::testing::Values(Store::kStand, Store::kS3rver, Store::kDav),
                         StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, DavDriveTest, ::testing::Values(Store::kDav), StoreName);

}  // namespace
}  // namespace quillora::clouddrive
