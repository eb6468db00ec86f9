#include "smux/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "smux/wait.h"

namespace quillora::smux {

namespace {

constexpr std::chrono::nanoseconds kReadSpin = std::chrono::microseconds(30);

int64_t SteadyNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Stream::Stream(uint32_t id, int frame_size, std::shared_ptr<Session> sess)
    : id_(id),
      sess_(std::move(sess)),
      frame_size_(static_cast<size_t>(frame_size)),
      flow_(sess_->config().EnableStreamBuffer),
      wcv_(sess_->writerCv(id)),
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
  wcv_.notify_all();
}

// The blocks are taken out under mu_ and copied without it, so that the
// receive task does not wait for the copy; what is left goes back in front.
// Meanwhile other readers of the stream wait (copying_), which keeps the
// order of the bytes.
base::Result<size_t> Stream::takeBytes(std::unique_lock<std::mutex>& lk, std::span<char> buf) {
  constexpr size_t kMaxBlocks = 8;
  Block taken[kMaxBlocks];
  size_t nb = 0, want = 0;
  while (want < buf.size() && nb < kMaxBlocks && !buffers_.empty()) {
    want += buffers_.front().len - buffers_.front().off;
    taken[nb++] = std::move(buffers_.front());
    buffers_.pop_front();
  }
  copying_ = true;
  lk.unlock();
  size_t n = 0, i = 0;
  for (; i < nb && n < buf.size(); ++i) {
    Block& b = taken[i];
    size_t k = std::min(buf.size() - n, static_cast<size_t>(b.len - b.off));
    std::memcpy(buf.data() + n, b.data() + b.off, k);
    b.off += static_cast<uint32_t>(k);
    n += k;
    if (b.off < b.len) break;
    sess_->giveBlock(std::move(b));
  }
  size_t left = 0;
  lk.lock();
  copying_ = false;
  if (die_r_.Closed() || die_.Closed()) {
    // Closed meanwhile, which handed back the unread bytes it found; these
    // were not among them.
    for (size_t j = i; j < nb; ++j) left += taken[j].len - taken[j].off;
  } else {
    for (size_t j = nb; j > i; --j) buffers_.push_front(std::move(taken[j - 1]));
  }
  bool wake = readers_waiting_ > 0 && !buffers_.empty();
  lk.unlock();
  if (wake) read_cv_.notify_all();
  sess_->returnBudget(static_cast<int32_t>(n + left));
  returnTokens(static_cast<int32_t>(n));
  return n;
}

bool Stream::waitRead(std::unique_lock<std::mutex>& lk) {
  auto deadline = [&] { return FromNanos(read_deadline_.load()); };
  if (base::TimePoint dl = deadline(); base::HasDeadline(dl) && sess_->clock().Now() >= dl) return false;
  // On a busy stream the next payload is a few microseconds away: look for
  // it briefly before sleeping, which spares the receive task a wake-up
  // per payload. A reader whose last wait was longer sleeps at once.
  int64_t start = SteadyNanos();
  if (last_wait_ < 2 * kReadSpin.count()) {
    uint32_t seen = arrivals_.load(std::memory_order_relaxed);
    lk.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kReadSpin);
    while (arrivals_.load(std::memory_order_acquire) == seen && !rstflag_.load() && !die_.Closed() &&
           std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64; ++i) CpuRelax();
    }
    lk.lock();
  }
  auto ready = [&] {
    return !copying_ && (!buffers_.empty() || rstflag_.load() || die_r_.Closed() || die_.Closed());
  };
  bool ok = true;
  if (!ready()) {
    ++readers_waiting_;
    ok = WaitUntil(lk, read_cv_, sess_->clock(), deadline, ready);
    --readers_waiting_;
  }
  last_wait_ = SteadyNanos() - start;
  return ok;
}

base::Result<size_t> Stream::Read(std::span<char> buf) {
  if (buf.empty()) {
    if (die_r_.Closed() || die_.Closed()) return base::Fail(base::ErrBrokenPipe());
    return 0;
  }
  std::unique_lock lk(mu_);
  while (true) {
    if (copying_) {
      if (!waitRead(lk)) return base::Fail(base::ErrTimeout());
      continue;
    }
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
    if (!waitRead(lk)) return base::Fail(base::ErrTimeout());
  }
}

std::pair<size_t, base::Error> Stream::WriteTo(base::Conn& w) {
  size_t total = 0;
  std::unique_lock lk(mu_);
  while (true) {
    if (copying_) {
      if (!waitRead(lk)) return {total, base::ErrTimeout()};
      continue;
    }
    if (!buffers_.empty()) {
      Block b = std::move(buffers_.front());
      buffers_.pop_front();
      lk.unlock();
      auto r = w.Write(b.unread());
      auto n = static_cast<int32_t>(b.len - b.off);
      sess_->returnBudget(n);
      returnTokens(n);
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
    if (!waitRead(lk)) return {total, base::ErrTimeout()};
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
  auto closedError = [&] { return s.write_err_ && !die_w_.Closed() && !die_.Closed() ? *s.write_err_ : base::ErrBrokenPipe(); };
  auto passed = [&] {
    base::TimePoint dl = deadline();
    return base::HasDeadline(dl) && clock.Now() >= dl;
  };
  auto paused = [&] { return fulflag_.load() != 0; };
  // Waits out a PAUSE: false with the error when the wait ended otherwise.
  auto waitResumed = [&](std::unique_lock<std::mutex>& lk) -> std::optional<base::Error> {
    if (!paused()) return std::nullopt;
    bool ok = WaitUntil(lk, wcv_, clock, deadline, [&] { return !paused() || closed(); });
    if (!ok) return base::ErrTimeout();
    if (closed()) return closedError();
    return std::nullopt;
  };

  std::lock_guard wl(write_lock_);
  std::unique_lock lk(s.wmu_);
  if (closed()) return R{0, closedError()};
  if (passed()) return R{0, base::ErrTimeout()};
  if (data.empty()) {
    if (auto e = waitResumed(lk)) return R{0, *e};
    return R{0, std::nullopt};
  }
  // A few frames at a time go into the data queue, and the PAUSE flag is
  // looked at again before each group: one large Write cannot run past a
  // PAUSE and use up the peer's receive budget for every stream. A frame
  // counts as sent once the connection took it.
  constexpr size_t kGroup = 4;
  WriteRequest reqs[kGroup];
  size_t sent = 0;
  while (sent < data.size()) {
    if (closed()) return R{sent, closedError()};
    if (auto e = waitResumed(lk)) return R{sent, *e};
    size_t n = 0;
    for (size_t off = sent; n < kGroup && off < data.size(); ++n) {
      WriteRequest& r = reqs[n];
      r = WriteRequest{};
      r.data = data.substr(off, std::min(frame_size_, data.size() - off));
      EncodeHeader(Header{kVersion, cmdPSH, static_cast<uint16_t>(r.data.size()), id_}, r.hdr);
      r.cv = &wcv_;
      off += r.data.size();
    }
    auto st = s.sendFrames(lk, std::span<WriteRequest>(reqs, n), this);
    for (size_t i = 0; i < n && !reqs[i].err; ++i) sent += reqs[i].data.size();
    if (!st) return R{sent, st.error()};
  }
  return R{sent, std::nullopt};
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
  wcv_.notify_all();
}

size_t Stream::recycleTokens() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& b : buffers_) n += b.len - b.off;
  buffers_.clear();
  return n;
}

bool Stream::pushBlock(Block&& b) {
  std::unique_lock lk(mu_);
  // Closed since the session found it: its unread bytes were handed back
  // already, and these would never be.
  if (die_r_.Closed() || die_.Closed()) {
    lk.unlock();
    sess_->giveBlock(std::move(b));
    return false;
  }
  // Count and decide on a PAUSE before the reader can see the bytes: a
  // reader that drains them first would otherwise offer its RESUME before
  // the PAUSE exists, and the PAUSE would then hold the peer with nothing
  // left to read.
  if (flow_) account(static_cast<int32_t>(b.len));
  buffers_.push_back(std::move(b));
  arrivals_.fetch_add(1, std::memory_order_release);
  bool wake = readers_waiting_ > 0;
  lk.unlock();
  // Outside the lock, so that the woken reader does not wait for it.
  if (wake) read_cv_.notify_one();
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
