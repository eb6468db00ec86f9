/*
 * Tests creation, sharing and replacement of the single object with a fake owner, a fake object
 * and a factory that counts its calls. The factory's gate holds a creation open, so a test can let
 * callers join, time out or lose their owner while it is in flight, and then release it. The call
 * count shows whether an attempt was shared or a new one was made.
 */
#include "utils/creator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillora::utils {
namespace {

using namespace std::chrono_literals;

class FakeObject final : public CreatorObject {
 public:
  base::Status Close() override {
    // Set before the signal fires, so whoever the signal wakes already sees IsClosed return true.
    closed_ = true;
    die_->Close();
    return base::Ok();
  }
  Signal DieChannel() override { return die_; }
  bool IsClosed() override { return closed_; }

 private:
  std::atomic<bool> closed_{false};
  Signal die_ = std::make_shared<base::StopSignal>();
};

class FakeOwner final : public CreatorOwner {
 public:
  Signal DieChannel() override { return die; }
  Signal die = std::make_shared<base::StopSignal>();
};

// A creation function that counts its calls and, when gated, waits until
// the test opens the gate.
struct Factory {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  base::StopSignal gate;
  bool gated = false;
  std::shared_ptr<FakeObject> last;  // the latest object made

  CreateObjectFun Fn() {
    return [this](CreatorOwner&) -> base::Result<CreatorObjectPtr> {
      ++calls;
      if (gated) gate.Wait();
      if (fail) return base::Fail("dial failed");
      last = std::make_shared<FakeObject>();
      return CreatorObjectPtr(last);
    };
  }
};

TEST(Creator, TenConcurrentGetsMakeOneCreation) {
  sync::RWMutex mu;
  Factory f;
  f.gated = true;
  FakeOwner owner;
  // Declared after the factory and the owner, so it is destroyed first and its destructor waits
  // out tasks that use them.
  Creator c(mu, f.Fn());
  std::vector<std::thread> ts;
  std::vector<CreatorObjectPtr> got(10);
  for (int i = 0; i < 10; ++i) {
    ts.emplace_back([&, i] {
      auto r = c.Get(owner, 5);
      ASSERT_TRUE(r) << r.error().Text();
      got[i] = *r;
    });
  }
  // Let every caller reach its wait before the creation ends.
  while (f.calls == 0) std::this_thread::yield();
  // A caller that comes after this still gets the stored object, so the count stays at one either
  // way.
  f.gate.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(f.calls, 1);
  for (auto& o : got) EXPECT_EQ(o, got[0]);
}

TEST(Creator, ZeroTimeoutStartsCreationInBackground) {
  sync::RWMutex mu;
  Factory f;
  FakeOwner owner;
  Creator c(mu, f.Fn());
  auto r = c.Get(owner, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotReady()));
  auto sigs = c.GetSigs();
  ASSERT_TRUE(sigs.init);
  // The init signal closes after the object is stored, so Try finds it without a race.
  sigs.init->Wait();
  EXPECT_NE(c.Try(), nullptr);
  EXPECT_EQ(f.calls, 1);
  c.ClearSig(true);
  EXPECT_EQ(c.GetSigs().init, nullptr);
  EXPECT_NE(c.GetSigs().die, nullptr);
}

TEST(Creator, FailedCreationGivesNotReadyAndNextGetRetries) {
  sync::RWMutex mu;
  Factory f;
  f.fail = true;
  FakeOwner owner;
  Creator c(mu, f.Fn());
  auto r = c.Get(owner, 5);
  ASSERT_FALSE(r);
  // The factory's own error text does not reach the caller; Get reports just that the attempt
  // ended with no object.
  EXPECT_EQ(r.error().Text(), "not ready");
  f.fail = false;
  auto r2 = c.Get(owner, 5);
  ASSERT_TRUE(r2);
  EXPECT_EQ(f.calls, 2);
}

TEST(Creator, SlowCreationTimesOutButContinues) {
  sync::RWMutex mu;
  Factory f;
  f.gated = true;
  FakeOwner owner;
  base::ManualClock clock;
  Creator c(mu, f.Fn(), clock);
  base::Result<CreatorObjectPtr> r = base::Fail("unset");
  std::thread caller([&] { r = c.Get(owner, 2); });
  // Advancing before the time-out timer exists would use up the two seconds early and leave the
  // caller waiting.
  clock.WaitForTimers(1);
  clock.Advance(2s);
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  f.gate.Close();
  // Joins the attempt the first caller gave up on, or finds its object; nobody advances the clock
  // now, so no second time-out can fire.
  auto later = c.Get(owner, 5);
  ASSERT_TRUE(later);
  EXPECT_EQ(f.calls, 1);
}

TEST(Creator, ClosedObjectIsReplaced) {
  sync::RWMutex mu;
  Factory f;
  FakeOwner owner;
  Creator c(mu, f.Fn());
  auto first = c.Get(owner, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(c.Try(), *first);
  (void)(*first)->Close();
  EXPECT_TRUE(c.GetSigs().die->Closed());
  EXPECT_EQ(c.Try(), nullptr);
  auto second = c.Get(owner, 5);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(f.calls, 2);
}

TEST(Creator, OwnerDeathEndsWaitAndKeepsNothing) {
  sync::RWMutex mu;
  Factory f;
  f.gated = true;
  FakeOwner owner;
  Creator c(mu, f.Fn());
  base::Result<CreatorObjectPtr> r = base::Fail("unset");
  std::thread caller([&] { r = c.Get(owner, 60); });
  while (f.calls == 0) std::this_thread::yield();
  owner.die->Close();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDie()));
  f.gate.Close();
  // Create closes the orphan before this signal, so the checks below see the finished state.
  c.GetSigs().init->Wait();
  EXPECT_EQ(c.Try(), nullptr) << "an object made for a dead owner is not stored";
  ASSERT_NE(f.last, nullptr);
  EXPECT_TRUE(f.last->IsClosed()) << "an object made for a dead owner is closed, not left running";
}

TEST(Creator, ResetTakesTheObjectOut) {
  sync::RWMutex mu;
  Factory f;
  FakeOwner owner;
  Creator c(mu, f.Fn());
  auto obj = c.Get(owner, 5);
  ASSERT_TRUE(obj);
  mu.Lock();
  EXPECT_EQ(c.GetWithoutLock(), *obj);
  EXPECT_EQ(c.Reset(), *obj);
  EXPECT_EQ(c.GetWithoutLock(), nullptr);
  mu.Unlock();
}

}  // namespace
}  // namespace quillora::utils
