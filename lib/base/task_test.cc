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
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>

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

// What a task leaves in OpenSSL's per-thread state (its error queue) must
// be freed, or stay held by a live thread, whenever the process exits:
// after the task was joined, or while it still runs and ends during the
// exit's clean-ups. Each case runs in a new process of this program (a
// fork would inherit this one's OpenSSL state of threads it does not
// have) that exits with the case's tasks in place, and LeakSanitizer
// judges it at that exit.

constexpr const char* kExitCaseEnv = "QUILLORA_TASK_EXIT_CASE";
constexpr int kExitTasks = 16;

void TouchErrorQueue() {
  ERR_raise_data(ERR_LIB_SYS, ENOENT, "task %d", 1);
  ERR_clear_error();
}

// The tasks still running as exit begins, and their threads; held for
// the process's life.
StopSignal* g_release = nullptr;
TaskGroup* g_running = nullptr;
std::atomic<pid_t> g_tids[kExitTasks];

// Registered before OpenSSL and the pool register theirs, so it runs
// after both clean-ups: the tasks end there, and their threads either
// end (taking whatever was left to them) or park.
void EndRunningTasksAtExit() {
  g_release->Close();
  g_running->Wait();
  const bool settled = Eventually([] {
    if (ParkedThreadsForTest() >= static_cast<size_t>(kExitTasks)) return true;
    const auto alive = ThreadsNow();
    for (const auto& t : g_tids) {
      if (alive.count(t.load())) return false;
    }
    return true;
  });
  if (!settled) ::_exit(4);
}

[[noreturn]] void RunExitCase(const std::string& name) {
  if (name == "joined") {
    // On one CPU the waiter woken by the last task tends to run before
    // that task's thread has finished, which is where its state was
    // left behind.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    TaskGroup g;
    for (int i = 0; i < kExitTasks; i++) g.Go(TouchErrorQueue);
    g.Wait();
    std::exit(0);
  }
  // "running, OpenSSL first" / "running, tasks first": which of the two
  // sets up (and so registers its exit clean-up) first.
  std::atexit(EndRunningTasksAtExit);
  if (name == "running, OpenSSL first") {
    OPENSSL_init_crypto(0, nullptr);
    RunTask([] {});
  } else if (name == "running, tasks first") {
    RunTask([] {});
    OPENSSL_init_crypto(0, nullptr);
  } else {
    std::_Exit(2);
  }
  g_release = new StopSignal;
  g_running = new TaskGroup;
  std::atomic<int> touched{0};
  for (int i = 0; i < kExitTasks; i++) {
    g_running->Go([i, &touched] {
      g_tids[i] = Tid();
      TouchErrorQueue();
      touched++;
      g_release->Wait();
    });
  }
  if (!Eventually([&] { return touched.load() == kExitTasks; })) std::_Exit(3);
  std::exit(0);
}

// Before the tests' main: a child asked for a case runs only that.
const bool kExitCaseRan = [] {
  if (const char* c = std::getenv(kExitCaseEnv)) RunExitCase(c);
  return false;
}();

struct ChildRun {
  int status = -1;
  std::string output;
  bool timedOut = false;
};

ChildRun RunExitChild(const std::string& name) {
  ChildRun r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::setenv(kExitCaseEnv, name.c_str(), 1);
    ::execl("/proc/self/exe", "task_exit_case", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  const auto end = std::chrono::steady_clock::now() + 60s;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (r.timedOut) ::kill(pid, SIGKILL);
  ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace
}  // namespace quillora::base

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace quillora::base {
namespace {

TEST(TaskExit, WhatATaskLeftInOpenSSLIsFreedOrHeldByALiveThreadAtExit) {
  if (!__lsan_do_recoverable_leak_check) GTEST_SKIP() << "needs LeakSanitizer (the test build)";
  struct Case {
    const char* name;
    int runs;  // the joined case is a race: tried several times
  };
  for (const Case c : {Case{"joined", 10}, Case{"running, OpenSSL first", 2}, Case{"running, tasks first", 2}}) {
    for (int i = 0; i < c.runs; i++) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(i));
      ChildRun r = RunExitChild(c.name);
      ASSERT_FALSE(r.timedOut) << "the child did not end within 60 s:\n" << r.output;
      ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << "3: tasks never ran; 4: their threads neither parked nor ended\n"
                                          << r.output;
      EXPECT_EQ(r.output.find("LeakSanitizer"), std::string::npos) << r.output;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quillora::base
