#include "smux/session.h"

#include <cstring>

#include "smux/stream.h"
#include "smux/wait.h"

namespace quillora::smux {

namespace {

constexpr int64_t kInitialRTT = std::chrono::nanoseconds(500ms).count();
// The command of a queued PAUSE or RESUME, decided when it is written.
constexpr uint8_t kFlowCmd = 0xFF;
// One batch: at most this many payload bytes, and as many frames as one
// gather write takes (two pieces per data frame, one for control frames).
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchFrames = 31;
constexpr size_t kBatchControl = 64;
// Payload blocks: payloads up to kSmallBlock get a block of their size;
// larger ones come from two pooled classes, with room to read the next
// frame's header along with the payload.
constexpr size_t kSmallBlock = 16 * 1024;
constexpr size_t kBlockCap[2] = {32 * 1024 + kHeaderSize, kMaxPayload + kHeaderSize};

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
  for (auto& cls : pool_) {
    for (auto& slot : cls) delete[] slot.load();
  }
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
  // Known before the SYN leaves: the peer may answer it at once (a stream it
  // refuses is closed as soon as it is accepted), and a FIN or data for a
  // stream not yet known would be dropped, leaving the opener waiting.
  {
    std::lock_guard lk(mu_);
    if (IsClosed()) return base::Fail(base::ErrBrokenPipe());
    streams_[sid] = stream;
  }
  if (auto r = writeFrameInternal(Header{kVersion, cmdSYN, 0, sid}, stream->wcv_); !r) {
    streamClosed(sid);
    return base::Fail(base::Wrap("writeFrame", r.error()));
  }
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
  wakeReceiver();
  {
    std::lock_guard lk(wmu_);
    wclosed_ = true;
    for (WriteRequest* r : data_q_) {
      r->done = true;
      r->err = base::ErrBrokenPipe();
      r->cv->notify_all();
    }
    data_q_.clear();
    ctrl_q_.clear();
    flow_pending_.clear();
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

Block Session::takeBlock(size_t len) {
  if (len <= kSmallBlock) {
    Block b(new char[len > 0 ? len : 1], static_cast<uint32_t>(len));
    b.len = static_cast<uint32_t>(len);
    return b;
  }
  int cls = len + kHeaderSize <= kBlockCap[0] ? 0 : 1;
  char* p = nullptr;
  for (auto& slot : pool_[cls]) {
    if (slot.load(std::memory_order_relaxed) && (p = slot.exchange(nullptr, std::memory_order_acquire))) break;
  }
  Block b(p ? p : new char[kBlockCap[cls]], static_cast<uint32_t>(kBlockCap[cls]));
  b.len = static_cast<uint32_t>(len);
  return b;
}

void Session::giveBlock(Block&& b) {
  int cls = b.cap() == kBlockCap[0] ? 0 : b.cap() == kBlockCap[1] ? 1 : -1;
  if (cls < 0) return;
  for (auto& slot : pool_[cls]) {
    char* none = nullptr;
    if (!slot.load(std::memory_order_relaxed) &&
        slot.compare_exchange_strong(none, b.data(), std::memory_order_release, std::memory_order_relaxed)) {
      b.release();
      return;
    }
  }
}

void Session::returnBudget(int32_t n) {
  int32_t old = bucket_.fetch_add(n);
  if (old <= 0 && old + n > 0) {
    wakeReceiver();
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

// The receive task: the only reader of the connection. Payloads are read
// straight into their blocks.
void Session::recvLoop() {
  FrameInput in(*conn_);
  while (true) {
    if (bucket_.load() <= 0) {
      while (true) {
        uint32_t seen = budget_wake_.load();
        if (bucket_.load() > 0 || die_.Closed()) break;
        budget_wake_.wait(seen);
      }
    }
    if (die_.Closed()) return;
    Header h;
    base::Status st = in.ReadHeader(&h);
    if (st) {
      data_ready_.store(1);
      if (h.cmd != cmdNOP && h.cmd != cmdACK) markActive();
      if (h.cmd == cmdPSH && h.length > 0) {
        if (StreamPtr s = findStream(h.sid)) {
          Block b = takeBlock(h.length);
          st = in.ReadPayload(b.data(), h.length, b.cap() - h.length);
          if (st) deliver(s, std::move(b));
        } else {
          st = in.Skip(h.length);  // an unknown stream's payload is dropped
        }
      } else {
        if (h.length > 0) st = in.Skip(h.length);
        if (st) handleFrame(h, {});
      }
    }
    if (!st) {
      Close();
      return;
    }
  }
}

StreamPtr Session::findStream(uint32_t sid) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::deliver(const StreamPtr& s, Block b) {
  uint16_t len = static_cast<uint16_t>(b.len);
  bucket_.fetch_sub(len);
  // A stream closed since the lookup drops the payload: its budget comes
  // back at once.
  if (!s->pushBlock(std::move(b))) returnBudget(len);
}

void Session::handleFrame(const Header& h, std::string_view payload) {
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
      if (auto s = findStream(h.sid)) s->peerFinished();
      return;
    case cmdPSH:
      if (payload.empty()) return;
      if (auto s = findStream(h.sid)) {
        Block b = takeBlock(payload.size());
        std::memcpy(b.data(), payload.data(), payload.size());
        deliver(s, std::move(b));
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
      if (auto s = findStream(h.sid)) s->fulflag_.store(1);
      return;
    case cmdRESUME:
      if (auto s = findStream(h.sid)) s->peerResumed();
      return;
    default:
      return;  // unknown commands are ignored
  }
}

// The send task writes control frames while no writer is busy.
void Session::sendLoop() {
  std::unique_lock lk(wmu_);
  while (true) {
    send_cv_.wait(lk, [&] { return wclosed_ || (!ctrl_q_.empty() && !writing_); });
    if (wclosed_) return;
    runBatch(lk);
  }
}

void Session::runBatch(std::unique_lock<std::mutex>& lk) {
  writing_ = true;
  iov_.clear();
  ctrl_buf_.clear();
  size_t nctrl = 0;
  bool active = false;  // a frame that counts as payload activity goes out
  // Control frames overtake every data frame still queued.
  while (!ctrl_q_.empty() && nctrl < kBatchControl) {
    Header h = ctrl_q_.front();
    ctrl_q_.pop_front();
    if (h.cmd == kFlowCmd) {
      auto it = flow_pending_.find(h.sid);
      h.cmd = it->second;
      flow_pending_.erase(it);
      active |= h.cmd == cmdRESUME;
    } else if (h.cmd == cmdNOP || h.cmd == cmdACK) {
      --ctrl_pings_;
      ctrl_room_cv_.notify_all();
    } else if (h.cmd == cmdFIN) {
      --refusals_;
    }
    size_t at = ctrl_buf_.size();
    ctrl_buf_.resize(at + kHeaderSize);
    EncodeHeader(h, ctrl_buf_.data() + at);
    ++nctrl;
  }
  if (!ctrl_buf_.empty()) iov_.emplace_back(ctrl_buf_.data(), ctrl_buf_.size());
  size_t bytes = 0;
  while (!data_q_.empty() && batch_.size() < kBatchFrames && bytes < kBatchBytes) {
    WriteRequest* r = data_q_.front();
    data_q_.pop_front();
    r->taken = true;
    iov_.emplace_back(r->hdr, kHeaderSize);
    if (!r->data.empty()) iov_.push_back(r->data);
    bytes += r->data.size();
    batch_.push_back(r);
  }
  if (active || !batch_.empty()) markActive();
  lk.unlock();
  auto res = conn_->WriteBuffers(iov_);
  lk.lock();
  // A write error does not end the session here: the writers learn it, and
  // the receive or keep-alive task ends the session.
  if (!res && !write_err_) write_err_ = res.error();
  writing_ = false;
  // The owners are woken after wmu_ is released, so that they do not wait
  // for it; the condition variables are the session's (a request is gone
  // once its owner saw it done).
  std::condition_variable* wake[kBatchFrames + 1];
  size_t nwake = 0;
  auto add = [&](std::condition_variable* cv) {
    for (size_t i = 0; i < nwake; ++i) {
      if (wake[i] == cv) return;
    }
    wake[nwake++] = cv;
  };
  for (WriteRequest* r : batch_) {
    r->done = true;
    if (!res) r->err = res.error();
    add(r->cv);
  }
  batch_.clear();
  if (auto* next = nextWriterLocked()) add(next);
  lk.unlock();
  for (size_t i = 0; i < nwake; ++i) wake[i]->notify_all();
  lk.lock();
}

std::condition_variable* Session::nextWriterLocked() {
  if (writing_) return nullptr;
  if (!data_q_.empty()) return data_q_.front()->cv;
  if (!ctrl_q_.empty()) return &send_cv_;
  return nullptr;
}

base::Status Session::sendFrames(std::unique_lock<std::mutex>& lk, std::span<WriteRequest> reqs, Stream* st) {
  if (wclosed_) return base::Fail(base::ErrBrokenPipe());
  if (write_err_) return base::Fail(*write_err_);
  for (auto& r : reqs) data_q_.push_back(&r);
  auto all_done = [&] {
    for (auto& r : reqs) {
      if (!r.done) return false;
    }
    return true;
  };
  auto gone = [&] { return st && (st->die_w_.Closed() || st->die_.Closed()); };
  auto deadline = [&] { return st ? FromNanos(st->write_deadline_.load()) : base::TimePoint{}; };
  std::optional<base::Error> why;
  while (!all_done()) {
    if (!writing_) {
      runBatch(lk);
      continue;
    }
    if (why) {
      // Frames another task is writing: they are read from our caller's
      // bytes until that write ends.
      reqs.front().cv->wait(lk, [&] { return all_done(); });
      break;
    }
    bool ok = WaitUntil(lk, *reqs.front().cv, clock_, deadline, [&] { return all_done() || !writing_ || gone(); });
    if (ok && !gone()) continue;
    why = ok ? base::ErrBrokenPipe() : base::ErrTimeout();
    for (auto& r : reqs) {
      if (r.taken || r.done) continue;
      std::erase(data_q_, &r);
      r.done = true;
      r.err = *why;
    }
    handOffLocked();
  }
  for (auto& r : reqs) {
    if (r.err) return base::Fail(*r.err);
  }
  return base::Ok();
}

base::Result<size_t> Session::writeFrameInternal(Header h, std::condition_variable& cv) {
  WriteRequest r;
  EncodeHeader(h, r.hdr);
  r.cv = &cv;
  std::unique_lock lk(wmu_);
  if (auto s = sendFrames(lk, std::span<WriteRequest>(&r, 1), nullptr); !s) return base::Fail(s.error());
  return size_t{0};
}

bool Session::queueUnawaited(Header h) {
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
      break;
    }
    case cmdFIN:
      // Refusals of streams beyond the accept backlog: a peer that opens
      // streams without end while it reads nothing gets no more of them.
      if (refusals_ >= static_cast<int>(kAcceptBacklog)) return false;
      ++refusals_;
      break;
    default:
      return false;
  }
  ctrl_q_.push_back(h);
  if (!writing_) send_cv_.notify_one();
  return true;
}

bool Session::queueFlow(Stream& s, uint8_t cmd) {
  std::lock_guard lk(wmu_);
  if (wclosed_) return false;
  // At most one PAUSE or RESUME of a stream waits: a newer one takes the
  // place of the older, so the queue never holds more frames than there
  // are streams, however long the peer leaves them unread.
  auto [it, added] = flow_pending_.try_emplace(s.ID(), cmd);
  if (!added) {
    it->second = cmd;
    return true;
  }
  ctrl_q_.push_back(Header{kVersion, kFlowCmd, 0, s.ID()});
  if (!writing_) send_cv_.notify_one();
  return true;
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
  // Both timers are armed with their first due times at once: a timer armed
  // and then moved would be seen, for a moment, due at the wrong time.
  auto ping = clock_.AfterFunc(config_.EnableStreamBuffer ? I + T : I, fire(&ping_fired_));
  auto timeout = clock_.AfterFunc(T, fire(&timeout_fired_));
  sendPing();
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
      wakeReceiver();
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
