// The application event bus: publishers log small notifications of one kind
// with a payload; each subscriber gets the kinds in its mask in its own queue
// of 64. The bus is an actor: one dispatcher task owns the subscriber list
// and the counters. An event a subscriber does not take within 15 ms is
// dropped for that subscriber only, so a stalled subscriber never stops the
// bus.
//
// There is one process-wide bus (Default(), never stopped) and one bus per
// application instance (NewLogger, Serve on a task, Stop when closing).
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"

namespace quillora::events {

// A bit set of event kinds.
enum EventType : int {
  Starting = 1 << 0,
  StartupComplete = 1 << 1,
  DeviceDiscovered = 1 << 2,
  DeviceConnected = 1 << 3,
  DeviceDisconnected = 1 << 4,
  ItemStarted = 1 << 5,
  ItemFinished = 1 << 6,
  FileChanged = 1 << 7,
  RecentClick = 1 << 8,
  StateChanged = 1 << 9,
  ConfigSaved = 1 << 10,
};

// The name of a single kind; "Unknown" for anything else (masks included).
std::string_view EventTypeString(EventType t);
// Knows only Starting, StartupComplete, DeviceDiscovered, DeviceConnected,
// DeviceDisconnected and StateChanged; any other name gives 0.
EventType UnmarshalEventType(std::string_view name);
// The JSON text must be a string; its kind as UnmarshalEventType gives it.
base::Result<EventType> UnmarshalEventTypeJSON(std::string_view json_text);

struct Event {
  int subscription_id = 0;  // "id": sequence within the receiving subscription, from 1
  int global_id = 0;        // "globalID": sequence on the bus, from 1
  base::TimePoint time{};   // "time": when Log was called
  EventType type{};         // "type": written as its name
  nlohmann::json data;      // "data": the payload

  // {"id":..,"globalID":..,"time":"RFC 3339","type":"Name","data":..}
  std::string MarshalJSON() const;
};

// Errors of Poll.
const base::Error& ErrTimeout();  // "timeout"
const base::Error& ErrClosed();   // "closed"

class Logger;

class Subscription {
 public:
  Subscription(EventType mask, base::Clock& clock) : mask_(mask), clock_(clock) {}

  // The next event; ErrTimeout when none came within timeout; ErrClosed once
  // the subscription's queue is closed and empty. One poller at a time.
  base::Result<Event> Poll(base::Duration timeout);
  // The queue itself, for callers that wait on several sources; a closed
  // queue is the end.
  base::Queue<Event>& C() { return events_; }
  EventType Mask() const { return mask_; }

 private:
  friend class Logger;
  const EventType mask_;
  base::Clock& clock_;
  base::Queue<Event> events_{64};
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

class Logger {
 public:
  static constexpr size_t kQueue = 64;
  static constexpr base::Duration kDeliveryTimeout = std::chrono::milliseconds(15);

  explicit Logger(base::Clock& clock = base::RealClock());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Runs the dispatcher on the calling task until Stop; then closes the
  // queue of every subscription still registered.
  void Serve();
  void Stop();

  // Stamps the time and queues the event; waits while 64 events are queued.
  void Log(EventType type, nlohmann::json data = nullptr);
  // A new subscription, once the dispatcher has registered it. On a bus that
  // has stopped, a subscription whose queue is already closed.
  SubscriptionPtr Subscribe(EventType mask);
  // Removes the subscription and closes its queue; does nothing once the bus
  // has stopped.
  void Unsubscribe(const SubscriptionPtr& sub);

 private:
  struct Call {
    std::function<void()> fn;
    bool done = false;
  };
  // Hands fn to the dispatcher and waits for it to run; false when the bus
  // stopped first.
  bool RunOnDispatcher(std::function<void()> fn);
  void Deliver(Event ev);

  friend Logger& Default();

  base::Clock& clock_;
  std::thread default_task_;  // the default bus's dispatcher, never joined

  std::mutex mu_;  // guards the mailbox: events_, calls_, stopped_
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::deque<std::shared_ptr<Call>> calls_;
  bool stopped_ = false;

  // Owned by the dispatcher.
  std::vector<SubscriptionPtr> subs_;
  std::vector<int> next_subscription_ids_;
  int next_global_id_ = 0;
};

std::unique_ptr<Logger> NewLogger(base::Clock& clock = base::RealClock());

// The process-wide bus: started on first use, never stopped.
Logger& Default();

}  // namespace quillora::events
