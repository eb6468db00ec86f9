// Waiting on several things at once: a waiter owns a Waker that every
// source it watches pokes when it changes; the waiter checks its sources,
// then sleeps until the next poke. Sources: stop signals (SignalWatch) and
// one-value boxes (Box, the result and hand-over queues of capacity 1).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/stop.h"

namespace quillora::transport {

class Waker {
 public:
  // Read before checking the sources; WaitChange(seen) then returns at
  // once when a source changed in between.
  uint64_t Gen() const {
    std::lock_guard lk(mu_);
    return gen_;
  }
  void Notify() {
    std::lock_guard lk(mu_);
    ++gen_;
    cv_.notify_all();
  }
  void WaitChange(uint64_t seen) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gen_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t gen_ = 0;  // guarded by mu_
};
using WakerPtr = std::shared_ptr<Waker>;

// Pokes a waker when the signal closes, while it lives.
class SignalWatch {
 public:
  SignalWatch(const base::StopSignal& s, WakerPtr w) : s_(s), id_(s.OnClose([w] { w->Notify(); })) {}
  ~SignalWatch() { s_.RemoveOnClose(id_); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  const base::StopSignal& s_;
  const uint64_t id_;
};

// A queue of capacity one with close: Put never blocks (it fails when the
// box is full or closed), and every change pokes the watching wakers.
template <typename T>
class Box {
 public:
  bool TryPut(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || v_) return false;
    v_.emplace(std::move(v));
    PokeLocked();
    return true;
  }
  std::optional<T> TryTake() {
    std::lock_guard lk(mu_);
    std::optional<T> out;
    out.swap(v_);
    if (out) PokeLocked();
    return out;
  }
  // True for the call that closed it. A value already in stays takeable.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    PokeLocked();
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Closed and empty: nothing more will come.
  bool Done() const {
    std::lock_guard lk(mu_);
    return closed_ && !v_;
  }
  void Watch(const WakerPtr& w) {
    std::lock_guard lk(mu_);
    wakers_.push_back(w);
  }
  void Unwatch(const WakerPtr& w) {
    std::lock_guard lk(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }

 private:
  void PokeLocked() {
    for (auto& w : wakers_) w->Notify();
  }
  mutable std::mutex mu_;
  std::optional<T> v_;           // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::vector<WakerPtr> wakers_;  // guarded by mu_
};

// Watches a box while it lives.
template <typename T>
class BoxWatch {
 public:
  BoxWatch(Box<T>& b, WakerPtr w) : b_(b), w_(std::move(w)) { b_.Watch(w_); }
  ~BoxWatch() { b_.Unwatch(w_); }
  BoxWatch(const BoxWatch&) = delete;
  BoxWatch& operator=(const BoxWatch&) = delete;

 private:
  Box<T>& b_;
  WakerPtr w_;
};

}  // namespace quillora::transport

namespace quillora::transport {

// Runs fn (on the task that ends the context) when the context ends, while
// it lives.
class OnDone {
 public:
  OnDone(const base::ContextPtr& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx->Done().OnClose(std::move(fn))) {}
  ~OnDone() { ctx_->Done().RemoveOnClose(id_); }
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  base::ContextPtr ctx_;
  const uint64_t id_;
};

// Closes a connection when the context ends, while it lives: a blocked
// read or write of an attempt then ends at once.
class CloseOnDone : public OnDone {
 public:
  CloseOnDone(const base::ContextPtr& ctx, base::ConnPtr c) : OnDone(ctx, [c] { (void)c->Close(); }) {}
};

}  // namespace quillora::transport
