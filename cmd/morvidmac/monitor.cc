#include "cmd/morvidmac/monitor.h"

#include "sdkbase/message/channel.h"

namespace quillora::cmd::morvidmac {

namespace {

// Put on the subscription's own queue to wake the monitor; its kind is no
// kind of the bus.
constexpr events::EventType kWakeMarker = static_cast<events::EventType>(0);

}  // namespace

Monitor::Monitor(MonitorOptions o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::RealClock()) {
  sub_ = o_.bus->Subscribe(o_.mask);
}

void Monitor::Start() {
  if (o_.die) die_watch_ = o_.die->OnClose([this] { Wake(); });
  task_ = std::thread([this] { Run(); });
}

Monitor::~Monitor() { (void)Stop(); }

void Monitor::Wake() {
  events::Event e;
  e.type = kWakeMarker;
  // A full queue wakes the monitor anyway.
  (void)sub_->C().TrySend(std::move(e));
}

Monitor::End Monitor::Stop() {
  stop_.store(true);
  Wake();
  if (task_.joinable()) task_.join();
  if (o_.die && die_watch_ != 0) {
    o_.die->RemoveOnClose(die_watch_);
    die_watch_ = 0;
  }
  End e = end_.load();
  return e == End::kRunning ? End::kStopped : e;
}

void Monitor::Poke() {
  poke_.store(true);
  Wake();
}

void Monitor::Run() {
  End end = End::kRunning;
  base::TimePoint next = clock_.Now();  // the jobs run once at start
  while (end == End::kRunning) {
    if (stop_.load()) {
      end = End::kStopped;
      break;
    }
    if (o_.die && o_.die->Closed()) {
      end = End::kCoreDied;
      break;
    }
    base::TimePoint now = clock_.Now();
    if (poke_.exchange(false) || now >= next) {
      if (o_.tick) o_.tick();
      next = clock_.Now() + o_.period;
      continue;
    }
    auto ev = sub_->C().ReceiveFor(next - now, clock_);
    if (ev) {
      if (ev->type == kWakeMarker) continue;
      if (stop_.load()) continue;
      if (o_.on_event && !o_.on_event(*ev)) end = End::kAsked;
    } else if (ev.error().Is(base::ErrClosed())) {
      // The bus stopped: the instance is closing.
      end = stop_.load() ? End::kStopped : End::kCoreDied;
    }
  }
  // The bus may be gone with its instance by now only when it stopped, and
  // then unsubscribing does nothing.
  o_.bus->Unsubscribe(sub_);
  end_.store(end);
  if (end != End::kStopped && on_end_) on_end_(end);
}

SessionWatch::SessionWatch(GetPeer get, std::function<void(base::TimePoint)> reset, std::function<void()> on_die,
                           base::Clock& clock)
    : get_(std::move(get)), reset_(std::move(reset)), on_die_(std::move(on_die)), clock_(clock) {}

SessionWatch::~SessionWatch() { Forget(); }

void SessionWatch::Forget() {
  app::api::ServerPeerPtr peer;
  uint64_t watch = 0;
  {
    std::lock_guard lk(mu_);
    peer = std::move(peer_);
    watch = watch_;
    watch_ = 0;
  }
  if (peer && watch != 0) peer->DieChannel()->RemoveOnClose(watch);
}

void SessionWatch::Check() {
  {
    std::lock_guard lk(mu_);
    if (peer_ && !peer_->DieChannel()->Closed()) return;
  }
  Forget();
  // Not waiting: a creation starts in the background when none runs.
  auto p = get_();
  if (!p || !*p) return;
  bool reset = false;
  {
    std::lock_guard lk(mu_);
    reset = had_one_;
    had_one_ = true;
    peer_ = *p;
  }
  if (reset && reset_) reset_(clock_.Now());
  uint64_t id = (*p)->DieChannel()->OnClose([this] {
    if (on_die_) on_die_();
  });
  std::lock_guard lk(mu_);
  if (peer_ == *p) watch_ = id;
}

int DeviceChangedKind(const events::Event& ev, std::string_view own_device_id) {
  std::string id = ev.data.is_object() ? ev.data.value("item", std::string()) : std::string();
  if (id == own_device_id) return -1;
  std::string type = ev.data.is_object() ? ev.data.value("deviceType", std::string()) : std::string();
  return type == sdkbase::message::DeviceTypeText(sdkbase::message::DeviceType::DeviceTypeUser) ? 1 : 0;
}

}  // namespace quillora::cmd::morvidmac
