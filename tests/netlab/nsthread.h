// A task that lives inside a network namespace. Sockets opened by the work
// it runs belong to that namespace for good (they may then be used from any
// task), and tasks started from that work are inside the namespace too, so
// in-process fixtures and components under test can serve and dial from any
// namespace of the lab.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace quillora::tests::netlab {

class NsThread {
 public:
  // Enters /run/netns/<ns>; throws netlab::Error when it cannot.
  explicit NsThread(const std::string& ns);
  ~NsThread();
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  // Runs fn inside the namespace and answers its result; an exception of
  // fn comes out here.
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto done = task.get_future();
    Post([&task] { task(); });
    return done.get();
  }

 private:
  void Post(std::function<void()> job);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  std::thread thread_;
};

}  // namespace quillora::tests::netlab
