#include "lib/base/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/stop.h"
#include "lib/base/task_testing.h"
#include "lib/base/tasknetns.h"

namespace quillora::base {
namespace {

using namespace std::chrono_literals;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::set<pid_t> ThreadsNow() {
  std::set<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// Bounded: false when cond is still not true after the limit.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs fn as a task of a group of its own and waits for it.
template <typename F>
void RunTask(F&& fn) {
  TaskGroup g;
  g.Go(std::forward<F>(fn));
  g.Wait();
}

class TaskPool : public ::testing::Test {
 protected:
  // Parked threads wait long here, so that no test depends on how soon it
  // takes the next task.
  void SetUp() override { SetParkedIdleForTest(std::chrono::minutes(10)); }
  void TearDown() override { SetParkedIdleForTest(1s); }
};

TEST_F(TaskPool, AFinishedTasksThreadTakesTheNextTask) {
  pid_t first = 0;
  RunTask([&] { first = Tid(); });
  ASSERT_TRUE(Eventually([] { return ParkedThreadsForTest() >= 1; })) << "the task's thread never parked";
  const auto before = ThreadsNow();
  ASSERT_TRUE(before.count(first)) << "the parked thread is gone";
  for (int i = 0; i < 20; i++) {
    pid_t tid = 0;
    RunTask([&] { tid = Tid(); });
    EXPECT_TRUE(before.count(tid)) << "task " << i << " ran on a new thread";
    ASSERT_TRUE(Eventually([] { return ParkedThreadsForTest() >= 1; }));
  }
}

// What a new thread inherits from its starter, and a reused one must match.
struct Trait {
  const char* name;
  std::function<std::string()> apply;  // on the starting thread; "" or why it cannot
  std::function<std::string()> read;
};

std::string BlockedSignals() {
  sigset_t s;
  sigemptyset(&s);
  pthread_sigmask(SIG_BLOCK, nullptr, &s);
  std::string out;
  for (int sig = 1; sig < 32; sig++) out += sigismember(&s, sig) ? '1' : '0';
  return out;
}

std::string NetNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return "?";
  return std::to_string(st.st_ino);
}

const Trait kTraits[] = {
    {"signal mask",
     [] {
       sigset_t s;
       sigemptyset(&s);
       sigaddset(&s, SIGUSR2);
       pthread_sigmask(SIG_BLOCK, &s, nullptr);
       return std::string();
     },
     BlockedSignals},
    {"niceness",
     [] { return ::setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 3) == 0 ? "" : std::string("setpriority"); },
     [] { return std::to_string(getpriority(PRIO_PROCESS, 0)); }},
    {"network namespace",
     [] {
       if (geteuid() != 0) return std::string("needs root for a network namespace");
       TasksFollowNetworkNamespaces();
       return ::unshare(CLONE_NEWNET) == 0 ? "" : std::string("unshare: ") + std::strerror(errno);
     },
     NetNamespace},
};

TEST_F(TaskPool, ATaskRunsWithItsStartersTraitsWhereverParkedThreadsCameFrom) {
  for (const Trait& t : kTraits) {
    SCOPED_TRACE(t.name);
    // Threads like this one are parked.
    RunTask([] {});
    ASSERT_TRUE(Eventually([] { return ParkedThreadsForTest() >= 1; }));
    const std::string plain = t.read();

    // A starter with the trait changed gets a thread with it too.
    std::string skip, starter, task;
    std::thread other([&] {
      skip = t.apply();
      if (!skip.empty()) return;
      starter = t.read();
      RunTask([&] { task = t.read(); });
    });
    other.join();
    if (!skip.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", t.name, skip.c_str());
      continue;
    }
    EXPECT_NE(starter, plain) << "the trait did not change";
    EXPECT_EQ(task, starter);

    // A task that changes its own thread leaves it to starters like the
    // changed thread only.
    RunTask([&] { ASSERT_EQ(t.apply(), ""); });
    for (int i = 0; i < 5; i++) {
      std::string later;
      RunTask([&] { later = t.read(); });
      EXPECT_EQ(later, plain) << "run " << i;
    }
  }
}

TEST_F(TaskPool, WaitInsideATaskWaitsForTheOthersOnly) {
  TaskGroup g;
  StopSignal release, checked;
  std::atomic<bool> other_done{false}, saw_other_done{false};
  g.Go([&] {
    release.Wait();
    other_done = true;
  });
  // A task waiting for its group leaves it (it cannot join itself): it
  // says itself when it is through.
  g.Go([&] {
    g.Wait();
    saw_other_done = other_done.load();
    checked.Close();
  });
  release.Close();
  ASSERT_TRUE(checked.WaitFor(20s)) << "the inner Wait never returned";
  g.Wait();
  EXPECT_TRUE(saw_other_done) << "Wait inside a task returned before the group's other task ended";
  EXPECT_EQ(g.Running(), 0u);
}

TEST_F(TaskPool, WaitsAndStartsFromManyThreadsAtOnce) {
  TaskGroup g;
  std::atomic<int> n{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < 4; s++) {
    starters.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        g.Go([&] { n++; });
        if (i % 10 == 0) g.Wait();
      }
    });
  }
  for (auto& t : starters) t.join();
  g.Wait();
  EXPECT_EQ(n, 800);
  EXPECT_EQ(g.Running(), 0u);
}

TEST_F(TaskPool, AForkedChildStartsTasksWithoutItsParentsParkedThreads) {
  RunTask([] {});
  ASSERT_TRUE(Eventually([] { return ParkedThreadsForTest() >= 1; }));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ParkedThreadsForTest() != 0) ::_exit(2);
    std::atomic<int> n{0};
    {
      TaskGroup g;
      for (int i = 0; i < 3; i++) g.Go([&] { n++; });
    }
    ::_exit(n == 3 ? 0 : 3);
  }
  int status = 0;
  bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child's tasks never ran (handed to threads it does not have?)";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: parked threads inherited; 3: tasks lost";
}

TEST_F(TaskPool, IdleThreadsEndAndAtMost256Park) {
  {
    TaskGroup g;
    StopSignal release;
    for (int i = 0; i < 300; i++) g.Go([&] { release.Wait(); });
    release.Close();
  }
  ASSERT_TRUE(Eventually([] { return ParkedThreadsForTest() == 256; }))
      << "parked: " << ParkedThreadsForTest();
  const size_t threads = ThreadsNow().size();
  SetParkedIdleForTest(10ms);
  ASSERT_TRUE(Eventually([] { return ParkedThreadsForTest() == 0; })) << "parked: " << ParkedThreadsForTest();
  // The idle threads are joined as the next task starts.
  RunTask([] {});
  ASSERT_TRUE(Eventually([&] { return ThreadsNow().size() + 200 < threads; }))
      << ThreadsNow().size() << " threads of " << threads;
}

}  // namespace
}  // namespace quillora::base
