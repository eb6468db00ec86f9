#include "lib/base/task.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <system_error>

#include "lib/base/condvar.h"
#include "lib/base/task_testing.h"
#include "lib/base/tasknetns.h"

namespace quillora::base {

// Tasks run on pooled threads. Starting a thread (its stack mapping, the
// clone, the first scheduling) costs far more than most short tasks do,
// so a thread whose task has ended parks for a while and takes the next
// task whose starter it resembles: a new thread would have inherited the
// starter's signal mask, niceness and (when anyone moves between them)
// network namespace, and a parked one is reused only where those match.
//
// Once the process has begun to exit, no pooled thread ends: see
// BeginExit.

namespace {
namespace taskpool {

constexpr size_t kMaxParked = 256;
std::atomic<int64_t> idle_ms{1000};  // a parked thread's wait for a task

// What a thread inherits from the thread that starts it and a task may
// rely on.
struct Traits {
  sigset_t mask;
  int nice = 0;
  dev_t ns_dev = 0;  // network namespace; 0 while nobody switches them
  ino_t ns_ino = 0;

  bool operator==(const Traits& o) const {
    return nice == o.nice && ns_dev == o.ns_dev && ns_ino == o.ns_ino && std::memcmp(&mask, &o.mask, sizeof mask) == 0;
  }
};

std::atomic<bool> follow_netns{false};

Traits CurrentTraits() {
  Traits t;
  std::memset(&t.mask, 0, sizeof t.mask);  // the kernel fills only its part
  pthread_sigmask(SIG_BLOCK, nullptr, &t.mask);
  t.nice = getpriority(PRIO_PROCESS, 0);  // per thread on Linux
  if (follow_netns.load(std::memory_order_acquire)) {
    struct stat st;
    if (::stat("/proc/thread-self/ns/net", &st) == 0) {
      t.ns_dev = st.st_dev;
      t.ns_ino = st.st_ino;
    } else {
      t.ns_dev = static_cast<dev_t>(-1);  // unknown: matches nothing parked
      t.ns_ino = static_cast<ino_t>(-1);
    }
  }
  return t;
}

// Held by its thread and, while it hands a task over, by the starter, so
// that the starter can ring the worker after letting go of its lock.
struct Worker {
  std::mutex mu;
  CondVar cv;
  std::function<void()> job;  // the next task; guarded by mu
  std::thread thread;         // set by its starter; guarded by mu
  Traits traits;              // while parked; guarded by the pool's mu
};

struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> parked;  // most recently parked last; guarded by mu
  // Threads that left the pool, joined by the next task start; guarded
  // by mu.
  std::vector<std::thread> ended;
  bool closed = false;  // exit has begun: no thread ends any more; guarded by mu
  // In a forked child: what stood for the parent's threads, kept (never
  // joined, never freed) so that none of it counts as leaked.
  std::vector<std::shared_ptr<Worker>> forgotten;
  std::vector<std::thread> forgotten_threads;
  // Raised once exit has begun; taken shared while a task's end frees its
  // OpenSSL state, so that OpenSSL's clean-up (which runs BeginExit
  // first) never runs beside one.
  std::shared_mutex exit_mu;
  bool exiting = false;  // guarded by exit_mu
};

void Shutdown();
void BeginExit();

Pool& ThePool() {
  // Never destroyed: tasks that are never joined may still end after exit
  // has begun.
  static Pool* p = [] {
    auto* pool = new Pool;
    pthread_atfork([] { ThePool().mu.lock(); }, [] { ThePool().mu.unlock(); },
                   [] {
                     // The parked threads were not copied into the child.
                     Pool& q = ThePool();
                     q.forgotten.insert(q.forgotten.end(), q.parked.begin(), q.parked.end());
                     q.parked.clear();
                     for (auto& t : q.ended) q.forgotten_threads.push_back(std::move(t));
                     q.ended.clear();
                     q.mu.unlock();
                   });
    std::atexit(Shutdown);
    // OpenSSL's exit clean-up may come before ours (it registers when it
    // is first used): it runs this first, before it lets go of the
    // threads' state. Looked up, not linked: the foundation does not
    // depend on OpenSSL.
    using AtExitFn = int (*)(void (*)());
    if (auto at = reinterpret_cast<AtExitFn>(dlsym(RTLD_DEFAULT, "OPENSSL_atexit"))) at(BeginExit);
    return pool;
  }();
  return *p;
}

void JoinAll(std::vector<std::thread>& ts) {
  for (auto& t : ts) t.join();
  ts.clear();
}

// A task may leave per-thread state in OpenSSL (its error queue, its
// random generators), which OpenSSL frees as its thread ends. A pooled
// thread outlives its task: the state is freed as the task ends, before
// anyone learns that it has, so that a process that joins its tasks and
// exits leaves none behind. Once exit has begun OpenSSL may have let go
// of it already: the thread keeps it, and since no thread ends from then
// on, it stays held. Looked up, not linked.
void ForgetThreadState() {
  using StopFn = void (*)();
  static const StopFn stop = reinterpret_cast<StopFn>(dlsym(RTLD_DEFAULT, "OPENSSL_thread_stop"));
  if (!stop) return;
  Pool& pool = ThePool();
  std::shared_lock lk(pool.exit_mu);
  if (!pool.exiting) stop();
}

// Parks the worker until the next task is handed to it. False when it
// should end instead: the idle time passed or the pool is full. Once exit
// has begun it waits for a task for good.
bool Park(const std::shared_ptr<Worker>& w) {
  Pool& pool = ThePool();
  Traits t = CurrentTraits();
  {
    std::lock_guard lk(pool.mu);
    if (!pool.closed && pool.parked.size() >= kMaxParked) return false;
    w->traits = t;
    pool.parked.push_back(w);
  }
  std::unique_lock lk(w->mu);
  const auto since = std::chrono::steady_clock::now();
  while (!w->job) {
    // Read again at each wake: a test may shorten it.
    const auto until = since + std::chrono::milliseconds(idle_ms.load(std::memory_order_relaxed));
    if (std::chrono::steady_clock::now() >= until) break;
    w->cv.wait_until(lk, until);
  }
  if (w->job) return true;
  lk.unlock();
  {
    std::lock_guard plk(pool.mu);
    if (!pool.closed) {
      for (auto it = pool.parked.begin(); it != pool.parked.end(); ++it) {
        if (*it == w) {
          pool.parked.erase(it);
          return false;
        }
      }
    }
  }
  // Taken from the list meanwhile (a task is on its way), or exit has
  // begun.
  lk.lock();
  w->cv.wait(lk, [&w] { return w->job != nullptr; });
  return true;
}

void WorkerMain(std::shared_ptr<Worker> w) {
  do {
    std::function<void()> job;
    {
      std::lock_guard lk(w->mu);
      job = std::move(w->job);
      w->job = nullptr;
    }
    job();
  } while (Park(w));
  std::thread self;
  {
    std::lock_guard lk(w->mu);
    self = std::move(w->thread);
  }
  w.reset();
  if (self.joinable()) {
    Pool& pool = ThePool();
    std::lock_guard lk(pool.mu);
    pool.ended.push_back(std::move(self));
  }
}

// Runs job on a parked thread like the caller, or on a new one. Throws
// std::system_error when no thread can be made.
void Start(std::function<void()> job) {
  Pool& pool = ThePool();
  const Traits want = CurrentTraits();
  std::shared_ptr<Worker> w;
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(pool.mu);
    ended.swap(pool.ended);
    for (size_t i = pool.parked.size(); i-- > 0;) {
      if (pool.parked[i]->traits == want) {
        w = std::move(pool.parked[i]);
        pool.parked.erase(pool.parked.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  JoinAll(ended);
  if (w) {
    {
      std::lock_guard lk(w->mu);
      w->job = std::move(job);
    }
    // Rung after the lock is let go: a worker woken under it would only
    // block on the lock again, one more switch for each task started.
    w->cv.notify_one();
    return;
  }
  w = std::make_shared<Worker>();
  w->job = std::move(job);
  std::unique_lock lk(w->mu);  // the thread takes its job once it is known
  w->thread = std::thread(WorkerMain, w);
}

// From here on no pooled thread ends: a parked one waits for a task for
// good, and one whose task ends parks. Its thread-local state (what a
// task still running at exit left in OpenSSL, whose clean-up no longer
// frees it) stays held by a live thread until the process is gone, and no
// thread-local destructor runs beside the static ones. Run by whichever
// exit clean-up comes first, ours or OpenSSL's.
void BeginExit() {
  Pool& pool = ThePool();
  {
    std::lock_guard lk(pool.exit_mu);
    pool.exiting = true;
  }
  std::lock_guard lk(pool.mu);
  pool.closed = true;
}

// At exit, threads that have already left the pool are joined.
void Shutdown() {
  BeginExit();
  Pool& pool = ThePool();
  std::vector<std::thread> ended;
  {
    std::lock_guard lk(pool.mu);
    ended.swap(pool.ended);
  }
  JoinAll(ended);
}

// The task running on this thread, so that Wait can leave it out.
thread_local const void* t_group = nullptr;
thread_local uint64_t t_task = 0;

// Wakes the waits of groups whose tasks end. Shared by groups (by the
// group's address), so that a group carries no waiting state of its own.
constexpr size_t kEndStripes = 64;
std::condition_variable_any& EndSignal(const void* group) {
  static auto* cvs = new std::array<std::condition_variable_any, kEndStripes>;
  return (*cvs)[(reinterpret_cast<uintptr_t>(group) >> 6) % kEndStripes];
}

std::atomic<int> failing_starts{0};

void CheckThreadStart() {
  int n = failing_starts.load();
  while (n > 0) {
    if (failing_starts.compare_exchange_weak(n, n - 1)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }
}

}  // namespace taskpool
}  // namespace

void TasksFollowNetworkNamespaces() { taskpool::follow_netns.store(true, std::memory_order_release); }

void FailThreadStartsForTest(int n) { taskpool::failing_starts.store(n); }

size_t ParkedThreadsForTest() {
  auto& pool = taskpool::ThePool();
  std::lock_guard lk(pool.mu);
  return pool.parked.size();
}

void SetParkedIdleForTest(std::chrono::milliseconds idle) {
  taskpool::idle_ms.store(idle.count());
  auto& pool = taskpool::ThePool();
  std::lock_guard lk(pool.mu);
  for (const auto& w : pool.parked) {
    std::lock_guard wlk(w->mu);
    w->cv.notify_one();
  }
}

void TaskGroup::ReapLocked(State& s, std::vector<std::thread>& out) {
  (void)out;  // tasks run on pooled threads: nothing of theirs to join
  for (uint64_t id : s.done) s.tasks.erase(id);
  s.done.clear();
}

void TaskGroup::Go(std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    std::vector<std::thread> none;
    ReapLocked(*s_, none);
    id = s_->next_id++;
    s_->tasks.emplace(id, std::thread());
  }
  try {
    taskpool::CheckThreadStart();
    taskpool::Start([s = s_, id, fn = std::move(fn)]() mutable {
      taskpool::t_group = s.get();
      taskpool::t_task = id;
      fn();
      fn = nullptr;  // what it held may end the group's owner
      taskpool::ForgetThreadState();
      taskpool::t_group = nullptr;
      {
        std::lock_guard lk(s->mu);
        s->done.push_back(id);
      }
      taskpool::EndSignal(s.get()).notify_all();
    });
  } catch (...) {
    {
      std::lock_guard lk(s_->mu);
      s_->tasks.erase(id);
    }
    taskpool::EndSignal(s_.get()).notify_all();
    throw;
  }
}

void TaskGroup::Wait() {
  std::unique_lock lk(s_->mu);
  // The caller is one of the tasks, at its end: it cannot wait for itself.
  if (taskpool::t_group == s_.get()) s_->tasks.erase(taskpool::t_task);
  auto& ended = taskpool::EndSignal(s_.get());
  while (true) {
    std::vector<std::thread> none;
    ReapLocked(*s_, none);
    if (s_->tasks.empty()) return;
    ended.wait(lk);
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  size_t finished = 0;
  for (uint64_t id : s_->done) finished += s_->tasks.count(id);
  return s_->tasks.size() - finished;
}

}  // namespace quillora::base
