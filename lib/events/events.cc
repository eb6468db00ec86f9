#include "lib/events/events.h"

#include <thread>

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

void Logger::Serve() {
  for (;;) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || !calls_.empty() || !events_.empty(); });
    if (stopped_) break;
    if (!calls_.empty()) {
      auto call = std::move(calls_.front());
      calls_.pop_front();
      lk.unlock();
      call->fn();
      lk.lock();
      call->done = true;
      cv_.notify_all();
      continue;
    }
    Event ev = std::move(events_.front());
    events_.pop_front();
    cv_.notify_all();  // room for a waiting Log
    lk.unlock();
    Deliver(std::move(ev));
  }
  for (auto& s : subs_) s->events_.Close();
}

void Logger::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void Logger::Log(EventType type, nlohmann::json data) {
  Event ev;
  ev.time = clock_.Now();
  ev.type = type;
  ev.data = std::move(data);
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || events_.size() < kQueue; });
    if (stopped_) return;  // nobody will deliver it
    events_.push_back(std::move(ev));
  }
  // Woken after the unlock, the dispatcher does not block again at once on
  // the lock this call still held.
  cv_.notify_all();
}

void Logger::Deliver(Event ev) {
  ev.global_id = ++next_global_id_;
  // Payloads may carry any bytes a peer sent: the trace never throws on
  // text that is not UTF-8, and is laid out only while it is on.
  if (Trace().DebugOn()) {
    Trace().Debugln("log", ev.global_id, EventTypeString(ev.type),
                    ev.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  for (size_t i = 0; i < subs_.size(); ++i) {
    auto& sub = subs_[i];
    if ((sub->mask_ & ev.type) == 0) continue;
    Event e = ev;
    e.subscription_id = next_subscription_ids_[i]++;
    // Only a full queue arms the delivery timer.
    if (sub->events_.TrySend(e)) continue;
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
