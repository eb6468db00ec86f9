#include "websock_bus/bus.h"

#include <atomic>
#include <optional>
#include <type_traits>

#include "lib/base/jsonrec_read.h"
#include "lib/httpserver/response.h"
#include "lib/logger/plainlog.h"
#include "websock_bus/client.h"

namespace quillora::websock_bus {

namespace {

std::atomic<uint64_t> g_frame_limit{kDefaultFrameLimit};

// One line of the plain log: the parts joined by blanks.
template <typename... Parts>
void Log(const Parts&... parts) {
  std::string line;
  auto add = [&](const auto& p) {
    if (!line.empty()) line += ' ';
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(p)>>) {
      if constexpr (std::is_same_v<std::decay_t<decltype(p)>, bool>) {
        line += p ? "true" : "false";
      } else {
        line += std::to_string(p);
      }
    } else {
      line += p;
    }
  };
  (add(parts), ...);
  logger::PlainPrintln(line);
}

std::string ErrText(const base::Status& s) { return s ? "<nil>" : s.error().Text(); }

// Receives from q; gives up (nothing) once die closes.
template <typename T>
std::optional<T> ReceiveOrDie(base::Queue<T>& q, const base::StopSignal& die) {
  uint64_t id = die.OnClose([&q] { q.Close(); });
  auto v = q.Receive();
  die.RemoveOnClose(id);
  return v;
}

}  // namespace

void SetFrameLimit(uint64_t bytes) { g_frame_limit.store(bytes); }
uint64_t FrameLimit() { return g_frame_limit.load(); }

// A read deadline d from now on the bus's clock: a deadline of the
// connection for the real clock, else a timer of the clock that makes the
// blocked read time out when it fires.
class WebsocketBus::ReadLimit {
 public:
  ReadLimit(base::Clock& clock, const httpserver::WebsocketPtr& ws, base::Duration d) {
    if (&clock == &base::RealClock()) {
      (void)ws->SetReadDeadline(clock.Now() + d);
      return;
    }
    (void)ws->SetReadDeadline({});
    std::weak_ptr<httpserver::Websocket> weak = ws;
    timer_ = clock.AfterFunc(d, [weak] {
      if (auto s = weak.lock()) (void)s->SetReadDeadline(base::RealClock().Now());
    });
  }
  ~ReadLimit() {
    if (timer_) timer_->Stop();
  }

 private:
  std::unique_ptr<base::Timer> timer_;
};

WebsocketBus::WebsocketBus(WebsocketBusApp& app, BusOptions opts)
    : app_(app),
      clock_(opts.clock != nullptr ? *opts.clock : base::RealClock()),
      frame_limit_(opts.frame_limit != 0 ? opts.frame_limit : FrameLimit()) {
  upgrader_.options.read_buffer_size = 16384;
  upgrader_.options.write_buffer_size = 16384;
  upgrader_.options.read_limit = frame_limit_;
}

WebsocketBus::~WebsocketBus() { (void)Close(); }

std::shared_ptr<WebsocketBus> NewWebsocketBus(WebsocketBusApp& app, httpserver::Router& router,
                                              std::string_view prefix, BusOptions opts) {
  auto bus = std::make_shared<WebsocketBus>(app, opts);
  std::string url = std::string(prefix) + "/connect/";
  Log("connectURL=", url);
  std::weak_ptr<WebsocketBus> weak = bus;
  router.GET(url, [weak](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps) {
    auto b = weak.lock();
    if (!b) {
      httpserver::Error(w, "bus closed", 503);
      return;
    }
    b->Connect(w, r, ps);
  });
  bus->Start();
  return bus;
}

void WebsocketBus::Start() {
  ticker_ = clock_.AfterFunc(kSweepInterval, [this] {
    {
      std::lock_guard lk(qmu_);
      if (dying_) return;
      tick_ = true;
    }
    task_cv_.notify_one();
    ticker_->Reset(kSweepInterval);
  });
  task_ = std::thread([this] { run(); });
}

base::Status WebsocketBus::Close() {
  close_once_.Do([this] {
    die_.Close();
    {
      std::lock_guard lk(qmu_);
      dying_ = true;
    }
    task_cv_.notify_all();
    room_cv_.notify_all();
    if (ticker_) ticker_->Stop();
    if (task_.joinable()) task_.join();
    // The bus task has ended: its clients are ours now.
    for (auto& [key, c] : clients_) {
      (void)c->ws->Close();
      c->End();
    }
    clients_.clear();
    allMsgs_.clear();
    // Writers that asked for their messages get nothing.
    std::lock_guard lk(qmu_);
    for (auto& req : msgOutCh_) req.reply->Close();
    msgOutCh_.clear();
    funcReqCh_.clear();
    msgInCh_.clear();
    msgOutFailCh_.clear();
  });
  writers_.Wait();
  return base::Ok();
}

// --- the queues

namespace {

template <typename T>
bool Put(std::mutex& mu, std::condition_variable& room, std::condition_variable& task, const bool& dying,
         std::deque<T>& lane, size_t cap, T v) {
  std::unique_lock lk(mu);
  room.wait(lk, [&] { return dying || lane.size() < cap; });
  if (dying) return false;
  lane.push_back(std::move(v));
  lk.unlock();
  task.notify_one();
  return true;
}

}  // namespace

bool WebsocketBus::putFunc(FuncRequest f) {
  return Put(qmu_, room_cv_, task_cv_, dying_, funcReqCh_, 1, std::move(f));
}
bool WebsocketBus::putMsgIn(MessagePtr m) {
  return Put(qmu_, room_cv_, task_cv_, dying_, msgInCh_, 8, std::move(m));
}
bool WebsocketBus::putMsgOut(MsgOut req) {
  return Put(qmu_, room_cv_, task_cv_, dying_, msgOutCh_, 1, std::move(req));
}
bool WebsocketBus::putMsgOutFail(std::vector<MessagePtr> msgs) {
  return Put(qmu_, room_cv_, task_cv_, dying_, msgOutFailCh_, 8, std::move(msgs));
}

bool WebsocketBus::onBusTask(std::function<void()> f) {
  // The waiter may give up while f still runs: what f and the waiter
  // share lives in the queue, not on this stack.
  auto done = std::make_shared<base::Queue<bool>>(1);
  if (!putFunc([f = std::move(f), done] {
        f();
        done->TrySend(true);
        done->Close();
      })) {
    return false;
  }
  return ReceiveOrDie(*done, die_).has_value();
}

// --- the bus task

void WebsocketBus::run() {
  while (runOnce()) {
  }
}

bool WebsocketBus::runOnce() {
  enum Lane { kFail, kOut, kIn, kFunc, kLanes };
  std::unique_lock lk(qmu_);
  task_cv_.wait(lk, [&] {
    return dying_ || tick_ || !msgOutFailCh_.empty() || !msgOutCh_.empty() || !msgInCh_.empty() ||
           !funcReqCh_.empty();
  });
  if (dying_) return false;
  // The sweep first: it is rare, and a caller that waits on the bus task
  // then knows a due sweep has run.
  if (tick_) {
    tick_ = false;
    lk.unlock();
    sweep();
    return true;
  }
  for (int i = 0; i < kLanes; ++i) {
    int lane = (next_lane_ + i) % kLanes;
    switch (lane) {
      case kFail:
        if (!msgOutFailCh_.empty()) {
          auto msgs = std::move(msgOutFailCh_.front());
          msgOutFailCh_.pop_front();
          next_lane_ = lane + 1;
          lk.unlock();
          room_cv_.notify_all();
          markUnsent(msgs);
          return true;
        }
        break;
      case kOut:
        if (!msgOutCh_.empty()) {
          auto req = std::move(msgOutCh_.front());
          msgOutCh_.pop_front();
          next_lane_ = lane + 1;
          lk.unlock();
          room_cv_.notify_all();
          handOver(req);
          return true;
        }
        break;
      case kIn:
        if (!msgInCh_.empty()) {
          auto m = std::move(msgInCh_.front());
          msgInCh_.pop_front();
          next_lane_ = lane + 1;
          lk.unlock();
          room_cv_.notify_all();
          incoming(std::move(m));
          return true;
        }
        break;
      case kFunc:
        if (!funcReqCh_.empty()) {
          auto f = std::move(funcReqCh_.front());
          funcReqCh_.pop_front();
          next_lane_ = lane + 1;
          lk.unlock();
          room_cv_.notify_all();
          f();
          return true;
        }
        break;
    }
  }
  return true;
}

void WebsocketBus::sweep() {
  const base::TimePoint cutoff = clock_.Now() - kMessageLife;
  while (!allMsgs_.empty() && allMsgs_.front()->lastTime < cutoff) {
    MessagePtr m = std::move(allMsgs_.front());
    allMsgs_.pop_front();
    m->removed = true;
    Log("msg timeout path=", m->header.Path, "reqid=", m->header.ReqID, "sent=", m->sent, "to=", m->header.To);
    if (m->sent || m->header.Broadcast || m->IsReply() || m->header.To == kAgent) continue;
    auto r = std::make_shared<Message>();
    r->header.Path = m->header.Path;
    r->header.ReqID = m->header.ReqID;
    r->header.RecvID = ++reqID_;
    r->header.FromApp = m->header.FromApp;
    r->header.From = m->header.From;
    r->header.To = std::string(kAgent);
    r->header.ReplyCode = -1;
    r->lastTime = cutoff;
    addMessage(std::move(r));
  }
}

void WebsocketBus::incoming(MessagePtr m) {
  if (!m->header.Broadcast) {
    addMessage(std::move(m));
    return;
  }
  if (m->IsReply()) return;
  for (auto& [key, c] : clients_) {
    if (c->app != m->header.FromApp || c->name == m->header.From) continue;
    auto copy = std::make_shared<Message>(*m);
    copy->header.To = c->name;
    Log("broadcast to", c->name);
    addMessage(std::move(copy));
  }
}

void WebsocketBus::addMessage(MessagePtr m) {
  allMsgs_.push_back(m);
  std::string key = m->DeliveryKey();
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    Log("clientKey=", key, "not found");
    return;
  }
  it->second->writeMsgs.push_back(std::move(m));
  it->second->Signal();
}

void WebsocketBus::handOver(const MsgOut& req) {
  const std::string key = req.client->Key();
  Log("fetch msg key=", key);
  auto it = clients_.find(key);
  // Only the client that asked: a writer of an earlier connection under
  // the same key takes nothing of the current one's.
  if (it != clients_.end() && it->second == req.client && !it->second->writeMsgs.empty()) {
    std::vector<MessagePtr> pending;
    pending.reserve(8);
    pending.swap(it->second->writeMsgs);
    std::vector<MessagePtr> kept;
    kept.reserve(pending.size());
    for (auto& m : pending) {
      if (m->removed || m->sent) continue;
      m->sent = true;
      kept.push_back(std::move(m));
    }
    req.reply->TrySend(std::move(kept));
  }
  req.reply->Close();
}

void WebsocketBus::markUnsent(const std::vector<MessagePtr>& msgs) {
  for (const auto& m : msgs) m->sent = false;
}

base::Status WebsocketBus::registerClient(const ClientPtr& c) {
  auto result = std::make_shared<base::Status>(base::Fail("die"));
  bool ran = onBusTask([this, c, result] {
    const std::string key = c->Key();
    if (clients_.count(key) != 0) {
      *result = base::Fail("exists");
      return;
    }
    clients_[key] = c;
    bool any = false;
    for (const auto& m : allMsgs_) {
      if (m->sent) continue;
      Log("replyCode=", m->header.ReplyCode, "fromKey=", m->FromKey(), "toKey=", m->ToKey());
      if ((!m->IsReply() && m->ToKey() == key) || (m->IsReply() && m->FromKey() == key)) {
        c->writeMsgs.push_back(m);
        any = true;
      }
    }
    if (any) c->Signal();
    *result = base::Ok();
  });
  if (!ran) return base::Fail("die");
  return *result;
}

void WebsocketBus::disconnect(const ClientPtr& c) {
  auto removed = std::make_shared<std::atomic<bool>>(false);
  (void)onBusTask([this, c, removed] {
    auto it = clients_.find(c->Key());
    // A newer connection under the same key stays.
    if (it != clients_.end() && it->second == c) {
      clients_.erase(it);
      removed->store(true);
    }
  });
  if (removed->load() || dead()) (void)c->ws->Close();
  c->End();
}

// --- the connection's tasks

void WebsocketBus::Connect(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps) {
  if (dead()) {
    httpserver::Error(w, "bus closed", 503);
    return;
  }
  if (!app_.VerifySession(w, r, ps)) {
    httpserver::Error(w, "not login", 403);
    return;
  }
  Log("client in");
  auto up = upgrader_.Upgrade(w, r);
  if (!up) return;
  httpserver::WebsocketPtr ws = *up;
  base::Result<httpserver::WebsocketMessage> first = base::Fail("no frame");
  {
    ReadLimit limit(clock_, ws, kFirstFrameWait);
    first = ws->ReadMessage();
  }
  std::optional<Message> m;
  std::optional<ClientRegist> reg;
  if (first && first->type == httpserver::MessageType::kText) {
    if (auto parsed = readMessage(*first)) {
      m = std::move(*parsed);
      if (auto rg = base::FromJson<ClientRegist>(m->Body())) reg = std::move(*rg);
    }
  }
  if (!reg) {
    (void)ws->Close();
    return;
  }
  auto c = std::make_shared<WebsocketClient>(m->header.FromApp, reg->Name, ws);
  auto s = registerClient(c);
  Log("newClient=", c->name, "err=", ErrText(s));
  if (!s) {
    if (s.error().Text() == "exists") Log("exists", c->Key());
    (void)ws->Close();
    return;
  }
  writers_.Go([this, c] { writeLoop(c); });
  readLoop(c);
}

void WebsocketBus::readLoop(const ClientPtr& c) {
  for (;;) {
    base::Result<httpserver::WebsocketMessage> frame = base::Fail("no frame");
    {
      ReadLimit limit(clock_, c->ws, kReadIdle);
      frame = c->ws->ReadMessage();
    }
    if (!frame) break;
    auto parsed = readMessage(*frame);
    if (!parsed) break;
    auto m = std::make_shared<Message>(std::move(*parsed));
    if (m->header.Path == "/ping" || m->header.Path == "/pong") {
      c->Pong();
      continue;
    }
    Log("server side name=", c->name, "path=", m->header.Path, "reply=", m->header.ReplyCode, "err=", "<nil>");
    m->header.FromApp = c->app;
    if (m->IsReply()) {
      m->header.To = c->name;
    } else {
      m->header.From = c->name;
    }
    m->lastTime = clock_.Now();
    if (!putMsgIn(std::move(m))) break;
  }
  disconnect(c);
}

void WebsocketBus::writeLoop(const ClientPtr& c) {
  auto write = [&](std::string_view frame) {
    (void)c->ws->SetWriteDeadline(base::RealClock().Now() + kWriteWait);
    return c->ws->WriteMessage(httpserver::MessageType::kText, frame);
  };
  // Writes what the bus hands over until it has nothing more; false when
  // the client or the bus ended.
  auto drain = [&]() -> bool {
    for (;;) {
      auto reply = std::make_shared<base::Queue<std::vector<MessagePtr>>>(1);
      if (!putMsgOut({c, reply})) return false;
      auto msgs = ReceiveOrDie(*reply, die_);
      if (dead()) return false;
      if (!msgs) return true;
      Log("got msgs=", msgs->size(), "name=", c->name);
      for (size_t i = 0; i < msgs->size(); ++i) {
        const Message& m = *(*msgs)[i];
        if (!write(PackFrame(m.header, m.Body()))) {
          (void)putMsgOutFail(std::vector<MessagePtr>(msgs->begin() + static_cast<ptrdiff_t>(i), msgs->end()));
          return false;
        }
      }
    }
  };
  for (;;) {
    auto wakes = c->Wait();
    if (wakes.end) break;
    if (wakes.pong && !write(PongFrame())) break;
    if (wakes.signal && !drain()) break;
  }
  disconnect(c);
}

}  // namespace quillora::websock_bus
