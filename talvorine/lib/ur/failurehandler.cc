/*
 * Collects failure events by description and posts them in batches. One loop in Serve owns the
 * counts, the address and the subscription without a lock, and everything else reaches it as a
 * message in a mailbox: new options from CommitConfiguration, events from a pump task, timer ticks
 * and the end of a post. Only running_, through which a commit finds the current Serve, is shared
 * under the mutex. When its context ends, Serve posts what is left and waits for its tasks.
 */
#include "talvorine/lib/ur/failurehandler.h"

#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "talvorine/lib/build/build.h"
#include "talvorine/lib/dialer/http.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/ur/log.h"

namespace talvorine::ur {

namespace failuremsg {

// first stays at the first event and last moves with each one; reportsOf needs both to decide when
// the entry is due.
struct failureStat {
  base::TimePoint first, last;
  int count = 0;
};

struct optsMsg {
  config::OptionsConfiguration opts;
  std::shared_ptr<base::StopSignal> taken;
};
// gen is the number of the subscription the event came from, so that one still queued from an
// ended subscription can be told apart and dropped.
struct eventMsg {
  uint64_t gen;
  events::Event ev;
};
struct sourceClosed {
  uint64_t gen;
};
struct timerFired {};
struct sendDone {};
using msg = std::variant<optsMsg, eventMsg, sourceClosed, timerFired, sendDone>;

}  // namespace failuremsg

namespace {

using namespace failuremsg;

// The description of a Failure event's data: its text, when it is one.
std::optional<std::string> descriptionOf(const events::Event& ev) {
  if (!ev.Data) return std::nullopt;
  base::JsonWriter w;
  ev.Data->WriteJSON(w);
  // Parsing without exceptions: text that does not parse gives a discarded value, which is no
  // string and ends as nullopt as well.
  auto j = nlohmann::json::parse(w.Take(), nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

// What CommitConfiguration needs of the running Serve.
struct FailureHandler::state {
  base::ContextPtr ctx;
  std::shared_ptr<base::Queue<failuremsg::msg>> mailbox;
};

void sendFailureReports(const base::ContextPtr& ctx, const std::vector<FailureReport>& reports,
                        const std::string& url) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& r : reports) {
    w.BeginObject();
    w.Field("Description", r.Description);
    w.Field("Count", static_cast<int64_t>(r.Count));
    w.Field("Version", r.Version);
    w.EndObject();
  }
  w.EndArray();
  dialer::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.contentType = "application/json";
  req.body = w.Take() + "\n";
  dialer::HTTPOptions opts;
  opts.timeout = kSendTimeout;
  opts.readBody = false;
  auto resp = dialer::HTTPDo(ctx, req, opts);
  if (!resp) Log().Infoln("Failed to send failure report:", resp.error().Text());
}

FailureHandler::FailureHandler(config::WrapperPtr cfg, events::LoggerPtr evLogger, base::Clock& clock, SendFunc send)
    : cfg_(std::move(cfg)), evLogger_(std::move(evLogger)), clock_(clock), send_(std::move(send)) {
  if (!send_) send_ = sendFailureReports;
}

FailureHandler::~FailureHandler() = default;

bool FailureHandler::CommitConfiguration(const config::Configuration& from, const config::Configuration& to) {
  if (from.Options.CREnabled == to.Options.CREnabled && from.Options.CRURL == to.Options.CRURL) return true;
  std::shared_ptr<state> st;
  {
    // The lock covers only the copy of the pointer. Waiting below while holding it would block
    // Serve, which needs the same mutex to start and to finish.
    std::lock_guard g(mu_);
    st = running_;
  }
  if (!st) return true;
  // The hand-off ends when Serve takes the options or stops, so a commit
  // never hangs on a stopped handler.
  auto taken = std::make_shared<base::StopSignal>();
  if (!st->mailbox->Send(optsMsg{to.Options, taken}, *st->ctx)) return true;
  // The callback holds its own reference to taken, since it may run when the run ends. It is
  // removed after the wait so that callbacks do not pile up with each commit.
  uint64_t w = st->ctx->Done().OnClose([taken] { taken->Close(); });
  taken->Wait();
  st->ctx->Done().RemoveOnClose(w);
  return true;
}

base::Status FailureHandler::Serve(const base::ContextPtr& ctx) {
  auto mailbox = std::make_shared<base::Queue<msg>>(1024);
  auto [runCtx, cancelRun] = base::WithCancel(ctx);
  {
    std::lock_guard g(mu_);
    // Set before Subscribe, so that a commit arriving right after it finds this run and is not
    // skipped.
    running_ = std::make_shared<state>(state{runCtx, mailbox});
  }
  config::Configuration cur = cfg_->Subscribe(this);

  base::TaskGroup tasks;
  std::map<std::string, failureStat> buf;
  std::string url;
  events::SubscriptionPtr sub;
  base::CancelFunc stopPump;
  uint64_t gen = 0;
  bool reading = false;

  auto endSubscription = [&] {
    if (!sub) return;
    // The pump is cancelled before the subscription ends, so it stops because of its context and
    // does not report a closed source.
    stopPump();
    sub->Unsubscribe();
    sub.reset();
    reading = false;
  };
  auto applyOpts = [&](const config::OptionsConfiguration& opts) {
    url = opts.CRURL + "/failure";
    if (opts.URAccepted > 0) {
      if (sub) return;
      sub = evLogger_->Subscribe(events::Failure);
      reading = true;
      auto [pumpCtx, cancelPump] = base::WithCancel(runCtx);
      stopPump = cancelPump;
      const uint64_t g = ++gen;
      // The task holds its own references to the subscription and mailbox, and a copy of the
      // number, because sub and gen change while it may still be running.
      tasks.Go([s = sub, pumpCtx, mailbox, g] {
        for (;;) {
          auto ev = s->C().Receive(*pumpCtx);
          if (!ev) break;
          if (!mailbox->Send(eventMsg{g, std::move(*ev)}, *pumpCtx)) return;
        }
        if (!pumpCtx->Done().Closed()) (void)mailbox->Send(sourceClosed{g}, *pumpCtx);
      });
    } else {
      endSubscription();
    }
  };
  auto count = [&](const std::string& descr, base::TimePoint t) {
    auto it = buf.find(descr);
    if (it == buf.end()) {
      buf.emplace(descr, failureStat{t, t, 1});
    } else {
      it->second.last = t;
      it->second.count++;
    }
  };
  const std::string version = build::Get().long_version;
  auto reportsOf = [&](bool all) {
    std::vector<FailureReport> out;
    const base::TimePoint now = clock_.Now();
    for (auto it = buf.begin(); it != buf.end();) {
      // Both comparisons are strict. With ticks every 10 seconds, a single failure at second 3
      // stays at tick 10 (3 < 0 is false) and goes out at tick 20 (3 < 10). One that repeats each
      // second from 0 is never quiet, stays at tick 60 (0 < 0) and goes out at tick 70.
      if (all || it->second.last < now - kMinDelay || it->second.first < now - kMaxDelay) {
        out.push_back({it->first, it->second.count, version});
        it = buf.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  };

  applyOpts(cur.Options);
  auto timer = clock_.AfterFunc(kMinDelay, [mailbox] { mailbox->TrySend(timerFired{}); });

  for (;;) {
    auto m = mailbox->Receive(*runCtx);
    if (!m) break;
    if (auto* o = std::get_if<optsMsg>(&*m)) {
      // Released as soon as the options are taken, so the commit does not wait for the
      // subscription to change.
      o->taken->Close();
      applyOpts(o->opts);
    } else if (auto* e = std::get_if<eventMsg>(&*m)) {
      if (!reading || e->gen != gen) continue;
      if (auto d = descriptionOf(e->ev)) {
        count(*d, e->ev.Time);
      } else {
        count("failure event data is not a string", clock_.Now());
      }
      taken_++;  // counted only once in the buffer, at the time it was read
    } else if (auto* c = std::get_if<sourceClosed>(&*m)) {
      if (!reading || c->gen != gen) continue;
      count("failure event channel closed", clock_.Now());
      reading = false;
    } else if (std::holds_alternative<timerFired>(*m)) {
      auto reports = reportsOf(false);
      if (reports.empty()) {
        timer->Reset(kMinDelay);
        continue;
      }
      // The post runs in a task, so events are still counted meanwhile. It gets a copy of the
      // address, which new options may change.
      tasks.Go([this, reports = std::move(reports), u = url, runCtx = runCtx, mailbox] {
        send_(runCtx, reports, u);
        (void)mailbox->Send(sendDone{}, *runCtx);
      });
    } else if (std::holds_alternative<sendDone>(*m)) {
      // The timer starts again only after the post has ended, so a slow post delays the next batch
      // and does not overlap with it.
      timer->Reset(kMinDelay);
    }
  }

  timer->Stop();
  endSubscription();
  if (!buf.empty()) {
    // The run's context has already ended here, so the last post gets a fresh one with a short
    // limit of its own.
    auto [finalCtx, cancelFinal] = base::WithTimeout(base::Background(), kFinalSendTimeout);
    send_(finalCtx, reportsOf(true), url);
    cancelFinal();
  }
  {
    std::lock_guard g(mu_);
    running_.reset();
  }
  cancelRun();
  cfg_->Unsubscribe(this);
  // The send tasks use this handler's send_, so they must be over before Serve returns; cancelling
  // the run first makes them and the pump end.
  tasks.Wait();
  return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
}

}  // namespace talvorine::ur
