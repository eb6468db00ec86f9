// Kill tests: an operation run in a child process, once undisturbed to learn
// how long it takes, then again and again killed with SIGKILL at a random
// moment of that span; after each kill the test judges what the operation
// left on disk.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace quillora::tests::durable {

// How many kills a test spreads over its cases: 50, or 500 with
// QUILLORA_LONG=1.
inline int KillCount() {
  const char* l = std::getenv("QUILLORA_LONG");
  return l != nullptr && std::string_view(l) == "1" ? 500 : 50;
}

struct KillCase {
  std::function<void()> setUp;  // prepares the files of one run (in the test)
  std::function<bool()> run;    // the operation (in the child); true when it succeeded
  std::function<void()> check;  // judges what a killed run left (in the test)
  std::function<void()> whole;  // judges what the undisturbed run left (in the test)
};

// Runs c undisturbed once, then rounds times killed at random moments.
inline void KillAtRandomPoints(const KillCase& c, int rounds, std::mt19937_64& rng) {
  auto child = [&] {
    pid_t p = ::fork();
    if (p == 0) ::_exit(c.run() ? 0 : 1);
    return p;
  };
  c.setUp();
  const auto t0 = std::chrono::steady_clock::now();
  pid_t p = child();
  ASSERT_GE(p, 0);
  int ws = 0;
  ASSERT_EQ(::waitpid(p, &ws, 0), p);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the undisturbed run failed";
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  c.whole();
  for (int i = 0; i < rounds; ++i) {
    c.setUp();
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
    p = child();
    ASSERT_GE(p, 0);
    std::this_thread::sleep_for(delay);
    ::kill(p, SIGKILL);
    ASSERT_EQ(::waitpid(p, &ws, 0), p);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " + std::to_string(span.count()));
    c.check();
  }
}

}  // namespace quillora::tests::durable
