#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "chunkrelay/relay/relay.h"
#include "chunkrelay/relay/relaylog.h"
#include "chunkrelay/relay/sealing.h"

namespace quillora::chunkrelay::relay {

namespace {

constexpr base::Duration kQuietBeforeAsking = std::chrono::seconds(10);
constexpr base::Duration kFetchPause = std::chrono::seconds(1);
constexpr int kFetchAttempts = 3;
constexpr std::array<base::Duration, 3> kDownloaderPauses = {std::chrono::seconds(2), std::chrono::seconds(3),
                                                          std::chrono::seconds(4)};

// The fetchers' shared buffers, one sealed block each, reused.
class bufferPool {
 public:
  std::vector<char> Get() {
    std::lock_guard g(mu_);
    if (free_.empty()) return std::vector<char>(kSealedBlock);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::vector<char> b) {
    std::lock_guard g(mu_);
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<char>> free_;  // guarded by mu_
};

bufferPool& pool() {
  static bufferPool* p = new bufferPool;
  return *p;
}

}  // namespace

FileDownloader::FileDownloader(std::shared_ptr<FileRanger> ranger, uint32_t id, int64_t start)
    : ranger_(std::move(ranger)),
      dm_(ranger_->dm()),
      id_(id),
      sealKey_(NewSealKey()),
      // A read may begin one chunk before the first read's: the host reads
      // a range ahead, and the range before it may reach a downloader made
      // for the one ahead.
      st_{ChunkerBalance(start, ranger_->rangeMax()), std::max<int64_t>(0, types::ChunkOf(start) - 1),
          types::ChunkOf(start)} {
  fileKey_ = FileSealKey(sealKey_, ranger_->fileInfo()).value_or("");
}

FileDownloader::~FileDownloader() {
  if (cancel_) cancel_();
}

void FileDownloader::start(const base::ContextPtr& ctx) {
  started_.Do([&] {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx ? ctx : base::Background());
    auto self = shared_from_this();
    dm_->Go([self] { self->loop(); });
    dm_->Go([self] { self->fetchLoop(); });
  });
}

void FileDownloader::Cancel() {
  if (cancel_) cancel_();
}

base::Result<std::string> FileDownloader::chunkKey(int64_t chunk) const {
  return types::ChunkKey({ranger_->id(), id_, ranger_->tick()}, chunk, ranger_->path().Name(),
                         ranger_->fileInfo().Hash1);
}

// ---- the loop

void FileDownloader::loop() {
  log().Debugln("fileDowner", id_, "started");
  for (;;) {
    auto item = mailbox_.Receive(*ctx_);
    // Nothing waits for an answer once the downloader ended, and work done
    // then could undo what its close relies on (a read passing the chunk
    // of a fetch the fetcher never took would forget that fetch).
    if (!item || ctx_->Done().Closed()) break;
    bool stop = false;
    std::visit(overloaded{
                   [&](FuncRequest& fn) { fn(ctx_); },
                   [&](UploaderMessage& m) {
                     st_.dataFetchTime = dm_->clock().Now();
                     handleUploader(m);
                   },
                   [&](std::shared_ptr<FetchRequest>& r) {
                     if (auto s = handleFetch(*r); !s) stop = true;
                   },
                   [&](RangeRequest& r) {
                     r.reply->TrySend(buildReaders(r.start, r.length));
                     r.reply->Close();
                   },
                   [&](Speed& s) { st_.normalSpeed = s.v; },
               },
               *item);
    if (stop) break;
  }
  closeLoop();
}

void FileDownloader::closeLoop() {
  log().Debugln("fileDowner closed", id_);
  cancel_();
  // Relay chunks that were never fetched may have been uploaded: their
  // objects go, and so do those reported but passed by the reads.
  std::set<int64_t> unfetched;
  if (fetching_) {
    fetching_->cancel();
    // The fetch handed out last: the fetcher, ending with this loop, may
    // have stopped waiting before it came, and then never removes it.
    unfetched.insert(fetching_->chunk->chunkID);
    fetching_.reset();
  }
  while (ChunkerPtr c = st_.chunks.PopHead()) {
    if (c->appender) {
      (void)c->appender->Close();  // a temporary chunk file: nothing to keep
      c->appender.reset();
    } else if (c->assignTo == kRelay) {
      unfetched.insert(c->chunkID);
    }
  }
  for (int64_t v : st_.uploadedChunks.GetDatas()) unfetched.insert(v);
  for (int64_t n : unfetched) {
    if (auto key = chunkKey(n)) {
      if (auto st = dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true); !st) {
        log().Debugln("removeFromStorage", *key, "err=", st.error().Text());
      }
    }
  }
}

std::array<int64_t, 2> FileDownloader::getSpeeds() {
  log().Debugln("normalSpeed=", st_.normalSpeed, "downloadSpeed=", st_.downloadSpeed, "uploadSpeed=", st_.uploadSpeed);
  int64_t relay = st_.downloadSpeed;
  if (st_.uploadSpeed > 0 && st_.uploadSpeed < st_.downloadSpeed) relay = st_.uploadSpeed;
  int64_t direct = st_.normalSpeed;
  if (direct == 0 || relay == 0) direct = relay = 1048576;
  return {direct, relay};
}

base::Status FileDownloader::syncFunc(const base::ContextPtr& ctx, FuncRequest fn) {
  LinkedContext l(ctx, ctx_);
  auto st = mailbox_.Send(Item(std::move(fn)), *l.ctx);
  if (!st && ctx_->Done().Closed()) return base::Fail(ctx_->Err().value_or(base::ErrCanceled()));
  return st;
}

base::Status FileDownloader::Inspect(const base::ContextPtr& ctx, std::function<void(State&)> fn) {
  auto done = std::make_shared<base::Queue<int>>(1);
  auto st = syncFunc(ctx, [this, fn = std::move(fn), done](const base::ContextPtr&) {
    fn(st_);
    done->TrySend(1);
  });
  if (!st) return st;
  auto r = done->Receive(*ctx_);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<types::ReadCloserPtr> FileDownloader::OpenRange(const base::ContextPtr& ctx, int64_t start,
                                                             int64_t length) {
  auto reply = std::make_shared<base::Queue<std::shared_ptr<RangeAnswer>>>(1);
  if (auto st = mailbox_.Send(RangeRequest{start, length, reply}, *ctx_); !st) return base::Fail(st.error());
  LinkedContext l(ctx, ctx_);
  auto got = reply->Receive(*l.ctx);
  if (!got) {
    if (ctx_->Done().Closed()) return base::Fail(ctx_->Err().value_or(base::ErrCanceled()));
    return base::Fail(got.error());
  }
  auto& ans = **got;
  if (ans.err) return base::Fail(*ans.err);
  if (ans.readers.size() == 1) return std::move(ans.readers[0]);
  return std::make_unique<RangeListReader>(std::move(ans.readers));
}

base::Result<types::ReadCloserPtr> FileDownloader::directReader(int64_t offset, int64_t length) {
  auto r = ranger_->OpenRangeRemote(ctx_, offset, length);
  if (!r) return base::Fail(r.error());
  std::weak_ptr<FileDownloader> w = weak_from_this();
  return std::make_unique<NormalReader>(std::move(r->reader), dm_->clock(), [w](int64_t v) {
    if (auto self = w.lock()) (void)self->mailbox_.Send(Speed{v}, *self->ctx_);  // dropped once it ended
  });
}

base::Result<types::ReadCloserPtr> FileDownloader::headTailReader(const ChunkerPtr& c, int64_t a, int64_t b) {
  AppenderPtr hold = c->appender->OpenNew();
  auto [saved, closed] = hold->getReverseSaved();
  if (!closed && saved == 0) {
    log().Debugln("all saved, chunk=", c->chunkID);
    return std::make_unique<HeadTailReader>(a, b - a, nullptr, std::move(hold));
  }
  auto r = ranger_->OpenRangeRemote(ctx_, c->from + a, b - a);
  if (!r) {
    (void)hold->Close();
    return base::Fail(r.error());
  }
  if (closed) {
    (void)hold->Close();
    return std::move(r->reader);
  }
  return std::make_unique<HeadTailReader>(a, b - a, std::move(r->reader), std::move(hold));
}

std::shared_ptr<FileDownloader::RangeAnswer> FileDownloader::buildReaders(int64_t start, int64_t length) {
  auto ans = std::make_shared<RangeAnswer>();
  const int64_t d = start / types::kChunkSize;
  // The chunk after the highest one read continues the reads, whether or
  // not the window has placed it yet: a range asked for ahead may come
  // before the one it follows.
  const int64_t top = std::max(st_.maxChunkID + 1, st_.chunks.assignFrom());
  if (d < st_.minChunkID || d > top) {
    log().Debugln("chunkIdx0=", d, "minChunkID=", st_.minChunkID, "maxChunkID0=", st_.maxChunkID, "maxChunkID=", top);
    ans->err = ErrNotContinuous();
    return ans;
  }
  const int64_t c = start % types::kChunkSize;
  const bool two = length > types::kChunkSize - c;
  raiseMaxChunk(two ? d + 1 : d);
  SpeedSource speeds = [this] { return getSpeeds(); };
  auto pick = [&](int64_t n, bool& rebalanced) {
    auto [ch, rb] = st_.chunks.readChunk(n, speeds);
    rebalanced = rebalanced || rb;
    if (!ch) {
      ch = std::make_shared<Chunker>();
      ch->chunkID = n;
      ch->from = types::ChunkStart(n);
    }
    return ch;
  };
  bool rebalanced = false;
  ChunkerPtr c0 = pick(d, rebalanced);
  ChunkerPtr c1 = two ? pick(d + 1, rebalanced) : nullptr;
  auto part = [&](const ChunkerPtr& ch, int64_t a, int64_t b) {
    if (ch->appender) return headTailReader(ch, a, b);
    return directReader(ch->from + a, b - a);
  };
  std::optional<base::Error> err;
  if (two && !c0->appender && !c1->appender) {
    auto r = directReader(start, length);
    if (r) {
      ans->readers.push_back(std::move(*r));
    } else {
      err = r.error();
    }
  } else {
    auto r0 = part(c0, c, two ? types::kChunkSize : c + length);
    if (r0) {
      ans->readers.push_back(std::move(*r0));
      if (two) {
        auto r1 = part(c1, 0, c + length - types::kChunkSize);
        if (r1) {
          ans->readers.push_back(std::move(*r1));
        } else {
          err = r1.error();
        }
      }
    } else {
      err = r0.error();
    }
  }
  if (err) {
    for (auto& r : ans->readers) (void)r->Close();  // never handed out
    ans->readers.clear();
    ans->err = *err;
  } else {
    cancelChunksBefore(d - 1);
  }
  if (rebalanced) wakeFetcher();
  return ans;
}

void FileDownloader::raiseMaxChunk(int64_t f) {
  if (f <= st_.maxChunkID) return;
  st_.maxChunkID = f;
  auto now = dm_->clock().Now();
  if (st_.uploadedMax < f && now - st_.dataFetchTime > kQuietBeforeAsking && !st_.requesting) {
    st_.dataFetchTime = now;
    sendMessage();
  }
}

void FileDownloader::cancelChunksBefore(int64_t n) {
  while (ChunkerPtr h = st_.chunks.Head()) {
    if (h->chunkID >= n) break;
    CancelChunk(st_.chunks.PopHead());
  }
  st_.minChunkID = n;
}

void FileDownloader::CancelChunk(const ChunkerPtr& c) {
  if (fetching_ && fetching_->chunk == c) {
    fetching_->cancel();
    fetching_.reset();
  }
  if (c->appender) {
    (void)c->appender->Close();  // the chunker's hold; readers keep theirs
    c->appender.reset();
  }
}

// ---- messages with the sender

DataFromDownloader FileDownloader::buildMessage(uint32_t id, int64_t pendingFrom, int64_t readDone) {
  DataFromDownloader m;
  m.RequestID = id;
  m.DoneFrom = st_.uploadedMax;
  m.ReadDone = readDone;
  m.FileInfo = ranger_->fileInfo();
  m.NewCreated = st_.firstReq;
  m.SealKey = sealKey_;
  st_.firstReq = false;
  // A chunk whose fetch began (it has a chunk file) is not wanted again: an
  // uploader made afresh would otherwise store it once more for nothing.
  for (const ChunkerPtr& c : st_.chunks.All()) {
    if (c->assignTo == kRelay && !c->appender && c->chunkID > pendingFrom && c->chunkID > readDone) {
      m.PendingChunks.push_back(c->chunkID);
    }
  }
  // Done once every chunk of the range is assigned and none is left for
  // the bucket.
  m.Finished = st_.chunks.assignFrom() >= st_.chunks.assignTotal() && m.PendingChunks.empty();
  return m;
}

void FileDownloader::sendMessage() {
  if (st_.requesting) return;
  st_.requesting = true;
  DataFromDownloader msg = buildMessage(dm_->nextRequestID(), 0, st_.maxChunkID);
  auto self = shared_from_this();
  dm_->Go([self, msg = std::move(msg)] {
    DownloaderUnique u{self->ranger_->id(), self->id_, self->ranger_->tick()};
    DataFromUploader answer;
    std::optional<base::Error> last;
    bool got = false;
    for (int attempt = 0; attempt < 3 && !got; ++attempt) {
      auto r = self->dm_->super().RequestToUploader(self->ctx_, self->dm_->remoteClientID(), self->ranger_->path(), u,
                                                    msg);
      if (r) {
        answer = std::move(*r);
        got = true;
        break;
      }
      last = r.error();
      if (!SleepFor(self->dm_->clock(), kDownloaderPauses[attempt], *self->ctx_)) return;
    }
    if (!got) answer.ErrStr = last ? last->Text() : "request failed";
    (void)self->mailbox_.Send(UploaderMessage{std::move(answer), nullptr}, *self->ctx_);  // dropped once it ended
  });
}

void FileDownloader::handleUploader(UploaderMessage& m) {
  log().Debugln("fileDowner.id=", id_, "fromUploader=\n" + types::ToJson(m.msg));
  // Only the file's whole chunks can travel through the bucket.
  const int64_t whole = ranger_->fileInfo().TotalSize / types::kChunkSize;
  bool arrived = false;
  int64_t last = -1;
  std::vector<int64_t> late;
  for (int64_t v : m.msg.Dones) {
    if (v < 0 || v >= whole) continue;
    last = v;
    if (v > st_.uploadedMax && st_.uploadedChunks.Enqueue(v)) {
      arrived = true;
    } else {
      late.push_back(v);
    }
  }
  if (last >= 0) st_.uploadedMax = std::max(st_.uploadedMax, last);
  for (int64_t v : late) arrived |= takeLateReport(v);
  if (m.msg.UploadSpeed > 0) st_.uploadSpeed = m.msg.UploadSpeed;
  if (m.reply) {
    m.reply->TrySend(buildMessage(m.msg.RequestID, m.msg.PendingFrom, st_.maxChunkID));
  } else {
    st_.requesting = false;
  }
  if (arrived) wakeFetcher();
}

bool FileDownloader::takeLateReport(int64_t v) {
  // A report the queue did not take: a resend, one that came after a later
  // chunk's, or one past a full queue. The sender leaves reported objects to
  // us, so one that no fetch will take would stay in the bucket: it goes now,
  // unless its chunk is queued, being fetched, not yet placed, or still waits
  // for the bucket and the queue has room for it. A chunk left out of a full
  // queue is read directly; its object would outlive the reads passing it.
  for (int64_t q : st_.uploadedChunks.GetDatas()) {
    if (q == v) return false;
  }
  if (fetching_ && fetching_->chunk && fetching_->chunk->chunkID == v) return false;
  ChunkerPtr c = st_.chunks.Find(v);
  if (c && c->assignTo == kRelay && !c->appender && st_.uploadedChunks.Enqueue(v)) return true;
  if (!c) {
    ChunkerPtr head = st_.chunks.Head();
    if (v >= (head ? head->chunkID : st_.chunks.assignFrom())) return false;
  }
  if (auto key = chunkKey(v)) {
    if (auto st = dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true); !st) {
      log().Debugln("removeFromStorage", *key, "err=", st.error().Text());
    }
  }
  return false;
}

base::Result<DataFromDownloader> FileDownloader::responseRemote(const base::ContextPtr& ctx,
                                                                const DataFromUploader& msg) {
  auto reply = std::make_shared<base::Queue<DataFromDownloader>>(1);
  {
    LinkedContext l(ctx, ctx_);
    if (auto st = mailbox_.Send(UploaderMessage{msg, reply}, *l.ctx); !st) {
      if (ctx_->Done().Closed()) return base::Fail(ctx_->Err().value_or(base::ErrCanceled()));
      return base::Fail(st.error());
    }
  }
  auto r = reply->Receive(*ctx_);
  if (!r) return base::Fail(r.error());
  return std::move(*r);
}

// ---- the fetcher

base::Status FileDownloader::handleFetch(FetchRequest& req) {
  // The fetcher asks again only once its last fetch, and that fetch's
  // removal, are over.
  fetching_.reset();
  if (req.downloadSpeed > 0) st_.downloadSpeed = req.downloadSpeed;
  ChunkerPtr found;
  int64_t a = -1;
  while (!st_.uploadedChunks.IsEmpty()) {
    a = st_.uploadedChunks.Head().first;
    log().Debugln("fetch chunkID=", a);
    found = st_.chunks.Find(a);
    if (found && found->assignTo == kRelay) break;
    // A chunk the reads have passed (or that went back to direct reading)
    // would hold up every later one: its object goes instead.
    ChunkerPtr head = st_.chunks.Head();
    int64_t lowest = head ? head->chunkID : st_.chunks.assignFrom();
    if (!found && a >= lowest) break;
    found.reset();
    st_.uploadedChunks.Dequeue();
    if (auto key = chunkKey(a)) (void)dm_->super().RemoveFromStorage(dm_->RunContext(), *key, true);
  }
  if (req.lastChunkID > 0) st_.lastFetchedChunk = req.lastChunkID;
  auto ans = std::make_shared<FetchAnswer>();
  if (found) {
    if (!found->appender) {
      auto f = dm_->super().CreateTempFile(ctx_, a);
      if (!f) {
        log().Debugln("createTempFile err=", f.error().Text(), "chunkID=", a);
        return base::Fail(f.error());
      }
      found->appender = std::make_shared<ChunkAppender>(std::move(*f));
    }
    auto key = chunkKey(a);
    if (!key) return base::Fail(key.error());
    std::tie(ans->ctx, ans->cancel) = base::WithCancel(ctx_);
    ans->chunk = found;
    ans->chunkKey = *key;
    ans->appender = found->appender->OpenNew();
    st_.uploadedChunks.Dequeue();
    fetching_ = ans;
  } else {
    ans->wait = true;
    ans->finished = st_.lastFetchedChunk == st_.chunks.assignTotal();
  }
  req.reply.TrySend(ans);
  if (st_.uploadedChunks.IsEmpty()) sendMessage();
  return base::Ok();
}

void FileDownloader::fetchLoop() {
  log().Debugln("fetcher", id_, "started");
  std::vector<char> buf = pool().Get();
  auto req = std::make_shared<FetchRequest>();
  for (;;) {
    if (!mailbox_.Send(req, *ctx_)) break;
    auto got = req->reply.Receive(*ctx_);
    if (!got) break;
    FetchAnswerPtr ans = std::move(*got);
    auto st = processAnswer(*req, *ans, buf);
    if (ans->chunk) {
      // The fetch's hold goes whatever the outcome; so does the object.
      (void)ans->appender->Close();
      ans->appender.reset();
      if (auto r = dm_->super().RemoveFromStorage(dm_->RunContext(), ans->chunkKey, true); !r) {
        log().Debugln("removeFromStorage", ans->chunkKey, "err=", r.error().Text());
      }
    }
    if (!st) break;
  }
  pool().Put(std::move(buf));
}

base::Status FileDownloader::processAnswer(FetchRequest& req, const FetchAnswer& ans, std::span<char> buf) {
  log().Debugln("finished=", ans.finished, "wait=", ans.wait, "chunkID=", ans.chunk ? ans.chunk->chunkID : -1,
                "chunkKey=", ans.chunkKey);
  if (ans.finished) return base::Fail(ErrUnexpectedlyClosed());
  if (ans.wait) {
    auto r = hasUploadedChunks_.Receive(*ctx_);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  bool giveUp = true;
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (ans.ctx->Done().Closed()) {
      req.lastChunkID = -1;
      return base::Ok();
    }
    Fetched f = downloadChunk(ans, buf);
    auto [saved, closed] = ans.appender->getReverseSaved();
    log().Debugln("downloadChunk id=", id_, "chunkKey=", ans.chunkKey, "speed=", f.speed,
                  "err=", f.status ? std::string() : f.status.error().Text(), "reversed=", saved, "closed=", closed);
    if (f.status) {
      req.downloadSpeed = f.speed;
      req.lastChunkID = ans.chunk->chunkID;
      return base::Ok();
    }
    if (f.status.error().Is(base::ErrCanceled()) || ans.ctx->Done().Closed()) {
      req.lastChunkID = -1;
      return base::Ok();
    }
    // A closed chunk file will not reopen, and a block that does not open
    // will not open on the next try either.
    if (f.status.error().Is(ErrUnexpectedlyClosed()) || f.status.error().Is(ErrSealBroken())) break;
    if (auto s = SleepFor(dm_->clock(), kFetchPause, *ctx_); !s) {
      giveUp = false;
      break;
    }
  }
  if (giveUp) {
    ChunkerPtr chunk = ans.chunk;
    (void)syncFunc(ctx_, [chunk](const base::ContextPtr&) {
      chunk->assignTo = kDirect;
      if (chunk->appender) {
        (void)chunk->appender->Close();
        chunk->appender.reset();
      }
    });
  }
  req.lastChunkID = -1;
  return base::Fail(ErrUnexpectedlyClosed());
}

FileDownloader::Fetched FileDownloader::downloadChunk(const FetchAnswer& ans, std::span<char> buf) {
  Fetched out;
  if (static_cast<int64_t>(buf.size()) != kSealedBlock) {
    out.status = base::Fail(fmt::format("buffer size must be {}", kSealedBlock));
    return out;
  }
  auto body = dm_->super().DownloadFromStorage(ans.ctx, ans.chunkKey);
  if (!body) {
    out.status = base::Fail(body.error());
    return out;
  }
  auto t0 = dm_->clock().Now();
  ReceiveResult r = ReceiveSealed(*ans.ctx, buf, **body, *ans.appender, fileKey_, ans.chunk->chunkID);
  (void)(*body)->Close();  // a read body: everything needed was read
  out.speed = r.written < 102400 ? 0 : SpeedOf(r.written, dm_->clock().Since(t0));
  out.status = r.status;
  return out;
}

}  // namespace quillora::chunkrelay::relay
