#include "utils/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillora::utils {
namespace {

namespace fs = std::filesystem;

std::string Tmp() {
  char t[] = "/tmp/utilsarcXXXXXX";
  return mkdtemp(t);
}

TEST(ArchiveHelpers, ExtensionLists) {
  std::string root = Tmp();
  for (std::string bad : {"/x.7z", "/x.rar", "/x.zst"}) {
    auto s = Archive({root}, root + bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "not support file format, only zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz supported");
  }
  auto s = unarchiveHasTopFolder(root + "/x.7z", root + "/d", "utf8", true, false);
  EXPECT_EQ(s.error().Text(), "not support file format, only zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz supported");
  // .RAR is attempted: the extension is lower-cased, the format by name is
  // not found (names are case-sensitive there).
  s = unarchiveHasTopFolder(root + "/x.RAR", root + "/d", "utf8", true, false);
  EXPECT_EQ(s.error().Text(), "format unrecognized by filename: " + root + "/x.RAR");
  s = unarchiveHasTopFolder(root + "/notes.gz", root + "/d", "utf8", true, false);
  EXPECT_EQ(s.error().Text(), "format specified by source filename is not an archive format: " + root + "/notes.gz (*archiver.Gz)");
  s = Archive({root}, root + "/notes.gz");
  EXPECT_EQ(s.error().Text(), "format specified by destination filename is not an archive format: " + root + "/notes.gz (*archiver.Gz)");
  fs::remove_all(root);
}

TEST(ArchiveHelpers, PackAndExtractWithApplicationSettings) {
  std::string root = Tmp();
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");
  std::ofstream(root + "/a/1") << "one";
  std::ofstream(root + "/b/2") << "two";
  for (std::string ext : {".zip", ".tar", ".tgz", ".tar.bz2", ".txz", ".tlz4", ".tar.sz"}) {
    std::string archive = root + "/set" + ext;
    ASSERT_TRUE(Archive({root + "/a", root + "/b"}, archive)) << ext;
    std::string dest = root + "/out" + ext;
    fs::create_directories(dest);
    auto s = unarchiveHasTopFolder(archive, dest, "utf8", true, false);
    ASSERT_TRUE(s) << ext << ": " << s.error().Text();
    EXPECT_TRUE(fs::exists(dest + "/set/a/1")) << ext;
    // Again without overwrite: entries fail one by one, the call succeeds.
    EXPECT_TRUE(unarchiveHasTopFolder(archive, dest, "utf8", true, false)) << ext;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillora::utils
