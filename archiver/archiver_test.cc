#include "archiver/archiver.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "archiver/byextension.h"
#include "archiver/rar.h"
#include "archiver/tar.h"
#include "archiver/testutil_test.h"
#include "archiver/zip.h"
#include "tests/durable/swapper.h"

namespace quillora::archiver {
namespace {

using testing::Exists;
using testing::MakeTar;
using testing::MakeZip;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Naming, WithinAndTopLevels) {
  EXPECT_FALSE(Within("a", "a..b"));
  EXPECT_FALSE(Within("/d", "/d/../x"));
  EXPECT_FALSE(Within("/d", "/"));
  // Dots inside a name do not climb.
  EXPECT_TRUE(Within("a", "a/notes..txt"));
  EXPECT_TRUE(Within("/d", "/d/..."));
  EXPECT_TRUE(Within("/d", "/d/a..b/c.txt"));
  EXPECT_TRUE(Within("a", "a"));
  EXPECT_TRUE(Within("a", "a/b/c"));
  EXPECT_FALSE(Within("a/b", "a"));
  EXPECT_TRUE(MultipleTopLevels({"a/1", "b/2"}));
  EXPECT_FALSE(MultipleTopLevels({"a/1", "a/2"}));
  EXPECT_FALSE(MultipleTopLevels({"/Users/u/a", "/Users/u/b"}));
  EXPECT_FALSE(MultipleTopLevels({"a/1"}));
  EXPECT_TRUE(MultipleTopLevels({"a\\1", "b\\2"}));
  EXPECT_EQ(FolderNameFromFileName("/x/photos.2023.tar.gz"), "photos");
  EXPECT_EQ(FolderNameFromFileName(".album.zip"), "");
  EXPECT_EQ(FolderNameFromFileName("noext"), "noext");
}

TEST(Naming, MakeNameInArchive) {
  FileInfo dir;
  dir.mode = S_IFDIR | 0755;
  FileInfo file;
  file.mode = S_IFREG | 0644;
  EXPECT_EQ(*MakeNameInArchive(dir, "/x/docs", "", "/x/docs"), "docs");
  EXPECT_EQ(*MakeNameInArchive(dir, "/x/docs", "", "/x/docs/sub/b.txt"), "docs/sub/b.txt");
  EXPECT_EQ(*MakeNameInArchive(dir, "/x/docs", "out", "/x/docs/a.txt"), "out/docs/a.txt");
  EXPECT_EQ(*MakeNameInArchive(file, "/x/a.txt", "", "/x/a.txt"), "a.txt");
}

TEST(ByExtension, MatcherOrder) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.tar.gz", "tar.gz"}, {"a.tgz", "tar.gz"}, {"a.gz", "gz"}, {"a.tar.br", "tar.br"}, {"a.tbr", "tar.br"},
      {"a.tar.bz2", "tar.bz2"}, {"a.tbz2", "tar.bz2"}, {"a.bz2", "bz2"}, {"a.tar.xz", "tar.xz"}, {"a.xz", "xz"},
      {"a.tar.lz4", "tar.lz4"}, {"a.lz4", "lz4"}, {"notes.tar.sz", "tar.sz"}, {"notes.sz", "sz"},
      {"a.tar.zst", "tar.zst"}, {"a.zst", "zstd"}, {"a.rar", "rar"}, {"a.tar", "tar"}, {"a.zip", "zip"},
  };
  for (const auto& c : cases) {
    auto f = ByExtension(c.name);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    EXPECT_EQ((*f)->String(), c.want) << c.name;
  }
  for (std::string bad : {"PHOTOS.ZIP", "notes.br", "notes.GZ", "x.tzst", "plain"}) {
    auto f = ByExtension(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().Text(), "format unrecognized by filename: " + bad);
  }
  auto z = ByExtension("a.zip");
  auto* zip = dynamic_cast<Zip*>(z->get());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->CompressionLevel, -1);
  EXPECT_TRUE(zip->MkdirAll);
  EXPECT_TRUE(zip->SelectiveCompression);
  auto t = ByExtension("a.tar.bz2");
  auto* bz = dynamic_cast<TarBz2*>(t->get());
  ASSERT_NE(bz, nullptr);
  EXPECT_EQ(bz->CompressionLevel, 6);
  EXPECT_TRUE(bz->Tar->MkdirAll);
}

TEST(ByExtension, ArchiveRefusesNonArchiveFormats) {
  auto s = Archive({"/nonexistent"}, "/tmp/a.gz");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "format specified by destination filename is not an archive format: /tmp/a.gz (*archiver.Gz)");
  s = Archive({"/nonexistent"}, "/tmp/out.rar");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "format specified by destination filename is not an archive format: /tmp/out.rar (*archiver.Rar)");
}

// Hostile archives: whatever they hold, nothing is created outside the
// destination, and with ContinueOnError the harmless entries still land.
TEST(Containment, HostileTarEntriesCreateNothingOutside) {
  std::string root = TempDir();
  std::string dest = root + "/dest", outside = root + "/outside";
  mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/secret", "secret");
  struct Case {
    std::string what;
    std::vector<testing::TarEntry> entries;
  } cases[] = {
      {"dot-dot name", {{"../outside/x1", '0', "evil"}}},
      {"absolute name", {{outside + "/x2", '0', "evil"}}},
      {"link out, then write through it", {{"l", '2', "", "../outside"}, {"l/x3", '0', "evil"}}},
      {"absolute link out", {{"abs", '2', "", outside}, {"abs/x4", '0', "evil"}}},
      {"link to the folder itself, then climb through it", {{"self", '2', "", "."}, {"self/../outside/x5", '0', "evil"}}},
      {"link chain: a -> ., b -> a/../outside", {{"a", '2', "", "."}, {"b", '2', "", "a/../outside"}, {"b/x6", '0', "evil"}}},
      {"link chain: c -> d/.., d -> ..", {{"c", '2', "", "d"}, {"d", '2', "", ".."}, {"c/outside/x7", '0', "evil"}}},
      {"hard link to a file outside", {{"h", '1', "", "../outside/secret"}}},
      {"overwrite through an existing link", {{"m", '2', "", "../outside/secret"}, {"m", '0', "evil"}}},
  };
  for (const auto& c : cases) {
    std::string archive = root + "/hostile.tar";
    auto entries = c.entries;
    entries.push_back({"good.txt", '0', "fine"});
    WriteFile(archive, MakeTar(entries));
    testing::Sh("rm -rf " + dest);
    Tar t;
    t.MkdirAll = true;
    t.ContinueOnError = true;
    t.OverwriteExisting = true;
    EXPECT_TRUE(t.Unarchive(archive, dest)) << c.what;
    EXPECT_EQ(ReadFile(dest + "/good.txt"), "fine") << c.what;
    for (std::string x : {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8"}) EXPECT_FALSE(Exists(outside + "/" + x)) << c.what;
    EXPECT_EQ(ReadFile(outside + "/secret"), "secret") << c.what;
    EXPECT_FALSE(Exists(root + "/x1")) << c.what;
    // Without ContinueOnError the hostile entry ends the operation.
    testing::Sh("rm -rf " + dest);
    Tar strict;
    strict.MkdirAll = true;
    strict.OverwriteExisting = true;
    EXPECT_FALSE(strict.Unarchive(archive, dest)) << c.what;
    EXPECT_EQ(ReadFile(outside + "/secret"), "secret") << c.what;
  }
  testing::Sh("rm -rf " + root);
}

TEST(Containment, HostileZipEntries) {
  std::string root = TempDir();
  std::string dest = root + "/dest";
  WriteFile(root + "/z.zip", MakeZip({{"../escape.txt", "evil"},
                                      {"ln", "../../etc", 0, S_IFLNK | 0777},
                                      {"ok.txt", "fine"}}));
  Zip z;
  z.MkdirAll = true;
  z.ContinueOnError = true;
  ASSERT_TRUE(z.Unarchive(root + "/z.zip", dest));
  EXPECT_FALSE(Exists(root + "/escape.txt"));
  EXPECT_FALSE(Exists(dest + "/ln"));
  EXPECT_EQ(ReadFile(dest + "/ok.txt"), "fine");
  testing::Sh("rm -rf " + root);
}

// A folder of the destination swapped for a link that leads out, again and
// again, while archives are extracted into it: every entry lands inside
// (under either name) or is refused, never outside.
TEST(Containment, AFolderSwappedForALinkDuringExtraction) {
  std::string root = TempDir();
  std::string dest = root + "/dest", outside = root + "/outside";
  mkdir(dest.c_str(), 0755);
  mkdir((dest + "/d").c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/l").c_str()), 0);
  int landed = 0;
  {
    tests::durable::Swapper swapper(dest + "/d", dest + "/l");
    for (int round = 0; round < 6; ++round) {
      std::vector<testing::TarEntry> entries;
      for (int i = 0; i < 40; ++i) entries.push_back({"d/r" + std::to_string(round) + "-" + std::to_string(i), '0', "x"});
      const std::string archive = root + "/a" + std::to_string(round) + ".tar";
      WriteFile(archive, MakeTar(entries));
      Tar t;
      t.ContinueOnError = true;
      (void)t.Unarchive(archive, dest);
      landed += static_cast<int>(40 - t.SkippedEntries().count);
    }
  }
  DIR* d = opendir(outside.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> there;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") there.push_back(e->d_name);
  }
  closedir(d);
  EXPECT_EQ(there, std::vector<std::string>{}) << landed << " landed inside";
  EXPECT_GT(landed, 0);
  testing::Sh("rm -rf " + root);
}

// A folder of a packed tree swapped for a link that leads out, again and
// again, while it is packed: the link may be packed as a link, but nothing
// it leads to is read into the archive.
TEST(Containment, AFolderSwappedForALinkWhilePacking) {
  std::string root = TempDir();
  std::string src = root + "/src", outside = root + "/outside";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/d").c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  for (int i = 0; i < 40; ++i) {
    WriteFile(src + "/d/f" + std::to_string(i), "inside");
    WriteFile(outside + "/f" + std::to_string(i), "outside");
  }
  ASSERT_EQ(symlink(outside.c_str(), (src + "/l").c_str()), 0);
  int files = 0;
  {
    tests::durable::Swapper swapper(src + "/d", src + "/l");
    for (int round = 0; round < 6; ++round) {
      const std::string archive = root + "/p" + std::to_string(round) + ".tar";
      Tar t;
      t.ContinueOnError = true;
      (void)t.Archive({src}, archive);
      Tar r;
      ASSERT_TRUE(r.Walk(archive, [&](File& f) -> base::Status {
        if (!f.info.IsRegular() || !f.content) return base::Ok();
        std::string body(16, '\0');
        auto n = f.content->Read(std::span<char>(body.data(), body.size()));
        if (!n) return base::Fail(n.error());
        body.resize(*n);
        EXPECT_EQ(body, "inside") << f.info.Name();
        ++files;
        return base::Ok();
      }));
    }
  }
  EXPECT_GT(files, 0);
  testing::Sh("rm -rf " + root);
}

TEST(Rar, SignatureAndNames) {
  Rar r;
  EXPECT_TRUE(r.CheckExt("a.rar"));
  EXPECT_EQ(r.CheckExt("a.RAR").error().Text(), "filename must have a .rar extension");
  base::StringReader v4(std::string("Rar!\x1a\x07\x00\x42", 8));
  EXPECT_TRUE(*r.Match(v4));
  base::StringReader v5(std::string("Rar!\x1a\x07\x01\x00", 8));
  EXPECT_TRUE(*r.Match(v5));
  base::StringReader short7(std::string("Rar!\x1a\x07\x00", 7));
  EXPECT_FALSE(*r.Match(short7));
  std::string root = TempDir();
  WriteFile(root + "/bad.rar", "not a rar archive at all");
  auto s = r.Unarchive(root + "/bad.rar", root + "/out");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("opening rar archive for reading: ", 0), 0u) << s.error().Text();
  testing::Sh("rm -rf " + root);
}

}  // namespace
}  // namespace quillora::archiver
