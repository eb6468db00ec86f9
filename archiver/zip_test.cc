/*
 * Runs Zip against small archives in a temporary directory and compares the unpacked files with
 * what went in. Archives with special names or flags come from MakeZip, while the compression test
 * makes its own with Archive and inspects the entry headers through Walk. Each test removes its
 * directory at the end.
 */
#include "archiver/zip.h"

#include <gtest/gtest.h>

#include "archiver/byextension.h"
#include "archiver/testutil_test.h"

namespace quillora::archiver {
namespace {

using testing::Exists;
using testing::MakeZip;
using testing::ReadFile;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

// "中文.txt" in GBK and "日本/テスト.txt" in Shift JIS, as legacy tools store them.
const std::string kGbkName = "\xd6\xd0\xce\xc4.txt";
// Several second bytes here (0x7b, 0x65, 0x58, 0x67) are also ASCII characters, so the decoder has
// to consume them as part of a pair.
const std::string kSjisName = "\x93\xfa\x96\x7b/\x83\x65\x83\x58\x83\x67.txt";

TEST(ZipCharset, DecodesLegacyNames) {
  std::string root = TempDir();
  WriteFile(root + "/gbk.zip", MakeZip({{kGbkName, "g"}, {"plain.txt", "p"}}));
  for (std::string enc : {"gbk", "GBK", "gb18030"}) {
    Zip z;
    z.FilenameEncoding = enc;
    std::string dest = root + "/d-" + enc;
    ASSERT_TRUE(z.Unarchive(root + "/gbk.zip", dest)) << enc;
    EXPECT_EQ(ReadFile(dest + "/中文.txt"), "g") << enc;
    // ASCII bytes mean the same in GBK, so a plain name comes through decoding unchanged.
    EXPECT_EQ(ReadFile(dest + "/plain.txt"), "p");
  }
  // With no charset, or one Decode does not know, unpacking still succeeds and the file keeps the
  // stored bytes as its name.
  for (std::string enc : {"", "iso8859_1"}) {
    Zip z;
    z.FilenameEncoding = enc;
    std::string dest = root + "/raw" + enc;
    ASSERT_TRUE(z.Unarchive(root + "/gbk.zip", dest));
    EXPECT_EQ(ReadFile(dest + "/" + kGbkName), "g") << enc;
  }
  // A valid UTF-8 name with the UTF-8 flag is never decoded.
  WriteFile(root + "/utf8.zip", MakeZip({{"中文.txt", "u", 0x800}}));
  Zip z;
  // The charset is set on purpose: if the flag were ignored, these UTF-8 bytes would be read as
  // GBK and the file would get another name.
  z.FilenameEncoding = "gbk";
  ASSERT_TRUE(z.Unarchive(root + "/utf8.zip", root + "/u"));
  EXPECT_EQ(ReadFile(root + "/u/中文.txt"), "u");
  Sh("rm -rf " + root);
}

TEST(ZipCharset, ExtractMatchesDecodedNames) {
  std::string root = TempDir();
  WriteFile(root + "/sj.zip", MakeZip({{kSjisName, "s"}, {"docs/a.txt", "a"}}));
  Zip z;
  z.FilenameEncoding = "shiftjis";
  // The target is given in decoded form, and the entry's whole path is recreated below the
  // destination.
  ASSERT_TRUE(z.Extract(root + "/sj.zip", "日本/テスト.txt", root + "/d"));
  EXPECT_EQ(ReadFile(root + "/d/日本/テスト.txt"), "s");
  ASSERT_TRUE(z.Extract(root + "/sj.zip", "docs/a.txt", root + "/e"));
  EXPECT_EQ(ReadFile(root + "/e/docs/a.txt"), "a");
  Sh("rm -rf " + root);
}

TEST(ZipCharset, TableLookups) {
  EXPECT_EQ(*Decode("\xe0", "iso8859_8I"), "א");
  EXPECT_EQ(*Decode("\xe0", "ISO8859_8i"), "א");
  // The same charset name that Unarchive tolerates above is an error when Decode is called
  // directly.
  EXPECT_EQ(Decode("x", "iso8859_1").error().Text(), "charset not found!");
  // The explicit length 4 is needed because the first byte is zero; 00 68 00 69 then decodes to
  // "hi".
  EXPECT_EQ(*Decode(std::string("\x00h\x00i", 4), "utf16be"), "hi");
}

TEST(Zip, SelectiveCompressionAndEntries) {
  std::string root = TempDir();
  mkdir((root + "/src").c_str(), 0755);
  mkdir((root + "/src/folder").c_str(), 0700);
  // Both files hold the same bytes, so a difference in method can come only from the name; the
  // upper-case extension shows that case is ignored.
  WriteFile(root + "/src/photo.JPG", std::string(10000, 'a'));
  WriteFile(root + "/src/notes.txt", std::string(10000, 'a'));
  symlink("notes.txt", (root + "/src/ln").c_str());
  for (bool selective : {true, false}) {
    Zip z;
    z.SelectiveCompression = selective;
    std::string archive = root + (selective ? "/s.zip" : "/n.zip");
    ASSERT_TRUE(z.Archive({root + "/src"}, archive));
    std::map<std::string, ZipHeader> seen;
    Zip r;
    ASSERT_TRUE(r.Walk(archive, [&](File& f) -> base::Status {
      auto h = std::any_cast<ZipHeader>(f.header);
      seen[h.name] = h;
      return {};
    }));
    EXPECT_EQ(seen["src/photo.JPG"].method, selective ? 0 : 8);
    EXPECT_EQ(seen["src/notes.txt"].method, 8);
    // Indexing a name the walk did not deliver yields a default header with mode 0, so these two
    // checks also prove that the entries exist. Directory names end in a slash.
    EXPECT_TRUE(S_ISDIR(seen["src/folder/"].mode));
    EXPECT_TRUE(S_ISLNK(seen["src/ln"].mode));
  }
  Zip u;
  ASSERT_TRUE(u.Unarchive(root + "/s.zip", root + "/out"));
  struct stat st;
  ASSERT_EQ(stat((root + "/out/src/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char buf[64];
  ssize_t n = readlink((root + "/out/src/ln").c_str(), buf, sizeof buf);
  // readlink adds no terminator and returns -1 on failure; the guard turns that into an empty
  // string, which fails the comparison instead of becoming a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "notes.txt");
  Sh("rm -rf " + root);
}

TEST(Zip, MatchAndBackslashNames) {
  Zip z;
  base::StringReader yes(std::string("PK\x03\x04rest", 8));
  EXPECT_TRUE(*z.Match(yes));
  // Input shorter than the four-byte signature is a plain false, not an error.
  base::StringReader shorter(std::string("PK\x03", 3));
  EXPECT_FALSE(*z.Match(shorter));
  std::string root = TempDir();
  WriteFile(root + "/w.zip", MakeZip({{"dir\\a.txt", "w"}}));
  ASSERT_TRUE(z.Unarchive(root + "/w.zip", root + "/d"));
  // The backslash stays an ordinary character of one file name; no directory "dir" is split off.
  EXPECT_TRUE(Exists(root + "/d/dir\\a.txt"));
  Sh("rm -rf " + root);
}

TEST(Zip, ImplicitTopLevelFolder) {
  std::string root = TempDir();
  WriteFile(root + "/photos.zip", MakeZip({{"a/1", "1"}, {"b/2", "2"}}));
  WriteFile(root + "/.album.zip", MakeZip({{"a/1", "1"}, {"b/2", "2"}}));
  Zip z;
  z.ImplicitTopLevelFolder = true;
  // With two top-level names, a and b, the output goes into a folder named after the archive; for
  // .album.zip below, no such folder is added.
  ASSERT_TRUE(z.Unarchive(root + "/photos.zip", root + "/d"));
  EXPECT_EQ(ReadFile(root + "/d/photos/a/1"), "1");
  ASSERT_TRUE(z.Unarchive(root + "/.album.zip", root + "/e"));
  EXPECT_EQ(ReadFile(root + "/e/b/2"), "2");
  Sh("rm -rf " + root);
}

}  // namespace
}  // namespace quillora::archiver
