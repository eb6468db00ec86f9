#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "easyrsync/manager_state.h"

namespace quillora::easyrsync {
namespace {

// Many senders against a small mailbox: every request is taken, nobody is
// left waiting. A sender counted after its node became visible could see
// the count wrapped by the receiver and sleep with nobody to wake it.
TEST(ActorMailbox, SmallCapacityManySendersLosesNoWakeUp) {
  constexpr int kSenders = 8, kEach = 20000;
  actorMailbox box(2);
  std::atomic<int> taken{0};
  std::thread receiver([&] {
    std::vector<actorMsg> got;
    while (box.ReceiveAll(got)) taken += static_cast<int>(got.size());
  });
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; i++) {
    senders.emplace_back([&] {
      for (int k = 0; k < kEach; k++) {
        if (!box.Send(tickMsg{})) return;
        ++sent;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (taken.load() < kSenders * kEach && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int seen = taken.load();
  box.Close();  // releases anyone still waiting, so the threads can be joined
  for (auto& t : senders) t.join();
  receiver.join();
  EXPECT_EQ(seen, kSenders * kEach) << "senders or the receiver stopped waking up; sent " << sent.load();
}

}  // namespace
}  // namespace quillora::easyrsync
