/*
 * Rebuilds a listing on the client from ranges of its previous copy and literal bytes, and holds
 * the serving side that produces them. Once the signatures are out, two client tasks work in a
 * chain: one applies the operations into RebuildPipe, the other splits the pipe's bytes into
 * records for the writer and the TranFiQueue. The finish marker enters the pipe only after the
 * server's end record, which is how a reader tells a complete rebuild from a broken one.
 * SyncPathRequest owns the queue, the pipe and both tasks, and joins the tasks before any of these
 * go away.
 */
#include "easyrsync/syncpath.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "easyrsync/compress.h"
#include "easyrsync/wire.h"
#include "fastcdc/fastcdc.h"
#include "sdkbase/message/objstream.h"
#include "sdkbase/message/pool.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;
namespace msg = sdkbase::message;

// The wait for the first operation is set apart from later ones, because the server reads the
// whole signature list and starts chunking before it sends any operation.
constexpr int kFirstOpSeconds = 120;
constexpr size_t kMaxRecord = 65536;

// A 4,096-byte buffer of the shared pools for the life of a scope.
struct PoolBuf {
  msg::Buffer b = msg::Get4096();
  ~PoolBuf() { msg::Put(std::move(b)); }
  std::span<char> span() { return b.span(); }
};

// Gathers small records into blocks of kWriteBlock. There is no flush on destruction, so the owner
// has to call Flush or the last partial block is lost.
class BufferedWriter final : public base::Writer {
 public:
  explicit BufferedWriter(base::Writer& w) : w_(w) { buf_.reserve(kWriteBlock); }
  base::Result<size_t> Write(std::string_view d) override {
    if (buf_.size() + d.size() > kWriteBlock) {
      if (auto s = Flush(); !s) return Fail(s.error());
    }
    // A write of a full block or more skips the buffer. Order holds because the check above has
    // already flushed whatever was waiting.
    if (d.size() >= kWriteBlock) return w_.Write(d);
    buf_.append(d);
    return d.size();
  }
  Status Flush() {
    if (buf_.empty()) return Ok();
    auto r = w_.Write(buf_);
    // Cleared before the result is looked at, so a failed block is dropped and not written a
    // second time by a later Flush.
    buf_.clear();
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  base::Writer& w_;
  std::string buf_;
};

}  // namespace

// The rebuilt stream between the rebuild task and the record splitter. The
// bytes travel in pieces of up to 64 KiB through a queue of four, so that
// the two tasks meet once per piece rather than once per 4 KiB record
// buffer; at most about 320 KiB are held. Closing the writing end hands over
// what it holds and ends the stream; closing the reading end makes writes
// fail.
class RebuildPipe {
 public:
  static constexpr size_t kPiece = 65536;
  RebuildPipe() : q_(4) {}

  class In final : public base::Writer {
   public:
    explicit In(RebuildPipe& p) : p_(p) {}
    base::Result<size_t> Write(std::string_view d) override {
      buf_.append(d);
      if (buf_.size() >= kPiece) {
        if (auto s = Flush(); !s) return Fail(s.error());
      }
      return d.size();
    }
    void Close() {
      (void)Flush();
      p_.q_.Close();
    }

   private:
    Status Flush() {
      if (buf_.empty()) return Ok();
      if (!p_.q_.Send(std::move(buf_))) return Fail(base::ErrClosedPipe());
      // A moved-from string has an unspecified value, so it is emptied before reuse; the reserve
      // replaces the storage that left with the piece.
      buf_.clear();
      buf_.reserve(kPiece);
      return Ok();
    }
    RebuildPipe& p_;
    std::string buf_;
  };

  class Out final : public base::Reader {
   public:
    explicit Out(RebuildPipe& p) : p_(p) {}
    // Runs on the reading task each time it is about to wait for a piece.
    void OnWait(std::function<void()> fn) { on_wait_ = std::move(fn); }
    base::Result<size_t> Read(std::span<char> b) override {
      while (pos_ == cur_.size()) {
        // Tries without blocking first, so that the callback runs when no piece is ready and not
        // before each piece.
        auto next = p_.q_.TryReceive();
        if (!next) {
          if (on_wait_) on_wait_();
          next = p_.q_.Receive();
        }
        // The queue is closed and drained. A return of 0 is the end of the stream, and later calls
        // give 0 again.
        if (!next) return size_t{0};
        cur_ = std::move(*next);
        pos_ = 0;
      }
      size_t n = std::min(b.size(), cur_.size() - pos_);
      std::memcpy(b.data(), cur_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    void Close() { p_.q_.Close(); }

   private:
    RebuildPipe& p_;
    std::function<void()> on_wait_;
    std::string cur_;
    size_t pos_ = 0;
  };

  In& in() { return in_; }
  Out& out() { return out_; }

 private:
  base::Queue<std::string> q_;
  // Both ends keep a reference to this object, so a pipe must stay at one address; SyncPathRequest
  // holds it through a unique_ptr.
  In in_{*this};
  Out out_{*this};
};

namespace {

void EncodeSigEnd(char* out) {
  std::memset(out, 0, kSigRecordSize);
  PutI64(out, cdcEndMark);
}

}  // namespace

Status syncPathWriteSigs(const base::ContextPtr& ctx, SigFeed& sigs, base::Conn& stream) {
  PoolBuf pb;
  std::span<char> buf = pb.span();
  size_t pending = 0;
  for (;;) {
    auto s = sigs.Chan().Receive();
    // Checked before the end test: a cancelled feed must not lead to an end record, or the server
    // would take a partial signature list as the whole one.
    if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
    if (!s || s->Start == cdcEndMark) break;
    // Flush marks stay local. The server would skip them, yet count them towards its limit.
    if (s->Start == cdcFlushMark) continue;
    if (buf.size() - pending < kSigRecordSize) {
      if (auto w = writeFull(stream, std::string_view(buf.data(), pending)); !w) return w;
      pending = 0;
    }
    EncodeSig(*s, buf.data() + pending);
    pending += kSigRecordSize;
  }
  if (pending > 0) {
    if (auto w = writeFull(stream, std::string_view(buf.data(), pending)); !w) return w;
  }
  char end[kSigRecordSize];
  EncodeSigEnd(end);
  return writeFull(stream, std::string_view(end, sizeof end));
}

// Each operation is a fixed record with start at byte 0, end at 8 and a literal length at 16. A
// length above 0 means that many raw bytes follow; a length of 0 means the range from start to end
// of prev. A range of 100 to 10100 is copied through the 4,096-byte buffer as 4096, 4096 and 1808
// bytes when the reads come back full, and adds 10000 to taken. Output already written stays
// written when a later step fails.
std::pair<int64_t, Status> syncPathReadOps(const base::ContextPtr& ctx, base::ReaderAt& prev, base::Conn& stream,
                                           base::Writer& writer) {
  PoolBuf pb;
  std::span<char> buf = pb.span();
  int64_t taken = 0;
  int seconds = kFirstOpSeconds;
  char rec[kOpRecordSize];
  for (;;) {
    if (auto s = stream.SetReadDeadline(DeadlineIn(seconds)); !s) return {taken, s};
    seconds = kMsgTimeoutSeconds;
    if (auto s = base::ReadFull(stream, rec); !s) return {taken, s};
    int64_t start = GetI64(rec);
    int64_t end = GetI64(rec + 8);
    uint32_t len = GetU32(rec + 16);
    if (start == cdcEndMark) return {taken, Ok()};
    if (len > 0) {
      if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return {taken, s};
      for (uint32_t left = len; left > 0;) {
        size_t n = std::min<size_t>(left, buf.size());
        auto r = stream.Read(buf.first(n));
        // An end of stream inside a literal is a truncated operation, so it becomes ErrShortBuffer
        // and cannot pass for a normal end.
        if (!r) return {taken, r.error().Is(base::ErrEOF()) ? Status(Fail(base::ErrShortBuffer())) : Status(Fail(r.error()))};
        if (*r == 0) return {taken, Fail(base::ErrShortBuffer())};
        if (auto w = writer.Write(std::string_view(buf.data(), *r)); !w) return {taken, Fail(w.error())};
        left -= static_cast<uint32_t>(*r);
      }
    } else {
      int64_t copied = 0;
      for (int64_t off = start; off < end;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(buf.size())));
        auto r = prev.ReadAt(buf.first(n), off);
        if (!r) return {taken, Fail(r.error())};
        if (*r == 0) break;
        if (auto w = writer.Write(std::string_view(buf.data(), *r)); !w) return {taken, Fail(w.error())};
        copied += static_cast<int64_t>(*r);
        off += static_cast<int64_t>(*r);
      }
      // The range reaches past the previous copy. With a copy of 10 bytes, the range 2 to 50
      // yields 8 of 48 bytes and fails.
      if (copied < end - start) return {taken, Fail(base::ErrShortBuffer())};
      taken += copied;
    }
    if (ctx->Done().Closed()) return {taken, Fail(ContextErr(ctx))};
  }
}

// The queue counts batches, not records: 1024 records make 4 slots. The lower bound of 1 covers
// sizes below kBatch, where the division gives 0.
TranFiQueue::TranFiQueue(size_t records) : q_(std::max<size_t>(1, records / kBatch)) { pending_.reserve(kBatch); }

bool TranFiQueue::Send(TranFi t) {
  pending_.push_back(std::move(t));
  // Until the batch is full nothing touches q_, so a closed queue is noticed at the hand-over.
  if (pending_.size() < kBatch) return true;
  return Flush();
}

bool TranFiQueue::Flush() {
  if (pending_.empty()) return !q_.Closed();
  std::vector<TranFi> b;
  b.reserve(kBatch);
  // The swap leaves pending_ empty with fresh capacity, so the rebuild never touches a batch it
  // has handed over.
  b.swap(pending_);
  return q_.Send(std::move(b));
}

void TranFiQueue::CloseSend() {
  (void)Flush();  // closed already when it fails: nothing more to do
  q_.Close();
}

std::optional<TranFi> TranFiQueue::Receive() {
  while (next_ == cur_.size()) {
    auto b = q_.Receive();
    if (!b) return std::nullopt;
    cur_ = std::move(*b);
    next_ = 0;
  }
  return std::move(cur_[next_++]);
}

// The wait applies to the arrival of a batch; records left in the current batch come back at once.
base::Result<TranFi> TranFiQueue::ReceiveFor(base::Duration d) {
  while (next_ == cur_.size()) {
    auto b = q_.ReceiveFor(d);
    if (!b) return Fail(b.error());
    cur_ = std::move(*b);
    next_ = 0;
  }
  return std::move(cur_[next_++]);
}

void syncPathTranFiles(const base::ContextPtr& ctx, base::Reader& rebuilt, base::Writer& writer, TranFiQueue& q) {
  BufferedWriter bw(writer);
  msg::ObjectScanner sc(rebuilt, kMaxRecord);
  // A cancelled context closes the queue, which frees this task if it is blocked in Send on a full
  // queue.
  uint64_t watch = ctx->Done().OnClose([&q] { q.Close(); });
  while (sc.Scan()) {
    std::string_view tok = sc.Object();
    // Tested before decoding, since the marker is not a record. It is not written to writer; the
    // reader gets it as the record with the end path.
    if (tok == kFinishMarker) {
      TranFi end;
      end.Path = std::string(kTranFiEndPath);
      q.Send(std::move(end));
      break;
    }
    msg::MirrorTransferFile f;
    if (auto s = f.Unmarshal(tok); !s) {
      Log().Warnln("unmarshal err=", s.error().Text(), "len=", tok.size());
      continue;
    }
    // The original bytes are written, not a new encoding, so the stored copy matches the listing
    // byte for byte. They may still sit in bw when the reader receives the record.
    if (!bw.Write(tok) || !bw.Write(msg::kObjectDelimiter)) break;
    TranFi t;
    t.Path = std::move(f.Path);
    t.Mode = f.Mode;
    t.FileSize = f.FileSize;
    t.ModTime = f.ModTime;
    if (!q.Send(std::move(t))) break;
  }
  (void)bw.Flush();
  // The callback holds a reference to q, so it is removed before this function returns. The flush
  // comes ahead of CloseSend so that a run that is not cut short closes the queue after the last
  // block went to writer.
  ctx->Done().RemoveOnClose(watch);
  q.CloseSend();
}

const base::Error& ErrTooManySigs() {
  static const base::Error e("too many signatures");
  return e;
}

base::Result<SigTable> cdcSyncPathReadSigs(const base::ContextPtr& ctx, base::Conn& stream, std::span<char> buf,
                                           size_t maxSigs) {
  (void)ctx;
  (void)buf;
  SigTable table;
  char rec[kSigRecordSize];
  // Every record counts, skipped ones too: the client decides how much we
  // hold and how long we read.
  for (size_t n = 0;; n++) {
    if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return Fail(s.error());
    if (auto s = base::ReadFull(stream, rec); !s) return Fail(s.error());
    CdcSignature sig = DecodeSig(rec);
    if (sig.Start == cdcEndMark) return table;
    // The end record is tested first, so exactly maxSigs records pass. With a limit of 2, a
    // signature, a flush mark and the end record are accepted; a third record in place of the end
    // fails.
    if (n == maxSigs) return Fail(ErrTooManySigs());
    if (sig.Start == cdcFlushMark) continue;
    table[sig.Strong] = sig;
  }
}

Status CdcSyncPathResponse(const base::ContextPtr& ctx, base::Reader& listing, base::ConnPtr stream) {
  base::ConnPtr c = NewCompStream(std::move(stream));
  PoolBuf pb;
  std::span<char> buf = pb.span();
  auto table = cdcSyncPathReadSigs(ctx, *c, buf);
  if (!table) return Fail(table.error());
  auto chunker = fastcdc::NewChunker(ctx, {fastcdc::WithChunksSize(fastcdc::kEngineMinSize, fastcdc::kEngineAvgSize,
                                                                   fastcdc::kEngineMaxSize)});
  if (!chunker) return Fail(chunker.error());
  size_t pending = 0;
  auto handle = [&](int64_t, int64_t len, std::string_view bytes) -> Status {
    // An empty chunk needs no operation; written out, its length of 0 would read as a range.
    if (len == 0) return Ok();
    if (buf.size() - pending <= kFinishMarker.size()) {
      if (auto w = writeFull(*c, std::string_view(buf.data(), pending)); !w) return w;
      pending = 0;
    }
    auto it = table->find(StrongSum(bytes));
    // Equal digests stand for equal bytes, so the range of the client's copy is sent in place of
    // the chunk. References collect in buf and go out together.
    if (it != table->end()) {
      EncodeOp(CdcOperation{it->second.Start, it->second.End, {}}, buf.data() + pending);
      pending += kOpRecordSize;
      return Ok();
    }
    PutI64(buf.data() + pending, 0);
    PutI64(buf.data() + pending + 8, 0);
    PutU32(buf.data() + pending + 16, static_cast<uint32_t>(len));
    pending += kOpRecordSize;
    // Waiting references leave together with this literal's header, ahead of its bytes, because
    // the client applies operations in the order they arrive.
    if (auto w = writeFull(*c, std::string_view(buf.data(), pending)); !w) return w;
    pending = 0;
    return writeFull(*c, bytes);
  };
  if (auto s = (*chunker)->split(listing, handle); !s) return s;
  if (auto s = (*chunker)->Finalize(handle); !s) return s;
  if (pending > 0) {
    if (auto w = writeFull(*c, std::string_view(buf.data(), pending)); !w) return w;
  }
  char end[kOpRecordSize];
  EncodeOp(CdcOperation{cdcEndMark, 0, {}}, end);
  return writeFull(*c, std::string_view(end, sizeof end));
}

SyncPathRequest::SyncPathRequest(const base::ContextPtr& ctx) : q_(kChanCapacity) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

// The tasks use members through a raw pointer, so they are joined before any member is destroyed.
// Closing both queues first frees a task blocked on either, and the cancel moves the stream's read
// deadline to now. pipe_ is null when the request failed before the rebuild began.
SyncPathRequest::~SyncPathRequest() {
  cancel_();
  q_.Close();
  if (pipe_) pipe_->out().Close();
  tasks_.Wait();
  if (watch_) ctx_->Done().RemoveOnClose(watch_);
}

// The previous copy's sequential reads, for the signature task.
base::Result<std::unique_ptr<SyncPathRequest>> CdcSyncPathRequest(const base::ContextPtr& ctx, SyncPathReader& prev,
                                                                 base::Writer& writer, base::ConnPtr stream) {
  auto req = std::make_unique<SyncPathRequest>(ctx);
  req->stream_ = NewCompStream(std::move(stream));
  {
    auto sigs = cdcSignatures(req->ctx_, prev, 0, 0);
    if (!sigs) return Fail(sigs.error());
    // On failure the feed goes here: its task is stopped and joined.
    if (auto s = syncPathWriteSigs(req->ctx_, **sigs, *req->stream_); !s) return Fail(s.error());
  }
  // Comes after the last sequential read and before the rebuild task starts, as SyncPathReader
  // allows ReadAt only from here on.
  if (auto s = prev.SigSent(); !s) return Fail(s.error());
  req->pipe_ = std::make_unique<RebuildPipe>();
  SyncPathRequest* r = req.get();
  // Leaving early wakes a rebuild that waits on the stream.
  r->watch_ = r->ctx_->Done().OnClose([r] { (void)r->stream_->SetReadDeadline(base::RealClock().Now()); });
  r->tasks_.Go([r, &prev] {
    auto [taken, err] = syncPathReadOps(r->ctx_, prev, *r->stream_, r->pipe_->in());
    Log().Debugln("read TranFi from server finished safedBytes=", taken, "err=", err ? "none" : err.error().Text());
    // err is a Status and true on success, so the marker follows a complete operation list alone.
    if (err) (void)r->pipe_->in().Write(kFinishMarker);
    r->pipe_->in().Close();
  });
  // Records split from a piece go to the reader before the splitter waits
  // for the next piece, so that none waits on bytes still on the way.
  r->pipe_->out().OnWait([r] { (void)r->q_.Flush(); });
  r->tasks_.Go([r, &writer] {
    syncPathTranFiles(r->ctx_, r->pipe_->out(), writer, r->q_);
    // If the splitter stops early, this makes the rebuild task's next hand-over fail, so it does
    // not block on a full pipe.
    r->pipe_->out().Close();
  });
  return req;
}

}  // namespace quillora::easyrsync
