/*
 * A worker thread moves itself into a network namespace and then runs queued jobs one at a time,
 * in the order they were posted. The constructor waits for the thread to report how entering went,
 * so a finished object is already inside.
 */
#include "tests/netlab/nsthread.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/tasknetns.h"
#include "tests/netlab/process.h"

namespace quillora::tests::netlab {

NsThread::NsThread(const std::string& ns) {
  base::TasksFollowNetworkNamespaces();  // tasks started here stay in ns
  std::promise<std::string> entered;
  auto result = entered.get_future();
  thread_ = std::thread([this, ns, &entered] {
    std::string path = "/run/netns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      entered.set_value("open " + path + ": " + std::strerror(errno));
      return;
    }
    int rc = setns(fd, CLONE_NEWNET);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    close(fd);
    if (rc != 0) {
      entered.set_value("setns " + path + ": " + std::strerror(err));
      return;
    }
    entered.set_value("");
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closing_ || !jobs_.empty(); });
        // Closing ends the loop only with the queue empty, so jobs posted earlier still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs unlocked, so a job may post more; a job calling Run on its own NsThread would wait
      // for itself forever.
      job();
    }
  });
  std::string err = result.get();
  if (!err.empty()) {
    thread_.join();
    throw Error(err);
  }
}

NsThread::~NsThread() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void NsThread::Post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

}  // namespace quillora::tests::netlab
