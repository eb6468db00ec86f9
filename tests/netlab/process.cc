/*
 * Starts child processes with posix_spawn, either as a bounded command whose output comes back
 * through a pipe, or as a Program that writes to a log file until it is stopped. Both resolve a
 * bare tool name the same way and reap through the same polling wait. A Program remembers that its
 * child was reaped, and its methods check this before they touch the pid.
 */
#include "tests/netlab/process.h"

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
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillora::tests::netlab {
namespace {

using Clock = std::chrono::steady_clock;

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The pointers borrow from argv, which must stay alive and unchanged until the spawn returns; the
// closing null ends the list as exec requires.
std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for pid until `deadline`; true (and *status) once it has exited.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int* status) {
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;  // not our child any more
    }
    // Checked after waitpid, so even a deadline already past gets one look at the child.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string FindTool(std::string_view name) {
  std::string dirs;
  if (const char* p = std::getenv("PATH")) dirs = p;
  // The fixed folders come last, so PATH wins. With PATH unset the list starts with a colon, and
  // the loop skips the empty entry this gives.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

Outcome RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Outcome out;
  if (argv.empty()) return out;
  std::string exe = argv[0].find('/') == std::string::npos ? FindTool(argv[0]) : argv[0];
  if (exe.empty()) {
    out.output = argv[0] + ": not found";
    return out;
  }
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies dup2 makes on 1
  // and 2 lack the flag and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.output = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  auto cargv = CArgv(argv);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end, or read would never see the end of the output and every
  // command would last until its limit.
  close(fds[1]);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    close(fds[0]);
    out.output = exe + ": " + std::strerror(rc);
    return out;
  }
  auto deadline = Clock::now() + limit;
  char buf[4096];
  bool timed_out = false;
  // The loop ends when every holder of the write end has closed it, not when the child exits, so a
  // background process that inherited the output keeps it waiting up to the limit.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions: with 0.6 ms left it gives 0, which counts as timed out.
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the check above, which decides about the limit.
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  WaitUntil(pid, Clock::now() + std::chrono::seconds(10), &out.status);
  if (timed_out) {
    out.status = -1;
    // The default limit of 30 seconds reads here as "killed after 30000 ms".
    out.output += "\n(killed after " + std::to_string(limit.count()) + " ms)";
  }
  return out;
}

std::string MustRun(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Outcome o = RunCommand(argv, limit);
  if (o.status != 0) {
    throw Error(Joined(argv) + " failed (status " + std::to_string(o.status) + "): " + o.output);
  }
  return o.output;
}

Program::Program(std::vector<std::string> argv, std::string log_path)
    : argv_(std::move(argv)), log_path_(std::move(log_path)) {
  if (argv_.empty()) throw Error("program: nothing to start");
  std::string exe = argv_[0].find('/') == std::string::npos ? FindTool(argv_[0]) : argv_[0];
  if (exe.empty()) throw Error(argv_[0] + ": not found");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of 1: both streams then share one open file and its append mode.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto cargv = CArgv(argv_);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw Error(Joined(argv_) + ": " + std::strerror(rc));
}

Program::~Program() { Stop(); }

bool Program::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  // With WNOHANG, 0 means the child exists and has not ended; any other answer, an error included,
  // counts as gone.
  if (r == 0) return true;
  reaped_ = true;
  status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return false;
}

int Program::Stop(std::chrono::milliseconds grace) {
  // Running also reaps, so a program that ended by itself keeps its own exit status, and no signal
  // goes to a pid the system may have given away again.
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  if (!WaitUntil(pid_, Clock::now() + grace, &status_)) {
    kill(pid_, SIGKILL);
    WaitUntil(pid_, Clock::now() + std::chrono::seconds(30), &status_);
  }
  reaped_ = true;
  return status_;
}

std::string Program::Output() const {
  std::ifstream f(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Program::WaitOutput(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    if (Output().find(text) != std::string::npos) return true;
    // The output is read once more because the program may have printed the text and exited after
    // the look above.
    if (!Running() || Clock::now() >= deadline) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quillora::tests::netlab
