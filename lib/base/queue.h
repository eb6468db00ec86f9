// A bounded queue with close: the product's queues and channels.
//
// Send blocks while the queue is full; after Close, sends fail and receivers
// drain what is left, then get "closed". A capacity of zero is a hand-off:
// Send returns once a receiver has taken the value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quillora::base {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks while full; false when the queue is closed.
  bool Send(T v) { return SendWait(std::move(v), std::nullopt, RealClock()).has_value(); }
  // Never blocks (except for the hand-off of a zero-capacity queue, which
  // succeeds only when a receiver waits); false when full or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (cap_ == 0) {
      if (waiting_receivers_ <= items_.size()) return false;
    } else if (items_.size() >= cap_) {
      return false;
    }
    PushLocked(lk, std::move(v), std::nullopt, RealClock());
    return true;
  }
  // Fails with ErrTimeout when no room was made within d, ErrClosed when closed.
  Status SendFor(T v, Duration d, Clock& clock = RealClock()) { return SendWait(std::move(v), d, clock); }
  // Blocks while full (a zero-capacity queue: until a receiver took the
  // value) or until ctx ends: the context's error then, and the value is
  // not sent; ErrClosed when the queue is closed. A context that has ended
  // already never hands a value off.
  Status Send(T v, const Context& ctx) {
    bool done = false;  // guarded by mu_
    // A hand-off sender waits on a wake-up of its own, which the receiver
    // taking its value rings; a bounded one on the shared one.
    std::condition_variable own;
    uint64_t id = ctx.Done().OnClose([&] {
      std::lock_guard g(mu_);
      done = true;
      if (cap_ > 0) {
        send_cv_.notify_all();
      } else {
        own.notify_all();
      }
    });
    bool sent = false, closed = false;
    {
      std::unique_lock lk(mu_);
      ++waiting_senders_;
      if (cap_ > 0) {
        send_cv_.wait(lk, [&] { return closed_ || items_.size() < cap_ || done; });
        closed = closed_;
        if (!closed_ && !done) {
          PushValueLocked(std::move(v));
          sent = true;
        }
      } else if (closed_) {
        closed = true;
      } else if (!done) {
        uint64_t my = PushValueLocked(std::move(v), &own);
        auto taken = [&] { return items_.empty() || items_.front().seq > my; };
        own.wait(lk, [&] { return taken() || closed_ || done; });
        sent = taken();
        if (!sent) {
          Withdraw(my);
          closed = closed_;
        }
      }
      --waiting_senders_;
    }
    ctx.Done().RemoveOnClose(id);
    if (sent) return Ok();
    if (closed) return Fail(ErrClosed());
    return Fail(ctx.Err().value_or(ErrCanceled()));
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Receive() {
    auto r = ReceiveWait(std::nullopt, RealClock());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Blocks until a value arrives or ctx ends: the value, else the context's
  // error once it ended, ErrClosed once the queue is closed and drained.
  Result<T> Receive(const Context& ctx) {
    bool done = false;  // guarded by mu_
    uint64_t id = ctx.Done().OnClose([&] {
      std::lock_guard g(mu_);
      done = true;
      recv_cv_.notify_all();
    });
    std::optional<T> v;
    {
      std::unique_lock lk(mu_);
      ++waiting_receivers_;
      recv_cv_.wait(lk, [&] { return closed_ || !items_.empty() || done; });
      --waiting_receivers_;
      if (!items_.empty()) v = PopLocked();
    }
    ctx.Done().RemoveOnClose(id);
    if (v) return std::move(*v);
    if (ctx.Done().Closed()) return Fail(ctx.Err().value_or(ErrCanceled()));
    return Fail(ErrClosed());
  }
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }
  // Fails with ErrTimeout after d, ErrClosed once closed and drained.
  Result<T> ReceiveFor(Duration d, Clock& clock = RealClock()) { return ReceiveWait(d, clock); }

  // Closes the queue; true for the call that closed it.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
    for (Item& it : items_) {
      if (it.waker) it.waker->notify_all();
    }
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  // Waits on cv until pred or the time-out; the timer of a manual clock
  // wakes the wait when the test advances past it.
  template <typename Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::optional<Duration> d,
                  Clock& clock, Pred pred) {
    if (!d) {
      cv.wait(lk, pred);
      return true;
    }
    if (&clock == &RealClock()) return cv.wait_for(lk, *d, pred);
    bool expired = false;
    lk.unlock();
    auto t = clock.AfterFunc(*d, [&] {
      std::lock_guard g(mu_);
      expired = true;
      cv.notify_all();
    });
    lk.lock();
    cv.wait(lk, [&] { return pred() || expired; });
    bool ok = pred();
    lk.unlock();
    t->Stop();
    lk.lock();
    return ok || pred();
  }

  Status SendWait(T v, std::optional<Duration> d, Clock& clock) {
    std::unique_lock lk(mu_);
    if (cap_ > 0) {
      ++waiting_senders_;
      bool ok = WaitLocked(lk, send_cv_, d, clock, [&] { return closed_ || items_.size() < cap_; });
      --waiting_senders_;
      if (!ok) return Fail(ErrTimeout());
      if (closed_) return Fail(ErrClosed());
      PushLocked(lk, std::move(v), d, clock);
      return Ok();
    }
    if (closed_) return Fail(ErrClosed());
    return PushLocked(lk, std::move(v), d, clock);
  }

  // Appends a value and wakes one receiver; its sequence number. waker is
  // the hand-off sender's own wake-up, rung when the value is taken.
  uint64_t PushValueLocked(T v, std::condition_variable* waker = nullptr) {
    uint64_t my = ++pushed_;
    items_.push_back(Item{my, std::move(v), waker});
    // One value wakes one receiver; one that gives up at the same moment
    // still takes the value, as its predicate holds.
    if (waiting_receivers_ > 0) recv_cv_.notify_one();
    return my;
  }

  // Removes the value of sequence number my that nobody took.
  void Withdraw(uint64_t my) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == my) {
        items_.erase(it);
        break;
      }
    }
  }

  Status PushLocked(std::unique_lock<std::mutex>& lk, T v, std::optional<Duration> d, Clock& clock) {
    if (cap_ > 0) {
      PushValueLocked(std::move(v));
      return Ok();
    }
    // Hand-off: wait until a receiver took this value, else withdraw it.
    std::condition_variable own;
    uint64_t my = PushValueLocked(std::move(v), &own);
    auto taken = [&] { return items_.empty() || items_.front().seq > my; };
    ++waiting_senders_;
    bool ok = WaitLocked(lk, own, d, clock, [&] { return taken() || closed_; });
    --waiting_senders_;
    if (taken()) return Ok();
    Withdraw(my);
    return Fail(ok ? ErrClosed() : ErrTimeout());
  }

  T PopLocked() {
    Item it = std::move(items_.front());
    items_.pop_front();
    if (it.waker) {
      // A hand-off sender waits for its own value: only it is woken.
      it.waker->notify_all();
    } else if (waiting_senders_ > 0) {
      send_cv_.notify_one();
    }
    return std::move(it.v);
  }

  Result<T> ReceiveWait(std::optional<Duration> d, Clock& clock) {
    std::unique_lock lk(mu_);
    ++waiting_receivers_;
    bool ok = WaitLocked(lk, recv_cv_, d, clock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    if (!items_.empty()) return PopLocked();
    if (!ok) return Fail(ErrTimeout());
    return Fail(ErrClosed());
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;  // values or close, for receivers
  std::condition_variable send_cv_;  // room or close, for bounded senders
  struct Item {
    uint64_t seq;
    T v;
    // A hand-off sender's own wake-up (it waits until the value is taken);
    // rung under mu_, while that sender still waits.
    std::condition_variable* waker;
  };
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  uint64_t pushed_ = 0;          // guarded by mu_
  size_t waiting_receivers_ = 0;  // guarded by mu_
  size_t waiting_senders_ = 0;    // guarded by mu_
};

}  // namespace quillora::base
