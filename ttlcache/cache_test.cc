#include "ttlcache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillora::ttlcache {
namespace {

using namespace std::chrono_literals;

// The manual clock with a gate on timers: while the gate is shut, timers
// that fall due are dropped, so the expiry task sleeps on and expired
// entries stay uncollected until something wakes it.
class GatedClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return m.Now(); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return m.AfterFunc(d, [this, fn = std::move(fn)] {
      if (open.load()) fn();
    });
  }
  base::ManualClock m;
  std::atomic<bool> open{true};
};

// Waits (bounded, real time) for pred; the clock is moved in small steps
// meanwhile so that a timer armed a moment late still falls due.
template <typename Pred>
bool Eventually(base::ManualClock& clock, Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
    if (i % 10 == 9) clock.Advance(1ms);
  }
  return pred();
}

TEST(Cache, ExpiredEntryIsAbsentButCountedUntilCollected) {
  base::ManualClock clock;
  Cache<int> c(clock);
  c.Stop();  // nothing is collected any more
  c.SetTTL(10s);
  c.Set("a", 1);
  clock.Advance(10s + 1ns);
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.Values(), std::vector<int>{1});
  // Remove answers true for an expired but uncollected entry.
  EXPECT_TRUE(c.Remove("a"));
  EXPECT_FALSE(c.Remove("a"));
}

TEST(Cache, HitsExtendUnlessSkipped) {
  struct Case {
    bool skip;
    bool presentAfter;  // at T+12 after a Get at T+6 (lifetime 10 s)
  };
  for (Case tc : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(tc.skip);
    base::ManualClock clock;
    Cache<std::string> c(clock);
    c.SetTTL(10s);
    c.SkipTtlExtensionOnHit(tc.skip);
    c.Set("k", "v");
    clock.Advance(6s);
    EXPECT_EQ(c.Get("k"), "v");
    clock.Advance(6s);
    EXPECT_EQ(c.Get("k").has_value(), tc.presentAfter);
  }
}

TEST(Cache, StoreRestartsLifetimeEvenWhenHitsDoNot) {
  base::ManualClock clock;
  Cache<int> c(clock);
  c.SetTTL(10s);
  c.SkipTtlExtensionOnHit(true);
  c.Set("k", 1);
  clock.Advance(8s);
  c.Set("k", 2);  // lifetime starts again: now due at 18 s
  clock.Advance(8s);
  EXPECT_EQ(c.Get("k"), 2);
  clock.Advance(3s);
  EXPECT_FALSE(c.Get("k"));
}

TEST(Cache, EntriesThatNeverExpireSortBehindArmedOnes) {
  base::ManualClock clock;
  std::mutex mu;  // the callbacks' state outlives the cache
  std::vector<std::string> expired;
  Cache<int> c(clock);  // no default lifetime
  c.SetExpirationCallback([&](const std::string& k, const int&) {
    std::lock_guard lk(mu);
    expired.push_back(k);
  });
  c.SetWithTTL("forever", 1, -1ns);
  c.Set("default0", 2);  // lifetime 0 without a default: never expires
  c.SetWithTTL("short", 3, 5s);
  clock.Advance(6s);
  ASSERT_TRUE(Eventually(clock, [&] {
    std::lock_guard lk(mu);
    return expired.size() == 1;
  }));
  EXPECT_EQ(expired[0], "short");
  clock.Advance(5h);
  EXPECT_EQ(c.Get("forever"), 1);
  EXPECT_EQ(c.Get("default0"), 2);
  EXPECT_EQ(c.Count(), 2u);
}

TEST(Cache, CollectsInExpiryOrder) {
  base::ManualClock clock;
  std::mutex mu;
  std::vector<std::string> order;  // the check callback runs in collection order
  Cache<int> c(clock);
  c.SetCheckExpirationCallback([&](const std::string& k, const int&) {
    std::lock_guard lk(mu);
    order.push_back(k);
    return true;
  });
  std::mt19937 rng(7);
  std::vector<std::pair<int, std::string>> want;
  for (int i = 0; i < 200; ++i) {
    int ms = 1 + static_cast<int>(rng() % 100000);
    std::string k = "k" + std::to_string(i);
    // Distinct lifetimes, so the order is fixed.
    ms = ms * 1000 + i;
    c.SetWithTTL(k, i, std::chrono::microseconds(ms));
    want.emplace_back(ms, k);
  }
  // Some entries re-armed and some removed from the middle of the queue.
  for (int i = 0; i < 200; i += 7) c.Remove("k" + std::to_string(i));
  std::erase_if(want, [](auto& w) { return std::stoi(w.second.substr(1)) % 7 == 0; });
  std::sort(want.begin(), want.end());
  clock.Advance(200s);
  ASSERT_TRUE(Eventually(clock, [&] { return c.Count() == 0; }));
  std::vector<std::string> wantKeys;
  for (auto& w : want) wantKeys.push_back(w.second);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, wantKeys);
}

TEST(Cache, CheckCallbackKeepsAnEntryForAnotherLifetime) {
  base::ManualClock clock;
  std::atomic<int> checks{0};
  std::atomic<int> expired{0};
  Cache<int> c(clock);
  c.SetTTL(10s);
  c.SetCheckExpirationCallback([&](const std::string&, const int&) { return ++checks > 1; });
  c.SetExpirationCallback([&](const std::string&, const int&) { ++expired; });
  c.Set("k", 1);
  clock.Advance(11s);
  ASSERT_TRUE(Eventually(clock, [&] { return checks == 1; }));
  EXPECT_EQ(c.Get("k"), 1);  // re-armed by the check
  clock.Advance(11s);
  ASSERT_TRUE(Eventually(clock, [&] { return expired == 1; }));
  EXPECT_EQ(checks, 2);
  EXPECT_FALSE(c.Get("k"));
  EXPECT_EQ(c.Count(), 0u);
}

TEST(Cache, RemoveAndPurgeNeverCallBack) {
  base::ManualClock clock;
  std::atomic<int> expired{0};
  Cache<int> c(clock);
  c.SetTTL(10s);
  c.SetExpirationCallback([&](const std::string&, const int&) { ++expired; });
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  EXPECT_TRUE(c.Remove("a"));
  EXPECT_FALSE(c.Remove("zz"));
  c.Purge();
  EXPECT_EQ(c.Count(), 0u);
  clock.Advance(1h);
  c.Set("d", 4);  // the expiry task still runs after a purge
  clock.Advance(11s);
  ASSERT_TRUE(Eventually(clock, [&] { return expired == 1; }));
  EXPECT_EQ(c.Count(), 0u);
}

TEST(Cache, NewItemCallbackOnlyForNewKeys) {
  base::ManualClock clock;
  std::vector<std::pair<std::string, int>> told;
  Cache<int> c(clock);
  c.SetNewItemCallback([&](const std::string& k, const int& v) { told.emplace_back(k, v); });
  c.Set("a", 1);
  c.Set("a", 2);
  c.Set("b", 3);
  EXPECT_EQ(told, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 3}}));
}

TEST(Cache, StoreOverExpiredQueuedEntryKeepsNewValueAndOldCallback) {
  GatedClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, int>> expired;
  Cache<int> c(clock);
  c.SetExpirationCallback([&](const std::string& k, const int& v) {
    std::lock_guard lk(mu);
    expired.emplace_back(k, v);
  });
  c.SetTTL(10s);
  clock.open = false;
  c.Set("k", 1);
  clock.m.Advance(11s);
  EXPECT_FALSE(c.Get("k"));
  c.Set("k", 2);  // a new entry; the old one is still queued
  clock.open = true;
  ASSERT_TRUE(Eventually(clock.m, [&] {
    std::lock_guard lk(mu);
    return !expired.empty();
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(expired, (std::vector<std::pair<std::string, int>>{{"k", 1}}));
  }
  EXPECT_EQ(c.Get("k"), 2);
  EXPECT_EQ(c.Count(), 1u);
}

TEST(Cache, StopHandsEveryEntryToTheCallbackThenKeepsStores) {
  base::ManualClock clock;
  std::vector<std::string> expired;  // the stop's callbacks run one after another
  Cache<int> c(clock);
  c.SetTTL(10s);
  c.SetExpirationCallback([&](const std::string& k, const int&) { expired.push_back(k); });
  c.SetWithTTL("later", 1, 20s);
  c.Set("sooner", 2);
  c.SetWithTTL("never", 3, -1ns);
  EXPECT_TRUE(c.Stop());
  EXPECT_EQ(expired, (std::vector<std::string>{"sooner", "later", "never"}));
  EXPECT_EQ(c.Count(), 0u);
  EXPECT_TRUE(c.Stop());
  // Still answers, collects nothing.
  c.Set("b", 2);
  EXPECT_EQ(c.Get("b"), 2);
  clock.Advance(11s);
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Count(), 1u);
}

TEST(Cache, ConcurrentUseWithCallbacks) {
  std::atomic<int> expired{0};
  Cache<int> c;  // real clock
  c.SetTTL(2ms);
  c.SetExpirationCallback([&](const std::string& k, const int&) {
    ++expired;
    (void)c.Get(k);  // callbacks may call the cache
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string k = std::to_string(t) + ":" + std::to_string(i % 50);
        c.Set(k, i);
        (void)c.Get(k);
        if (i % 13 == 0) c.Remove(k);
        if (i % 97 == 0) (void)c.Values();
      }
    });
  }
  for (auto& t : ts) t.join();
  c.Stop();
  EXPECT_EQ(c.Count(), 0u);
}

}  // namespace
}  // namespace quillora::ttlcache
