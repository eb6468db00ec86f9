/*
 * Checks the path list from the ignore patterns to the bytes on a connection: pattern matching
 * alone, walks over real temporary trees, and the record writer and reader against a connection
 * held in memory. A walk runs as a task and hands its records over through a bounded queue, so
 * most tests empty that queue before they wait for the tasks; waiting first could hang on a full
 * queue. The cancel test waits first on purpose.
 */
#include "easyrsync/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "easyrsync/receiver.h"
#include "easyrsync/wire.h"
#include "easyrsync/wiretest.h"
#include "lib/fs/passthroughfs.h"
#include "lib/fs/sortwalkfs.h"

namespace quillora::easyrsync {
namespace {

using wiretest::TempDir;
using wiretest::WriteFile;

// Collects what is written; reads come from `in`.
class MemConn final : public base::Conn {
 public:
  std::string out, in;
  size_t pos = 0;
  int writes = 0;
  base::Result<size_t> Read(std::span<char> b) override {
    // Running out of input is an error, not a read of zero bytes; the case of a cut record expects
    // this very text back from readPaths.
    if (pos >= in.size()) return base::Fail(base::Error("EOF"));
    size_t n = std::min(b.size(), in.size() - pos);
    std::memcpy(b.data(), in.data() + pos, n);
    pos += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    out.append(d);
    // Counts calls, not bytes, which is how the batching test tells one write per buffer from one
    // per record.
    writes++;
    return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
};

// The patterns of a ".gitignore" against paths, by the documented rules.
TEST(GitIgnoreTest, PatternTable) {
  struct Case {
    const char* patterns;
    const char* path;
    bool isDir;
    bool ignored;
  };
  const Case cases[] = {
      {"*.log", "a.log", false, true},
      {"*.log", "deep/er/a.log", false, true},       // no slash: any depth
      {"*.log", "a.log.txt", false, false},
      {"build/", "build", true, true},
      {"build/", "build", false, false},             // folders only
      {"build/", "x/build", true, true},
      {"build/", "build/out.o", false, true},        // inside an ignored folder
      {"/top.txt", "top.txt", false, true},          // anchored
      {"/top.txt", "sub/top.txt", false, false},
      {"doc/frotz", "doc/frotz", false, true},       // middle slash anchors
      {"doc/frotz", "a/doc/frotz", false, false},
      {"**/foo", "foo", false, true},
      {"**/foo", "x/y/foo", false, true},
      {"**/foo/bar", "x/foo/bar", false, true},
      {"abc/**", "abc/x", false, true},
      {"abc/**", "abc/x/y", false, true},
      {"abc/**", "abc", true, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/xb", false, false},
      {"foo*bar", "foo/bar", false, false},          // "*" stops at "/"
      {"a?c", "abc", false, true},
      {"a?c", "a/c", false, false},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[!a-c]x", "dx", false, true},
      {"[]]x", "]x", false, true},
      {"*.log\n!keep.log", "keep.log", false, false},  // the last match wins
      {"!keep.log\n*.log", "keep.log", false, true},
      {"logs/\n!logs/keep.log", "logs/keep.log", false, true},  // no re-include inside an ignored folder
      {"# comment\n\n", "# comment", false, false},
      {"\\#hash", "#hash", false, true},
      {"\\!bang", "!bang", false, true},
      {"trail   ", "trail", false, true},          // trailing spaces dropped
      {"sp\\ ", "sp ", false, true},               // an escaped one kept
      {"\\*lit", "*lit", false, true},
      {"\\*lit", "xlit", false, false},
      {"a\r\n", "a", false, true},
      {"*", "anything/at/all", false, true},
  };
  for (const auto& c : cases) {
    // Each row is asked twice, relative to the folder and as a full path, and both must agree:
    // "top.txt" is also asked as "/top/top.txt".
    GitIgnore g("/top", c.patterns);
    EXPECT_EQ(g.MatchRel(c.path, c.isDir), c.ignored) << "patterns=" << c.patterns << " path=" << c.path;
    EXPECT_EQ(g.Match(std::string("/top/") + c.path, c.isDir), c.ignored) << c.path;
  }
  // The pattern matches everything inside the folder, so only the folder check can answer false
  // here: "/topx/a" shares the leading characters but not the path boundary, and the folder is not
  // inside itself.
  GitIgnore g("/top", "*");
  EXPECT_FALSE(g.Match("/topx/a", false));  // outside the folder
  EXPECT_FALSE(g.Match("/top", true));
}

TEST(GitIgnoreTest, ZeroIgnore) {
  // The folder name counts only as a whole name and only on a folder; the two endings count only
  // on entries that are not folders.
  zeroIgnore z;
  EXPECT_TRUE(z.Match("/t/.quillora_data", true));
  EXPECT_FALSE(z.Match("/t/.quillora_data", false));
  EXPECT_FALSE(z.Match("/t/x.quillora_data", true));
  EXPECT_TRUE(z.Match("/t/a.ops", false));
  EXPECT_TRUE(z.Match("/t/a.syn", false));
  EXPECT_FALSE(z.Match("/t/a.syn", true));
  EXPECT_FALSE(z.Match("/t/a.sync", false));
}

// Returns only once the queue is closed and empty, so the walk has sent its last record by then.
std::vector<pathInfo> Drain(pathListing& l) {
  std::vector<pathInfo> out;
  while (auto v = l.q->Receive()) out.push_back(*v);
  return out;
}

// Puts kind and path in one string, so a single comparison checks order, kind and name: a folder
// "/b" gives "1:/b", the end record with its empty path "3:". Modes are left out, as they vary
// with the umask.
std::vector<std::string> Paths(const std::vector<pathInfo>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(std::to_string(p.PathType) + ":" + p.Path);
  return out;
}

TEST(PathsTest, WalkListsInSortedOrderWithRules) {
  TempDir d;
  const std::string top = d / "t";
  std::filesystem::create_directories(top + "/b/c");
  std::filesystem::create_directories(top + "/.quillora_data/x");
  std::filesystem::create_directories(top + "/build");
  WriteFile(top + "/z.txt", "z");
  WriteFile(top + "/a-b", "a");
  WriteFile(top + "/b/c/f", "f");
  WriteFile(top + "/b/f.syn", "s");
  WriteFile(top + "/b/g.ops", "o");
  WriteFile(top + "/build/o", "o");
  WriteFile(top + "/x.log", "l");
  // The literal is split because a hex escape takes every hex digit after it; joined, the "c"
  // would become part of the escape.
  WriteFile(top + "/\x01" "ctl", "c");
  // The target exists, so a walk that followed links would report a file here instead of a link
  // with its target text.
  std::filesystem::create_symlink("../z.txt", top + "/b/ln");
  base::TaskGroup tasks;
  {
    auto l = getSortPaths(base::Background(), DirWalker(), top, unreadableDir::cut, tasks);
    auto got = Drain(l);
    // A folder's entries all come, sorted, before the walk enters its subfolders one after the
    // other. So "/b" and "/build" stand together, then everything below "/b" follows, and
    // "/build/o" comes last.
    EXPECT_EQ(Paths(got), (std::vector<std::string>{"0:/\x01" "ctl", "0:/a-b", "1:/b", "1:/build",
                                                    "0:/x.log", "0:/z.txt", "1:/b/c", "2:/b/ln\n../z.txt",
                                                    "0:/b/c/f", "0:/build/o", "3:"}));
    EXPECT_TRUE(l.ignoreText.empty());
    struct stat st;
    ASSERT_EQ(::lstat((top + "/b").c_str(), &st), 0);
    EXPECT_EQ(got[3].Mode, 0x80000000u | (st.st_mode & 0777));
  }
  // The ".gitignore" adds its patterns to the built-in rule.
  WriteFile(top + "/.gitignore", "build/\n*.log\n");
  {
    auto l = getSortPaths(base::Background(), DirWalker(), top, unreadableDir::cut, tasks);
    // "build/" removes the folder and what is below it, "*.log" removes x.log, and the built-in
    // exclusions still hold. The ".gitignore" is itself listed like any other file.
    EXPECT_EQ(Paths(Drain(l)), (std::vector<std::string>{"0:/\x01" "ctl", "0:/.gitignore", "0:/a-b", "1:/b", "0:/z.txt",
                                                          "1:/b/c", "2:/b/ln\n../z.txt", "0:/b/c/f", "3:"}));
    EXPECT_EQ(l.ignoreText, "build/\n*.log\n");
  }
  tasks.Wait();
}

// A file system whose listing of one folder fails.
class FailDirFs final : public fs::PassthroughFilesystem {
 public:
  FailDirFs(fs::FilesystemPtr f, std::string bad) : PassthroughFilesystem(std::move(f)), bad_(std::move(bad)) {}
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    // Only the listing of this one folder fails; its parent still names it, so the folder itself
    // gets a record.
    if (name == bad_) return base::Fail(base::Error("permission denied"));
    return PassthroughFilesystem::DirNames(name);
  }

 private:
  std::string bad_;
};

TEST(PathsTest, UnreadableFolderCutsOrIsNoted) {
  TempDir d;
  const std::string top = d / "t";
  std::filesystem::create_directories(top + "/a");
  std::filesystem::create_directories(top + "/b");
  WriteFile(top + "/a/f", "f");
  WriteFile(top + "/b/g", "g");
  auto walker = std::make_shared<fs::sortWalkFilesystem>(std::make_shared<FailDirFs>(LocalFs(), top + "/a"));
  base::TaskGroup tasks;
  auto cut = walkPaths(base::Background(), walker, ZeroIgnore(), top, unreadableDir::cut, tasks);
  // The top's entries are queued before the walk enters "/a" and fails, so "/b" is present while
  // "/b/g" is not.
  EXPECT_EQ(Paths(Drain(cut)), (std::vector<std::string>{"1:/a", "1:/b"}));  // no end record
  auto noted = walkPaths(base::Background(), walker, ZeroIgnore(), top, unreadableDir::note, tasks);
  EXPECT_EQ(Paths(Drain(noted)), (std::vector<std::string>{"1:/a", "1:/b", "0:/b/g", "3:"}));
  // Asked after the drain, since the walk adds its notes while it runs and an earlier call could
  // find none.
  EXPECT_EQ(noted.FirstUnreadable(), "/a");
  tasks.Wait();
}

TEST(PathsTest, WalkEndsWithItsContext) {
  TempDir d;
  // More files than the queue holds: with one record taken, at most 1,001 can have been sent, so
  // the walk cannot have finished when the cancel comes.
  for (int i = 0; i < 1500; i++) WriteFile(d / ("f" + std::to_string(i)), "");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskGroup tasks;
  auto l = walkPaths(ctx, DirWalker(), ZeroIgnore(), d.path(), unreadableDir::cut, tasks);
  ASSERT_TRUE(l.q->Receive());
  cancel();
  tasks.Wait();  // the walk stops waiting for room
  // What was queued before the cancel stays (at most a queue's worth,
  // however far the walk got meanwhile); the rest of the tree and the end
  // record never come.
  std::vector<pathInfo> rest = Drain(l);
  EXPECT_LE(rest.size(), kPathQueueCap);
  for (const auto& p : rest) EXPECT_NE(p.PathType, kPathEnd);
}

TEST(PathsTest, EmptyTreeIsTenBytes) {
  TempDir d;
  base::TaskGroup tasks;
  auto l = getSortPaths(base::Background(), DirWalker(), d.path(), unreadableDir::cut, tasks);
  MemConn c;
  MsgBuf mb;
  auto [n, st] = writePaths(c, *l.q, mb.span());
  tasks.Wait();
  EXPECT_TRUE(st);
  EXPECT_EQ(n, 0);
  // Eight bytes of end record (L = 6, type 3, a zero byte, four mode bytes) and two of terminator.
  // The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(c.out, std::string("\x06\x00\x03\x00\x00\x00\x00\x00\x00\x00", 10));
}

TEST(PathsTest, WriteBatchesAndReadsBack) {
  // The capacity exceeds the 3,003 records, as all are sent before anything receives.
  pathQueue q(5000);
  std::vector<pathInfo> want;
  for (int i = 0; i < 3000; i++) want.push_back({"/d/" + std::string(20 + i % 50, 'a' + i % 26), i % 3, 0x1ED});
  want.push_back({"", kPathFile, 7});  // L = 6: an empty path
  want.push_back({"/\x01\n\x7f", kPathLink, 0x08000000});
  want.push_back({"", kPathEnd, 0});
  for (const auto& w : want) ASSERT_TRUE(q.Send(w));
  q.Close();
  MemConn c;
  MsgBuf mb;
  auto [n, st] = writePaths(c, q, mb.span());
  ASSERT_TRUE(st);
  EXPECT_EQ(n, static_cast<int64_t>(want.size()) - 1);
  // A record takes 8 bytes plus its path, here mostly 23 to 72 bytes, so the list is about 166,500
  // bytes. In buffers of 12,288 bytes that makes about 14 writes, well inside both bounds.
  EXPECT_GT(c.writes, 5);                       // batched ...
  EXPECT_LT(c.writes, 3000 / 100);              // ... not one write per record
  MemConn r;
  r.in = c.out;
  std::vector<pathInfo> got;
  ASSERT_TRUE(readPaths(r, mb.span(), [&](pathInfo p) {
    got.push_back(std::move(p));
    return base::Ok();
  }));
  // The end record is compared too: the reader passes it to the handler like any other, and only
  // the terminator stays unseen.
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.pos, r.in.size());
}

TEST(PathsTest, OversizedPathEndsTheListWithoutEndRecord) {
  pathQueue q(10);
  ASSERT_TRUE(q.Send({"/a", kPathFile, 0}));
  // The slash makes this path 12,281 bytes, one over the limit; its record would need 12,289. The
  // "/b" queued after it shows that writing stops rather than skips.
  ASSERT_TRUE(q.Send({"/" + std::string(kMaxRecordPath, 'x'), kPathFile, 0}));
  ASSERT_TRUE(q.Send({"/b", kPathFile, 0}));
  q.Close();
  MemConn c;
  MsgBuf mb;
  auto [n, st] = writePaths(c, q, mb.span());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "path too long");
  std::string want;
  AppendPathRecord(want, {"/a", kPathFile, 0});
  want.append("\0\0", 2);
  EXPECT_EQ(c.out, want);
  // The longest path that fits still goes.
  pathQueue q2(2);
  // With its 8 bytes in front, this record is exactly 12,288 bytes long.
  ASSERT_TRUE(q2.Send({std::string(kMaxRecordPath, 'y'), kPathFile, 0}));
  q2.Close();
  MemConn c2;
  EXPECT_TRUE(writePaths(c2, q2, mb.span()).second);
}

TEST(PathsTest, ReadErrors) {
  struct Case {
    std::string bytes;
    std::string err;
  };
  // Five is one below the smallest legal L. The bytes 01 30 are 0x3001, and with no body behind
  // them the refusal rests on the length alone. The last case promises eight bytes and brings two,
  // so the connection's own error comes through.
  const Case cases[] = {
      {std::string("\x05\x00", 2) + "xxxxx", "readPaths record too short"},
      {std::string("\x01\x00", 2) + "x", "readPaths record too short"},
      {std::string("\x01\x30", 2), "readPaths buffer overflow"},  // 12,289
      {std::string("\x08\x00\x00\x00", 4), "EOF"},                // cut inside a record
  };
  for (const auto& c : cases) {
    MemConn r;
    r.in = c.bytes;
    MsgBuf mb;
    auto st = readPaths(r, mb.span(), [](pathInfo) { return base::Ok(); });
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // A handler error ends the reading at once.
  MemConn r;
  // No terminator follows the two records, so a reader that went on after the handler's error
  // would show a second call.
  AppendPathRecord(r.in, {"/a", 0, 0});
  AppendPathRecord(r.in, {"/b", 0, 0});
  MsgBuf mb;
  int calls = 0;
  auto st = readPaths(r, mb.span(), [&](pathInfo) {
    calls++;
    return base::Status(base::Fail(base::Error("stop")));
  });
  EXPECT_EQ(st.error().Text(), "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillora::easyrsync
