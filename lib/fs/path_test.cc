/*
 * Tables of inputs and expected results for the path helpers, and for the root normalisation of
 * the basic file system. A null expected string in a table stands for a failure. The two tests
 * that need a home directory set HOME for the whole process and write the saved value back at
 * their end if there was one.
 */
#include "lib/fs/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"

namespace quillora::fs {
namespace {

TEST(Canonicalize, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: "not a relative path"
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "."},          {"a/b", "a/b"},
      {"/a/b/", "a/b"},    {"a//b/./c", "a/b/c"}, {"a/../x", "x"},   {"/../x", "x"},
      {"..", nullptr},     {"../x", nullptr},   {"a/../../x", nullptr}, {"//etc/hosts", nullptr},
      {"..x", "..x"},      {"a/..", "."},
  };
  // "/../x" succeeds while "../x" fails: cleaning drops a ".." at the start of a rooted path but
  // has to keep it in a relative one, where the climb check then finds it.
  for (const auto& c : cases) {
    auto r = Canonicalize(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), ErrNotRelative()) << c.in;
      EXPECT_EQ(r.error().Text(), "not a relative path");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(Rooted, Table) {
  struct Case {
    const char* root;
    const char* name;
    const char* out;  // nullptr: fails
  } cases[] = {
      {"/", "/Users/a/x", "/Users/a/x"}, {"/", "etc/hosts", "/etc/hosts"}, {"/", "", "/"},
      {"/", ".", "/"},                   {"/data/r", "a/../x", "/data/r/x"}, {"/data/r", "", "/data/r"},
      {"/data/r", "/", "/data/r"},       {"/data/r", "../x", nullptr},     {"/data/r", "a/../../x", nullptr},
      {"/", "//etc/hosts", nullptr},     {"\\", "/C:", "C:/"},             {"\\", "\\x/../y", "x/../y"},
  };
  // With the backslash root, "\x/../y" loses only its first separator and keeps the "..", since
  // that branch returns before any cleaning; "/C:" becomes "C:" and then gains a slash. Under
  // "/data/r" the name "a/../x" is cleaned to "x" before the join.
  for (const auto& c : cases) {
    auto r = Rooted(c.name, c.root);
    if (c.out == nullptr) {
      EXPECT_FALSE(r) << c.root << " " << c.name;
    } else {
      ASSERT_TRUE(r) << c.root << " " << c.name;
      EXPECT_EQ(*r, c.out) << c.root << " " << c.name;
    }
  }
  auto empty = Rooted("x", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "filename is invalid");
}

TEST(Unrooted, StripsRootAndSlash) {
  EXPECT_EQ(Unrooted("/data/r/sub/a.txt", "/data/r"), "sub/a.txt");
  EXPECT_EQ(Unrooted("/etc/hosts", "/"), "etc/hosts");
  EXPECT_EQ(Unrooted("/elsewhere/x", "/data/r"), "elsewhere/x");
  // The backslash root returns early, so even the leading slash stays.
  EXPECT_EQ(Unrooted("/x", "\\"), "/x");
}

TEST(CleanJoin, Table) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a/b/../../.."), "..");
  EXPECT_EQ(JoinPath(".", "x"), "x");
  EXPECT_EQ(JoinPath("x", "."), "x");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  // The last slash here is the trailing one, so only that goes and "b" stays.
  EXPECT_EQ(DirPath("/a/b/"), "/a/b");
  EXPECT_EQ(DirPath("/"), "/");
  EXPECT_EQ(DirPath("/"), "/");
  EXPECT_EQ(BasePath("/a/b/"), "b");
}

TEST(ExpandTilde, HomeAndOthers) {
  const char* old = std::getenv("HOME");
  // A copy is needed because setenv may invalidate the string getenv returned; afterwards the old
  // pointer is only tested for null.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/q", 1);
  EXPECT_EQ(*ExpandTilde("~"), "/home/q");
  EXPECT_EQ(*ExpandTilde("~/a/../b"), "/home/q/b");
  EXPECT_EQ(*ExpandTilde("~x"), "~x");
  EXPECT_EQ(*ExpandTilde("/a/~"), "/a/~");
  setenv("HOME", "", 1);
  EXPECT_FALSE(ExpandTilde("~"));
  // HOME is read only for "~" and names starting with "~/", so an empty value does not matter
  // here.
  EXPECT_EQ(*ExpandTilde("a"), "a");
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(NormalizeBasicRoot, Table) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/home/q", 1);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(NormalizeBasicRoot(""), "/");
  EXPECT_EQ(NormalizeBasicRoot("/"), "/");
  EXPECT_EQ(NormalizeBasicRoot("/data/r/"), "/data/r");
  EXPECT_EQ(NormalizeBasicRoot("/data/r"), "/data/r");
  EXPECT_EQ(NormalizeBasicRoot("~"), "/home/q");
  EXPECT_EQ(NormalizeBasicRoot("~/x/"), "/home/q/x");
  // A relative root is resolved against the working directory, so the expected value has to be
  // built at run time.
  EXPECT_EQ(NormalizeBasicRoot("rel/dir"), JoinPath(cwd, "rel/dir"));
  EXPECT_EQ(BasicFilesystem("/data/r/").URI(), "/data/r");
  if (old) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillora::fs
