// The external versioner: each file goes to a command of the user's. The
// command line is split into words like a shell would (but without any
// expansion), the placeholders are replaced inside the words, and the
// program runs without a shell in a process group of its own, with empty
// standard input, a scrubbed environment and a time limit.
#include "talvorine/lib/versioner/external.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "talvorine/lib/versioner/internal.h"

extern char** environ;

namespace talvorine::versioner {

namespace {

// Atomic, so the limit can be set while another thread archives. Archive reads it once for each
// run, so a change counts from the next run on.
std::atomic<int64_t> g_timeLimitNs{std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultExternalTimeLimit).count()};

// The command's output is only logged; beyond this much it is read and
// dropped.
constexpr size_t kMaxOutput = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

void SetExternalTimeLimit(base::Duration d) { g_timeLimitNs = d.count(); }
base::Duration ExternalTimeLimit() { return base::Duration(g_timeLimitNs.load()); }

// inWord is kept apart from word so that a quoted nothing still counts: '' gives one empty word,
// while blanks alone give none. Quoted and bare pieces join until a blank, so a'b c'd is the
// single word "ab cd".
base::Result<std::vector<std::string>> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return base::Fail("Unterminated backslash-escape");
      if (line[i + 1] != '\n') {
        word += line[i + 1];
        inWord = true;
      }
      i += 2;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Fail("Unterminated single-quoted string");
      word.append(line.substr(i + 1, end - i - 1));
      inWord = true;
      i = end + 1;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= line.size()) return base::Fail("Unterminated double-quoted string");
        char d = line[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < line.size()) {
          char e = line[i + 1];
          // Inside double quotes a backslash escapes only these four and the newline; before
          // another character it stays in the word.
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            ++i;
            continue;
          }
          if (e == '\n') {
            ++i;
            continue;
          }
        }
        word += d;
      }
      ++i;
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Scans from left to right and moves past each inserted value without looking inside it, so a file
// named %FOLDER_PATH% is passed on by that name. At each position the first matching key in list
// order wins. An empty key is skipped because it would match without moving i, and the loop would
// never end.
std::string replacePlaceholders(std::string_view word,
                                const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (size_t i = 0; i < word.size();) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (!key.empty() && word.substr(i).starts_with(key)) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += word[i++];
  }
  return out;
}

namespace {

// Wakes the run's loop from timers, the stop and the waiting task.
struct wakePipe {
  // The loop reads fds[0] and Poke writes fds[1]. The byte names the event: x for the program's
  // exit, t for the time limit, s for the stop and k for the end of the grace time.
  int fds[2] = {-1, -1};
  void Poke(char c) const { (void)!::write(fds[1], &c, 1); }
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

struct runResult {
  std::optional<base::Error> err;
  std::string output;
};

// Runs argv to its end or to the time limit or the stop, which end its
// process group: SIGTERM, then SIGKILL kKillGrace later.
runResult runCommand(const std::vector<std::string>& argv, base::Clock& clock, base::Duration limit,
                     const base::ContextPtr& stop) {
  runResult res;
  if (stop) {
    if (auto e = stop->Err()) {
      res.err = *e;
      return res;
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool scrub = false;
    for (auto prefix : kScrubbedEnvironment) scrub = scrub || entry.starts_with(prefix);
    if (!scrub) env.emplace_back(entry);
  }
  // These hold pointers into the strings of argv and env, so env must be complete first: a later
  // emplace_back could move its strings.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.err = base::ErrnoError("pipe", errno);
    return res;
  }
  wakePipe wake;
  if (::pipe2(wake.fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.err = base::ErrnoError("pipe", errno);
    ::close(out[0]);
    ::close(out[1]);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Reading standard input gives end of file at once; standard output and error share one pipe and
  // so one log text.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new group takes the child's pid as its number, so killpg reaches the program and those of
  // its children that stay in the group. The empty mask and default actions matter because blocked
  // and ignored signals are inherited: a program started with SIGTERM blocked would not react to
  // it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The actions of these two signals cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, the loop below
  // would never meet end of file. posix_spawnp returns its error number, so errno is not used.
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      res.err = base::Error(fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
    } else {
      res.err = base::ErrnoError(fmt::format("fork/exec {}", argv[0]), rc);
    }
    ::close(out[0]);
    ::close(wake.fds[0]);
    ::close(wake.fds[1]);
    return res;
  }

  // Learns of the leader's end without reaping it: the zombie keeps its
  // process group's number from being reused until the group is killed.
  std::thread waiter([pid, &wake] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    wake.Poke('x');
  });
  auto limitTimer = clock.AfterFunc(limit, [&wake] { wake.Poke('t'); });
  uint64_t stopWatch = 0;
  if (stop) stopWatch = stop->Done().OnClose([&wake] { wake.Poke('s'); });
  std::unique_ptr<base::Timer> killTimer;

  enum class ending { none, timeout, stop } why = ending::none;
  bool exited = false, outEOF = false, killed = false;
  char buf[16384];
  // The program's exit alone does not end the loop, as a child it left behind may still hold the
  // output pipe. The loop then waits for end of file, or for the limit or the stop to get the
  // group killed.
  while (!(exited && (outEOF || killed))) {
    pollfd pfds[2] = {{wake.fds[0], POLLIN, 0}, {outEOF ? -1 : out[0], POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[1].revents != 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        // Reading goes on past the cap so that the program does not block on a full pipe. With
        // 1040000 bytes held and 16384 read, 1048576 - 1040000 = 8576 are kept.
        res.output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, res.output.size())));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        outEOF = true;
      }
    }
    if (pfds[0].revents != 0) {
      char c;
      while (::read(wake.fds[0], &c, 1) == 1) {
        if (c == 'x') {
          exited = true;
        } else if ((c == 't' || c == 's') && why == ending::none) {
          why = c == 't' ? ending::timeout : ending::stop;
          ::killpg(pid, SIGTERM);
          killTimer = clock.AfterFunc(kKillGrace, [&wake] { wake.Poke('k'); });
        } else if (c == 'k') {
          ::killpg(pid, SIGKILL);
          killed = true;
        }
      }
    }
  }
  // Whatever of an ended group still runs goes with it.
  if (why != ending::none && !killed) ::killpg(pid, SIGKILL);
  // The waiter must be done before waitpid reaps the program, or its waitid would look for a pid
  // that is gone. No killpg follows the reaping, as the number may then belong to another group.
  waiter.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The callbacks write to the wake pipe, so they are cancelled before its descriptors are closed.
  limitTimer->Stop();
  if (killTimer) killTimer->Stop();
  if (stop) stop->Done().RemoveOnClose(stopWatch);
  ::close(out[0]);
  ::close(wake.fds[0]);
  ::close(wake.fds[1]);

  // Tested before the status: a program that answers SIGTERM with exit status 0 still counts as
  // timed out or stopped.
  if (why == ending::timeout) {
    res.err = base::Error(fmt::format("external versioner timed out after {}", base::FormatDuration(limit)));
  } else if (why == ending::stop) {
    res.err = stop->Err().value_or(base::ErrCanceled());
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    res.err = base::Error(exitText(status));
  }
  return res;
}

}  // namespace

external::external(std::string command, fs::FilesystemPtr filesystem, base::Clock& clock, base::ContextPtr stop)
    : command_(std::move(command)), filesystem_(std::move(filesystem)), clock_(clock), stop_(std::move(stop)) {}

base::Status external::Archive(const std::string& path) {
  auto info = archivable(*filesystem_, path);
  if (!info) return base::Fail(info.error());
  // A null info without an error ends the call as a success, with no command run.
  if (*info == nullptr) return base::Ok();
  Log().Debugln("archiving", path);

  if (command_.empty()) return base::Fail("command is empty, please enter a valid command");
  auto words = splitWords(command_);
  if (!words) return base::Fail(base::Wrap("command is invalid", words.error()));
  // Blanks only: no program named, nothing to run.
  if (words->empty()) return base::Fail("command is empty, please enter a valid command");

  std::string fsType = "unknown";
  if (filesystem_->Type() == fs::FilesystemTypeBasic) fsType = "basic";
  if (filesystem_->Type() == fs::FilesystemTypeFake) fsType = "fake";
  const std::vector<std::pair<std::string, std::string>> values = {
      {"%FOLDER_FILESYSTEM%", fsType},
      {"%FOLDER_PATH%", filesystem_->URI()},
      {"%FILE_PATH%", path},
  };
  // Replaced after the split, so a path such as "a b.txt" stays one argument and quotes or
  // backslashes in it have no meaning.
  for (auto& w : *words) w = replacePlaceholders(w, values);

  auto run = runCommand(*words, clock_, ExternalTimeLimit(), stop_);
  Log().Debugln("external command output:", run.output);
  if (run.err) return base::Fail(*run.err);

  // Exit status 0 is not enough: the file must be gone. Only a not-exist error shows that; another
  // Lstat failure counts as not removed.
  if (auto again = filesystem_->Lstat(path); again || !fs::IsNotExist(again.error())) {
    return base::Fail("file was not removed by external script");
  }
  return base::Ok();
}

}  // namespace talvorine::versioner
