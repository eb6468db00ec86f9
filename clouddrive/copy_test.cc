// The copy table of tests/memnetfs with a WebDAV drive as one side and as
// both: a local folder and the drive over lighttpd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clouddrive/config.h"
#include "easyrsync/netcopy.h"
#include "lib/objstore/testing_dav.h"
#include "tests/memnetfs/copytest.h"

namespace quillora::clouddrive {
namespace {

using easyrsync::JobOf;
using easyrsync::NewNetFileJob;
using tests::memnetfs::JobInfoOf;
using tests::memnetfs::Manager;
using tests::memnetfs::RunJob;
using tests::memnetfs::Side;

std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// The drive side: a WebDAV drive whose files live in the server's folder.
struct DriveSide {
  std::shared_ptr<CloudNetFileSystem> fs;
  std::string dir;  // the folder the server serves
  void put(const std::string& p, const std::string& c) const {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + p).parent_path());
    std::ofstream(dir + "/" + p, std::ios::binary) << c;
  }
  std::optional<std::string> get(const std::string& p) const {
    std::ifstream f(dir + "/" + p, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST(DriveCopyTable, CopyAndMoveWithTheDriveOnEitherSide) {
  if (!objstore::testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
  objstore::SetConfigGetter(configFileGet);
  objstore::testing::DavServer srv("u", "pw");
  WebdavRecord rec;
  rec.URL = srv.Url("basic");
  rec.Username = "u";
  rec.Password = "pw";
  sdkbase::message::UserDevice d;
  d.DeviceId = "VIRTUAL_WEBDAV_X";
  auto drive = NewWebdavFileSystem("", "abs", rec, d, nullptr);
  ASSERT_TRUE(drive) << drive.error().Text();
  DriveSide dav{*drive, srv.Root() + "/basic"};
  Manager m;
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
  for (Dir dir : {kLocalToDrive, kDriveToLocal, kDriveToDrive}) {
    for (const auto& c : cases) {
      std::string what = std::to_string(dir) + " " + c.name;
      std::string tag = "t" + std::to_string(k);
      Side local = Side::Local();
      netfs::NetFileSystemPtr from, to;
      std::string src, dst;
      if (dir == kLocalToDrive) {
        local.put("src/f", c.content);
        if (c.existing != "-") dav.put(tag + "/dst/f", c.existing);
        from = local.fs();
        to = dav.fs;
        src = "/src/f";
        dst = "abs/" + tag + "/dst/f";
      } else if (dir == kDriveToLocal) {
        dav.put(tag + "/src/f", c.content);
        local.mkdir("dst");
        if (c.existing != "-") local.put("dst/f", c.existing);
        from = dav.fs;
        to = local.fs();
        src = "abs/" + tag + "/src/f";
        dst = "/dst/f";
      } else {
        dav.put(tag + "/src/f", c.content);
        if (c.existing != "-") dav.put(tag + "/dst/f", c.existing);
        from = dav.fs;
        to = dav.fs;
        src = "abs/" + tag + "/src/f";
        dst = "abs/" + tag + "/dst/f";
      }
      auto job = NewNetFileJob(from, to, nullptr, src, dst, c.action, JobInfoOf("k" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      auto got = dir == kDriveToLocal ? local.get("dst/f") : dav.get(tag + "/dst/f");
      EXPECT_EQ(got, c.content) << what;
      bool srcLeft = dir == kLocalToDrive ? local.exists("src/f") : dav.get(tag + "/src/f").has_value();
      EXPECT_EQ(srcLeft, c.action != "move") << what;
    }
  }
  objstore::SetConfigGetter(nullptr);
}

}  // namespace
}  // namespace quillora::clouddrive
