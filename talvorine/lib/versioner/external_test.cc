// The external versioner with /bin/sh scripts in a temporary directory:
// the words the program gets, what it leaves behind, the scrubbed
// environment, and the time limit and the engine's stop, which end the
// whole process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <future>
#include <thread>

#include "talvorine/lib/versioner/external.h"
#include "talvorine/lib/versioner/internal.h"
#include "talvorine/lib/versioner/testutil_test.h"

namespace talvorine::versioner {
namespace {

using namespace std::chrono_literals;
using testing::Folder;
using Strings = std::vector<std::string>;

// Waits up to 10 s of real time for pred.
bool Eventually(const std::function<bool()>& pred) {
  // The deadline uses the real steady clock, not the test's own f.clock, because the conditions
  // waited for depend on real processes and threads that run in real time.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// An executable /bin/sh script in the test's directory; its path.
std::string Script(const Folder& f, const std::string& name, const std::string& body) {
  std::string path = f.tmp + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. It has to be closed before the script is started, since Linux refuses to execute a file
  // that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// An empty line is kept as an empty string, while the newline that ends the text adds no extra
// entry: "ab\ncd\n\n\n" gives "ab", "cd", "", "". The test of quoted empty words depends on this.
Strings Lines(const std::string& text) {
  Strings out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Whether a process of the group is alive (zombies do not count).
bool GroupAlive(pid_t pgid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool alive = false;
  while (dirent* e = ::readdir(d)) {
    // Only entries that begin with a digit are processes; /proc also holds names such as "self"
    // and "meminfo".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // The process may be gone by now: plain reads, failures skipped.
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(buf, static_cast<size_t>(n));
    // The command name stands in parentheses and may itself hold blanks and ")", so the fields are
    // counted from the last ")". From "12 (a) b) S 1 12 ..." the text two characters further on is
    // "S 1 12 ...", that is state, parent and process group.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') alive = true;
  }
  ::closedir(d);
  return alive;
}

// The words the program got, for a command line, archiving "docs/a b.txt".
TEST(External, WordsAndPlaceholders) {
  struct {
    const char* root;
    std::string args;  // after the script's path
    std::function<Strings(const Folder&)> want;
  } cases[] = {
      {"folder", "\"%FOLDER_PATH%\" \"%FILE_PATH%\"", [](const Folder& f) { return Strings{f.root, "docs/a b.txt"}; }},
      {"my folder", "%FOLDER_PATH% %FILE_PATH%", [](const Folder& f) { return Strings{f.root, "docs/a b.txt"}; }},
      {"folder", "'%FOLDER_FILESYSTEM%' x\\ y \"q\\\"u\\o\" 'single $HOME' \"$HOME\" ~ * `id` a;b",
       [](const Folder&) { return Strings{"basic", "x y", "q\"u\\o", "single $HOME", "$HOME", "~", "*", "`id`", "a;b"}; }},
      {"folder", "pre%FILE_PATH%post %FOLDER_PATH%/%FILE_PATH%",
       [](const Folder& f) { return Strings{"predocs/a b.txtpost", f.root + "/docs/a b.txt"}; }},
      // A value holding a placeholder's text is not scanned again.
      {"r%FILE_PATH%", "%FOLDER_PATH%", [](const Folder& f) { return Strings{f.root}; }},
      {"folder", "a\\\nb \"c\\\nd\" '' \"\"", [](const Folder&) { return Strings{"ab", "cd", "", ""}; }},
  };
  for (const auto& c : cases) {
    Folder f(c.root);
    // The script writes its arguments one per line and then deletes the file, because an archive
    // succeeds only when the command has made the file go away.
    std::string script = Script(f, "args.sh",
                                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + f.tmp +
                                    "/args'\nrm -f -- '" + f.root + "/docs/a b.txt'");
    // The script's path goes into the command line unquoted, so f.tmp must hold no blanks or
    // quotes. The folder's root may hold them, as in the "my folder" case, since it enters only
    // through a placeholder.
    auto v = f.Make("external", {{"command", script + " " + c.args}});
    f.Write("docs/a b.txt", "x");
    auto st = v->Archive("docs/a b.txt");
    ASSERT_TRUE(st) << c.args << ": " << st.error().Text();
    // The line must be split into words before the placeholders are replaced: an unquoted
    // %FILE_PATH% arrives as the single word "docs/a b.txt", and "pre%FILE_PATH%post" as
    // "predocs/a b.txtpost". The other order would cut both at the blank.
    EXPECT_EQ(Lines(f.Read(f.tmp + "/args")), c.want(f)) << c.args;
  }
}

TEST(External, Outcomes) {
  struct {
    const char* name;
    std::string command;  // "S" stands for the script, "M" for the marker file
    std::string body;
    // Only the text after "external versioner: archive: ", which the check below puts in front.
    const char* err;  // nullptr: success
    bool fileStays;
  } cases[] = {
      {"moves the file", "S %FOLDER_PATH% %FILE_PATH%", "mkdir -p \"$1/../archive\" && mv \"$1/$2\" \"$1/../archive/\"",
       nullptr, false},
      {"leaves the file", "S", "echo done", "file was not removed by external script", true},
      {"exits 3", "S", "echo some output; echo more >&2; rm -f M; exit 3", "exit status 3", true},
      {"not found", "no-such-program-for-tvversion", "",
       "exec: \"no-such-program-for-tvversion\": executable file not found in $PATH", true},
      {"empty", "", "", "command is empty, please enter a valid command", true},
      {"blanks only", " \t\n ", "", "command is empty, please enter a valid command", true},
      {"unterminated single quote", "touch M 'oops", "", "command is invalid: Unterminated single-quoted string", true},
      {"unterminated double quote", "touch M \"oops", "", "command is invalid: Unterminated double-quoted string",
       true},
      {"trailing backslash", "touch M \\", "", "command is invalid: Unterminated backslash-escape", true},
  };
  for (const auto& c : cases) {
    Folder f;
    std::string marker = f.tmp + "/marker";
    // Replaces an "M" only at the start of the text or after a blank, and stops at the first one
    // found elsewhere. "touch M 'oops" becomes "touch <tmp>/marker 'oops"; a capital M inside the
    // inserted path ends the loop instead of being replaced again.
    auto subst = [&](std::string s) {
      for (size_t i; (i = s.find('M')) != std::string::npos && (i == 0 || s[i - 1] == ' ');) s.replace(i, 1, marker);
      return s;
    };
    std::string command = c.command;
    // Only the leading "S" is swapped for the script's path and the rest of the line is kept, so
    // "S %FOLDER_PATH% %FILE_PATH%" still passes both placeholders.
    if (command.starts_with("S")) command = Script(f, "s.sh", subst(c.body)) + command.substr(1);
    command = subst(command);
    auto v = f.Make("external", {{"command", command}});
    f.Write("d/file.txt", "x");
    auto st = v->Archive("d/file.txt");
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      // Reading the content at the new place shows that the script moved the file and did not
      // merely delete it.
      EXPECT_EQ(f.Read(f.tmp + "/archive/file.txt"), "x");
    } else {
      ASSERT_FALSE(st) << c.name;
      // The whole text is compared: the "exits 3" script writes to both stdout and stderr, and
      // none of that may appear in the error.
      EXPECT_EQ(st.error().Text(), std::string("external versioner: archive: ") + c.err) << c.name;
    }
    EXPECT_EQ(f.Exists("d/file.txt"), c.fileStays) << c.name;
    // The rows with bad quoting begin with a valid "touch M", so a marker would show that part of
    // the line ran before the line was refused.
    EXPECT_FALSE(f.Exists(marker)) << c.name << ": something ran";
  }
}

TEST(External, NothingRunsForAMissingFileOrALink) {
  Folder f;
  std::string marker = f.tmp + "/marker";
  auto v = f.Make("external", {{"command", "touch " + marker}});
  // A missing file counts as success, not as an error, and the command is not started for it.
  EXPECT_TRUE(v->Archive("missing.txt"));
  // The link's target does not exist. A check that followed the link would find nothing and
  // succeed as for missing.txt, so the refusal below shows that the link itself is examined.
  ASSERT_EQ(::symlink("target", f.Abs("link").c_str()), 0);
  auto st = v->Archive("link");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "external versioner: archive: bug: attempting to version a symlink");
  EXPECT_FALSE(f.Exists(marker));
}

TEST(External, ScrubbedEnvironmentAndEmptyInput) {
  Folder f;
  ::setenv("TVGUIAUTH", "user:secret", 1);
  ::setenv("TVGUIAPIKEY", "apikey", 1);
  ::setenv("ARCHIVE_PASSWORD", "pw", 1);
  ::setenv("TVGUIAUTHOR", "kept", 1);  // a longer name is another variable
  ::setenv("TVVERSION_KEPT", "yes", 1);
  // $$ is the shell's own process id, so readlink reports what the script was given as standard
  // input. The file is removed last so that the archive can succeed.
  std::string script = Script(f, "env.sh",
                              "env > '" + f.tmp + "/env'\nreadlink /proc/$$/fd/0 > '" + f.tmp +
                                  "/stdin'\nrm -f -- \"$1\"");
  // The two placeholders and the slash form one word, which reaches the script as $1, the full
  // path of the file.
  auto v = f.Make("external", {{"command", script + " %FOLDER_PATH%/%FILE_PATH%"}});
  f.Write("a", "x");
  auto st = v->Archive("a");
  // The variables are removed as soon as the command has run and before the first ASSERT, which
  // could leave the test early and let them leak into later tests.
  for (const char* n : {"TVGUIAUTH", "TVGUIAPIKEY", "ARCHIVE_PASSWORD", "TVGUIAUTHOR", "TVVERSION_KEPT"}) ::unsetenv(n);
  ASSERT_TRUE(st) << st.error().Text();
  std::string env = f.Read(f.tmp + "/env");
  // The "=" belongs to the prefix: without it TVGUIAUTH would also match the TVGUIAUTHOR entry
  // that has to survive.
  for (const char* gone : {"TVGUIAUTH=", "TVGUIAPIKEY=", "ARCHIVE_PASSWORD="}) {
    for (const auto& line : Lines(env)) EXPECT_FALSE(line.starts_with(gone)) << line;
  }
  EXPECT_NE(env.find("TVGUIAUTHOR=kept\n"), std::string::npos);
  EXPECT_NE(env.find("TVVERSION_KEPT=yes\n"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  // Standard input is /dev/null, so a command that tries to read gets end of file at once instead
  // of waiting.
  EXPECT_EQ(f.Read(f.tmp + "/stdin"), "/dev/null\n");
}

// A command that outlives the time limit, or the engine's stop: its whole
// process group ends (SIGTERM, and SIGKILL 10 s later for one that ignores
// it), the archive fails and the file stays.
TEST(External, TimeLimitAndStopEndTheProcessGroup) {
  struct {
    const char* name;
    bool ignoresTerm;
    bool stop;
    // One row uses 2 minutes instead of the default, which shows that the set limit is the one
    // applied and the one printed, as "2m0s".
    base::Duration limit;
    const char* err;
  } cases[] = {
      {"time limit", false, false, kDefaultExternalTimeLimit, "external versioner timed out after 10m0s"},
      {"time limit, TERM ignored", true, false, 2min, "external versioner timed out after 2m0s"},
      {"stop", false, true, kDefaultExternalTimeLimit, "context canceled"},
      {"stop, TERM ignored", true, true, kDefaultExternalTimeLimit, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    SetExternalTimeLimit(c.limit);
    std::string pidFile = f.tmp + "/pid", ready = f.tmp + "/ready";
    // The background sleep gives the group a second process besides the shell. A signal ignored
    // through trap '' stays ignored in child processes, so in those rows the sleep survives
    // SIGTERM as well. The ready file is written only after the sleep has been started.
    std::string script = Script(f, "slow.sh",
                                std::string(c.ignoresTerm ? "trap '' TERM\n" : "") + "echo $$ > '" + pidFile +
                                    "'\nsleep 1000 &\necho started > '" + ready + "'\nwait\nwait");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto v = f.Make("external", {{"command", script}}, ctx);
    f.Write("a", "x");
    // Archive blocks until the command has ended, so it runs on another thread while this one
    // moves the clock or cancels.
    auto done = std::async(std::launch::async, [&] { return v->Archive("a"); });
    // Waiting for the pending timer matters as much as waiting for the script: time advanced
    // before the limit's timer is armed would not count toward it.
    ASSERT_TRUE(Eventually([&] { return f.Exists(ready) && f.clock.Pending() == 1; })) << "the script did not start";
    pid_t pgid = std::atoi(f.Read(pidFile).c_str());
    // The script leads its own process group, so its process id is also the group's. atoi gives 0
    // for text that is not a number, and GroupAlive would then look for the wrong group.
    ASSERT_GT(pgid, 1);
    if (c.stop) {
      cancel();
    } else {
      // Stops one second short of the limit, at 9m59s for 10 minutes, so the next second alone has
      // to trigger the end.
      f.clock.Advance(c.limit - 1s);
      EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "ended before the limit";
      f.clock.Advance(1s);
    }
    if (c.ignoresTerm) {
      // The SIGKILL timer, beside the limit's when the stop came first.
      const size_t armed = c.stop ? 2 : 1;
      // The grace timer has to be armed before the clock moves by kKillGrace, or that advance
      // would be lost and SIGKILL would not come.
      ASSERT_TRUE(Eventually([&] { return f.clock.Pending() == armed; })) << "no SIGKILL armed";
      EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "ended before SIGKILL";
      // These 10 s are far less than the 10 minute limit, so in the stop case it is the grace
      // timer that runs out and not the limit.
      f.clock.Advance(kKillGrace);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the archive did not end";
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), std::string("external versioner: archive: ") + c.err);
    EXPECT_TRUE(f.Exists("a"));
    // Ending only the shell would leave the sleep running for 1000 s, which this check would
    // catch. It polls because members of the group may disappear slightly later than Archive
    // returns.
    EXPECT_TRUE(Eventually([&] { return !GroupAlive(pgid); })) << "a process of the group outlived the archive";
    cancel();
  }
  // The limit is process-wide, so the default is put back for whatever runs next.
  SetExternalTimeLimit(kDefaultExternalTimeLimit);

  // Stopped already: nothing runs.
  Folder f;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string marker = f.tmp + "/marker";
  auto v = f.Make("external", {{"command", "touch " + marker}}, ctx);
  // The file has to exist, because for a missing one Archive would succeed without running
  // anything and the stop would not be tested.
  f.Write("a", "x");
  auto st = v->Archive("a");
  ASSERT_FALSE(st);
  // The cause can still be recognised through the context that is put in front of the error's
  // text.
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_FALSE(f.Exists(marker));
}

TEST(SplitWords, ErrorsAndEdges) {
  struct {
    const char* line;
    // Left empty in the error rows, where it is not compared.
    Strings want;
    const char* err;
  } cases[] = {
      {"a  b\tc\nd", {"a", "b", "c", "d"}, nullptr},
      {"'a b'\"c d\"e", {"a bc de"}, nullptr},
      {"\"\\$\\`\\\"\\\\\\n\"", {"$`\"\\\\n"}, nullptr},
      {"'\\n'", {"\\n"}, nullptr},
      {"", {}, nullptr},
      {"'", {}, "Unterminated single-quoted string"},
      {"\"a\\\"", {}, "Unterminated double-quoted string"},
      {"a\\", {}, "Unterminated backslash-escape"},
  };
  for (const auto& c : cases) {
    auto got = splitWords(c.line);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

}  // namespace
}  // namespace talvorine::versioner
