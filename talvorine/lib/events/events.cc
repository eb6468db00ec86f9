/*
 * Passes logged events through one loop that numbers them and hands them to the matching
 * subscription queues. Log, Subscribe and Unsubscribe run on callers' threads: they put work into
 * three queues under one mutex, and the loop in Serve takes it out, so the subscriber list itself
 * needs no lock. Subscribe blocks until that loop answers, so Serve has to be running or already
 * stopped for it to return. A buffered subscription adds a thread that drains one subscription
 * into a ring, from which readers fetch what came after a given number. The rest turns types and
 * data into names, JSON and debug text.
 */
#include "talvorine/lib/events/events.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <condition_variable>
#include <future>

#include "lib/base/quote.h"

namespace talvorine::events {

using namespace std::chrono_literals;

namespace {

// The position is the bit number: index 18 holds "ConfigSaved", which is 1 << 18. The order has to
// follow EventType.
constexpr const char* kNames[] = {
    "Starting",           "StartupComplete",        "DeviceDiscovered",   "DeviceConnected",
    "DeviceDisconnected", "DeviceRejected",         "PendingDevicesChanged", "DevicePaused",
    "DeviceResumed",      "LocalChangeDetected",    "RemoteChangeDetected", "LocalIndexUpdated",
    "RemoteIndexUpdated", "ItemStarted",            "ItemFinished",       "StateChanged",
    "FolderRejected",     "PendingFoldersChanged",  "ConfigSaved",        "DownloadProgress",
    "RemoteDownloadProgress", "FolderSummary",      "FolderCompletion",   "FolderErrors",
    "FolderScanProgress", "FolderPaused",           "FolderResumed",      "FolderWatchStateChanged",
    "ListenAddressesChanged", "LoginAttempt",       "Failure",
};
// Catches a missing or extra name, but not two that have changed places.
static_assert(std::size(kNames) == 31);

// Used twice: for events waiting in the hub and for the queue of each subscription.
constexpr size_t kQueueRoom = 64;
// Spent per full subscriber and event, on the serving task: three full queues can hold up one
// event for 45 ms.
constexpr base::Duration kDeliveryTimeout = 15ms;

// Debug text of one value; a list {"a", "b"} becomes "[a b]".
std::string ValueText(const MapData::Value& v) {
  struct {
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(double d) { return base::FormatFloat(d); }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(const std::vector<std::string>& l) {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); i++) out += (i ? " " : "") + l[i];
      return out + "]";
    }
  } visit;
  return std::visit(visit, v);
}

class Hub;

// Holds the hub weakly, so a subscription kept by a client does not keep the hub alive. The clock
// is held by reference and has to outlive it.
class Sub final : public Subscription, public std::enable_shared_from_this<Sub> {
 public:
  Sub(EventType mask, std::weak_ptr<Hub> hub, base::ContextPtr ctx, base::Clock& clock, logger::LoggerPtr log)
      : mask_(mask), hub_(std::move(hub)), ctx_(std::move(ctx)), clock_(clock), log_(std::move(log)) {}

  base::Queue<Event>& C() override { return events_; }
  EventType Mask() const override { return mask_; }

  // Events queued before a close still come out first. Any failure other than a time-out is
  // reported as closed.
  base::Result<Event> Poll(base::Duration timeout) override {
    log_->Debugln("poll", base::V(timeout));
    auto r = events_.ReceiveFor(timeout, clock_);
    if (r) return r;
    if (r.error().Is(base::ErrTimeout())) return base::Fail(ErrPollTimeout());
    return base::Fail(ErrSubscriptionClosed());
  }

  void Unsubscribe() override;

  const EventType mask_;
  const std::weak_ptr<Hub> hub_;
  const base::ContextPtr ctx_;  // the hub's serving context; nullptr when made after the hub stopped
  base::Clock& clock_;
  logger::LoggerPtr log_;
  base::Queue<Event> events_{kQueueRoom};
  bool removed_ = false;  // guarded by the hub's mu_
};

class Hub final : public Logger, public std::enable_shared_from_this<Hub> {
 public:
  Hub(base::Clock& clock, logger::LoggerPtr log) : clock_(clock), log_(std::move(log)) {}

  void Log(EventType t, DataPtr data) override {
    Event e;
    // Taken before the wait for room, so a Log call that blocks still carries the time it was
    // made.
    e.Time = clock_.Now();
    e.Type = t;
    e.Data = std::move(data);
    std::unique_lock lk(mu_);
    // Before Serve runs, 64 events fit and the next call blocks here. A stop releases the waiters.
    room_.wait(lk, [&] { return events_.size() < kQueueRoom || stopped_; });
    if (events_.size() >= kQueueRoom) return;  // stopped: nobody will ever take it
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  base::Status Serve(const base::ContextPtr& ctx) override {
    // Watching a context's signal does not change it; the signal is not const itself.
    auto& done = const_cast<base::StopSignal&>(ctx->Done());
    // The callback takes mu_ so that its wake-up cannot fall between the loop's check of the
    // condition and its going to sleep, where it would be lost.
    uint64_t watch = done.OnClose([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    while (true) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ctx->Done().Closed() || !unsub_.empty() || !funcs_.empty() || !events_.empty(); });
      // Cancellation goes before queued work; events still in events_ are not delivered.
      if (ctx->Done().Closed()) break;
      // Unsubscriptions come first, then subscriptions, then events. A new subscriber can
      // therefore receive events that were logged before it subscribed but were still queued.
      if (!unsub_.empty()) {
        auto s = std::move(unsub_.front());
        unsub_.pop_front();
        lk.unlock();
        Remove(s);
        lk.lock();
        // Set after Remove has closed the queue, so a caller released by this finds its
        // subscription closed.
        s->removed_ = true;
        done_.notify_all();
      } else if (!funcs_.empty()) {
        auto fn = std::move(funcs_.front());
        funcs_.pop_front();
        lk.unlock();
        fn(ctx);
      } else {
        Event e = std::move(events_.front());
        events_.pop_front();
        room_.notify_one();
        // Delivery may wait on full subscribers; without mu_ held, other threads can go on
        // queueing meanwhile.
        lk.unlock();
        Deliver(std::move(e));
      }
    }
    // The callback captures this, so it must not stay registered after Serve returns.
    done.RemoveOnClose(watch);

    std::deque<std::function<void(const base::ContextPtr&)>> pending;
    {
      std::lock_guard lk(mu_);
      // Set in the same locked section that takes funcs_: a concurrent Subscribe either is in
      // pending and gets its reply below, or sees stopped_. None is left waiting.
      stopped_ = true;
      pending.swap(funcs_);
      room_.notify_all();
      done_.notify_all();
    }
    // Subscribers waiting for their reply get a closed subscription.
    for (auto& fn : pending) fn(ctx);
    for (auto& s : subs_) s->events_.Close();
    subs_.clear();
    next_ids_.clear();
    return base::Ok();
  }

  // Must not be called on the serving task, which would then wait for itself.
  SubscriptionPtr Subscribe(EventType mask) override {
    std::promise<SubscriptionPtr> reply;
    auto fut = reply.get_future();
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        // With no context, Unsubscribe on this one returns at once.
        auto s = std::make_shared<Sub>(mask, weak_from_this(), nullptr, clock_, log_);
        s->events_.Close();
        return s;
      }
      // Refers to reply on the caller's stack, which stays there because Subscribe blocks in
      // fut.get(). The function has to run exactly once: skipping it hangs the caller, and a
      // second set_value throws.
      funcs_.push_back([this, mask, &reply](const base::ContextPtr& ctx) {
        log_->Debugln("subscribe", events::String(mask), "value", static_cast<int64_t>(mask));
        auto s = std::make_shared<Sub>(mask, weak_from_this(), ctx, clock_, log_);
        // True for requests answered during the stop; they never enter subs_.
        if (ctx->Done().Closed()) {
          s->events_.Close();
        } else {
          subs_.push_back(s);
          next_ids_.push_back(1);
        }
        reply.set_value(s);
      });
      cv_.notify_all();
    }
    return fut.get();
  }

  std::string String() const override { return fmt::format("events.Logger/@{}", static_cast<const void*>(this)); }

  void Unsubscribe(const std::shared_ptr<Sub>& s) {
    std::unique_lock lk(mu_);
    // After a stop, Serve closes the queues itself; a repeated call finds removed_ set.
    if (stopped_ || s->removed_) return;
    unsub_.push_back(s);
    cv_.notify_all();
    done_.wait(lk, [&] { return s->removed_ || stopped_; });
  }

 private:
  // Fills the gap with the last entry in both vectors, keeping each counter beside its
  // subscription. Removing s1 from [s1, s2, s3] gives [s3, s2], so the delivery order changes.
  void Remove(const std::shared_ptr<Sub>& s) {
    log_->Debugln("unsubscribe", events::String(s->mask_));
    for (size_t i = 0; i < subs_.size(); i++) {
      if (subs_[i] == s) {
        subs_[i] = std::move(subs_.back());
        subs_.pop_back();
        next_ids_[i] = next_ids_.back();
        next_ids_.pop_back();
        s->events_.Close();
        return;
      }
    }
  }

  // Takes a hub-wide number even when no mask matches.
  void Deliver(Event e) {
    e.GlobalID = ++next_global_id_;
    if (e.Type == ConfigSaved) {
      // The saved configuration holds the GUI API key and folder passwords.
      log_->Debugln("log", e.GlobalID, events::String(e.Type));
    } else {
      log_->Debugln("log", e.GlobalID, events::String(e.Type), e.Data ? e.Data->String() : "<nil>");
    }
    for (size_t i = 0; i < subs_.size(); i++) {
      if ((subs_[i]->mask_ & e.Type) == 0) continue;
      // Counted before the send, so a dropped event leaves a gap: if 65 times out, the
      // subscriber's next number is 66.
      e.SubscriptionID = next_ids_[i]++;
      (void)subs_[i]->events_.SendFor(e, kDeliveryTimeout, clock_);  // dropped on time-out
    }
  }

  base::Clock& clock_;
  logger::LoggerPtr log_;

  std::mutex mu_;
  std::condition_variable cv_;    // work for the serving task
  std::condition_variable room_;  // room in events_
  std::condition_variable done_;  // an unsubscription was handled
  std::deque<Event> events_;                                      // guarded by mu_
  std::deque<std::function<void(const base::ContextPtr&)>> funcs_;  // guarded by mu_
  std::deque<std::shared_ptr<Sub>> unsub_;                        // guarded by mu_
  bool stopped_ = false;                                          // guarded by mu_

  // Serving task only.
  std::vector<std::shared_ptr<Sub>> subs_;
  // next_ids_[i] is the next number for subs_[i]; the two vectors grow and shrink together.
  std::vector<int64_t> next_ids_;
  int64_t next_global_id_ = 0;
};

// Defined here because it needs the complete Hub. Once the context is done it returns without
// waiting for Serve to close the queue.
void Sub::Unsubscribe() {
  if (ctx_ == nullptr || ctx_->Done().Closed()) return;
  if (auto hub = hub_.lock()) {
    hub->Unsubscribe(shared_from_this());
  }
}

}  // namespace

std::string String(EventType t) {
  auto v = static_cast<uint64_t>(t);
  // v & (v - 1) clears the lowest set bit, so a remainder means several bits. 16384 passes and has
  // 14 trailing zeros, giving "ItemFinished"; zero would index past the table.
  if (v == 0 || (v & (v - 1)) != 0 || v > (1ULL << 30)) return "Unknown";
  return kNames[std::countr_zero(v)];
}

EventType UnmarshalEventType(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); i++) {
    if (name == kNames[i]) return static_cast<EventType>(1LL << i);
  }
  return static_cast<EventType>(0);
}

// An unknown name is a success with value 0; malformed JSON and values that are not strings fail.
base::Result<EventType> UnmarshalJSON(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_string()) return base::Fail("json: cannot unmarshal into EventType: not a string");
    return UnmarshalEventType(j.get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

const base::Error& ErrPollTimeout() {
  static const base::Error e("timeout");
  return e;
}

const base::Error& ErrSubscriptionClosed() {
  static const base::Error e("closed");
  return e;
}

void MapData::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  for (const auto& [k, v] : values) {
    w.Key(k);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.String(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else {
            // Reached by the list alternative alone; another type added to Value would land here
            // too.
            w.BeginArray();
            for (const auto& s : x) w.String(s);
            w.EndArray();
          }
        },
        v);
  }
  w.EndObject();
}

std::string MapData::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + ValueText(v);
  }
  return out + "]";
}

std::string Event::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("id", SubscriptionID);
  w.Field("globalID", GlobalID);
  // The offset is looked up for the event's own time, not for the moment of writing.
  w.Key("time").Time(Time, base::LocalOffset(Time));
  w.Field("type", events::String(Type));
  w.Key("data");
  if (Data) {
    Data->WriteJSON(w);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

logger::LoggerPtr Facility() {
  static logger::LoggerPtr l = logger::Default().NewFacility("events", "Event generation and logging");
  return l;
}

LoggerPtr NewLogger(base::Clock& clock, logger::LoggerPtr log) {
  return std::make_shared<Hub>(clock, log ? std::move(log) : Facility());
}

// size has to be at least 1, since the ring index is taken modulo it. The thread starts in the
// body, when the mutex, condition and buffer it uses exist.
BufferedSubscription::BufferedSubscription(SubscriptionPtr sub, size_t size, base::Clock& clock)
    : sub_(std::move(sub)), mut_(sync::NewMutex()), cond_(*mut_, clock), buf_(size) {
  poller_ = std::thread([this] { PollingLoop(); });
}

BufferedSubscription::~BufferedSubscription() {
  sub_->Unsubscribe();
  // Unsubscribe can return before the queue is closed, when the hub's context is done or the hub
  // is gone. Closing it here ends the blocked Receive, without which join would hang.
  sub_->C().Close();
  poller_.join();
}

void BufferedSubscription::PollingLoop() {
  while (auto e = sub_->C().Receive()) {
    std::lock_guard lk(*mut_);
    // Read before the event is moved into the ring.
    cur_ = e->SubscriptionID;
    buf_[next_] = std::move(*e);
    // next_ is the oldest slot once the ring is full. With size 4 and events 1 to 6 the slots hold
    // 5, 6, 3, 4 and next_ is 2.
    next_ = (next_ + 1) % buf_.size();
    cond_.Broadcast();
  }
}

// since should not be negative: unused slots carry number 0 and are skipped because 0 is not above
// it.
std::vector<Event> BufferedSubscription::Since(int64_t since, std::vector<Event> list, base::Duration timeout) {
  std::lock_guard lk(*mut_);
  if (since >= cur_) {
    auto w = cond_.SetupWait(timeout);
    // Checked again after each wake-up; on a time-out the list goes back as it came.
    while (since >= cur_) {
      if (!w->Wait()) return list;
    }
  }
  // From the oldest slot to the end, then from the start up to next_: in the example above 3, 4,
  // then 5, 6.
  for (size_t i = next_; i < buf_.size(); i++) {
    if (buf_[i].SubscriptionID > since) list.push_back(buf_[i]);
  }
  for (size_t i = 0; i < next_; i++) {
    if (buf_[i].SubscriptionID > since) list.push_back(buf_[i]);
  }
  return list;
}

std::unique_ptr<BufferedSubscription> NewBufferedSubscription(SubscriptionPtr sub, size_t size, base::Clock& clock) {
  return std::make_unique<BufferedSubscription>(std::move(sub), size, clock);
}

}  // namespace talvorine::events
