// The event hub of one engine instance: components log typed events, and
// subscribers receive those of their mask in logging order, numbered per
// subscription and hub-wide. One serving task owns all hub state.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/queue.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::events {

namespace base = quillora::base;

// One bit per event; a subscription mask combines any of them.
enum EventType : int64_t {
  Starting = 1LL << 0,
  StartupComplete = 1LL << 1,
  DeviceDiscovered = 1LL << 2,
  DeviceConnected = 1LL << 3,
  DeviceDisconnected = 1LL << 4,
  DeviceRejected = 1LL << 5,
  PendingDevicesChanged = 1LL << 6,
  DevicePaused = 1LL << 7,
  DeviceResumed = 1LL << 8,
  LocalChangeDetected = 1LL << 9,
  RemoteChangeDetected = 1LL << 10,
  LocalIndexUpdated = 1LL << 11,
  RemoteIndexUpdated = 1LL << 12,
  ItemStarted = 1LL << 13,
  ItemFinished = 1LL << 14,
  StateChanged = 1LL << 15,
  FolderRejected = 1LL << 16,
  PendingFoldersChanged = 1LL << 17,
  ConfigSaved = 1LL << 18,
  DownloadProgress = 1LL << 19,
  RemoteDownloadProgress = 1LL << 20,
  FolderSummary = 1LL << 21,
  FolderCompletion = 1LL << 22,
  FolderErrors = 1LL << 23,
  FolderScanProgress = 1LL << 24,
  FolderPaused = 1LL << 25,
  FolderResumed = 1LL << 26,
  FolderWatchStateChanged = 1LL << 27,
  ListenAddressesChanged = 1LL << 28,
  LoginAttempt = 1LL << 29,
  Failure = 1LL << 30,
  AllEvents = (1LL << 31) - 1,
};

constexpr EventType operator|(EventType a, EventType b) {
  return static_cast<EventType>(static_cast<int64_t>(a) | static_cast<int64_t>(b));
}
constexpr EventType operator&(EventType a, EventType b) {
  return static_cast<EventType>(static_cast<int64_t>(a) & static_cast<int64_t>(b));
}
constexpr EventType operator~(EventType a) { return static_cast<EventType>(AllEvents & ~static_cast<int64_t>(a)); }

// The name of a single-bit type, "Unknown" for anything else.
std::string String(EventType t);
inline std::string MarshalText(EventType t) { return String(t); }
// The type of an exact name, 0 for any other text.
EventType UnmarshalEventType(std::string_view name);
// A JSON string holding a name; 0 when it is not one.
base::Result<EventType> UnmarshalJSON(std::string_view json);

// Poll's "timeout" and "closed".
const base::Error& ErrPollTimeout();
const base::Error& ErrSubscriptionClosed();

// What a component attaches to an event. The hub only passes it on, writes
// it into the JSON form of the event and shows it in debug lines.
class EventData {
 public:
  virtual ~EventData() = default;
  virtual void WriteJSON(base::JsonWriter& w) const = 0;
  // The %v text shown in the hub's debug line.
  virtual std::string String() const = 0;
};
using DataPtr = std::shared_ptr<const EventData>;

// The common data: a map of names to plain values, written with keys in
// ascending order ("map[folder:a state:idle]" in debug lines).
class MapData final : public EventData {
 public:
  using Value = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
  MapData() = default;
  MapData(std::initializer_list<std::pair<const std::string, Value>> init) : values(init) {}
  void WriteJSON(base::JsonWriter& w) const override;
  std::string String() const override;
  std::map<std::string, Value> values;
};
inline DataPtr Map(std::initializer_list<std::pair<const std::string, MapData::Value>> init) {
  return std::make_shared<MapData>(init);
}

struct Event {
  int64_t SubscriptionID = 0;  // "id": 1 for the first event of each subscription
  int64_t GlobalID = 0;        // "globalID"
  base::TimePoint Time{};      // "time": when Log was called
  EventType Type{};            // "type", by name
  DataPtr Data;                // "data"

  std::string MarshalJSON() const;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // The subscription's own queue (room 64), for receiving directly.
  virtual base::Queue<Event>& C() = 0;
  virtual EventType Mask() const = 0;
  // The next event; ErrPollTimeout after `timeout`, ErrSubscriptionClosed
  // once the queue is closed and drained.
  virtual base::Result<Event> Poll(base::Duration timeout) = 0;
  virtual void Unsubscribe() = 0;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

class Logger {
 public:
  virtual ~Logger() = default;
  // Stamps the time and queues the event; waits while 64 are queued.
  virtual void Log(EventType t, DataPtr data = nullptr) = 0;
  // Runs the hub until ctx is done; always succeeds.
  virtual base::Status Serve(const base::ContextPtr& ctx) = 0;
  // Waits until the serving task has made the subscription.
  virtual SubscriptionPtr Subscribe(EventType mask) = 0;
  // "events.Logger/@0x..."
  virtual std::string String() const = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

// A new hub, idle until Serve runs. Debug lines go to `log` (by default the
// "events" facility of the engine logger).
LoggerPtr NewLogger(base::Clock& clock = base::RealClock(), logger::LoggerPtr log = nullptr);
// The "events" facility of the process-wide engine logger.
logger::LoggerPtr Facility();

// Keeps the last N events of a subscription for clients that ask for
// everything after a number they have seen.
class BufferedSubscription {
 public:
  // Drains `sub` on a task of its own until the subscription's queue closes.
  BufferedSubscription(SubscriptionPtr sub, size_t size, base::Clock& clock = base::RealClock());
  // Unsubscribes and joins the draining task.
  ~BufferedSubscription();
  BufferedSubscription(const BufferedSubscription&) = delete;
  BufferedSubscription& operator=(const BufferedSubscription&) = delete;

  EventType Mask() const { return sub_->Mask(); }
  // Appends to `list` every stored event numbered above `since`, oldest
  // first; when there is none yet, waits up to `timeout` for one.
  std::vector<Event> Since(int64_t since, std::vector<Event> list, base::Duration timeout);

 private:
  void PollingLoop();

  SubscriptionPtr sub_;
  std::unique_ptr<sync::Mutex> mut_;
  sync::TimeoutCond cond_;
  std::vector<Event> buf_;  // guarded by mut_
  size_t next_ = 0;         // guarded by mut_
  int64_t cur_ = 0;         // guarded by mut_
  std::thread poller_;
};

std::unique_ptr<BufferedSubscription> NewBufferedSubscription(SubscriptionPtr sub, size_t size,
                                                              base::Clock& clock = base::RealClock());

}  // namespace talvorine::events
