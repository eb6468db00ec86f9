#include "file_event/eventpath.h"

#include <mutex>
#include <thread>

namespace quillora::file_event {
namespace {

// The queue, its drain task and the consumer. Built on first use and
// destroyed at exit, which closes the queue and joins the task.
class Drain {
 public:
  Drain() : q_(kEventPathQueueSize) {
    task_ = std::thread([this] {
      while (auto p = q_.Receive()) {
        std::lock_guard lk(mu_);
        if (consumer_) consumer_(*p);
      }
    });
  }
  ~Drain() {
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
