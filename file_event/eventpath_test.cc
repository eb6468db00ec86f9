#include "file_event/eventpath.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "lib/base/error.h"

namespace quillora::file_event {
namespace {

TEST(EventPath, PathsReachTheConsumerInOrderAndTheQueueNeverStaysFull) {
  EXPECT_EQ(EventPathCh().Capacity(), kEventPathQueueSize);
  // Without a consumer the drain task drops paths: more than the queue holds
  // can be sent without anyone waiting for long.
  for (int i = 0; i < 3 * static_cast<int>(kEventPathQueueSize); i++) PostEventPath("/dropped/" + std::to_string(i));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  SetEventPathConsumer([&](const std::string& p) {
    if (!p.starts_with("/kept/")) return;
    std::lock_guard lk(mu);
    got.push_back(p);
    cv.notify_all();
  });
  for (int i = 0; i < 100; i++) PostEventPath("/kept/" + std::to_string(i));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() == 100; }))
        << "only " << got.size() << " paths arrived";
  }
  SetEventPathConsumer(nullptr);
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[i], "/kept/" + std::to_string(i));
}

// The drain task outlives main and is joined by the exit handlers. It must
// not meet objects those handlers have already destroyed: here the queue's
// "closed" error is first used after the drain started, which once made the
// joined task read that error after it was freed.
TEST(EventPath, TheDrainTaskEndsCleanlyAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PostEventPath("/at/exit");
        (void)base::ErrClosed();
        (void)base::ErrTimeout();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillora::file_event
