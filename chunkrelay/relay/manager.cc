/*
 * Runs relay downloads and uploads for remote clients, with bookkeeping handed to a fixed set of
 * worker threads. A manager hashes its client ID to pick one worker, and queues the changes to its
 * ranger and uploader maps there, also holding a mutex that outside readers share. Reads go from a
 * ranger to its current downloader, which is replaced once when it can't serve a position.
 * Messages from the far side are matched to a live downloader or get an uploader of their own.
 * Closing takes entries out of the maps first and stops them afterwards, outside the lock.
 */
#include "chunkrelay/relay/relay.h"

#include <chrono>

#include "chunkrelay/relay/sealing.h"
#include "chunkrelay/relay/relaylog.h"

namespace quillora::chunkrelay::relay {

// A function-local static is built on first use and is thread safe, so other static initialisers
// can use it. OpenRange tests for this error to decide on a retry.
const base::Error& ErrNotContinuous() {
  static const base::Error e("data is not continuous");
  return e;
}
const base::Error& ErrSizeSmall() {
  static const base::Error e("size is small");
  return e;
}
const base::Error& ErrRelayClosed() {
  static const base::Error e("closed");
  return e;
}

// FNV-1 in 32 bits, wrapping on overflow. The multiply comes before the xor; swapping them gives
// FNV-1a and other values. For "a" the result is 0x050c5d7e.
uint32_t Fnv1(std::string_view s) {
  uint32_t h = 2166136261u;
  // Unsigned, so that bytes above 127 are not sign-extended into the upper bits of the hash.
  for (unsigned char c : s) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

// ---- DownloadRunner

DownloadRunner::DownloadRunner(size_t queues, base::Clock& clock) : clock_(clock) {
  // Submit takes the worker index modulo the queue count, so there must be at least one queue.
  if (queues == 0) queues = 1;
  for (size_t i = 0; i < queues; ++i) queues_.push_back(std::make_unique<base::Queue<FuncRequest>>(0));
  // Made here rather than in Start, so Submit and Close have a valid context even if Start is
  // never called.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

DownloadRunner::~DownloadRunner() { (void)Close(); }

void DownloadRunner::Start(const base::ContextPtr& ctx) {
  // Further calls do nothing, and the context of the first call stays the one passed to every
  // task.
  started_.Do([&] {
    startCtx_ = ctx;
    // The end of the starting context ends the runner.
    watch_ = ctx->Done().OnClose([c = cancel_] { c(); });
    for (size_t i = 0; i < queues_.size(); ++i) {
      workers_.Go([this, i] {
        for (;;) {
          // Each queue has a single worker, so tasks in one queue never run at the same time as
          // each other.
          auto fn = queues_[i]->Receive(*ctx_);
          if (!fn) break;
          (*fn)(startCtx_);
        }
        // One worker leaving ends the shared context, which stops the others and makes Submit
        // fail.
        cancel_();
      });
    }
  });
}

base::Status DownloadRunner::Close() {
  // Cancel has to come before the wait, because idle workers sit in Receive until the context
  // ends.
  cancel_();
  workers_.Wait();
  if (startCtx_) startCtx_->Done().RemoveOnClose(watch_);
  return base::Ok();
}

// Hands a task to one worker and returns without waiting for it to run. Success means the task was
// queued, not that it has finished.
base::Status DownloadRunner::Submit(size_t worker, const base::ContextPtr& caller, FuncRequest fn) {
  auto [c, cancel] = base::WithCancel(caller ? caller : base::Background());
  // The send must give up when either the caller or the runner ends, so the runner's end is
  // forwarded to a context derived from the caller's.
  uint64_t id = ctx_->Done().OnClose([cancel] { cancel(); });
  auto st = queues_[worker % queues_.size()]->Send(std::move(fn), *c);
  ctx_->Done().RemoveOnClose(id);
  cancel();
  if (st) return st;
  // A failed send doesn't say which side ended, so the cause is looked up here, with the runner's
  // error ahead of the caller's.
  if (ctx_->Done().Closed()) return base::Fail(ctx_->Err().value_or(base::ErrCanceled()));
  if (caller && caller->Done().Closed()) return base::Fail(caller->Err().value_or(base::ErrCanceled()));
  return st;
}

// ---- DownloadManager

DownloadManager::DownloadManager(std::string remoteClientID, std::shared_ptr<DownloadRunner> runner,
                                 DownloadSuper* super)
    : remoteClientID_(std::move(remoteClientID)), runner_(std::move(runner)), super_(super) {
  // The same client ID gives the same worker each time: with 4 workers, a hash of 10 selects
  // worker 2. Different clients may share a worker.
  remoteHashID_ = Fnv1(remoteClientID_) % runner_->Workers();
}

DownloadManager::~DownloadManager() { (void)Close(); }

base::Status DownloadManager::syncFunc(const base::ContextPtr& ctx, FuncRequest fn) {
  return runner_->Submit(remoteHashID_, ctx, std::move(fn));
}

size_t DownloadManager::Rangers() {
  std::lock_guard g(mu_);
  return rangers_.size();
}

size_t DownloadManager::Uploaders() {
  std::lock_guard g(mu_);
  return uploaders_.size();
}

namespace {

// The host's remote file, which also closes its ranger when closed: the
// file is the ranger's only user, and a ranger left open keeps its entry
// and its downloader.
class rangedFile final : public types::RemoteFile {
 public:
  rangedFile(types::RemoteFilePtr in, std::shared_ptr<FileRanger> ranger)
      : in_(std::move(in)), ranger_(std::move(ranger)) {}
  ~rangedFile() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override { return in_->Read(buf); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override { return in_->ReadAt(buf, off); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return in_->Seek(off, w); }
  base::Status Close() override {
    // Held through both closes, so a second closer returns only after the first has finished.
    std::lock_guard g(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // Both are closed even if the first fails, and the file's error is reported ahead of the
    // ranger's. Later calls return Ok.
    auto a = in_->Close();
    auto b = ranger_->Close();
    if (!a) return a;
    return b;
  }

 private:
  types::RemoteFilePtr in_;
  std::shared_ptr<FileRanger> ranger_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

base::Result<DownloadManager::Opened> DownloadManager::CreateFileDownloader(const base::ContextPtr& ctx,
                                                                            DownloadPathPtr path,
                                                                            std::optional<StorageFileInfo> info,
                                                                            int64_t rangeMax) {
  if (!info) {
    auto got = super_->GetFileInfo(ctx, remoteClientID_, *path);
    if (!got) return base::Fail(got.error());
    info = *got;
  }
  if (info->TotalSize < types::kMinRelaySize) return base::Fail(ErrSizeSmall());
  // Without enough of the hash there is no chunk key.
  if (info->Hash1.size() < types::kHashPrefix) return base::Fail("hash too short for a chunk key");
  int64_t tick = std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
  // Zero, negative or oversized limits mean the whole file.
  if (rangeMax <= 0 || rangeMax > info->TotalSize) rangeMax = info->TotalSize;
  auto ranger = onWorker<std::shared_ptr<FileRanger>>(ctx, [&, this](const base::ContextPtr&) {
    std::lock_guard g(mu_);
    auto r = std::make_shared<FileRanger>(this, ++rangerID_, tick, rangeMax, path, *info);
    // The map shares ownership, so the ranger stays alive until its Close or the manager's removes
    // the entry.
    rangers_[r->id()] = r;
    return r;
  });
  if (!ranger) return base::Fail(ranger.error());
  auto file = super_->NewRemoteFile(*ranger, info->TotalSize);
  if (!file) {
    (void)(*ranger)->Close();
    // The ranger was closed just before, since no file exists that would later take its entry out
    // of the map.
    return base::Fail(file.error());
  }
  return Opened{std::make_unique<rangedFile>(std::move(*file), *ranger), *info};
}

base::Result<DataFromDownloader> DownloadManager::RequestFromUploader(const base::ContextPtr& ctx,
                                                                      const DownloaderUnique& u,
                                                                      const DataFromUploader& msg) {
  log().Debugln("requestFromUploader", types::ToJson(u));
  auto downer = onWorker<std::shared_ptr<FileDownloader>>(ctx, [&, this](const base::ContextPtr&) {
    std::lock_guard g(mu_);
    auto it = rangers_.find(u.RangerID);
    if (it == rangers_.end()) return std::shared_ptr<FileDownloader>();
    auto& d = it->second->currDowner_;
    // All three parts must match: the ranger ID, its current downloader and the creation second. A
    // reply meant for a replaced downloader is thus answered with ErrNotExist.
    if (!d || d->id() != u.DownloaderID || it->second->tick() != u.RangerTick) return std::shared_ptr<FileDownloader>();
    return d;
  });
  if (!downer) return base::Fail(downer.error());
  if (!*downer) return base::Fail(base::ErrNotExist());
  // Runs on the calling thread without the lock, so handling a reply doesn't hold up the worker.
  return (*downer)->responseRemote(ctx, msg);
}

base::Result<std::shared_ptr<ChunkUploader>> DownloadManager::CreateChunkUploader(const base::ContextPtr& ctx,
                                                                                  const DownloaderUnique& u,
                                                                                  DownloadPathPtr path,
                                                                                  const DataFromDownloader& msg) {
  int64_t speed = super_->ProbeUploadSpeed();
  using Made = std::pair<std::shared_ptr<ChunkUploader>, bool>;
  std::optional<base::Error> keyErr;
  auto made = onWorker<Made>(ctx, [&, this](const base::ContextPtr&) -> Made {
    std::lock_guard g(mu_);
    // A repeated request for the same downloader gets the existing uploader, and its new message
    // is not used.
    if (auto it = uploaders_.find(u.DownloaderID); it != uploaders_.end()) return {it->second, false};
    // An uploader seals with the downloader's key; a message without one
    // makes none.
    auto fileKey = FileSealKey(msg.SealKey, msg.FileInfo);
    if (!fileKey) {
      keyErr = fileKey.error();
      return {nullptr, false};
    }
    auto up = std::make_shared<ChunkUploader>(this, u, path, msg, speed, std::move(*fileKey));
    uploaders_[u.DownloaderID] = up;
    return {up, true};
  });
  if (!made) return base::Fail(made.error());
  if (!made->first) return base::Fail(keyErr.value_or(base::Error("invalid seal key")));
  // Only the call that made the uploader starts it.
  if (made->second) {
    if (auto st = made->first->start(RunContext()); !st) return base::Fail(st.error());
  }
  return made->first;
}

void DownloadManager::removeUpload(const std::shared_ptr<ChunkUploader>& up) {
  log().Debugln("upload removed");
  auto drop = [this, up] {
    std::lock_guard g(mu_);
    up->closeDie();
    auto it = uploaders_.find(up->unique().DownloaderID);
    // The pointer is compared too, so a newer uploader under the same ID is kept.
    if (it != uploaders_.end() && it->second == up) uploaders_.erase(it);
  };
  // If the runner no longer takes tasks, the removal is done on this thread; the mutex still
  // guards the map.
  if (!syncFunc(RunContext(), [drop](const base::ContextPtr&) { drop(); })) drop();
}

base::Status DownloadManager::Close() {
  std::map<uint32_t, std::shared_ptr<ChunkUploader>> ups;
  std::map<uint32_t, std::shared_ptr<FileRanger>> rangers;
  {
    // The maps are emptied under the lock and worked through without it. Closing a ranger runs a
    // task that takes this same mutex, so holding it here would deadlock.
    std::lock_guard g(mu_);
    ups.swap(uploaders_);
    rangers.swap(rangers_);
  }
  for (auto& [_, up] : ups) {
    up->closeDie();
    up->stopAndRemove();
  }
  for (auto& [_, r] : rangers) (void)r->Close();
  tasks_.Wait();
  return base::Ok();
}

// ---- FileRanger

base::Result<std::shared_ptr<FileDownloader>> FileRanger::getDownloader(const base::ContextPtr& ctx, int64_t start,
                                                                        bool renew, const FileDownloader* failed) {
  auto self = shared_from_this();
  using Got = std::shared_ptr<FileDownloader>;
  auto got = dm_->onWorker<Got>(ctx, [&, self](const base::ContextPtr&) -> Got {
    std::lock_guard g(dm_->mu_);
    if (closed_) return nullptr;
    std::shared_ptr<FileDownloader> old;
    // Replaces the downloader only if the one that failed is still current. When another caller
    // has already renewed it, that newer one is returned instead. The move leaves currDowner_
    // null, which triggers the creation below.
    if (renew && (!failed || currDowner_.get() == failed)) old = std::move(currDowner_);
    if (!currDowner_) {
      currDowner_ = std::make_shared<FileDownloader>(self, ++dm_->downloaderID_, start);
      currDowner_->start(ctx);
    }
    if (old) old->Cancel();
    return currDowner_;
  });
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Fail(ErrRelayClosed());
  return *got;
}

base::Result<types::ReadCloserPtr> FileRanger::OpenRange(const base::ContextPtr& ctx, int64_t start, int64_t length) {
  if (start >= fileInfo_.TotalSize) return base::Fail("start exceeds file size");
  if (length <= 0) return base::Fail("length must be positive");
  // Checked before trimming to the file size, so an overlong request is refused even near the end
  // of the file.
  if (length > types::kChunkSize) return base::Fail("length exceeds chunk size");
  auto d = getDownloader(ctx, start, false);
  if (!d) return base::Fail(d.error());
  // With a size of 1000, start 900 and length 300, the length becomes 100.
  if (start + length > fileInfo_.TotalSize) length = fileInfo_.TotalSize - start;
  auto r = (*d)->OpenRange(ctx, start, length);
  log().Debugln("start=", start, "length=", length, "fileDowner.id=", (*d)->id(),
                "err=", r ? std::string() : r.error().Text());
  if (!r && (r.error().Is(ErrNotContinuous()) || r.error().Is(base::ErrCanceled()))) {
    // Keeps the failed downloader alive during the renewal, so its address can't be reused by a
    // new one and spoil the pointer comparison. There is one retry, and its result is final.
    auto failed = std::move(*d);
    d = getDownloader(ctx, start, true, failed.get());
    if (!d) return base::Fail(d.error());
    return (*d)->OpenRange(ctx, start, length);
  }
  return r;
}

base::Result<types::RemoteRange> FileRanger::OpenRangeRemote(const base::ContextPtr& ctx, int64_t start,
                                                             int64_t length) {
  if (start > rangeMax_) return base::Fail("range out of max");
  // With a limit of 500, start 400 and length 300 give 100 bytes. Start 500 leaves 0 and yields
  // EOF, while 501 is an error.
  length = std::min(length, rangeMax_ - start);
  if (length <= 0) return base::Fail(base::ErrEOF());
  return dm_->super().OpenRangeRemote(ctx, dm_->remoteClientID(), *path_, start, length);
}

base::Status FileRanger::Close() {
  auto self = shared_from_this();
  auto close = [this, self] {
    std::shared_ptr<FileDownloader> d;
    {
      std::lock_guard g(dm_->mu_);
      // From here on getDownloader returns ErrRelayClosed instead of making a new downloader.
      closed_ = true;
      auto it = dm_->rangers_.find(id_);
      if (it != dm_->rangers_.end() && it->second == self) dm_->rangers_.erase(it);
      d = std::move(currDowner_);
    }
    // Cancelled after the lock is released. A repeated run finds no entry and no downloader, so it
    // changes nothing.
    if (d) d->Cancel();
  };
  auto st = dm_->onWorker<bool>(dm_->RunContext(), [close](const base::ContextPtr&) {
    close();
    return true;
  });
  if (!st) {
    // The worker is gone: nothing else changes the bookkeeping now.
    close();
    return base::Fail(st.error());
  }
  return base::Ok();
}

}  // namespace quillora::chunkrelay::relay
