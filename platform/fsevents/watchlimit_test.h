// Tests under a lowered inotify watch limit. The limit belongs to a user
// namespace, which only a process with one thread may enter; a test runs
// its body in a fresh start of its own test program, in a child forked
// there before anything else ran, and enters the namespace from it.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillora::platform::fsevents::testing {

// The exit code of a body that could not lower the limit here.
inline constexpr int kNoUserNamespaces = 77;

// Enters a user namespace of its own (the caller must have one thread) and
// lowers its inotify watch limit. False when that is not possible here.
inline bool EnterNamespaceWithWatchLimit(int limit) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
    return false;
  }
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  std::ofstream lim("/proc/sys/user/max_inotify_watches");
  lim << limit;
  lim.flush();
  return static_cast<bool>(lim);
}

// Sets the watch limit of the namespace entered above.
inline bool SetWatchLimit(int limit) {
  std::ofstream lim("/proc/sys/user/max_inotify_watches");
  lim << limit;
  lim.flush();
  return static_cast<bool>(lim);
}

// Runs body(arg) in a child of a fresh start of this test program that runs
// only the current test; answers body's exit code (kNoUserNamespaces when
// it skipped), or -1 when the child did not end within `bound` (it is then
// killed with its child). In the fresh start, this call runs the body and never returns.
inline int RunInFreshProcess(const std::string& arg, const std::function<int(const std::string&)>& body,
                             std::chrono::seconds bound = std::chrono::seconds(120)) {
  static const char* kEnv = "QUILLORA_FRESH_PROCESS_ARG";
  if (const char* v = std::getenv(kEnv)) {
    // The start-up of the program may have started a task (a logger's); a
    // child forked now has none and has run nothing yet.
    pid_t inner = ::fork();
    if (inner == 0) ::_exit(body(v));
    int ist = 0;
    ::waitpid(inner, &ist, 0);
    ::_exit(WIFEXITED(ist) ? WEXITSTATUS(ist) : 125);
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Everything the child needs is made before the fork: other tasks of this
  // program may hold the allocator's locks at that moment, so the child
  // calls nothing that allocates before its exec.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(std::string(kEnv) + "=")) env.emplace_back(*e);
  }
  env.push_back(std::string(kEnv) + "=" + arg);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a group of its own, so that a stuck run goes whole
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
