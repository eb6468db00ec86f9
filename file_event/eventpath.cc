#include "file_event/eventpath.h"

#include <mutex>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::file_event {
namespace {

// The queue, its drain task and the consumer. Built on first use and
// destroyed at exit, which closes the queue and joins the task.
//
// Statics are destroyed in the reverse order of their construction, and the
// task still runs while this one is destroyed: everything process-wide it
// touches (the queue's errors, the clock its waits read) is built before
// this object, so that it is destroyed after it. The consumer is dropped
// before the task is woken, so none of the caller's code runs during exit.
class Drain {
 public:
  Drain() : q_(kEventPathQueueSize) {
    (void)base::ErrClosed();
    (void)base::ErrTimeout();
    (void)base::RealClock();
    task_ = std::thread([this] {
      while (auto p = q_.Receive()) {
        std::lock_guard lk(mu_);
        if (consumer_) consumer_(*p);
      }
    });
  }
  ~Drain() {
    SetConsumer(nullptr);
    q_.Close();
    task_.join();
  }
  base::Queue<std::string>& Queue() { return q_; }
  void SetConsumer(PathConsumer c) {
    std::lock_guard lk(mu_);
    consumer_ = std::move(c);
  }

 private:
  base::Queue<std::string> q_;
  std::mutex mu_;
  PathConsumer consumer_;  // guarded by mu_
  std::thread task_;
};

Drain& TheDrain() {
  static Drain d;
  return d;
}

}  // namespace

base::Queue<std::string>& EventPathCh() { return TheDrain().Queue(); }

void PostEventPath(std::string path) { EventPathCh().Send(std::move(path)); }

void SetEventPathConsumer(PathConsumer consumer) { TheDrain().SetConsumer(std::move(consumer)); }

}  // namespace quillora::file_event
