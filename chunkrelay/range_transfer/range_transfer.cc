/*
 * Moves a file through a bucket as numbered chunk objects, working from the end of the file
 * towards its start, so what is done is always a tail of the file. Sender uploads one chunk at a
 * time; Receiver downloads it, writes it and then removes the object. That removal serves as the
 * acknowledgement: the sender's watcher thread polls for a checkpoint chunk to vanish and reports
 * through checker_, which holds uploads back when the receiver lags. Both ends work on a
 * background thread that starts once, and Close cancels it, joins it and returns its error.
 */
#include "chunkrelay/range_transfer/range_transfer.h"

#include <algorithm>

#include "chunkrelay/reverse_range/reverse_range.h"
#include "lib/base/conn.h"
#include "lib/base/path.h"
#include "lib/logger/logger.h"

namespace quillora::chunkrelay::range_transfer {

namespace {

logger::Logger& log() {
  // The lambda runs once, on the first call, so the trace setting is read only then.
  static logger::Logger& l = []() -> logger::Logger& {
    auto& f = logger::Facility("range_transfer", "range transfer log");
    if (logger::TraceEnabled("relay")) logger::Default().SetDebug("range_transfer", true);
    return f;
  }();
  return l;
}

// A trailing partial chunk is an object of its own: 2.5 chunks give 3, exactly 2 chunks give 2, an
// empty file gives 0.
int64_t objectCount(int64_t size) { return size / kChunkSize + (size % kChunkSize > 0 ? 1 : 0); }

// A body whose every read adds its count to the transfer's counter; seeks
// pass through (the upload may rewind).
class countingReader final : public base::ReadSeeker {
 public:
  countingReader(base::Reader& r, base::Seeker* s, const easyrsync::ByteCounter& c) : r_(r), s_(s), c_(c) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    // Bytes read again after a rewind are counted again.
    if (n && *n > 0 && c_) c_(static_cast<int64_t>(*n));
    return n;
  }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return s_->Seek(off, w); }

 private:
  base::Reader& r_;
  // Null when the receiver wraps a download body; Seek must not be called on such a reader.
  base::Seeker* s_;
  const easyrsync::ByteCounter& c_;
};

// The end of the file passes even off a chunk boundary. With 2.5 chunks, offsets of 0, 1, 2 and
// 2.5 chunks pass and 1.5 fails.
base::Status validOffset(int64_t offset, int64_t size) {
  // An offset past the file would send or expect chunks it does not have.
  if (offset < 0 || offset > size || (offset != size && offset % kChunkSize != 0)) {
    return base::Fail("invalid offset");
  }
  return base::Ok();
}

base::Error ctxError(const base::Context& ctx) { return ctx.Err().value_or(base::ErrCanceled()); }

}  // namespace

// Both ends meet only through this key, so they need the same prefix: prefix "a/b" and chunk 3
// give "a/b/3", an empty prefix gives "3".
std::string ChunkKey(const std::string& prefix, int64_t k) {
  std::string joined = prefix.empty() ? std::to_string(k) : prefix + "/" + std::to_string(k);
  return base::CleanPath(joined);
}

// The flag stays set until a Wait takes it, so a post with nobody waiting is not lost; several
// posts before one Wait merge into one.
void signal::Post() {
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_all();
}

signal::Woke signal::Wait(const base::Context& ctx, std::optional<base::Duration> d, base::Clock& clock) {
  bool expired = false, canceled = false;  // guarded by mu_
  // Registered before this thread takes mu_, because the callback locks mu_ itself.
  uint64_t id = ctx.Done().OnClose([&] {
    std::lock_guard lk(mu_);
    canceled = true;
    cv_.notify_all();
  });
  std::unique_ptr<base::Timer> timer;
  if (d) {
    timer = clock.AfterFunc(*d, [&] {
      std::lock_guard lk(mu_);
      expired = true;
      cv_.notify_all();
    });
  }
  Woke woke;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_ || canceled || expired; });
    // When several things have happened by the time of waking, a post wins over a timeout and a
    // timeout over a cancel.
    if (pending_) {
      pending_ = false;
      woke = Woke::kSignal;
    } else if (expired) {
      woke = Woke::kTimeout;
    } else {
      woke = Woke::kCanceled;
    }
  }
  // The lock is released by now, as a callback still running needs mu_ to finish. Both callbacks
  // refer to locals of this call, so they are taken down before it returns.
  if (timer) timer->Stop();
  ctx.Done().RemoveOnClose(id);
  return woke;
}

std::pair<int64_t, std::optional<base::Error>> checkPoint::LastDeleted() {
  std::lock_guard lk(mu_);
  return {lastDeletedChunkID_, err_};
}
void checkPoint::SetWaiting(int64_t k) {
  std::lock_guard lk(mu_);
  waitDeletingChunkID_ = k;
}
std::pair<int64_t, int64_t> checkPoint::State() {
  std::lock_guard lk(mu_);
  return {waitDeletingChunkID_, lastDeletedChunkID_};
}
// The number is stored before the post, so a sender woken by it reads the new value. mu_ is not
// held while posting.
void checkPoint::SetDeleted(int64_t k) {
  {
    std::lock_guard lk(mu_);
    lastDeletedChunkID_ = k;
  }
  deletedCh.Post();
}
void checkPoint::SetError(base::Error e, bool wake) {
  {
    std::lock_guard lk(mu_);
    // The first error stays and later ones are dropped.
    if (!err_) err_ = std::move(e);
  }
  // A sender waiting for a deletion sees a bucket error at once instead of
  // after its wait; the end of the transfer reaches it by its context.
  if (wake) deletedCh.Post();
}

// ---- Sender ----

Sender::Sender(fs::FilePtr fileIn, r2::StoragePtr storage, std::string pathPrefix, int64_t size, base::Clock& clock,
               std::string key)
    : fileIn_(std::move(fileIn)),
      storage_(std::move(storage)),
      pathPrefix_(std::move(pathPrefix)),
      totalSize_(size),
      totalChunks_(size / kChunkSize),
      lastChunkSize_(size % kChunkSize),
      clock_(clock),
      key_(std::move(key)),
      uploadedChunkID_(objectCount(size)),
      checker_(objectCount(size)) {}

Sender::~Sender() {
  (void)Close();  // its result went to the engine when it closed; here only the clean-up is left
  bool started;
  {
    std::lock_guard lk(mu_);
    started = started_;
  }
  // With no start there is nothing to remove, and after a bucket failure no further bucket calls
  // are tried.
  if (!started || bucketFailed_.load()) return;
  // Chunks below the lowest upload were never sent (Close lets an upload
  // under way end); chunks from the last confirmed checkpoint up were taken
  // and removed by the receiver.
  const int64_t hi = checker_.LastDeleted().first;
  // With the lowest upload at 3 and the last confirmed checkpoint at 8, this removes chunks 3 to
  // 7. Close has joined both threads, so neither bound moves any more.
  for (int64_t k = uploadedChunkID_.load(); k < hi; ++k) {
    if (auto r = storage_->RemoveFile(ChunkKey(pathPrefix_, k)); !r) {
      log().Debugf("remove untaken chunk {} of {}: {}", k, pathPrefix_, r.error().Text());
      return;  // the rest goes with the bucket's own clean-up
    }
  }
}

base::Status Sender::SendFile(const base::ContextPtr& ctx, int64_t offset, easyrsync::ByteCounter counter) {
  std::lock_guard lk(mu_);
  if (started_) return base::Fail("already started");
  if (auto s = validOffset(offset, totalSize_); !s) return s;
  started_ = true;
  counter_ = std::move(counter);
  auto [tctx, cancel] = base::WithCancel(ctx);
  cancelFn_ = cancel;
  // The task gets both contexts: tctx, which Close cancels, stops the loop and the waits, while
  // the caller's ctx carries the uploads.
  task_ = std::thread([this, ctx, tctx, offset, cancel] {
    auto s = sendFile(tctx, ctx, offset);
    // Ends the watcher too, which would otherwise wait for a post that no longer comes.
    cancel();
    if (!s) {
      // Written without a lock; Close reads it only after joining this thread.
      taskErr_ = s.error();
      log().Debugf("send of {} ended: {}", pathPrefix_, s.error().Text());
    }
  });
  return base::Ok();
}

// The counting wrapper presents itself as seekable, so it goes only around a body that can really
// seek; another body is passed on bare and uncounted.
base::Status Sender::upload(const base::ContextPtr& ctx, int64_t k, base::Reader& body) {
  auto* seeker = dynamic_cast<base::Seeker*>(&body);
  countingReader r(body, seeker, counter_);
  base::Status s = seeker ? storage_->UploadFile(ctx, ChunkKey(pathPrefix_, k), r)
                          : storage_->UploadFile(ctx, ChunkKey(pathPrefix_, k), body);
  log().Debugf("upload chunk {} of {}: {}", k, pathPrefix_, s ? "ok" : s.error().Text());
  // An upload cut short by its own context says nothing about the bucket, so the destructor may
  // still clean up after it.
  if (!s && !ctx->Err()) bucketFailed_ = true;
  return s;
}

// Sends the partial last chunk first, if the transfer starts at the end of the file, then the
// whole chunks downwards. ctx ends the loop and up ends an upload.
base::Status Sender::sendFile(const base::ContextPtr& ctx, const base::ContextPtr& up, int64_t offset) {
  int64_t start;
  if (offset == totalSize_) {
    start = totalChunks_;
    if (lastChunkSize_ > 0) {
      base::Status s;
      if (!key_.empty()) {
        const int64_t from = totalChunks_ * kChunkSize;
        sealedReader body([this, from](std::span<char> b, int64_t off) { return fileIn_->ReadAt(b, from + off); },
                          lastChunkSize_, key_, totalChunks_, false);
        s = upload(up, totalChunks_, body);
      } else {
        auto rs = reverse_range::NewRangeSeeker(fileIn_.get(), totalChunks_ * kChunkSize, totalSize_, true);
        if (!rs) return base::Fail(rs.error());
        s = upload(up, totalChunks_, **rs);
      }
      if (!s) return s;
      uploadedChunkID_.store(start);
    }
  } else {
    start = offset / kChunkSize;
  }
  // The upload limit stays two chunks below the checkpoint. From start 10 the checkpoint is 8 and
  // the limit 6: chunks 9 to 6 go up, and 5 has to wait until 8 is gone.
  checkPointChunkID_ = start - 2;
  maxUploadChunkID_ = start - 4;
  // Started from the task thread, so Close must join the task before it looks at watcher_. An
  // error above returns before the watcher exists.
  watcher_ = std::thread([this, ctx] { check(ctx); });

  for (int64_t k = start - 1; k >= 0; --k) {
    if (ctx->Err()) return base::Fail(ctxError(*ctx));
    base::Status s;
    if (!key_.empty()) {
      const int64_t from = k * kChunkSize;
      sealedReader body([this, from](std::span<char> b, int64_t off) { return fileIn_->ReadAt(b, from + off); },
                        kChunkSize, key_, k, true);
      s = upload(up, k, body);
    } else {
      reverse_range::ReverseRanger body(fileIn_.get(), k * kChunkSize);
      s = upload(up, k, body);
    }
    if (!s) return s;
    // Stored only after a successful upload, so DoneOffset and the destructor look at no chunk
    // below the lowest one sent.
    uploadedChunkID_.store(k);
    if (k == checkPointChunkID_) {
      checker_.SetWaiting(k);
      checker_.checkingCh.Post();
      // This chunk has only just gone up, and the limit lies two chunks lower, so there is nothing
      // to wait for yet.
      continue;
    }
    auto [last, err] = checker_.LastDeleted();
    if (err) return base::Fail(*err);
    // The checkpoint is gone, so the window moves down by three: checkpoint 8 and limit 6 become 5
    // and 3. The limit is computed first because it uses the old checkpoint. As k is still 7 or 6
    // here, the new checkpoint has not been passed.
    if (last <= checkPointChunkID_) {
      maxUploadChunkID_ = checkPointChunkID_ - 5;
      checkPointChunkID_ -= 3;
    } else if (k == maxUploadChunkID_) {
      if (auto s = waitDeletedChunkID(ctx); !s) return s;
    }
  }
  return base::Ok();
}

// Blocks the upload loop at the limit until the checkpoint chunk is confirmed gone, then moves the
// window as the loop does.
base::Status Sender::waitDeletedChunkID(const base::ContextPtr& ctx) {
  auto [last, err] = checker_.LastDeleted();
  if (err) return base::Fail(*err);
  while (checkPointChunkID_ < last) {
    checker_.checkingCh.Post();
    log().Debugf("wait for checkpoint {} of {}", checkPointChunkID_, pathPrefix_);
    // A post may be left over from an earlier checkpoint that the loop noticed without waiting, so
    // a wake-up proves nothing until LastDeleted is read again. The timeout runs anew on each
    // round.
    switch (checker_.deletedCh.Wait(*ctx, kCheckpointWait, clock_)) {
      case signal::Woke::kSignal:
        break;
      case signal::Woke::kCanceled:
        return base::Fail(ctxError(*ctx));
      case signal::Woke::kTimeout:
        return base::Fail("timeout");
    }
    std::tie(last, err) = checker_.LastDeleted();
    if (err) return base::Fail(*err);
  }
  maxUploadChunkID_ = checkPointChunkID_ - 5;
  checkPointChunkID_ -= 3;
  return base::Ok();
}

void Sender::check(const base::ContextPtr& ctx) {
  for (;;) {
    if (auto s = checkOnce(ctx); !s) {
      checker_.SetError(s.error(), !ctx->Err().has_value());
      return;
    }
  }
}

// Handles one request from the upload loop: waits for a post, then polls the bucket until the
// checkpoint chunk is gone. The receiver takes chunks from the highest down, so a missing
// checkpoint means it has got past those above as well.
base::Status Sender::checkOnce(const base::ContextPtr& ctx) {
  if (checker_.checkingCh.Wait(*ctx, std::nullopt, clock_) != signal::Woke::kSignal) {
    return base::Fail(ctxError(*ctx));
  }
  auto [wait, last] = checker_.State();
  // A repeated post for a checkpoint already confirmed ends here without a bucket call.
  if (wait == last) return base::Ok();
  base::Duration delay = std::chrono::seconds(1);
  for (;;) {
    auto exists = storage_->IsExists(ChunkKey(pathPrefix_, wait));
    log().Debugf("check chunk {} of {}: {}", wait, pathPrefix_,
                 exists ? (*exists ? "present" : "gone") : exists.error().Text());
    if (!exists) {
      bucketFailed_ = true;
      return base::Fail(exists.error());
    }
    if (!*exists) break;
    // The first look is immediate; the delay doubles before it is used, giving pauses of 2, 4, 8,
    // 16 and then 30 seconds.
    delay = std::min<base::Duration>(delay * 2, std::chrono::seconds(30));
    // Nobody posts to this local signal, so the wait is a sleep that a cancel can cut short.
    signal never;
    if (never.Wait(*ctx, delay, clock_) == signal::Woke::kCanceled) return base::Fail(ctxError(*ctx));
  }
  checker_.SetDeleted(wait);
  log().Debugf("checkpoint of {} moved to chunk {}", pathPrefix_, wait);
  return base::Ok();
}

// Gives the offset from which the receiver is known to have the file. The plain form uses the last
// confirmed checkpoint without a bucket call and can lag behind; the exact form asks the bucket.
int64_t Sender::DoneOffset(bool exact) {
  int64_t last = checker_.LastDeleted().first;
  if (!exact) return std::min(totalSize_, last * kChunkSize);
  int64_t result = last * kChunkSize;
  // Looks for the lowest chunk already taken. With the lowest upload at 3 and the checkpoint at 8,
  // if 3 and 4 are present and 5 is gone, the result is 5 * kChunkSize. On a bucket error the
  // checkpoint's value stands.
  for (int64_t k = uploadedChunkID_.load(); k < last; ++k) {
    auto e = storage_->IsExists(ChunkKey(pathPrefix_, k));
    log().Debugf("exact done offset of {}: chunk {} {}", pathPrefix_, k,
                 e ? (*e ? "present" : "gone") : e.error().Text());
    if (!e) {
      bucketFailed_ = true;
      break;
    }
    if (!*e) {
      result = k * kChunkSize;
      break;
    }
  }
  // With a partial last chunk, the number of objects times kChunkSize goes past the end of the
  // file.
  return std::min(totalSize_, result);
}

// Blocks until an upload under way ends, since cancelFn_ does not reach the uploads' context. A
// second call returns Ok, not the first result.
base::Status Sender::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (!started_) {
    lk.unlock();
    if (fileIn_) (void)fileIn_->Close();
    return base::Fail("sender not started");
  }
  cancelFn_();
  lk.unlock();
  if (task_.joinable()) task_.join();
  if (watcher_.joinable()) watcher_.join();
  base::Status closeFile = fileIn_->Close();
  // The transfer's error takes precedence over one from closing the file.
  if (taskErr_) return base::Fail(*taskErr_);
  return closeFile;
}

// ---- Receiver ----

class Receiver::appenderWriter final : public reverse_range::WriterAt {
 public:
  explicit appenderWriter(Receiver& r) : r_(r) {}
  // Going through chunkWriteAt moves the progress mark with each write.
  base::Result<size_t> WriteAt(std::string_view data, int64_t off) override { return r_.chunkWriteAt(data, off); }

 private:
  Receiver& r_;
};

// Holds the file by reference and does not close it, so it must outlive the receiver.
Receiver::Receiver(fs::File& file, r2::StoragePtr storage, std::string pathPrefix, int64_t size, base::Clock& clock,
                   std::string key)
    : file_(file),
      storage_(std::move(storage)),
      pathPrefix_(std::move(pathPrefix)),
      totalSize_(size),
      clock_(clock),
      key_(std::move(key)),
      chunkID_(objectCount(size) - 1) {}

Receiver::~Receiver() { (void)Close(); }

base::Status Receiver::ReceiveFile(const base::ContextPtr& ctx, int64_t offset, easyrsync::ByteCounter counter) {
  std::lock_guard lk(mu_);
  if (started_) return base::Fail("already started");
  if (auto s = validOffset(offset, totalSize_); !s) return s;
  started_ = true;
  counter_ = std::move(counter);
  auto [tctx, cancel] = base::WithCancel(ctx);
  cancelFn_ = cancel;
  task_ = std::thread([this, tctx, offset, cancel] {
    auto s = receiveFile(tctx, offset);
    cancel();
    if (!s) {
      taskErr_ = s.error();
      log().Debugf("receive of {} ended: {}", pathPrefix_, s.error().Text());
    }
  });
  return base::Ok();
}

// Follows the sender's order. With 2.5 chunks and an offset at the end, it takes the half chunk 2,
// then 1, then 0; an offset of 2 chunks starts at 1.
base::Status Receiver::receiveFile(const base::ContextPtr& ctx, int64_t offset) {
  buf_.assign(static_cast<size_t>(reverse_range::kBlockSize), '\0');
  if (offset == totalSize_ && totalSize_ % kChunkSize != 0) {
    if (auto s = downloadAndWait(ctx, offset / kChunkSize, totalSize_ % kChunkSize); !s) return s;
  }
  for (int64_t k = offset / kChunkSize - 1; k >= 0; --k) {
    if (auto s = downloadAndWait(ctx, k, kChunkSize); !s) return s;
  }
  return base::Ok();
}

// The receiver may be ahead of the sender, so a missing object is waited for: up to five more
// tries after 2, 4, 8, 16 and 30 seconds, a minute in all. Another error on the first try returns
// at once.
base::Status Receiver::downloadAndWait(const base::ContextPtr& ctx, int64_t k, int64_t size) {
  auto s = downloadChunk(ctx, k, size);
  if (s || !s.error().Is(base::ErrNotExist())) return s;
  base::Duration wait = std::chrono::seconds(1);
  for (int i = 0; i < 5 && !s; ++i) {
    wait = std::min<base::Duration>(wait * 2, std::chrono::seconds(30));
    signal never;
    if (never.Wait(*ctx, wait, clock_) == signal::Woke::kCanceled) return base::Fail(ctxError(*ctx));
    s = downloadChunk(ctx, k, size);
  }
  return s;
}

base::Status Receiver::downloadChunk(const base::ContextPtr& ctx, int64_t k, int64_t size) {
  const std::string key = ChunkKey(pathPrefix_, k);
  auto body = storage_->DownloadFile(ctx, key);
  if (!body) {
    log().Debugf("download chunk {} of {}: {}", k, pathPrefix_, body.error().Text());
    return base::Fail(body.error());
  }
  countingReader in(**body, nullptr, counter_);
  base::Status s;
  if (!key_.empty()) {
    s = openChunk(in, k, size);
  } else if (size == kChunkSize) {
    {
      // Set before the first write, because chunkWriteAt needs the range. From here on DoneOffset
      // counts the chunks above k as done.
      std::lock_guard lk(fmu_);
      chunkID_ = k;
      chunker_ = chunkAppender{k * kChunkSize, kChunkSize, kChunkSize};
    }
    appenderWriter w(*this);
    auto r = reverse_range::ReverseWrite(buf_, in, w);
    s = r.status;
  } else {
    // The partial last chunk travels in file order and must be exactly its
    // length: a shorter body would leave a hole reported as received.
    int64_t pos = k * kChunkSize, left = size;
    while (s) {
      auto n = in.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!n) {
        s = base::Fail(n.error());
        break;
      }
      if (*n == 0) {
        if (left > 0) s = base::Fail(base::ErrUnexpectedEOF());
        break;
      }
      if (static_cast<int64_t>(*n) > left) {
        s = base::Fail("chunk object longer than its chunk");
        break;
      }
      auto w = file_.WriteAt(std::string_view(buf_.data(), *n), pos);
      if (!w) {
        s = base::Fail(w.error());
        break;
      }
      pos += static_cast<int64_t>(*n);
      left -= static_cast<int64_t>(*n);
    }
    if (s) {
      // The whole partial chunk is written: the caller's copy may stop at its start.
      std::lock_guard lk(fmu_);
      chunker_ = chunkAppender{k * kChunkSize, 0, size};
    }
  }
  (void)(*body)->Close();  // the bytes are in (or the chunk failed); a close error changes neither
  log().Debugf("download chunk {} of {}: {}", k, pathPrefix_, s ? "ok" : s.error().Text());
  if (!s) return s;
  // Only a fully written chunk is removed, since the sender takes its absence as proof of receipt.
  // A failed removal is just logged, as the data is already in the file.
  if (auto r = storage_->RemoveFile(key); !r) {
    log().Debugf("remove chunk {} of {}: {}", k, pathPrefix_, r.error().Text());
  }
  return base::Ok();
}

// Opens the chunk block by block and writes the plain bytes at their place. Both block order and
// write path depend on whether the chunk is whole.
base::Status Receiver::openChunk(base::Reader& in, int64_t k, int64_t size) {
  const bool whole = size == kChunkSize;
  if (whole) {
    std::lock_guard lk(fmu_);
    chunkID_ = k;
    chunker_ = chunkAppender{k * kChunkSize, kChunkSize, kChunkSize};
  }
  // Rounds up, and the highest block may be short: 10 bytes in blocks of 4 make lengths 4, 4 and
  // 2, each plus its tag. A whole chunk reads that short block first.
  const int64_t blocks = (size + kPlainBlock - 1) / kPlainBlock;
  std::string sealed(static_cast<size_t>(kSealedBlock), '\0');
  for (int64_t i = 0; i < blocks; ++i) {
    // A whole chunk's object holds its blocks last first; a partial one in order.
    int64_t block = whole ? blocks - 1 - i : i;
    int64_t len = std::min(kPlainBlock, size - block * kPlainBlock) + kTagSize;
    if (auto r = base::ReadFull(in, std::span<char>(sealed.data(), static_cast<size_t>(len))); !r) return r;
    auto plain = OpenBlock(key_, k, block, std::string_view(sealed.data(), static_cast<size_t>(len)));
    if (!plain) return base::Fail(plain.error());
    if (whole) {
      if (auto w = chunkWriteAt(*plain, block * kPlainBlock); !w) return base::Fail(w.error());
    } else if (auto w = file_.WriteAt(*plain, k * kChunkSize + block * kPlainBlock); !w) {
      return base::Fail(w.error());
    }
  }
  // Reading one byte more tells a body that ends here from one that is too long.
  char extra;
  auto n = in.Read(std::span<char>(&extra, 1));
  if (!n) return base::Fail(n.error());
  if (*n != 0) return base::Fail("chunk object longer than its chunk");
  if (!whole) {
    std::lock_guard lk(fmu_);
    chunker_ = chunkAppender{k * kChunkSize, 0, size};
  }
  return base::Ok();
}

// Writes at an offset within the current chunk and tracks how far down from its end the data is
// unbroken. An offset outside the chunk writes nothing and returns 0.
base::Result<size_t> Receiver::chunkWriteAt(std::string_view data, int64_t off) {
  std::lock_guard lk(fmu_);
  if (!chunker_) return base::Fail(base::ErrClosed());
  auto& c = *chunker_;
  if (off < 0 || off >= c.total) return size_t{0};
  if (static_cast<int64_t>(data.size()) > c.total - off) data = data.substr(0, static_cast<size_t>(c.total - off));
  auto n = file_.WriteAt(data, c.from + off);
  if (!n) return n;
  // The mark moves only if the write reaches it from below. At mark 100, 40 bytes at 60 lower it
  // to 60; then 30 bytes at 20 end at 50, leave a gap and do not move it.
  if (off < c.reverseSaved && off + static_cast<int64_t>(*n) >= c.reverseSaved) c.reverseSaved = off;
  return n;
}

// The first value is a chunk boundary or the file's end, the second also counts the unbroken tail
// of the current chunk. During chunk 4 they are 5 * kChunkSize and 4 * kChunkSize plus the mark.
std::pair<int64_t, int64_t> Receiver::DoneOffset() {
  std::lock_guard lk(fmu_);
  int64_t done = std::min(totalSize_, (chunkID_ + 1) * kChunkSize);
  int64_t reverse = done;
  if (chunker_) reverse = std::min(done, chunker_->from + chunker_->reverseSaved);
  return {done, reverse};
}

base::Status Receiver::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (!started_) return base::Fail("receiver not started");
  cancelFn_();
  lk.unlock();
  if (task_.joinable()) task_.join();
  {
    // Comes after the join, so no write is under way. DoneOffset then returns the same value
    // twice, so progress inside a chunk must be read before Close.
    std::lock_guard g(fmu_);
    chunker_.reset();
  }
  if (taskErr_) return base::Fail(*taskErr_);
  return base::Ok();
}

}  // namespace quillora::chunkrelay::range_transfer
