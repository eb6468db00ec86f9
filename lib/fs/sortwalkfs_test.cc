/*
 * Checks the path order, the sorted walk, and that the two agree. Fixed pairs pin PathCompare, a
 * small tree pins the visiting order and how answers from fn steer the walk, and random trees
 * compare the walk with a sort by PathCompare. Recorder supplies the callback for most walks: it
 * logs each path and returns the answer planted for it. The last test uses a real directory with a
 * symbolic link.
 */
#include "lib/fs/sortwalkfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "fstest_tree_test.h"
#include "lib/fs/basicfs.h"

namespace quillora::fs {
namespace {

using testing::TreeFs;

TEST(PathCompare, Examples) {
  struct Case {
    const char* a;
    const char* b;
  } before[] = {
      {"", "a"},          {"b", "/a"},        {"a", "a/b"},       {"z", "a/b"},     {"a/z", "a/b/c"},
      {"a/y", "a/x/p"},   {"a/x", "a-b/x"},   {"B", "a"},         {"a/x/p", "a/y/q"}, {"a/y/q", "b/m"},
      {"/a/b", "/a/c"},   {"a", "a/"},        {"a/", "a/b"},      {"b", "a/"},      {"a", "a b"},
      {"_", "a"},         {"a\x7f", "a\x80"}, {"ab/x", "abc/x"},  {"/b", "/a/b"},
  };
  // Each pair is tried both ways to show the order is strict. "/b" precedes "/a/b" because both
  // lose their empty first component, and then "b" has no slash left while "a/b" has one. The pair
  // with bytes 0x7f and 0x80 would come out reversed if bytes were compared as signed values.
  for (const auto& c : before) {
    EXPECT_TRUE(PathCompare(c.a, c.b)) << "'" << c.a << "' < '" << c.b << "'";
    EXPECT_FALSE(PathCompare(c.b, c.a)) << "'" << c.b << "' !< '" << c.a << "'";
  }
  // std::sort requires that no element sorts before itself.
  for (const char* p : {"", "a", "/", "/a/b", "a/b/", "a//b"}) EXPECT_FALSE(PathCompare(p, p)) << p;
  EXPECT_FALSE(PathCompare("", ""));
}

// Visited paths of a walk, with markers for errors handed to fn.
struct Recorder {
  std::vector<std::string> seen;
  std::map<std::string, Status> answer;  // what fn returns per path
  WalkFunc Fn() {
    // The callback captures this, so the recorder must outlive the walk. The error mark takes
    // precedence: a failed lookup, which has no info either, is logged with "!" and not "?".
    return [this](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) -> Status {
      seen.push_back(err ? "!" + p : (info ? p : "?" + p));
      auto it = answer.find(p);
      // Planted answers apply only to calls without an error; a reported failure is answered with
      // success, so the walk goes on after it.
      if (it != answer.end() && !err) return it->second;
      return base::Ok();
    };
  }
};

// The entries are added out of name order, so a walk that kept the order of insertion would not
// match the expected lists.
std::shared_ptr<TreeFs> ExampleTree() {
  auto t = std::make_shared<TreeFs>();
  t->AddDir("c");
  t->AddDir("a");
  t->AddFile("b");
  t->AddDir("a/y");
  t->AddFile("a/x");
  t->AddFile("a/y/q");
  t->AddFile("c/m");
  return t;
}

TEST(SortWalk, VisitsInPathOrder) {
  auto tree = ExampleTree();
  sortWalkFilesystem fs(tree);
  Recorder r;
  ASSERT_TRUE(fs.Walk(".", r.Fn()));
  // The root's entries a, b and c come first, then a's entries x and y, then q below y, and c's
  // content last.
  EXPECT_EQ(r.seen, (std::vector<std::string>{".", "a", "b", "c", "a/x", "a/y", "a/y/q", "c/m"}));
}

TEST(SortWalk, ByteOrderOfNames) {
  auto tree = std::make_shared<TreeFs>();
  for (const char* n : {"a b", "a", "_", "B"}) tree->AddFile(n);
  sortWalkFilesystem fs(tree);
  Recorder r;
  ASSERT_TRUE(fs.Walk(".", r.Fn()));
  // By bytes 'B' is 0x42, '_' is 0x5F and 'a' is 0x61; "a" is a prefix of "a b" and so precedes
  // it.
  EXPECT_EQ(r.seen, (std::vector<std::string>{".", "B", "_", "a", "a b"}));
}

TEST(SortWalk, SkipAndErrors) {
  const Error boom("boom");
  struct Case {
    const char* name;
    std::function<void(TreeFs&, Recorder&)> setup;
    std::vector<std::string> seen;
    const Error* result;  // nullptr: none
  } cases[] = {
      {"skip root", [](TreeFs&, Recorder& r) { r.answer["."] = base::Fail(SkipDirectory()); }, {"."}, nullptr},
      {"skip subdirectory",
       [](TreeFs&, Recorder& r) { r.answer["a"] = base::Fail(SkipDirectory()); },
       {".", "a", "b", "c", "c/m"},
       nullptr},
      {"skip from a file ends its directory",
       [](TreeFs&, Recorder& r) { r.answer["a/x"] = base::Fail(SkipDirectory()); },
       {".", "a", "b", "c", "a/x", "c/m"},
       nullptr},
      {"skip from a file below the root",
       [](TreeFs&, Recorder& r) { r.answer["b"] = base::Fail(SkipDirectory()); },
       {".", "a", "b"},
       &SkipDirectory()},
      {"error from a file ends the walk",
       [&](TreeFs&, Recorder& r) { r.answer["a/x"] = base::Fail(boom); },
       {".", "a", "b", "c", "a/x"},
       &boom},
      {"failing Lstat ends the walk unvisited",
       [](TreeFs& t, Recorder&) { t.FailLstat("a/y"); },
       {".", "a", "b", "c"},
       nullptr /* checked below */},
      {"listing failure goes to fn",
       [](TreeFs& t, Recorder&) { t.FailDirNames("a"); },
       {".", "a", "b", "c", "!a", "c/m"},
       nullptr},
  };
  // The file "b" lies directly in the walk's root, so its skip has no enclosing loop to absorb it
  // and becomes the result of Walk. The skip from "a/x" is absorbed one level up: "a/y" is
  // dropped, yet "c/m" is still visited.
  for (auto& c : cases) {
    auto tree = ExampleTree();
    Recorder r;
    c.setup(*tree, r);
    sortWalkFilesystem fs(tree);
    auto s = fs.Walk(".", r.Fn());
    EXPECT_EQ(r.seen, c.seen) << c.name;
    // This error is made by the tree and not by the table, so it is checked by kind and not by
    // value.
    if (std::string(c.name) == "failing Lstat ends the walk unvisited") {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(IsPermission(s.error())) << c.name;
    } else if (c.result == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().Text());
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), *c.result) << c.name;
    }
  }
}

TEST(SortWalk, RootCases) {
  auto tree = ExampleTree();
  sortWalkFilesystem fs(tree);
  {
    // When the root cannot be looked up, fn is called once without info, and whatever it returns
    // becomes the result of the walk.
    Recorder r;
    const Error mine("mine");
    auto s = fs.Walk("missing", [&](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) {
      r.seen.push_back(p);
      EXPECT_EQ(info, nullptr);
      EXPECT_TRUE(err && IsNotExist(*err));
      return Status(base::Fail(mine));
    });
    EXPECT_EQ(r.seen, std::vector<std::string>{"missing"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), mine);
  }
  {
    tree->FailDirNames("b");  // a file is never listed
    Recorder r;
    EXPECT_TRUE(fs.Walk("b", r.Fn()));
    EXPECT_EQ(r.seen, std::vector<std::string>{"b"});
  }
  {
    Recorder r;
    EXPECT_TRUE(fs.Walk("a/y", r.Fn()));
    EXPECT_EQ(r.seen, (std::vector<std::string>{"a/y", "a/y/q"}));
  }
}

// Random trees: after the root, the walk's paths ascend strictly by
// PathCompare, and every entry is visited once.
TEST(SortWalk, RandomTreesAscendByPathCompare) {
  // The fixed seed makes each run build the same trees.
  std::mt19937 rng(7);
  // Space, '-' and '.' are smaller bytes than '/', and the rest are larger, so comparing whole
  // paths as plain strings would often give another order than comparing components.
  const std::string alphabet = "aAb-_.z 0";
  for (int round = 0; round < 40; ++round) {
    auto tree = std::make_shared<TreeFs>();
    std::vector<std::string> dirs{"."};
    std::set<std::string> all{"."};
    const int n = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      std::string name;
      const size_t len = 1 + rng() % 4;
      for (size_t k = 0; k < len; ++k) name += alphabet[rng() % alphabet.size()];
      // JoinPath would clean these two away and yield the path of an existing directory or one
      // outside the tree.
      if (name == "." || name == "..") continue;
      std::string p = JoinPath(dirs[rng() % dirs.size()], name);
      // A repeated path is dropped before it reaches the tree, so the set holds exactly the tree's
      // entries. Equal size and equal content together then show that each was visited once.
      if (!all.insert(p).second) continue;
      if (rng() % 3 == 0) {
        tree->AddDir(p);
        dirs.push_back(p);
      } else {
        tree->AddFile(p);
      }
    }
    sortWalkFilesystem fs(tree);
    Recorder r;
    ASSERT_TRUE(fs.Walk(".", r.Fn()));
    ASSERT_EQ(r.seen.size(), all.size());
    EXPECT_EQ(std::set<std::string>(r.seen.begin(), r.seen.end()), all);
    // Starts at 2 so that the first pair is entries 1 and 2. The root "." at index 0 is left out,
    // because a name such as "-" sorts before it.
    for (size_t i = 2; i < r.seen.size(); ++i) {
      ASSERT_TRUE(PathCompare(r.seen[i - 1], r.seen[i])) << r.seen[i - 1] << " then " << r.seen[i];
    }
    // A sort by PathCompare gives the walk's order.
    std::vector<std::string> sorted(r.seen.begin() + 1, r.seen.end());
    std::sort(sorted.begin(), sorted.end(), PathCompare);
    EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), r.seen.begin() + 1));
  }
}

TEST(SortWalk, OnDiskLinksAreNotEntered) {
  // mkdtemp writes the final name into its argument, so this must be a writable array.
  char tmpl[] = "/tmp/quillora-sw-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/t/d");
  std::ofstream(dir + "/t/d/f") << "x";
  std::filesystem::create_directory_symlink(dir + "/t/d", dir + "/t/link");
  sortWalkFilesystem fs(std::make_shared<BasicFilesystem>(dir));
  Recorder r;
  ASSERT_TRUE(fs.Walk("t", r.Fn()));
  // Lstat reports the link itself and not the directory it points to, so there is no "t/link/f".
  EXPECT_EQ(r.seen, (std::vector<std::string>{"t", "t/d", "t/link", "t/d/f"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillora::fs
