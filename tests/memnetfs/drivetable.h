// The copy tables run against a drive: single files and trees copied and
// moved from a local folder to the drive, from the drive to a local folder,
// and within the drive (where the drive's own server-side copy and move
// hooks serve). The drive side is written and read behind the drive's back,
// through the server's own store.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/api/explorer.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "lib/base/conn.h"
#include "tests/memnetfs/copytest.h"

namespace quillora::tests::memnetfs {

// A drive's streams straight to the server's address, as a drive of this
// computer reaches it.
class StraightTransport final : public app::api::VirtualTransport {
 public:
  app::api::App* GetApp() override { return nullptr; }
  base::Result<base::ConnPtr> OpenStream(std::string_view, std::string_view address) override {
    return base::Dial("tcp", std::string(address), std::chrono::seconds(10));
  }
  std::string UserUUID() override { return "u1"; }
};

// The drive side: the drive, the folder below its root the tables work in
// ("abs", "abs/<bucket>", ...), and the server's store. A drive with real
// folders (a file upload needs its parent) makes them through mkdir; an
// object store leaves it empty.
struct DriveSide {
  netfs::NetFileSystemPtr fs;
  std::string top;
  std::function<void(const std::string&, const std::string&)> put;
  std::function<std::optional<std::string>(const std::string&)> get;
  std::function<void(const std::string&)> mkdir;
};

inline std::string TableBytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

enum class TableDir { kLocalToDrive, kDriveToLocal, kDriveToDrive };

inline const char* TableDirName(TableDir d) {
  switch (d) {
    case TableDir::kLocalToDrive: return "local->drive";
    case TableDir::kDriveToLocal: return "drive->local";
    case TableDir::kDriveToDrive: return "drive->drive";
  }
  return "?";
}

// One file copied or moved in each direction: fresh, empty, over an older
// file, and moved.
inline void DriveCopyTable(const DriveSide& drive) {
  Manager m;
  struct Case {
    std::string name, content, existing, action;
  } cases[] = {
      {"fresh", TableBytes(300000, 'a'), "-", "copy"},
      {"empty source", "", "-", "copy"},
      {"over an older file", TableBytes(5000, 'b'), "old content", "copy"},
      {"move", TableBytes(70000, 'd'), "-", "move"},
  };
  int k = 0;
  const std::string top = drive.top + "/";
  for (TableDir dir : {TableDir::kLocalToDrive, TableDir::kDriveToLocal, TableDir::kDriveToDrive}) {
    for (const auto& c : cases) {
      std::string what = std::string(TableDirName(dir)) + " " + c.name;
      std::string tag = "t" + std::to_string(k);
      Side local = Side::Local();
      netfs::NetFileSystemPtr from, to;
      std::string src, dst;
      if (dir == TableDir::kLocalToDrive) {
        local.put("src/f", c.content);
        if (drive.mkdir) drive.mkdir(tag + "/dst");
        if (c.existing != "-") drive.put(tag + "/dst/f", c.existing);
        from = local.fs();
        to = drive.fs;
        src = "/src/f";
        dst = top + tag + "/dst/f";
      } else if (dir == TableDir::kDriveToLocal) {
        drive.put(tag + "/src/f", c.content);
        local.mkdir("dst");
        if (c.existing != "-") local.put("dst/f", c.existing);
        from = drive.fs;
        to = local.fs();
        src = top + tag + "/src/f";
        dst = "/dst/f";
      } else {
        drive.put(tag + "/src/f", c.content);
        if (drive.mkdir) drive.mkdir(tag + "/dst");
        if (c.existing != "-") drive.put(tag + "/dst/f", c.existing);
        from = drive.fs;
        to = drive.fs;
        src = top + tag + "/src/f";
        dst = top + tag + "/dst/f";
      }
      auto job = easyrsync::NewNetFileJob(from, to, nullptr, src, dst, c.action, JobInfoOf("k" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, easyrsync::JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      auto got = dir == TableDir::kDriveToLocal ? local.get("dst/f") : drive.get(tag + "/dst/f");
      EXPECT_EQ(got, c.content) << what;
      bool srcLeft =
          dir == TableDir::kLocalToDrive ? local.exists("src/f") : drive.get(tag + "/src/f").has_value();
      EXPECT_EQ(srcLeft, c.action != "move") << what;
    }
  }
}

// A tree copied and moved in each direction.
inline void DriveDirTable(const DriveSide& drive) {
  Manager m;
  const std::map<std::string, std::string> tree = {{"a.txt", "a"},
                                                   {"sub/b.txt", TableBytes(100000, 'b')},
                                                   {"sub/deeper/c.txt", "c"},
                                                   {"sub/empty.txt", ""}};
  const std::string top = drive.top + "/";
  int k = 0;
  for (TableDir dir : {TableDir::kLocalToDrive, TableDir::kDriveToLocal, TableDir::kDriveToDrive}) {
    for (std::string action : {"copy", "move"}) {
      std::string what = std::string(TableDirName(dir)) + " " + action;
      std::string tag = "d" + std::to_string(k);
      Side local = Side::Local();
      netfs::NetFileSystemPtr from = dir == TableDir::kLocalToDrive ? local.fs() : drive.fs;
      netfs::NetFileSystemPtr to = dir == TableDir::kDriveToLocal ? local.fs() : drive.fs;
      for (const auto& [p, c] : tree) {
        if (dir == TableDir::kLocalToDrive) {
          local.put("src/" + p, c);
        } else {
          drive.put(tag + "/src/" + p, c);
        }
      }
      std::string src = dir == TableDir::kLocalToDrive ? "/src" : top + tag + "/src";
      std::string dst = dir == TableDir::kDriveToLocal ? "/dst" : top + tag + "/dst";
      auto job = easyrsync::NewNetDirJob(from, to, src, dst, action, JobInfoOf("dir" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, easyrsync::JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      for (const auto& [p, c] : tree) {
        auto got = dir == TableDir::kDriveToLocal ? local.get("dst/" + p) : drive.get(tag + "/dst/" + p);
        EXPECT_EQ(got, c) << what << " " << p;
        bool left =
            dir == TableDir::kLocalToDrive ? local.exists("src/" + p) : drive.get(tag + "/src/" + p).has_value();
        EXPECT_EQ(left, action != "move") << what << " " << p;
      }
      EXPECT_EQ(job->Progress(), 100) << what;
    }
  }
}

}  // namespace quillora::tests::memnetfs
