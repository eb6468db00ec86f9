/*
 * Connects plain functions, errors and loggers to the supervisor. The error helpers attach a
 * detail that the supervisor's matching looks for, so a returned error can stop the tree or
 * prevent a restart and still keep its own text. FuncService turns a function into a service that
 * remembers its last error, and DoneService runs a callback when its context ends. The Spec
 * builders share a base and differ in the event hook, which decides how supervisor events reach
 * the log.
 */
#include "talvorine/lib/svcutil/svcutil.h"

#include <fmt/format.h>

namespace talvorine::svcutil {

base::Error NewFatalErr(const base::Error& err, ExitStatus status) {
  return base::Error::WithDetail(err.Text(), FatalErr{err, status}, err);
}

base::Error AsFatalErr(const base::Error& err, ExitStatus status) {
  // An error that is already fatal keeps its first status, and the status argument is then
  // ignored. It is built anew from the inner error, so fatal details do not pile up.
  if (const FatalErr* f = err.As<FatalErr>()) return NewFatalErr(f->Err, f->Status);
  return NewFatalErr(err, status);
}

ExitStatus ExitStatusOf(const base::Error& err) {
  if (const FatalErr* f = err.As<FatalErr>()) return f->Status;
  return ExitStatus::Error;
}

base::Error NoRestartErr(std::optional<base::Error> err) {
  // Without an error the bare signal is returned; otherwise the mark makes IsDoNotRestart match
  // while the text stays that of err.
  if (!err) return ErrDoNotRestart();
  return base::Error::WithDetail(err->Text(), DoNotRestartMark{}, *err);
}

namespace {

class FuncService final : public ServiceWithError {
 public:
  FuncService(ServeFunc fn, std::string creator)
      : creator_(std::move(creator)), serve_(std::move(fn)), mut_(sync::NewMutex()) {}

  base::Status Serve(const base::ContextPtr& ctx) override {
    {
      // Cleared before the run, so Error does not report the previous run's failure while the
      // service is working. The lock is not held during serve_, which would block Error until it
      // returned.
      std::lock_guard lk(*mut_);
      err_.reset();
    }
    base::Status st = serve_(ctx);
    std::lock_guard lk(*mut_);
    if (st) {
      err_.reset();
    } else {
      err_ = st.error();
    }
    return st;
  }

  std::optional<base::Error> Error() override {
    std::lock_guard lk(*mut_);
    return err_;
  }

  std::string String() const override {
    return fmt::format("Service@{} created by {}", static_cast<const void*>(this), creator_);
  }

 private:
  const std::string creator_;
  const ServeFunc serve_;
  std::unique_ptr<sync::Mutex> mut_;
  std::optional<base::Error> err_;  // guarded by mut_
};

class DoneService final : public Service {
 public:
  explicit DoneService(std::function<void()> fn) : fn_(std::move(fn)) {}
  base::Status Serve(const base::ContextPtr& ctx) override {
    ctx->Done().Wait();
    fn_();
    return base::Ok();
  }
  std::string String() const override { return "doneService"; }

 private:
  std::function<void()> fn_;
};

// Logs failures at info level once, and again only when they change.
class InfoEventHook {
 public:
  explicit InfoEventHook(logger::LoggerPtr l) : l_(std::move(l)) {}
  void operator()(const Event& e) {
    switch (e.type) {
      case EventType::StopTimeout:
        l_->Infof("{}: Service {} failed to terminate in a timely manner", e.supervisor, e.service);
        break;
      case EventType::ServicePanic:
        l_->Warnln("Caught a service panic, which shouldn't happen");
        l_->Infoln(e.String());
        break;
      case EventType::ServiceTerminate: {
        std::string err = e.err ? e.err->Text() : "<nil>";
        std::string msg = fmt::format("{}: service {} failed: {}", e.supervisor, e.service, err);
        // Compares with the latest termination only. If A fails twice, then B, then A again with
        // the same error, the second line goes to debug and the other three to info.
        if (prev_ && prev_->service == e.service && prev_err_ == err) {
          l_->Debugln(msg);
        } else {
          l_->Infoln(msg);
        }
        prev_ = e;
        prev_err_ = err;
        l_->Debugln(e.String());
        break;
      }
      case EventType::BackoffEntered:
        l_->Debugf("{}: too many service failures - entering the backoff state.", e.supervisor);
        break;
      case EventType::BackoffExited:
        l_->Debugf("{}: exiting the backoff state.", e.supervisor);
        break;
      default:
        l_->Warnf("Supervisor event of unhandled type {}", static_cast<int>(e.type));
        l_->Infoln(e.String());
    }
  }

 private:
  logger::LoggerPtr l_;
  std::optional<Event> prev_;  // the last termination seen
  std::string prev_err_;
};

Spec BaseSpec() {
  Spec s;
  s.timeout = std::chrono::seconds(10);
  // Exceptions are then not caught around Serve, and no ServicePanic event is sent.
  s.pass_through_panics = true;
  return s;
}

}  // namespace

std::shared_ptr<ServiceWithError> AsService(ServeFunc fn, std::string creator) {
  return std::make_shared<FuncService>(std::move(fn), std::move(creator));
}

// The callback runs on a service task, so StopAll waits for it within the timeout. The service
// stays in the table: if the supervisor is served again, fn runs again at the end of that run.
void OnSupervisorDone(Supervisor& sup, std::function<void()> fn) {
  sup.Add(std::make_shared<DoneService>(std::move(fn)));
}

Spec SpecWithDebugLogger(logger::LoggerPtr l) {
  Spec s = BaseSpec();
  s.event_hook = [l](const Event& e) { l->Debugln(e.String()); };
  return s;
}

Spec SpecWithInfoLogger(logger::LoggerPtr l) {
  Spec s = BaseSpec();
  // The hook remembers the last termination without a lock. This works because a supervisor calls
  // its hook from the serving task only, and copying a Spec copies the hook with its memory.
  s.event_hook = InfoEventHook(std::move(l));
  return s;
}

}  // namespace talvorine::svcutil
