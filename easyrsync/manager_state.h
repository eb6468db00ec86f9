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
    // On a busy machine the task this one waits for may need the processor.
    std::this_thread::yield();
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
    std::optional<T> v;             // written by the one sender before done
    std::atomic<uint32_t> done{0};  // 1 once sent or closed
  };

  class sender {
   public:
    explicit sender(std::shared_ptr<state> s) : s_(std::move(s)) {}
    sender(sender&&) = default;
    sender& operator=(sender&&) = default;
    ~sender() { Close(); }
    void Send(T v) {
      if (!s_) return;
      s_->v = std::move(v);
      Close();
    }
    void Close() {
      if (!s_) return;
      // Sequentially consistent: notify reads the count of waiters without a
      // fence of its own, and a weaker store could pass that read.
      s_->done.store(1, std::memory_order_seq_cst);
      s_->done.notify_all();
      s_.reset();
    }

   private:
    std::shared_ptr<state> s_;
  };

  replyBox() : s_(std::make_shared<state>()) {}
  // The one sending end.
  sender Sender() const { return sender(s_); }
  // The value, or nullopt when the reply was closed without one.
  std::optional<T> Wait() {
    spinFor([&] { return s_->done.load(std::memory_order_acquire) != 0; });
    while (s_->done.load(std::memory_order_acquire) == 0) s_->done.wait(0, std::memory_order_acquire);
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
// request at once. Senders push onto a lock-free list; the receiver takes
// the whole list with one exchange. Senders wait while it holds its
// capacity; closing it releases them, and later sends fail.
class actorMailbox {
 public:
  explicit actorMailbox(size_t capacity) : cap_(capacity) {}
  ~actorMailbox() { drop(head_.exchange(nullptr)); }

  // Waits while full; false once closed.
  template <typename M>
  bool Send(M&& m) {
    while (n_.load() >= cap_) {
      uint32_t s = space_.load(std::memory_order_acquire);
      if (closed()) return false;
      waitingSenders_.fetch_add(1);
      if (n_.load() >= cap_ && !closed()) space_.wait(s);
      waitingSenders_.fetch_sub(1);
    }
    return push(std::forward<M>(m));
  }
  // Never waits; false when full or closed.
  template <typename M>
  bool TrySend(M&& m) {
    if (n_.load() >= cap_) return false;
    return push(std::forward<M>(m));
  }
  // Takes every waiting request into out, in the order each sender sent
  // them, waiting for one when there is none; false once closed and empty.
  bool ReceiveAll(std::vector<actorMsg>& out) {
    out.clear();
    spinFor([&] { return head_.load(std::memory_order_acquire) != nullptr; });
    while (true) {
      node* h = head_.load(std::memory_order_acquire);
      while (h != nullptr) {
        if (h == closedMark()) return false;
        if (head_.compare_exchange_weak(h, nullptr, std::memory_order_acq_rel, std::memory_order_acquire)) {
          take(h, out);
          return true;
        }
      }
      uint32_t s = seq_.load(std::memory_order_seq_cst);
      sleeping_.store(true, std::memory_order_seq_cst);
      if (head_.load(std::memory_order_seq_cst) == nullptr) seq_.wait(s, std::memory_order_seq_cst);
      sleeping_.store(false, std::memory_order_seq_cst);
    }
  }
  // Later sends fail, and what was sent but not taken is dropped, which
  // closes the replies it carries.
  void Close() {
    node* h = head_.exchange(closedMark(), std::memory_order_acq_rel);
    if (h == closedMark()) return;
    drop(h);
    seq_.fetch_add(1);
    seq_.notify_all();
    space_.fetch_add(1);
    space_.notify_all();
  }

 private:
  struct node {
    actorMsg msg;
    node* next = nullptr;
  };
  static node* closedMark() { return reinterpret_cast<node*>(uintptr_t{1}); }
  bool closed() const { return head_.load(std::memory_order_acquire) == closedMark(); }

  template <typename M>
  bool push(M&& m) {
    auto* x = new node{actorMsg(std::forward<M>(m))};
    // Counted before it is visible: the receiver may take the node at once,
    // and counting after would let its subtraction run first and wrap n_,
    // which parks senders with nobody left to wake them.
    n_.fetch_add(1);
    node* h = head_.load(std::memory_order_relaxed);
    do {
      if (h == closedMark()) {
        n_.fetch_sub(1);
        delete x;
        return false;
      }
      x->next = h;
    } while (!head_.compare_exchange_weak(h, x, std::memory_order_seq_cst, std::memory_order_relaxed));
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) seq_.notify_one();
    return true;
  }
  void take(node* h, std::vector<actorMsg>& out) {
    size_t k = 0;
    node* rev = nullptr;  // the list is newest first: reverse it
    while (h != nullptr) {
      node* next = h->next;
      h->next = rev;
      rev = h;
      h = next;
      ++k;
    }
    out.reserve(k);
    while (rev != nullptr) {
      out.push_back(std::move(rev->msg));
      node* next = rev->next;
      delete rev;
      rev = next;
    }
    n_.fetch_sub(k);
    if (waitingSenders_.load() > 0) {
      space_.fetch_add(1);
      space_.notify_all();
    }
  }
  static void drop(node* h) {
    while (h != nullptr && h != closedMark()) {
      node* next = h->next;
      delete h;
      h = next;
    }
  }

  const size_t cap_;
  std::atomic<node*> head_{nullptr};
  std::atomic<size_t> n_{0};              // requests sent and not yet taken
  std::atomic<uint32_t> seq_{0};          // bumped by every send: the receiver waits on it
  std::atomic<bool> sleeping_{false};     // the receiver waits on seq_
  std::atomic<uint32_t> space_{0};        // bumped when room is made: full senders wait on it
  std::atomic<int> waitingSenders_{0};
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
