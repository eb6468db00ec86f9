#include "talvorine/lib/ignore/glob.h"

#include <gtest/gtest.h>

namespace talvorine::ignore {
namespace {

TEST(Glob, Matches) {
  struct Case {
    const char* glob;
    const char* text;
    bool want;
  } cases[] = {
      {"foo", "foo", true},
      {"foo", "foo/bar", false},
      {"", "", true},
      {"", "a", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"**", "a/b/c", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "d/a.txt", false},
      {"**/*.txt", "d/a.txt", true},
      {"**/*.txt", "d/e/a.txt", true},
      {"**/*.txt", "a.txt", false},  // "**/" needs a slash
      {"**/*.txt", "d/a.txt/x", false},
      {"foo/**", "foo/a/b", true},
      {"foo/**", "foo", false},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "a/bfoo", false},
      {"**/foo/**", "a/foo/b", true},
      {"**/foo/**", "foo/b", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "ax/xb", false},
      {"a**b", "ax/xb", true},
      // A single star after a double one: the double one must take the
      // slash that the single one cannot.
      {"**x*y", "x/x_y", true},
      {"**x*y", "x/_y", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "", false},
      {"a?c", "abc", true},
      {"?", "\u00e9", true},           // one character, two bytes
      {"??", "\u00e9", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[!abc]", "d", true},
      {"[!abc]", "a", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "/", true},  // a class may match the separator
      {"a[/]b", "a/b", true},
      {"[\\]]", "]", true},
      {"[]", "a", false},
      {"[!]", "a", true},
      {"[\u00e0-\u00ff]", "\u00e9", true},
      {"{a,b}c", "bc", true},
      {"{a,b}c", "cc", false},
      {"x{,y}z", "xz", true},
      {"x{,y}z", "xyz", true},
      {"{*.go,**/doc/*}", "a/doc/x", true},
      {"{*.go,**/doc/*}", "a/b.go", false},
      {"{a,{b,c}d}", "cd", true},
      {"{a,{b,c}d}", "c", false},
      {"a,b}", "a,b}", true},
      {"*.{log,bak}", "x.bak", true},
      {"*.{log,bak}", "d/x.log", false},
      {"{a,b}/**", "b/c/d", true},
      {"{a*,b}c", "axxc", true},
      {"{a*,b}c", "ax/c", false},
      {"{*,**}x", "a/x", true},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}", "ababa", true},  // too many to spell out
      {"{a,b}{a,b}{a,b}{a,b}{a,b}", "abcba", false},  // "," and "}" are plain outside braces
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"caf\u00e9", "caf\u00e9", true},
      {"*", "\xff", true},  // a byte that is not UTF-8 is one character
      {"?", "\xff", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.glob);
    ASSERT_TRUE(g) << c.glob << ": " << g.error().Text();
    EXPECT_EQ(g->Match(c.text), c.want) << c.glob << " ~ " << c.text;
    EXPECT_EQ(g->MatchGeneral(c.text), c.want) << c.glob << " ~ " << c.text;
  }
}

TEST(Glob, CompileErrors) {
  struct Case {
    const char* glob;
    const char* err;
  } cases[] = {
      {"[abc", "unexpected end of input"},
      {"[", "unexpected end of input"},
      {"[!", "unexpected end of input"},
      {"[a-", "unexpected end of input"},
      {"[a-z", "unexpected end of input"},
      {"[a-zA-Z]", "expected close range character"},
      {"{a,b", "unexpected end of input"},
      {"{a,{b}", "unexpected end of input"},
      {"abc\\", "unexpected end of input"},
      {"a\xff", "could not read rune"},
      {"[\xc3]", "could not read rune"},
  };
  for (const auto& c : cases) {
    auto g = Glob::Compile(c.glob);
    ASSERT_FALSE(g) << c.glob;
    EXPECT_EQ(g.error().Text(), c.err) << c.glob;
  }
  // A line of 64 KiB of braces would otherwise recurse that deep.
  auto deep = Glob::Compile(std::string(64 << 10, '{'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "too many nested braces");
  EXPECT_TRUE(Glob::Compile(std::string(64, '{') + "a" + std::string(64, '}')));
}

// Patterns that would make a backtracking matcher take exponential time
// stay quick: every text position is visited once per program step.
TEST(Glob, NoBlowUpOnStarsAndAlternatives) {
  std::string stars, alts;
  for (int i = 0; i < 30; ++i) {
    stars += "*a";
    alts += "{a,a}";
  }
  std::string text(200, 'a');
  auto g1 = Glob::Compile(stars + "b");
  auto g2 = Glob::Compile(alts + "b");
  ASSERT_TRUE(g1 && g2);
  EXPECT_FALSE(g1->Match(text));
  EXPECT_FALSE(g2->Match(text));
  EXPECT_TRUE(g1->Match(text + "b"));
}

}  // namespace
}  // namespace talvorine::ignore
