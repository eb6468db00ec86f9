/*
 * Runs the basic file system against real files in temporary directories, and the pattern matcher
 * by itself against a table of cases. Tests that write make a TempDir and a BasicFilesystem rooted
 * in it, then change files through one side (the class or the standard library) and check them
 * from the other. No test uses files left by another, so the order of tests does not matter; one
 * needs the machine to have /etc/hosts.
 */
#include "lib/fs/basicfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fstest_tree_test.h"
#include "lib/fs/glob.h"

namespace quillora::fs {
namespace {

// Owns a fresh directory and deletes the whole tree when the test's scope ends, also when a failed
// ASSERT returns early. The tests declare it before the file system, so the files outlive the
// object that works on them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quillora-fs-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // The temporary stream closes at the end of the statement, so the next line of a test sees the
  // data. An existing file is replaced; a missing parent directory is not made.
  void Write(const std::string& rel, const std::string& data) const { std::ofstream(*this / rel) << data; }

 private:
  std::string path_;
};

TEST(BasicFilesystem, AbsoluteNamesOnTheWholeDisk) {
  BasicFilesystem fs("/");
  auto a = fs.Stat("/etc/hosts");
  auto b = fs.Stat("etc/hosts");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fs.SameFile(**a, **b));
  EXPECT_EQ((*a)->Name(), "hosts");
  // One leading slash is dropped, but two are refused before any lookup, although the system
  // itself would read this as /etc/hosts.
  auto c = fs.Stat("//etc/hosts");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "not a relative path");
  auto roots = fs.Roots();
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, std::vector<std::string>{"/"});
}

TEST(BasicFilesystem, NamesStayBelowTheRoot) {
  TempDir t;
  // Both files are called x but differ in length, 7 bytes outside and 6 inside, so a size tells
  // which one was reached.
  t.Write("x", "outside");
  std::filesystem::create_directory(t / "r");
  t.Write("r/x", "inside");
  BasicFilesystem fs(t / "r");
  // Both names clean to ../x; the second shows that a climb hidden behind an inner element is
  // counted too.
  for (const char* name : {"../x", "a/../../x"}) {
    auto r = fs.Lstat(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), ErrNotRelative()) << name;
    EXPECT_FALSE(fs.Remove(name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(t / "x"));
  // The directory a does not exist. The name still works because it is reduced to x as text,
  // before the disk is asked.
  auto in = fs.Lstat("a/../x");
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->Size(), 6);
  for (const char* name : {"", "/", "."}) {
    auto r = fs.Lstat(name);
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE((*r)->IsDir()) << name;
  }
}

TEST(BasicFilesystem, FilesKeepTheirNameAndReadBack) {
  TempDir t;
  BasicFilesystem fs(t.path());
  ASSERT_TRUE(fs.MkdirAll("x", 0755));
  auto f = fs.Create("x/y");
  ASSERT_TRUE(f);
  // An open file keeps the name it was opened with, whereas its Stat gives just the last element,
  // as checked below.
  EXPECT_EQ((*f)->Name(), "x/y");
  ASSERT_EQ(*(*f)->Write("hello world"), 11u);
  // Offset 6 is the w of "hello world", so the file now holds "hello World", still 11 bytes long.
  ASSERT_EQ(*(*f)->WriteAt("W", 6), 1u);
  char buf[16];
  ASSERT_EQ(*(*f)->ReadAt(std::span(buf, 5), 6), 5u);
  EXPECT_EQ(std::string(buf, 5), "World");
  EXPECT_EQ(*(*f)->ReadAt(std::span(buf, 16), 6), 5u);  // short at the end, no error
  EXPECT_EQ(*(*f)->Seek(0, SeekCurrent), 11);           // ReadAt and WriteAt leave the position
  EXPECT_EQ(*(*f)->Seek(0, SeekStart), 0);
  EXPECT_EQ(*(*f)->Read(std::span(buf, 16)), 11u);
  EXPECT_EQ(*(*f)->Read(std::span(buf, 16)), 0u);
  ASSERT_TRUE((*f)->Truncate(5));
  auto st = (*f)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Size(), 5);
  EXPECT_EQ((*st)->Name(), "y");
  EXPECT_TRUE((*st)->IsRegular());
  ASSERT_TRUE((*f)->Sync());
  ASSERT_TRUE((*f)->Close());
  // The descriptor is already given back, so a second Close has to report an error rather than
  // succeed quietly.
  EXPECT_FALSE((*f)->Close());

  // Create truncates an existing file.
  auto g = fs.Create("x/y");
  ASSERT_TRUE(g);
  EXPECT_EQ((*(*g)->Stat())->Size(), 0);
  // OpenFile passes the platform flags through: exclusive creation fails.
  auto h = fs.OpenFile("x/y", OpenReadWrite | OpenCreate | OpenExclusive, 0600);
  ASSERT_FALSE(h);
  EXPECT_TRUE(IsExist(h.error()));
  auto missing = fs.Open("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The error text carries the full path on disk, root included, not just the name the caller
  // passed.
  EXPECT_NE(missing.error().Text().find(t / "nope"), std::string::npos);
}

TEST(BasicFilesystem, Glob) {
  TempDir t;
  std::filesystem::create_directories(t / "r[1]/sub");
  t.Write("r[1]/sub/a.txt", "");
  t.Write("r[1]/sub/b.txt", "");
  t.Write("r[1]/sub/c.dat", "");
  BasicFilesystem fs(t / "r[1]");  // pattern characters in the root are literal
  auto m = fs.Glob("sub/*.txt");
  ASSERT_TRUE(m);
  // Compared without sorting, so the order of the matches is part of what is expected.
  EXPECT_EQ(*m, (std::vector<std::string>{"sub/a.txt", "sub/b.txt"}));
  // A leading slash in the pattern is accepted, and the matches come back without it, relative to
  // the root.
  m = fs.Glob("/s?b/[a-b].*");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"sub/a.txt", "sub/b.txt"}));
  m = fs.Glob("*/c.dat");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"sub/c.dat"}));
  // A pattern that matches nothing gives an empty list, which is not an error; only a malformed
  // pattern is.
  m = fs.Glob("sub/none");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  auto bad = fs.Glob("[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrBadPattern());
}

TEST(GlobMatch, Table) {
  // Rows worth knowing: stars and ? stop at a slash, ? takes a whole character such as é rather
  // than a byte, and ^ negates a class while ! is an ordinary member. A malformed pattern is an
  // error even where the name has already failed to match, as with "a[" against "x".
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 bad pattern
  } cases[] = {
      {"abc", "abc", 1},    {"*", "abc", 1},       {"*c", "abc", 1},     {"a*", "a", 1},
      {"a*/b", "abc/b", 1}, {"a*", "ab/c", 0},     {"a?c", "abc", 1},    {"a?c", "a/c", 0},
      {"[a-c]x", "bx", 1},  {"[^a-c]x", "bx", 0},  {"[^a-c]x", "dx", 1}, {"a\\*", "a*", 1},
      {"a\\*", "ab", 0},    {"?", "é", 1},         {"[é]", "é", 1},      {"[", "a", -1},
      {"[]a]", "]", -1},    {"a[", "x", -1},       {"*x[", "ab", -1},    {"[a-", "a", -1},
      {"\\", "a", -1},      {"[x\\]]", "]", 1},   {"*.txt", ".txt", 1}, {"", "", 1},
      {"a*b*c", "aXbYbZc", 1}, {"a*b*c", "aXbYbZ", 0}, {"*/b", "a/b", 1},    {"*", "a/b", 0},
      {"[!]", "!", 1},      {"a?", "aé", 1},      {"*x", "é/x", 0},     {"\\[", "[", 1},
  };
  // Many stars against a long name that almost matches: no blow-up.
  EXPECT_FALSE(*Match("*a*a*a*a*a*a*a*a*a*a*b", std::string(250, 'a')));
  // The same pattern with its final b present must match, so the refusal above is not just the
  // matcher giving up early.
  EXPECT_TRUE(*Match("*a*a*a*a*a*a*a*a*a*a*b", std::string(250, 'a') + "b"));
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.pattern << " " << c.name;
    } else {
      ASSERT_TRUE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

TEST(BasicFilesystem, SameFileThroughAHardLink) {
  TempDir t;
  t.Write("a", "x");
  // A hard link gives one file two names. The file c has the same content but is a file of its
  // own, so equality must come from identity, not from size or data.
  ASSERT_EQ(link((t / "a").c_str(), (t / "b").c_str()), 0);
  t.Write("c", "x");
  BasicFilesystem fs(t.path());
  auto a = fs.Stat("a");
  auto b = fs.Lstat("b");
  auto c = fs.Stat("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(fs.SameFile(**a, **b));
  EXPECT_FALSE(fs.SameFile(**a, **c));
  // File information of another implementation has no stat record to compare, so it never equals
  // one from the disk.
  testing::TreeInfo other("a", false);
  EXPECT_FALSE(fs.SameFile(**a, other));
  auto f = fs.Open("a");
  ASSERT_TRUE(f);
  EXPECT_TRUE(fs.SameFile(**a, **(*f)->Stat()));
}

TEST(BasicFilesystem, SymlinksAndModes) {
  TempDir t;
  BasicFilesystem fs(t.path());
  // The mode string checked below holds only if the process umask leaves 0750 intact, as 022 and
  // 027 do.
  ASSERT_TRUE(fs.Mkdir("d", 0750));
  // The target is stored as written and read from the link's own folder: ../d from inside d is d
  // again, so Stat sees a directory where Lstat sees the link.
  ASSERT_TRUE(fs.CreateSymlink("../d", "d/up"));
  auto target = fs.ReadSymlink("d/up");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "../d");
  auto l = fs.Lstat("d/up");
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->IsSymlink());
  EXPECT_FALSE((*l)->IsRegular());
  EXPECT_TRUE((*l)->Mode() & ModeSymlink);
  auto s = fs.Stat("d/up");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->IsDir());
  auto d = fs.Lstat("d");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Mode().String(), "drwxr-x---");
  ASSERT_TRUE(fs.Chmod("d", ModeSetgid | 0700));
  EXPECT_EQ((*fs.Lstat("d"))->Mode().String(), "dgrwx------");
  // Chmod was given no ModeDir, yet the bits read back have it, since the file type comes from the
  // disk.
  EXPECT_EQ((*fs.Lstat("d"))->Mode().Bits(), ModeDir | ModeSetgid | 0700);
  auto dup = fs.CreateSymlink("x", "d/up");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsExist(dup.error()));
  EXPECT_EQ((*l)->Owner(), static_cast<int64_t>(geteuid()));
}

TEST(BasicFilesystem, TreeOperations) {
  TempDir t;
  std::filesystem::create_directories(t / "keep");
  t.Write("keep/precious", "p");
  BasicFilesystem fs(t / "r");
  // The root r does not exist when the file system is built; the empty name stands for the root
  // and creates it.
  ASSERT_TRUE(fs.MkdirAll("", 0755));
  ASSERT_TRUE(fs.MkdirAll("a/b/c", 0755));
  ASSERT_TRUE(fs.MkdirAll("a/b", 0755));  // existing: no error
  t.Write("r/a/f", "x");
  // a/f is a regular file, so nothing can be made below it.
  EXPECT_FALSE(fs.MkdirAll("a/f/g", 0755));
  // A link to a directory outside is removed, never followed.
  ASSERT_TRUE(fs.CreateSymlink(t / "keep", "a/b/link"));
  EXPECT_FALSE(fs.Remove("a"));  // not empty
  ASSERT_TRUE(fs.Rename("a/f", "a/g"));
  EXPECT_TRUE(std::filesystem::exists(t / "r/a/g"));
  ASSERT_TRUE(fs.RemoveAll("a"));
  EXPECT_FALSE(std::filesystem::exists(t / "r/a"));
  EXPECT_TRUE(std::filesystem::exists(t / "keep/precious"));
  // RemoveAll takes a missing name as done, while Remove reports it as not existing.
  EXPECT_TRUE(fs.RemoveAll("missing"));
  auto rm = fs.Remove("missing");
  ASSERT_FALSE(rm);
  EXPECT_TRUE(IsNotExist(rm.error()));
  ASSERT_TRUE(fs.Mkdir("e", 0755));
  EXPECT_TRUE(fs.Remove("e"));
  auto ren = fs.Rename("../keep", "x");
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error(), ErrNotRelative());
}

TEST(BasicFilesystem, ChtimesAndDirNames) {
  TempDir t;
  BasicFilesystem fs(t.path());
  t.Write("f", "x");
  t.Write("g", "x");
  // The odd 5 nanoseconds show that the part below a second survives both the write and the read.
  base::TimePoint when(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(5));
  ASSERT_TRUE(fs.Chtimes("f", when, when));
  EXPECT_EQ((*fs.Stat("f"))->ModTime(), when);
  auto names = fs.DirNames(".");
  ASSERT_TRUE(names);
  // A directory is listed in no fixed order, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"f", "g"}));
  auto notdir = fs.DirNames("f");
  EXPECT_FALSE(notdir);
  EXPECT_TRUE(fs.Hide("f"));
  // Even where hiding has nothing to show on disk, a name that climbs out of the root is refused.
  EXPECT_FALSE(fs.Unhide("../f"));
}

TEST(BasicFilesystem, BareWalkIsNotImplemented) {
  BasicFilesystem fs("/");
  int calls = 0;
  auto r = fs.Walk("/etc", [&](const std::string&, const FileInfoPtr&, const std::optional<Error>&) {
    ++calls;
    return base::Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not implemented");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quillora::fs
