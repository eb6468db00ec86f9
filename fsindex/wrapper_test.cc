/*
 * Runs the wrapper over real snapshots written to temporary folders, with no checker, and looks at
 * both the answers and the effects: open descriptors, the bytes of item.bin, and whether Close is
 * still waiting. The last two tests work as a pair: the parent starts the child test in a new
 * process for each TVTRACE value, as the child reads its expectation from the environment.
 */
#include "fsindex/wrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fsindex/log.h"
#include "fsindex/snaptest_test.h"
#include "lib/logger/subprocess_testing.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::F;
using testing::TempDir;

// The count includes ".", ".." and the descriptor opendir itself uses, so with just 0, 1 and 2
// open it gives 6. The surplus is the same each time, which makes two counts comparable.
int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(IndexWrapper, UnfinishedSnapshotIsNotReadyAndLeavesNothingOpen) {
  TempDir t;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {}));  // stays not ready
  // Counted after the snapshot is made, so that only what NewDiskWrapper leaves behind can change
  // the number.
  const int before = OpenFds();
  auto w = NewDiskWrapper(t.path(), nullptr);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error() == ErrFileNotReady());
  EXPECT_EQ(OpenFds(), before);
}

TEST(IndexWrapper, ReadonlySwitch) {
  TempDir t;
  const int64_t ms = 1600000000000;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {F("a.txt", ms), F("b.txt", ms)}));
  auto w = NewDiskWrapper(t.path(), nullptr);
  ASSERT_TRUE(w) << w.error().Text();
  (*w)->SetReadonly(true);
  EXPECT_TRUE((*w)->getReadonly());
  // The bytes are compared because an error alone would not show that the refused Delete left the
  // records untouched.
  const std::string before = testing::ReadAll(t.Join("item.bin"));
  EXPECT_TRUE((*w)->Delete(base::Background(), nullptr, "a.txt").error() == ErrNextIndex());
  EXPECT_EQ(testing::ReadAll(t.Join("item.bin")), before);
  // Writes still reach the snapshot, which marks its stale entry.
  EXPECT_TRUE((*w)->IndexPath(base::Background(), nullptr, *F("b.txt", ms + 1).info()).error() == ErrNextIndex());
  EXPECT_TRUE((*w)->Stat(base::Background(), "b.txt").error().Is(base::ErrNotExist()));
  EXPECT_EQ((*w)->WriteCount(), 0);
  (*w)->SetReadonly(false);
  // The same call that was refused above now succeeds, so the switch can be turned back and the
  // refusal left the entry in place.
  EXPECT_TRUE((*w)->Delete(base::Background(), nullptr, "a.txt"));
  EXPECT_TRUE((*w)->Stat(base::Background(), "a.txt").error().Is(base::ErrNotExist()));
}

TEST(IndexWrapper, IteratorKeepsItsHoldUntilReleased) {
  TempDir t;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {D("d"), F("d/a"), F("d/b")}));
  auto w = NewDiskWrapper(t.path(), nullptr);
  ASSERT_TRUE(w);
  auto it = (*w)->Iterator(base::Background(), "d/", false);
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Path(), "d/a");
  std::atomic<bool> closed{false};
  base::Status closeResult;
  // Close needs its own thread: called here, it would wait for an iterator that this same thread
  // has yet to release.
  std::thread closer([&] {
    closeResult = (*w)->Close();
    closed = true;
  });
  // Close waits for the iterator (a slow machine only makes this pass).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load());
  // The reader must go on serving the iterator while Close is already waiting.
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Path(), "d/b");
  it->Release();
  it->Release();  // idempotent
  // Waits at most 1000 times 10 ms, about 10 s, so a Close that never returns fails the test
  // instead of hanging this loop.
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(closed.load()) << "Close still waits after the iterator was released";
  closer.join();
  EXPECT_TRUE(closeResult);
}

TEST(IndexWrapper, ClosedWrapper) {
  TempDir t;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {F("a.txt")}));
  auto w = NewDiskWrapper(t.path(), nullptr);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  auto again = (*w)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already closed");
  // A second Close has its own text, but other calls on a closed wrapper report ErrClosedPipe.
  EXPECT_TRUE((*w)->Stat(base::Background(), "a.txt").error() == base::ErrClosedPipe());
  EXPECT_TRUE((*w)->Delete(base::Background(), nullptr, "a.txt").error() == base::ErrClosedPipe());
  EXPECT_TRUE((*w)->IndexPath(base::Background(), nullptr, *F("a.txt").info()).error() == base::ErrClosedPipe());
  FsQueryInfo q;
  q.AscText = "a";
  FsFrom from;
  FsQueryResult res;
  EXPECT_FALSE((*w)->QueryByName(base::Background(), q, from, res));
  EXPECT_FALSE((*w)->QueryByTime(base::Background(), q, from, res));
  // Iterator() has no way to return an error, so a closed wrapper shows up as an iterator at its
  // end from the start.
  auto it = (*w)->Iterator(base::Background(), "", false);
  EXPECT_TRUE(it->Eof());
  EXPECT_FALSE(it->Next());
}

// Runs in a child started with TVTRACE set.
TEST(IndexerFacilityChild, DebugFollowsTvtrace) {
  // In an ordinary run the variables are not set up, so the test skips itself.
  if (!quillora::testing::InChild()) GTEST_SKIP() << "runs as a child of IndexerFacility.Tvtrace";
  const char* want = std::getenv("WANT_DEBUG");
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(IndexerLog().DebugOn(), std::string(want) == "1");
  EXPECT_EQ(logger::Default().Facilities().count("indexer"), 1u);
  EXPECT_EQ(logger::Default().Facilities().at("indexer"), "Filesystem index");
}

TEST(IndexerFacility, Tvtrace) {
  // The word that turns tracing on is "search", alone or within a comma list, or "all". The
  // facility's registered name, "indexer", does not, and neither does an empty value.
  struct Case {
    const char* tvtrace;
    const char* want;
  } cases[] = {{"search", "1"}, {"all", "1"}, {"model,search", "1"}, {"indexer", "0"}, {"", "0"}};
  for (const auto& c : cases) {
    auto r = quillora::testing::RunChildTest("IndexerFacilityChild.DebugFollowsTvtrace",
                                             {{"TVTRACE", c.tvtrace}, {"WANT_DEBUG", c.want}});
    // The child's checks reach the parent only through its exit code, so its output is printed on
    // failure.
    EXPECT_EQ(r.exit_code, 0) << c.tvtrace << "\n" << r.out << r.err;
  }
  EXPECT_TRUE(IndexerTraceOn("search"));
  EXPECT_FALSE(IndexerTraceOn("indexer"));
}

}  // namespace
}  // namespace quillora::fsindex
