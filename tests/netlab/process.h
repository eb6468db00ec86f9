// Child processes of the network lab: bounded commands whose output is
// collected, and long-running programs that a test starts and stops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::tests::netlab {

// A lab step that failed; the text says which command and what it printed.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The full path of a tool found on PATH, /usr/sbin or /sbin; empty when
// there is none.
std::string FindTool(std::string_view name);

struct Outcome {
  int status = -1;     // exit status; -1 when killed or not started
  std::string output;  // standard output and error together
};
// Runs argv (no shell) and waits at most `limit`, killing it then.
Outcome RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The same, throwing Error unless it exits with status 0; answers the output.
std::string MustRun(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program started by the test; stopped (and reaped) at the latest when
// the handle goes.
class Program {
 public:
  // Starts argv with standard output and error appended to `log_path`.
  // Throws Error when it cannot be started.
  Program(std::vector<std::string> argv, std::string log_path);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }
  // False once it has exited (it is then reaped).
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; waits until it is gone. Answers
  // the exit status (-1 when ended by a signal). Later calls do nothing.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What it printed so far.
  std::string Output() const;
  // Waits until its output holds `text` (true), it exits or `limit` passes
  // (false).
  bool WaitOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::vector<std::string>& Argv() const { return argv_; }

 private:
  const std::vector<std::string> argv_;
  const std::string log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace quillora::tests::netlab
