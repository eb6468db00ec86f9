/*
 * Exercises the ignore matcher from text to verdict: lines go in through Parse or Load, and the
 * tests read back the expanded patterns, the kept lines, the result bits for a path and the cached
 * answers. Case folding is process-wide state, so tests that depend on it set it through a guard
 * that restores the old value. Tests that need includes or files on disk work in a temporary
 * directory removed at scope end, while the others pass a null filesystem. The cache test drives
 * the background sweeper with a manual clock and has to wait for it after a step.
 */
#include "talvorine/lib/ignore/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::ignore {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A scratch directory that exists as long as the object; the filesystem from FS() is rooted there,
// so names given to Load and WriteIgnores are relative to it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // local string.
    std::string t = (stdfs::temp_directory_path() / "tvignore-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
  void Write(const std::string& rel, const std::string& data) const {
    // An ofstream does not create missing directories, so "folder/sub/inc" needs "folder/sub" made
    // first.
    stdfs::create_directories(stdfs::path(path + "/" + rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before the caller loads it or sets its time.
    std::ofstream(path + "/" + rel, std::ios::binary) << data;
  }
  void SetMtime(const std::string& rel, int64_t secs) const {
    // from_sys converts Unix seconds to the file clock, whose epoch may differ from the system
    // clock's.
    stdfs::last_write_time(path + "/" + rel,
                           stdfs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
  }
  fs::FilesystemPtr FS() const { return fs::NewFilesystem(fs::FilesystemTypeBasic, path); }
};

// Switches case folding for one test.
struct FoldCaseSetting {
  // Initialised before the constructor body runs, so it holds the setting from before
  // SetFoldCase(on). Nested guards unwind in reverse order and end at the outermost saved value.
  bool saved = FoldCase();
  explicit FoldCaseSetting(bool on) { SetFoldCase(on); }
  ~FoldCaseSetting() { SetFoldCase(saved); }
};

base::Status ParseText(Matcher& m, const std::string& text, const std::string& name = ".tvignore") {
  base::StringReader r(text);
  return m.Parse(r, name);
}

TEST(Matcher, ExpansionTableInBothCaseSettings) {
  struct Case {
    const char* line;
    std::vector<std::string> patterns;
  } cases[] = {
      {"foo", {"foo", "**/foo", "foo/**", "**/foo/**"}},
      {"/foo", {"/foo", "/foo/**"}},
      {"foo/", {"foo/**", "**/foo/**"}},
      {"**/foo", {"**/foo", "foo", "**/foo/**", "foo/**"}},
      {"foo/**", {"foo/**", "**/foo/**"}},
      {"FoO", {"foo", "**/foo", "foo/**", "**/foo/**"}},  // folded: lower-cased
  };
  for (bool fold : {false, true}) {
    FoldCaseSetting setting(fold);
    for (const auto& c : cases) {
      auto m = New(nullptr);
      ASSERT_TRUE(ParseText(*m, c.line)) << c.line;
      std::vector<std::string> want;
      for (const auto& p : c.patterns) {
        // Without folding the line keeps its case.
        std::string text = p;
        if (!fold && std::string_view(c.line) == "FoO") {
          auto at = text.find("foo");
          text.replace(at, 3, "FoO");
        }
        // With folding on, Patterns() shows the "(?i)" marker even though the line did not contain
        // it.
        want.push_back(fold ? "(?i)" + text : text);
      }
      EXPECT_EQ(m->Patterns(), want) << c.line << " fold=" << fold;
    }
  }
}

// Names and patterns meet in Unicode form C whatever form each came in,
// with case folding as the setting or the line says.
TEST(Matcher, UnicodeFormsOfNamesAndPatterns) {
  // The same visible name in two encodings: the first ends in one code point, the second in a
  // plain "e" followed by a combining accent. A bytewise comparison would tell them apart.
  const std::string nfc = "caf\u00e9", nfd = "cafe\u0301";
  const std::string upper_nfd = "CAFE\u0301";
  struct Case {
    std::string line, name;
    bool ignored, ignored_folded;
  } cases[] = {
      {nfc, nfc, true, true},
      {nfc, nfd, true, true},
      {nfd, nfc, true, true},
      {nfd, nfd, true, true},
      {"dir/" + nfd, "dir/" + nfc + "/x", true, true},
      {"/" + nfc, nfd + "/sub", true, true},
      {"caf?", nfd, true, true},  // one character in either form
      {"caf[\u00e9]", nfd, true, true},
      {"caf[e\u0301]", nfc, true, true},
      {upper_nfd, nfc, false, true},
      {"(?i)" + upper_nfd, nfc, true, true},
      {"cafe", nfd, false, false},
  };
  for (bool fold : {false, true}) {
    FoldCaseSetting setting(fold);
    for (const auto& c : cases) {
      // A fresh matcher per case keeps cached answers and patterns of one case out of the next.
      auto m = New(nullptr, {WithCache(true)});
      ASSERT_TRUE(ParseText(*m, c.line)) << c.line;
      bool want = fold ? c.ignored_folded : c.ignored;
      EXPECT_EQ(m->Match(c.name).IsIgnored(), want) << "line " << c.line << " name " << c.name << " fold=" << fold;
      // Asked again (from the cache) in the other form.
      std::string other = c.name == nfc ? nfd : c.name == nfd ? nfc : c.name;
      // Names that are exactly one of the two forms are swapped; longer ones such as "dir/..." are
      // asked again unchanged. The verdict must not depend on which form came first.
      EXPECT_EQ(m->Match(other).IsIgnored(), want) << "line " << c.line << " name " << other << " fold=" << fold;
      m->Stop();
    }
  }
}

// The bits add up: 2 means ignored, 4 comes from "(?d)" and 8 from case folding. So "(?d)foo"
// gives 2 + 4 = 6 and "(?d)(?i)!foo" gives 4 + 8 = 12. A path is deletable when 2 and 4 are both
// set, which is why 4 alone yields false.
TEST(Matcher, ResultBitsOfPrefixes) {
  // Bit 8 would show up in the plain rows too if names folded by default, so the table is run with
  // folding off.
  FoldCaseSetting setting(false);
  struct Case {
    const char* lines;
    const char* path;
    uint8_t want;
    bool deletable;
  } cases[] = {
      {"foo", "foo", 2, false},
      {"foo", "bar", 0, false},
      {"!foo", "foo", 0, false},  // matched, not ignored (8 where names fold)
      {"(?d)foo", "foo", 6, true},
      {"(?d)!foo", "foo", 4, false},
      {"!(?d)foo", "foo", 4, false},
      {"(?i)foo", "FOO", 10, false},
      {"(?i)FOO", "foo/Bar", 10, false},
      {"FOO", "foo", 0, false},
      {"(?d)(?i)!foo", "Foo", 12, false},
      {"!!foo", "!foo", 0, false},  // a second "!" belongs to the pattern
      {"(?i)(?i)foo", "(?i)foo", 10, false},
      {"!keep\n*", "keep", 0, false},  // the first matching pattern decides
      {"*\n!keep", "keep", 2, false},
      {"*.o\n!/build", "src/a.o", 2, false},
  };
  for (const auto& c : cases) {
    auto m = New(nullptr);
    ASSERT_TRUE(ParseText(*m, c.lines)) << c.lines;
    Result r = m->Match(c.path);
    EXPECT_EQ(r.Bits(), c.want) << c.lines << " ~ " << c.path;
    EXPECT_EQ(r.IsDeletable(), c.deletable) << c.lines;
  }
  // The folding default: every line matches without case, and "!" keeps
  // the folding bit.
  FoldCaseSetting fold(true);
  auto m = New(nullptr);
  ASSERT_TRUE(ParseText(*m, "FOO\n!keep"));
  EXPECT_EQ(m->Match("foo/Bar").Bits(), 10);
  EXPECT_EQ(m->Match("KEEP").Bits(), 8);
  EXPECT_EQ(m->Match(".").Bits(), 0);
}

// Both patterns would cover "." by their wildcards, so the root needs an exception of its own;
// otherwise "*" would ignore the whole folder.
TEST(Matcher, DotIsNeverMatched) {
  auto m = New(nullptr);
  ASSERT_TRUE(ParseText(*m, "*\n**"));
  EXPECT_EQ(m->Match(".").Bits(), 0);
  EXPECT_TRUE(m->Match("x").IsIgnored());
}

// ShouldIgnore covers more than the patterns: "a/~zidov~b" and ".tvversions/a" match no line here
// and are still refused. The name ".tvignore" is special just at the root, so "d/.tvignore" stays
// visible.
TEST(Matcher, ShouldIgnoreTemporaryInternalAndMatched) {
  auto m = New(nullptr);
  ASSERT_TRUE(ParseText(*m, "*.tmp"));
  EXPECT_TRUE(m->ShouldIgnore(".zidov.x.tmp"));
  EXPECT_TRUE(m->ShouldIgnore("a/~zidov~b"));
  EXPECT_TRUE(m->ShouldIgnore(".tvignore"));
  EXPECT_TRUE(m->ShouldIgnore(".tvversions/a"));
  EXPECT_TRUE(m->ShouldIgnore("d/x.tmp"));
  EXPECT_FALSE(m->ShouldIgnore("d/.tvignore"));
  EXPECT_FALSE(m->ShouldIgnore("x.txt"));
}

// An ignored directory may be skipped unless a "!" line could bring back something inside it. The
// answer stays true while the negated lines start with "/", have no later slash and use "**" at
// the end at most. One line that breaks this, such as "!keep" after "!/keep", makes it false.
TEST(Matcher, SkipIgnoredDirs) {
  struct Case {
    const char* lines;
    bool want;
  } cases[] = {
      {"", true},
      {"foo\n*.o", true},
      {"!/keep", true},
      {"!/keep\nfoo", true},
      {"!/name**", true},
      {"!/keep\n!keep", false},
      {"!keep", false},
      {"!/a/b", false},
      {"!/**x", false},
      {"!/a**b", false},
      {"!/keep/", false},  // "/keep/**" has a slash after the first character
  };
  for (const auto& c : cases) {
    auto m = New(nullptr);
    ASSERT_TRUE(ParseText(*m, c.lines)) << c.lines;
    EXPECT_EQ(m->SkipIgnoredDirs(), c.want) << c.lines;
  }
}

// Lines() returns what was written, trimmed of outer blanks and "\r", with the directive itself
// but not the included text. Patterns() drops repeats across the include: "inc" adds "bar" and its
// "foo" is already known, so two names give 2 * 4 = 8 patterns.
TEST(Matcher, LinesKeepEveryLinePatternsComeOnce) {
  TempDir d;
  d.Write("inc", "bar\nfoo\n");
  auto m = New(d.FS());
  ASSERT_TRUE(ParseText(*m, "  foo  \r\n// comment\n\nfoo\n#include inc\nbar\n"));
  EXPECT_EQ(m->Lines(), (std::vector<std::string>{"foo", "// comment", "", "foo", "#include inc", "bar"}));
  EXPECT_EQ(m->Patterns(), (std::vector<std::string>{"foo", "**/foo", "foo/**", "**/foo/**", "bar", "**/bar",
                                                      "bar/**", "**/bar/**"}));
}

// The error text names the offending line, and IsParseError separates bad content from a failed
// read.
TEST(Matcher, ParseErrors) {
  struct Case {
    const char* lines;
    const char* err;
  } cases[] = {
      {"!", "invalid pattern \"!\" in ignore file: parse error: missing pattern"},
      {"(?d)(?i)", "invalid pattern \"(?d)(?i)\" in ignore file: parse error: missing pattern"},
      {"a[b", "invalid pattern \"a[b\" in ignore file: parse error: unexpected end of input"},
      {"ok\n[a-bc]", "invalid pattern \"[a-bc]\" in ignore file: parse error: expected close range character"},
      {"#include", "parse error: failed to parse #include line: no file?"},
      {"#include   ", "parse error: failed to parse #include line: no file?"},
      {"#includefoo", "parse error: failed to parse #include line: no file?"},
  };
  for (const auto& c : cases) {
    auto m = New(nullptr);
    // Gives the matcher a working pattern to lose, so the checks below prove that a failed parse
    // also drops the earlier patterns.
    ASSERT_TRUE(ParseText(*m, "x"));
    auto r = ParseText(*m, c.lines);
    ASSERT_FALSE(r) << c.lines;
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_TRUE(IsParseError(r.error())) << c.lines;
    // A faulty file ignores nothing, and its lines are still there.
    EXPECT_TRUE(m->Patterns().empty()) << c.lines;
    EXPECT_FALSE(m->Match("x").IsIgnored());
    EXPECT_FALSE(m->Lines().empty());
  }
  // A line longer than 64 KiB fails the read, not the parse.
  auto m = New(nullptr);
  // One byte above the limit: 65536 + 1. The line before it was already read and is therefore
  // kept.
  auto r = ParseText(*m, "a\n" + std::string((64 << 10) + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsParseError(r.error()));
  EXPECT_EQ(m->Lines(), std::vector<std::string>{"a"});
}

// Includes are resolved against the including file and confined to the folder the filesystem is
// rooted at. That folder sits one level below the temporary root, so "../secret" really exists and
// is refused for its place, not for being absent.
TEST(Matcher, IncludeErrors) {
  TempDir root;
  std::string folder = root.path + "/folder";
  stdfs::create_directories(folder);
  root.Write("secret", "leaked\n");
  // From "sub/inc" this resolves to "a", which then includes itself as "./a"; the cleaned name is
  // the same, hence the nested "multiple include" message.
  root.Write("folder/sub/inc", "#include ../a\n");
  root.Write("folder/a", "#include ./a\n");
  root.Write("folder/real/inc", "fromlink\n");
  // The link's target lies inside the folder, yet "link/inc" is expected to be refused like a link
  // that leads out.
  stdfs::create_directory_symlink(folder + "/real", folder + "/link");
  stdfs::create_symlink(root.path + "/secret", folder + "/filelink");
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, folder);

  struct Case {
    const char* lines;
    const char* err;
  } cases[] = {
      {"#include missing", "parse error: failed to load include file missing: open "},
      {"#include a",
       "parse error: failed to load include file a: parse error: multiple include of ignore file \"a\""},
      {"#include sub/inc",
       "parse error: failed to load include file sub/inc: parse error: failed to load include file a: "
       "parse error: multiple include of ignore file \"a\""},
      {"#include ../secret", "parse error: failed to load include file ../secret: include outside the folder"},
      {"#include sub/../../secret",
       "parse error: failed to load include file ../secret: include outside the folder"},
      {"#include link/inc", "parse error: failed to load include file link/inc: include outside the folder"},
      {"#include filelink", "parse error: failed to load include file filelink: include outside the folder"},
  };
  for (const auto& c : cases) {
    auto m = New(fsys);
    auto r = ParseText(*m, c.lines);
    ASSERT_FALSE(r) << c.lines;
    // Compared by prefix because the text after "open " in the missing-file case comes from the
    // failed open.
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
    EXPECT_TRUE(IsParseError(r.error()));
    EXPECT_TRUE(m->Patterns().empty());
  }
  // The refused ones say why in a way callers can test.
  auto m = New(fsys);
  auto r = ParseText(*m, "#include ../secret");
  ASSERT_FALSE(r);
  // The cause must survive the wrapping into a parse error, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(r.error().Is(ErrIncludeOutside()));
  r = ParseText(*m, "#include missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::IsNotExist(r.error()));
  // An absolute include names a file inside the folder.
  root.Write("folder/etc/x", "inside\n");
  // The leading "/" stands for the root of the folder, so this reads "folder/etc/x" and not the
  // host's "/etc/x".
  ASSERT_TRUE(ParseText(*m, "#include /etc/x"));
  EXPECT_EQ(m->Patterns().front(), "inside");
}

// A loaded file that names itself under its own name is harmless, unlike the "./a" spelling in the
// test above, which is an error.
TEST(Matcher, SelfIncludeAndRepeatedDirective) {
  TempDir d;
  d.Write(".tvignore", "foo\n#include .tvignore\nbar\n");
  d.Write("inc", "baz\n");
  auto m = New(d.FS());
  ASSERT_TRUE(m->Load(".tvignore"));
  EXPECT_EQ(m->Patterns().size(), 8u);  // foo and bar, once each
  // A directive repeated later is skipped like any repeated line.
  ASSERT_TRUE(ParseText(*m, "#include inc\nx\n#include inc"));
  EXPECT_EQ(m->Patterns().size(), 8u);  // baz and x
}

// After a failed Load the old patterns must not linger. The error is a plain not-exist error
// rather than a parse error, so callers can treat an absent file differently from a faulty one.
TEST(Matcher, LoadMissingFileEmptiesPatterns) {
  TempDir d;
  d.Write(".tvignore", "foo\n");
  auto m = New(d.FS());
  ASSERT_TRUE(m->Load(".tvignore"));
  EXPECT_TRUE(m->Match("foo").IsIgnored());
  stdfs::remove(d.path + "/.tvignore");
  auto r = m->Load(".tvignore");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::IsNotExist(r.error()));
  EXPECT_FALSE(IsParseError(r.error()));
  EXPECT_TRUE(m->Patterns().empty());
  EXPECT_FALSE(m->Match("foo").IsIgnored());
}

// Load decides by the modification times of the file and its includes, not by their contents.
// Writing a file also changes its time, so SetMtime has to come after Write.
TEST(Matcher, ReloadsOnlyAfterAModificationTimeChange) {
  TempDir d;
  d.Write(".tvignore", "a\n#include inc\n");
  d.Write("inc", "b\n");
  d.SetMtime(".tvignore", 1000);
  d.SetMtime("inc", 1000);
  auto m = New(d.FS());
  ASSERT_TRUE(m->Load(".tvignore"));
  const std::string first = m->Hash();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(m->Match("b").IsIgnored());

  // New contents under the old times: not read again.
  d.Write(".tvignore", "c\n#include inc\n");
  d.Write("inc", "d\n");
  d.SetMtime(".tvignore", 1000);
  d.SetMtime("inc", 1000);
  ASSERT_TRUE(m->Load(".tvignore"));
  EXPECT_EQ(m->Hash(), first);
  EXPECT_TRUE(m->Match("a").IsIgnored());

  // Only the included file gets a new time: the whole set is reloaded.
  d.SetMtime("inc", 2000);
  ASSERT_TRUE(m->Load(".tvignore"));
  // ".tvignore" still carries time 1000, but its new line "c" is picked up because the change to
  // "inc" makes the whole set be read again.
  EXPECT_NE(m->Hash(), first);
  EXPECT_TRUE(m->Match("c").IsIgnored());
  EXPECT_TRUE(m->Match("d").IsIgnored());
  EXPECT_FALSE(m->Match("a").IsIgnored());
}

// Entries expire once unused for more than two hours, and the sweep that removes them runs hourly.
TEST(Matcher, CacheIsSweptOnTheClockAndKeptWhilePatternsStay) {
  // Declared before the matcher, so it is destroyed after the matcher that refers to it.
  base::ManualClock clock;
  auto m = New(nullptr, {WithCache(true), WithClock(clock)});
  ASSERT_TRUE(ParseText(*m, "*.o"));
  EXPECT_TRUE(m->Match("a.o").IsIgnored());
  EXPECT_FALSE(m->Match("b.c").IsIgnored());
  // Negative answers are cached too: one entry for "a.o" and one for "b.c".
  EXPECT_EQ(m->CacheSize(), 2u);

  // The same patterns again keep the warm cache.
  ASSERT_TRUE(ParseText(*m, "*.o\n"));
  EXPECT_EQ(m->CacheSize(), 2u);

  // Waits (bounded) until the sweeper has re-armed its timer after a pass.
  auto swept = [&] {
    // The sweeper runs on its own thread, so a new timer may appear a little after Advance
    // returns. The wait gives up after about 1000 * 5 ms = 5 s.
    for (int i = 0; i < 1000 && clock.Pending() == 0; ++i) std::this_thread::sleep_for(5ms);
    return clock.Pending() == 1;
  };
  // Each step ends on a sweep (every hour) and waits for it.
  clock.Advance(1h);
  ASSERT_TRUE(swept());
  clock.Advance(30min);
  EXPECT_TRUE(m->Match("a.o").IsIgnored());  // used again at 1h30
  clock.Advance(30min);                      // at 2h b.c is exactly 2h old: kept
  ASSERT_TRUE(swept());
  EXPECT_EQ(m->CacheSize(), 2u);
  clock.Advance(1h);  // at 3h b.c goes, a.o (1h30) stays
  ASSERT_TRUE(swept());
  EXPECT_EQ(m->CacheSize(), 1u);
  clock.Advance(1h);  // at 4h a.o is 2h30 old
  ASSERT_TRUE(swept());
  EXPECT_EQ(m->CacheSize(), 0u);

  // New patterns start an empty cache.
  EXPECT_TRUE(m->Match("z.o").IsIgnored());
  ASSERT_TRUE(ParseText(*m, "*.c"));
  // A kept entry would still call "z.o" ignored under "*.o", which is no longer a pattern.
  EXPECT_EQ(m->CacheSize(), 0u);
  m->Stop();
  // A second Stop must be harmless, and no timer may stay registered on the clock afterwards.
  m->Stop();
  EXPECT_EQ(clock.Pending(), 0u);
}

// A non-empty list becomes one line per entry, each ended by a newline; an empty list removes the
// file, and doing so twice still succeeds.
TEST(WriteIgnores, WritesAndRemoves) {
  TempDir d;
  auto fsys = d.FS();
  ASSERT_TRUE(WriteIgnores(fsys, ".tvignore", {"a", "!b"}));
  std::ifstream in(d.path + "/.tvignore");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a\n!b\n");
  auto m = New(fsys);
  ASSERT_TRUE(m->Load(".tvignore"));
  EXPECT_EQ(m->Lines(), (std::vector<std::string>{"a", "!b"}));

  ASSERT_TRUE(WriteIgnores(fsys, ".tvignore", {}));
  EXPECT_FALSE(stdfs::exists(d.path + "/.tvignore"));
  ASSERT_TRUE(WriteIgnores(fsys, ".tvignore", {}));  // already gone
  // No temporary file is left behind.
  EXPECT_TRUE(stdfs::is_empty(d.path));
}

TEST(Matcher, StringNamesPatterns) {
  auto m = New(nullptr);
  ASSERT_TRUE(ParseText(*m, "/a"));
  // Compared by prefix, since the address after "@0x" differs from run to run.
  EXPECT_TRUE(m->String().starts_with("Matcher/[/a /a/**]@0x")) << m->String();
}

}  // namespace
}  // namespace talvorine::ignore
