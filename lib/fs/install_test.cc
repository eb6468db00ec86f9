#include "lib/fs/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace quillora::fs {
namespace {

namespace sfs = std::filesystem;

class InstallScratch {
 public:
  InstallScratch() {
    char tmpl[] = "/tmp/quillora-install-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    dir_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~InstallScratch() {
    ::close(dir_);
    sfs::remove_all(path_);
  }
  int dir() const { return dir_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) const { std::ofstream(*this / rel) << data; }
  std::string Read(const std::string& rel) const {
    std::ifstream in(*this / rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(path_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
  int dir_ = -1;
};

// What the target holds before, how the install is asked, and what the
// folder holds afterwards: a failed install never leaves its temporary
// file and never touches the target.
TEST(Install, ReplaceRulesTable) {
  struct Case {
    const char* name;
    const char* before;  // "" none, "file", "empty dir", "full dir"
    Replace replace;
    bool ok;
  };
  const Case cases[] = {
      {"new name, replace", "", Replace::kYes, true},
      {"new name, no replace", "", Replace::kNo, true},
      {"file replaced", "file", Replace::kYes, true},
      {"file kept", "file", Replace::kNo, false},
      {"empty folder gives way", "empty dir", Replace::kYes, true},
      {"full folder stays", "full dir", Replace::kYes, false},
      {"empty folder kept without replace", "empty dir", Replace::kNo, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallScratch s;
    std::string before = c.before;
    if (before == "file") s.Write("t", "old");
    if (before == "empty dir") sfs::create_directory(s / "t");
    if (before == "full dir") {
      sfs::create_directory(s / "t");
      s.Write("t/x", "inside");
    }
    auto p = PendingFile::Create(s.dir(), s.path(), "t", 0640);
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(p->Write("new content"));
    auto st = p->Install(c.replace);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().Text());
    EXPECT_EQ(s.Names(), std::vector<std::string>{"t"});  // no temporary file left
    if (c.ok) {
      EXPECT_EQ(s.Read("t"), "new content");
      struct stat sb;
      ASSERT_EQ(::stat((s / "t").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0640 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
    } else if (before == "file") {
      EXPECT_EQ(s.Read("t"), "old");
      EXPECT_TRUE(st.error().Is(base::ErrExist())) << st.error().Text();
    } else {
      EXPECT_TRUE(sfs::is_directory(s / "t"));
    }
    if (before == "full dir") {
      EXPECT_EQ(s.Read("t/x"), "inside");
    }
  }
}

// The target keeps its old content while the new one is written; a
// temporary name that is not there fails the install as missing.
TEST(Install, TargetUntouchedUntilInstalled) {
  InstallScratch s;
  s.Write("t", "old");
  auto p = PendingFile::Create(s.dir(), s.path(), "t", 0600);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("new content"));
  EXPECT_EQ(s.Read("t"), "old");
  ASSERT_TRUE(p->Install(Replace::kYes));
  EXPECT_EQ(s.Read("t"), "new content");
  auto missing = InstallAt(s.dir(), s.path(), -1, "nope.syn", "t", Replace::kYes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error().Text();
  EXPECT_EQ(s.Read("t"), "new content");
}

TEST(Install, DroppedOrDiscardedLeavesNothing) {
  InstallScratch s;
  s.Write("t", "old");
  {
    auto p = PendingFile::Create(s.dir(), s.path(), "t", 0600);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Write("half"));
  }
  auto p = PendingFile::Create(s.dir(), s.path(), "t", 0600);
  ASSERT_TRUE(p);
  p->Discard();
  EXPECT_FALSE(p->Install(Replace::kYes));
  EXPECT_EQ(s.Names(), std::vector<std::string>{"t"});
  EXPECT_EQ(s.Read("t"), "old");
}

// A link planted at the temporary name is never written through.
TEST(Install, TemporaryNameNeverFollowsALink) {
  InstallScratch s;
  s.Write("victim", "keep");
  ASSERT_EQ(::symlink((s / "victim").c_str(), (s / "t.syn").c_str()), 0);
  auto p = PendingFile::Create(s.dir(), s.path(), "t", 0600, "t.syn");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(base::ErrExist())) << p.error().Text();
  EXPECT_EQ(s.Read("victim"), "keep");
}

// Names of up to 255 bytes install: the temporary name is cut to fit.
TEST(Install, LongestNameInstalls) {
  InstallScratch s;
  const std::string name(255, 'n');
  auto p = PendingFile::Create(s.dir(), s.path(), name, 0600);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->Write("x"));
  ASSERT_TRUE(p->Install(Replace::kNo));
  EXPECT_EQ(s.Read(name), "x");
}

// A write that fails (the file-size limit) fails the write, and dropping
// the file leaves the target as it was.
TEST(Install, FailedWriteLeavesTarget) {
  InstallScratch s;
  s.Write("t", "old");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  {
    auto p = PendingFile::Create(s.dir(), s.path(), "t", 0600);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Write("more than four bytes"));
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(s.Names(), std::vector<std::string>{"t"});
  EXPECT_EQ(s.Read("t"), "old");
}

struct Step {
  DurableStep step;
  std::string path, to;
};

class Recorder {
 public:
  Recorder() {
    SetDurableObserver([this](DurableStep st, std::string_view p, std::string_view to) {
      steps.push_back({st, std::string(p), std::string(to)});
    });
  }
  ~Recorder() { SetDurableObserver({}); }
  std::vector<Step> steps;
};

// The file is synced before its rename and the folder after it; with the
// setting off neither is.
TEST(Install, SyncOrder) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync);
    SetInstallSync(sync);
    InstallScratch s;
    Recorder r;
    auto p = PendingFile::Create(s.dir(), s.path(), "t", 0600);
    ASSERT_TRUE(p);
    std::string tmp = p->TmpPath();
    ASSERT_TRUE(p->Install(Replace::kYes));
    SetInstallSync(true);
    if (sync) {
      ASSERT_EQ(r.steps.size(), 3u);
      EXPECT_EQ(r.steps[0].step, DurableStep::kSyncFile);
      EXPECT_EQ(r.steps[0].path, tmp);
      EXPECT_EQ(r.steps[1].step, DurableStep::kRename);
      EXPECT_EQ(r.steps[1].to, s / "t");
      EXPECT_EQ(r.steps[2].step, DurableStep::kSyncDir);
      EXPECT_EQ(r.steps[2].path, s.path());
    } else {
      ASSERT_EQ(r.steps.size(), 1u);
      EXPECT_EQ(r.steps[0].step, DurableStep::kRename);
    }
  }
}

// Installs side by side into the same folders (one of them opened only as a
// place) share their folder syncs: every install succeeds with its content
// in place, and each is told its folder was synced after its own rename.
TEST(Install, ConcurrentInstallsInOneFolderEachSeeTheirFolderSynced) {
  SetInstallSync(true);
  InstallScratch a, b;
  const int placeFd = ::open(b.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(placeFd, 0);
  Recorder r;
  constexpr int kThreads = 8, kEach = 30;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const InstallScratch& s = t % 2 == 0 ? a : b;
      const int dir = t % 4 == 1 ? placeFd : s.dir();
      for (int i = 0; i < kEach; i++) {
        const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
        auto p = PendingFile::Create(dir, s.path(), name, 0600);
        if (!p || !p->Write(name) || !p->Install(Replace::kYes)) failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  ::close(placeFd);
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; t++) {
    const InstallScratch& s = t % 2 == 0 ? a : b;
    for (int i = 0; i < kEach; i++) {
      const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(s.Read(name), name);
    }
  }
  // Each rename is followed by a sync of its folder noted by its installer:
  // as many folder syncs as renames, never one too few before a rename's.
  std::map<std::string, int> pending;
  int renames = 0;
  for (const auto& st : r.steps) {
    if (st.step == DurableStep::kRename) {
      renames++;
      pending[st.to.substr(0, st.to.rfind('/'))]++;
    } else if (st.step == DurableStep::kSyncDir) {
      EXPECT_GT(pending[st.path]--, 0) << "a folder sync noted before its rename: " << st.path;
    }
  }
  EXPECT_EQ(renames, kThreads * kEach);
  for (const auto& [dir, left] : pending) EXPECT_EQ(left, 0) << dir;
}

// A file written in many pieces, well past the size at which written
// bytes are handed to the disk early, and moved halfway, installs whole.
TEST(Install, LargeFileWrittenInPiecesInstallsWhole) {
  SetInstallSync(true);
  InstallScratch s;
  std::string content(20 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 65521) & 0xff);
  auto first = PendingFile::Create(s.dir(), s.path(), "t", 0600);
  ASSERT_TRUE(first);
  const size_t piece = (1 << 20) + 3;
  size_t at = 0;
  for (; at < content.size() / 2; at += piece) {
    ASSERT_TRUE(first->Write(std::string_view(content).substr(at, piece)));
  }
  PendingFile p = std::move(*first);
  for (; at < content.size(); at += piece) {
    ASSERT_TRUE(p.Write(std::string_view(content).substr(at, piece)));
  }
  ASSERT_TRUE(p.Install(Replace::kYes));
  EXPECT_TRUE(s.Read("t") == content);
  EXPECT_EQ(s.Names(), std::vector<std::string>{"t"});
}

// A sidecar installed by name (a receiver's resumable file) is kept when
// the rename fails, so the next attempt installs it.
TEST(Install, KeptOnFailureWhenAsked) {
  InstallScratch s;
  s.Write("t.syn", "whole");
  sfs::create_directory(s / "t");
  s.Write("t/x", "full");
  auto st = InstallAt(s.dir(), s.path(), -1, "t.syn", "t", Replace::kYes, true);
  EXPECT_FALSE(st);
  EXPECT_EQ(s.Read("t.syn"), "whole");
  sfs::remove_all(s / "t");
  ASSERT_TRUE(InstallAt(s.dir(), s.path(), -1, "t.syn", "t", Replace::kYes, true));
  EXPECT_EQ(s.Read("t"), "whole");
}

}  // namespace
}  // namespace quillora::fs
