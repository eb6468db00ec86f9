// Test helper: runs one test of the current test binary in a fresh process
// with extra environment values, for behaviour that is fixed when the
// process starts (environment switches read once).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillora::testing {

struct ChildResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Marks the child run; child tests skip themselves without it.
inline constexpr const char* kChildEnv = "QUILLORA_TEST_CHILD";
inline bool InChild() { return std::getenv(kChildEnv) != nullptr; }

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the test named `filter` (a gtest filter) with `env` added to (or,
// with an empty value and remove=true semantics, removed from) the current
// environment. Names in `unset` are removed.
inline ChildResult RunChildTest(const std::string& filter, const std::map<std::string, std::string>& env,
                                const std::vector<std::string>& unset = {}) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    bool drop = env.count(key) > 0;
    for (auto& u : unset) drop = drop || u == key;
    if (!drop) vars.push_back(kv);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  vars.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  char out_tmpl[] = "/tmp/qchild-out-XXXXXX";
  char err_tmpl[] = "/tmp/qchild-err-XXXXXX";
  int out_fd = mkstemp(out_tmpl);
  int err_fd = mkstemp(err_tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::string exe = "/proc/self/exe";
  std::string arg_filter = "--gtest_filter=" + filter;
  std::vector<char*> argv = {exe.data(), arg_filter.data(), nullptr};
  pid_t pid = -1;
  ChildResult r;
  bool hung = false;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    // A child that hangs is killed after five minutes, so that the test
    // fails instead of waiting for good.
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) != pid) {
      if (done == -1 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > end) {
        hung = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  r.out = ReadFileText(out_tmpl);
  r.err = ReadFileText(err_tmpl);
  if (hung) r.err += "\n(child killed: still running after 5 minutes)\n";
  unlink(out_tmpl);
  unlink(err_tmpl);
  return r;
}

}  // namespace quillora::testing
