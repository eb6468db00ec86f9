#include "utils/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "archiver/testutil_test.h"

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
    // Again without overwrite: every entry fails, and the call says so.
    s = unarchiveHasTopFolder(archive, dest, "utf8", true, false);
    ASSERT_FALSE(s) << ext;
    EXPECT_EQ(s.error().Text(), "2 entries not extracted: file already exists: " + dest + "/set/a/1") << ext;
  }
  fs::remove_all(root);
}

// One archive entry, written as a tar and as a zip entry.
struct Entry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link (tar only)
  std::string body;
  std::string link;
  int mode = 0644;
};

// Names and link targets holding a NUL byte go into PAX records, the way a
// writer stores them; the header fields get the text before the NUL.
std::string MakeTar(const std::vector<Entry>& entries) {
  using archiver::testing::PaxRecord;
  std::vector<archiver::testing::TarEntry> t;
  for (const auto& e : entries) {
    std::string pax;
    if (e.name.find('\0') != std::string::npos) pax += PaxRecord("path", e.name);
    if (e.link.find('\0') != std::string::npos) pax += PaxRecord("linkpath", e.link);
    if (!pax.empty()) t.push_back({"PaxHeaders/x", 'x', pax});
    t.push_back({e.name.substr(0, e.name.find('\0')), e.type, e.body, e.link.substr(0, e.link.find('\0')), e.mode});
  }
  return archiver::testing::MakeTar(t);
}

std::string MakeZip(const std::vector<Entry>& entries) {
  std::vector<archiver::testing::ZipEntry> z;
  for (const auto& e : entries) {
    uint32_t kind = e.type == '5' ? S_IFDIR : e.type == '2' ? S_IFLNK : S_IFREG;
    z.push_back({e.name + (e.type == '5' ? "/" : ""), e.type == '2' ? e.link : e.body, 0,
                 kind | static_cast<uint32_t>(e.mode)});
  }
  return archiver::testing::MakeZip(z);
}

// Names through the extract service, as tar and as zip: what lands on disk
// and the error the job records ("{dest}" stands for the destination).
TEST(ArchiveHelpers, NamesThroughTheExtractService) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::map<std::string, std::string> files;  // relative path -> content
    std::vector<std::string> absent;           // relative to the destination
    std::string error;                         // "" for a success
    bool zip = true;
    std::vector<std::pair<std::string, int>> modes = {};  // permission, set-id and sticky bits on disk
  } cases[] = {
      {"dots inside names are ordinary",
       {{"notes..txt", '0', "n"}, {"a..b", '5'}, {"a..b/c.txt", '0', "c"}, {"...", '0', "dots"}, {"..hidden", '0', "h"}},
       {{"notes..txt", "n"}, {"a..b/c.txt", "c"}, {"...", "dots"}, {"..hidden", "h"}},
       {},
       ""},
      {"set-id and sticky bits are dropped, the other mode bits kept",
       {{"suid", '0', "u", "", 04755}, {"sgid", '0', "g", "", 02750}, {"sticky", '5', "", "", 01777},
        {"sticky/f", '0', "f", "", 01640}},
       {{"suid", "u"}, {"sgid", "g"}, {"sticky/f", "f"}},
       {},
       "",
       true,
       {{"suid", 0755}, {"sgid", 0750}, {"sticky/f", 0640}}},
      {"a name holding a NUL byte is refused, not cut",
       {{std::string("evil.sh\0.txt", 12), '0', "evil"}, {"ok.txt", '0', "fine"}},
       {{"ok.txt", "fine"}},
       {"evil.sh"},
       "1 entry not extracted: \"evil.sh\\x00.txt\": illegal file name: it holds a NUL byte"},
      {"a GNU long name holding a NUL byte is refused",
       {{"././@LongLink", 'L', std::string("long\0name.txt\0", 14)}, {"long", '0', "evil"}, {"ok.txt", '0', "fine"}},
       {{"ok.txt", "fine"}},
       {"long"},
       "1 entry not extracted: \"long\\x00name.txt\": illegal file name: it holds a NUL byte",
       false},
      {"a NUL byte behind a long extended header is found too",
       {{"PaxHeaders/big", 'x',
         archiver::testing::PaxRecord("comment", std::string(900 << 10, 'c')) +
             archiver::testing::PaxRecord("path", std::string("big\0name", 8))},
        {"big", '0', "evil"},
        {"ok.txt", '0', "fine"}},
       {{"ok.txt", "fine"}},
       {"big"},
       "1 entry not extracted: \"big\\x00name\": illegal file name: it holds a NUL byte",
       false},
      {"a link target holding a NUL byte is refused",
       {{"lnk", '2', "", std::string("ok.txt\0/../../x", 15)}, {"ok.txt", '0', "fine"}},
       {{"ok.txt", "fine"}},
       {"lnk"},
       "1 entry not extracted: {dest}/lnk: illegal link target \"ok.txt\\x00/../../x\": it holds a NUL byte"},
      {"a climbing name is refused and reported",
       {{"a/../../x", '0', "evil"}, {"ok.txt", '0', "fine"}},
       {{"ok.txt", "fine"}},
       {"../x"},
       "1 entry not extracted: a/../../x: illegal path: it would leave the destination folder"},
      {"every refused entry is counted, the first is named",
       {{"../1", '0', "evil"}, {"ok.txt", '0', "fine"}, {"../2", '0', "evil"}, {"x/../../3", '0', "evil"}},
       {{"ok.txt", "fine"}},
       {"../1", "../2", "../3"},
       "3 entries not extracted: ../1: illegal path: it would leave the destination folder"},
  };
  std::string root = Tmp();
  for (const auto& c : cases) {
    for (std::string ext : {".tar", ".zip"}) {
      if (ext == ".zip" && !c.zip) continue;
      std::string archive = root + "/case" + ext, dest = root + "/d/out";
      fs::remove_all(root + "/d");
      fs::create_directories(dest);
      std::ofstream(archive, std::ios::binary) << (ext == ".tar" ? MakeTar(c.entries) : MakeZip(c.entries));
      auto s = unarchiveHasTopFolder(archive, dest, "utf8", false, false);
      std::string want = c.error;
      for (size_t i; (i = want.find("{dest}")) != std::string::npos;) want.replace(i, 6, dest);
      if (want.empty()) {
        EXPECT_TRUE(s) << c.what << ext << ": " << s.error().Text();
      } else {
        EXPECT_FALSE(s) << c.what << ext;
        if (!s) {
          EXPECT_EQ(s.error().Text(), want) << c.what << ext;
        }
      }
      for (const auto& [rel, content] : c.files) {
        EXPECT_EQ(archiver::testing::ReadFile(dest + "/" + rel), content) << c.what << ext << ": " << rel;
      }
      for (const auto& rel : c.absent) EXPECT_FALSE(archiver::testing::Exists(dest + "/" + rel)) << c.what << ext << ": " << rel;
      for (const auto& [rel, mode] : c.modes) {
        struct stat st {};
        EXPECT_EQ(stat((dest + "/" + rel).c_str(), &st), 0) << c.what << ext << ": " << rel;
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << c.what << ext << ": " << rel;
      }
      struct stat dir {};
      if (stat((dest + "/sticky").c_str(), &dir) == 0) {
        EXPECT_EQ(dir.st_mode & 07000, 0u) << c.what << ext;
      }
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillora::utils
