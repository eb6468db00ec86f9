// The keeper: the service manager of ours where systemd does not run.
//
// The state folder holds, per service: "<name>.json" (the definition),
// "<name>.lock" (held by the live keeper: the service runs while someone
// holds it), "<name>.pid" (the keeper), "<name>.child" (the body now
// running) and "<name>.out" (the keeper's lines and the body's output,
// emptied at each start).
//
// "start" forks a keeper that leaves the caller's session and process
// group, takes the lock and runs the body, starting it again whenever it
// exits, until SIGTERM: then it stops the body (SIGTERM, SIGKILL after the
// stop limit) and exits. The keeper is a copy of a process that may have
// had other tasks, so after the fork it makes only system calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "platform/service/service_internal.h"
#include "platform/service/trust.h"

namespace quillora::platform::service {

namespace {

using namespace std::chrono_literals;

// The service as kept in "<name>.json". Start() works from this file and not from the Config in
// memory, so what runs is what was installed.
struct Definition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;
  std::vector<std::string> Arguments;
  std::map<std::string, std::string> Env;
  int64_t LimitNOFILE = 0;
  static constexpr auto JsonFields() {
    return std::tuple(base::JsonField("name", &Definition::Name), base::JsonField("displayName", &Definition::DisplayName),
                      base::JsonField("description", &Definition::Description),
                      base::JsonField("executable", &Definition::Executable),
                      base::JsonField("arguments", &Definition::Arguments), base::JsonField("env", &Definition::Env),
                      base::JsonField("limitNOFILE", &Definition::LimitNOFILE, base::kOmitEmpty));
  }
};

// Everything the keeper needs, made before the fork.
struct Plan {
  std::string exe;
  std::vector<std::string> argv_text, env_text;
  // Pointers into the strings of argv_text and env_text, each list ended by a null. The texts must
  // be complete before these are filled, and a copy of a Plan would still point into the first
  // one.
  std::vector<char*> argv, envp;
  std::string lock, pid, child, out;
  // Zero leaves the descriptor limit as it is.
  int64_t nofile = 0;
  timespec restart_delay{};
  timespec stop_limit{};
};

// 1.5 seconds becomes {1, 500000000}; a negative duration counts as zero.
timespec ToTimespec(base::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// --- after the fork: system calls only ---

void Put(int fd, const char* s) { (void)!::write(fd, s, ::strlen(s)); }

// Fills the buffer from its end, the lowest digit first, so 42 is written as '2' and then '4'
// before it. The buffer is on the stack because nothing may be allocated after the fork.
void PutNumber(int fd, long long v) {
  char buf[24];
  int i = sizeof buf;
  bool neg = v < 0;
  unsigned long long u = neg ? static_cast<unsigned long long>(-v) : static_cast<unsigned long long>(v);
  // The body runs at least once, so zero is written as "0".
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (neg) buf[--i] = '-';
  (void)!::write(fd, buf + i, sizeof buf - i);
}

void WriteNumberFile(const char* path, long long v) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Without the file there is no report, and the keeper carries on.
  if (fd < 0) return;
  PutNumber(fd, v);
  Put(fd, "\n");
  ::close(fd);
}

// The monotonic clock, so that setting the system time neither stretches nor shortens a wait.
timespec Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec Add(timespec a, timespec b) {
  a.tv_sec += b.tv_sec;
  a.tv_nsec += b.tv_nsec;
  // One carry is enough, as both parts are below a second: 0.7 s and 0.6 s give 1 s and 300000000
  // ns.
  if (a.tv_nsec >= 1'000'000'000) {
    a.tv_sec++;
    a.tv_nsec -= 1'000'000'000;
  }
  return a;
}

// b - a, or zero when b is not later.
timespec Left(timespec a, timespec b) {
  if (b.tv_sec < a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec <= a.tv_nsec)) return timespec{0, 0};
  timespec d{b.tv_sec - a.tv_sec, b.tv_nsec - a.tv_nsec};
  // Borrows a second: from 5.2 s to 6.1 s the difference starts as {1, -100000000} and becomes {0,
  // 900000000}.
  if (d.tv_nsec < 0) {
    d.tv_sec--;
    d.tv_nsec += 1'000'000'000;
  }
  return d;
}

// SIGCHLD is waited for together with these but only means that the body should be looked at.
bool IsStop(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP; }

void LogExit(pid_t pid, int status) {
  Put(1, "keeper: run pid=");
  PutNumber(1, pid);
  if (WIFEXITED(status)) {
    Put(1, " exited status=");
    PutNumber(1, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    Put(1, " killed signal=");
    PutNumber(1, WTERMSIG(status));
  }
  Put(1, "\n");
}

// Ends the body: SIGTERM, then SIGKILL once the stop limit has passed.
void StopBody(const Plan& p, pid_t body, const sigset_t& set) {
  ::kill(body, SIGTERM);
  // A fixed end, so that signals arriving in between do not lengthen the wait.
  timespec deadline = Add(Now(), p.stop_limit);
  int status = 0;
  while (true) {
    // Asked before each sleep. The signals are blocked, so a SIGCHLD that comes after this check
    // stays pending and ends the sleep at once.
    pid_t w = ::waitpid(body, &status, WNOHANG);
    if (w == body) {
      LogExit(body, status);
      return;
    }
    timespec left = Left(Now(), deadline);
    if (left.tv_sec == 0 && left.tv_nsec == 0) break;
    siginfo_t si;
    (void)::sigtimedwait(&set, &si, &left);
  }
  ::kill(body, SIGKILL);
  // Can wait without a limit of its own, since a process cannot catch or ignore SIGKILL.
  while (::waitpid(body, &status, 0) < 0 && errno == EINTR) {
  }
  LogExit(body, status);
}

// Removes the number files while the lock is still held; the exit then releases it. A caller that
// sees the lock free after this finds neither file. _exit leaves out the exit handlers and stream
// buffers copied from the caller.
[[noreturn]] void Finish(const Plan& p) {
  ::unlink(p.child.c_str());
  ::unlink(p.pid.c_str());
  Put(1, "keeper: stopped\n");
  ::_exit(0);
}

// The keeper's whole life, from the forked copy to _exit. The setup order matters: signals are
// blocked before a body exists, and the lock is taken before any number file is written.
[[noreturn]] void KeeperMain(const Plan& p) {
  sigset_t set;
  ::sigemptyset(&set);
  // Blocked signals stay pending until the loops below ask for them, so no handler is needed and
  // none gets lost between two steps.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The caller may have ignored some of these. An ignored SIGCHLD would let the kernel discard the
  // body's status, and the body would inherit ignored signals through exec.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) ::sigaction(s, &dfl, nullptr);

  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) ::dup2(devnull, 0);
  // Opened for appending, because keeper and body write to the same file and each write has to
  // land at its end.
  int out = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  int lock = ::open(p.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  // Two starts at the same time can both get this far. The one that does not get the lock leaves
  // before it touches the other's files.
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    Put(2, "keeper: another keeper holds the lock\n");
    ::_exit(1);
  }
  // With the lock at 3, all descriptors above it can be closed in one call. The copy refers to the
  // same open file, so closing the old number does not release the lock.
  if (lock != 3) {
    ::dup2(lock, 3);
    ::close(lock);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);
  if (::chdir("/") != 0) {
    // Stays where it was; nothing depends on the folder.
  }
  ::umask(022);
  // Kept for the body, which compares it with its parent after the fork.
  pid_t self = ::getpid();
  WriteNumberFile(p.pid.c_str(), self);
  Put(1, "keeper: started pid=");
  PutNumber(1, self);
  Put(1, "\n");

  while (true) {
    // A failed fork skips both branches below and is tried again after the pause.
    pid_t body = ::fork();
    if (body == 0) {
      // The blocked set would survive exec, and the body would then not receive the SIGTERM meant
      // to stop it.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers a keeper that dies after the prctl call. If it died before, the
      // parent is already another process, and the body must not run on alone.
      if (::getppid() != self) ::_exit(1);
      if (p.nofile > 0) {
        rlimit rl{static_cast<rlim_t>(p.nofile), static_cast<rlim_t>(p.nofile)};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
          // Raising the hard limit needs CAP_SYS_RESOURCE: as far as the
          // hard limit goes then.
          rlimit now{};
          ::getrlimit(RLIMIT_NOFILE, &now);
          // Wanting 65536 under a hard limit of 4096 gives 4096; the hard limit itself stays.
          now.rlim_cur = now.rlim_max < rl.rlim_cur ? now.rlim_max : rl.rlim_cur;
          ::setrlimit(RLIMIT_NOFILE, &now);
          Put(2, "keeper: descriptor limit held at the hard limit ");
          PutNumber(2, static_cast<long long>(now.rlim_max));
          Put(2, "\n");
        }
      }
      ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
      // Reached only when execve failed. The keeper logs status 127 like any other exit and tries
      // again after the pause.
      Put(2, "keeper: exec failed\n");
      ::_exit(127);
    }
    if (body > 0) {
      WriteNumberFile(p.child.c_str(), body);
      Put(1, "keeper: run pid=");
      PutNumber(1, body);
      Put(1, " started\n");
      while (true) {
        siginfo_t si;
        int sig = ::sigwaitinfo(&set, &si);
        // An interrupted wait brings no signal to act on.
        if (sig < 0) continue;
        if (IsStop(sig)) {
          StopBody(p, body, set);
          Finish(p);
        }
        int status = 0;
        // Does not block, since SIGCHLD also comes when the body is merely paused or continued;
        // then the loop goes back to waiting.
        if (::waitpid(body, &status, WNOHANG) == body) {
          LogExit(body, status);
          break;
        }
      }
      ::unlink(p.child.c_str());
    }
    // A pause before the next start, cut short by a stop.
    timespec until = Add(Now(), p.restart_delay);
    // The end is fixed beforehand, so a stray SIGCHLD does not shorten the pause. With no delay
    // the loop ends at once, and a pending stop is taken up once the next body has started.
    while (true) {
      timespec left = Left(Now(), until);
      if (left.tv_sec == 0 && left.tv_nsec == 0) break;
      siginfo_t si;
      int sig = ::sigtimedwait(&set, &si, &left);
      // No body runs during the pause, so there is nothing to stop first.
      if (sig > 0 && IsStop(sig)) Finish(p);
    }
  }
}

// --- the caller's side ---

bool LockHeld(const std::string& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Opened without creating it: no lock file means no keeper.
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one, so two callers asking at
  // once do not take each other for a keeper. Closing the file gives the lock back.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

long long ReadNumber(const std::string& path) {
  std::ifstream in(path);
  long long v = 0;
  // A missing file or one without a number gives 0, which the callers treat as no process.
  if (!(in >> v)) return 0;
  return v;
}

// Writes path through a temporary file, never through a link.
base::Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // In the same folder as the target, so that the rename replaces it in one step and a reader sees
  // the old or the new content whole.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + tmp, errno));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // fsync stands first so that it runs even after a short write; the earlier failure is still
  // kept.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink can change it.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("write " + path, err));
  }
  return base::Ok();
}

// Installs and controls one service through its files in the state folder. The object itself
// remembers nothing of a running keeper, so another process with the same folder and name can stop
// what this one started. The lock alone decides whether the service runs; the number files only
// say whom to signal.
class Keeper final : public Service {
 public:
  Keeper(Program* p, Config c, ManagerOptions o) : program_(p), config_(std::move(c)), opts_(std::move(o)) {
    std::string base = opts_.state_dir + "/" + config_.Name;
    def_ = base + ".json";
    lock_ = base + ".lock";
    pid_ = base + ".pid";
    child_ = base + ".child";
    out_ = base + ".out";
  }

  base::Status Install() override {
    auto aside = EnsureOwnDir(opts_.state_dir, 0755);
    if (!aside) return base::Fail(aside.error());
    if (Installed()) return base::Fail(ErrAlreadyInstalled());
    // Entries are later joined as "key=value" C strings. A '=' in the key would move the split, as
    // "A=B" with value "c" would read as A set to "B=c", and a zero byte would cut the entry
    // short.
    for (const auto& [k, v] : config_.Env) {
      if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
          v.find('\0') != std::string::npos) {
        return base::Fail("environment entry " + k + " cannot be kept");
      }
    }
    Definition d{config_.Name, config_.DisplayName, config_.Description, config_.Executable,
                 config_.Arguments, config_.Env, config_.LimitNOFILE};
    return WriteFileAtomic(def_, base::ToJson(d), 0600);
  }

  base::Status Uninstall() override {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    // Stopped while the definition still exists, because Stop() refuses a service that is not
    // installed and the keeper would run on.
    if (LockHeld(lock_)) {
      if (auto s = Stop(); !s) return s;
    }
    if (::unlink(def_.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + def_, errno));
    // Results are ignored, since a keeper that stopped in order has already removed two of these.
    for (const auto* p : {&lock_, &pid_, &child_, &out_}) ::unlink(p->c_str());
    return base::Ok();
  }

  base::Status Start() override {
    auto d = Load();
    if (!d) return base::Fail(d.error());
    // A second start changes nothing and succeeds. Returning here also keeps the running service's
    // output from being emptied below.
    if (LockHeld(lock_)) return base::Ok();
    Plan p;
    p.exe = d->Executable;
    p.argv_text.push_back(d->Executable);
    for (const auto& a : d->Arguments) p.argv_text.push_back(a);
    for (const auto& [k, v] : d->Env) p.env_text.push_back(k + "=" + v);
    // The pointers are taken after the last string has been added, as a growing vector would move
    // the strings.
    for (auto& a : p.argv_text) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.env_text) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.lock = lock_;
    p.pid = pid_;
    p.child = child_;
    p.out = out_;
    p.nofile = d->LimitNOFILE;
    p.restart_delay = ToTimespec(opts_.restart_delay);
    p.stop_limit = ToTimespec(opts_.stop_limit);
    // The output of the previous run goes; the keeper appends.
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + out_, errno));
    ::close(fd);

    // Forks twice: the first child opens a new session, forks the keeper and exits. The keeper
    // then is no longer this process's child, so nobody here has to reap it, and as it does not
    // lead the session it cannot gain a controlling terminal by opening one.
    pid_t first = ::fork();
    if (first < 0) return base::Fail(base::ErrnoError("fork", errno));
    if (first == 0) {
      ::setsid();
      pid_t keeper = ::fork();
      if (keeper == 0) KeeperMain(p);
      ::_exit(keeper < 0 ? 1 : 0);
    }
    // Waits for the short-lived first child only; its status tells whether the second fork worked.
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("the keeper could not be started");
    // 500 rounds of 10 ms give the keeper about five seconds to take its lock.
    for (int i = 0; i < 500; ++i) {
      if (LockHeld(lock_)) return base::Ok();
      std::this_thread::sleep_for(10ms);
    }
    return base::Fail("the keeper did not start");
  }

  base::Status Stop() override {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    // A service that is not running counts as stopped, which lets Restart() start it as well.
    if (!LockHeld(lock_)) return base::Ok();
    pid_t keeper = static_cast<pid_t>(ReadNumber(pid_));
    // To kill(), 0 means the caller's own group and a negative number another group, and 1 is
    // init, so none of them may be signalled.
    if (keeper <= 1) return base::Fail("no keeper process recorded");
    ::kill(keeper, SIGTERM);
    // The keeper may spend the whole stop limit on its body before it uses SIGKILL, so it gets
    // five seconds more than that.
    auto deadline = std::chrono::steady_clock::now() + opts_.stop_limit + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!LockHeld(lock_)) return base::Ok();
      std::this_thread::sleep_for(10ms);
    }
    // A keeper that does not end: kill it and the body it ran.
    pid_t body = static_cast<pid_t>(ReadNumber(child_));
    // Asked once more, since the keeper may have ended just at the deadline and the numbers would
    // then name no process of ours.
    if (LockHeld(lock_)) {
      ::kill(keeper, SIGKILL);
      if (body > 1) ::kill(body, SIGKILL);
    }
    // The kernel drops the lock when the killed keeper is gone, which can take a moment.
    for (int i = 0; i < 500 && LockHeld(lock_); ++i) std::this_thread::sleep_for(10ms);
    if (LockHeld(lock_)) return base::Fail("the keeper did not stop");
    return base::Ok();
  }

  base::Status Restart() override {
    if (auto s = Stop(); !s) return s;
    return Start();
  }

  base::Result<Status> GetStatus() override {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    return LockHeld(lock_) ? Status::kRunning : Status::kStopped;
  }

  base::Status Run() override { return internal::RunProgram(*program_); }
  std::string Kind() const override { return "keeper"; }
  const Config& GetConfig() const override { return config_; }

 private:
  // A definition counts only in a folder of ours and written by us: what
  // it names runs as this user.
  bool Installed() const {
    struct stat st{};
    // lstat does not follow links, so a link in place of the folder does not count.
    if (::lstat(opts_.state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
    // The folder matters as much as the file: whoever may write in it can put another definition
    // in place.
    if (!ours || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (::lstat(def_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ours = st.st_uid == 0 || st.st_uid == ::geteuid();
    // Mode 0644 passes, 0664 does not, because the group could write.
    return ours && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  base::Result<Definition> Load() const {
    if (!Installed()) return base::Fail(ErrNotInstalled());
    std::ifstream in(def_);
    std::stringstream ss;
    ss << in.rdbuf();
    auto d = base::FromJson<Definition>(ss.str());
    if (!d) return base::Fail(base::Wrap("read " + def_, d.error()));
    // The keeper changes to "/" before it runs this and execve does not search PATH, so a relative
    // name would not lead to the intended file.
    if (d->Executable.empty() || d->Executable[0] != '/') return base::Fail(def_ + ": no executable");
    return d;
  }

  // Not deleted here: the caller keeps it alive as long as Run() may be called.
  Program* const program_;
  const Config config_;
  const ManagerOptions opts_;
  std::string def_, lock_, pid_, child_, out_;
};

}  // namespace

namespace internal {

base::Result<std::unique_ptr<Service>> NewKeeper(Program* program, Config config, ManagerOptions opts) {
  return std::unique_ptr<Service>(new Keeper(program, std::move(config), std::move(opts)));
}

}  // namespace internal
}  // namespace quillora::platform::service
