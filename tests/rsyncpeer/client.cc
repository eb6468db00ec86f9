/*
 * Runs the peer program as a child process and talks to it in lines of JSON over two pipes. The
 * configuration goes in as the program's one argument, and its first output line announces its
 * cloud and port values. After that each command line written is paired with the next line read.
 * Pairing is by order alone and the read buffer has no lock, so one call must finish before
 * another begins.
 */
#include "tests/rsyncpeer/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace quillora::tests::rsyncpeer {

using nlohmann::json;

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(const json& config) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The copies that dup2 makes on
  // descriptors 0 and 1 do not carry the flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(base::ErrnoError("pipe", errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string prog = RSYNCPEER_PROGRAM;
  std::string cfg = config.dump();
  std::vector<char*> argv = {prog.data(), cfg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is what gets reported below, not errno.
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Fail(base::ErrnoError("posix_spawn " + prog, rc));
  }
  // The object now owns the child and both pipe ends, so the failure returns below also kill the
  // process and close them.
  std::unique_ptr<PeerProcess> p(new PeerProcess());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = out[0];
  std::string line;
  bool timedOut = false;
  if (!p->ReadLine(line, std::chrono::seconds(60), timedOut)) {
    return base::Fail(timedOut ? "rsyncpeer did not start within 60 s" : "rsyncpeer ended at start");
  }
  json a = json::parse(line, nullptr, false);
  if (a.is_discarded() || !a.contains("cloud")) return base::Fail("rsyncpeer said: " + line);
  p->cloud_ = a["cloud"].get<std::string>();
  p->port_ = a["port"].get<std::string>();
  return p;
}

PeerProcess::~PeerProcess() {
  Kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool PeerProcess::ReadLine(std::string& line, std::chrono::milliseconds bound, bool& timedOut) {
  timedOut = false;
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Buffered text is searched before the deadline is checked, so a line already here is returned
    // even with no time left. If one read brings "a\nb", this call returns "a" and "b" waits for
    // its newline.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      return false;
    }
    pollfd pfd{out_, POLLIN, 0};
    // Waits in slices of at most a second, which also keeps the value within int. With 2500 ms
    // left it polls for up to 1000 and then works out the rest again.
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Start closed the parent's copy of the write end, so the child's exit shows up here as end of
    // file. timedOut stays false, which lets callers tell death from delay.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

json PeerProcess::Call(const json& cmd, std::chrono::milliseconds bound) {
  std::string l = cmd.dump() + "\n";
  size_t done = 0;
  while (done < l.size()) {
    // A pipe may accept only part of the line, so done tracks how much has gone.
    ssize_t n = ::write(in_, l.data() + done, l.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {{"died", true}};
    done += static_cast<size_t>(n);
  }
  std::string line;
  bool timedOut = false;
  if (!ReadLine(line, bound, timedOut)) {
    if (timedOut) return {{"timeout", true}};
    return {{"died", true}};
  }
  json a = json::parse(line, nullptr, false);
  if (a.is_discarded()) return {{"error", "unreadable answer: " + line}};
  return a;
}

bool PeerProcess::Dead() {
  if (reaped_) return true;
  int st = 0;
  // WNOHANG returns 0 while the child still runs. A successful wait frees the pid for reuse, so
  // reaped_ records it and prevents later waits or signals on that number.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void PeerProcess::Kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // SIGKILL cannot be caught, so this wait blocks only until the child is gone. It is retried when
  // a signal interrupts it.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace quillora::tests::rsyncpeer
