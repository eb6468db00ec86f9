// The copy table of tests/memnetfs with a cloud drive as one side and as
// both: a local folder and a WebDAV drive over lighttpd, or an S3 drive over
// the signature-checking stand or over s3rver (plain HTTP on loopback).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "chunkrelay/r2/testing_s3.h"
#include "clouddrive/config.h"
#include "clouddrive/s3rver_test.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "lib/objstore/testing_dav.h"
#include "tests/memnetfs/copytest.h"

namespace quillora::clouddrive {
namespace {

using chunkrelay::r2::testing::S3Stand;
using easyrsync::JobOf;
using easyrsync::NewNetDirJob;
using easyrsync::NewNetFileJob;
using tests::memnetfs::JobInfoOf;
using tests::memnetfs::Manager;
using tests::memnetfs::RunJob;
using tests::memnetfs::Side;

// Runs copy and move jobs between a cloud drive and a local folder, and within the drive. The
// fixture starts a server, opens a drive over it and wraps both in a DriveSide. CopyTable and
// DirTable then place source files through that side's put, run a job between two file systems and
// check the outcome through its get. Since put and get bypass the drive, a wrong answer from the
// drive cannot confirm itself. The drive has to be gone before TearDown stops its server, which
// holds because each test keeps its DriveSide in a local variable.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  // i * 7 repeats after 256 bytes, so i / 251 shifts the pattern as the offset grows: byte 0 is
  // seed, and byte 256 is seed + 1792 + 1, which is seed + 1 modulo 256. Blocks that land at a
  // wrong offset are thus likely to show in the comparison.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// The drive side: the drive, the folder below its root the table works in,
// and the server's own store, written and read behind the drive's back.
struct DriveSide {
  std::shared_ptr<CloudNetFileSystem> fs;
  // Job paths start with this, while put and get take paths below it: with "abs/bk", the job's
  // "abs/bk/t0/dst/f" is "t0/dst/f" to them.
  std::string top;  // "abs" or "abs/<bucket>"
  std::function<void(const std::string&, const std::string&)> put;
  std::function<std::optional<std::string>(const std::string&)> get;
};

class DriveCopyTable : public ::testing::Test {
 protected:
  // Has to come before a drive is made, since opening its remote reads the settings through this
  // getter.
  void SetUp() override { objstore::SetConfigGetter(configFileGet); }
  void TearDown() override {
    dav_.reset();
    s3_.reset();
    s3rver_.reset();
    objstore::SetConfigGetter(nullptr);
  }
  std::optional<DriveSide> Dav() {
    if (!objstore::testing::DavServer::Available()) return std::nullopt;
    dav_ = std::make_unique<objstore::testing::DavServer>("u", "pw");
    WebdavRecord rec;
    rec.URL = dav_->Url("basic");
    rec.Username = "u";
    rec.Password = "pw";
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_WEBDAV_X";
    auto drive = NewWebdavFileSystem("", "abs", rec, d, nullptr);
    // A drive that fails to open returns nullopt just as a missing lighttpd does, but the failure
    // recorded here keeps the test from counting as a mere skip.
    EXPECT_TRUE(drive) << drive.error().Text();
    if (!drive) return std::nullopt;
    std::string dir = dav_->Root() + "/basic";
    return DriveSide{*drive, "abs",
                     [dir](const std::string& p, const std::string& c) {
                       // An ofstream creates no folders, so the parents come first. The temporary
                       // stream closes at the end of its statement, so the content is written out
                       // when put returns.
                       std::filesystem::create_directories(std::filesystem::path(dir + "/" + p).parent_path());
                       std::ofstream(dir + "/" + p, std::ios::binary) << c;
                     },
                     [dir](const std::string& p) -> std::optional<std::string> {
                       std::ifstream f(dir + "/" + p, std::ios::binary);
                       if (!f) return std::nullopt;
                       return std::string(std::istreambuf_iterator<char>(f), {});
                     }};
  }
  std::optional<DriveSide> S3() {
    const sigv4::Credentials creds{"AKIDCOPY", "copy-secret"};
    s3_ = std::make_unique<S3Stand>("", "", "b.s3.test", creds);
    s3_->multiBucket = true;
    {
      // The mutex covers the stand's buckets and stored maps; this scope releases it before the
      // drive is opened over the stand.
      std::lock_guard lk(s3_->mu);
      s3_->buckets["bk"] = "2026-01-02T03:04:05.000Z";
    }
    S3Record rec;
    rec.AccessKey = creds.accessKeyId;
    rec.Password = creds.secretAccessKey;
    rec.Endpoint = "http://127.0.0.1:" + std::to_string(s3_->Port());
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_S3_X";
    auto drive = NewS3FileSystem("", "abs", rec, d, nullptr);
    EXPECT_TRUE(drive) << drive.error().Text();
    if (!drive) return std::nullopt;
    // The closures keep a bare pointer to the stand, so the DriveSide must not be used once
    // TearDown has reset s3_.
    S3Stand* s = s3_.get();
    return DriveSide{*drive, "abs/bk",
                     [s](const std::string& p, const std::string& c) {
                       std::lock_guard lk(s->mu);
                       s->stored["bk/" + p] = S3Stand::Stored{c, S3Stand::md5Hex(c), {}};
                     },
                     [s](const std::string& p) -> std::optional<std::string> {
                       std::lock_guard lk(s->mu);
                       auto it = s->stored.find("bk/" + p);
                       if (it == s->stored.end()) return std::nullopt;
                       return it->second.data;
                     }};
  }
  // The drive over s3rver; nullopt with why set when s3rver cannot run.
  std::optional<DriveSide> S3rverSide(std::string& why) {
    s3rver_ = std::make_unique<testing::S3rver>();
    why = s3rver_->Why();
    // The caller must look at why first: nullopt with an empty why means that the server ran but
    // the drive did not open.
    if (!why.empty()) return std::nullopt;
    S3Record rec;
    rec.AccessKey = "S3RVER";  // s3rver's own login
    rec.Password = "S3RVER";
    rec.Endpoint = s3rver_->Endpoint();
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_S3_X";
    auto drive = NewS3FileSystem("", "abs", rec, d, nullptr);
    EXPECT_TRUE(drive) << drive.error().Text();
    if (!drive) return std::nullopt;
    testing::S3rver* s = s3rver_.get();
    return DriveSide{*drive, "abs/bk", [s](const std::string& p, const std::string& c) { EXPECT_TRUE(s->Put("bk/" + p, c)) << p; },
                     [s](const std::string& p) { return s->Get("bk/" + p); }};
  }
  int S3BadSignatures() {
    if (!s3_) return 0;
    std::lock_guard lk(s3_->mu);
    return s3_->badSignatures;
  }

  std::unique_ptr<objstore::testing::DavServer> dav_;
  std::unique_ptr<S3Stand> s3_;
  std::unique_ptr<testing::S3rver> s3rver_;
};

void CopyTable(const DriveSide& drive) {
  Manager m;
  // existing is what the destination holds beforehand; "-" means no file, because an empty string
  // would be a real, empty file.
  struct Case {
    std::string name, content, existing, action;
  } cases[] = {
      {"fresh", bytes(300000, 'a'), "-", "copy"},
      {"empty source", "", "-", "copy"},
      {"over an older file", bytes(5000, 'b'), "old content", "copy"},
      {"move", bytes(70000, 'd'), "-", "move"},
  };
  enum Dir { kLocalToDrive, kDriveToLocal, kDriveToDrive };
  int k = 0;
  const std::string top = drive.top + "/";
  for (Dir dir : {kLocalToDrive, kDriveToLocal, kDriveToDrive}) {
    for (const auto& c : cases) {
      std::string what = std::to_string(dir) + " " + c.name;
      // The drive lives through the whole table, so each case gets its own folder: three
      // directions by four cases give t0 to t11. The local side is new for each case and needs no
      // tag.
      std::string tag = "t" + std::to_string(k);
      Side local = Side::Local();
      netfs::NetFileSystemPtr from, to;
      std::string src, dst;
      if (dir == kLocalToDrive) {
        local.put("src/f", c.content);
        if (c.existing != "-") drive.put(tag + "/dst/f", c.existing);
        from = local.fs();
        to = drive.fs;
        src = "/src/f";
        dst = top + tag + "/dst/f";
      } else if (dir == kDriveToLocal) {
        drive.put(tag + "/src/f", c.content);
        // The local dst folder is made ahead. On the drive none is made unless an existing file
        // goes there, so the job has to cope with its absence.
        local.mkdir("dst");
        if (c.existing != "-") local.put("dst/f", c.existing);
        from = drive.fs;
        to = local.fs();
        src = top + tag + "/src/f";
        dst = "/dst/f";
      } else {
        drive.put(tag + "/src/f", c.content);
        if (c.existing != "-") drive.put(tag + "/dst/f", c.existing);
        from = drive.fs;
        to = drive.fs;
        src = top + tag + "/src/f";
        dst = top + tag + "/dst/f";
      }
      // k goes up here, after tag was built from it, so folder t4 and job k4 belong to the same
      // case.
      auto job = NewNetFileJob(from, to, nullptr, src, dst, c.action, JobInfoOf("k" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      // ASSERT leaves just this function: the remaining cases are dropped, but the calling test
      // still goes on to DirTable.
      ASSERT_FALSE(err) << what << ": " << err->Text();
      auto got = dir == kDriveToLocal ? local.get("dst/f") : drive.get(tag + "/dst/f");
      // A file missing on the drive reads as nullopt, which differs from "", so the empty source
      // case cannot pass without a destination file.
      EXPECT_EQ(got, c.content) << what;
      bool srcLeft = dir == kLocalToDrive ? local.exists("src/f") : drive.get(tag + "/src/f").has_value();
      EXPECT_EQ(srcLeft, c.action != "move") << what;
    }
  }
}

// A tree copied and moved between a local folder and the drive, and
// within the drive.
void DirTable(const DriveSide& drive) {
  Manager m;
  const std::map<std::string, std::string> tree = {
      {"a.txt", "a"}, {"sub/b.txt", bytes(100000, 'b')}, {"sub/deeper/c.txt", "c"}, {"sub/empty.txt", ""}};
  enum Dir { kLocalToDrive, kDriveToLocal, kDriveToDrive };
  const std::string top = drive.top + "/";
  int k = 0;
  for (Dir dir : {kLocalToDrive, kDriveToLocal, kDriveToDrive}) {
    for (std::string action : {"copy", "move"}) {
      std::string what = std::to_string(dir) + " " + action;
      // The d prefix keeps these folders clear of CopyTable's t folders, since the tests run both
      // tables on one drive.
      std::string tag = "d" + std::to_string(k);
      Side local = Side::Local();
      netfs::NetFileSystemPtr from = dir == kLocalToDrive ? local.fs() : drive.fs;
      netfs::NetFileSystemPtr to = dir == kDriveToLocal ? local.fs() : drive.fs;
      for (const auto& [p, c] : tree) {
        if (dir == kLocalToDrive) {
          local.put("src/" + p, c);
        } else {
          drive.put(tag + "/src/" + p, c);
        }
      }
      std::string src = dir == kLocalToDrive ? "/src" : top + tag + "/src";
      // dst is the new top of the tree, not a folder that receives src: src/sub/b.txt must arrive
      // as dst/sub/b.txt. Neither side has a dst folder made ahead.
      std::string dst = dir == kDriveToLocal ? "/dst" : top + tag + "/dst";
      auto job = NewNetDirJob(from, to, src, dst, action, JobInfoOf("dir" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      for (const auto& [p, c] : tree) {
        auto got = dir == kDriveToLocal ? local.get("dst/" + p) : drive.get(tag + "/dst/" + p);
        EXPECT_EQ(got, c) << what << " " << p;
        // Checked file by file; source folders that a move leaves empty are not looked at.
        bool left = dir == kLocalToDrive ? local.exists("src/" + p) : drive.get(tag + "/src/" + p).has_value();
        EXPECT_EQ(left, action != "move") << what << " " << p;
      }
      EXPECT_EQ(job->Progress(), 100) << what;
    }
  }
}

TEST_F(DriveCopyTable, WebdavDriveOnEitherSideAndBoth) {
  auto d = Dav();
  if (!d) GTEST_SKIP() << "lighttpd is not installed";
  CopyTable(*d);
  DirTable(*d);
}

TEST_F(DriveCopyTable, S3DriveOnEitherSideAndBoth) {
  auto d = S3();
  ASSERT_TRUE(d);
  CopyTable(*d);
  DirTable(*d);
  // Read after both tables, so the count covers the requests of their jobs too.
  EXPECT_EQ(S3BadSignatures(), 0);
}

TEST_F(DriveCopyTable, S3DriveOverS3rverOnEitherSideAndBoth) {
  std::string why;
  auto d = S3rverSide(why);
  // Skips just when the server cannot run; a drive that did not open leaves why empty and fails at
  // the ASSERT below.
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(d);
  CopyTable(*d);
  DirTable(*d);
}

}  // namespace
}  // namespace quillora::clouddrive
