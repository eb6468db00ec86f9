// Waiting for fresh connections to show their kind on one task for all of
// them: a connection that has sent nothing yet costs its descriptor in an
// epoll set, not a thread. Once its first seven bytes are there (left
// unread, for IdentifyConn), it is handed on with its kind; one that ends,
// fails or is still short of them at its deadline is closed here. A flood
// of connections is then accepted and sorted at the pace of a few system
// calls each, and only those that are served get a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "conn/identify.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"

namespace quillora::conn {

class KindWaiter {
 public:
  // Runs for each connection that has shown its kind, with the deadline it
  // was added with: on the waiter's task, or on Add's caller when the
  // bytes were there already. On the waiter's task it must not block,
  // since every other waiting connection waits on it: it starts whatever
  // serves c. On Add's caller it may serve c itself.
  using ShownFunc = std::function<void(base::ConnPtr c, ConnKind kind, base::TimePoint deadline)>;

  // limit: connections waiting at once.
  KindWaiter(size_t limit, ShownFunc shown);
  // Closes.
  ~KindWaiter();
  KindWaiter(const KindWaiter&) = delete;
  KindWaiter& operator=(const KindWaiter&) = delete;

  enum class Added {
    kWaiting,      // the waiter owns c from now on
    kShown,        // c had shown its kind already: handed on before Add returned
    kFull,         // limit connections are waiting already
    kClosed,       // the waiter is closed
    kUnsupported,  // c is no socket connection made by Dial or Accept, or
                   // the waiter could not start: wait on a task of its own
  };
  // Holds c until it shows its kind or deadline passes. Unless the answer is
  // kWaiting, c stays the caller's.
  Added Add(base::ConnPtr c, base::TimePoint deadline);
  size_t Waiting() const;

  // Closes every waiting connection and joins the task. Twice is harmless.
  void Close();

 private:
  struct Entry {
    base::ConnPtr conn;
    int fd = -1;  // conn's descriptor; nobody else reads or closes conn meanwhile
    base::TimePoint deadline;
  };
  void Loop();
  // Sorts out the waiting connection id after an event of the epoll set.
  void Look(uint64_t id, uint32_t events);
  // Removes id from the set and the tables; only the loop does.
  Entry Take(uint64_t id);
  void Wake();

  const size_t limit_;
  const ShownFunc shown_;
  int ep_ = -1;    // the epoll set; -1 when it could not be made
  int wake_ = -1;  // eventfd in the set under id 0: wakes the loop
  mutable std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  bool failed_ = false;  // the loop ended on a failing set; guarded by mu_
  uint64_t next_id_ = 0;                                 // guarded by mu_
  std::map<uint64_t, Entry> waiting_;                    // guarded by mu_
  std::set<std::pair<base::TimePoint, uint64_t>> deadlines_;  // guarded by mu_
  // The deadline the loop sleeps until (max: none); an earlier one wakes it.
  base::TimePoint sleeps_until_ = base::TimePoint::max();  // guarded by mu_
  base::TaskGroup task_;
};

}  // namespace quillora::conn
