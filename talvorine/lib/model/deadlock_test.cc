/*
 * Runs the detector in child processes, since its reaction is to end the process. Each test
 * watches locks, holds one for longer or shorter than the time-out, and checks the exit status and
 * standard error. The children leave by _exit, so no mutex is destroyed while a monitor still uses
 * it.
 */
#include "talvorine/lib/model/deadlock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace talvorine::model {
namespace {

using namespace std::chrono_literals;

// A plain lock that names its holder.
class namedLock final : public sync::HolderReporter {
 public:
  explicit namedLock(std::string who) : who_(std::move(who)) {}
  // Answers without taking mu_, so a report cannot block on the lock it describes.
  std::string Holders() override { return who_; }
  lockable asLockable() { return lockable{[this] { mu_.lock(); }, [this] { mu_.unlock(); }, this}; }

 private:
  std::mutex mu_;
  std::string who_;
};

class DeadlockDetectorDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first probe starts at about 100 ms and gives up at about 500 ms, long before the sleep ends.
// pmut is free yet listed, because the report covers watched locks that name holders, not just the
// stuck one.
TEST_F(DeadlockDetectorDeathTest, LockHeldPastTheTimeoutEndsTheProcessWithTheHolders) {
  EXPECT_EXIT(
      {
        auto fmut = sync::NewRWMutex();
        namedLock pmut("held by the connection handler");
        deadlockDetector d(400ms);
        d.Watch("fmut", lockableOf(*fmut));
        d.Watch("pmut", pmut.asLockable());
        fmut->Lock();
        std::this_thread::sleep_for(30s);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), "deadlock detected at fmut\n===pmut===\nheld by the connection handler");
}

TEST_F(DeadlockDetectorDeathTest, PlainLocksGiveTheFirstLineAlone) {
  EXPECT_EXIT(
      {
        auto fmut = sync::NewRWMutex();
        deadlockDetector d(400ms);
        d.Watch("fmut", lockableOf(*fmut));
        fmut->Lock();
        std::this_thread::sleep_for(30s);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(1), "^deadlock detected at fmut\n$");
}

// A probe waits for about one hold of 200 ms before the 10 ms gap lets it in, far below the 2 s
// allowed. The loop lasts about 4.2 s, and a cycle takes 500 ms plus that wait.
TEST_F(DeadlockDetectorDeathTest, LockHeldShorterNeverEndsTheProcess) {
  EXPECT_EXIT(
      {
        auto fmut = sync::NewRWMutex();
        deadlockDetector d(2s);
        d.Watch("fmut", lockableOf(*fmut));
        // Held a tenth of the time-out at a time, for several monitor cycles.
        for (int i = 0; i < 20; i++) {
          fmut->Lock();
          std::this_thread::sleep_for(200ms);
          fmut->Unlock();
          std::this_thread::sleep_for(10ms);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvorine::model
