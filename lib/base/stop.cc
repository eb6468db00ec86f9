/*
 * Closing moves the registered watchers from watchers_ to firing_ and runs them one at a time in
 * id order, releasing mu_ around each call. A watcher can therefore call back into the signal, and
 * one still in firing_ can be removed before its turn. Waiters and removers share cv_, each with
 * its own condition.
 */
#include "lib/base/stop.h"

namespace quillora::base {

bool StopSignal::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  closed_ = true;
  closer_ = std::this_thread::get_id();
  firing_.swap(watchers_);
  cv_.notify_all();
  while (!firing_.empty()) {
    auto it = firing_.begin();
    running_id_ = it->first;
    auto fn = std::move(it->second);
    firing_.erase(it);
    // A watcher may call RemoveOnClose or Closed, which lock mu_ and would deadlock if it were
    // held here.
    lk.unlock();
    fn();
    lk.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
  return true;
}

bool StopSignal::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void StopSignal::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool StopSignal::WaitFor(Duration d, Clock& clock) const {
  std::unique_lock lk(mu_);
  if (&clock == &RealClock()) return cv_.wait_for(lk, d, [&] { return closed_; });
  bool expired = false;
  lk.unlock();
  auto t = clock.AfterFunc(d, [&] {
    std::lock_guard g(mu_);
    expired = true;
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return closed_ || expired; });
  bool closed = closed_;
  lk.unlock();
  t->Stop();
  return closed;
}

uint64_t StopSignal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      uint64_t id = next_id_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void StopSignal::RemoveOnClose(uint64_t id) const {
  if (id == 0) return;  // OnClose ran the watcher at once: nothing registered
  std::unique_lock lk(mu_);
  watchers_.erase(id);
  firing_.erase(id);
  // Waiting would block this thread on the very watcher it is running.
  if (closer_ == std::this_thread::get_id()) return;  // called from a watcher
  cv_.wait(lk, [&] { return running_id_ != id; });
}

}  // namespace quillora::base
