// The event monitor of an application instance: one task that runs the
// instance's periodic jobs every period (and once at start) and hands the
// events of the instance's bus to its owner, until the owner stops it, the
// owner's handler asks it to end, or the instance dies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/api/serverpeer.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/events/events.h"
#include "utils/creator.h"

namespace quillora::cmd::morvidmac {

inline constexpr base::Duration kMonitorPeriod = std::chrono::seconds(10);

struct MonitorOptions {
  // The instance's bus and the kinds the handler takes.
  events::Logger* bus = nullptr;
  events::EventType mask = events::StateChanged;
  // Ready once the instance has died: the monitor ends.
  utils::Signal die;
  base::Clock* clock = nullptr;  // none: real time
  base::Duration period = kMonitorPeriod;
  // The periodic jobs; also run at once after Poke.
  std::function<void()> tick;
  // One event of the mask; false ends the monitor.
  std::function<bool(const events::Event&)> on_event;
};

class Monitor {
 public:
  enum class End { kRunning, kStopped, kCoreDied, kAsked };

  // Subscribes to the bus; Start starts the task.
  explicit Monitor(MonitorOptions o);
  // Stops and joins.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Once only.
  void Start();
  // Ends the task (its current job first) and joins it; the reason it ended
  // (kStopped when it never started). Twice is harmless.
  End Stop();
  // Runs the periodic jobs now instead of at the next period.
  void Poke();
  // Why it ended; kRunning while it runs.
  End Ended() const { return end_.load(); }
  // Called on the monitor's task once it has ended by itself (not by Stop).
  // Set before Start.
  void SetTick(std::function<void()> fn) { o_.tick = std::move(fn); }
  // Set before Start.
  void OnEnd(std::function<void(End)> fn) { on_end_ = std::move(fn); }

 private:
  void Run();
  void Wake();

  MonitorOptions o_;
  base::Clock& clock_;
  events::SubscriptionPtr sub_;
  uint64_t die_watch_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> poke_{false};
  std::atomic<End> end_{End::kRunning};
  std::function<void(End)> on_end_;
  std::thread task_;
};

// Keeps an instance's cloud control session asked for: each Check starts a
// creation in the background when none is live (GetServerPeer(0)); when a
// new session follows one that died, the network is reset (links made
// before it are dropped and discovery reruns). A session's death calls
// on_die (the monitor's Poke), so the next one is asked for at once.
class SessionWatch {
 public:
  using GetPeer = std::function<base::Result<app::api::ServerPeerPtr>()>;
  SessionWatch(GetPeer get, std::function<void(base::TimePoint)> reset, std::function<void()> on_die,
               base::Clock& clock = base::RealClock());
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  void Check();
  // Forgets the watched session (no on_die after this returns).
  void Forget();

 private:
  GetPeer get_;
  std::function<void(base::TimePoint)> reset_;
  std::function<void()> on_die_;
  base::Clock& clock_;
  std::mutex mu_;
  app::api::ServerPeerPtr peer_;  // guarded by mu_
  uint64_t watch_ = 0;            // guarded by mu_
  bool had_one_ = false;          // guarded by mu_: a session was seen before
};

// What a DeviceDiscovered event changes: the kind of OnDeviceChanged (1
// for the client-role devices' list, 0 for the storage devices'), or -1
// when the event names this device.
int DeviceChangedKind(const events::Event& ev, std::string_view own_device_id);

}  // namespace quillora::cmd::morvidmac
