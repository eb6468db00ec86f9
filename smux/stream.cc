#include "smux/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "smux/wait.h"

namespace quillora::smux {

Stream::Stream(uint32_t id, int frame_size, std::shared_ptr<Session> sess)
    : id_(id),
      sess_(std::move(sess)),
      frame_size_(static_cast<size_t>(frame_size)),
      flow_(sess_->config().EnableStreamBuffer),
      guess_bucket_(sess_->config().MaxStreamBuffer) {
  base::TimePoint now = sess_->clock().Now();
  boost_timeout_ = now + sess_->config().BoostTimeout;
  last_write_.store(ToNanos(now));
}

Stream::~Stream() = default;

base::Addr Stream::LocalAddr() const { return sess_->LocalAddr(); }
base::Addr Stream::RemoteAddr() const { return sess_->RemoteAddr(); }

base::Status Stream::SetReadDeadline(base::TimePoint t) {
  read_deadline_.store(ToNanos(t));
  std::lock_guard lk(mu_);
  read_cv_.notify_all();
  return base::Ok();
}

base::Status Stream::SetWriteDeadline(base::TimePoint t) {
  write_deadline_.store(ToNanos(t));
  wakeWriters();
  return base::Ok();
}

void Stream::wakeWriters() {
  std::lock_guard lk(sess_->wmu_);
  wcv_->notify_all();
}

// Copies from the first block only; the caller holds mu_, which is released.
base::Result<size_t> Stream::takeBytes(std::unique_lock<std::mutex>& lk, std::span<char> buf) {
  std::string& b = buffers_.front();
  size_t n = std::min(buf.size(), b.size() - head_off_);
  std::memcpy(buf.data(), b.data() + head_off_, n);
  head_off_ += n;
  std::string done;
  if (head_off_ == b.size()) {
    done = std::move(b);
    buffers_.pop_front();
    head_off_ = 0;
  }
  lk.unlock();
  if (!done.empty()) sess_->giveBlock(std::move(done));
  sess_->returnBudget(static_cast<int32_t>(n));
  returnTokens(static_cast<int32_t>(n));
  return n;
}

base::Result<size_t> Stream::Read(std::span<char> buf) {
  if (buf.empty()) {
    if (die_r_.Closed() || die_.Closed()) return base::Fail(base::ErrBrokenPipe());
    return 0;
  }
  auto deadline = [&] { return FromNanos(read_deadline_.load()); };
  std::unique_lock lk(mu_);
  while (true) {
    if (!buffers_.empty()) return takeBytes(lk, buf);
    if (rstflag_.load()) {
      lk.unlock();
      Close();
      return 0;
    }
    if (flow_) {
      // The reader has drained the stream: let a paused peer go on.
      lk.unlock();
      sendResume();
      lk.lock();
      if (!buffers_.empty() || rstflag_.load()) continue;
    }
    if (die_r_.Closed() || die_.Closed()) return base::Fail(base::ErrBrokenPipe());
    bool ok = WaitUntil(lk, read_cv_, sess_->clock(), deadline, [&] {
      return !buffers_.empty() || rstflag_.load() || die_r_.Closed() || die_.Closed();
    });
    if (!ok) return base::Fail(base::ErrTimeout());
  }
}

std::pair<size_t, base::Error> Stream::WriteTo(base::Conn& w) {
  auto deadline = [&] { return FromNanos(read_deadline_.load()); };
  size_t total = 0;
  std::unique_lock lk(mu_);
  while (true) {
    if (!buffers_.empty()) {
      std::string b = std::move(buffers_.front());
      buffers_.pop_front();
      if (head_off_ > 0) {
        b.erase(0, head_off_);
        head_off_ = 0;
      }
      lk.unlock();
      auto r = w.Write(b);
      sess_->returnBudget(static_cast<int32_t>(b.size()));
      returnTokens(static_cast<int32_t>(b.size()));
      sess_->giveBlock(std::move(b));
      if (!r) return {total, r.error()};
      total += *r;
      lk.lock();
      continue;
    }
    if (rstflag_.load()) {
      lk.unlock();
      Close();
      return {total, base::ErrEOF()};
    }
    if (flow_) {
      lk.unlock();
      sendResume();
      lk.lock();
      if (!buffers_.empty() || rstflag_.load()) continue;
    }
    if (die_r_.Closed() || die_.Closed()) return {total, base::ErrBrokenPipe()};
    bool ok = WaitUntil(lk, read_cv_, sess_->clock(), deadline, [&] {
      return !buffers_.empty() || rstflag_.load() || die_r_.Closed() || die_.Closed();
    });
    if (!ok) return {total, base::ErrTimeout()};
  }
}

base::Result<size_t> Stream::Write(std::string_view data) {
  auto [n, err] = WriteSome(data);
  if (err) return base::Fail(*err);
  return n;
}

std::pair<size_t, std::optional<base::Error>> Stream::WriteSome(std::string_view data) {
  using R = std::pair<size_t, std::optional<base::Error>>;
  Session& s = *sess_;
  base::Clock& clock = s.clock();
  auto deadline = [&] { return FromNanos(write_deadline_.load()); };
  auto closed = [&] { return die_w_.Closed() || die_.Closed() || s.wclosed_ || s.write_err_; };
  auto closedError = [&] { return s.write_err_ ? *s.write_err_ : base::ErrBrokenPipe(); };
  auto passed = [&] {
    base::TimePoint dl = deadline();
    return base::HasDeadline(dl) && clock.Now() >= dl;
  };

  std::unique_lock lk(s.wmu_);
  if (closed()) return R{0, base::ErrBrokenPipe()};
  if (passed()) return R{0, base::ErrTimeout()};
  // Paused by the peer: wait for its RESUME. This is checked again before
  // every frame, so one large Write cannot run past a PAUSE and use up the
  // peer's receive budget for every stream.
  auto paused = [&] { return fulflag_.load() != 0; };
  if (paused()) {
    bool ok = WaitUntil(lk, *wcv_, clock, deadline, [&] { return !paused() || closed(); });
    if (!ok) return R{0, base::ErrTimeout()};
    if (closed()) return R{0, base::ErrBrokenPipe()};
  }
  lk.unlock();

  std::lock_guard wl(write_lock_);
  lk.lock();
  // A few frames are handed over at a time, so the send task finds the
  // next ones ready while this writer wakes, and other streams' frames
  // still take turns with ours. A frame counts as sent once the
  // connection took it: a frame copied into a batch whose write failed
  // was not written. A failed write of the connection fails every later
  // Write of the session.
  constexpr int kWindow = 4;
  const size_t nframes = (data.size() + frame_size_ - 1) / frame_size_;
  size_t next = 0, sent = 0;
  std::deque<WriteRequestPtr> inflight;
  auto untaken = [&] {
    int c = 0;
    for (auto& r : inflight) c += r->taken ? 0 : 1;
    return c;
  };
  // Giving up early: frames the send task has taken go to the connection
  // all the same and count, so that a caller going on elsewhere (a swap
  // stream) neither loses nor repeats them.
  auto giveUp = [&](const base::Error& e) -> R {
    for (auto& r : inflight) {
      if (r->taken && !r->err) sent += r->n;
      s.withdrawLocked(r);
    }
    return R{sent, e};
  };
  while (true) {
    while (!inflight.empty() && inflight.front()->done) {
      auto r = std::move(inflight.front());
      inflight.pop_front();
      if (r->err) return giveUp(*r->err);
      sent += r->n;
    }
    if (next == nframes && inflight.empty()) return R{sent, std::nullopt};
    if (closed()) return giveUp(closedError());
    if (next < nframes && untaken() < kWindow && !paused()) {
      auto r = std::make_shared<WriteRequest>();
      size_t off = next * frame_size_;
      r->hdr = Header{kVersion, cmdPSH, 0, id_};
      r->data = data.substr(off, std::min(frame_size_, data.size() - off));
      r->cv = wcv_;
      s.data_q_.push_back(r);
      s.send_cv_.notify_one();
      inflight.push_back(std::move(r));
      ++next;
      continue;
    }
    bool ok = WaitUntil(lk, *wcv_, clock, deadline, [&] {
      return (!inflight.empty() && inflight.front()->done) || closed() ||
             (next < nframes && untaken() < kWindow && !paused());
    });
    if (!ok) return giveUp(base::ErrTimeout());
  }
}

base::Status Stream::sendFin() {
  std::lock_guard wl(write_lock_);
  auto r = sess_->writeFrameInternal(Header{kVersion, cmdFIN, 0, id_}, wcv_);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Stream::Close() {
  {
    std::lock_guard lk(mu_);
    die_r_.Close();
    die_w_.Close();
    bool first = die_.Close();
    read_cv_.notify_all();
    if (!first) {
      if (rstflag_.load()) return base::Ok();
      return base::Fail(base::ErrBrokenPipe());
    }
  }
  wakeWriters();
  sess_->streamClosed(id_);
  return sendFin();
}

base::Status Stream::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (!die_w_.Close()) return base::Ok();
  }
  wakeWriters();
  return sendFin();
}

base::Status Stream::CloseRead() {
  bool first;
  {
    std::lock_guard lk(mu_);
    first = die_r_.Close();
    read_cv_.notify_all();
  }
  if (first) sess_->streamClosed(id_);
  return base::Ok();
}

void Stream::sessionClose() {
  {
    std::lock_guard lk(mu_);
    die_.Close();
    read_cv_.notify_all();
  }
  wakeWriters();
}

void Stream::peerFinished() {
  {
    std::lock_guard lk(mu_);
    rstflag_.store(1);
    read_cv_.notify_all();
  }
  peer_fin_.Close();
}

void Stream::peerResumed() {
  fulflag_.store(0);
  std::lock_guard lk(sess_->wmu_);
  wcv_->notify_all();
}

size_t Stream::recycleTokens() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& b : buffers_) n += b.size();
  n -= head_off_;
  buffers_.clear();
  head_off_ = 0;
  return n;
}

bool Stream::pushBytes(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    if (die_r_.Closed() || die_.Closed()) return false;
  }
  // Count and decide on a PAUSE before the reader can see the bytes: a
  // reader that drains them first would otherwise offer its RESUME before
  // the PAUSE exists, and the PAUSE would then hold the peer with nothing
  // left to read.
  if (flow_) account(static_cast<int32_t>(data.size()));
  std::string block = sess_->takeBlock(data);
  std::unique_lock lk(mu_);
  // Closed meanwhile: its unread bytes were handed back already, and these
  // would never be.
  if (die_r_.Closed() || die_.Closed()) {
    lk.unlock();
    sess_->giveBlock(std::move(block));
    return false;
  }
  buffers_.push_back(std::move(block));
  read_cv_.notify_all();
  return true;
}

void Stream::account(int32_t n) {
  const Config& c = sess_->config();
  int32_t unread = bucket_.fetch_add(n) + n;
  int32_t consumed = count_read_.exchange(0);
  if (unread > c.MaxStreamBuffer) {
    sendPause();
    return;
  }
  base::TimePoint now = sess_->clock().Now();
  int64_t gb = guess_bucket_.load();
  if (consumed != 0) {
    last_write_.store(ToNanos(now));
    gb = (gb * 8 + static_cast<int64_t>(guess_needed_.load()) * 2) / 10;
    guess_bucket_.store(gb);
  }
  if (unread <= gb) {
    boost_timeout_ = now + c.BoostTimeout;
    return;
  }
  if (now > boost_timeout_) sendPause();
}

// The reader's consumption since the last arrival times the round trip,
// held in [0, INT32_MAX]: a long round trip or a fast reader must not wrap
// it negative.
int32_t Stream::computeGuessNeeded(int64_t count_read) const {
  int64_t since = ToNanos(sess_->clock().Now()) - last_write_.load();
  if (since < 0) since = 0;
  int64_t rtt = sess_->GetRTT().count();
  if (rtt < 0) rtt = 0;
  __int128 g = static_cast<__int128>(count_read) * rtt / (static_cast<__int128>(since) + 1);
  if (g < 0) return 0;
  if (g > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(g);
}

void Stream::returnTokens(int32_t n) {
  if (!flow_) return;
  int32_t unread = bucket_.fetch_sub(n) - n;
  int32_t consumed = count_read_.fetch_add(n) + n;
  int32_t needed = computeGuessNeeded(consumed);
  guess_needed_.store(needed);
  if (unread <= 0 || needed >= unread) sendResume();
}

void Stream::sendPause() {
  std::lock_guard lk(empflag_mu_);
  if (empflag_ != 1) return;
  empflag_ = 0;
  if (!sess_->queueFlow(*this, cmdPAUSE)) empflag_ = 1;
}

void Stream::sendResume() {
  std::lock_guard lk(empflag_mu_);
  if (empflag_ != 0) return;
  empflag_ = 1;
  // A RESUME that was not sent leaves the flag as it was, so the next
  // drain offers it again instead of leaving the peer paused for good.
  if (!sess_->queueFlow(*this, cmdRESUME)) empflag_ = 0;
}

}  // namespace quillora::smux
