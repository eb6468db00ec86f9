// Kmutex: one mutual-exclusion lock per key value. Lockers of different keys
// never wait for each other; lockers of the same key are serialised. Not
// re-entrant: a task that locks a key it holds waits for ever.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace quillora::utils {

template <typename Key = std::string>
class Kmutex {
 public:
  void Lock(const Key& key) {
    std::unique_lock lk(l_);
    c_.wait(lk, [&] { return s_.find(key) == s_.end(); });
    s_.insert(key);
  }
  // Unlocking a key that is not held only wakes the waiters.
  void Unlock(const Key& key) {
    std::lock_guard lk(l_);
    s_.erase(key);
    c_.notify_all();
  }

  // The lock of one key as a lock object of its own.
  class KeyLocker {
   public:
    KeyLocker(Kmutex& km, Key key) : km_(km), key_(std::move(key)) {}
    void Lock() { km_.Lock(key_); }
    void Unlock() { km_.Unlock(key_); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }

   private:
    Kmutex& km_;
    Key key_;
  };
  KeyLocker Locker(Key key) { return KeyLocker(*this, std::move(key)); }

 private:
  std::mutex l_;
  std::condition_variable c_;
  std::set<Key> s_;  // keys held; guarded by l_
};

}  // namespace quillora::utils
