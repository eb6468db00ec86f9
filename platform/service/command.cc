/*
 * Finds an executable and runs it to its end, collecting both output streams. RunCommand prepares
 * arguments, environment and pipes, spawns the child in its own process group, then reads both
 * pipes until they close or the limit passes. Only after that does it wait for the child and turn
 * its status into a result or an error.
 */
#include "platform/service/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quillora::platform::service {

namespace {

// Owns both ends of a pipe. A closed end becomes -1, so closing it again, as the destructor does,
// cannot hit a descriptor that has since reused the number.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return fds_[0] >= 0; }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// "first\nwhy it failed\n" gives "why it failed": trailing blanks and line ends go first, or the
// last line would be empty.
std::string LastLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  size_t nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

}  // namespace

std::string LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    // The test for a regular file keeps out folders, which usually carry the execute bit as well.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return executable(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder, so PATH ":/usr/bin" tries "./name" first.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

base::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv, const CommandOptions& opts) {
  if (argv.empty()) return base::Fail("exec: no command");
  std::string path = LookPath(argv[0]);
  if (path.empty()) return base::Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Inherited entries that opts.env also sets are left out, so the child does not get two values
    // for one name.
    std::string key(kv.substr(0, kv.find('=')));
    if (!opts.env.contains(key)) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Taken once env_text is complete: growing the vector would move its strings and leave these
  // pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out, err;
  if (!out.ok() || !err.ok()) return base::Fail(base::ErrnoError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lack the close-on-exec flag of the pipe ends, so they alone stay open in
  // the program.
  posix_spawn_file_actions_adddup2(&fa, out.w(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.w(), 2);
  // Moved above the low numbers first, so that the actions above cannot
  // overwrite it and the one below always makes a new descriptor.
  int passed = opts.pass_fd >= 0 ? ::fcntl(opts.pass_fd, F_DUPFD_CLOEXEC, 10) : -1;
  if (opts.pass_fd >= 0 && passed < 0) {
    posix_spawn_file_actions_destroy(&fa);
    return base::Fail(base::ErrnoError("dup", errno));
  }
  if (passed >= 0) posix_spawn_file_actions_adddup2(&fa, passed, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the limit ends what it started too; the
  // caller's blocked or ignored signals are not handed on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Zero makes the child's pid the id of its new group, which the kill below depends on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (passed >= 0) ::close(passed);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return base::Fail(base::ErrnoError("fork/exec " + path, rc));
  // While this process held a write end, the reads below would never see the end of the output.
  out.CloseWrite();
  err.CloseWrite();

  CommandOutput result;
  bool timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + opts.limit;
  bool out_open = true, err_open = true;
  char buf[16 * 1024];
  // Both streams are read in one loop, since a child blocked on a full pipe would not go on to
  // close the other.
  while (out_open || err_open) {
    // poll skips an entry whose descriptor is -1, so a closed stream no longer wakes the loop.
    pollfd pfd[2] = {{out_open ? out.r() : -1, POLLIN, 0}, {err_open ? err.r() : -1, POLLIN, 0}};
    int wait_ms = -1;
    if (opts.limit > base::Duration::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The cast to milliseconds rounds down: with 7.6 ms left this waits 8, not 7. Longer waits
      // are cut to a minute and the loop comes round again.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    int n = ::poll(pfd, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
      ssize_t got = ::read(pfd[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string& dst = i == 0 ? result.stdout_text : result.stderr_text;
      // With max_output 10 and 8 bytes kept, a read of 5 adds 2. Reading goes on at zero room so
      // that the child does not block.
      size_t room = opts.max_output > dst.size() ? opts.max_output - dst.size() : 0;
      dst.append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  // The negative pid addresses the whole group. The child has not been waited for yet, so its pid
  // cannot belong to another process.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return base::Fail("signal: killed");
  if (WIFSIGNALED(status)) return base::Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    std::string text = "exit status " + std::to_string(code);
    std::string last = LastLine(result.stderr_text);
    if (!last.empty()) text += ": " + last;
    // The output goes along as the error's detail, where a caller finds it with
    // As<CommandOutput>().
    return base::Fail(base::Error::WithDetail(text, result));
  }
  return result;
}

}  // namespace quillora::platform::service
