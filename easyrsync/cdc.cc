#include "easyrsync/cdc.h"

#include <fcntl.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fastcdc/fastcdc.h"
#include "lib/fs/filesystem.h"
#include "sdkbase/message/pool.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

// The cut never depends on the buffer's size; a larger one moves the bytes
// after the last cut to the front once per MiB instead of once per chunk
// or two.
constexpr uint64_t kCutBufferSize = 8 * fastcdc::kEngineMaxSize;

base::Result<std::unique_ptr<fastcdc::FastCDC>> EngineChunker(const base::ContextPtr& ctx) {
  return fastcdc::NewChunker(ctx, {fastcdc::WithChunksSize(fastcdc::kEngineMinSize, fastcdc::kEngineAvgSize,
                                                           fastcdc::kEngineMaxSize),
                                   fastcdc::WithBufferSize(kCutBufferSize)});
}

// Reads exactly 19 bytes within 60 seconds: the finish marker, or failErr.
Status ReadMarker(base::Conn& c, const base::Error& failErr) {
  if (auto s = c.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
  char m[kFinishMarker.size()];
  if (auto s = base::ReadFull(c, m); !s) return s;
  if (std::string_view(m, sizeof m) != kFinishMarker) return Fail(failErr);
  return Ok();
}

// Chunks cut on one task and hashed on several. A batch holds a run of
// chunks' bytes back to back; the cutter hands each batch to the hashers
// and, in cut order, to the caller, who waits for its digests.
constexpr size_t kBatchBytes = 2 << 20;
constexpr size_t kBatchesAhead = 4;
constexpr int kHashers = 3;
// Operations the sender's matching may have queued for the writer: at most
// this many chunks' literals (up to 160 KiB each) stay held meanwhile.
constexpr size_t kOpsAhead = 128;
// The most bytes that neighbouring literals joined by the writer carry.
constexpr size_t kJoinedLiteral = 1 << 20;

class batchBuffers;

struct chunkBatch {
  explicit chunkBatch(std::shared_ptr<batchBuffers> pool);
  ~chunkBatch();
  chunkBatch(const chunkBatch&) = delete;
  chunkBatch& operator=(const chunkBatch&) = delete;

  struct Piece {
    int64_t off = 0;
    int64_t len = 0;
    size_t at = 0;  // in data
    bool tail = false;
  };
  std::shared_ptr<batchBuffers> pool;
  std::string data;
  std::vector<Piece> pieces;
  std::vector<CdcStrong> sums;
  base::StopSignal hashed;

  void Hash() {
    sums.resize(pieces.size());
    for (size_t i = 0; i < pieces.size(); i++) sums[i] = StrongSum(bytes(i));
    hashed.Close();
  }
  std::string_view bytes(size_t i) const {
    return std::string_view(data).substr(pieces[i].at, static_cast<size_t>(pieces[i].len));
  }
};
using chunkBatchPtr = std::shared_ptr<chunkBatch>;

// The byte buffers of batches nobody holds any more, handed to the next
// batches: a fresh buffer for every 2 MiB would be grown by doubling and
// fault its pages in each time. A batch gives its buffer back when its last
// holder (the caller, a hasher, a queued literal) lets it go.
class batchBuffers {
 public:
  std::string Take() {
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        std::string s = std::move(spare_.back());
        spare_.pop_back();
        s.clear();
        return s;
      }
    }
    std::string s;
    s.reserve(kBatchBytes + fastcdc::kEngineMaxSize);
    return s;
  }
  void Give(std::string s) {
    std::lock_guard lk(mu_);
    spare_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> spare_;  // guarded by mu_
};

chunkBatch::chunkBatch(std::shared_ptr<batchBuffers> p) : pool(std::move(p)), data(pool->Take()) {}
chunkBatch::~chunkBatch() { pool->Give(std::move(data)); }

// Called in cut order with each chunk's offset, length, bytes (valid while
// hold is kept), digest, and whether it is the tail Finalize handed out.
using HashedChunk = std::function<Status(int64_t off, int64_t len, std::string_view bytes, const CdcStrong& sum,
                                         bool tail, const std::shared_ptr<const void>& hold)>;

// What hashedChunks ended with: the cutter's status (the split's, then
// Finalize's, with inTail telling which), or the handler's.
struct ChunkOutcome {
  Status cut = Ok();
  bool inTail = false;
  Status handler = Ok();
};

// Splits r with c and calls each for every chunk in order, the cutting and
// the hashing of later chunks running meanwhile on tasks of their own;
// every task is joined before it returns. With a limit, the cut stops with
// "wait next sig" after the chunk that reaches past it.
ChunkOutcome hashedChunks(const base::ContextPtr& ctx, fastcdc::FastCDC& c, base::Reader& r, int64_t limit,
                          const HashedChunk& each) {
  base::Queue<chunkBatchPtr> ordered(kBatchesAhead);
  // Never full: it holds only batches already in ordered or taken from it.
  base::Queue<chunkBatchPtr> work(kBatchesAhead + 2);
  ChunkOutcome out;
  auto buffers = std::make_shared<batchBuffers>();
  base::TaskGroup hashers;
  base::TaskGroup cutter;
  uint64_t watch = ctx->Done().OnClose([&] {
    ordered.Close();
    work.Close();
  });
  cutter.Go([&] {
    auto fresh = [&] { return std::make_shared<chunkBatch>(buffers); };
    auto batch = fresh();
    int started = 0;
    // A batch goes to the caller first, then to a hasher (or is hashed here
    // when it is the only one, or no hasher takes it any more).
    auto dispatch = [&](bool last) -> Status {
      chunkBatchPtr b = std::move(batch);
      batch = fresh();
      if (last && started == 0) {
        b->Hash();
        if (!ordered.Send(std::move(b))) return Fail(ErrContextDone());
        return Ok();
      }
      if (!ordered.Send(b)) return Fail(ErrContextDone());
      for (; started < kHashers; started++) {
        hashers.Go([&work] {
          while (auto next = work.Receive()) (*next)->Hash();
        });
      }
      if (!work.Send(b)) b->Hash();
      return Ok();
    };
    auto add = [&](int64_t off, int64_t len, std::string_view bytes, bool tail) -> Status {
      batch->pieces.push_back({off, len, batch->data.size(), tail});
      batch->data.append(bytes);
      if (batch->data.size() >= kBatchBytes) return dispatch(false);
      return Ok();
    };
    out.cut = c.split(r, [&](int64_t off, int64_t len, std::string_view bytes) -> Status {
      if (auto s = add(off, len, bytes, false); !s) return s;
      if (limit != 0 && off + len > limit) return Fail(ErrWaitNextSig());
      return Ok();
    });
    if (out.cut) {
      out.inTail = true;
      out.cut = c.Finalize([&](int64_t off, int64_t len, std::string_view bytes) { return add(off, len, bytes, true); });
    }
    if (!batch->pieces.empty()) {
      if (auto s = dispatch(true); !s && out.cut) out.cut = s;
    }
    ordered.Close();
    work.Close();
  });
  while (out.handler) {
    auto b = ordered.Receive();
    if (!b) break;
    (*b)->hashed.Wait();
    const chunkBatch& batch = **b;
    const std::shared_ptr<const void> hold = *b;
    for (size_t i = 0; i < batch.pieces.size() && out.handler; i++) {
      const auto& p = batch.pieces[i];
      out.handler = each(p.off, p.len, batch.bytes(i), batch.sums[i], p.tail, hold);
    }
  }
  // A handler that failed stops the cutter; what it queued is dropped.
  ordered.Close();
  work.Close();
  while (ordered.TryReceive()) {
  }
  cutter.Wait();
  hashers.Wait();
  ctx->Done().RemoveOnClose(watch);
  return out;
}

// Buffers for literalOps, handed back by the last operation holding one.
// Unlike a batch's string, a buffer is never zero-filled before it is read
// into.
class literalBuffers {
 public:
  std::unique_ptr<char[]> Take() {
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kBatchBytes]);
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lk(mu_);
    spare_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> spare_;  // guarded by mu_
};

struct literalBuffer {
  literalBuffer(std::shared_ptr<literalBuffers> p) : pool(std::move(p)), data(pool->Take()) {}
  ~literalBuffer() { pool->Give(std::move(data)); }
  literalBuffer(const literalBuffer&) = delete;
  literalBuffer& operator=(const literalBuffer&) = delete;
  std::shared_ptr<literalBuffers> pool;
  std::unique_ptr<char[]> data;
};

// The operations of a file when the destination has no signature at all:
// every byte is a literal, so the cut and the digests would go unused. The
// reader's bytes go straight into pooled buffers and leave as literals of
// the engine's average chunk size (the writer joins neighbours again). The
// receiver takes literals of any cut, so the wire is the same.
void literalOps(OpFeed& f, base::Reader& r) {
  auto pool = std::make_shared<literalBuffers>();
  const base::ContextPtr& ctx = f.Ctx();
  bool ended = false;
  while (!ended) {
    if (ctx->Done().Closed()) {
      f.SetErr(ContextErr(ctx));
      f.Close();
      return;
    }
    auto b = std::make_shared<literalBuffer>(pool);
    size_t n = 0;
    while (n < kBatchBytes) {
      auto got = r.Read(std::span<char>(b->data.get() + n, kBatchBytes - n));
      if (!got) {
        if (got.error().Is(base::ErrEOF())) {
          ended = true;
          break;
        }
        f.SetErr(got.error());
        f.Close();
        return;
      }
      if (*got == 0) {
        ended = true;
        break;
      }
      n += *got;
    }
    const std::shared_ptr<const void> hold = b;
    for (size_t off = 0; off < n; off += fastcdc::kEngineAvgSize) {
      const size_t len = std::min<size_t>(fastcdc::kEngineAvgSize, n - off);
      if (!f.Send(CdcOperation{0, 0, std::string_view(b->data.get() + off, len), hold})) {
        f.SetErr(ErrContextDone());
        f.Close();
        return;
      }
    }
  }
  f.Send(CdcOperation{cdcEndMark, 0, {}});
  f.Close();
}

// The next value of a feed, or nullopt once the feed's channel closed.
template <typename T>
std::optional<T> Next(Feed<T>& f) {
  return f.Chan().Receive();
}

}  // namespace

const base::Error& ErrWaitNextSig() {
  static const base::Error e("wait next sig");
  return e;
}
const base::Error& ErrWriteSigs() {
  static const base::Error e("writeSigs failed");
  return e;
}
const base::Error& ErrWriteOps() {
  static const base::Error e("writeOps failed");
  return e;
}

void EncodeSig(const CdcSignature& s, char* out) {
  PutI64(out, s.Start);
  PutI64(out + 8, s.End);
  std::memcpy(out + 16, s.Strong.data(), 32);
}

CdcSignature DecodeSig(const char* in) {
  CdcSignature s;
  s.Start = GetI64(in);
  s.End = GetI64(in + 8);
  std::memcpy(s.Strong.data(), in + 16, 32);
  return s;
}

void EncodeOp(const CdcOperation& op, char* out) {
  PutI64(out, op.Start);
  PutI64(out + 8, op.End);
  PutU32(out + 16, static_cast<uint32_t>(op.Data.size()));
}

CdcStrong StrongSum(std::string_view bytes) {
  CdcStrong s;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), s.data());
  return s;
}

base::Result<SigFeedPtr> cdcSignatures(const base::ContextPtr& ctx, base::Reader& r, int64_t base, int64_t limit) {
  auto feed = std::make_unique<SigFeed>(ctx, kChanCapacity);
  auto chunker = EngineChunker(feed->Ctx());
  if (!chunker) return Fail(chunker.error());
  SigFeed* f = feed.get();
  f->Go([f, &r, base, limit, c = std::shared_ptr<fastcdc::FastCDC>(std::move(*chunker))] {
    auto out = hashedChunks(f->Ctx(), *c, r, limit,
                            [&](int64_t off, int64_t len, std::string_view, const CdcStrong& sum, bool,
                                const std::shared_ptr<const void>&) -> Status {
                              if (!f->Send(CdcSignature{base + off, base + off + len, sum})) {
                                return Fail(ErrContextDone());
                              }
                              return Ok();
                            });
    if (!out.handler) {
      // The feed ended first.
      Log().Debugln("cdcSig at server, err=", out.handler.error().Text());
    } else if (!out.cut && !out.inTail) {
      Log().Debugln("cdcSig at server, err=", out.cut.error().Text());
    } else if (!out.cut) {
      Log().Debugln("cdcSig at server, err=", out.cut.error().Text());
      f->SetErr(out.cut.error());
    }
    f->Close();
  });
  return feed;
}

Status writeCdcSigs(const base::ContextPtr& ctx, SigFeed& sigs, std::span<char> buf, base::Conn& stream) {
  size_t n = 0;
  for (;;) {
    auto s = Next(sigs);
    if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
    if (!s || s->Start == cdcEndMark) break;
    if (s->Start == cdcFlushMark) continue;
    if (buf.size() - n < kSigRecordSize) {
      if (auto w = writeFull(stream, std::string_view(buf.data(), n)); !w) return w;
      n = 0;
    }
    EncodeSig(*s, buf.data() + n);
    n += kSigRecordSize;
  }
  if (n > 0) {
    if (auto w = writeFull(stream, std::string_view(buf.data(), n)); !w) return w;
  }
  char end[kSigRecordSize] = {};
  EncodeSig(CdcSignature{cdcEndMark, 0, {}}, end);
  if (auto w = writeFull(stream, std::string_view(end, sizeof end)); !w) return w;
  return ReadMarker(stream, ErrWriteSigs());
}

Status cdcServerSigs(const base::ContextPtr& ctx, base::Conn& stream, const rsyncReq& req, rsyncResp& resp,
                     std::span<char> buf, fs::FilePtr file) {
  if (!file) {
    if (auto s = writeResp(stream, resp, buf); !s) return s;
    char end[kSigRecordSize] = {};
    EncodeSig(CdcSignature{cdcEndMark, 0, {}}, end);
    if (auto w = writeFull(stream, std::string_view(end, sizeof end)); !w) return w;
    return ReadMarker(stream, ErrWriteSigs());
  }
  auto info = file->Stat();
  if (info && (*info)->IsDir()) {
    (void)file->Close();
    return Fail("is a directory");
  }
  auto size = file->Seek(0, fs::SeekEnd);
  if (!size) {
    (void)file->Close();
    return Fail(size.error());
  }
  Status result = Ok();
  if (*size == 0 || req.SigOffset < *size) {
    result = [&]() -> Status {
      if (auto s = writeResp(stream, resp, buf); !s) return s;
      if (auto s = file->Seek(req.SigOffset, fs::SeekStart); !s) return Fail(s.error());
      int64_t limit = req.AcceptSize + req.SigOffset < *size ? req.AcceptSize : *size;
      fileConn fc(*file);
      auto sigs = cdcSignatures(ctx, fc, req.SigOffset, limit);
      if (!sigs) return Fail(sigs.error());
      return writeCdcSigs(ctx, **sigs, buf, stream);
    }();
  }
  (void)file->Close();
  return result;
}

}  // namespace quillora::easyrsync

namespace quillora::easyrsync {

base::Result<int64_t> cdcSigRequest::doRequest(const base::ContextPtr& ctx, std::string& out, int64_t offset,
                                               int64_t size) {
  auto stream = factory_.OpenStream(ctx);
  if (!stream) return base::Fail(stream.error());
  base::ConnPtr c = *stream;
  // A fetch that outlives its transfer ends with the stream.
  uint64_t watch = ctx->Done().OnClose([c] { (void)c->Close(); });
  sdkbase::message::Buffer pb = sdkbase::message::Get4096();
  auto result = [&]() -> base::Result<int64_t> {
    rsyncReq req;
    req.Version = std::string(kRsyncVersion);
    req.Command = std::string(kCmdCdcSigs);
    req.Dest = dest_;
    req.SigOffset = offset;
    req.AcceptSize = size;
    if (auto s = writeMsg(*c, req, pb.span()); !s) return base::Fail(s.error());
    rsyncResp resp;
    if (auto s = readMsgTimeout(*c, resp, pb.span(), kMsgTimeoutSeconds); !s) return base::Fail(s.error());
    if (!resp.Err.empty()) return base::Fail(resp.Err);
    int64_t last = 0;
    char rec[kSigRecordSize];
    for (;;) {
      if (auto s = c->SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return base::Fail(s.error());
      if (auto s = base::ReadFull(*c, rec); !s) return base::Fail(s.error());
      int64_t start = GetI64(rec);
      if (start == cdcEndMark) {
        if (auto s = c->SetWriteDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return base::Fail(s.error());
        if (auto w = c->Write(kFinishMarker); !w) return base::Fail(w.error());
        return last;
      }
      if (start == cdcFlushMark) continue;
      out.append(rec, sizeof rec);
      last = GetI64(rec + 8);
    }
  }();
  ctx->Done().RemoveOnClose(watch);
  (void)c->Close();
  sdkbase::message::Put(std::move(pb));
  return result;
}

SigFeedPtr cdcSigRequest::GetSigs(const base::ContextPtr& ctx, int64_t start) {
  auto feed = std::make_unique<SigFeed>(ctx, kChanCapacity);
  SigFeed* f = feed.get();
  if (start >= destFileSize_) {
    // Nothing of the destination from there on: no request, an empty list.
    f->Close();
    return feed;
  }
  f->Go([this, f, start] {
    const base::ContextPtr& fctx = f->Ctx();
    std::string bufs[2];
    // One result per buffer: the End of its last signature, 0 on failure.
    base::Queue<int64_t> results0(1), results1(1);
    base::Queue<int64_t>* results[2] = {&results0, &results1};
    base::TaskGroup fetches;
    uint64_t watch = fctx->Done().OnClose([&] {
      results0.Close();
      results1.Close();
    });
    auto fetch = [&](int i, int64_t off) {
      fetches.Go([&, i, off] {
        auto r = doRequest(fctx, bufs[i], off, sectionSize_);
        if (!r) Log().Warnln("GetSigs failed, err=", r.error().Text());
        results[i]->TrySend(r ? *r : 0);
      });
    };
    fetch(0, start);
    int i = 0;
    for (;;) {
      auto r = results[i]->Receive();
      if (!r || fctx->Done().Closed()) break;
      if (*r == 0 || bufs[i].empty()) break;
      int j = 1 - i;
      if (*r < destFileSize_) {
        bufs[j].clear();
        fetch(j, *r);
      }
      bool stopped = false;
      for (size_t off = 0; off + kSigRecordSize <= bufs[i].size(); off += kSigRecordSize) {
        if (!f->Send(DecodeSig(bufs[i].data() + off))) {
          stopped = true;
          break;
        }
      }
      if (stopped || !(*r < destFileSize_)) break;
      i = j;
    }
    f->Close();
    // A fetch still running stops with the feed's context (its stream is
    // closed), so joining it here is bounded.
    results0.Close();
    results1.Close();
    fetches.Wait();
    fctx->Done().RemoveOnClose(watch);
  });
  return feed;
}

bool cdcBlockSectionMap::load(std::initializer_list<int> slots) {
  int64_t sum = 0;
  while (sum < sectionSize) {
    auto s = bc->Chan().Receive();
    if (ctx->Done().Closed()) return false;
    if (!s) {
      eof = true;
      return true;
    }
    if (s->Start == cdcFlushMark) continue;
    if (s->Start == cdcEndMark) {
      eof = true;
      return true;
    }
    for (int k : slots) {
      cdcMap& m = bm[k];
      m.m[s->Strong] = *s;
      m.end = s->End;
      if (m.start == -1) m.start = s->Start;
    }
    sum += s->End - s->Start;
  }
  return true;
}

base::Result<std::unique_ptr<cdcBlockSectionMap>> newCdcSectionMap(const base::ContextPtr& ctx, int64_t sectionSize,
                                                                   int64_t start, CdcSignatureFactory& source) {
  std::unique_ptr<cdcBlockSectionMap> w(new cdcBlockSectionMap());
  w->ctx = ctx;
  w->sectionSize = sectionSize;
  w->bc = source.GetSigs(ctx, start);
  if (!w->load({0}) || !w->load({0, 1}) || !w->load({0, 1, 2})) return base::Fail(ErrContextDone());
  return w;
}

bool cdcBlockSectionMap::Empty() const {
  if (!eof) return false;
  for (const cdcMap& m : bm) {
    if (!m.m.empty()) return false;
  }
  return true;
}

std::optional<CdcSignature> cdcBlockSectionMap::Get(int64_t pos, const CdcStrong& digest) {
  auto lookup = [&]() -> std::optional<CdcSignature> {
    const cdcMap& m = bm[curr];
    auto it = m.m.find(digest);
    if (it == m.m.end()) return std::nullopt;
    return it->second;
  };
  // Once the list has ended the current slot keeps what is left: lookups go
  // on against it.
  if (eof) return lookup();
  if (pos < bm[curr].start) Log().Warnln(fmt::format("offset error offset={} start={}", pos, bm[curr].start));
  if (pos < bm[curr].end) return lookup();
  bm[(curr + 4) % 5].clear();
  bm[curr].clear();
  curr = (curr + 1) % 5;
  if (!load({curr, (curr + 1) % 5, (curr + 2) % 5})) return std::nullopt;
  return lookup();
}

std::pair<int64_t, base::Status> writeCdcOps(const base::ContextPtr& ctx, OpFeed& ops, int64_t start,
                                             std::span<char> buf, base::Conn& stream, cdcOpsJob* job) {
  int64_t total = start, pos = start;
  size_t n = 0;
  std::optional<CdcOperation> pending;
  for (;;) {
    std::optional<CdcOperation> op;
    if (pending) {
      op = std::move(pending);
      pending.reset();
    } else {
      op = ops.Chan().Receive();
    }
    if (ctx->Done().Closed()) return {total, base::Fail(ContextErr(ctx))};
    if (!op) {
      // The producer ended without the end mark: it failed, and the
      // receiver must not complete the file.
      return {total, base::Fail(ops.Err().value_or(ErrContextDone()))};
    }
    if (op->Start == cdcEndMark) break;
    if (op->Start == cdcFlushMark) continue;
    // Literals already queued that lie back to back in one buffer leave as
    // one: the same bytes with fewer records and writes on both sides.
    while (!op->Data.empty() && op->Data.size() < kJoinedLiteral) {
      auto next = ops.Chan().TryReceive();
      if (!next) break;
      if (next->Data.empty() || next->Hold != op->Hold || next->Data.data() != op->Data.data() + op->Data.size() ||
          op->Data.size() + next->Data.size() > kJoinedLiteral) {
        pending = std::move(next);
        break;
      }
      op->Data = std::string_view(op->Data.data(), op->Data.size() + next->Data.size());
    }
    int64_t add = op->Data.empty() ? op->End - op->Start : static_cast<int64_t>(op->Data.size());
    total += add;
    if (job) {
      job->AddWritten(add);
      pos = op->Data.empty() ? op->End : pos + add;
      job->UpdateProgress(pos * 99 / (job->TotalSize() + 1));
    }
    if (buf.size() - n < kOpRecordSize) {
      if (auto w = writeFull(stream, std::string_view(buf.data(), n)); !w) return {total, w};
      n = 0;
    }
    EncodeOp(*op, buf.data() + n);
    n += kOpRecordSize;
    if (!op->Data.empty()) {
      if (auto w = writeFull(stream, std::string_view(buf.data(), n)); !w) return {total, w};
      n = 0;
      if (auto w = writeFull(stream, op->Data); !w) return {total, w};
    }
  }
  if (n > 0) {
    if (auto w = writeFull(stream, std::string_view(buf.data(), n)); !w) return {total, w};
  }
  char end[kOpRecordSize];
  EncodeOp(CdcOperation{cdcEndMark, 0, {}}, end);
  if (auto w = writeFull(stream, std::string_view(end, sizeof end)); !w) return {total, w};
  if (job) return {total, base::Ok()};
  if (auto s = ReadMarker(stream, ErrWriteOps()); !s) return {total, s};
  return {total, base::Ok()};
}

base::Result<OpFeedPtr> cdcSyncClient(const base::ContextPtr& ctx, base::Reader& r, int64_t start,
                                      CdcSignatureFactory& source, int64_t sectionSize) {
  auto window = newCdcSectionMap(ctx, sectionSize, start, source);
  if (!window) return base::Fail(window.error());
  // Operations queue up ahead of the writer (a literal holds its batch):
  // a hand-off per chunk would switch tasks some 16,000 times per GiB.
  auto feed = std::make_unique<OpFeed>(ctx, kOpsAhead);
  if ((*window)->Empty()) {
    OpFeed* f = feed.get();
    f->Go([f, &r] { literalOps(*f, r); });
    return feed;
  }
  auto chunker = EngineChunker(feed->Ctx());
  if (!chunker) return base::Fail(chunker.error());
  OpFeed* f = feed.get();
  f->Go([f, &r, start, w = std::shared_ptr<cdcBlockSectionMap>(std::move(*window)),
         c = std::shared_ptr<fastcdc::FastCDC>(std::move(*chunker))] {
    auto out = hashedChunks(
        f->Ctx(), *c, r, 0,
        [&](int64_t off, int64_t len, std::string_view bytes, const CdcStrong& sum, bool,
            const std::shared_ptr<const void>& hold) -> base::Status {
          if (len == 0) return base::Ok();
          auto sig = w->Get(start + off, sum);
          if (sig) {
            if (!f->Send(CdcOperation{sig->Start, sig->End, {}, nullptr})) return base::Fail(ErrContextDone());
            return base::Ok();
          }
          if (!f->Send(CdcOperation{0, 0, bytes, hold})) return base::Fail(ErrContextDone());
          return base::Ok();
        });
    base::Status st = !out.handler ? out.handler : out.cut;
    if (!st) {
      f->SetErr(st.error());
      f->Close();
      return;
    }
    f->Send(CdcOperation{cdcEndMark, 0, {}});
    f->Close();
  });
  return feed;
}

}  // namespace quillora::easyrsync
