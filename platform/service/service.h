// The system service manager as a privileged program sees it: install and
// remove its definition, start, stop, restart, ask the status, and run the
// service body under the manager. It keeps the service alive: whenever the
// body exits, it is started again.
//
// Two managers on Linux: systemd when it runs (a unit with Restart=always),
// else a keeper of ours: the definition is a file in the state folder, and
// "start" leaves a detached keeper process that runs the body and starts it
// again whenever it exits, until "stop".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::platform::service {

enum class Status : int { kUnknown = 0, kRunning = 1, kStopped = 2 };

// "the service is not installed": there is no definition.
const base::Error& ErrNotInstalled();
// "the service is already installed".
const base::Error& ErrAlreadyInstalled();

// The service body: what "run" starts and stops.
class Program {
 public:
  virtual ~Program() = default;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

// The service record.
struct Config {
  std::string Name;         // the manager's label; a file name
  std::string DisplayName;
  std::string Description;
  std::string Executable;   // absolute path of the program
  std::vector<std::string> Arguments;
  // The environment the body runs with (Install copies it into the
  // definition); values may not hold line breaks.
  std::map<std::string, std::string> Env;
  int64_t LimitNOFILE = 0;  // 0: the manager's default
};

// Ours: which manager and where it keeps things.
struct ManagerOptions {
  // "systemd", "keeper", or "" to take systemd when it runs
  // (/run/systemd/system is a folder and systemctl is on PATH).
  std::string kind;
  // The keeper's definitions, locks and output.
  std::string state_dir = "/var/lib/parvane";
  // Where units are written.
  std::string unit_dir = "/etc/systemd/system";
  // How long stop waits for the body before killing it.
  base::Duration stop_limit = std::chrono::seconds(15);
  // The keeper's pause before it starts an exited body again.
  base::Duration restart_delay = std::chrono::seconds(1);
  // Each systemctl call.
  base::Duration command_limit = std::chrono::seconds(30);
};

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Status Install() = 0;
  virtual base::Status Uninstall() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status Restart() = 0;
  // ErrNotInstalled when there is no definition.
  virtual base::Result<Status> GetStatus() = 0;
  // The body under the manager: the program's Start, then a wait for
  // SIGTERM, SIGINT or SIGHUP, then its Stop. Blocks those signals in the
  // calling task (tasks started later inherit that).
  virtual base::Status Run() = 0;
  // "systemd" or "keeper".
  virtual std::string Kind() const = 0;
  virtual const Config& GetConfig() const = 0;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling task and the tasks it
// starts afterwards, so that only Run's wait takes them: the body's program
// calls it first thing, before any task starts.
void BlockStopSignals();

// A service for the record; fails for an unknown manager kind or a record
// without name or executable.
base::Result<std::unique_ptr<Service>> New(Program* program, Config config, ManagerOptions opts = {});

// The control action of that name ("start", "stop", "restart", "install",
// "uninstall"): its failure reads "Failed to <action> <display name>:
// <cause>"; an unknown action fails with "unknown action".
base::Status Control(Service& s, std::string_view action);

// The manager's logger: lines on standard error, which the manager keeps
// (the journal, or the keeper's output file).
class SystemLogger {
 public:
  explicit SystemLogger(std::string name) : name_(std::move(name)) {}
  void Error(std::string_view text) const;
  void Warning(std::string_view text) const;
  void Info(std::string_view text) const;

 private:
  void Line(std::string_view level, std::string_view text) const;
  const std::string name_;
};

// The text of a systemd unit for the record (exposed for its tests).
base::Result<std::string> UnitText(const Config& c);

}  // namespace quillora::platform::service
