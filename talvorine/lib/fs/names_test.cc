// Temporary and internal names, canonical names, the home directory, safe
// directory names, parents, prefixes and case folding.
#include "talvorine/lib/fs/names.h"

#include <gtest/gtest.h>

#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::fs {
namespace {

TEST(Names, Temporary) {
  EXPECT_TRUE(IsTemporary("dir/.zidov.x.tmp"));
  EXPECT_TRUE(IsTemporary("~zidov~x"));
  // The prefix counts only at the start of the last element, neither inside a name nor in a
  // directory above it.
  EXPECT_FALSE(IsTemporary("x.zidov.tmp"));
  EXPECT_FALSE(IsTemporary(".zidov.dir/x"));

  EXPECT_EQ(TempName("a/b.txt"), "a/.zidov.b.txt.tmp");
  EXPECT_EQ(TempName("b.txt"), ".zidov.b.txt.tmp");
  // With an empty prefix the result keeps the ".tmp" ending, but IsTemporary would not recognise
  // it.
  EXPECT_EQ(TempNameWithPrefix("a/b", ""), "a/b.tmp");

  // Both sides of kMaxTempNameElement: 149 bytes is the longest base kept, 150 the shortest one
  // hashed. The "d/" does not count towards the length, yet it goes into the hash.
  std::string keep = "d/" + std::string(149, 'x');
  EXPECT_EQ(TempName(keep), "d/.zidov." + std::string(149, 'x') + ".tmp");
  std::string hashed = "d/" + std::string(150, 'x');
  EXPECT_EQ(TempName(hashed), "d/.zidov." + sha256::Hex(sha256::SumSHA256(hashed)) + ".tmp");
}

TEST(Names, Internal) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {".tvfolder", true},          {".tvignore", true}, {".quillora_recycle/a/b", true},
      {".zidov_data/x", true},      {".tvfolderx", false}, {"sub/.tvversions", false},
      {".tvversionsx/y", false},    {"a", false},
  };
  // The near misses carry the weight: ".tvfolderx" merely begins like an internal name, and
  // "sub/.tvversions" is not at the top.
  for (const auto& c : cases) EXPECT_EQ(IsInternal(c.name), c.want) << c.name;
}

TEST(Names, Canonicalize) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "."},       {".", "."},          {"/", "."},       {"/a", "a"},     {"a/", "a"},
      {"/../a", "a"},  {"a//b/./c", "a/b/c"}, {"a/b/../c", "a/c"}, {"..", nullptr}, {"../a", nullptr},
      {"a/../..", nullptr}, {"//a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Canonicalize(c.in);
    if (c.want == nullptr) {
      // ASSERT ends the test here, so error() is not asked of a result that holds a value; the
      // branch below guards its dereference the same way.
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), "not a relative path");
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Names, HomeAndTilde) {
  // The values come in as arguments, so these cases do not depend on the environment of the test
  // run.
  EXPECT_EQ(GetHomeDirFrom(nullptr, nullptr), "/tmp/.zidov");
  EXPECT_EQ(GetHomeDirFrom("", ""), "/tmp/.zidov");
  EXPECT_EQ(GetHomeDirFrom(nullptr, "/var/t"), "/var/t/.zidov");
  EXPECT_EQ(GetHomeDirFrom("/home/u", "/var/t"), "/home/u");

  // From here on the real environment is read, so the expected values are built from GetHomeDir
  // instead of being spelled out.
  std::string home = GetHomeDir();
  EXPECT_EQ(*ExpandTilde("~"), home);
  EXPECT_EQ(*ExpandTilde("~/x/y"), Join(home, "x/y"));
  // A tilde is expanded only when it is the whole first element.
  EXPECT_EQ(*ExpandTilde("~user/x"), "~user/x");
  EXPECT_EQ(*ExpandTilde("a/~"), "a/~");
}

TEST(Names, SanitizePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My: Docs?  ", "My Docs"},
      {"a\tb", "a b"},
      {"con", "-con"},
      {"Con.txt", "-Con.txt"},
      {"console", "console"},
      {"LPT9", "-LPT9"},
      {"a<>b", "a b"},
      {"x\xff" "y", "x y"},             // invalid encoding
      {"Grüße", "Grüße"},
      {"a\u00a0b", "a b"},               // a space that is not the ASCII one
      {"[tag] {x}; #1 @home!", "tag x 1 home"},
  };
  // The last row shows runs shrinking: "] {" is three characters that all become spaces, and one
  // space remains.
  for (const auto& c : cases) EXPECT_EQ(SanitizePath(c.in), c.want) << c.in;
}

// Clean and Join over names already clean (given back as they are) and
// names that are not.
TEST(Names, CleanAndJoin) {
  struct Case {
    const char *in, *want;
  } cleans[] = {
      {"", "."},         {".", "."},       {"/", "/"},         {"a", "a"},         {"a/b", "a/b"},
      {"a//b", "a/b"},   {"a/./b", "a/b"}, {"a/../b", "b"},    {"../a", "../a"},   {"/..", "/"},
      {"/a/", "/a"},     {"a/", "a"},      {"./a", "a"},       {"//a", "/a"},      {"a/b/..", "a"},
      {"...", "..."},    {".a/..b", ".a/..b"}, {"..", ".."},  {"../../a", "../../a"}, {"a/.", "a"},
  };
  // Rows such as "..." and ".a/..b" make sure that dots inside an ordinary element are left alone.
  for (const auto& c : cleans) EXPECT_EQ(Clean(c.in), c.want) << c.in;
  struct JoinCase {
    const char *a, *b, *want;
  } joins[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "../b", "b"}, {"", "x/", "x"},
      {"a", "", "a"},    {"/", "a", "/a"},   {".", "a", "a"},    {"a/b", "c.d", "a/b/c.d"},
  };
  // In "a" + "../b" the second part climbs out of the first, because cleaning works on the joined
  // text.
  for (const auto& c : joins) EXPECT_EQ(Join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Names, IsParent) {
  struct Case {
    const char *path, *parent;
    bool want;
  } cases[] = {
      {"a/b", "a", true}, {"ab", "a", false}, {"a", "a", false},  {"a", "", true},
      {".", "", false},   {"/x", "/", true},  {"/x", "", false},  {"/", "/", false},
      {"a/b", "a/", true}, {"a", ".", true},  {"/a/b", "a", false}, {"a/", "a/", false},
      {"a/bc", "a/b", false}, {"a/b/c", "a/b", true}, {"a", "a/", false},
  };
  // Equal paths are not below each other, and no cleaning is done first: "a/b" lies below "a/",
  // but "a" does not.
  for (const auto& c : cases) EXPECT_EQ(IsParent(c.path, c.parent), c.want) << c.path << " " << c.parent;
}

TEST(Names, CommonPrefixAndComponents) {
  EXPECT_EQ(CommonPrefix("/a/b/c", "/a/b/d"), "/a/b");
  // Absolute paths share at least the root, while relative ones without a common element give "".
  EXPECT_EQ(CommonPrefix("/a", "/b"), "/");
  EXPECT_EQ(CommonPrefix("a/b", "c"), "");
  EXPECT_EQ(CommonPrefix("/a", "a"), "");
  // Both sides are cleaned before the comparison, so the doubled and the trailing slash do not end
  // the match early.
  EXPECT_EQ(CommonPrefix("a/b/", "a//b/c"), "a/b");
  // PathComponents does no cleaning: the doubled slash and the trailing one each leave an empty
  // element.
  EXPECT_EQ(PathComponents("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(Names, NFC) {
  EXPECT_EQ(NFC("plain/name.txt"), "plain/name.txt");
  EXPECT_EQ(NFC("a\u0308"), "\u00e4");           // decomposed is composed
  EXPECT_EQ(NFC("\u00e4"), "\u00e4");
  EXPECT_EQ(NFC("bad\xff\xfe"), "bad\xff\xfe");  // not UTF-8: as it is
}

TEST(Names, UnicodeLowercaseNormalized) {
  EXPECT_EQ(UnicodeLowercaseNormalized("plain.txt"), "plain.txt");
  EXPECT_EQ(FirstCaseChange("plain.txt"), -1);
  EXPECT_EQ(UnicodeLowercaseNormalized("\u00c4B"), "\u00e4b");           // capital A-umlaut, B
  EXPECT_EQ(UnicodeLowercaseNormalized("A\u0308"), "\u00e4");             // decomposed
  EXPECT_EQ(UnicodeLowercaseNormalized("\u03c2"), "\u03c3");              // final sigma
  // FirstCaseChange gives -1 here, so this covers the early return, which still has to compose.
  EXPECT_EQ(UnicodeLowercaseNormalized("aa\u0308"), "a\u00e4");           // composed although nothing folds
  // The index counts bytes from zero, so the third character is 2.
  EXPECT_EQ(FirstCaseChange("abC"), 2);
}

}  // namespace
}  // namespace talvorine::fs
