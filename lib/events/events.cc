#include "lib/events/events.h"

#include <thread>
#include <utility>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/json.h"
#include "lib/logger/logger.h"

namespace quillora::events {
namespace {

logger::Logger& Trace() {
  static logger::Logger& l = logger::Facility("events", "Event generation and logging");
  return l;
}

void WriteJson(base::JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (auto& e : v) WriteJson(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto& [k, e] : v.items()) {
        w.Key(k);
        WriteJson(w, e);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::binary:
      w.Null();
      break;
  }
}

}  // namespace

std::string_view EventTypeString(EventType t) {
  switch (t) {
    case Starting: return "Starting";
    case StartupComplete: return "StartupComplete";
    case DeviceDiscovered: return "DeviceDiscovered";
    case DeviceConnected: return "DeviceConnected";
    case DeviceDisconnected: return "DeviceDisconnected";
    case ItemStarted: return "ItemStarted";
    case ItemFinished: return "ItemFinished";
    case FileChanged: return "FileChanged";
    case RecentClick: return "RecentClick";
    case StateChanged: return "StateChanged";
    case ConfigSaved: return "ConfigSaved";
  }
  return "Unknown";
}

EventType UnmarshalEventType(std::string_view name) {
  if (name == "Starting") return Starting;
  if (name == "StartupComplete") return StartupComplete;
  if (name == "DeviceDiscovered") return DeviceDiscovered;
  if (name == "DeviceConnected") return DeviceConnected;
  if (name == "DeviceDisconnected") return DeviceDisconnected;
  if (name == "StateChanged") return StateChanged;
  return EventType{};
}

base::Result<EventType> UnmarshalEventTypeJSON(std::string_view json_text) {
  try {
    auto v = nlohmann::json::parse(json_text);
    if (!v.is_string()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into an event type", v.type_name()));
    }
    return UnmarshalEventType(v.get_ref<const std::string&>());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

std::string Event::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("id", static_cast<int64_t>(subscription_id));
  w.Field("globalID", static_cast<int64_t>(global_id));
  w.Key("time").Time(time, base::LocalOffset(time));
  w.Field("type", EventTypeString(type));
  w.Key("data");
  WriteJson(w, data);
  w.EndObject();
  return w.Take();
}

const base::Error& ErrTimeout() {
  static const base::Error e("timeout");
  return e;
}

const base::Error& ErrClosed() {
  static const base::Error e("closed");
  return e;
}

base::Result<Event> Subscription::Poll(base::Duration timeout) {
  Trace().Debugln("poll", base::FormatDuration(timeout));
  auto r = events_.ReceiveFor(timeout, clock_);
  if (r) return std::move(*r);
  if (r.error().Is(base::ErrTimeout())) return base::Fail(ErrTimeout());
  return base::Fail(ErrClosed());
}

Logger::Logger(base::Clock& clock) : clock_(clock) {}

std::unique_ptr<Logger> NewLogger(base::Clock& clock) { return std::make_unique<Logger>(clock); }

// The delivery turn. One task at a time delivers events or runs a call, and
// only that task touches the subscriber list and the counters: the
// dispatcher, or a Log caller that found the bus idle (nothing queued and
// nobody delivering), which then delivers its own event with no hop and no
// wake-up. While a task holds the turn a marker heads the calls (a call
// with no function, never run), so whatever is logged or asked meanwhile
// queues behind it in order. A caller only tries each subscriber's queue;
// the copies a full queue refused go to the head of the calls, so the
// dispatcher waits out their delivery time before anything later.
namespace {
// Where a Log caller's delivery sets aside the copies a full queue refused;
// null on the dispatcher, which waits for room itself.
thread_local std::vector<std::pair<SubscriptionPtr, Event>>* refusedCopies = nullptr;
}  // namespace

void Logger::Serve() {
  static const auto marker = std::make_shared<Call>();
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopped_ || (calls_.empty() ? !events_.empty() : static_cast<bool>(calls_.front()->fn)); });
    if (stopped_) break;
    if (!calls_.empty()) {
      auto call = std::move(calls_.front());
      calls_.pop_front();
      calls_.push_front(marker);
      lk.unlock();
      call->fn();
      lk.lock();
      calls_.pop_front();  // the marker: only the turn's holder adds at the head
      call->done = true;
      cv_.notify_all();
      continue;
    }
    Event ev = std::move(events_.front());
    events_.pop_front();
    calls_.push_front(marker);
    cv_.notify_all();  // room for a waiting Log
    lk.unlock();
    Deliver(std::move(ev));
    lk.lock();
    calls_.pop_front();
  }
  // A Log caller may still be delivering: the list is its until it is done.
  cv_.wait(lk, [&] { return calls_.empty() || calls_.front()->fn; });
  for (auto& s : subs_) s->events_.Close();
}

void Logger::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void Logger::Log(EventType type, nlohmann::json data) {
  static const auto marker = std::make_shared<Call>();
  Event ev;
  ev.time = clock_.Now();
  ev.type = type;
  ev.data = std::move(data);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || events_.size() < kQueue; });
  if (stopped_) return;  // nobody will deliver it
  if (!calls_.empty() || !events_.empty()) {
    // Behind what is queued. A task holding the turn looks for more work
    // before it lets go, so only a dispatcher that may sleep is woken.
    const bool wake = calls_.empty() || calls_.front()->fn;
    events_.push_back(std::move(ev));
    lk.unlock();
    // Woken after the unlock, the dispatcher does not block again at once on
    // the lock this call still held.
    if (wake) cv_.notify_all();
    return;
  }
  calls_.push_front(marker);
  lk.unlock();
  std::vector<std::pair<SubscriptionPtr, Event>> refused;
  refusedCopies = &refused;
  Deliver(std::move(ev));
  refusedCopies = nullptr;
  std::shared_ptr<Call> late;
  if (!refused.empty()) {
    late = std::make_shared<Call>();
    late->fn = [this, refused = std::move(refused)]() mutable {
      for (auto& [sub, e] : refused) (void)sub->events_.SendFor(std::move(e), kDeliveryTimeout, clock_);
    };
  }
  lk.lock();
  calls_.pop_front();  // the marker
  if (late) calls_.push_front(std::move(late));
  const bool wake = stopped_ || !calls_.empty() || !events_.empty();
  lk.unlock();
  if (wake) cv_.notify_all();
}

void Logger::Deliver(Event ev) {
  ev.global_id = ++next_global_id_;
  // Payloads may carry any bytes a peer sent: the trace never throws on
  // text that is not UTF-8, and is laid out only while it is on.
  if (Trace().DebugOn()) {
    Trace().Debugln("log", ev.global_id, EventTypeString(ev.type),
                    ev.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  auto* refused = refusedCopies;
  for (size_t i = 0; i < subs_.size(); ++i) {
    auto& sub = subs_[i];
    if ((sub->mask_ & ev.type) == 0) continue;
    Event e = ev;
    e.subscription_id = next_subscription_ids_[i]++;
    // Only a full queue arms the delivery timer.
    if (sub->events_.TrySend(e)) continue;
    if (refused != nullptr) {
      if (!sub->events_.Closed()) refused->emplace_back(sub, std::move(e));
      continue;
    }
    (void)sub->events_.SendFor(std::move(e), kDeliveryTimeout, clock_);
  }
}

bool Logger::RunOnDispatcher(std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  std::unique_lock lk(mu_);
  if (stopped_) return false;
  calls_.push_back(call);
  cv_.notify_all();
  cv_.wait(lk, [&] { return call->done || stopped_; });
  if (call->done) return true;
  // Stopped before the dispatcher took it; withdraw it unless it is running.
  for (auto it = calls_.begin(); it != calls_.end(); ++it) {
    if (*it == call) {
      calls_.erase(it);
      return false;
    }
  }
  cv_.wait(lk, [&] { return call->done; });
  return true;
}

SubscriptionPtr Logger::Subscribe(EventType mask) {
  SubscriptionPtr result;
  bool ran = RunOnDispatcher([&] {
    Trace().Debugln("subscribe", EventTypeString(mask), static_cast<int>(mask));
    auto sub = std::make_shared<Subscription>(mask, clock_);
    subs_.push_back(sub);
    next_subscription_ids_.push_back(1);
    result = std::move(sub);
  });
  if (!ran) {
    result = std::make_shared<Subscription>(mask, clock_);
    result->events_.Close();
  }
  return result;
}

void Logger::Unsubscribe(const SubscriptionPtr& sub) {
  RunOnDispatcher([&] {
    Trace().Debugln("unsubscribe");
    for (size_t i = 0; i < subs_.size(); ++i) {
      if (subs_[i] != sub) continue;
      subs_[i] = std::move(subs_.back());
      subs_.pop_back();
      next_subscription_ids_[i] = next_subscription_ids_.back();
      next_subscription_ids_.pop_back();
      break;
    }
    sub->events_.Close();
  });
}

Logger& Default() {
  static Logger* bus = [] {
    (void)Trace();
    auto* b = new Logger();
    // Runs for the life of the process; neither the bus nor its task is
    // ever torn down.
    b->default_task_ = std::thread([b] { b->Serve(); });
    return b;
  }();
  return *bus;
}

// The default bus starts with the program.
namespace {
const bool kStarted = (Default(), true);
}  // namespace

}  // namespace quillora::events
