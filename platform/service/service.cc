/*
 * Picks a service manager for a record, carries out named actions on it, and runs the service body
 * until a stop signal arrives. New checks the record first, then hands it to the systemd or keeper
 * factory; Control calls the resulting object and wraps its failures. RunProgram and
 * BlockStopSignals both take their signal set from StopSignals, so what is blocked is exactly what
 * is waited for.
 */
#include "platform/service/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/service/command.h"
#include "platform/service/service_internal.h"

namespace quillora::platform::service {

const base::Error& ErrNotInstalled() {
  // Never freed, so the reference stays valid even during static destruction.
  static const base::Error* e = new base::Error("the service is not installed");
  return *e;
}

const base::Error& ErrAlreadyInstalled() {
  static const base::Error* e = new base::Error("the service is already installed");
  return *e;
}

namespace internal {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

base::Status RunProgram(Program& p) {
  // Blocking comes before Start so that threads created there inherit the mask and a signal
  // arriving during Start stays pending for sigwait. If Start fails, Stop is not called.
  BlockStopSignals();
  if (auto s = p.Start(); !s) return s;
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return p.Stop();
}

}  // namespace internal

void BlockStopSignals() {
  sigset_t set = internal::StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Result<std::unique_ptr<Service>> New(Program* program, Config config, ManagerOptions opts) {
  // The name becomes part of file names, so a slash or a leading dot is refused; the empty test
  // must come before Name[0].
  if (config.Name.empty() || config.Name.find('/') != std::string::npos || config.Name[0] == '.') {
    return base::Fail("invalid service name \"" + config.Name + "\"");
  }
  if (config.Executable.empty() || config.Executable[0] != '/') return base::Fail("the executable must be an absolute path");
  std::string kind = opts.kind;
  if (kind.empty()) {
    struct stat st{};
    // The folder alone is not enough: without systemctl on PATH the keeper is chosen.
    bool systemd = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) && !LookPath("systemctl").empty();
    kind = systemd ? "systemd" : "keeper";
  }
  if (kind == "systemd") return internal::NewSystemd(program, std::move(config), std::move(opts));
  if (kind == "keeper") return internal::NewKeeper(program, std::move(config), std::move(opts));
  return base::Fail("unknown service manager \"" + kind + "\"");
}

base::Status Control(Service& s, std::string_view action) {
  base::Status r;
  if (action == "start") {
    r = s.Start();
  } else if (action == "stop") {
    r = s.Stop();
  } else if (action == "restart") {
    r = s.Restart();
  } else if (action == "install") {
    r = s.Install();
  } else if (action == "uninstall") {
    r = s.Uninstall();
  } else {
    return base::Fail("unknown action");
  }
  if (!r) return base::Fail("Failed to " + std::string(action) + " " + s.GetConfig().DisplayName + ": " + r.error().Text());
  return base::Ok();
}

// Builds the whole line and hands it to one write call. A newline is added only when text does not
// end in one, and a failed write is ignored.
void SystemLogger::Line(std::string_view level, std::string_view text) const {
  std::string line = name_ + ": " + std::string(level) + ": " + std::string(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
}

void SystemLogger::Error(std::string_view text) const { Line("error", text); }
void SystemLogger::Warning(std::string_view text) const { Line("warning", text); }
void SystemLogger::Info(std::string_view text) const { Line("info", text); }

}  // namespace quillora::platform::service
