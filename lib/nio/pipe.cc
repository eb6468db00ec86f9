/*
 * Passes bytes from a writer to a reader through one bounded buffer, with both sides waiting on
 * condition variables under a shared mutex. The reader and writer handles forward to the same
 * BufPipe, whose two stored errors record how each end closed. A connection pairs the reader of
 * one pipe with the writer of another, so two one-way pipes act as a duplex link.
 */
#include "lib/nio/pipe.h"

#include <algorithm>

namespace quillora::nio {

class BufPipe {
 public:
  explicit BufPipe(std::unique_ptr<nio_buffer::Buffer> b) : b_(std::move(b)) {}

  IOResult Read(std::span<char> dst) {
    std::lock_guard rl(rl_);
    std::unique_lock lk(l_);
    IOResult r;
    for (;;) {
      if (b_->Len() > 0) {
        r = b_->Read(dst);
        // An empty buffer is not the end of the stream; werr_ decides that, so the buffer's own
        // EOF is dropped.
        if (r.err && r.err->Is(base::ErrEOF())) r.err.reset();
        break;
      }
      // Checked before werr_, so with both ends closed a drained reader gets ErrClosedPipe, not
      // EOF.
      if (rerr_) {
        r.err = base::ErrClosedPipe();
        break;
      }
      if (werr_) {
        r.err = *werr_;
        break;
      }
      wwait_.notify_one();
      rwait_.wait(lk);
    }
    lk.unlock();
    wwait_.notify_one();
    return r;
  }

  IOResult Write(std::string_view src) {
    std::lock_guard wl(wl_);
    std::unique_lock lk(l_);
    IOResult r;
    if (werr_) {
      r.err = base::ErrClosedPipe();
    } else {
      while (r.n < src.size() && !r.err) {
        // Rechecked after each wake, which may be spurious or come from a close. The notify
        // matters: bytes added by earlier passes are still unannounced, and a reader asleep since
        // the buffer was empty would never drain them.
        while (nio_buffer::Gap(*b_) <= 0 && !rerr_ && !werr_) {
          rwait_.notify_one();
          wwait_.wait(lk);
        }
        if (rerr_) {
          r.err = *rerr_;
          break;
        }
        if (werr_) {
          r.err = base::ErrClosedPipe();
          break;
        }
        size_t room = static_cast<size_t>(nio_buffer::Gap(*b_));
        // Takes what fits: for 20000 bytes and an empty 8192-byte buffer the first piece is 8192;
        // once a reader drains 3000, the next is 3000.
        auto w = b_->Write(src.substr(r.n, std::min(room, src.size() - r.n)));
        r.n += w.n;
        r.err = w.err;
      }
    }
    lk.unlock();
    rwait_.notify_one();
    return r;
  }

  void CloseRead(std::optional<base::Error> err) {
    std::lock_guard lk(l_);
    // The first error stays. Both sides are woken because either may be waiting.
    if (!rerr_) {
      rerr_ = err ? *err : base::ErrClosedPipe();
      rwait_.notify_one();
      wwait_.notify_one();
    }
  }

  void CloseWrite(std::optional<base::Error> err) {
    std::lock_guard lk(l_);
    if (!werr_) {
      werr_ = err ? *err : base::ErrEOF();
      rwait_.notify_one();
      wwait_.notify_one();
    }
  }

 private:
  // Held for the whole call, waits included, so at most one thread sleeps on each condition
  // variable and notify_one is enough.
  std::mutex rl_;  // one Read at a time
  std::mutex wl_;  // one Write at a time
  std::mutex l_;   // guards b_, rerr_, werr_
  std::condition_variable rwait_;
  std::condition_variable wwait_;
  std::unique_ptr<nio_buffer::Buffer> b_;
  std::optional<base::Error> rerr_;  // read end closed: what writers get
  std::optional<base::Error> werr_;  // write end closed: what readers get after the data
};

IOResult PipeReader::Read(std::span<char> dst) { return p_->Read(dst); }
void PipeReader::CloseWithError(std::optional<base::Error> err) { p_->CloseRead(std::move(err)); }
IOResult PipeWriter::Write(std::string_view src) { return p_->Write(src); }
void PipeWriter::CloseWithError(std::optional<base::Error> err) { p_->CloseWrite(std::move(err)); }

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe(std::unique_ptr<nio_buffer::Buffer> buf) {
  auto p = std::make_shared<BufPipe>(std::move(buf));
  return {std::make_shared<PipeReader>(p), std::make_shared<PipeWriter>(p)};
}

namespace {

class PipeConn final : public base::Conn {
 public:
  PipeConn(std::shared_ptr<PipeReader> r, std::shared_ptr<PipeWriter> w) : r_(std::move(r)), w_(std::move(w)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    IOResult r = r_->Read(buf);
    // Bytes win over an error, and EOF becomes a successful 0.
    if (r.n > 0 || !r.err) return r.n;
    if (r.err->Is(base::ErrEOF())) return 0;
    return base::Fail(*r.err);
  }
  base::Result<size_t> Write(std::string_view data) override {
    IOResult r = w_->Write(data);
    if (r.err) return base::Fail(*r.err);
    return r.n;
  }
  base::Status Close() override {
    r_->Close();
    w_->Close();
    return base::Ok();
  }
  base::Addr LocalAddr() const override { return {"pipe", "pipe"}; }
  base::Addr RemoteAddr() const override { return {"pipe", "pipe"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::shared_ptr<PipeReader> r_;
  std::shared_ptr<PipeWriter> w_;
};

}  // namespace

std::pair<base::ConnPtr, base::ConnPtr> NetPipe() {
  auto [r1, w1] = Pipe(nio_buffer::NewMemory(kPipeBuffer));
  auto [r2, w2] = Pipe(nio_buffer::NewMemory(kPipeBuffer));
  // Crossed over: what the first connection writes to w2, the second reads from r2.
  return {std::make_shared<PipeConn>(r1, w2), std::make_shared<PipeConn>(r2, w1)};
}

}  // namespace quillora::nio
