/*
 * Checks the plain walk's order, its handling of skips and failures, and the form of the paths it
 * reports. Most tests run on a small tree with planted failures and compare the logged calls with
 * an expected list. The last one walks a real directory through a file system rooted at "/", and
 * then tries a root name that climbs out.
 */
#include "lib/fs/walkfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fstest_tree_test.h"
#include "lib/fs/basicfs.h"

namespace quillora::fs {
namespace {

using testing::TreeFs;

struct Recorder {
  std::vector<std::string> seen;
  std::map<std::string, Status> answer;
  WalkFunc Fn() {
    return [this](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) -> Status {
      seen.push_back(err ? "!" + p : (info ? p : "?" + p));
      // Answers for failures are stored under the marked key, so a path can have one answer for
      // its normal visit and another for its error.
      auto it = answer.find(err ? "!" + p : p);
      if (it != answer.end()) return it->second;
      return base::Ok();
    };
  }
};

// Children are listed in insertion order, which the plain walk keeps.
std::shared_ptr<TreeFs> Tree() {
  auto t = std::make_shared<TreeFs>();
  t->AddDir("c");
  t->AddFile("b");
  t->AddDir("a");
  t->AddFile("c/m");
  t->AddFile("a/x");
  t->AddDir("a/y");
  t->AddFile("a/y/q");
  t->AddFile("a/z");
  return t;
}

TEST(PlainWalk, DepthFirstInListingOrder) {
  auto fs = NewWalkFilesystem(Tree());
  Recorder r;
  ASSERT_TRUE(fs->Walk(".", r.Fn()));
  // Each directory's content follows it at once, so "c/m" comes before "b"; "a" is last because it
  // was added last.
  EXPECT_EQ(r.seen, (std::vector<std::string>{".", "c", "c/m", "b", "a", "a/x", "a/y", "a/y/q", "a/z"}));
}

TEST(PlainWalk, SkipAndErrors) {
  const Error boom("boom");
  struct Case {
    const char* name;
    std::function<void(TreeFs&, Recorder&)> setup;
    std::vector<std::string> seen;
    const Error* result;
  } cases[] = {
      {"skip root", [](TreeFs&, Recorder& r) { r.answer["."] = base::Fail(SkipDirectory()); }, {"."}, nullptr},
      {"skip a directory",
       [](TreeFs&, Recorder& r) { r.answer["a/y"] = base::Fail(SkipDirectory()); },
       {".", "c", "c/m", "b", "a", "a/x", "a/y", "a/z"},
       nullptr},
      {"skip from a file ends its directory",
       [](TreeFs&, Recorder& r) { r.answer["a/x"] = base::Fail(SkipDirectory()); },
       {".", "c", "c/m", "b", "a", "a/x"},
       nullptr},
      {"skip from a file below the root",
       [](TreeFs&, Recorder& r) { r.answer["b"] = base::Fail(SkipDirectory()); },
       {".", "c", "c/m", "b"},
       &SkipDirectory()},
      {"error ends the walk",
       [&](TreeFs&, Recorder& r) { r.answer["c/m"] = base::Fail(boom); },
       {".", "c", "c/m"},
       &boom},
      {"failing Lstat goes to fn and the walk goes on",
       [](TreeFs& t, Recorder&) { t.FailLstat("a/x"); },
       {".", "c", "c/m", "b", "a", "?a/x", "a/y", "a/y/q", "a/z"},
       nullptr},
      {"failing Lstat with an error from fn ends the walk",
       [&](TreeFs& t, Recorder& r) {
         // No info exists after a failed lookup, so the call is logged and answered as "?a/x".
         t.FailLstat("a/x");
         r.answer["?a/x"] = base::Fail(boom);
       },
       {".", "c", "c/m", "b", "a", "?a/x"},
       &boom},
      {"failing Lstat with skip goes on",
       [&](TreeFs& t, Recorder& r) {
         t.FailLstat("b");
         // A skip given for a failed lookup drops only that entry, and "a" is still visited. The
         // same answer for a successful visit of the file "b" would end the walk.
         r.answer["?b"] = base::Fail(SkipDirectory());
       },
       {".", "c", "c/m", "?b", "a", "a/x", "a/y", "a/y/q", "a/z"},
       nullptr},
      {"listing failure goes to fn",
       [&](TreeFs& t, Recorder& r) {
         t.FailDirNames("a/y");
         // fn sees "a/y" twice: first as a normal visit, then with the listing error. A skip as
         // the second answer leaves that directory, and "a/z" follows.
         r.answer["!a/y"] = base::Fail(SkipDirectory());
       },
       {".", "c", "c/m", "b", "a", "a/x", "a/y", "!a/y", "a/z"},
       nullptr},
  };
  for (auto& c : cases) {
    auto tree = Tree();
    Recorder r;
    c.setup(*tree, r);
    // The recorder marks Lstat failures with "?" (no information) and
    // listing failures with "!"; remap the first marker for Lstat errors.
    auto fs = NewWalkFilesystem(tree);
    // Both kinds of failure carry an error, and info tells them apart: the walk passes a null
    // pointer when the lookup failed and the directory's own info when the listing failed.
    auto fn = [&r](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) -> Status {
      std::string key = err ? (info ? "!" + p : "?" + p) : p;
      r.seen.push_back(key);
      auto it = r.answer.find(key);
      if (it != r.answer.end()) return it->second;
      return base::Ok();
    };
    auto s = fs->Walk(".", fn);
    EXPECT_EQ(r.seen, c.seen) << c.name;
    if (c.result == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().Text());
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), *c.result) << c.name;
    }
  }
}

TEST(PlainWalk, CanonicalPathsOnTheWholeDisk) {
  char tmpl[] = "/tmp/quillora-walk-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/b/c");
  std::ofstream(dir + "/b/c/f") << "x";
  // The link points back to its own ancestor, so a walk that followed it would go round and round;
  // it must show up as a single entry.
  std::filesystem::create_directory_symlink(dir + "/b", dir + "/b/c/loop");
  auto fs = NewWalkFilesystem(std::make_shared<BasicFilesystem>("/"));
  std::vector<std::string> seen;
  auto s = fs->Walk(dir + "/b", [&](const std::string& p, const FileInfoPtr&, const std::optional<Error>&) {
    seen.push_back(p);
    return base::Ok();
  });
  ASSERT_TRUE(s);
  // Reported paths have no leading slash, so the expected prefix drops it too.
  std::string rel = dir.substr(1);
  // The order in which a disk lists a directory is not fixed, so the paths are sorted before
  // comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{rel + "/b", rel + "/b/c", rel + "/b/c/f", rel + "/b/c/loop"}));

  // A root that climbs out fails without a call once it is found.
  auto sub = NewWalkFilesystem(std::make_shared<BasicFilesystem>(dir + "/b"));
  int calls = 0;
  // The lookup refuses the name before the walk canonicalises it, so fn receives it as it was
  // given. Its success answer then makes the whole walk succeed.
  auto missing = sub->Walk("../nope", [&](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) {
    ++calls;
    EXPECT_EQ(p, "../nope");
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(err && *err == ErrNotRelative());
    return base::Ok();
  });
  EXPECT_TRUE(missing);
  EXPECT_EQ(calls, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillora::fs
