// The backlog of one subscriber: what was routed to it and not yet taken.
// Routing only appends here and never waits; the subscriber's own task
// hands the backlog over as fast as the subscriber takes it. A backlog that
// grows past its limit is replaced by one value that stands for everything
// (the whole folder changed), so a subscriber that never reads costs a
// bounded amount of memory and still learns that it missed something.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace quillora::file_event {

// The default limit of a backlog, in values (paths or events).
inline constexpr size_t kDefaultBacklogLimit = 65536;

template <typename T>
class Backlog : public std::enable_shared_from_this<Backlog<T>> {
 public:
  // Hands over everything pending, in order; false when the subscriber is
  // gone (its done signal fired or ctx ended before it took it).
  using Deliver = std::function<bool(const base::ContextPtr& ctx, std::vector<T> items)>;
  // Hands one value over without waiting; true when the subscriber took it.
  using TryDeliver = std::function<bool(const T& v)>;

  // all: the value that replaces a backlog past limit. With tryDeliver, a
  // value pushed while nothing is pending or being handed over goes to the
  // subscriber at once on the pushing task, when it has room: the common
  // case then costs no wake-up of the hand-over task.
  Backlog(size_t limit, T all, Deliver deliver, TryDeliver tryDeliver = nullptr)
      : limit_(limit == 0 ? 1 : limit),
        all_(std::move(all)),
        deliver_(std::move(deliver)),
        try_deliver_(std::move(tryDeliver)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }

  // Starts the hand-over task on tasks. It ends when Stop is called, or
  // when done fires (or a hand-over finds the subscriber gone): then gone
  // is called once, on that task.
  void Start(base::TaskGroup& tasks, std::shared_ptr<const base::StopSignal> done, std::function<void()> gone) {
    auto self = this->shared_from_this();
    done_ = std::move(done);
    gone_ = std::move(gone);
    if (done_) {
      // A hand-over in progress ends too: ctx_ is what it waits on.
      done_id_ = done_->OnClose([self] {
        {
          std::lock_guard lk(self->mu_);
          self->cv_.notify_all();
        }
        self->cancel_();
      });
    }
    tasks.Go([self] { self->Run(); });
  }

  // Appends v; never waits.
  void Push(T v) {
    std::lock_guard lk(mu_);
    if (stopped_ || all_pending_) return;
    // Order holds: nothing older is pending or on its way.
    if (try_deliver_ && items_.empty() && !handing_over_ && !DoneFired() && try_deliver_(v)) return;
    if (items_.size() >= limit_) {
      items_.clear();
      items_.push_back(all_);
      all_pending_ = true;
    } else {
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }

  // Appends every value at once (a batch is handed over whole, possibly
  // joined to what is pending); never waits.
  void PushAll(const std::vector<T>& vs) {
    std::lock_guard lk(mu_);
    for (const auto& v : vs) {
      if (stopped_ || all_pending_) return;
      if (items_.size() >= limit_) {
        items_.clear();
        items_.push_back(all_);
        all_pending_ = true;
      } else {
        items_.push_back(v);
      }
    }
    cv_.notify_all();
  }

  // Ends the task (a hand-over in progress is abandoned); gone is not
  // called. Does not wait.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      items_.clear();
      cv_.notify_all();
    }
    cancel_();
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  bool DoneFired() const { return done_ && done_->Closed(); }

  void Run() {
    for (;;) {
      std::vector<T> batch;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || !items_.empty() || DoneFired(); });
        if (stopped_) break;
        if (DoneFired()) {
          lk.unlock();
          Gone();
          break;
        }
        batch.swap(items_);
        all_pending_ = false;
        handing_over_ = true;
      }
      if (!deliver_(ctx_, std::move(batch))) {
        Gone();
        break;
      }
      std::lock_guard lk(mu_);
      handing_over_ = false;
    }
    if (done_) done_->RemoveOnClose(done_id_);
  }

  void Gone() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      items_.clear();
    }
    if (gone_) gone_();
  }

  const size_t limit_;
  const T all_;
  const Deliver deliver_;
  const TryDeliver try_deliver_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<const base::StopSignal> done_;
  uint64_t done_id_ = 0;
  std::function<void()> gone_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<T> items_;
  bool all_pending_ = false;  // items_ is the one value `all_`
  bool handing_over_ = false;  // the task is handing a batch over
  bool stopped_ = false;
};

}  // namespace quillora::file_event
