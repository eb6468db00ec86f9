// The lock factory: every long-lived component of the application takes its
// locks here, so that lock tracing covers it. The kind of lock is fixed for
// the whole process at start, from the environment:
//   - plain locks (the normal case), which cost a bare mutex plus one
//     predictable branch;
//   - logged locks (TVTRACE contains "sync" or is "all"), which log holds
//     of at least TVLOCKTHRESHOLD ms (default 100) and slow write locks
//     through the facility "sync";
//   - deadlock-detecting locks (TVDEADLOCKTIMEOUT seconds > 0), which report
//     "POTENTIAL DEADLOCK:" on standard error and exit with status 2.
//
//   sync::Mutex mu_;                       // guards ...
//   { sync::MutexLock lk(mu_); ... }       // or mu_.Lock(); ... mu_.Unlock();
//   sync::RWMutex rw_;
//   { sync::ReadLock lk(rw_); ... }        // sync::WriteLock for writers
//
// Lock/Unlock/RLock/RUnlock record the caller's source location for the
// traced kinds; lock()/unlock()/lock_shared()/unlock_shared() make the locks
// usable with std::unique_lock, std::shared_lock and
// std::condition_variable_any.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>

#include "lib/base/clock.h"

namespace quillora::sync {

using Loc = std::source_location;

// Process-wide settings, read once when the package starts.
struct Settings {
  bool logged = false;
  base::Duration threshold = std::chrono::milliseconds(100);
  bool deadlock = false;
  base::Duration deadlock_timeout{0};
};
// Settings from the given environment values (nullptr: unset).
Settings ParseSettings(const char* tvtrace, const char* lock_threshold, const char* deadlock_timeout);
const Settings& ProcessSettings();

// The implementation behind a traced lock.
class MutexImpl {
 public:
  virtual ~MutexImpl() = default;
  virtual void Lock(const Loc& loc) = 0;
  virtual void Unlock(const Loc& loc) = 0;
};

class RWMutexImpl {
 public:
  virtual ~RWMutexImpl() = default;
  virtual void Lock(const Loc& loc) = 0;
  virtual void RLock(const Loc& loc) = 0;
  virtual void RUnlock(const Loc& loc) = 0;
  virtual void Unlock(const Loc& loc) = 0;
};

class Mutex {
 public:
  // A new unlocked lock of the process's kind.
  Mutex();
  // A lock with the given implementation (nullptr: plain).
  explicit Mutex(std::unique_ptr<MutexImpl> impl) : impl_(std::move(impl)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  void Lock(const Loc& loc = Loc::current()) {
    if (impl_) [[unlikely]] {
      impl_->Lock(loc);
    } else {
      mu_.lock();
    }
  }
  void Unlock(const Loc& loc = Loc::current()) {
    if (impl_) [[unlikely]] {
      impl_->Unlock(loc);
    } else {
      mu_.unlock();
    }
  }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // The traced implementation, or nullptr for a plain lock.
  MutexImpl* Impl() const { return impl_.get(); }

 private:
  std::mutex mu_;
  std::unique_ptr<MutexImpl> impl_;
};

class RWMutex {
 public:
  RWMutex();
  explicit RWMutex(std::unique_ptr<RWMutexImpl> impl) : impl_(std::move(impl)) {}
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;
  ~RWMutex();

  void Lock(const Loc& loc = Loc::current()) {
    if (impl_) [[unlikely]] {
      impl_->Lock(loc);
    } else {
      mu_.lock();
    }
  }
  void Unlock(const Loc& loc = Loc::current()) {
    if (impl_) [[unlikely]] {
      impl_->Unlock(loc);
    } else {
      mu_.unlock();
    }
  }
  void RLock(const Loc& loc = Loc::current()) {
    if (impl_) [[unlikely]] {
      impl_->RLock(loc);
    } else {
      mu_.lock_shared();
    }
  }
  void RUnlock(const Loc& loc = Loc::current()) {
    if (impl_) [[unlikely]] {
      impl_->RUnlock(loc);
    } else {
      mu_.unlock_shared();
    }
  }
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }

  RWMutexImpl* Impl() const { return impl_.get(); }

 private:
  std::shared_mutex mu_;
  std::unique_ptr<RWMutexImpl> impl_;
};

std::unique_ptr<Mutex> NewMutex();
std::unique_ptr<RWMutex> NewRWMutex();

// Scoped holds that record the place of the scope, not of this header.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m, const Loc& loc = Loc::current()) : m_(m), loc_(loc) { m_.Lock(loc_); }
  ~MutexLock() { m_.Unlock(loc_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
  Loc loc_;
};

class WriteLock {
 public:
  explicit WriteLock(RWMutex& m, const Loc& loc = Loc::current()) : m_(m), loc_(loc) { m_.Lock(loc_); }
  ~WriteLock() { m_.Unlock(loc_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex& m_;
  Loc loc_;
};

class ReadLock {
 public:
  explicit ReadLock(RWMutex& m, const Loc& loc = Loc::current()) : m_(m), loc_(loc) { m_.RLock(loc_); }
  ~ReadLock() { m_.RUnlock(loc_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex& m_;
  Loc loc_;
};

}  // namespace quillora::sync
