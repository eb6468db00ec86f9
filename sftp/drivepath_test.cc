/*
 * Checks the drive's string helpers with literal inputs, so no server is needed. Path cases
 * compare either the cleaned path or the identity of the error; the others pin exact joins, hash
 * slots, shell quoting and digest parsing.
 */
#include "sftp/drivepath.h"

#include <gtest/gtest.h>

namespace quillora::sftp {
namespace {

TEST(DrivePath, MapsBelowTheRootAndRefusesClimbingOut) {
  struct Case {
    std::string in;
    std::string want;  // "!" = refused
  } cases[] = {
      {"abs/dir/a.txt", "dir/a.txt"},
      {"/abs/dir/a.txt", "dir/a.txt"},
      {"abs", ""},
      {"/abs", ""},
      {"/abs/", ""},
      {"abs/dir/../a.txt", "a.txt"},
      {"abs/./dir//a.txt/", "dir/a.txt"},
      {"abs/..", "!"},
      {"abs/../etc/passwd", "!"},
      {"abs/x/../../etc", "!"},
      {"/abs/../../../etc/shadow", "!"},
      {"abs/a..b", "a..b"},
  };
  // Take "abs/x/../../etc": abs is dropped as the root name, x is pushed, the first ".." pops it
  // and the second finds nothing left, so the path is refused. An empty want is a success that
  // names the top itself.
  for (const auto& c : cases) {
    auto got = NormalizeDrivePath({c.in});
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().Is(ErrOutsideRoot())) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // On a share a backslash separates names too; elsewhere it is a byte of
  // the name.
  struct ShareCase {
    std::string in, share, plain;  // "!" = refused
  } share_cases[] = {
      {"abs/a\\b", "a/b", "a\\b"},
      {"abs/..\\x", "!", "..\\x"},
      {"abs/a\\..\\..\\x", "!", "a\\..\\..\\x"},
      {"abs/a\\..\\b", "b", "a\\..\\b"},
      {"abs/a/..\\..", "!", "a/..\\.."},
  };
  for (const auto& c : share_cases) {
    // Each input runs through both normalizers. In a/..\.. the plain one sees ..\.. as a single
    // element, which differs from ".." and is kept as a name.
    for (auto [got, want] :
         {std::pair{NormalizeSharePath({c.in}), c.share}, std::pair{NormalizeDrivePath({c.in}), c.plain}}) {
      if (want == "!") {
        ASSERT_FALSE(got) << c.in;
        EXPECT_TRUE(got.error().Is(ErrOutsideRoot())) << c.in;
      } else {
        ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
        EXPECT_EQ(*got, want) << c.in;
      }
    }
  }
  EXPECT_EQ(JoinTop("/home/u", "dir/a.txt"), "/home/u/dir/a.txt");
  EXPECT_EQ(JoinTop("/home/u", ""), "/home/u");
  EXPECT_EQ(JoinTop("/", "a.txt"), "/a.txt");
  EXPECT_EQ(JoinTop("", "a.txt"), "a.txt");
}

TEST(DrivePath, SlotsFollowFnv1a) {
  EXPECT_EQ(SlotOf("dir/a.txt", 5), 0u);
  EXPECT_EQ(SlotOf("", 5), 1u);
  EXPECT_EQ(SlotOf("a.txt", 5), 2u);
  // The hash's start value and multiplier are both odd, so with two slots only the count of odd
  // bytes matters: eight here leave it odd, five in the next path make it even.
  EXPECT_EQ(SlotOf("/home/u/a.txt", 2), 1u);
  EXPECT_EQ(SlotOf("/data/a.txt", 2), 0u);
}

TEST(DrivePath, ShellQuoteKeepsEveryByteOneArgument) {
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("x; touch /tmp/p"), "'x; touch /tmp/p'");
  EXPECT_EQ(ShellQuote(""), "''");
}

TEST(DrivePath, Md5OutputGivesTheLeadingDigest) {
  auto ok = ParseMd5Output("d41d8cd98f00b204e9800998ecf8427e  /home/u/a b.txt\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "d41d8cd98f00b204e9800998ecf8427e");
  auto bad = ParseMd5Output("MD5 (a.txt) = d41d8cd98f00b204e9800998ecf8427e\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "MD5 (a.txt) = d41d8cd98f00b204e9800998ecf8427e\n");
  // Without a blank the whole output is the first field; empty, it has neither 32 nor 33
  // characters and fails.
  EXPECT_FALSE(ParseMd5Output(""));
  // A name with a newline: the escaped line starts with a backslash.
  auto esc = ParseMd5Output("\\946eae68378d2f925a565e6581a840d7  /h/new\\nline.txt\n");
  ASSERT_TRUE(esc);
  EXPECT_EQ(*esc, "946eae68378d2f925a565e6581a840d7");
}

}  // namespace
}  // namespace quillora::sftp
