#include "smux/session.h"

#include <cstring>

#include "smux/stream.h"
#include "smux/wait.h"

namespace quillora::smux {

namespace {

constexpr int64_t kInitialRTT = std::chrono::nanoseconds(500ms).count();

}  // namespace

Config DefaultConfig() { return Config{}; }

base::Status VerifyConfig(const Config& c) {
  if (c.KeepAliveInterval <= base::Duration::zero()) return base::Fail("keep-alive interval must be positive");
  if (c.MaxFrameSize <= 0) return base::Fail("max frame size must be positive");
  if (c.MaxFrameSize > 65535) return base::Fail("max frame size must not be larger than 65535");
  if (c.MaxReceiveBuffer <= 0) return base::Fail("max receive buffer must be positive");
  if (c.EnableStreamBuffer && c.MaxStreamBuffer <= 0) {
    return base::Fail("max stream receive buffer must be positive");
  }
  return base::Ok();
}

Session::Session(base::ConnPtr conn, Config config, bool client, base::Clock& clock)
    : conn_(std::move(conn)),
      config_(config),
      clock_(clock),
      next_stream_id_(client ? 1 : 0),
      bucket_(config.MaxReceiveBuffer),
      rtt_(kInitialRTT) {}

base::Result<std::shared_ptr<Session>> Session::New(base::ConnPtr conn, std::optional<Config> config, bool client,
                                                   base::Clock& clock) {
  Config c = config ? *config : DefaultConfig();
  if (auto s = VerifyConfig(c); !s) return base::Fail(s.error());
  std::shared_ptr<Session> sess(new Session(std::move(conn), c, client, clock));
  sess->Start();
  return sess;
}

base::Result<std::shared_ptr<Session>> Session::Client(base::ConnPtr conn, std::optional<Config> config,
                                                      base::Clock& clock) {
  return New(std::move(conn), config, true, clock);
}

base::Result<std::shared_ptr<Session>> Session::Server(base::ConnPtr conn, std::optional<Config> config,
                                                      base::Clock& clock) {
  return New(std::move(conn), config, false, clock);
}

void Session::Start() {
  // Each task keeps the session alive until it ends, which it does once the
  // session is closed; so an unclosed session lives on like its peer link.
  auto self = shared_from_this();
  std::lock_guard lk(tasks_mu_);
  tasks_.emplace_back([self] { self->recvLoop(); });
  tasks_.emplace_back([self] { self->sendLoop(); });
  tasks_.emplace_back([self] { self->keepalive(); });
  for (auto& t : tasks_) task_ids_.push_back(t.get_id());
}

Session::~Session() {
  Close();
  joinTasks(true);
}

void Session::joinTasks(bool in_destructor) {
  bool on_task = false;
  {
    std::lock_guard lk(tasks_mu_);
    for (auto id : task_ids_) on_task |= id == std::this_thread::get_id();
  }
  // A task that closes the session must not wait for the others, which may
  // be closing it too. Only the destructor runs on a task, when that task
  // dropped the last reference as it returned: the others have ended or
  // are ending, and the returning task cannot join itself.
  if (on_task && !in_destructor) return;
  std::lock_guard lk(join_mu_);
  for (auto& t : tasks_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

base::Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return base::Fail(base::ErrBrokenPipe());
  uint32_t sid;
  {
    std::lock_guard lk(id_mu_);
    if (go_away_) return base::Fail(ErrGoAway());
    next_stream_id_ += 2;
    sid = next_stream_id_;
    if (sid == 0 || sid == 1) {
      go_away_ = true;
      return base::Fail(ErrGoAway());
    }
  }
  auto stream = std::make_shared<Stream>(sid, config_.MaxFrameSize, shared_from_this());
  if (auto r = writeFrameInternal(Header{kVersion, cmdSYN, 0, sid}, stream->wcv_); !r) {
    return base::Fail(base::Wrap("writeFrame", r.error()));
  }
  std::lock_guard lk(mu_);
  if (IsClosed()) return base::Fail(base::ErrBrokenPipe());
  streams_[sid] = stream;
  return stream;
}

base::Result<base::ConnPtr> Session::Open() {
  auto r = OpenStream();
  if (!r) return base::Fail(r.error());
  return base::ConnPtr(std::move(*r));
}

base::Result<StreamPtr> Session::AcceptStream() {
  std::unique_lock lk(mu_);
  WaitUntil(lk, accept_cv_, clock_, [&] { return accept_deadline_; },
            [&] { return !accepts_.empty() || die_.Closed(); });
  if (!accepts_.empty()) {
    auto s = std::move(accepts_.front());
    accepts_.pop_front();
    return s;
  }
  if (die_.Closed()) return base::Fail(base::ErrBrokenPipe());
  return base::Fail(base::ErrTimeout());
}

base::Result<base::ConnPtr> Session::Accept() {
  auto r = AcceptStream();
  if (!r) return base::Fail(r.error());
  return base::ConnPtr(std::move(*r));
}

void Session::SetDeadline(base::TimePoint t) {
  std::lock_guard lk(mu_);
  accept_deadline_ = t;
  accept_cv_.notify_all();
}

int Session::NumStreams() const {
  if (IsClosed()) return 0;
  std::lock_guard lk(mu_);
  return static_cast<int>(streams_.size());
}

base::Status Session::Close() {
  if (!die_.Close()) {
    joinTasks(false);
    return base::Fail(base::ErrBrokenPipe());
  }
  std::unordered_map<uint32_t, StreamPtr> streams;
  std::deque<StreamPtr> accepts;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : streams_) s->sessionClose();
    // Emptied so that streams and session do not keep each other alive;
    // streams still waiting to be accepted are closed with the session.
    streams.swap(streams_);
    accepts.swap(accepts_);
    accept_cv_.notify_all();
  }
  {
    std::lock_guard lk(budget_mu_);
    budget_cv_.notify_all();
  }
  std::deque<WriteRequestPtr> failed;
  {
    std::lock_guard lk(wmu_);
    wclosed_ = true;
    for (auto* q : {&data_q_, &ctrl_q_}) {
      for (auto& r : *q) {
        r->done = true;
        r->err = base::ErrBrokenPipe();
        if (r->cv) r->cv->notify_all();
      }
      q->clear();
    }
    ctrl_pings_ = 0;
    refusals_ = 0;
    send_cv_.notify_all();
    ctrl_room_cv_.notify_all();
  }
  {
    std::lock_guard lk(ka_mu_);
    ka_cv_.notify_all();
  }
  auto result = conn_->Close();
  joinTasks(false);
  return result;
}

std::string Session::takeBlock(std::string_view data) {
  std::string b;
  if (data.size() >= 4096) {
    std::lock_guard lk(pool_mu_);
    if (!pool_.empty()) {
      b = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  b.assign(data.data(), data.size());
  return b;
}

void Session::giveBlock(std::string&& b) {
  if (b.capacity() < 4096 || b.capacity() > kMaxPayload + 1) return;
  std::lock_guard lk(pool_mu_);
  if (pool_.size() < 64) pool_.push_back(std::move(b));
}

void Session::returnBudget(int32_t n) {
  int32_t old = bucket_.fetch_add(n);
  if (old <= 0 && old + n > 0) {
    std::lock_guard lk(budget_mu_);
    budget_cv_.notify_all();
  }
}

void Session::streamClosed(uint32_t sid) {
  StreamPtr s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(sid);
    if (it != streams_.end()) {
      s = std::move(it->second);
      streams_.erase(it);
    }
  }
  if (!s) return;
  if (size_t n = s->recycleTokens(); n > 0) returnBudget(static_cast<int32_t>(n));
}

// The receive task: the only reader of the connection.
void Session::recvLoop() {
  FrameReader reader(*conn_);
  while (true) {
    {
      std::unique_lock lk(budget_mu_);
      budget_cv_.wait(lk, [&] { return bucket_.load() > 0 || die_.Closed(); });
    }
    if (die_.Closed()) return;
    Header h;
    std::string_view payload;
    if (auto s = reader.Next(&h, &payload); !s) {
      Close();
      return;
    }
    data_ready_.store(1);
    if (h.cmd != cmdNOP && h.cmd != cmdACK) markActive();
    handleFrame(h, payload);
  }
}

void Session::handleFrame(const Header& h, std::string_view payload) {
  auto find = [&](uint32_t sid) -> StreamPtr {
    std::lock_guard lk(mu_);
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second;
  };
  switch (h.cmd) {
    case cmdSYN: {
      bool refuse = false;
      {
        std::lock_guard lk(mu_);
        if (die_.Closed() || streams_.count(h.sid)) return;
        if (accepts_.size() >= kAcceptBacklog) {
          // Waiting here for the application would stop every other stream
          // of the session; refuse the new stream instead (its opener reads
          // the end of the stream).
          refuse = true;
        } else {
          auto s = std::make_shared<Stream>(h.sid, config_.MaxFrameSize, shared_from_this());
          streams_[h.sid] = s;
          accepts_.push_back(std::move(s));
          accept_cv_.notify_one();
        }
      }
      if (refuse) queueUnawaited(Header{kVersion, cmdFIN, 0, h.sid});
      return;
    }
    case cmdFIN:
      if (auto s = find(h.sid)) s->peerFinished();
      return;
    case cmdPSH:
      if (auto s = find(h.sid)) {
        bucket_.fetch_sub(h.length);
        // A stream closed since the lookup drops the payload: its budget
        // comes back at once.
        if (!s->pushBytes(payload)) returnBudget(h.length);
      }
      return;
    case cmdNOP:
      if (config_.EnableStreamBuffer) queueUnawaited(Header{kVersion, cmdACK, 0, h.sid});
      return;
    case cmdACK:
      if (h.sid == rtt_sn_.load()) {
        rtt_.store(ToNanos(clock_.Now()) - rtt_test_.load());
        std::lock_guard lk(ka_mu_);
        got_ack_ = true;
        ka_cv_.notify_all();
      }
      return;
    case cmdPAUSE:
      if (auto s = find(h.sid)) s->fulflag_.store(1);
      return;
    case cmdRESUME:
      if (auto s = find(h.sid)) s->peerResumed();
      return;
    default:
      return;  // unknown commands are ignored
  }
}

// The send task: the only writer of the connection. Frames waiting
// together go out in one write call; control frames first.
void Session::sendLoop() {
  constexpr size_t kBatch = 128 * 1024;
  std::vector<char> buf(kBatch + kHeaderSize + 65536);
  std::vector<WriteRequestPtr> batch;
  std::unique_lock lk(wmu_);
  while (true) {
    send_cv_.wait(lk, [&] { return wclosed_ || !data_q_.empty() || !ctrl_q_.empty(); });
    if (wclosed_) return;
    if (!data_q_.empty()) markActive();
    size_t len = 0;
    auto take = [&](std::deque<WriteRequestPtr>& q) {
      auto r = std::move(q.front());
      q.pop_front();
      len += encodeLocked(*r, buf.data() + len);
      batch.push_back(std::move(r));
    };
    // Control frames first, only as many as the batch holds; the rest go
    // in the next batch, still ahead of any data.
    while (!ctrl_q_.empty() && len + kHeaderSize <= kBatch) take(ctrl_q_);
    // A data frame is at most kHeaderSize + kMaxPayload, which the room
    // past kBatch always holds.
    while (!data_q_.empty() && len < kBatch) take(data_q_);
    notifyBatch(batch);
    lk.unlock();
    auto res = conn_->Write(std::string_view(buf.data(), len));
    lk.lock();
    // A write error does not end the task: the writers learn it, and the
    // receive or keep-alive task ends the session.
    if (!res && !write_err_) write_err_ = res.error();
    for (auto& r : batch) {
      r->done = true;
      if (!res) r->err = res.error();
    }
    notifyBatch(batch);
    batch.clear();
  }
}

// Copies a request's frame into the send buffer and marks it taken. The
// copy is made while the writer still waits, so a writer that gives up
// afterwards never has its buffer read after it returned.
size_t Session::encodeLocked(WriteRequest& r, char* out) {
  if (r.hdr.cmd == cmdNOP || r.hdr.cmd == cmdACK) {
    --ctrl_pings_;
    ctrl_room_cv_.notify_all();
  } else if (r.hdr.cmd == cmdFIN && !r.cv) {
    --refusals_;
  }
  Header h = r.hdr;
  h.length = static_cast<uint16_t>(r.data.size());
  EncodeHeader(h, out);
  if (!r.data.empty()) std::memcpy(out + kHeaderSize, r.data.data(), r.data.size());
  r.n = r.data.size();
  r.taken = true;
  r.data = {};
  return kHeaderSize + h.length;
}

// Wakes each writer of a batch once.
void Session::notifyBatch(const std::vector<WriteRequestPtr>& batch) {
  const std::condition_variable* last = nullptr;
  for (auto& r : batch) {
    if (!r->cv || r->cv.get() == last) continue;
    last = r->cv.get();
    r->cv->notify_all();
  }
}

base::Result<size_t> Session::writeFrameInternal(Header h, const std::shared_ptr<std::condition_variable>& cv) {
  auto r = std::make_shared<WriteRequest>();
  r->hdr = h;
  r->cv = cv;
  std::unique_lock lk(wmu_);
  if (wclosed_) return base::Fail(base::ErrBrokenPipe());
  data_q_.push_back(r);
  send_cv_.notify_one();
  cv->wait(lk, [&] { return r->done; });
  if (r->err) return base::Fail(*r->err);
  return r->n;
}

bool Session::queueUnawaited(Header h) {
  auto r = std::make_shared<WriteRequest>();
  r->hdr = h;
  std::unique_lock lk(wmu_);
  if (wclosed_) return false;
  switch (h.cmd) {
    case cmdNOP:
    case cmdACK: {
      base::TimePoint until = clock_.Now() + config_.KeepAliveTimeout;
      WaitUntil(lk, ctrl_room_cv_, clock_, [&] { return until; },
                [&] { return wclosed_ || ctrl_pings_ < static_cast<int>(kControlSlots); });
      if (wclosed_ || ctrl_pings_ >= static_cast<int>(kControlSlots)) return false;
      ++ctrl_pings_;
      ctrl_q_.push_back(std::move(r));
      break;
    }
    case cmdFIN:
      // Refusals of streams beyond the accept backlog: a peer that opens
      // streams without end while it reads nothing gets no more of them.
      if (refusals_ >= static_cast<int>(kAcceptBacklog)) return false;
      ++refusals_;
      data_q_.push_back(std::move(r));
      break;
    default:
      return false;
  }
  send_cv_.notify_one();
  return true;
}

bool Session::queueFlow(Stream& s, uint8_t cmd) {
  std::lock_guard lk(wmu_);
  if (wclosed_) return false;
  // At most one PAUSE or RESUME of a stream waits: a newer one takes the
  // place of the older, so the queue never holds more frames than there
  // are streams, however long the peer leaves them unread.
  if (s.flow_req_ && !s.flow_req_->taken) {
    s.flow_req_->hdr.cmd = cmd;
    return true;
  }
  auto r = std::make_shared<WriteRequest>();
  r->hdr = Header{kVersion, cmd, 0, s.ID()};
  s.flow_req_ = r;
  ctrl_q_.push_back(std::move(r));
  send_cv_.notify_one();
  return true;
}

void Session::withdrawLocked(const WriteRequestPtr& r) {
  if (r->taken) return;
  for (auto it = data_q_.begin(); it != data_q_.end(); ++it) {
    if (*it == r) {
      data_q_.erase(it);
      break;
    }
  }
  r->done = true;
  r->data = {};
}

void Session::sendPing() {
  rtt_test_.store(ToNanos(clock_.Now()));
  uint32_t sn = rtt_sn_.fetch_add(1) + 1;
  queueUnawaited(Header{kVersion, cmdNOP, 0, sn});
}

void Session::keepalive() {
  const base::Duration I = config_.KeepAliveInterval;
  const base::Duration T = config_.KeepAliveTimeout;
  auto fire = [this](bool* flag) {
    return [this, flag] {
      std::lock_guard lk(ka_mu_);
      *flag = true;
      ka_cv_.notify_all();
    };
  };
  auto ping = clock_.AfterFunc(I + T, fire(&ping_fired_));
  auto timeout = clock_.AfterFunc(T, fire(&timeout_fired_));
  sendPing();
  if (!config_.EnableStreamBuffer) ping->Reset(I);
  while (true) {
    bool ack, pinged, timed_out;
    {
      std::unique_lock lk(ka_mu_);
      ka_cv_.wait(lk, [&] { return die_.Closed() || got_ack_ || ping_fired_ || timeout_fired_; });
      if (die_.Closed()) break;
      ack = std::exchange(got_ack_, false);
      pinged = std::exchange(ping_fired_, false);
      timed_out = std::exchange(timeout_fired_, false);
    }
    if (ack) {
      ping->Reset(I);
      timeout->Reset(I + T);
    }
    if (pinged) {
      ping->Reset(config_.EnableStreamBuffer ? T + I : I);
      base::TimePoint now = clock_.Now();
      sendPing();
      {
        std::lock_guard lk(budget_mu_);
        budget_cv_.notify_all();
      }
      timeout->Reset(T);
      int64_t last = last_active_.load();
      if (config_.MaxIdleTimeout > base::Duration::zero() && last != 0 &&
          FromNanos(last) + config_.MaxIdleTimeout < now) {
        Close();
        break;
      }
    }
    if (timed_out) {
      if (data_ready_.exchange(0) == 1) {
        ping->Reset(I);
        timeout->Reset(I + T);
      } else {
        Close();
        break;
      }
    }
  }
  ping->Stop();
  timeout->Stop();
}

}  // namespace quillora::smux
