// Inside the transfer task manager: the actor's mailbox and requests, the
// one-value replies its callers wait on, and the state only the actor
// touches (job maps, queues, received-file entries, finish-check registry).
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "easyrsync/job.h"
#include "lib/base/context.h"

namespace quillora::easyrsync {

class RsyncTaskManager;

// Waits a little for ready() before the caller blocks: while the actor and
// its caller both run, each answers the other within microseconds, and a
// sleep and wake-up would cost far more.
inline constexpr auto kSpin = std::chrono::microseconds(50);
template <typename Pred>
[[gnu::noinline]] bool spinFor(Pred ready) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (true) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (std::chrono::steady_clock::now() > until) break;
  }
  for (int i = 0; i < 4; ++i) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return ready();
}

// A reply of at most one value. The sending end closes it when it is
// dropped without a value, so a request the actor never served (the
// manager ended) releases its waiter.
template <typename T>
class replyBox {
 public:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> v;  // guarded by mu
    bool closed = false;  // guarded by mu
    std::atomic<bool> done{false};  // closed is set (read without the lock)
  };

  class sender {
   public:
    explicit sender(std::shared_ptr<state> s) : s_(std::move(s)) {}
    sender(sender&&) = default;
    sender& operator=(sender&&) = default;
    ~sender() { Close(); }
    void Send(T v) {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->closed) s_->v = std::move(v);
        s_->closed = true;
        s_->done.store(true, std::memory_order_release);
      }
      s_->cv.notify_all();
      s_.reset();
    }
    void Close() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        s_->closed = true;
        s_->done.store(true, std::memory_order_release);
      }
      s_->cv.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<state> s_;
  };

  replyBox() : s_(std::make_shared<state>()) {}
  sender Sender() const { return sender(s_); }
  // The value, or nullopt when the reply was closed without one.
  std::optional<T> Wait() {
    spinFor([&] { return s_->done.load(std::memory_order_acquire); });
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed; });
    return std::move(s_->v);
  }

 private:
  std::shared_ptr<state> s_;
};

// The requests the actor serves.
struct tickMsg {};
struct cancelFinCheckMsg {
  std::string key;
};
struct checkRetMsg {
  jobFinCheckPtr entry;
  JobError outcome;
  bool timedOut = false;  // "task timeout": not decided yet
};
struct nextJobListReq {
  int idx = 0;
  replyBox<std::vector<jobFinCheckPtr>>::sender jobListRet;
};
struct fileRecvJobReq {
  replyBox<std::vector<fileRecvJobPtr>>::sender getJobs;
};
struct rsyncGetJobReq {
  std::string key;
  std::shared_ptr<const std::set<std::string>> keyMap;  // the key-set form when set
  replyBox<std::vector<RsyncJobPtr>>::sender getJobs;
  // When set, also the received-file entries, written before the reply.
  std::vector<fileRecvJobPtr>* recvOut = nullptr;
};
struct rsyncNextJobReq {
  int jobType = 0;
  replyBox<RsyncJobPtr>::sender nextJob;
};
struct funcRequest {
  std::function<void(const base::ContextPtr&)> fn;
};
struct addJobReq {
  RsyncJobPtr job;
  replyBox<JobError>::sender reply;
};
// The end of a job. A worker closing the job it runs asks for its next job
// in the same request (nextType >= 0).
struct removeAnswer {
  bool removed = false;
  bool nextAsked = false;
  RsyncJobPtr next;  // none: the queue was empty and the worker ends
};
struct removeJobReq {
  RsyncJob* job = nullptr;
  int nextType = -1;
  replyBox<removeAnswer>::sender reply;
};
using actorMsg = std::variant<tickMsg, cancelFinCheckMsg, checkRetMsg, nextJobListReq, fileRecvJobReq,
                              rsyncGetJobReq, rsyncNextJobReq, funcRequest, addJobReq, removeJobReq>;

// The actor's mailbox: many senders, one receiver that takes every waiting
// request at once. Senders wait while it is full; closing it releases them.
class actorMailbox {
 public:
  explicit actorMailbox(size_t capacity) : cap_(capacity) {}

  // Waits while full; false once closed.
  template <typename M>
  bool Send(M&& m) {
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.emplace_back(std::forward<M>(m));
    n_.store(q_.size(), std::memory_order_release);
    bool wake = sleeping_;
    lk.unlock();
    if (wake) ready_.notify_one();
    return true;
  }
  // Never waits; false when full or closed.
  template <typename M>
  bool TrySend(M&& m) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.emplace_back(std::forward<M>(m));
    n_.store(q_.size(), std::memory_order_release);
    bool wake = sleeping_;
    lk.unlock();
    if (wake) ready_.notify_one();
    return true;
  }
  // Takes every waiting request into out, waiting for one when there is
  // none; false once closed and empty.
  bool ReceiveAll(std::vector<actorMsg>& out) {
    out.clear();
    spinFor([&] { return n_.load(std::memory_order_acquire) > 0 || closedFlag_.load(std::memory_order_acquire); });
    std::unique_lock lk(mu_);
    while (q_.empty() && !closed_) {
      sleeping_ = true;
      ready_.wait(lk);
      sleeping_ = false;
    }
    if (q_.empty()) return false;
    bool wasFull = q_.size() >= cap_;
    out.swap(q_);
    n_.store(0, std::memory_order_release);
    lk.unlock();
    if (wasFull) space_.notify_all();
    return true;
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      closedFlag_.store(true, std::memory_order_release);
    }
    ready_.notify_all();
    space_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable ready_;  // the receiver waits here
  std::condition_variable space_;  // senders wait here while full
  std::vector<actorMsg> q_;        // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool sleeping_ = false;          // guarded by mu_: the receiver waits on ready_
  std::atomic<size_t> n_{0};
  std::atomic<bool> closedFlag_{false};
};

// The finish-check registry: four lists with growing read time-outs, one
// checker task per list at most. Its map and lists belong to the actor.
class jobFinMap {
 public:
  static constexpr int kLists = 4;
  static constexpr std::array<base::Duration, kLists> kTimeouts = {
      std::chrono::seconds(3), std::chrono::seconds(8), std::chrono::seconds(15), std::chrono::seconds(30)};
  // After this long since the job finished sending, a time-out fails it.
  static constexpr base::Duration kGiveUp = std::chrono::seconds(60);

  // On the actor.
  void add(const jobFinCheckPtr& entry);
  void cancelJob(const std::string& key);
  void checkList(RsyncTaskManager& mgr);
  void doNextJobList(RsyncTaskManager& mgr, nextJobListReq& req);
  void checkDone(RsyncTaskManager& mgr, checkRetMsg& ret);
  // The job of key's entry, or nullptr.
  RsyncJobPtr find(const std::string& key) const;
  const std::unordered_map<std::string, jobFinCheckPtr>& entries() const { return maps_; }

  // On checker tasks.
  struct checkerState;
  static void checkOneList(RsyncTaskManager& mgr, std::vector<jobFinCheckPtr> batch, int idx);
  static checkRetMsg checkJob(RsyncTaskManager& mgr, checkerState& cs, const jobFinCheckPtr& entry,
                              base::Duration timeout, std::span<char> buf);

 private:
  struct jobFinList {
    std::vector<jobFinCheckPtr> list;
    bool running = false;
  };
  std::unordered_map<std::string, jobFinCheckPtr> maps_;
  std::array<jobFinList, kLists> jobLists_;
};

// The state of the actor.
struct managerState {
  static constexpr size_t kMailbox = 512;

  struct rsyncQueue {
    std::deque<RsyncJobPtr> q;
    int running = 0;
    int max = 0;
  };

  managerState() : mailbox(kMailbox) {}

  // Puts a request in the mailbox; false when the manager has not started
  // or has ended (then the mailbox is closed).
  template <typename M>
  bool post(M&& m) {
    if (!live.load(std::memory_order_acquire)) return false;
    return mailbox.Send(std::forward<M>(m));
  }

  // The actor task and its handlers.
  void daemon(RsyncTaskManager& m, const base::ContextPtr& ctx);
  void handle(RsyncTaskManager& m, const base::ContextPtr& ctx, actorMsg& msg);
  void doAddJob(RsyncTaskManager& m, const base::ContextPtr& ctx, addJobReq& req);
  void doRemoveJob(removeJobReq& req);
  void doGetJobs(rsyncGetJobReq& req);
  // The next job of a worker of jobType, or none: then the worker ends and
  // stops counting at once, so that a job added from here on gets a worker.
  RsyncJobPtr nextJob(int jobType);

  std::atomic<bool> live{false};
  actorMailbox mailbox;
  // Everything below belongs to the actor task.
  std::unordered_map<std::string, RsyncJobPtr> allJobMap;
  std::unordered_map<std::string, RsyncJobPtr> runningJobs;
  std::array<rsyncQueue, kJobTypeCount> rq;
  std::unordered_map<std::string, fileRecvJobPtr> fileRecvJobMap;
  jobFinMap finCheckerMap;
};

}  // namespace quillora::easyrsync
