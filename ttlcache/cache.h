// An in-memory map from text keys to values whose entries live for a limited
// time. One expiry task per cache sleeps until the earliest entry is due,
// removes the entries whose time is over, in the order of their expiry
// times, and reports each removal to an optional callback. Used for user
// sessions, the records of closed transfer jobs and directory listings.
//
// Lifetimes: above zero, the entry's own; zero, the cache's default (SetTTL);
// below zero, never expires. An entry stored with lifetime 0 in a cache
// without a default never expires either.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/task.h"

namespace quillora::ttlcache {

using base::Duration;

// The cache over values of any type; Cache<V> below gives it a type.
class AnyCache {
 public:
  using ExpireCallback = std::function<void(const std::string& key, const std::any& value)>;
  using CheckExpireCallback = std::function<bool(const std::string& key, const std::any& value)>;

  // Starts the expiry task, which lives until Stop or destruction.
  explicit AnyCache(base::Clock& clock = base::RealClock());
  // Stops the expiry task and waits for it and for running callbacks.
  ~AnyCache();
  AnyCache(const AnyCache&) = delete;
  AnyCache& operator=(const AnyCache&) = delete;

  void Set(const std::string& key, std::any value) { SetWithTTL(key, std::move(value), Duration::zero()); }
  // Stores the value; a store always restarts the entry's lifetime.
  void SetWithTTL(const std::string& key, std::any value, Duration ttl);
  // The value of an entry that has not expired; a hit restarts the entry's
  // lifetime unless SkipTtlExtensionOnHit is set.
  std::optional<std::any> Get(const std::string& key);
  // Removes the entry without a callback; true when the map held the key.
  bool Remove(const std::string& key);
  // Keys held, expired but uncollected entries included.
  size_t Count() const;
  // The default lifetime of entries stored with lifetime 0.
  void SetTTL(Duration ttl);
  // Set the callbacks before the cache is shared. The expiry callback runs
  // outside the lock (on a task of its own after a timer, on the expiry task
  // when stopping) and may call the cache; the check callback runs with the
  // lock held, must not call the cache, and keeps the entry for another
  // lifetime by answering false.
  void SetExpirationCallback(ExpireCallback cb) { expireCallback_ = std::move(cb); }
  void SetCheckExpirationCallback(CheckExpireCallback cb) { checkExpireCallback_ = std::move(cb); }
  void SetNewItemCallback(ExpireCallback cb) { newItemCallback_ = std::move(cb); }
  void SkipTtlExtensionOnHit(bool skip) { skipTtlExtension_.store(skip, std::memory_order_relaxed); }
  // Empties the cache without callbacks; the expiry task keeps running.
  void Purge();
  // All values held, in no fixed order, expired but uncollected ones included.
  std::vector<std::any> Values() const;
  // Ends the expiry task, which first hands every entry still held to the
  // expiry callback, and empties the cache; the second call does nothing.
  // The cache still stores and answers afterwards, but collects nothing.
  base::Status Stop();

 private:
  struct Item {
    std::string key;
    std::any data;
    Duration ttl{};
    base::TimePoint expireAt{};  // zero until first armed
    int queueIndex = -1;
  };
  using ItemPtr = std::shared_ptr<Item>;

  ItemPtr getItem(const std::string& key);
  void touchLocked(Item& it, base::TimePoint now);
  bool expiredLocked(const Item& it, base::TimePoint now) const;
  void applyDefaultTtlLocked(Item& it);
  void wake();
  void run();
  void collect();
  void stopProcedure();

  // The expiry queue: a min-heap on expireAt, unarmed entries last.
  bool less(const Item& a, const Item& b) const;
  void swapAt(size_t i, size_t j);
  void up(size_t i);
  bool down(size_t i);
  void push(const ItemPtr& it);
  void fix(size_t i);
  ItemPtr removeAt(size_t i);

  base::Clock& clock_;
  mutable std::mutex mu_;
  Duration ttl_{};                                  // guarded by mu_
  std::unordered_map<std::string, ItemPtr> items_;  // guarded by mu_
  std::vector<ItemPtr> queue_;                      // guarded by mu_
  base::TimePoint expirationTime_;                  // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
  ExpireCallback expireCallback_;
  CheckExpireCallback checkExpireCallback_;
  ExpireCallback newItemCallback_;
  std::atomic<bool> skipTtlExtension_{false};

  // The expiry task's wake-ups: a one-place wake flag, the stop flag and
  // the firing of this pass's timer.
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool wake_ = false;     // guarded by sigMu_
  bool stop_ = false;     // guarded by sigMu_
  bool fired_ = false;    // guarded by sigMu_
  uint64_t pass_ = 0;     // guarded by sigMu_

  base::TaskGroup callbacks_;
  std::thread task_;
};

// The cache with values of type V.
template <typename V>
class Cache {
 public:
  using ExpireCallback = std::function<void(const std::string& key, const V& value)>;
  using CheckExpireCallback = std::function<bool(const std::string& key, const V& value)>;

  explicit Cache(base::Clock& clock = base::RealClock()) : c_(clock) {}

  void Set(const std::string& key, V value) { c_.Set(key, std::move(value)); }
  void SetWithTTL(const std::string& key, V value, Duration ttl) { c_.SetWithTTL(key, std::move(value), ttl); }
  std::optional<V> Get(const std::string& key) {
    auto v = c_.Get(key);
    if (!v) return std::nullopt;
    return std::any_cast<V>(std::move(*v));
  }
  bool Remove(const std::string& key) { return c_.Remove(key); }
  size_t Count() const { return c_.Count(); }
  void SetTTL(Duration ttl) { c_.SetTTL(ttl); }
  void SetExpirationCallback(ExpireCallback cb) {
    c_.SetExpirationCallback([cb = std::move(cb)](const std::string& k, const std::any& v) {
      cb(k, std::any_cast<const V&>(v));
    });
  }
  void SetCheckExpirationCallback(CheckExpireCallback cb) {
    c_.SetCheckExpirationCallback([cb = std::move(cb)](const std::string& k, const std::any& v) {
      return cb(k, std::any_cast<const V&>(v));
    });
  }
  void SetNewItemCallback(ExpireCallback cb) {
    c_.SetNewItemCallback([cb = std::move(cb)](const std::string& k, const std::any& v) {
      cb(k, std::any_cast<const V&>(v));
    });
  }
  void SkipTtlExtensionOnHit(bool skip) { c_.SkipTtlExtensionOnHit(skip); }
  void Purge() { c_.Purge(); }
  std::vector<V> Values() const {
    std::vector<V> out;
    for (auto& v : c_.Values()) out.push_back(std::any_cast<V>(std::move(v)));
    return out;
  }
  base::Status Stop() { return c_.Stop(); }

 private:
  AnyCache c_;
};

// A new cache with its expiry task running.
template <typename V>
std::unique_ptr<Cache<V>> NewCache(base::Clock& clock = base::RealClock()) {
  return std::make_unique<Cache<V>>(clock);
}

}  // namespace quillora::ttlcache
