// A process making snapshots is killed at random points: every snapshot it
// left either fails to open (not ready, or a size or magic check) or opens
// complete and equal to the tree it was made from.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "fsindex/reader.h"
#include "fsindex/snaptest_test.h"
#include "lib/logger/subprocess_testing.h"

extern char** environ;

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::Ent;
using testing::F;

// The fixed seed gives the parent and every child, which run the same binary, the same 3030
// entries. The counter f keeps names in a folder distinct when the random number repeats, while
// the 500 possible times for 3000 files force equal modification times.
std::vector<Ent> KillTree() {
  std::mt19937 rng(3);
  std::vector<Ent> v;
  for (int d = 0; d < 30; ++d) {
    std::string dir = "dir " + std::to_string(d);
    v.push_back(D(dir, 1600000000000 + d));
    for (int f = 0; f < 100; ++f) {
      v.push_back(F(dir + "/file-" + std::to_string(rng() % 100000) + "-" + std::to_string(f) + ".jpg",
                    1600000000000 + static_cast<int64_t>(rng() % 500) * 1000));
    }
  }
  testing::WalkOrder(v);
  return v;
}

// The child: makes snapshots of the tree into numbered folders until it is
// killed, each written and committed with its fsyncs.
TEST(FsindexKillChild, MakeLoop) {
  // In an ordinary run of the test program this endless loop must not start, so it is skipped.
  if (!quillora::testing::InChild()) GTEST_SKIP() << "runs as a child of FsindexKill";
  const char* dir = std::getenv("FSINDEX_KILL_DIR");
  ASSERT_NE(dir, nullptr);
  const auto v = KillTree();
  MakerOptions o;
  o.trieSlots = 4096;  // several runs, so kills land in spills and merges
  for (int n = 0;; ++n) {
    std::string d = std::string(dir) + "/" + std::to_string(n);
    // Folders left by earlier children, finished or not, are passed over, so numbering goes on
    // where the last child stopped.
    if (std::filesystem::exists(d)) continue;
    std::filesystem::create_directory(d);
    auto q = std::make_shared<netfs::NetFileInfoQueue>(256);
    // Sends from its own thread, so that Make can take entries while they are still being sent.
    // The end marker goes last, and a refused Send ends the feeding early.
    std::thread feeder([&] {
      for (const auto& e : v) {
        if (!q->Send(e.info())) return;
      }
      (void)q->Send(netfs::EndFileInfo());
      q->Close();
    });
    DiskSnapshotMaker m(q, o);
    auto st = m.Make(base::Background(), d);
    feeder.join();
    ASSERT_TRUE(st) << st.error().Text();
  }
}

TEST(FsindexKill, SnapshotsReopenCompleteOrRefused) {
  const char* longRun = std::getenv("QUILLORA_LONG");
  const int kills = longRun != nullptr && std::string(longRun) == "1" ? 100 : 20;
  testing::TempDir t;
  const auto v = KillTree();
  std::vector<std::string> want;
  for (const auto& e : v) want.push_back(e.key());
  std::mt19937 rng(static_cast<uint32_t>(std::random_device{}()));
  int complete = 0, refused = 0, made = 0;
  for (int k = 0; k < kills; ++k) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(quillora::testing::kChildEnv) + "=1");
    env.push_back("FSINDEX_KILL_DIR=" + t.path());
    env.push_back("LOGGER_DISCARD=1");
    std::vector<char*> envp;
    // Pointers are taken once env is complete: a later push_back could reallocate it and move the
    // short strings' bytes.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child is this same executable, narrowed by the filter to the making loop.
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=FsindexKillChild.MakeLoop";
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Drops the child's standard output; its standard error still shows.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Once the child makes its first snapshot, kill it at a random moment.
    const std::string first = t.path() + "/" + std::to_string(k == 0 ? 0 : made);
    for (int i = 0; i < 6000 && !std::filesystem::exists(first); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(first)) {
      // FAIL returns from the test, so the child is killed and reaped before it.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "the child made no snapshot within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that exits, as after a failed assertion in MakeLoop, was not stopped by the kill and
    // fails the test.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    // Folders are numbered from 0 without gaps, so their count is the next child's first name:
    // after 0 to 6, made is 7 and the next round waits for "7".
    made = 0;
    for (const auto& e : std::filesystem::directory_iterator(t.path())) {
      (void)e;
      ++made;
    }
  }
  // Runs after the last child is reaped, so nothing is still writing to the folders.
  for (const auto& e : std::filesystem::directory_iterator(t.path())) {
    const std::string dir = e.path().string();
    auto d = NewDiskIndexer(dir, nullptr);
    if (!d) {
      ++refused;
      // Refusing a half-made snapshot is fine, but not as damaged.
      EXPECT_FALSE(d.error().Is(ErrSnapshotDamaged())) << dir << ": " << d.error().Text();
      continue;
    }
    ++complete;
    std::vector<std::string> got;
    auto it = (*d)->Iterator(base::Background(), "", true);
    while (it->Next()) got.push_back(it->Path());
    // Compares order as well as content, since both are vectors in walk order.
    EXPECT_EQ(got, want) << dir;
    EXPECT_EQ(testing::IndexFilesAgainstReference(dir, v), "") << dir;
    FsQueryInfo q;
    q.AscText = "file-";
    FsFrom from;
    from.PageSize = 5;
    FsQueryResult res;
    EXPECT_TRUE((*d)->QueryByName(base::Background(), q, from, res)) << dir;
    // Six for a page size of 5: the query is expected to give one entry beyond the page when more
    // match.
    EXPECT_EQ(res.Entries.size(), 6u) << dir;
  }
  std::printf("%d snapshots complete, %d refused\n", complete, refused);
}

}  // namespace
}  // namespace quillora::fsindex
