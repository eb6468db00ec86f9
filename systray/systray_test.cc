#include "systray/systray.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace quillora::systray {
namespace {

using namespace std::chrono_literals;

// Quits wait in the pipe in the order they came: signals during start-up
// are not lost, and each run takes one.
TEST(Systray, SignalsAndQuitEndRunsInOrder) {
  ASSERT_TRUE(systray::Setup());
  ASSERT_TRUE(systray::Setup());  // twice is harmless
  EXPECT_FALSE(systray::Wait(20ms)) << "nothing has asked to quit yet";

  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  systray::Quit();
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {0, "quit"}};
  for (const auto& c : cases) {
    auto e = systray::Wait(5s);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->signal, c.signal);
    EXPECT_EQ(e->Name(), c.name);
  }
  EXPECT_FALSE(systray::Wait(20ms));
}

// Run blocks until another thread quits, or a signal comes to the process
// from outside (any thread may take it).
TEST(Systray, RunReturnsOnQuitFromAnotherThreadAndOnKill) {
  ASSERT_TRUE(systray::Setup());
  std::thread t([] { systray::Quit(); });
  Exit e = systray::Run();
  t.join();
  EXPECT_EQ(e.Name(), "quit");

  std::thread k([] { ASSERT_EQ(kill(getpid(), SIGINT), 0); });
  auto got = systray::Wait(10s);
  k.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name(), "SIGINT");
}

// A write to a closed pipe is an error of the write: SIGPIPE no longer ends
// the program.
TEST(Systray, SigpipeIsIgnored) {
  ASSERT_TRUE(systray::Setup());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  EXPECT_EQ(write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
}

// In a program of its own: SIGTERM from the parent ends the child's run,
// which then leaves in order with status 0.
TEST(Systray, ChildQuitsOnSigterm) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    if (!systray::Setup()) _exit(2);
    (void)!write(ready[1], "r", 1);
    Exit e = systray::Run();
    _exit(e.signal == SIGTERM ? 0 : 3);
  }
  close(ready[1]);
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  close(ready[0]);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  // Bounded: a child that did not quit is killed and the test fails.
  pid_t w = 0;
  for (int i = 0; i < 500 && (w = waitpid(pid, &st, WNOHANG)) == 0; ++i) usleep(10000);
  if (w == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    FAIL() << "the child did not quit on SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace quillora::systray
