#include "fsindex/names.h"

#include <gtest/gtest.h>

#include <string>

namespace quillora::fsindex {
namespace {

TEST(ModTimeToString, Vectors) {
  struct Case {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "208faa7e3aa"},  // 0 counts as 1
      {1, "208faa7e3aa"},
      {2, "208faa7e3a9"},
      {1600000000000, "094733963ab"},
      {MaxIndexTime - 1, "00000000001"},
      {MaxIndexTime, "00000000001"},
      {MaxIndexTime + 1000000, "00000000001"},
      {-1, "208faa7e3ac"},
      {MaxIndexTime - kMaxTimeKey, "fffffffffff"},
      // Too early for 11 digits: all keyed alike, never 12 digits.
      {MaxIndexTime - kMaxTimeKey - 1, "fffffffffff"},
      {INT64_MIN, "fffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modTimeToString(c.t), c.want) << c.t;
    EXPECT_EQ(modTimeToString(c.t).size(), 11u);
  }
  // Ascending text order is newest first.
  EXPECT_LT(modTimeToString(2000), modTimeToString(1000));
}

TEST(Names, StemsAndReversals) {
  struct Case {
    const char* path;
    const char* stem;
    const char* reversedStem;
  } cases[] = {
      {"photo.jpg", "photo", "otohp"},
      {"a.b/readme", "readme", "emdaer"},  // a parent's "." does not cut
      {".profile", ".profile", "eliforp."},
      {"archive.tar.gz", "archive.tar", "rat.evihcra"},
      {"album.2020/", "album.2020", "0202.mubla"},  // a directory keeps its whole name
      {"docs/", "docs", "scod"},
      {"x/y/élan.txt", "élan", "nalé"},
      {"noext", "noext", "txeon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitFileName(c.path), c.stem) << c.path;
    EXPECT_EQ(fileNameOnly(c.path, true), c.stem) << c.path;
    EXPECT_EQ(fileNameOnly(c.path, false), c.reversedStem) << c.path;
  }
}

TEST(Names, ReverseFileName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"photo.jpg", "otohp.jpg"},  // the extension stays in place
      {"album/", "mubla/"},        // a directory's "/" stays at the end
      {".profile", "eliforp."},    // a leading "." alone: all reversed
      {"a.b.c", "b.a.c"},
      {"日本語.txt", "語本日.txt"},
      {"ab\xff" "c", "c\xef\xbf\xbd" "ba"},  // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reverseFileName(c.name), c.want) << c.name;
}

TEST(Names, PathNameAndExt) {
  EXPECT_EQ(fsPathName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(fsPathName("a/b/"), "b");
  EXPECT_EQ(fsPathName("top"), "top");
  EXPECT_EQ(fsExt("a/b.JPG"), "JPG");
  EXPECT_EQ(fsExt("a/b/"), "dir");
  EXPECT_EQ(fsExt("a/readme"), "");
  EXPECT_EQ(fsExt("a.b/c"), "b/c");  // the path's last ".", as stored keys are compared
}

TEST(Names, ToLowerBySimpleMapping) {
  EXPECT_EQ(toLower("HeLLo.TXT"), "hello.txt");
  EXPECT_EQ(toLower("ÄÖÜ ΣΑΣ Ж"), "äöü σασ ж");
  EXPECT_EQ(toLower("\xC4\xB0"), "i");  // U+0130 maps to one code point, as simple mapping does
  EXPECT_EQ(toLower("A\xff" "B"), "a\xff" "b");  // bytes that are not UTF-8 stay
  EXPECT_EQ(toLower("ß"), "ß");           // no full (multi-letter) case mapping
}

TEST(NameMatcher, Patterns) {
  NameMatcher empty("");
  EXPECT_TRUE(empty.Match("anything"));
  NameMatcher m("^sun.*set$");
  EXPECT_TRUE(m.Match("sunset"));
  EXPECT_TRUE(m.Match("sun and set"));
  EXPECT_FALSE(m.Match("asunset"));
  NameMatcher inner(".*nn.*");
  EXPECT_TRUE(inner.Match("sunny"));
  EXPECT_FALSE(inner.Match("sun"));
  // A pattern that does not compile matches nothing.
  NameMatcher bad("(unclosed");
  EXPECT_FALSE(bad.Match("unclosed"));
  EXPECT_FALSE(bad.Match("(unclosed"));
}

TEST(NameMatcher, LinearTimeOnPathologicalPatterns) {
  // Nested repetition that backtracking engines take exponential time on.
  NameMatcher m("^(a+)+b$");
  EXPECT_FALSE(m.Match(std::string(5000, 'a') + "c"));
  NameMatcher alt("^(a|aa)*$");
  EXPECT_FALSE(alt.Match(std::string(5000, 'a') + "b"));
}

}  // namespace
}  // namespace quillora::fsindex
