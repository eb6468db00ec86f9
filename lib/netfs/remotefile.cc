#include "lib/netfs/remotefile.h"

#include <algorithm>
#include <cstring>

namespace quillora::netfs {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const Error& ErrStreamAbandoned() {
  static const Error e("stream abandoned");
  return e;
}
const Error& ErrAlreadyClosed() {
  static const Error e("already closed");
  return e;
}
const Error& ErrUnexpectedClosed() {
  static const Error e("unexpected closed");
  return e;
}
const Error& ErrOffset() {
  static const Error e("offset error");
  return e;
}
const Error& ErrMaxLoop() {
  static const Error e("chunk read reach max loop");
  return e;
}

// ---- pool

namespace {
// Idle buffers kept for reuse; more go back to the allocator.
constexpr size_t kMaxIdleBuffers = 32;
}  // namespace

BufferPool& BufferPool::Shared() {
  static BufferPool* p = new BufferPool;  // process-wide, never destroyed
  return *p;
}

BufferPool::Buf BufferPool::Get() {
  {
    std::lock_guard g(mu_);
    if (!free_.empty()) {
      Buf b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return Buf(new char[kPoolBufferSize]);
}

void BufferPool::Put(Buf b) {
  if (!b) return;
  std::lock_guard g(mu_);
  if (free_.size() < kMaxIdleBuffers) free_.push_back(std::move(b));
}

size_t BufferPool::Idle() const {
  std::lock_guard g(mu_);
  return free_.size();
}

ReadResult ReadFill(base::Reader& r, std::span<char> buf) {
  ReadResult out;
  while (out.n < buf.size()) {
    auto got = r.Read(buf.subspan(out.n));
    if (!got) {
      out.err = got.error();
      return out;
    }
    if (*got == 0) {
      out.err = base::ErrEOF();
      return out;
    }
    out.n += *got;
  }
  return out;
}

// ---- AsyncReader

AsyncReader::AsyncReader(std::unique_ptr<ReadCloser> in, int buffers)
    : in_(std::move(in)), buffers_(buffers), tokens_(buffers), mu_(sync::NewMutex()) {}

Result<std::unique_ptr<AsyncReader>> AsyncReader::New(std::unique_ptr<ReadCloser> in, int buffers) {
  if (buffers <= 0) return Fail("number of buffers too small");
  if (!in) return Fail("nil reader supplied");
  std::unique_ptr<AsyncReader> a(new AsyncReader(std::move(in), buffers));
  a->filler_ = std::thread([p = a.get()] { p->Fill(); });
  return a;
}

AsyncReader::~AsyncReader() {
  // Close joins the filler; a source's close error has nobody to go to here.
  if (auto st = Close(); !st) {
  }
}

void AsyncReader::Fill() {
  for (;;) {
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return exit_ || tokens_ > 0; });
      if (exit_) break;
      --tokens_;
    }
    auto b = std::make_unique<Buffer>();
    b->data = BufferPool::Shared().Get();
    size_t want = kPoolBufferSize;
    if (size_ < kPoolBufferSize) {
      want = size_;
      size_ *= 2;
    }
    ReadResult got = ReadFill(*in_, std::span<char>(b->data.get(), want));
    b->len = got.n;
    b->err = got.err;
    bool end = got.err.has_value();
    {
      std::lock_guard g(qmu_);
      ready_.push_back(std::move(b));
    }
    qcv_.notify_all();
    if (end) break;
  }
  {
    std::lock_guard g(qmu_);
    ready_closed_ = true;
  }
  qcv_.notify_all();
  exited_.Close();
}

void AsyncReader::ReleaseCur() {
  if (!cur_) return;
  BufferPool::Shared().Put(std::move(cur_->data));
  cur_.reset();
}

Status AsyncReader::NextLocked() {
  if (cur_ && !cur_->Consumed()) return base::Ok();
  if (cur_) {
    ReleaseCur();
    {
      std::lock_guard g(qmu_);
      ++tokens_;
    }
    qcv_.notify_all();
  }
  std::unique_lock lk(qmu_);
  qcv_.wait(lk, [&] { return !ready_.empty() || ready_closed_; });
  if (ready_.empty()) {
    if (err_) return Fail(*err_);
    return Fail(ErrStreamAbandoned());
  }
  cur_ = std::move(ready_.front());
  ready_.pop_front();
  return base::Ok();
}

Result<size_t> AsyncReader::Read(std::span<char> buf) {
  sync::MutexLock l(*mu_);
  if (buf.empty()) return 0;
  if (auto st = NextLocked(); !st) {
    if (st.error().Is(base::ErrEOF())) return 0;
    return Fail(st.error());
  }
  size_t n = std::min(buf.size(), cur_->Left());
  std::memcpy(buf.data(), cur_->data.get() + cur_->offset, n);
  cur_->offset += n;
  if (cur_->Consumed() && cur_->err) {
    // The bytes go now; the error comes with the next read.
    err_ = cur_->err;
    if (n == 0) {
      if (err_->Is(base::ErrEOF())) return 0;
      return Fail(*err_);
    }
  }
  return n;
}

ReadResult AsyncReader::WriteTo(base::Writer& w) {
  sync::MutexLock l(*mu_);
  ReadResult out;
  for (;;) {
    if (auto st = NextLocked(); !st) {
      if (!st.error().Is(base::ErrEOF())) out.err = st.error();
      return out;
    }
    size_t left = cur_->Left();
    if (left > 0) {
      auto wrote = w.Write(std::string_view(cur_->data.get() + cur_->offset, left));
      if (!wrote) {
        out.err = wrote.error();
        return out;
      }
      cur_->offset += *wrote;
      out.n += *wrote;
      if (*wrote < left) {
        out.err = base::ErrShortWrite();
        return out;
      }
    }
    if (cur_->err) {
      err_ = cur_->err;
      if (!err_->Is(base::ErrEOF())) out.err = err_;
      return out;
    }
  }
}

bool AsyncReader::SkipLocked(int64_t n) {
  if (err_) return false;
  if (n < 0) {
    if (cur_ && static_cast<int64_t>(cur_->offset) + n >= 0) {
      cur_->offset = static_cast<size_t>(static_cast<int64_t>(cur_->offset) + n);
      return true;
    }
    return false;
  }
  size_t queued;
  {
    std::lock_guard g(qmu_);
    queued = ready_.size();
  }
  if (static_cast<uint64_t>(n) >= (queued + 1) * static_cast<uint64_t>(kPoolBufferSize)) return false;
  int permits = 0;
  for (;;) {
    if (!cur_ || cur_->Consumed()) {
      if (cur_) {
        ReleaseCur();
        ++permits;
      }
      std::lock_guard g(qmu_);
      if (ready_.empty()) return false;
      cur_ = std::move(ready_.front());
      ready_.pop_front();
    }
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(cur_->Left())));
    cur_->offset += k;
    n -= static_cast<int64_t>(k);
    if (n == 0) {
      if (permits > 0) {
        {
          std::lock_guard g(qmu_);
          tokens_ += permits;
        }
        qcv_.notify_all();
      }
      if (cur_->Consumed() && cur_->err) err_ = cur_->err;
      return true;
    }
    if (cur_->err) {
      err_ = cur_->err;
      return false;
    }
  }
}

bool AsyncReader::TrySkip(int64_t n) {
  sync::MutexLock l(*mu_);
  return SkipLocked(n);
}

bool AsyncReader::SkipBytes(int64_t n) {
  bool ok;
  {
    sync::MutexLock l(*mu_);
    ok = SkipLocked(n);
  }
  if (!ok) Abandon();
  return ok;
}

void AsyncReader::Abandon() {
  std::lock_guard c(close_mu_);
  {
    std::lock_guard g(qmu_);
    if (exit_) return;
    exit_ = true;
  }
  qcv_.notify_all();
  exited_.Wait();
  if (filler_.joinable()) filler_.join();
  sync::MutexLock l(*mu_);
  ReleaseCur();
  std::lock_guard g(qmu_);
  for (auto& b : ready_) BufferPool::Shared().Put(std::move(b->data));
  ready_.clear();
}

Status AsyncReader::Close() {
  Abandon();
  std::lock_guard c(close_mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  return in_->Close();
}

// ---- RangeReader

Result<size_t> RangeReader::Read(std::span<char> buf) {
  if (offset_ >= size_) return 0;
  if (buf.empty()) return 0;
  if (!curr_ || curr_offset_ >= curr_len_) {
    if (curr_) {
      // The range was read to its end; a failing close loses nothing.
      if (auto st = curr_->Close(); !st) {
      }
      curr_.reset();
    }
    int64_t len = std::min(kMaxRangeSize, size_ - offset_);
    // Ranges follow each other, so what was asked for ahead starts here.
    std::unique_ptr<Opening> mine = std::move(ahead_);
    // A reader that went through a whole range reads on in sequence: from
    // a slow source, the range after this one is asked for before this one
    // is waited for, so the two requests share a round trip. The first
    // range asks for nothing ahead, so a reader dropped after one short read
    // costs no bytes beyond it.
    if (ranges_ >= 1 && last_open_ >= kSlowRangeOpen && offset_ + len < size_) {
      ahead_ = OpenAhead(offset_ + len, std::min(kMaxRangeSize, size_ - offset_ - len));
    }
    auto opened = [&]() -> Result<ReadCloserPtr> {
      if (mine) {
        auto got = Join(*mine);
        last_open_ = mine->took;
        return got;
      }
      auto start = clock_->Now();
      auto got = opener_->OpenRange(ctx_, offset_, len);
      last_open_ = clock_->Since(start);
      return got;
    }();
    if (!opened) return Fail(opened.error());
    curr_ = std::move(*opened);
    curr_offset_ = 0;
    curr_len_ = len;
    ++ranges_;
  }
  // Never past the range, so a range's body is read exactly to its length.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), curr_len_ - curr_offset_));
  auto got = curr_->Read(buf.first(want));
  if (!got) return Fail(got.error());
  if (*got == 0) {
    // The source ended before the bytes it promised: the file is shorter
    // than its size says. Reporting a clean end would pass a truncated
    // file off as whole.
    return Fail(base::ErrUnexpectedEOF());
  }
  curr_offset_ += static_cast<int64_t>(*got);
  offset_ += static_cast<int64_t>(*got);
  if (curr_offset_ == curr_len_) {
    // The range is whole: one more read lets the source meet its own end.
    // An HTTP transfer closed before it saw its end drops its connection,
    // so every range would cost a new one. What this read gives is not
    // part of the range and is not kept.
    char end[1];
    auto past = curr_->Read(end);
    (void)past;
  }
  return *got;
}

std::unique_ptr<RangeReader::Opening> RangeReader::OpenAhead(int64_t offset, int64_t length) {
  auto o = std::make_unique<Opening>();
  o->task = std::thread([this, p = o.get(), offset, length] {
    if (auto err = ctx_->Err()) {
      p->got = Fail(*err);
      return;
    }
    auto start = clock_->Now();
    p->got = opener_->OpenRange(ctx_, offset, length);
    p->took = clock_->Since(start);
  });
  return o;
}

Result<ReadCloserPtr> RangeReader::Join(Opening& o) {
  o.task.join();
  return std::move(*o.got);
}

Status RangeReader::Close() {
  Status st = base::Ok();
  if (curr_) {
    st = curr_->Close();
    curr_.reset();
  }
  if (ahead_) {
    // The range asked for ahead was never read: closing it loses nothing,
    // and its close error says nothing about the data given.
    auto got = Join(*ahead_);
    ahead_.reset();
    if (got && *got) {
      (void)(*got)->Close();
    }
  }
  return st;
}

// ---- RemoteFile

RemoteFile::RemoteFile(std::shared_ptr<RangeOpener> opener, int64_t size, base::Clock& clock)
    : mu_(sync::NewMutex()), opener_(std::move(opener)), clock_(&clock), size_(size) {}

RemoteFile::~RemoteFile() {
  if (auto st = Close(); !st) {
  }
}

void RemoteFile::DropReaderLocked() {
  if (cancel_) cancel_();
  cancel_ = nullptr;
  if (r_) {
    // A range reader's close error says nothing about data already given.
    if (auto st = r_->Close(); !st) {
    }
  }
  r_.reset();
}

Status RemoteFile::PositionLocked(int64_t pos) {
  if (closed_) return Fail(ErrUnexpectedClosed());
  if (last_read_offset_ == -1) last_read_offset_ = new_offset_ != -1 ? new_offset_ : offset_;
  if (pos < 0 || pos > size_) return Fail(ErrOffset());
  new_offset_ = pos == offset_ ? -1 : pos;
  return base::Ok();
}

Result<std::shared_ptr<AsyncReader>> RemoteFile::ObtainLocked(std::optional<int64_t> pos, int64_t want) {
  if (pos) {
    if (auto st = PositionLocked(*pos); !st) return Fail(st.error());
  } else {
    if (closed_) return Fail(ErrAlreadyClosed());
    if (last_read_offset_ != -1 && last_read_offset_ != offset_) new_offset_ = last_read_offset_;
    last_read_offset_ = -1;
  }
  if (want == 0 && r_ && r_end_ < size_) {
    // A copy to the end needs a reader that goes there.
    if (new_offset_ == -1) new_offset_ = offset_;
    DropReaderLocked();
    jumping_ = false;
  }
  if (r_ && new_offset_ != -1 && new_offset_ != offset_) {
    int64_t d = new_offset_ - offset_;
    if (d > -kMaxSkipDistance && d < kMaxSkipDistance && pending_readers_ == 0 && r_->TrySkip(d)) {
      offset_ = new_offset_;
      new_offset_ = -1;
    } else {
      DropReaderLocked();
      jumping_ = true;
    }
  }
  if (!r_) {
    if (new_offset_ != -1) offset_ = new_offset_;
    int64_t end = size_;
    if (jumping_ && want > 0) end = std::min(size_, offset_ + want);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto rr = std::make_unique<RangeReader>(ctx, end, offset_, opener_, *clock_);
    auto a = AsyncReader::New(std::move(rr), kRemoteFileBuffers);
    if (!a) {
      cancel();
      return Fail(a.error());
    }
    r_ = std::shared_ptr<AsyncReader>(std::move(*a));
    r_end_ = end;
    cancel_ = std::move(cancel);
  }
  new_offset_ = -1;
  ++pending_readers_;
  return r_;
}

Result<size_t> RemoteFile::ReadOnce(std::span<char> buf, std::optional<int64_t> pos) {
  std::lock_guard one(read_mu_);
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    std::shared_ptr<AsyncReader> r;
    int64_t start;
    {
      sync::MutexLock l(*mu_);
      auto got = ObtainLocked(pos, static_cast<int64_t>(buf.size()));
      if (!got) return Fail(got.error());
      r = std::move(*got);
      start = offset_;
      if (start >= size_) {
        --pending_readers_;
        return 0;
      }
    }
    auto res = r->Read(buf);
    sync::MutexLock l(*mu_);
    --pending_readers_;
    bool same = r_ == r;
    if (res) {
      // The bytes are those at `start` whatever happened meanwhile; the
      // position moves only when this reader is still the current one.
      if (same) offset_ += static_cast<int64_t>(*res);
      if (*res == 0 && start < size_) {
        if (same) {
          // Reading goes on where a reader made for one read ended: back
          // to reading ahead. Any other early end is a source that broke
          // off; either way a fresh reader takes over.
          if (start == r_end_) jumping_ = false;
          DropReaderLocked();
        }
        continue;
      }
      return *res;
    }
    if (same && offset_ == start && new_offset_ == -1) return Fail(res.error());
    // Another caller moved or replaced the reader while this read ran.
  }
  return Fail(ErrMaxLoop());
}

Result<size_t> RemoteFile::Read(std::span<char> buf) {
  if (buf.empty()) {
    sync::MutexLock l(*mu_);
    if (closed_) return Fail(ErrAlreadyClosed());
    return 0;
  }
  return ReadOnce(buf, std::nullopt);
}

Result<size_t> RemoteFile::ReadAt(std::span<char> buf, int64_t pos) {
  if (pos < 0) return Fail(ErrOffset());
  size_t done = 0;
  if (buf.empty()) {
    sync::MutexLock l(*mu_);
    if (auto st = PositionLocked(pos); !st) return Fail(st.error());
    return 0;
  }
  while (done < buf.size()) {
    auto got = ReadOnce(buf.subspan(done), pos + static_cast<int64_t>(done));
    if (!got) {
      if (done > 0 && !got.error().Is(ErrOffset())) return done;
      return Fail(got.error());
    }
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Result<int64_t> RemoteFile::Seek(int64_t offset, base::Whence whence) {
  sync::MutexLock l(*mu_);
  if (closed_) return Fail(ErrUnexpectedClosed());
  int64_t base = last_read_offset_ != -1 ? last_read_offset_ : (new_offset_ != -1 ? new_offset_ : offset_);
  int64_t target;
  switch (whence) {
    case base::Whence::kStart:
      target = offset;
      break;
    case base::Whence::kCurrent:
      target = base + offset;
      break;
    case base::Whence::kEnd:
      target = size_ + offset;
      break;
    default:
      target = base;
  }
  // A negative target would open a range before the file's start.
  if (target < 0 || target > size_) return Fail(ErrOffset());
  new_offset_ = target == offset_ ? -1 : target;
  last_read_offset_ = -1;
  return target;
}

ReadResult RemoteFile::WriteToN(base::Writer& w) {
  std::lock_guard one(read_mu_);
  std::shared_ptr<AsyncReader> r;
  int64_t start;
  {
    sync::MutexLock l(*mu_);
    auto got = ObtainLocked(std::nullopt, 0);
    if (!got) return ReadResult{0, got.error()};
    r = std::move(*got);
    start = offset_;
  }
  ReadResult res;
  if (start < size_) res = r->WriteTo(w);
  sync::MutexLock l(*mu_);
  --pending_readers_;
  if (res.n > 0 && r_ == r) {
    offset_ = start + static_cast<int64_t>(res.n);
    new_offset_ = -1;
  }
  return res;
}

Result<int64_t> RemoteFile::WriteTo(base::Writer& w) {
  ReadResult res = WriteToN(w);
  if (res.err) return Fail(*res.err);
  return static_cast<int64_t>(res.n);
}

Status RemoteFile::Close() {
  sync::MutexLock l(*mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (r_) {
    DropReaderLocked();
    offset_ = -1;
  }
  return base::Ok();
}

}  // namespace quillora::netfs
