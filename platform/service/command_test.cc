/*
 * Runs small shell scripts from a temporary folder to check what RunCommand returns, how its limit
 * ends a whole process group, and how LookPath searches. The LookPath test changes PATH for the
 * whole process and puts it back at the end.
 */
#include "platform/service/command.h"

#include <gtest/gtest.h>

#include "platform/service/service_testing.h"

namespace quillora::platform::service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(RunCommand, OutputStatusAndEnvironment) {
  TempDir dir;
  // The arguments choose the word printed and the exit status; two lines on standard error show
  // that just the last one reaches the error text.
  testing::WriteScript(dir / "tool", "echo \"out $1 $EXTRA\"\necho 'first' >&2\necho 'why it failed' >&2\nexit \"$2\"\n");
  auto ok = RunCommand({dir / "tool", "a", "0"}, {.env = {{"EXTRA", "x y"}}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->stdout_text, "out a x y\n");

  auto bad = RunCommand({dir / "tool", "b", "3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "exit status 3: why it failed");
  const auto* out = bad.error().As<CommandOutput>();
  ASSERT_NE(out, nullptr) << "the output stays with the error";
  // EXTRA was set for the first call only, so nothing follows the blank here.
  EXPECT_EQ(out->stdout_text, "out b \n");

  auto missing = RunCommand({"no-such-tool-of-ours"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("executable file not found"), std::string::npos);
}

// The limit ends the command and what it started (its process group), even
// when a grandchild holds the output pipe open.
TEST(RunCommand, LimitKillsTheProcessGroup) {
  TempDir dir;
  // The background sleep inherits the output pipe, so killing the script alone would leave the
  // pipe open for 300 seconds.
  testing::WriteScript(dir / "slow", "sleep 300 &\necho $! > \"" + (dir / "grandchild") + "\"\nsleep 300\n");
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand({dir / "slow"}, {.limit = 500ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signal: killed");
  // Far above the limit for slow machines, yet far below the 300 seconds of the sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  pid_t grandchild = std::atoi(testing::ReadFile(dir / "grandchild").c_str());
  // Polled, since the grandchild's end is not something RunCommand waits for.
  EXPECT_TRUE(testing::WaitFor([&] { return !testing::ProcessAlive(grandchild); }, 10s));
  testing::ReapChildren();
}

TEST(LookPath, FindsExecutablesOnPath) {
  TempDir dir;
  testing::WriteScript(dir / "mytool", "exit 0\n");
  testing::WriteFile(dir / "plain", "x", 0644);
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_EQ(LookPath("mytool"), dir / "mytool");
  EXPECT_EQ(LookPath("plain"), "") << "not executable";
  // A name with a slash is checked as it stands, without PATH.
  EXPECT_EQ(LookPath(dir / "mytool"), dir / "mytool");
  EXPECT_EQ(LookPath("nothing-called-this"), "");
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace quillora::platform::service
