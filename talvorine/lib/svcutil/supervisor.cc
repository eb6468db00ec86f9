/*
 * Runs services as tasks and restarts them when they end. One serving task owns the run state and
 * takes messages from mailbox_: service tasks send Ended, Add sends Added, the back-off timer
 * sends BackoffOver and the context's signal sends Stop. The service table is shared with callers
 * of Add, Remove and Services, so mu_ guards it. Each call of Serve has its own run number, by
 * which late messages from an earlier run are told apart and dropped. Leaving the loop leads to
 * StopAll, which cancels the services and waits for them for a limited time.
 */
#include "talvorine/lib/svcutil/supervisor.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <random>

#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::svcutil {

const base::Error& ErrTerminateSupervisorTree() {
  static const base::Error e("tree should be terminated");
  return e;
}

const base::Error& ErrDoNotRestart() {
  static const base::Error e("service should not be restarted");
  return e;
}

// A FatalErr counts as well, so an error made by NewFatalErr stops the tree without the signal
// being named.
bool IsTerminateTree(const base::Error& err) {
  return err.Is(ErrTerminateSupervisorTree()) || err.As<TerminateTreeMark>() != nullptr ||
         err.As<FatalErr>() != nullptr;
}

bool IsDoNotRestart(const base::Error& err) {
  return err.Is(ErrDoNotRestart()) || err.As<DoNotRestartMark>() != nullptr;
}

std::string Event::String() const {
  switch (type) {
    case EventType::StopTimeout:
      return fmt::format("{}: Service {} failed to terminate in a timely manner", supervisor, service);
    case EventType::ServicePanic:
      return fmt::format("{}, panic: {}, service: {}", supervisor, panic, service);
    case EventType::ServiceTerminate:
      return fmt::format("{}: Failed service '{}' ({:.6f} failures of {:.6f}), restarting: {}, error: {}",
                         supervisor, service, failures, threshold, restarting,
                         err ? err->Text() : std::string("<nil>"));
    case EventType::BackoffEntered:
      return fmt::format("{}: Entering the backoff state.", supervisor);
    case EventType::BackoffExited:
      return fmt::format("{}: Exiting backoff state.", supervisor);
  }
  return "unknown supervisor event";
}

base::Duration NoJitter(base::Duration d) { return d; }

namespace {

// Adds an even spread from 0 to half of d: 15 s becomes 15 to 22.5 s. Each thread has its own
// generator, so no lock is needed.
base::Duration DefaultJitter(base::Duration d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, d.count() / 2);
  return d + base::Duration(dist(rng));
}

}  // namespace

Supervisor::Supervisor(std::string name, Spec spec, base::Clock& clock)
    : name_(std::move(name)), spec_(std::move(spec)), clock_(clock) {
  // Negative values take the defaults too, not just zero. The timeout is not checked here, as Spec
  // gives it a default of its own.
  if (spec_.failure_decay <= 0) spec_.failure_decay = kDefaultFailureDecay;
  if (spec_.failure_threshold <= 0) spec_.failure_threshold = kDefaultFailureThreshold;
  if (spec_.failure_backoff <= base::Duration::zero()) spec_.failure_backoff = kDefaultFailureBackoff;
  if (!spec_.backoff_jitter) spec_.backoff_jitter = DefaultJitter;
}

// The tasks use this and mailbox_, so they must end before the members go. The wait has no time
// limit: a service that ignores its cancelled context holds up the destructor.
Supervisor::~Supervisor() {
  backoff_timer_.reset();
  tasks_.Wait();
}

uint64_t Supervisor::Add(ServicePtr s) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  services_[id] = Entry{std::move(s)};
  // Serve sets serving_ and collects the ids under the same lock, so a new service is either in
  // that list or announced here, and is not missed between the two.
  if (serving_) mailbox_.Send(Added{id});
  return id;
}

bool Supervisor::Remove(uint64_t token) {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = services_.find(token);
    if (it == services_.end()) return false;
    // The cancel function is taken out under the lock but called after its release, so code that
    // it wakes can take mu_.
    if (it->second.running) cancel = std::move(it->second.cancel);
    services_.erase(it);
  }
  // Its end reaches the mailbox as that of an unknown service and is dropped.
  if (cancel) cancel();
  return true;
}

std::vector<ServicePtr> Supervisor::Services() {
  std::lock_guard lk(mu_);
  std::vector<ServicePtr> out;
  out.reserve(services_.size());
  for (const auto& [id, e] : services_) out.push_back(e.svc);
  return out;
}

void Supervisor::Emit(Event e) {
  e.supervisor = name_;
  if (spec_.event_hook) spec_.event_hook(e);
}

void Supervisor::Start(uint64_t id, const base::ContextPtr& ctx) {
  ServicePtr svc;
  base::ContextPtr sctx;
  {
    std::lock_guard lk(mu_);
    auto it = services_.find(id);
    // The id may be out of date, for example when a service was removed while it waited in
    // pending_. The running check keeps a second start from giving one service two tasks.
    if (it == services_.end() || it->second.running) return;
    auto [c, cancel] = base::WithCancel(ctx);
    it->second.running = true;
    it->second.cancel = cancel;
    svc = it->second.svc;
    sctx = c;
  }
  // The number is copied because the task can outlive this run, and run_ then moves on. The
  // captured svc likewise keeps the service alive after Remove has erased its entry.
  uint64_t run = run_;
  bool pass = spec_.pass_through_panics;
  tasks_.Go([this, run, id, svc, sctx, pass] {
    Ended e{run, id, base::Ok(), std::nullopt};
    if (pass) {
      e.status = svc->Serve(sctx);
    } else {
      try {
        e.status = svc->Serve(sctx);
      } catch (const std::exception& ex) {
        e.panic = ex.what();
      } catch (...) {
        e.panic = "unknown exception";
      }
    }
    mailbox_.Send(std::move(e));
  });
}

// Outside the back-off a restart comes at once, with no delay. During it the id waits in pending_
// until BackoffOver arrives.
void Supervisor::Failed(uint64_t id, const base::ContextPtr& ctx) {
  if (backoff_) {
    pending_.push_back(id);
    return;
  }
  Start(id, ctx);
}

base::Status Supervisor::Serve(const base::ContextPtr& ctx) {
  // From here on, Ended and BackoffOver messages left in the mailbox by an earlier run no longer
  // match and are skipped.
  run_++;
  failures_ = 0;
  backoff_ = false;
  pending_.clear();
  // Watching a context's signal does not change it; the signal is not const itself.
  auto& done = const_cast<base::StopSignal&>(ctx->Done());
  uint64_t watch = done.OnClose([this] { mailbox_.Send(Stop{}); });
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(mu_);
    serving_ = true;
    for (auto& [id, e] : services_) ids.push_back(id);
  }
  for (uint64_t id : ids) Start(id, ctx);

  std::optional<base::Error> result;
  while (auto msg = mailbox_.Receive()) {
    if (std::holds_alternative<Stop>(*msg)) {
      if (ctx->Done().Closed()) break;
      continue;  // from an earlier run
    }
    if (auto* a = std::get_if<Added>(&*msg)) {
      // Added services do not go through Failed, so one added during the back-off starts without
      // waiting for its end.
      Start(a->id, ctx);
      continue;
    }
    if (auto* b = std::get_if<BackoffOver>(&*msg)) {
      if (b->run != run_) continue;
      backoff_ = false;
      failures_ = 0;
      Emit(Event{.type = EventType::BackoffExited});
      auto pending = std::move(pending_);
      pending_.clear();
      for (uint64_t id : pending) Start(id, ctx);
      continue;
    }
    auto& ended = std::get<Ended>(*msg);
    if (ended.run != run_) continue;
    ServicePtr svc;
    {
      std::lock_guard lk(mu_);
      auto it = services_.find(ended.id);
      if (it == services_.end()) continue;
      it->second.running = false;
      svc = it->second.svc;
      // Erased from the table, not just left stopped, so a later run of Serve does not start it
      // either.
      if (!ended.panic && !ended.status && IsDoNotRestart(ended.status.error())) services_.erase(it);
    }
    // Once the context is done, an end is expected: it is not counted or reported, and nothing is
    // restarted.
    if (ctx->Done().Closed()) break;
    // Unlike the two branches after it, this one goes on to the failure count below, so the
    // service is restarted.
    if (ended.panic) {
      Emit(Event{.type = EventType::ServicePanic, .service = svc->String(), .panic = *ended.panic});
    } else if (!ended.status && IsTerminateTree(ended.status.error())) {
      // This test comes before the do-not-restart one, so an error that matches both stops the
      // tree.
      result = ended.status.error();
      break;
    } else if (!ended.status && IsDoNotRestart(ended.status.error())) {
      Emit(Event{.type = EventType::ServiceTerminate,
                 .service = svc->String(),
                 .err = ended.status.error(),
                 .failures = failures_,
                 .threshold = spec_.failure_threshold,
                 .restarting = false});
      continue;
    }
    // A failure: decay the count, add one, back off when above the threshold.
    base::TimePoint now = clock_.Now();
    // The very first failure has no earlier one to decay from. A service that returns without an
    // error is counted here as well.
    if (last_failure_ != base::TimePoint{}) {
      double secs = std::chrono::duration<double>(now - last_failure_).count();
      // With the default decay of 30 s, a count of 4 becomes 2 after 30 s, and 3 once this failure
      // is added.
      failures_ *= std::pow(0.5, secs / spec_.failure_decay);
    }
    failures_ += 1;
    last_failure_ = now;
    if (!ended.panic) {
      Emit(Event{.type = EventType::ServiceTerminate,
                 .service = svc->String(),
                 .err = ended.status ? std::nullopt : std::optional<base::Error>(ended.status.error()),
                 .failures = failures_,
                 .threshold = spec_.failure_threshold,
                 .restarting = true});
    }
    // The count must exceed the threshold: with the default 5, five failures in quick succession
    // still restart at once and the sixth starts the back-off.
    if (!backoff_ && failures_ > spec_.failure_threshold) {
      backoff_ = true;
      Emit(Event{.type = EventType::BackoffEntered});
      uint64_t run = run_;
      backoff_timer_ = clock_.AfterFunc(spec_.backoff_jitter(spec_.failure_backoff),
                                        [this, run] { mailbox_.Send(BackoffOver{run}); });
    }
    // backoff_ may have been set just above, so the service that caused the back-off waits in
    // pending_ too.
    Failed(ended.id, ctx);
  }
  done.RemoveOnClose(watch);
  if (backoff_timer_) backoff_timer_->Stop();
  StopAll();
  {
    std::lock_guard lk(mu_);
    serving_ = false;
  }
  // With dont_propagate_termination a parent supervisor sees a plain return, which it counts as a
  // failure and answers with a restart.
  if (result && !spec_.dont_propagate_termination) return base::Fail(*result);
  return base::Ok();
}

void Supervisor::StopAll() {
  std::map<uint64_t, std::string> running;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : services_) {
      if (!e.running) continue;
      e.cancel();
      running[id] = e.svc->String();
    }
  }
  // One deadline covers all services together: with a timeout of 10 s, three slow ones share those
  // 10 s.
  base::TimePoint deadline = clock_.Now() + spec_.timeout;
  while (!running.empty()) {
    base::Duration left = deadline - clock_.Now();
    if (left <= base::Duration::zero()) break;
    auto msg = mailbox_.ReceiveFor(left, clock_);
    if (!msg) break;
    // Only ends from this run count towards the wait; other messages are taken from the mailbox
    // and dropped.
    if (auto* e = std::get_if<Ended>(&*msg); e && e->run == run_) {
      running.erase(e->id);
      std::lock_guard lk(mu_);
      auto it = services_.find(e->id);
      if (it != services_.end()) it->second.running = false;
    }
  }
  // Whatever is still running is reported and joined when the supervisor goes.
  for (auto& [id, name] : running) Emit(Event{.type = EventType::StopTimeout, .service = name});
  {
    std::lock_guard lk(mu_);
    for (auto& [id, name] : running) services_[id].running = false;
  }
}

}  // namespace talvorine::svcutil
