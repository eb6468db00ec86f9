#include "lib/listdrive/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "tests/durable/recorder.h"

namespace quillora::listdrive {
namespace {

namespace sfs = std::filesystem;

struct TempDir {
  explicit TempDir(const std::string& base = sfs::temp_directory_path()) {
    std::string t = base + "/listdrive-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
  std::string path;
};

void write(const std::string& p, const std::string& s, mode_t mode = 0644) {
  sfs::create_directories(sfs::path(p).parent_path());
  std::ofstream(p) << s;
  ::chmod(p.c_str(), mode);
}

std::string read(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

mode_t perm(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void makeTree(const std::string& s) {
  write(s + "/a.txt", "aaa", 0600);
  write(s + "/sub/b.bin", std::string(300000, 'b'), 0640);
  sfs::create_directories(s + "/empty");
  ::chmod((s + "/sub").c_str(), 0750);
  sfs::create_symlink("../a.txt", s + "/sub/link");
  sfs::create_symlink("/nonexistent/target", s + "/dangling");
}

void checkTree(const std::string& d) {
  EXPECT_EQ(read(d + "/a.txt"), "aaa");
  EXPECT_EQ(perm(d + "/a.txt"), 0600u);
  EXPECT_EQ(read(d + "/sub/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(perm(d + "/sub/b.bin"), 0640u);
  EXPECT_EQ(perm(d + "/sub"), 0750u);
  EXPECT_TRUE(sfs::is_directory(d + "/empty"));
  EXPECT_EQ(sfs::read_symlink(d + "/sub/link"), "../a.txt");
  EXPECT_EQ(sfs::read_symlink(d + "/dangling"), "/nonexistent/target");
}

TEST(CopyAny, Table) {
  TempDir t;
  makeTree(t.path + "/src");
  // A tree, with its missing parents made.
  ASSERT_TRUE(CopyAny(t.path + "/src", t.path + "/x/y/dst"));
  checkTree(t.path + "/x/y/dst");
  // One file, one link.
  ASSERT_TRUE(CopyAny(t.path + "/src/a.txt", t.path + "/one.txt"));
  EXPECT_EQ(read(t.path + "/one.txt"), "aaa");
  ASSERT_TRUE(CopyAny(t.path + "/src/dangling", t.path + "/l2"));
  EXPECT_EQ(sfs::read_symlink(t.path + "/l2"), "/nonexistent/target");
  // A file onto an existing one replaces its content.
  write(t.path + "/old", "much longer content");
  ASSERT_TRUE(CopyAny(t.path + "/src/a.txt", t.path + "/old"));
  EXPECT_EQ(read(t.path + "/old"), "aaa");
  // Errors.
  auto self = CopyAny(t.path + "/src", t.path + "/src");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "cannot copy the file to itself");
  auto missing = CopyAny(t.path + "/nothing", t.path + "/n2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

// A folder is never copied or moved into its own subtree, however the
// target names it (a link on the way, "..", missing parents): the answer
// says so and nothing is made; targets beside it or above it still work.
TEST(CopyAny, NeverIntoItsOwnSubtree) {
  TempDir t;
  const std::string a = t.path + "/a";
  struct Case {
    const char* name;
    std::string target;  // below t.path
    bool refused;
  } cases[] = {
      {"child", "/a/new", true},
      {"deeper, missing parents", "/a/sub/x/y/new", true},
      {"through a link to the folder", "/link/new", true},
      {"through a link below it", "/sublink/new", true},
      {"through a parent link", "/a/sub/../new", true},
      {"beside it, sharing its name's start", "/ab/new", false},
      {"its parent", "/new", false},
  };
  for (const Case& c : cases) {
    for (bool move : {false, true}) {
      std::error_code ec;
      sfs::remove_all(t.path, ec);
      sfs::create_directories(t.path);
      write(a + "/sub/f", "f");
      sfs::create_symlink(a, t.path + "/link");
      sfs::create_symlink(a + "/sub", t.path + "/sublink");
      auto before = [&] {
        std::vector<std::string> all;
        for (auto& e : sfs::recursive_directory_iterator(t.path)) all.push_back(e.path().string());
        std::sort(all.begin(), all.end());
        return all;
      };
      const std::string target = t.path + c.target;
      // A move makes no parents.
      if (!c.refused) sfs::create_directories(sfs::path(target).parent_path());
      auto was = before();
      auto r = move ? OsRename(a, target) : CopyAny(a, target);
      const std::string what = std::string(c.name) + (move ? " (move)" : " (copy)");
      if (c.refused) {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().Text(), "cannot copy a folder into itself") << what;
        EXPECT_EQ(before(), was) << what;
      } else {
        ASSERT_TRUE(r) << what << ": " << r.error().Text();
        EXPECT_EQ(read(target + "/sub/f"), "f") << what;
      }
    }
  }
  // A file may go below its own folder.
  sfs::remove_all(t.path + "/a");
  write(a + "/f", "f");
  ASSERT_TRUE(CopyAny(a + "/f", a + "/sub/f"));
  EXPECT_EQ(read(a + "/sub/f"), "f");
}

TEST(OsRename, SameVolume) {
  TempDir t;
  makeTree(t.path + "/src");
  ASSERT_TRUE(OsRename(t.path + "/src", t.path + "/dst"));
  EXPECT_FALSE(sfs::exists(t.path + "/src"));
  checkTree(t.path + "/dst");
  auto r = OsRename(t.path + "/nothing", t.path + "/n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist()));
}

// /dev/shm is a tmpfs of its own on the machines we run on; the temporary
// directory normally lies on the disk.
bool otherVolume(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(OsRename, AcrossVolumesCopiesThenRemoves) {
  TempDir disk;
  if (!sfs::is_directory("/dev/shm") || !otherVolume(disk.path, "/dev/shm")) {
    GTEST_SKIP() << "no second volume: /dev/shm is missing or on the temporary directory's volume";
  }
  TempDir shm("/dev/shm");
  makeTree(disk.path + "/src");
  ASSERT_TRUE(OsRename(disk.path + "/src", shm.path + "/dst"));
  EXPECT_FALSE(sfs::exists(disk.path + "/src"));
  checkTree(shm.path + "/dst");
  // A failed copy keeps the source and never merges into a full folder at
  // the target (the rename itself fails as cross-device first).
  makeTree(shm.path + "/src2");
  write(disk.path + "/dst2/a.txt/x", "f");
  auto r = OsRename(shm.path + "/src2", disk.path + "/dst2");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("dst2"), std::string::npos) << r.error().Text();
  checkTree(shm.path + "/src2");
  EXPECT_EQ(read(disk.path + "/dst2/a.txt/x"), "f");
  EXPECT_EQ(std::distance(sfs::directory_iterator(disk.path), {}), 1) << "a temporary copy stayed";
}

// An opened folder pair for the *At calls.
struct Dirs {
  explicit Dirs(const std::string& a, const std::string& b)
      : src(::open(a.c_str(), O_RDONLY | O_DIRECTORY)), dst(::open(b.c_str(), O_RDONLY | O_DIRECTORY)), sl(a), dl(b) {}
  ~Dirs() {
    ::close(src);
    ::close(dst);
  }
  Entry S(const std::string& n) const { return Entry{src, n, sl}; }
  Entry D(const std::string& n) const { return Entry{dst, n, dl}; }
  int src, dst;
  std::string sl, dl;
};

// Each rule of replace, for a file and a tree, onto what may stand at the
// target; a refused copy leaves the target and no temporary name behind.
TEST(CopyAt, ReplaceTable) {
  struct Case {
    const char* name;
    bool tree;
    const char* before;  // "", "file", "full"
    fs::Replace replace;
    bool ok;
  };
  const Case cases[] = {
      {"file onto nothing", false, "", fs::Replace::kNo, true},
      {"file onto file, no", false, "file", fs::Replace::kNo, false},
      {"file onto file, yes", false, "file", fs::Replace::kYes, true},
      {"file onto full folder, yes", false, "full", fs::Replace::kYes, false},
      {"file onto full folder, swap", false, "full", fs::Replace::kSwap, true},
      {"tree onto nothing", true, "", fs::Replace::kNo, true},
      {"tree onto full folder, yes", true, "full", fs::Replace::kYes, false},
      {"tree onto full folder, swap", true, "full", fs::Replace::kSwap, true},
      {"tree onto file, swap", true, "file", fs::Replace::kSwap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    makeTree(t.path + "/src");
    sfs::create_directory(t.path + "/out");
    if (std::string_view(c.before) == "file") write(t.path + "/out/x", "old");
    if (std::string_view(c.before) == "full") write(t.path + "/out/x/old", "old");
    Dirs d(c.tree ? t.path : t.path + "/src", t.path + "/out");
    auto r = CopyAt(d.S(c.tree ? "src" : "a.txt"), d.D("x"), c.replace);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      if (c.tree) {
        checkTree(t.path + "/out/x");
      } else {
        EXPECT_EQ(read(t.path + "/out/x"), "aaa");
      }
    } else if (std::string_view(c.before) == "file") {
      EXPECT_EQ(read(t.path + "/out/x"), "old");
    } else {
      EXPECT_EQ(read(t.path + "/out/x/old"), "old");
    }
    EXPECT_EQ(std::distance(sfs::directory_iterator(t.path + "/out"), {}), 1) << "a temporary copy stayed";
  }
}

// What a hostile tree may hold: a named pipe (never opened, so nothing
// waits on it), set-id bits (dropped), a link standing at the target
// (replaced, never written through).
TEST(CopyAt, HostileEntries) {
  TempDir t;
  write(t.path + "/src/f", "data", 06755);
  ASSERT_EQ(::mkfifo((t.path + "/src/pipe").c_str(), 0644), 0);
  write(t.path + "/outside", "keep");
  sfs::create_directory(t.path + "/out");
  sfs::create_symlink(t.path + "/outside", t.path + "/out/f");
  Dirs d(t.path, t.path + "/out");
  auto done = std::async(std::launch::async, [&] { return CopyAt(d.S("src"), d.D("tree"), fs::Replace::kNo); });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    int w = ::open((t.path + "/src/pipe").c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
    FAIL() << "the copy waited on a named pipe";
    ::close(w);
  }
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fs::ErrSkipped())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("pipe"), std::string::npos);
  EXPECT_EQ(read(t.path + "/out/tree/f"), "data");
  EXPECT_EQ(perm(t.path + "/out/tree/f"), 0755u);
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(t.path + "/out/tree/pipe")));
  // The pipe itself as the source.
  auto p = CopyAt(Dirs(t.path + "/src", t.path).S("pipe"), Entry{d.dst, "p2", d.dl}, fs::Replace::kNo);
  EXPECT_TRUE(!p && p.error().Is(fs::ErrSkipped()));
  // A file copied onto the link: the link goes, the file it named stays.
  Dirs f(t.path + "/src", t.path + "/out");
  ASSERT_TRUE(CopyAt(f.S("f"), f.D("f"), fs::Replace::kYes));
  EXPECT_FALSE(sfs::is_symlink(t.path + "/out/f"));
  EXPECT_EQ(read(t.path + "/out/f"), "data");
  EXPECT_EQ(read(t.path + "/outside"), "keep");
}

struct Shm {
  Shm() {
    if (sfs::is_directory("/dev/shm") && otherVolume(disk.path, "/dev/shm")) shm.emplace("/dev/shm");
  }
  TempDir disk;
  std::optional<TempDir> shm;
};

// Across volumes a source goes only after its copy is whole and durable;
// a source that cannot be removed, or a copy that skipped something, is
// reported and the source stays.
TEST(MoveAt, AcrossVolumesSourceRules) {
  Shm v;
  if (!v.shm) GTEST_SKIP() << "no second volume: /dev/shm is missing or on the temporary directory's volume";
  const std::string src = v.disk.path, dst = v.shm->path;
  Dirs d(src, dst);
  {
    makeTree(src + "/tree");
    tests::durable::Recorder rec;
    ASSERT_TRUE(MoveAt(d.S("tree"), d.D("tree"), fs::Replace::kNo));
    checkTree(dst + "/tree");
    EXPECT_FALSE(sfs::exists(src + "/tree"));
    EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
    EXPECT_EQ(rec.Count(fs::DurableStep::kRemoveSource), 1u);
    auto steps = rec.Steps();
    // The removal comes last, followed only by the sync of its folder.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2].step, fs::DurableStep::kRemoveSource);
    EXPECT_EQ(steps.back().step, fs::DurableStep::kSyncDir);
    EXPECT_EQ(steps.back().path, src);
  }
  {
    write(src + "/p/f", "f");
    ASSERT_EQ(::mkfifo((src + "/p/pipe").c_str(), 0644), 0);
    auto r = MoveAt(d.S("p"), d.D("p"), fs::Replace::kNo);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(fs::ErrSkipped()));
    EXPECT_EQ(read(src + "/p/f"), "f");
    EXPECT_TRUE(sfs::is_fifo(src + "/p/pipe"));
  }
  {
    write(src + "/imm/f", "f");
    int fd = ::open((src + "/imm/f").c_str(), O_RDONLY);
    int flags = 0;
    bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!set) {
      ::close(fd);
      GTEST_SKIP() << "cannot make a file immutable here (needs root on ext4 or the like)";
    }
    auto r = MoveAt(d.S("imm"), d.D("imm"), fs::Replace::kNo);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(fs::ErrSourceStayed())) << r.error().Text();
    EXPECT_EQ(read(dst + "/imm/f"), "f");
    EXPECT_EQ(read(src + "/imm/f"), "f");
  }
}

// A move on one volume is a rename and keeps what it moves, links
// included, with both folders synced.
TEST(MoveAt, SameVolume) {
  TempDir t;
  makeTree(t.path + "/src");
  sfs::create_directory(t.path + "/out");
  Dirs d(t.path, t.path + "/out");
  tests::durable::Recorder rec;
  ASSERT_TRUE(MoveAt(d.S("src"), d.D("moved"), fs::Replace::kNo));
  checkTree(t.path + "/out/moved");
  EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
  EXPECT_EQ(rec.Count(fs::DurableStep::kSyncDir), 2u);
  write(t.path + "/busy", "b");
  auto r = MoveAt(d.S("busy"), d.D("moved"), fs::Replace::kNo);
  EXPECT_TRUE(!r && r.error().Is(base::ErrExist()));
}

}  // namespace
}  // namespace quillora::listdrive
