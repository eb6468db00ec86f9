// Inside the transfer task manager: the actor's mailbox and requests, the
// one-value replies its callers wait on, and the state only the actor
// touches (job maps, queues, received-file entries, finish-check registry).
#pragma once

#include <array>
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
#include <unordered_map>
#include <variant>
#include <vector>

#include "easyrsync/job.h"
#include "lib/base/queue.h"

namespace quillora::easyrsync {

class RsyncTaskManager;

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
      }
      s_->cv.notify_all();
      s_.reset();
    }
    void Close() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        s_->closed = true;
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
  std::optional<std::set<std::string>> keyMap;
  replyBox<std::vector<RsyncJobPtr>>::sender getJobs;
};
struct rsyncNextJobReq {
  int jobType = 0;
  replyBox<RsyncJobPtr>::sender nextJob;
};
struct funcRequest {
  std::function<void(const base::ContextPtr&)> fn;
};
using actorMsg = std::variant<tickMsg, cancelFinCheckMsg, checkRetMsg, nextJobListReq, fileRecvJobReq,
                              rsyncGetJobReq, rsyncNextJobReq, funcRequest>;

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
  static void checkOneList(RsyncTaskManager& mgr, std::vector<jobFinCheckPtr> batch, int idx);
  static checkRetMsg checkJob(RsyncTaskManager& mgr, const jobFinCheckPtr& entry, base::Duration timeout,
                              std::span<char> buf);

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
  bool post(actorMsg m) {
    if (!live.load(std::memory_order_acquire)) return false;
    return mailbox.Send(std::move(m));
  }

  // The actor task and its handlers.
  void daemon(RsyncTaskManager& m, const base::ContextPtr& ctx);
  void handle(RsyncTaskManager& m, const base::ContextPtr& ctx, actorMsg& msg);
  void doAddJob(RsyncTaskManager& m, const base::ContextPtr& ctx, const RsyncJobPtr& job,
                replyBox<JobError>::sender& reply);
  void doRemoveJob(RsyncJob& job, replyBox<bool>::sender& reply);
  void doGetJobs(rsyncGetJobReq& req);
  void doNextJob(rsyncNextJobReq& req);

  std::atomic<bool> live{false};
  base::Queue<actorMsg> mailbox;
  // Everything below belongs to the actor task.
  std::unordered_map<std::string, RsyncJobPtr> allJobMap;
  std::unordered_map<std::string, RsyncJobPtr> runningJobs;
  std::array<rsyncQueue, kJobTypeCount> rq;
  std::unordered_map<std::string, fileRecvJobPtr> fileRecvJobMap;
  jobFinMap finCheckerMap;
};

}  // namespace quillora::easyrsync
