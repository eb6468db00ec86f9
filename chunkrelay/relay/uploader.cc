#include <fmt/format.h>

#include "chunkrelay/relay/relay.h"
#include "chunkrelay/relay/relaylog.h"
#include "chunkrelay/relay/sealing.h"

namespace quillora::chunkrelay::relay {

namespace {

constexpr base::Duration kReaderSilence = std::chrono::seconds(60);
constexpr base::Duration kUploadRetryPause = std::chrono::seconds(3);
constexpr std::array<base::Duration, 3> kUploaderPauses = {std::chrono::seconds(2), std::chrono::seconds(4),
                                                          std::chrono::seconds(6)};

}  // namespace

ChunkUploader::ChunkUploader(DownloadManager* dm, DownloaderUnique u, DownloadPathPtr path,
                             const DataFromDownloader& first, int64_t uploadSpeed, std::string fileKey)
    : dm_(dm),
      unique_(u),
      path_(std::move(path)),
      fileInfo_(first.FileInfo),
      fileKey_(std::move(fileKey)),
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

void ChunkUploader::setReason(const std::string& why) {
  std::lock_guard g(reasonMu_);
  if (reason_.empty()) reason_ = why;
}

void ChunkUploader::loopEnded() {
  if (--loopsLeft_ > 0) return;
  // Objects the reader will never fetch: every unacknowledged one when the
  // reader is gone or silent, only the never-named ones when it finished.
  bool clean;
  {
    std::lock_guard g(reasonMu_);
    clean = cleanEnd_;
  }
  std::vector<int64_t> orphans;
  {
    std::lock_guard g(upMu_);
    for (int64_t n : unacked_) {
      if (!clean || !reported_.count(n)) orphans.push_back(n);
    }
    unacked_.clear();
  }
  for (int64_t n : orphans) {
    auto key = types::ChunkKey(unique_, n, path_->Name(), fileInfo_.Hash1);
    if (!key) continue;
    if (auto st = dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true); !st) {
      log().Debugln("removeFromStorage", *key, "err=", st.error().Text());
    }
  }
  ended_.Close();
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
  while (!dones_.IsEmpty() && dones_.Head().first <= acked) dones_.Dequeue();
  {
    std::lock_guard g(upMu_);
    unacked_.erase(unacked_.begin(), unacked_.upper_bound(acked));
  }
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
  auto st = dm_->super().UploadToStorage(ctx, *key, SealedChunkBody(std::move(local->reader), fileKey_, n));
  if (!st) {
    log().Debugln("uploadToStorage err=", st.error().Text(), *key);
    // A put that failed late (cancelled, or its answer lost) may have
    // stored the object all the same; nobody would ever fetch or remove it.
    if (auto rm = dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true); !rm) {
      log().Debugln("removeFromStorage", *key, "err=", rm.error().Text());
    }
    return base::Fail(st.error());
  }
  return types::kChunkSize * 1000 / (std::chrono::duration_cast<std::chrono::milliseconds>(dm_->clock().Since(t0)).count() + 1);
}

}  // namespace quillora::chunkrelay::relay
