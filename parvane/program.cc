/*
 * Turns the command line into one action on the service manager. Main builds what the verbs need
 * in a fixed order (settings, budgets, executable path, server, service record, service object),
 * hands it to Dispatch through a Verbs, and returns the exit code. Dispatch touches the system,
 * the clock and the output through that struct, which lets a test replace them. Setup failures and
 * failing control verbs end the process through fatal, while the two combined verbs print their
 * error and still answer 0.
 */
#include "parvane/program.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "lib/base/budgetsettings.h"
#include "lib/logger/logger.h"
#include "lib/logger/plainlog.h"
#include "parvane/netsetup.h"
#include "parvane/runner/api.h"
#include "parvane/server.h"
#include "parvane/settings.h"

namespace parvane {

namespace base = quillora::base;
namespace svc = quillora::platform::service;

int Dispatch(const std::vector<std::string>& args, Verbs& v) {
  if (args.size() > 1) return 0;
  std::ostream& out = *v.out;
  if (args.empty()) {
    auto st = v.svc->GetStatus();
    if (st) {
      out << "status: " << static_cast<int>(*st) << "\n";
    } else {
      out << "status: " << st.error().Text() << "\n";
    }
    return 0;
  }
  const std::string& verb = args[0];
  if (verb == "run") {
    if (auto s = v.svc->Run(); !s) v.fatal(s.error().Text());
    return 0;
  }
  if (verb == "start" || verb == "stop" || verb == "restart" || verb == "install" || verb == "uninstall") {
    if (auto s = svc::Control(*v.svc, verb); !s) v.fatal(s.error().Text());
    return 0;
  }
  if (verb == "version") {
    out << runner::kVersion << "\n";
    return 0;
  }
  if (verb == "installAndStart") {
    auto st = v.svc->GetStatus();
    // Any error from GetStatus leads to the install path, not just the one for a missing service.
    if (!st) {
      if (auto s = v.svc->Install(); !s) {
        out << "result: " << s.error().Text() << "\n";
        return 0;
      }
      v.sleep(std::chrono::seconds(2));
      if (auto s = v.svc->Start(); !s) {
        out << "result: " << s.error().Text() << "\n";
        return 0;
      }
    } else if (*st == svc::Status::kStopped) {
      if (auto s = v.svc->Start(); !s) {
        out << "result: " << s.error().Text() << "\n";
        return 0;
      }
    }
    out << "result: OK\n";
    return 0;
  }
  if (verb == "stopAndRemove") {
    // Each step runs whatever the earlier ones answered, so the resolver entry is removed even
    // when the service was already gone. The results are looked at afterwards, and stop's error
    // takes precedence over uninstall's.
    auto stopped = v.svc->Stop();
    v.sleep(std::chrono::seconds(2));
    auto removed = v.svc->Uninstall();
    v.remove_ip();
    if (!stopped) {
      out << "result: " << stopped.error().Text() << "\n";
    } else if (!removed) {
      out << "result: " << removed.error().Text() << "\n";
    } else {
      out << "result: OK\n";
    }
    return 0;
  }
  return 0;
}

namespace {

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::ErrnoError("readlink /proc/self/exe", errno));
  // readlink writes no terminating zero, so the length comes from its return value.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool run = args.size() == 1 && args[0] == "run";
  if (run) {
    svc::BlockStopSignals();
  } else {
    // Standard output carries only what the verb prints.
    quillora::logger::SwitchDefault(quillora::logger::Stderr());
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<svc::SystemLogger> service_logger;
  // Holds service_logger by reference: a failure before the logger exists goes to the plain log
  // alone, a later one to the system log as well. _exit runs no destructors or exit handlers,
  // hence the explicit flush before it.
  auto fatal = [&](const std::string& text) {
    if (service_logger) service_logger->Error(text);
    quillora::logger::PlainPrintln(text);
    std::fflush(nullptr);
    ::_exit(1);
  };

  Settings settings = ReadSettings();
  ApplyShared(settings);
  // PARVANE_MAX_TASKS, PARVANE_LISTENER_CONNS, PARVANE_HEADER_TIMEOUT,
  // PARVANE_IDLE_TIMEOUT: what local callers can make the service hold.
  auto budgets = quillora::base::BudgetsFromEnvironment("PARVANE_");
  // fatal does not return, so the dereferences after this check and the ones like it are reached
  // only with a value.
  if (!budgets) fatal("budgets: " + budgets.error().Text());
  quillora::base::SetBudgets(*budgets);
  auto exe = ExecutablePath();
  if (!exe) fatal("get binary path failed " + exe.error().Text());

  ServerOptions opts;
  opts.settings = settings;
  auto server = QuilloraServer::New(*exe, opts);

  svc::Config record;
  record.Name = kServiceName;
  record.DisplayName = kDisplayName;
  record.Description = kDisplayName;
  record.Executable = *exe;
  // The manager starts this same executable with the one argument that sets the run flag above.
  record.Arguments = {"run"};
  record.Env = ServiceEnvironment();
  record.LimitNOFILE = kLimitNOFILE;
  svc::ManagerOptions mopts;
  mopts.kind = settings.service_manager;
  mopts.state_dir = settings.state_dir;
  auto service = svc::New(server.get(), record, mopts);
  if (!service) fatal("new service err = " + service.error().Text());

  // Several arguments end here, after the setup has run but before the system logger is made or a
  // verb is looked at.
  if (args.size() > 1) return 0;
  service_logger = std::make_unique<svc::SystemLogger>(kDisplayName);

  Verbs v;
  // v borrows the service object, which the local service variable keeps alive past Dispatch.
  v.svc = service->get();
  v.out = &std::cout;
  v.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  v.remove_ip = [&] { removeIpAddress(kDeviceName, quillora::platform::resolver::Resolver()); };
  v.fatal = fatal;
  int code = Dispatch(args, v);
  std::cout.flush();
  if (run) {
    // The body's tasks are joined; the process ends here.
    server.reset();
  }
  return code;
}

}  // namespace parvane
