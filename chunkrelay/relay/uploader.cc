#include <fmt/format.h>

#include "chunkrelay/relay/relay.h"
#include "chunkrelay/relay/relaylog.h"
#include "chunkrelay/relay/sealing.h"

namespace quillora::chunkrelay::relay {

namespace {

constexpr base::Duration kReaderSilence = std::chrono::seconds(60);
// A read at chunk d keeps d - 1 in the reader's window and reports d + 1 as
// reached when it spans two chunks: a chunk this far below the reported
// reads is out of the window, and no fetch of it can still run.
constexpr int64_t kBehindTheWindow = 3;
constexpr base::Duration kUploadRetryPause = std::chrono::seconds(3);
constexpr std::array<base::Duration, 3> kUploaderPauses = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                          std::chrono::seconds(6)};

// One put of a chunk. The upload's end cuts the put only while its body is
// still on the way: a server holding a whole body may store the object
// however the client gives up, and a removal sent at once could reach it
// before that store. Once the last byte is handed over the put runs on to
// its answer, and the object of an upload no longer wanted is removed after
// it.
class chunkPut {
 public:
  chunkPut(base::ContextPtr upload, const base::ContextPtr& base) : st_(std::make_shared<state>()) {
    st_->upload = std::move(upload);
    std::tie(ctx_, st_->cancel) = base::WithCancel(base);
    watch_ = st_->upload->Done().OnClose([st = st_] {
      std::lock_guard g(st->mu);
      if (st->whole) return;
      st->cut = true;
      st->cancel();
    });
  }
  ~chunkPut() {
    st_->upload->Done().RemoveOnClose(watch_);
    st_->cancel();
  }
  chunkPut(const chunkPut&) = delete;
  chunkPut& operator=(const chunkPut&) = delete;

  // The context the put runs under.
  const base::ContextPtr& Context() const { return ctx_; }
  // The body handed over, which fails once the put was cut.
  types::ReadSeekCloserPtr Body(types::ReadSeekCloserPtr in, int64_t size) {
    return std::make_unique<body>(std::move(in), size, st_);
  }

 private:
  struct state {
    base::ContextPtr upload;
    base::CancelFunc cancel;
    std::mutex mu;
    bool whole = false;  // guarded by mu: the last byte was handed over
    bool cut = false;    // guarded by mu: the upload ended before that
    // The put's error once it was cut; else marks the body whole when it is.
    base::Status check(bool now_whole) {
      std::lock_guard g(mu);
      if (cut) return base::Fail(upload->Err().value_or(base::ErrCanceled()));
      if (now_whole) whole = true;
      return base::Ok();
    }
  };
  class body final : public types::ReadSeekCloser {
   public:
    body(types::ReadSeekCloserPtr in, int64_t size, std::shared_ptr<state> st)
        : in_(std::move(in)), size_(size), st_(std::move(st)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (auto c = st_->check(false); !c) return base::Fail(c.error());
      auto n = in_->Read(buf);
      if (!n) return n;
      pos_ += static_cast<int64_t>(*n);
      if (auto c = st_->check(pos_ >= size_); !c) return base::Fail(c.error());
      return n;
    }
    base::Result<int64_t> Seek(int64_t off, base::Whence w) override {
      auto at = in_->Seek(off, w);
      if (at) pos_ = *at;
      return at;
    }
    base::Status Close() override { return in_->Close(); }

   private:
    types::ReadSeekCloserPtr in_;
    const int64_t size_;
    int64_t pos_ = 0;
    std::shared_ptr<state> st_;
  };

  std::shared_ptr<state> st_;
  base::ContextPtr ctx_;
  uint64_t watch_ = 0;
};

}  // namespace

ChunkUploader::ChunkUploader(DownloadManager* dm, DownloaderUnique u, DownloadPathPtr path,
                             const DataFromDownloader& first, int64_t uploadSpeed, std::string fileKey)
    : dm_(dm),
      unique_(u),
      path_(std::move(path)),
      fileInfo_(first.FileInfo),
      fileKey_(std::move(fileKey)),
      knownBase_(first.DoneFrom),
      uploadSpeed_(uploadSpeed) {}

ChunkUploader::~ChunkUploader() {
  if (cancel_) cancel_();
}

std::string ChunkUploader::endReason() {
  std::lock_guard g(reasonMu_);
  return reason_;
}

base::Status ChunkUploader::start(const base::ContextPtr& ctx) {
  if (started_.exchange(true)) return base::Fail("uploader already started");
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  auto self = shared_from_this();
  dm_->Go([self] { self->controlLoop(); });
  dm_->Go([self] { self->uploadLoop(); });
  return base::Ok();
}

void ChunkUploader::stopAndRemove() {
  if (!started_) return;
  dieCh_.Close();
  dm_->removeUpload(shared_from_this());
  cancel_();
}

void ChunkUploader::noteReported(const std::vector<int64_t>& dones) {
  std::lock_guard g(upMu_);
  reported_.insert(dones.begin(), dones.end());
}

bool ChunkUploader::knownLocked(int64_t n) const {
  return confirmed_.count(n) != 0 || (reported_.count(n) != 0 && n <= knownUpTo_ && unheard_.count(n) == 0);
}

void ChunkUploader::setReason(const std::string& why) {
  std::lock_guard g(reasonMu_);
  if (reason_.empty()) reason_ = why;
}

void ChunkUploader::loopEnded() {
  if (--loopsLeft_ > 0) return;
  // Objects the reader will never fetch: every unacknowledged one when the
  // reader is gone or silent, only those it never heard of when it
  // finished, and the acknowledged ones it may never have heard of.
  bool clean;
  {
    std::lock_guard g(reasonMu_);
    clean = cleanEnd_;
  }
  std::vector<int64_t> orphans;
  {
    std::lock_guard g(upMu_);
    for (int64_t n : unacked_) {
      if (!clean || !knownLocked(n)) orphans.push_back(n);
    }
    for (int64_t n : unsure_) {
      if (!knownLocked(n)) orphans.push_back(n);
    }
    unacked_.clear();
    unsure_.clear();
    unheard_.clear();
  }
  removeNow(orphans);
  ended_.Close();
}

void ChunkUploader::removeNow(const std::vector<int64_t>& chunks) {
  for (int64_t n : chunks) {
    auto key = types::ChunkKey(unique_, n, path_->Name(), fileInfo_.Hash1);
    if (!key) continue;
    if (auto st = dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true); !st) {
      log().Debugln("removeFromStorage", *key, "err=", st.error().Text());
    }
  }
}

void ChunkUploader::removeObjects(std::vector<int64_t> chunks) {
  // Off the control loop, which stays free for the reader's messages.
  auto self = shared_from_this();
  dm_->Go([self, chunks = std::move(chunks)] { self->removeNow(chunks); });
}

// ---- control loop

void ChunkUploader::controlLoop() {
  // The silence timer runs from the reader's first message on.
  auto armTimer = [this] {
    uint64_t gen = ++timerGen_;
    if (timer_) timer_->Stop();
    std::weak_ptr<ChunkUploader> w = weak_from_this();
    timer_ = dm_->clock().AfterFunc(kReaderSilence, [w, gen] {
      auto self = w.lock();
      if (!self) return;
      self->firedGen_ = gen;
      self->mailbox_.TrySend(TimerFired{});
    });
  };
  base::Status st = base::Ok();
  while (st) {
    auto item = mailbox_.Receive(*ctx_);
    if (!item) {
      st = base::Fail(item.error());
      break;
    }
    std::visit(overloaded{
                   [&](NextRequest& r) { st = handleNext(r); },
                   [&](ReaderMessage& m) {
                     armTimer();  // before the answer, so that news is never older than the wait
                     st = handleReader(m);
                   },
                   [&](TimerFired&) {},
               },
               *item);
    if (st && timerGen_ > 0 && firedGen_ == timerGen_) st = base::Fail(ErrRelayClosed());
  }
  if (timer_) timer_->Stop();
  if (lastResp_ && lastResp_->cancel) lastResp_->cancel();
  setReason(st ? std::string("done") : st.error().Text());
  if (remoteDone_ && (!st && st.error().Is(ErrUnexpectedlyClosed()))) {
    std::lock_guard g(reasonMu_);
    cleanEnd_ = true;
  }
  log().Debugln("uploader", unique_.DownloaderID, "control loop ended:", endReason());
  stopAndRemove();
  loopEnded();
}

base::Status ChunkUploader::handleNext(NextRequest& r) {
  if (r.uploadSpeed > 0) uploadSpeed_ = r.uploadSpeed;
  if (r.doneChunk >= 0) dones_.Enqueue(r.doneChunk);
  NextAnswer ans;
  if (auto [n, ok] = pendings_.Dequeue(); ok) {
    std::tie(ans.ctx, ans.cancel) = base::WithCancel(ctx_);
    ans.nextChunk = n;
  } else {
    ans.ctx = ctx_;
    ans.done = remoteDone_;
  }
  if (lastResp_ && lastResp_->cancel) lastResp_->cancel();  // its upload is over
  lastResp_ = ans;
  r.reply->TrySend(ans);
  if (ans.done) return base::Fail(ErrUnexpectedlyClosed());
  DataFromUploader m;
  m.RequestID = dm_->nextRequestID();
  m.FileInfo = fileInfo_;
  m.UploadSpeed = uploadSpeed_;
  m.Dones = dones_.GetDatas();
  m.PendingFrom = pendingMax_;
  if (!requesting_) noteReported(m.Dones);
  sendToReader(std::move(m));
  return base::Ok();
}

void ChunkUploader::sendToReader(DataFromUploader msg) {
  if (requesting_) return;  // every message carries the whole state
  requesting_ = true;
  auto self = shared_from_this();
  dm_->Go([self, msg = std::move(msg)] {
    DataFromDownloader answer;
    std::optional<base::Error> last;
    bool got = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      log().Debugln("requestToDownloader remoteID=", self->dm_->remoteClientID());
      auto r = self->dm_->super().RequestToDownloader(self->ctx_, self->dm_->remoteClientID(), *self->path_,
                                                      self->unique_, msg);
      if (r) {
        answer = std::move(*r);
        got = true;
        break;
      }
      last = r.error();
      if (!SleepFor(self->dm_->clock(), kUploaderPauses[attempt], *self->ctx_)) return;
    }
    if (got && answer.ErrStr.empty()) {
      // The reader took the message: it knows every chunk named in it.
      std::lock_guard g(self->upMu_);
      self->confirmed_.insert(msg.Dones.begin(), msg.Dones.end());
    }
    if (!got) answer.ErrStr = last ? last->Text() : "request failed";
    (void)self->mailbox_.Send(ReaderMessage{std::move(answer), nullptr}, *self->ctx_);  // dropped once stopped
  });
}

base::Status ChunkUploader::handleReader(ReaderMessage& m) {
  const DataFromDownloader& msg = m.msg;
  if (!m.reply) requesting_ = false;
  if (!msg.ErrStr.empty()) {
    remoteDone_ = true;
    return base::Fail(msg.ErrStr);
  }
  if (lastResp_ && lastResp_->nextChunk >= 0 && lastResp_->nextChunk < msg.ReadDone && lastResp_->cancel) {
    lastResp_->cancel();  // the reader has read past the chunk being uploaded
  }
  int64_t acked = std::max(msg.DoneFrom, msg.ReadDone);
  if (msg.Finished) {
    remoteDone_ = true;
    hasNextChunk_.TrySend(1);  // an idle upload loop asks again and learns it is done
  }
  // An acknowledged chunk the reader knows of is the reader's to remove. One
  // it was never told of is still ours: gone now when the reads passed it
  // (no fetch will take it), else at the end. One named in a message that
  // may have been lost is ours too, but the reader may be fetching it: it
  // goes once the reads are past the reader's window, or at the end.
  std::vector<int64_t> passed;
  {
    std::lock_guard g(upMu_);
    if (msg.DoneFrom > knownBase_) knownUpTo_ = std::max(knownUpTo_, msg.DoneFrom);
    // Later reports leave an acknowledged chunk out, so the reader hearing
    // of a later one no longer shows that it heard of this one.
    while (!dones_.IsEmpty() && dones_.Head().first <= acked) {
      const int64_t n = dones_.Dequeue().first;
      if (!knownLocked(n)) unheard_.insert(n);
    }
    for (auto it = unacked_.begin(); it != unacked_.end() && *it <= acked;) {
      const int64_t n = *it;
      if (reported_.count(n) == 0) {
        if (n >= msg.ReadDone) {
          ++it;
          continue;
        }
        passed.push_back(n);
      } else if (!knownLocked(n)) {
        unsure_.insert(n);
      }
      it = unacked_.erase(it);
    }
    for (auto it = unsure_.begin(); it != unsure_.end();) {
      if (knownLocked(*it)) {
        it = unsure_.erase(it);
      } else if (*it + kBehindTheWindow <= msg.ReadDone) {
        passed.push_back(*it);
        unheard_.erase(*it);
        it = unsure_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!passed.empty()) removeObjects(std::move(passed));
  if (msg.ReadDone > pendingMax_) {
    pendingMax_ = msg.ReadDone;
    while (!pendings_.IsEmpty() && pendings_.Head().first <= pendingMax_) pendings_.Dequeue();
  }
  // Only the file's whole chunks exist as objects.
  const int64_t whole = fileInfo_.TotalSize / types::kChunkSize;
  int64_t last = -1;
  for (int64_t v : msg.PendingChunks) {
    if (v < 0 || v >= whole) continue;
    last = v;
    if (v > pendingMax_) pendings_.Enqueue(v);
  }
  if (last > pendingMax_) {
    pendingMax_ = last;
    hasNextChunk_.TrySend(1);
  }
  if (m.reply) {
    DataFromUploader a;
    a.RequestID = msg.RequestID;
    a.Dones = dones_.GetDatas();
    noteReported(a.Dones);
    a.UploadSpeed = uploadSpeed_;
    a.PendingFrom = pendingMax_;
    a.FileInfo = fileInfo_;
    m.reply->TrySend(std::move(a));
  }
  return base::Ok();
}

base::Result<DataFromUploader> ChunkUploader::ResponseRemote(const base::ContextPtr& ctx,
                                                             const DataFromDownloader& msg) {
  log().Debugln("uploader.remoteID=", dm_->remoteClientID());
  auto reply = std::make_shared<base::Queue<DataFromUploader>>(1);
  if (auto st = mailbox_.Send(ReaderMessage{msg, reply}, *ctx); !st) return base::Fail(st.error());
  uint64_t id = dieCh_.OnClose([reply] { reply->Close(); });
  auto r = reply->Receive(*ctx);
  dieCh_.RemoveOnClose(id);
  if (r) return std::move(*r);
  if (r.error().Is(base::ErrClosed())) return base::Fail(ErrRelayClosed());
  return base::Fail(r.error());
}

// ---- upload loop

void ChunkUploader::uploadLoop() {
  log().Debugln("uploader.remoteClientID=", dm_->remoteClientID());
  UploadState state{-1, uploadSpeed_};
  for (;;) {
    auto reply = std::make_shared<base::Queue<NextAnswer>>(1);
    (void)hasNextChunk_.TryReceive();
    if (!mailbox_.Send(NextRequest{state.chunk, state.uploadSpeed, reply}, *ctx_)) break;
    auto ans = reply->Receive(*ctx_);
    if (!ans) break;
    if (ans->nextChunk >= 0) {
      state.chunk = -1;
      if (auto st = uploadChunk(ans->ctx, ans->nextChunk, state); !st) {
        setReason(st.error().Text());
        break;
      }
    } else if (ans->done) {
      break;
    } else {
      auto w = hasNextChunk_.Receive(*ctx_);
      if (!w) break;
      log().Debugln("hasNextChunk");
    }
  }
  stopAndRemove();
  loopEnded();
}

base::Status ChunkUploader::uploadChunk(const base::ContextPtr& ctx, int64_t n, UploadState& state) {
  auto r = uploadAttempt(ctx, n);
  log().Debugln("uploadChunk chunk=", n, "state=", state.chunk, "speed=", r ? *r : 0,
                "err=", r ? std::string() : r.error().Text());
  if (!r) {
    if (!SleepFor(dm_->clock(), kUploadRetryPause, *ctx)) return base::Fail(r.error());
    r = uploadAttempt(ctx, n);
    log().Debugln("uploadChunk chunk=", n, "retry err=", r ? std::string() : r.error().Text());
  }
  if (!r) return base::Fail(r.error());
  {
    std::lock_guard g(upMu_);
    unacked_.insert(n);
  }
  state.chunk = n;
  state.uploadSpeed = *r;
  return base::Ok();
}

base::Result<int64_t> ChunkUploader::uploadAttempt(const base::ContextPtr& ctx, int64_t n) {
  auto local = dm_->super().ChunkFromLocalFile(ctx, *path_, n);
  if (!local) return base::Fail(local.error());
  if (local->info.TotalSize != fileInfo_.TotalSize) {
    (void)local->reader->Close();  // read nothing
    return base::Fail(fmt::format("chunk size mismatch: {} != {}", local->info.TotalSize, fileInfo_.TotalSize));
  }
  auto key = types::ChunkKey(unique_, n, path_->Name(), fileInfo_.Hash1);
  if (!key) {
    (void)local->reader->Close();
    return base::Fail(key.error());
  }
  log().Debugln("chunkKey=", *key);
  auto t0 = dm_->clock().Now();
  chunkPut put(ctx, dm_->RunContext());
  auto st = dm_->super().UploadToStorage(
      put.Context(), *key, put.Body(SealedChunkBody(std::move(local->reader), fileKey_, n), kSealedChunk));
  // An upload that ended while its put ran is not wanted any more.
  if (st && ctx->Err()) st = base::Fail(*ctx->Err());
  if (!st) {
    log().Debugln("uploadToStorage err=", st.error().Text(), *key);
    // A put that failed late (its answer lost) or that was not wanted any
    // more may have stored the object; nobody would ever fetch or remove
    // it. The put has ended, so this removal comes after any store of it.
    if (auto rm = dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true); !rm) {
      log().Debugln("removeFromStorage", *key, "err=", rm.error().Text());
    }
    return base::Fail(st.error());
  }
  return types::kChunkSize * 1000 / (std::chrono::duration_cast<std::chrono::milliseconds>(dm_->clock().Since(t0)).count() + 1);
}

}  // namespace quillora::chunkrelay::relay
