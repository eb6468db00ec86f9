/*
 * Checks which wrappers the factory puts around a file system and what callers see through them.
 * The tests cover a real walk in a temporary folder, the failing file system given for an unknown
 * type, the parsing of trace switches, and the exact text of log lines. The logging test changes
 * switches on the process-wide default logger and captures its output through LogCapture, so it
 * turns both facilities off again before it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/fs/basicfs.h"
#include "lib/fs/errorfs.h"
#include "lib/fs/fslog.h"
#include "lib/fs/logfs.h"
#include "lib/fs/walkfs.h"

namespace quillora::fs {
namespace {

namespace stdfs = std::filesystem;

// Walks a small real tree through the factory's wrappers, then shows that the basic file system
// alone refuses to walk.
TEST(NewFilesystem, WalkOrderAndSkipThroughBasic) {
  std::string tmpl = (stdfs::temp_directory_path() / "newfs-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, so it needs the mutable buffer that data() gives.
  std::string root = ::mkdtemp(tmpl.data());
  stdfs::create_directories(root + "/a/skip");
  std::ofstream(root + "/a/skip/hidden") << "x";
  std::ofstream(root + "/a/f") << "x";
  std::ofstream(root + "/b") << "x";

  auto fs = NewFilesystem(FilesystemTypeBasic, root + "/");
  // The trailing slash passed in above is gone from the reported URI.
  EXPECT_EQ(fs->URI(), root);
  EXPECT_NE(dynamic_cast<walkFilesystem*>(fs.get()), nullptr);
  // A set keeps no visiting order and folds repeats, so the comparison below is about which paths
  // were reached.
  std::set<std::string> seen;
  auto s = fs->Walk(".", [&](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) -> Status {
    EXPECT_FALSE(err);
    seen.insert(p);
    // Skipping is asked for through a failure value, yet the walk as a whole still succeeds. The
    // folder itself has been recorded by then, but its content has not.
    if (info && info->IsDir() && p == "a/skip") return base::Fail(SkipDirectory());
    return base::Ok();
  });
  EXPECT_TRUE(s);
  // a/skip/hidden is absent because its folder was skipped.
  EXPECT_EQ(seen, (std::set<std::string>{".", "a", "a/f", "a/skip", "b"}));

  // The bare basic file system cannot walk.
  BasicFilesystem bare(root);
  auto w = bare.Walk(".", [](const std::string&, const FileInfoPtr&, const std::optional<Error>&) { return base::Ok(); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "not implemented");
  stdfs::remove_all(root);
}

// Type 5 matches no case in the factory. The result keeps the requested number and URI, so callers
// can still tell what was asked for.
TEST(NewFilesystem, UnknownTypeGivesErrorFilesystem) {
  auto fs = NewFilesystem(5, "/some/where");
  EXPECT_EQ(fs->Type(), 5);
  EXPECT_EQ(FilesystemTypeString(fs->Type()), "unknown");
  EXPECT_EQ(fs->URI(), "/some/where");
  int calls = 0;
  // Walking calls the callback once, with the root, no info and the stored error; whatever the
  // callback returns becomes the result of the walk.
  auto r = fs->Walk("a", [&](const std::string& p, const FileInfoPtr& info, const std::optional<Error>& err) -> Status {
    ++calls;
    EXPECT_EQ(p, "a");
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(err && err->Text() == "filesystem with type unknown does not exist.");
    return base::Fail(Error("from callback"));
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "from callback");
}

// Built directly, without the factory's wrappers, so each answer comes from errorFilesystem
// itself.
TEST(ErrorFilesystem, EveryOperationFails) {
  errorFilesystem fs(ErrUnknownFilesystem(), 7, "u");
  const std::string want = "filesystem with type unknown does not exist.";
  // Generic, so it takes both Status and Result values; a success would show up as "ok" in the
  // comparison.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  EXPECT_EQ(text(fs.Chmod("x", 0644)), want);
  EXPECT_EQ(text(fs.Chtimes("x", {}, {})), want);
  EXPECT_EQ(text(fs.Create("x")), want);
  EXPECT_EQ(text(fs.CreateSymlink("t", "x")), want);
  EXPECT_EQ(text(fs.DirNames("x")), want);
  EXPECT_EQ(text(fs.Glob("*")), want);
  EXPECT_EQ(text(fs.Hide("x")), want);
  EXPECT_EQ(text(fs.Lchown("x", 1, 1)), want);
  EXPECT_EQ(text(fs.Lstat("x")), want);
  EXPECT_EQ(text(fs.Mkdir("x", 0755)), want);
  EXPECT_EQ(text(fs.MkdirAll("x", 0755)), want);
  EXPECT_EQ(text(fs.Open("x")), want);
  EXPECT_EQ(text(fs.OpenFile("x", 0, 0)), want);
  EXPECT_EQ(text(fs.ReadSymlink("x")), want);
  EXPECT_EQ(text(fs.Remove("x")), want);
  EXPECT_EQ(text(fs.RemoveAll("x")), want);
  EXPECT_EQ(text(fs.Rename("x", "y")), want);
  EXPECT_EQ(text(fs.Roots()), want);
  EXPECT_EQ(text(fs.Stat("x")), want);
  EXPECT_EQ(text(fs.Unhide("x")), want);
  EXPECT_EQ(text(fs.Watch(".", nullptr, base::Background(), true)), want);
  EXPECT_EQ(text(fs.GetUsage("x")), want);
  EXPECT_EQ(text(fs.SyncDir("x")), want);
  EXPECT_FALSE(fs.SymlinksSupported());
  auto a = std::make_shared<basicFileInfo>("x", (struct stat){});
  // Even the same info object compared with itself gives false.
  EXPECT_FALSE(fs.SameFile(*a, *a));
  EXPECT_EQ(fs.Type(), 7);
}

// Names are matched with case, so "ALL" switches nothing on. "walkfs" also turns fs on, while
// "nfs" turns on fs alone and "sync,fs" finds fs within a list.
TEST(FsTrace, Switches) {
  struct Case {
    const char* tvtrace;
    bool fs, walkfs;
  } cases[] = {
      {"", false, false},    {"walkfs", true, true}, {"all", true, true},
      {"nfs", true, false},  {"ALL", false, false},  {"sync,fs", true, false},
  };
  for (const auto& c : cases) {
    auto on = TraceFacilities(c.tvtrace);
    EXPECT_EQ(on.fs, c.fs) << c.tvtrace;
    EXPECT_EQ(on.walkfs, c.walkfs) << c.tvtrace;
  }
}

// Captures the default logger's debug lines while switched on.
class LogCapture {
 public:
  // The handler is added once per process and stays registered, so later captures reuse it instead
  // of receiving each line twice. Each new capture starts with an empty list.
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& line) {
        std::lock_guard lk(Mu());
        // Lines that arrive while no capture is alive are dropped.
        if (Active()) Lines().push_back(line);
      });
    });
    std::lock_guard lk(Mu());
    Lines().clear();
    Active() = true;
  }
  ~LogCapture() {
    std::lock_guard lk(Mu());
    Active() = false;
  }
  // Moves the lines out, so the next call returns only what was logged since this one.
  std::vector<std::string> Take() {
    std::lock_guard lk(Mu());
    return std::move(Lines());
  }

 private:
  // The state lives in function statics because the handler outlives the capture object that
  // registered it. It is shared by all instances, so only one capture should be alive at a time.
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> v;
    return v;
  }
  static bool& Active() {
    static bool a = false;
    return a;
  }
};

// Goes through three switch settings in turn: fs alone, fs with walkfs, and both off. The wrapping
// is chosen when a file system is made, so each setting is checked on a newly made one.
TEST(LogFilesystem, LinesAndWrapping) {
  FsLogger();  // registered
  logger::Default().SetDebug("fs", true);
  LogCapture cap;
  std::string tmpl = (stdfs::temp_directory_path() / "logfs-XXXXXX").string();
  std::string root = ::mkdtemp(tmpl.data());

  auto fs = NewFilesystem(FilesystemTypeBasic, root);
  auto* lf = dynamic_cast<logFilesystem*>(fs.get());
  ASSERT_NE(lf, nullptr);  // "fs" only: the logging wrapper outside
  auto r = fs->Remove("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_TRUE(fs->SymlinksSupported());
  auto lines = cap.Take();
  // One line for each of the two calls; the type and URI lookups made while building a line add
  // none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "unknown basic " + root + " Remove x " + r.error().Text());
  EXPECT_EQ(lines[1], "unknown basic " + root + " SymlinksSupported true");

  logger::Default().SetDebug("walkfs", true);
  auto inner = NewFilesystem(FilesystemTypeBasic, root);
  // With walkfs on the order is reversed: the walking wrapper is outermost and the logging one
  // beneath it.
  EXPECT_NE(dynamic_cast<walkFilesystem*>(inner.get()), nullptr);
  ASSERT_TRUE(inner->Walk(".", [](const std::string&, const FileInfoPtr&, const std::optional<Error>&) {
    return base::Ok();
  }));
  lines = cap.Take();
  ASSERT_EQ(lines.size(), 2u);  // each step of the walk
  EXPECT_TRUE(lines[0].starts_with("unknown basic " + root + " Lstat . {")) << lines[0];
  // The folder is empty, so the walk ends after one Lstat and one DirNames. The Walk call itself
  // leaves no line, as it enters above the logging wrapper.
  EXPECT_EQ(lines[1], "unknown basic " + root + " DirNames . [] <nil>");

  logger::Default().SetDebug("walkfs", false);
  logger::Default().SetDebug("fs", false);
  (void)fs->Remove("x");  // switched off: an existing wrapper is silent
  EXPECT_TRUE(cap.Take().empty());
  EXPECT_EQ(dynamic_cast<logFilesystem*>(NewFilesystem(FilesystemTypeBasic, root).get()), nullptr);
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace quillora::fs
