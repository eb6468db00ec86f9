// Helpers shared by the group stream tests: bounded waits, the captured
// lines of the "groupconn" facility, acknowledgements, and a generator
// that always draws 0.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "groupconn/rand.h"
#include "lib/base/clock.h"
#include "lib/logger/logger.h"
#include "sdkbase/message/groupconn.qpb.h"

namespace quillora::groupconn::testing {

using namespace std::chrono_literals;

inline constexpr base::Duration kBound = 10s;  // real time; every wait fails after it

// Lines of the "groupconn" facility, debug included; nothing is printed.
class LogCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)logger::SwitchDefault(logger::Discard());
    logger::Default().SetDebug("groupconn", true);
    logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& line) {
      std::lock_guard lk(mu());
      lines().push_back(line);
    });
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static size_t Count(std::string_view part) {
    std::lock_guard lk(mu());
    return static_cast<size_t>(std::count_if(lines().begin(), lines().end(),
                                             [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
};
// One per test binary.
inline ::testing::Environment* const log_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// Waits (in real time, bounded) until pred holds.
template <typename Pred>
bool Eventually(Pred pred, base::Duration bound = kBound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An acknowledgement as a receiver writes it.
inline sdkbase::message::GroupConnAckMessage AckMessage(uint32_t seq, uint32_t ackSeq,
                                                        std::vector<uint32_t> connAckSeqs,
                                                        std::vector<uint32_t> speeds) {
  sdkbase::message::GroupConnAckMessage m;
  m.Seq = seq;
  m.AckSeq = ackSeq;
  m.ConnAckSeqs = std::move(connAckSeqs);
  m.Speeds = std::move(speeds);
  return m;
}

// Draws the same value every time.
class FixedRand final : public Rand {
 public:
  int Intn(int) override { return 0; }
};

}  // namespace quillora::groupconn::testing
