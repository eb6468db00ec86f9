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

// The most a writer gathers before it writes: the websocket's write buffer
// (a larger frame goes out alone).
constexpr size_t kWriteBatchBytes = 16384;

// The handler's reply writer, except that the connection taken over for the
// websocket comes wrapped in a WriteBatch, kept here for the client.
class BatchingWriter final : public httpserver::ResponseWriter {
 public:
  explicit BatchingWriter(httpserver::ResponseWriter& w) : w_(w) {}
  base::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Result<size_t> Write(std::string_view body) override { return w_.Write(body); }
  base::Status Flush() override { return w_.Flush(); }
  base::Result<base::ConnPtr> Hijack() override {
    auto c = w_.Hijack();
    if (!c) return c;
    batch = std::make_shared<WriteBatch>(*c);
    return base::ConnPtr(batch);
  }
  int Status() const override { return w_.Status(); }
  uint64_t Written() const override { return w_.Written(); }

  std::shared_ptr<WriteBatch> batch;

 private:
  httpserver::ResponseWriter& w_;
};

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
//
// With `armed` (the deadline the connection holds, kept by the caller
// across reads) a real deadline is moved only when it would come before d
// from now, and then to d plus a millisecond from now: a client sending
// frames in quick succession does not pay a deadline change (a system call
// waking the connection's poll) per frame, and none is dropped before d of
// silence.
class WebsocketBus::ReadLimit {
 public:
  ReadLimit(base::Clock& clock, const httpserver::WebsocketPtr& ws, base::Duration d,
            base::TimePoint* armed = nullptr) {
    if (&clock == &base::RealClock()) {
      const base::TimePoint want = clock.Now() + d;
      if (armed == nullptr) {
        (void)ws->SetReadDeadline(want);
      } else if (*armed < want) {
        *armed = want + std::chrono::milliseconds(1);
        (void)ws->SetReadDeadline(*armed);
      }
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
      frame_limit_(opts.frame_limit != 0 ? opts.frame_limit : FrameLimit()),
      max_messages_(std::max<size_t>(opts.max_messages, 1)),
      max_bytes_(opts.max_bytes) {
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
    bool wake;
    {
      std::lock_guard lk(qmu_);
      if (dying_) return;
      tick_ = true;
      wake = task_waiting_;
      task_waiting_ = false;
    }
    if (wake) task_cv_.notify_one();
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
    allBytes_ = 0;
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

template <typename T>
bool WebsocketBus::put(std::deque<T>& lane, size_t cap, T v) {
  std::unique_lock lk(qmu_);
  if (!dying_ && lane.size() >= cap) {
    ++room_waiters_;
    room_cv_.wait(lk, [&] { return dying_ || lane.size() < cap; });
    --room_waiters_;
  }
  if (dying_) return false;
  lane.push_back(std::move(v));
  // The bus task is woken only when it sleeps: while it works it finds
  // this before it sleeps again.
  bool wake = task_waiting_;
  task_waiting_ = false;
  lk.unlock();
  if (wake) task_cv_.notify_one();
  return true;
}

bool WebsocketBus::putFunc(FuncRequest f) { return put(funcReqCh_, 1, std::move(f)); }
bool WebsocketBus::putMsgIn(MessagePtr m) { return put(msgInCh_, 8, std::move(m)); }
bool WebsocketBus::putMsgOut(MsgOut req) { return put(msgOutCh_, 1, std::move(req)); }
bool WebsocketBus::putMsgOutFail(std::vector<MessagePtr> msgs) { return put(msgOutFailCh_, 8, std::move(msgs)); }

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
  std::unique_lock lk(qmu_);
  auto ready = [&] {
    return dying_ || tick_ || !msgOutFailCh_.empty() || !msgOutCh_.empty() || !msgInCh_.empty() ||
           !funcReqCh_.empty();
  };
  while (!ready()) {
    task_waiting_ = true;
    task_cv_.wait(lk);
  }
  task_waiting_ = false;
  if (dying_) return false;
  // The sweep first: it is rare, and a caller that waits on the bus task
  // then knows a due sweep has run.
  if (tick_) {
    tick_ = false;
    lk.unlock();
    sweep();
    return true;
  }
  // Everything waiting is taken at once, one wake-up for many events. Each
  // queue keeps its order; the functions run last, so that one run on the
  // bus task finds done what was queued before it.
  std::deque<std::vector<MessagePtr>> fails;
  std::deque<MessagePtr> ins;
  std::deque<MsgOut> outs;
  std::deque<FuncRequest> funcs;
  fails.swap(msgOutFailCh_);
  ins.swap(msgInCh_);
  outs.swap(msgOutCh_);
  funcs.swap(funcReqCh_);
  bool wake = room_waiters_ > 0;
  lk.unlock();
  if (wake) room_cv_.notify_all();
  for (auto& msgs : fails) {
    if (dead()) break;
    markUnsent(msgs);
  }
  for (auto& m : ins) {
    if (dead()) break;
    incoming(std::move(m));
  }
  for (auto& req : outs) {
    if (dead()) {
      req.reply->Close();  // the writer gets nothing
      continue;
    }
    handOver(req);
  }
  for (auto& f : funcs) {
    if (dead()) break;
    f();
  }
  return true;
}

void WebsocketBus::sweep() {
  const base::TimePoint cutoff = clock_.Now() - kMessageLife;
  while (!allMsgs_.empty() && allMsgs_.front()->lastTime < cutoff) {
    MessagePtr m = dropOldest();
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

namespace {

uint64_t SizeOf(const Message& m) {
  const Header& h = m.header;
  return m.Body().size() + h.Path.size() + h.From.size() + h.To.size() + h.FromApp.size() + sizeof(Message);
}

}  // namespace

MessagePtr WebsocketBus::dropOldest() {
  MessagePtr m = std::move(allMsgs_.front());
  allMsgs_.pop_front();
  allBytes_ -= std::min(allBytes_, SizeOf(*m));
  m->removed = true;
  return m;
}

void WebsocketBus::addMessage(MessagePtr m) {
  allMsgs_.push_back(m);
  allBytes_ += SizeOf(*m);
  // Past a bound the oldest go first (the newest one stays).
  while (allMsgs_.size() > 1 && (allMsgs_.size() > max_messages_ || allBytes_ > max_bytes_)) {
    MessagePtr old = dropOldest();
    Log("msg dropped, bus full path=", old->header.Path, "reqid=", old->header.ReqID, "to=", old->header.To);
  }
  std::string key = m->DeliveryKey();
  auto it = clients_.find(key);
  if (it == clients_.end()) {
    Log("clientKey=", key, "not found");
    return;
  }
  auto& pending = it->second->writeMsgs;
  // A client that does not fetch keeps no more than the bus does.
  if (pending.size() >= max_messages_) {
    std::erase_if(pending, [](const MessagePtr& p) { return p->removed; });
  }
  pending.push_back(std::move(m));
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
  BatchingWriter bw(w);
  auto up = upgrader_.Upgrade(bw, r);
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
  c->batch = bw.batch;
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
  base::TimePoint armed{};  // the connection's read deadline (real clock)
  for (;;) {
    base::Result<httpserver::WebsocketMessage> frame = base::Fail("no frame");
    {
      ReadLimit limit(clock_, c->ws, kReadIdle, &armed);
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
  base::TimePoint write_armed{};  // the deadline of gathered writes
  auto write = [&](std::string_view frame) {
    write_armed = {};
    (void)c->ws->SetWriteDeadline(base::RealClock().Now() + kWriteWait);
    return c->ws->WriteMessage(httpserver::MessageType::kText, frame);
  };
  // Writes what the bus hands over; false when the client or the bus
  // ended. One hand-over per signal: everything the bus adds for the client
  // afterwards raises the signal again, so the writer asks again then and
  // only then (a drained writer does not ask once more to find nothing).
  auto drain = [&]() -> bool {
    auto reply = std::make_shared<base::Queue<std::vector<MessagePtr>>>(1);
    if (!putMsgOut({c, reply})) return false;
    auto msgs = ReceiveOrDie(*reply, die_);
    if (dead()) return false;
    if (!msgs) return true;
    Log("got msgs=", msgs->size(), "name=", c->name);
    // The messages from `from` on go back to the bus unsent.
    auto giveBack = [&](size_t from) {
      (void)putMsgOutFail(std::vector<MessagePtr>(msgs->begin() + static_cast<ptrdiff_t>(from), msgs->end()));
      return false;
    };
    WriteBatch* batch = c->batch.get();
    if (batch == nullptr) {
      for (size_t i = 0; i < msgs->size(); ++i) {
        const Message& m = *(*msgs)[i];
        if (!write(PackFrame(m.header, m.Body()))) return giveBack(i);
      }
      return true;
    }
    // The frames gather and go out in writes of about the websocket's
    // write buffer, each under the write limit; a write that fails gives
    // back every message it held and all after them.
    size_t first = 0;  // the first message not written yet
    batch->Hold();
    for (size_t i = 0; i < msgs->size(); ++i) {
      const Message& m = *(*msgs)[i];
      if (!c->ws->WriteMessage(httpserver::MessageType::kText, PackFrame(m.header, m.Body()))) {
        batch->Drop();
        return giveBack(first);
      }
      const bool last = i + 1 == msgs->size();
      if (last || batch->Held() >= kWriteBatchBytes) {
        // At least the write limit from now, moved only when it would be
        // less (as the read deadline).
        const base::TimePoint want = base::RealClock().Now() + kWriteWait;
        if (write_armed < want) {
          write_armed = want + std::chrono::milliseconds(1);
          (void)c->ws->SetWriteDeadline(write_armed);
        }
        if (!batch->Flush()) return giveBack(first);
        first = i + 1;
        if (!last) batch->Hold();
      }
    }
    return true;
  };
  for (;;) {
    auto wakes = c->Wait();
    if (wakes.end) break;
    // Pending messages before the pong: a client that pings after a
    // message reached the bus finds it before the pong.
    if (wakes.signal && !drain()) break;
    if (wakes.pong && !write(PongFrame())) break;
  }
  disconnect(c);
}

}  // namespace quillora::websock_bus
