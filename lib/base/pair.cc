// In-process connected pair: two connections back to back over buffers.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "lib/base/conn.h"

namespace quillora::base {
namespace {

// One direction: bytes written by one side and read by the other.
struct Half {
  std::deque<char> buf;
  bool write_closed = false;  // the writer half-closed or closed: reader sees EOF
  bool reader_gone = false;   // the reading side closed: writes fail
};

// State owned jointly by both ends. One mutex guards all that changes, and one condition variable
// serves readers and writers of both sides, so changes use notify_all and each waiter rechecks its
// own condition.
struct Shared {
  explicit Shared(size_t cap) : cap(cap) {}
  const size_t cap;
  std::mutex mu;
  std::condition_variable cv;
  Half dir[2];  // dir[i]: written by side i, read by side 1-i
  bool closed[2] = {false, false};
  TimePoint rdl[2]{}, wdl[2]{};
};

class PairConn final : public Conn {
 public:
  PairConn(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), me_(side) {}
  // Dropping an end without closing it still wakes the other side.
  ~PairConn() override { Close(); }

  Result<size_t> Read(std::span<char> out) override {
    std::unique_lock lk(s_->mu);
    Half& in = s_->dir[1 - me_];
    while (true) {
      // Closing and the deadline are tested before the buffer, so a passed deadline fails the read
      // even when bytes are waiting.
      if (s_->closed[me_]) return Fail(Wrap("read pipe", ErrClosed()));
      if (Passed(s_->rdl[me_])) return Fail(Wrap("read pipe", ErrTimeout()));
      if (out.empty()) return size_t{0};
      if (!in.buf.empty()) {
        // Returns what is there without waiting to fill out. Removing bytes makes room, so a
        // blocked writer must be woken.
        size_t n = std::min(out.size(), in.buf.size());
        std::copy_n(in.buf.begin(), n, out.begin());
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(n));
        s_->cv.notify_all();
        return n;
      }
      // Reached only with an empty buffer: bytes written before the close are delivered first,
      // then 0 marks the end.
      if (in.write_closed) return size_t{0};
      WaitUntil(lk, s_->rdl[me_]);
    }
  }

  // Returns once all of data is in the buffer, not once it is read. With a capacity of 4, writing
  // 10 bytes goes in as 4, 4 and 2 if the reader empties the buffer each time. On an error the
  // bytes already placed stay there and their count is not returned.
  Result<size_t> Write(std::string_view data) override {
    std::unique_lock lk(s_->mu);
    Half& o = s_->dir[me_];
    size_t done = 0;
    while (true) {
      if (s_->closed[me_]) return Fail(Wrap("write pipe", ErrClosed()));
      if (Passed(s_->wdl[me_])) return Fail(Wrap("write pipe", ErrTimeout()));
      if (o.write_closed || o.reader_gone) return Fail(Wrap("write pipe", ErrClosedPipe()));
      if (done == data.size()) return done;
      size_t room = s_->cap > o.buf.size() ? s_->cap - o.buf.size() : 0;
      if (room > 0) {
        size_t n = std::min(room, data.size() - done);
        o.buf.insert(o.buf.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
        s_->cv.notify_all();
        continue;
      }
      WaitUntil(lk, s_->wdl[me_]);
    }
  }

  // Stops both directions for this side, yet leaves its written bytes for the peer to read. A
  // second call sets the same flags again.
  Status Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed[me_] = true;
    s_->dir[me_].write_closed = true;
    s_->dir[1 - me_].reader_gone = true;
    s_->cv.notify_all();
    return Ok();
  }
  Status CloseWrite() override {
    std::lock_guard lk(s_->mu);
    // Only this side's sending ends; it can go on reading.
    s_->dir[me_].write_closed = true;
    s_->cv.notify_all();
    return Ok();
  }
  Addr LocalAddr() const override { return Addr{"pipe", me_ == 0 ? "pipe-a" : "pipe-b"}; }
  Addr RemoteAddr() const override { return Addr{"pipe", me_ == 0 ? "pipe-b" : "pipe-a"}; }
  Status SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->rdl[me_] = t;
    // Wakes a Read already waiting so that it takes up the new deadline.
    s_->cv.notify_all();
    return Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(s_->mu);
    s_->wdl[me_] = t;
    s_->cv.notify_all();
    return Ok();
  }

 private:
  static bool Passed(TimePoint dl) { return HasDeadline(dl) && RealClock().Now() >= dl; }
  // Called with the lock held; waiting releases it and takes it back. It may return early, so
  // callers loop and test again.
  void WaitUntil(std::unique_lock<std::mutex>& lk, TimePoint dl) {
    if (HasDeadline(dl)) {
      s_->cv.wait_until(lk, std::chrono::system_clock::time_point(
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(dl.time_since_epoch())));
    } else {
      s_->cv.wait(lk);
    }
  }
  std::shared_ptr<Shared> s_;
  int me_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> ConnPair(size_t buffer) {
  // With a capacity of 0 there would never be room, and a write would wait without end, so the
  // least is 1.
  auto s = std::make_shared<Shared>(buffer == 0 ? 1 : buffer);
  return {std::make_shared<PairConn>(s, 0), std::make_shared<PairConn>(s, 1)};
}

}  // namespace quillora::base
