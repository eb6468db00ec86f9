#include "file_event/eventpath.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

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

}  // namespace
}  // namespace quillora::file_event
