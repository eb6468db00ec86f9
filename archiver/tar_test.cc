/*
 * Exercises the tar, compressed tar and zip formats end to end on real files. One group of tests
 * packs the tree built by MakeTree, unpacks it with this code or with command line tools, and
 * hands the result to ExpectTree. The other group feeds in small archives built entry by entry by
 * MakeTar or MakeZip, which gives control over entry kinds, order and truncation. Error texts are
 * compared in full or by their start, so rewording a message in the archiver breaks tests here.
 * Tests that touch the disk work below their own TempDir and remove it as the last step.
 */
#include "archiver/tar.h"

#include <gtest/gtest.h>
#include <climits>

#include "archiver/byextension.h"
#include "archiver/testutil_test.h"
#include "archiver/zip.h"

namespace quillora::archiver {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

// A small tree: files, a sub-folder, an empty folder, a link, odd modes.
void MakeTree(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/sub").c_str(), 0750);
  mkdir((dir + "/empty").c_str(), 0755);
  WriteFile(dir + "/a.txt", "hello archive\n", 0640);
  // The size is 200004 bytes, which is 390 tar blocks of 512 plus 324 bytes, so the last block
  // needs padding. The distinct ending shows up a file that lost its final bytes.
  WriteFile(dir + "/sub/b.bin", std::string(200000, 'x') + "tail", 0755);
  WriteFile(dir + "/sub/photo.jpg", "not really a jpeg", 0644);
  // The target is relative to the folder holding the link, so its text stays valid wherever the
  // tree is unpacked.
  symlink("sub/b.bin", (dir + "/link").c_str());
}

// Must be kept in step with MakeTree, whose contents and modes are repeated here. The ASSERT lines
// return from this helper only; the calling test goes on with its next statement.
void ExpectTree(const std::string& dir) {
  EXPECT_EQ(ReadFile(dir + "/a.txt"), "hello archive\n");
  EXPECT_EQ(ReadFile(dir + "/sub/b.bin"), std::string(200000, 'x') + "tail");
  struct stat st;
  ASSERT_EQ(stat((dir + "/sub/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat((dir + "/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char buf[256];
  // readlink does not end the buffer with a NUL, so the string below is built from the returned
  // length. The link text itself is compared, which a followed link would not show.
  ssize_t n = readlink((dir + "/link").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "sub/b.bin");
}

// Each entry is used both as the suffix of the output file, from which the format is chosen, and
// as part of the unpack folder's name. A new format gets round trip coverage by being added here.
const char* kKinds[] = {".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".tar.lz4", ".tar.sz", ".tar.zst", ".tar.br", ".zip"};

TEST(RoundTrip, EveryArchiveKind) {
  std::string root = TempDir();
  MakeTree(root + "/docs");
  for (std::string ext : kKinds) {
    std::string archive = root + "/out" + ext;
    ASSERT_TRUE(Archive({root + "/docs"}, archive)) << ext;
    auto f = ByExtension(archive);
    ASSERT_TRUE(f);
    // ByExtension hands back a general format object, so the unarchiving side has to be reached by
    // a cast that can fail.
    auto* u = dynamic_cast<Unarchiver*>(f->get());
    ASSERT_NE(u, nullptr);
    std::string dest = root + "/x" + ext;
    auto s = u->Unarchive(archive, dest);
    ASSERT_TRUE(s) << ext << ": " << s.error().Text();
    ExpectTree(dest + "/docs");
  }
  Sh("rm -rf " + root);
}

// Archives we write open with the system's tools, and theirs with us.
TEST(Interop, CommandLineTools) {
  if (!testing::Have("bsdtar") || !testing::Have("unzip")) GTEST_SKIP() << "bsdtar or unzip missing";
  std::string root = TempDir();
  MakeTree(root + "/docs");
  struct Case {
    std::string ext, extract, create;
  } cases[] = {
      {".tar", "tar -xf", "tar -cf"},
      {".tar.gz", "tar -xzf", "tar -czf"},
      {".tar.bz2", "tar -xjf", "tar -cjf"},
      {".tar.xz", "tar -xJf", "tar -cJf"},
      {".tar.lz4", "tar -I lz4 -xf", "tar -I lz4 -cf"},
      {".tar.zst", "tar --zstd -xf", "tar --zstd -cf"},
      {".tar.br", "tar -I brotli -xf", "tar -I brotli -cf"},
      {".tar.gz", "bsdtar -xf", "bsdtar -czf"},
      {".tar.xz", "bsdtar -xf", "bsdtar -cJf"},
      {".zip", "unzip -q", "zip -qry --symlinks"},
      {".zip", "bsdtar -xf", "bsdtar --format zip -cf"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string tool = c.extract.substr(0, c.extract.find(' '));
    // Skipping happens before i is advanced and before the folder is made, so the case folders
    // stay numbered without gaps.
    if (c.extract.find("brotli") != std::string::npos && !testing::Have("brotli")) continue;
    std::string dir = root + "/case" + std::to_string(i++);
    mkdir(dir.c_str(), 0755);
    // Ours -> theirs.
    std::string ours = dir + "/ours" + c.ext;
    ASSERT_TRUE(Archive({root + "/docs"}, ours)) << c.ext;
    mkdir((dir + "/t").c_str(), 0755);
    // unzip takes its target folder through -d, while the tar tools unpack into the current
    // directory and need the cd first. The rfind call with position 0 is a test for a leading
    // "unzip", so the bsdtar zip case takes the cd branch.
    std::string cmd = c.extract.rfind("unzip", 0) == 0 ? c.extract + " " + ours + " -d " + dir + "/t"
                                                       : "cd " + dir + "/t && " + c.extract + " " + ours;
    ASSERT_EQ(Sh(cmd), 0) << cmd;
    ExpectTree(dir + "/t/docs");
    // Theirs -> ours.
    std::string theirs = dir + "/theirs" + c.ext;
    // Running from root with the bare name docs stores entries as docs/..., which is where
    // ExpectTree looks for them below the output folder.
    cmd = "cd " + root + " && " + c.create + " " + theirs + " docs";
    ASSERT_EQ(Sh(cmd), 0) << cmd;
    auto f = ByExtension(theirs);
    auto s = dynamic_cast<Unarchiver*>(f->get())->Unarchive(theirs, dir + "/o");
    ASSERT_TRUE(s) << cmd << ": " << s.error().Text();
    ExpectTree(dir + "/o/docs");
  }
  Sh("rm -rf " + root);
}

TEST(Tar, CheckExtAndMatch) {
  Tar t;
  EXPECT_TRUE(t.CheckExt("backup.tar"));
  EXPECT_EQ(t.CheckExt("backup.TAR").error().Text(), "filename must have a .tar extension");
  TarGz gz;
  EXPECT_TRUE(gz.CheckExt("x.tgz"));
  EXPECT_EQ(gz.CheckExt("x.TAR.GZ").error().Text(), "filename must have a .tar.gz or .tgz extension");
  TarZstd zs;
  EXPECT_EQ(zs.CheckExt("x.tzst").error().Text(), "filename must have a .tar.zst extension");

  std::string tar = testing::MakeTar({{"a", '0', "x"}});
  base::StringReader r(tar);
  // Starting at offset 7 checks two things: Match looks at the beginning of the stream rather than
  // at the current position, and it puts the position back afterwards.
  ASSERT_TRUE(r.Seek(7, base::Whence::kStart));
  EXPECT_TRUE(*t.Match(r));
  EXPECT_EQ(*r.Seek(0, base::Whence::kCurrent), 7);
  // 500 bytes is less than one 512-byte header. Match must answer false here, not fail, because
  // the result is dereferenced directly.
  base::StringReader shorter(tar.substr(0, 500));
  EXPECT_FALSE(*t.Match(shorter));
  std::string blank = tar;
  // Bytes 148 to 155 hold the header checksum. The sum is defined with this field counted as
  // spaces, so blanking it leaves the computed sum alone and removes only the stored number to
  // compare with.
  blank.replace(148, 8, std::string(8, ' '));
  EXPECT_FALSE(HasTarHeader(blank));
}

TEST(Tar, CompressedArchiveRefusesBadNameWithoutCreatingIt) {
  std::string root = TempDir();
  TarGz gz;
  // The name ends in .gz but not in .tar.gz. The check has to come before the output is opened, or
  // an empty x.gz would be left behind.
  auto s = gz.Archive({root}, root + "/x.gz");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "output filename must have a .tar.gz or .tgz extension");
  EXPECT_FALSE(Exists(root + "/x.gz"));
  // A plain tar given to TarGz fails before any entry.
  WriteFile(root + "/plain.tar.gz", testing::MakeTar({{"a", '0', "x"}}));
  // The file name passes the extension check, so the failure comes from the decompressor set up
  // through the reader hook. Only the start of the text is compared, as the rest belongs to the
  // codec.
  auto u = gz.Unarchive(root + "/plain.tar.gz", root + "/out");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text().rfind("opening tar archive for reading: wrapping file reader: ", 0), 0u) << u.error().Text();
  EXPECT_FALSE(Exists(root + "/out/a"));
  Sh("rm -rf " + root);
}

TEST(Tar, EntryKinds) {
  std::string root = TempDir();
  // The fields are name, type flag, content, link target and mode. The hard link follows the file
  // it points to, since a link can only be made to a file that is already there.
  WriteFile(root + "/k.tar", testing::MakeTar({{"f", '0', "data"},
                                              {"hl", '1', "", "f"},
                                              {"dev", '3', "", "", 0600},
                                              {"dir/", '5', "", "", 0700}}));
  Tar t;
  ASSERT_TRUE(t.Unarchive(root + "/k.tar", root + "/d"));
  struct stat a, b;
  ASSERT_EQ(stat((root + "/d/f").c_str(), &a), 0);
  ASSERT_EQ(stat((root + "/d/hl").c_str(), &b), 0);
  // Equal inode numbers prove a real hard link; a copy with the same content would differ.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(stat((root + "/d/dev").c_str(), &a), 0);
  // A character device entry is unpacked as an empty regular file that still carries the mode from
  // its header.
  EXPECT_TRUE(S_ISREG(a.st_mode));
  EXPECT_EQ(a.st_size, 0);
  EXPECT_EQ(a.st_mode & 07777, 0600u);
  Sh("rm -rf " + root);
}

TEST(Tar, TruncatedArchiveStopsEvenWithContinueOnError) {
  std::string root = TempDir();
  std::string tar = testing::MakeTar({{"one", '0', "1"}, {"two", '0', std::string(5000, 'z')}});
  // The first entry takes 1024 bytes, a header and one padded data block. Of the remaining 700,
  // 512 are the header of "two", leaving 188 of its 5000 bytes, so the cut falls inside the data.
  WriteFile(root + "/t.tar", tar.substr(0, 1024 + 700));
  for (bool coe : {false, true}) {
    Tar t;
    t.ContinueOnError = coe;
    t.MkdirAll = true;
    // Both passes unpack into the same folder, and the second finds "one" already there. Without
    // overwriting, the existing file could be refused under the same error prefix and hide what is
    // tested.
    t.OverwriteExisting = true;
    auto s = t.Unarchive(root + "/t.tar", root + "/d");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("reading file in tar archive: ", 0), 0u) << s.error().Text();
    EXPECT_EQ(ReadFile(root + "/d/one"), "1");
  }
  Sh("rm -rf " + root);
}

TEST(Tar, ImplicitTopLevelFolderAndOverwrite) {
  std::string root = TempDir();
  WriteFile(root + "/photos.tar", testing::MakeTar({{"a/1", '0', "1"}, {"b/2", '0', "2"}}));
  WriteFile(root + "/single.tar", testing::MakeTar({{"a/1", '0', "1"}, {"a/2", '0', "2"}}));
  TarSz unused;
  Tar t;
  t.ImplicitTopLevelFolder = true;
  t.MkdirAll = true;
  // The archive has two top level names, a and b, so a folder called after the archive file is put
  // around them. The single archive below has only a, and its entries land directly in the
  // destination.
  ASSERT_TRUE(t.Unarchive(root + "/photos.tar", root + "/d"));
  EXPECT_EQ(ReadFile(root + "/d/photos/b/2"), "2");
  ASSERT_TRUE(t.Unarchive(root + "/single.tar", root + "/e"));
  EXPECT_EQ(ReadFile(root + "/e/a/2"), "2");
  // Again without overwrite: the existing file is refused.
  auto s = t.Unarchive(root + "/single.tar", root + "/e");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "reading file in tar archive: file already exists: " + root + "/e/a/1");
  Sh("rm -rf " + root);
}

TEST(Tar, ExtractFolderAndFile) {
  std::string root = TempDir();
  WriteFile(root + "/x.tar", testing::MakeTar({{"docs/sub/", '5', "", "", 0755},
                                               {"docs/sub/a", '0', "A"},
                                               {"docs/other", '0', "O"}}));
  Tar t;
  // A folder target drops the path above it, so docs/sub/a lands as sub/a. A file target keeps its
  // whole path, so docs/other lands as docs/other. A target that matches nothing succeeds and does
  // not even create the destination.
  ASSERT_TRUE(t.Extract(root + "/x.tar", "docs/sub", root + "/d"));
  EXPECT_EQ(ReadFile(root + "/d/sub/a"), "A");
  EXPECT_FALSE(Exists(root + "/d/other"));
  ASSERT_TRUE(t.Extract(root + "/x.tar", "docs/other", root + "/f"));
  EXPECT_EQ(ReadFile(root + "/f/docs/other"), "O");
  ASSERT_TRUE(t.Extract(root + "/x.tar", "missing", root + "/g"));
  EXPECT_FALSE(Exists(root + "/g"));
  Sh("rm -rf " + root);
}

// Extract with an absolute and a relative destination, through tar and zip:
// the target's entries land below the destination, and a hard link inside
// an extracted folder points at the file where that one landed.
TEST(Extract, AbsoluteAndRelativeDestinations) {
  std::string root = TempDir();
  WriteFile(root + "/x.tar", testing::MakeTar({{"docs/", '5', "", "", 0755},
                                               {"docs/sub/", '5', "", "", 0755},
                                               {"docs/sub/a", '0', "A"},
                                               {"docs/sub/hl", '1', "", "docs/sub/a"},
                                               {"docs/a..b.txt", '0', "D"},
                                               {"docs/out", '1', "", "other"},
                                               {"other", '0', "O"}}));
  WriteFile(root + "/x.zip", testing::MakeZip({{"docs/", "", 0, S_IFDIR | 0755},
                                               {"docs/sub/", "", 0, S_IFDIR | 0755},
                                               {"docs/sub/a", "A", 0, S_IFREG | 0644},
                                               {"docs/a..b.txt", "D", 0, S_IFREG | 0644},
                                               {"other", "O", 0, S_IFREG | 0644}}));
  // The listed files are checked for failing cases too, because entries unpacked before the
  // refused one stay on disk. That is why docs/out, whose link target lies outside the extracted
  // folder, comes after the others. The name a..b.txt shows that two dots inside a name are not
  // taken for a parent folder.
  struct Case {
    std::string archive, target;
    std::vector<std::pair<std::string, std::string>> files;  // below the destination
    std::pair<std::string, std::string> same_file;           // hard-linked pair, when set
    std::string error;                                        // start of the error, "" for a success
  } cases[] = {
      {"x.tar", "docs/sub", {{"sub/a", "A"}, {"sub/hl", "A"}}, {"sub/a", "sub/hl"}, ""},
      {"x.tar", "docs", {{"docs/sub/a", "A"}, {"docs/sub/hl", "A"}, {"docs/a..b.txt", "D"}}, {"docs/sub/a", "docs/sub/hl"},
       "walking out: extracting file docs/out: other: illegal path"},
      {"x.tar", "docs/a..b.txt", {{"docs/a..b.txt", "D"}}, {}, ""},
      {"x.zip", "docs/sub", {{"sub/a", "A"}}, {}, ""},
      {"x.zip", "docs/a..b.txt", {{"docs/a..b.txt", "D"}}, {}, ""},
  };
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative destination "out" now means root/out, so both variants are checked at the same
  // place. The working directory belongs to the whole process and is put back before root is
  // removed.
  ASSERT_EQ(chdir(root.c_str()), 0);
  for (const auto& c : cases) {
    for (bool relative : {false, true}) {
      std::string where = c.archive + " " + c.target + (relative ? " (relative)" : " (absolute)");
      // Files left by the previous run would otherwise satisfy the checks or be refused as already
      // existing.
      Sh("rm -rf " + root + "/out");
      auto f = ByExtension(root + "/" + c.archive);
      ASSERT_TRUE(f);
      std::string dest = relative ? "out" : root + "/out";
      base::Status s;
      // Extract is not part of the shared interfaces, so the concrete type is needed.
      if (auto* t = dynamic_cast<Tar*>(f->get())) s = t->Extract(root + "/" + c.archive, c.target, dest);
      if (auto* z = dynamic_cast<Zip*>(f->get())) s = z->Extract(root + "/" + c.archive, c.target, dest);
      if (c.error.empty()) {
        EXPECT_TRUE(s) << where << ": " << s.error().Text();
      } else {
        EXPECT_FALSE(s) << where;
        // EXPECT_FALSE does not stop the test, so the error may only be read once a failure is
        // certain.
        if (!s) {
          EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << where << ": " << s.error().Text();
        }
      }
      for (const auto& [rel, content] : c.files) EXPECT_EQ(ReadFile(root + "/out/" + rel), content) << where << ": " << rel;
      EXPECT_FALSE(Exists(root + "/out/other")) << where;
      if (!c.same_file.first.empty()) {
        struct stat a, b;
        ASSERT_EQ(stat((root + "/out/" + c.same_file.first).c_str(), &a), 0) << where;
        ASSERT_EQ(stat((root + "/out/" + c.same_file.second).c_str(), &b), 0) << where;
        EXPECT_EQ(a.st_ino, b.st_ino) << where;
      }
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
  Sh("rm -rf " + root);
}

TEST(Tar, PackingIntoTheSourceFolderSkipsTheArchive) {
  std::string root = TempDir();
  MakeTree(root + "/docs");
  ASSERT_TRUE(Archive({root + "/docs"}, root + "/docs/self.tar"));
  std::vector<std::string> names;
  Tar t;
  ASSERT_TRUE(t.Walk(root + "/docs/self.tar", [&](File& f) -> base::Status {
    // The header travels as std::any, and the cast throws if a reader stores another type.
    names.push_back(std::any_cast<const TarHeader&>(f.header).name);
    return {};
  }));
  EXPECT_EQ(std::find(names.begin(), names.end(), "docs/self.tar"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "docs/"), names.end());
  // This check keeps the two above from passing on an empty list and shows that stored names do
  // start with docs/.
  EXPECT_NE(std::find(names.begin(), names.end(), "docs/sub/b.bin"), names.end());
  Sh("rm -rf " + root);
}

}  // namespace
}  // namespace quillora::archiver
