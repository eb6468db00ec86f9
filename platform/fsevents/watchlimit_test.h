// Tests under a lowered inotify watch limit. The limit belongs to a user
// namespace; a test runs its body in a fresh start of its own test program
// that begins life in a user namespace of its own (entered between the
// fork and the exec, where nothing may allocate), whose limit the body may
// then set.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quillora::platform::fsevents::testing {

// The exit code of a run that could not have a user namespace here.
inline constexpr int kNoUserNamespaces = 77;

// Sets the inotify watch limit of the run's user namespace.
inline bool SetWatchLimit(int limit) {
  std::ofstream lim("/proc/sys/user/max_inotify_watches");
  lim << limit;
  lim.flush();
  return static_cast<bool>(lim);
}

namespace detail {

// Between fork and exec: raw system calls only.
inline bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace detail

// The variable that carries the argument into the fresh start.
inline constexpr const char* kUserNsRunArg = "QUILLORA_USERNS_RUN_ARG";

// Called first in the test, before it makes anything: in the fresh start,
// runs body on the argument and exits with its code; elsewhere returns.
inline void RunBodyInFreshStart(const std::function<int(const std::string&)>& body) {
  if (const char* v = std::getenv(kUserNsRunArg)) ::_exit(body(v));
}

// Starts this test program again for the current test only, inside a user
// namespace of its own where it is root, with arg for its body; answers the
// body's exit code (kNoUserNamespaces when no namespace could be made), or
// -1 when the run did not end within `bound` (it is then killed).
inline int RunInOwnUserNamespace(const std::string& arg, std::chrono::seconds bound = std::chrono::seconds(120)) {
  const std::string kEnv = kUserNsRunArg;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Everything the child needs is made before the fork: other tasks of this
  // program may hold the allocator's locks at that moment, so the child
  // calls nothing that allocates before its exec.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kEnv + "=")) env.emplace_back(*e);
  }
  env.push_back(kEnv + "=" + arg);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
  const std::string deny = "deny";

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, so that a stuck run goes whole
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(kNoUserNamespaces);
    if (!detail::WriteProcFile("/proc/self/setgroups", deny) || !detail::WriteProcFile("/proc/self/uid_map", uidMap) ||
        !detail::WriteProcFile("/proc/self/gid_map", gidMap)) {
      ::_exit(kNoUserNamespaces);
    }
    ::execve("/proc/self/exe", const_cast<char**>(argv), envp.data());
    ::_exit(126);
  }
  int st = 0;
  for (auto until = std::chrono::steady_clock::now() + bound;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 || std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace quillora::platform::fsevents::testing
