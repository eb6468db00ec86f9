#include "utils/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// A sparse file on disk: its size, the data at some offsets, and holes
// elsewhere (less than 1 MiB allocated).
struct Sparse {
  std::string path;
  int64_t size;
  std::vector<std::pair<int64_t, std::string>> data;
};

// One row of the name table: an archive (made from entries, as tar and as
// zip, or given as tar bytes), what must be on disk after the extract
// service ran, and the error the job records: "{dest}" stands for the
// destination, "{kind}" for "tar" or "zip".
struct NameCase {
  std::string what;
  std::vector<Entry> entries;
  std::map<std::string, std::string> files;  // relative path -> content
  std::vector<std::string> absent;           // relative to the destination
  std::string error;                         // "" for a success
  bool zip = true;
  std::vector<std::pair<std::string, int>> modes = {};  // permission, set-id and sticky bits on disk
  std::string tar_bytes = {};
  std::vector<Sparse> sparse = {};
};

void ExpectSparse(const std::string& path, const Sparse& want, const std::string& where) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << where;
  EXPECT_EQ(st.st_size, want.size) << where;
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << where << ": the holes were written";
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << where;
  for (const auto& [off, bytes] : want.data) {
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(pread(fd, got.data(), got.size(), off), static_cast<ssize_t>(got.size())) << where;
    EXPECT_EQ(got, bytes) << where << " at " << off;
  }
  char hole = 1;
  EXPECT_EQ(pread(fd, &hole, 1, want.size / 2), 1) << where;
  EXPECT_EQ(hole, 0) << where;
  close(fd);
}

// Runs one row through the extract service into dest (which exists).
void RunNameCase(const NameCase& c, const std::string& root, const std::string& dest) {
  for (std::string ext : {".tar", ".zip"}) {
    if (ext == ".zip" && (!c.zip || !c.tar_bytes.empty())) continue;
    std::string where = c.what + " (" + ext + ")";
    for (const auto& e : fs::directory_iterator(dest)) fs::remove_all(e.path());
    std::string archive = root + "/case" + ext;
    std::string bytes = !c.tar_bytes.empty() ? c.tar_bytes : ext == ".tar" ? MakeTar(c.entries) : MakeZip(c.entries);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    auto s = unarchiveHasTopFolder(archive, dest, "utf8", false, false);
    std::string want = c.error;
    for (size_t i; (i = want.find("{dest}")) != std::string::npos;) want.replace(i, 6, dest);
    for (size_t i; (i = want.find("{kind}")) != std::string::npos;) want.replace(i, 6, ext.substr(1));
    if (want.empty()) {
      EXPECT_TRUE(s) << where << ": " << s.error().Text();
    } else {
      EXPECT_FALSE(s) << where;
      if (!s) {
        EXPECT_EQ(s.error().Text(), want) << where;
      }
    }
    for (const auto& [rel, content] : c.files) {
      EXPECT_EQ(archiver::testing::ReadFile(dest + "/" + rel), content) << where << ": " << rel;
    }
    for (const auto& rel : c.absent) EXPECT_FALSE(archiver::testing::Exists(dest + "/" + rel)) << where << ": " << rel;
    for (const auto& [rel, mode] : c.modes) {
      struct stat st {};
      EXPECT_EQ(stat((dest + "/" + rel).c_str(), &st), 0) << where << ": " << rel;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << where << ": " << rel;
    }
    struct stat dir {};
    if (stat((dest + "/sticky").c_str(), &dir) == 0) {
      EXPECT_EQ(dir.st_mode & 07000, 0u) << where;
    }
    for (const auto& sp : c.sparse) ExpectSparse(dest + "/" + sp.path, sp, where);
  }
}

constexpr int64_t kTwoGiB = int64_t{2} << 30;

// A 2 KB archive that declares a 2 GiB file of holes around two small
// pieces of data.
std::string SparseArchive() {
  return archiver::testing::MakeSparseTar("sparse.bin", kTwoGiB, {{0, "head"}, {kTwoGiB - 4, "tail"}});
}

// Names through the extract service, as tar and as zip: what lands on disk
// and the error the job records.
TEST(ArchiveHelpers, NamesThroughTheExtractService) {
  const NameCase cases[] = {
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
      {"a sparse entry keeps its holes",
       {},
       {},
       {},
       "",
       false,
       {},
       SparseArchive(),
       {{"sparse.bin", kTwoGiB, {{0, "head"}, {kTwoGiB - 4, "tail"}}}}},
  };
  std::string root = Tmp();
  fs::create_directories(root + "/d/out");
  for (const auto& c : cases) RunNameCase(c, root, root + "/d/out");
  fs::remove_all(root);
}

// A destination on a small tmpfs: a disk that fills ends the extraction at
// once, without the partial file, and a sparse entry larger than the whole
// disk still fits.
TEST(ArchiveHelpers, ExtractionOntoADiskThatFills) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a 1 MiB tmpfs needs root";
  std::string root = Tmp();
  std::string dest = root + "/small";
  fs::create_directories(dest);
  if (mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=1m") != 0) {
    int err = errno;
    fs::remove_all(root);
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(err);
  }
  const NameCase cases[] = {
      {"the disk fills",
       {{"a", '0', std::string(100 << 10, 'a')}, {"big", '0', std::string(2 << 20, 'b')}, {"c", '0', "c"}},
       {{"a", std::string(100 << 10, 'a')}},
       {"big", "c"},
       "reading file in {kind} archive: {dest}/big: writing file: write: No space left on device"},
      {"a sparse entry larger than the disk",
       {},
       {},
       {},
       "",
       false,
       {},
       SparseArchive(),
       {{"sparse.bin", kTwoGiB, {{0, "head"}, {kTwoGiB - 4, "tail"}}}}},
  };
  for (const auto& c : cases) RunNameCase(c, root, dest);
  umount2(dest.c_str(), MNT_DETACH);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillora::utils
