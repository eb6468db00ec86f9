/*
 * Starts a program with posix_spawn, its output and error streams on two pipes, and turns its end
 * into a result. RunExact reads both pipes in one poll loop until both are closed or the deadline
 * passes, then reaps the child and picks the output or an error text. ErrorTail shapes the
 * collected error output for that text.
 */
#include "samba/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace quillora::samba {
namespace {

constexpr size_t kOutputLimit = size_t(1) << 20;
constexpr size_t kErrorTail = 2048;

// The end of what the program wrote to its standard error, on one line:
// the server's own words about why it did not start.
std::string ErrorTail(std::string_view text) {
  if (text.size() > kErrorTail) text = text.substr(text.size() - kErrorTail);
  std::string out;
  for (char c : text) {
    // A run of control characters becomes one blank, and none at the start: "a\r\n\tb" gives "a
    // b". The cast keeps UTF-8 bytes, negative as signed chars, out of this branch.
    if (uint8_t(c) < 0x20 || c == 0x7f) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

base::Result<std::string> RunExact(const std::string& path, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, base::Duration limit) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // close may change errno, so it is saved first.
    int e = errno;
    close(out[0]);
    close(out[1]);
    return base::Fail(base::ErrnoError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Group 0 makes the child leader of a new group whose id is its pid, so the kill below also
  // reaches processes it started. Blocked and ignored signals would otherwise be inherited through
  // exec.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // While the parent held a write end, read would never report the end of the pipe.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return base::Fail(base::Wrap("fork/exec " + path, base::ErrnoError("spawn", rc)));
  }

  // Both pipes are read to their end; standard error keeps only its last
  // part, for the error text.
  std::string text, errors;
  bool killed = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(p, 2, int(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, a hang-up too: read then returns 0 and the pipe is retired with
      // fd -1, which poll ignores.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        p[i].fd = -1;
        continue;
      }
      if (i == 0) {
        // Output past the limit is still read and dropped, so that the child does not block on a
        // full pipe.
        if (text.size() < kOutputLimit) text.append(buf, size_t(r));
      } else {
        errors.append(buf, size_t(r));
        // Trimming waits until 4096 bytes are exceeded and then keeps 2048, so the last 2048 are
        // there whenever that many were written.
        if (errors.size() > 2 * kErrorTail) errors.erase(0, errors.size() - kErrorTail);
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string why;
  if (killed) {
    why = "signal: killed";
  } else if (WIFSIGNALED(status)) {
    why = "signal: " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    why = "exit status " + std::to_string(WEXITSTATUS(status));
  } else {
    return text;
  }
  if (std::string tail = ErrorTail(errors); !tail.empty()) why += ": " + tail;
  return base::Fail(why);
}

}  // namespace quillora::samba
