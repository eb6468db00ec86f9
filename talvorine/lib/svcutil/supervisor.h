// The supervisor tree of the engine's long-running services: a supervisor
// restarts a service whose serve function returns or fails, backs off after
// repeated failures, stops its services when its own context ends, and is a
// service itself so supervisors nest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"

namespace talvorine::svcutil {

namespace base = quillora::base;

class Supervisor;

class Service {
 public:
  virtual ~Service() = default;
  // Runs until ctx is done or the service fails.
  virtual base::Status Serve(const base::ContextPtr& ctx) = 0;
  virtual std::string String() const = 0;
  // The supervisor this service runs its own services under (itself, for a
  // supervisor), so that a printed tree shows them; none for a leaf.
  virtual Supervisor* OwnSupervisor() { return nullptr; }
};
using ServicePtr = std::shared_ptr<Service>;

// Signals a service returns to its supervisor: stop the whole tree, or do
// not restart this service.
const base::Error& ErrTerminateSupervisorTree();
const base::Error& ErrDoNotRestart();

// Matching a returned error against the two signals; other packages may mark
// their errors as either (the engine's fatal errors stop the tree).
bool IsTerminateTree(const base::Error& err);
bool IsDoNotRestart(const base::Error& err);
// Marks for errors that match a signal while keeping their own text.
struct TerminateTreeMark {};
struct DoNotRestartMark {};

enum class EventType { StopTimeout, ServicePanic, ServiceTerminate, BackoffEntered, BackoffExited };

struct Event {
  EventType type;
  std::string supervisor;
  std::string service;
  std::optional<base::Error> err;  // ServiceTerminate
  std::string panic;               // ServicePanic: what the exception said
  double failures = 0;
  double threshold = 0;
  bool restarting = false;
  // The event's text form, with the failure counters where they apply.
  std::string String() const;
};
using EventHook = std::function<void(const Event&)>;

struct Spec {
  EventHook event_hook;
  // How long a stopping supervisor waits for its services.
  base::Duration timeout = std::chrono::seconds(10);
  // Exceptions from services end the process instead of counting as failures.
  bool pass_through_panics = false;
  // A terminate-tree error stops this supervisor without reaching its parent.
  bool dont_propagate_termination = false;
  // Unset (zero) values take the defaults below.
  double failure_decay = 0;      // seconds for the failure count to halve; 30
  double failure_threshold = 0;  // failures above which to back off; 5
  base::Duration failure_backoff{};  // 15 s
  std::function<base::Duration(base::Duration)> backoff_jitter;  // adds up to half the back-off
};

inline constexpr double kDefaultFailureDecay = 30;
inline constexpr double kDefaultFailureThreshold = 5;
inline constexpr base::Duration kDefaultFailureBackoff = std::chrono::seconds(15);
// No jitter: the back-off as given (tests).
base::Duration NoJitter(base::Duration d);

class Supervisor final : public Service {
 public:
  Supervisor(std::string name, Spec spec, base::Clock& clock = base::RealClock());
  // Joins every task it started, also those that outlived the stop time-out.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Adds a service; it starts at once when the supervisor is serving.
  uint64_t Add(ServicePtr s);
  // Removes the service added under the token: a running one is told to
  // stop and is not waited for (the supervisor joins it when it goes); it
  // is never restarted. False when the token is unknown.
  bool Remove(uint64_t token);
  // Runs the services until ctx is done (no error) or a service asks to
  // stop the tree (that service's error, unless termination does not
  // propagate).
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override { return name_; }
  Supervisor* OwnSupervisor() override { return this; }
  // The direct child services (added and not removed), in the order added.
  std::vector<ServicePtr> Services();

 private:
  struct Ended {
    uint64_t run, id;
    base::Status status;
    std::optional<std::string> panic;
  };
  struct Added {
    uint64_t id;
  };
  struct BackoffOver {
    uint64_t run;
  };
  struct Stop {};
  using Msg = std::variant<Ended, Added, BackoffOver, Stop>;

  struct Entry {
    ServicePtr svc;
    bool running = false;
    base::CancelFunc cancel;
  };

  void Start(uint64_t id, const base::ContextPtr& ctx);
  void Emit(Event e);
  // Cancels the running services and waits up to the stop time-out.
  void StopAll();
  void Failed(uint64_t id, const base::ContextPtr& ctx);

  const std::string name_;
  Spec spec_;
  base::Clock& clock_;
  base::Queue<Msg> mailbox_{4096};
  base::TaskGroup tasks_;

  std::mutex mu_;
  std::map<uint64_t, Entry> services_;  // guarded by mu_
  uint64_t next_id_ = 1;                // guarded by mu_
  bool serving_ = false;                // guarded by mu_

  // Serving task only.
  uint64_t run_ = 0;
  double failures_ = 0;
  base::TimePoint last_failure_{};
  bool backoff_ = false;
  std::vector<uint64_t> pending_;
  std::unique_ptr<base::Timer> backoff_timer_;
};

}  // namespace talvorine::svcutil
