/*
 * Moves a whole file as raw bytes, with matching send and receive loops for client and server. The
 * sender seeks to the resume point and copies in timed bursts until the file ends or, with a
 * relay, until its position meets the offset down to which the relay has delivered. The receiver
 * writes the stream into the writer's file, passes each piece on with the relay's offset, and
 * completes the file once both parts meet. Positions are absolute file offsets, so a resumed copy
 * compares directly with the full size. After a relayed receive, hashing comes before the install
 * and the finish marker after it.
 */
#include "easyrsync/whole.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "easyrsync/wire.h"
#include "lib/fs/install.h"
#include "utils/filehash.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

// Each error is built on first use and the same object is returned from then on, which avoids
// depending on the initialization order of globals.
#define QUILLORA_WHOLE_ERROR(name, text) \
  const base::Error& name##Sentinel() {  \
    static const base::Error e(text);    \
    return e;                            \
  }
QUILLORA_WHOLE_ERROR(TooLargeFile, "not support so large file")
QUILLORA_WHOLE_ERROR(WriteDirectly, "writeDirectly failed")
QUILLORA_WHOLE_ERROR(DirectlyCopy, "directly copy failed")
QUILLORA_WHOLE_ERROR(RelayMismatch, "relay data mismatch")
#undef QUILLORA_WHOLE_ERROR

// Reads the 19-byte marker within 60 seconds.
Status ReadMarker(base::Conn& c) {
  if (auto s = c.SetReadDeadline(DeadlineIn(kBurstTimeoutSeconds)); !s) return s;
  char m[kFinishMarker.size()];
  // A stream that ends early returns the read's own error; ErrWriteDirectly is for a full-length
  // answer with the wrong bytes.
  if (auto s = base::ReadFull(c, m); !s) return s;
  if (std::string_view(m, sizeof m) != kFinishMarker) return Fail(ErrWriteDirectly());
  return Ok();
}

// While it lives, the end of ctx fails the stream's blocked write at once
// (the next burst then reports the context's error).
class WriteCanceller {
 public:
  // Both ctx and c are held by reference, so they must outlive this object.
  WriteCanceller(const base::ContextPtr& ctx, base::Conn& c) : ctx_(ctx) {
    id_ = ctx_->Done().OnClose([&c] { (void)c.SetWriteDeadline(base::RealClock().Now()); });
  }
  // Without the removal, a context ending later would run the callback on a connection that may be
  // gone.
  ~WriteCanceller() { ctx_->Done().RemoveOnClose(id_); }

 private:
  const base::ContextPtr& ctx_;
  uint64_t id_;
};

// One burst: copies at most limit bytes from src to out through buf.
struct Burst {
  int64_t copied = 0;
  // Set when a read or a write failed; copied still counts the pieces written before that.
  std::optional<base::Error> err;
  int64_t micros = 0;
};
// End of file is not an error here: it leaves err empty and copied below limit, which is how the
// send loops recognise the last burst.
Burst CopyBurst(fs::File& src, base::Conn& out, std::span<char> buf, int64_t limit) {
  Burst b;
  auto t0 = std::chrono::steady_clock::now();
  while (b.copied < limit) {
    // The last piece is cut to what the burst has left. A limit of 4 MiB with a 1 MiB buffer takes
    // four full reads; a limit of 128 KiB takes one read of that size.
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - b.copied, static_cast<int64_t>(buf.size())));
    auto r = src.Read(buf.first(want));
    if (!r) {
      b.err = r.error();
      break;
    }
    if (*r == 0) break;
    auto w = out.Write(std::string_view(buf.data(), *r));
    if (!w) {
      b.err = w.error();
      break;
    }
    b.copied += static_cast<int64_t>(*w);
  }
  b.micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  return b;
}

// From 4 MiB, a burst of 3,500 microseconds gives 2 MiB next and one of 800 gives 8 MiB; exactly
// 1,000 or 3,000 keeps the length. The bounds hold it between 128 KiB and 32 MiB.
int64_t NextBurst(int64_t l, int64_t micros) {
  if (micros > kBurstSlowMicros) return std::max(l / 2, kBurstMin);
  if (micros < kBurstFastMicros) return std::min(2 * l, kBurstMax);
  return l;
}

// Scaled to 99 so that a copy loop does not report 100 while the finish check is still due: 5 of
// 20 MiB gives 24. An empty file is skipped, which also avoids dividing by zero.
void Progress(cdcOpsJob* job, int64_t held, int64_t size) {
  if (job != nullptr && size > 0) job->UpdateProgress(held * 99 / size);
}

}  // namespace

const base::Error& ErrTooLargeFile() { return TooLargeFileSentinel(); }
const base::Error& ErrWriteDirectly() { return WriteDirectlySentinel(); }
const base::Error& ErrDirectlyCopy() { return DirectlyCopySentinel(); }
const base::Error& ErrRelayMismatch() { return RelayMismatchSentinel(); }

base::Result<SourceFile> openSourceFile(const std::string& path) {
  std::string p = utils::RealPathNormalize(path, "");
  auto& osfs = LocalFs();
  auto info = osfs->Lstat(p);
  if (!info) return Fail(info.error());
  auto f = osfs->OpenFile(p, fs::OpenReadOnly, 0);
  if (!f) return Fail(f.error());
  SourceFile out;
  out.file = std::move(*f);
  out.mode = (*info)->Mode().Bits();
  out.mtimeMs = std::chrono::duration_cast<std::chrono::milliseconds>((*info)->ModTime().time_since_epoch()).count();
  // The size comes from the opened file itself, not from the earlier Lstat. The second seek puts
  // the position back to the start for whoever reads next.
  auto end = out.file->Seek(0, fs::SeekEnd);
  if (!end) {
    (void)out.file->Close();
    return Fail(end.error());
  }
  if (auto s = out.file->Seek(0, fs::SeekStart); !s) {
    (void)out.file->Close();
    return Fail(s.error());
  }
  if (*end >= kMaxSourceSize) {
    (void)out.file->Close();
    return Fail(ErrTooLargeFile());
  }
  out.size = *end;
  return out;
}

base::Result<fs::FilePtr> openSimpleSourceFile(const std::string& path) {
  return LocalFs()->OpenFile(utils::RealPathNormalize(path, ""), fs::OpenReadOnly, 0);
}

// msgBuf must not exceed 256 KiB, because std::clamp needs ordered bounds. The limits are
// exclusive: exactly 100 MiB still gets 256 KiB. An empty file gets msgBuf.
size_t saveBufferSize(int64_t size, size_t msgBuf) {
  if (size > 1073741824) return 1 << 20;
  if (size > 104857600) return 512 << 10;
  // A small file in one or a few writes rather than one per message buffer.
  return static_cast<size_t>(std::clamp<int64_t>(size, static_cast<int64_t>(msgBuf), 256 << 10));
}

std::unique_ptr<RelaySender> tryCreateRelaySender(RelayFactory* factory, const std::string& source,
                                                  const rsyncReq& req, const rsyncResp& resp) {
  if (factory == nullptr || !resp.Relay || !resp.Relay->Choose || !req.Relay) return nullptr;
  factory->AddNewIP(resp.Relay->RelayIP);
  // The sender gets a handle of its own, so its reads do not move the file position that the
  // stream's send loop depends on.
  auto f = openSimpleSourceFile(source);
  if (!f) return nullptr;
  auto s = factory->CreateSender(std::move(*f), *req.Relay, req.SourceFileSize);
  if (!s) return nullptr;
  return std::move(*s);
}

Status writeDirectly(const base::ContextPtr& ctx, fs::File& src, int64_t start, int64_t size, base::Conn& stream,
                     cdcOpsJob* job) {
  if (auto s = src.Seek(start, fs::SeekStart); !s) return Fail(s.error());
  // Not zeroed: a push of many small files would clear a MiB for each.
  std::unique_ptr<char[]> mem(new char[kCopyBufSize]);
  std::span<char> buf(mem.get(), kCopyBufSize);
  // An aliasing pointer with no owner: writeConn wants a shared_ptr, but the caller keeps
  // ownership of stream, which must outlive this call.
  std::shared_ptr<base::Conn> out(std::shared_ptr<base::Conn>(), &stream);
  std::unique_ptr<writeConn> counted;
  base::Conn* w = &stream;
  if (job != nullptr) {
    counted = std::make_unique<writeConn>(out, [job](int64_t n) { job->AddWritten(n); });
    w = counted.get();
  }
  WriteCanceller cancel(ctx, stream);
  int64_t l = kBurstStart, pos = start;
  std::optional<base::Error> err;
  for (;;) {
    if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
    // Renewed for each burst, so the limit applies to one burst and not to the whole transfer.
    if (auto s = stream.SetWriteDeadline(DeadlineIn(kBurstTimeoutSeconds)); !s) return s;
    Burst b = CopyBurst(src, *w, buf, l);
    if (b.err) {
      // A cancelled context shows up as a failed write, so the context is asked first and its
      // error is returned in place of the timeout.
      if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
      err = b.err;
      break;
    }
    // Reached when the file ends exactly on a burst boundary: a 4 MiB file fills the first burst
    // and the second copies nothing.
    if (b.copied == 0) break;
    pos += b.copied;
    Progress(job, pos, size);
    if (b.copied < l) break;
    l = NextBurst(l, b.micros);
  }
  if (err) return Fail(*err);
  // A file that shrank or grew while it was sent.
  if (pos != size) return Fail(ErrUnexpectedClosed());
  if (job != nullptr) return Ok();
  return ReadMarker(stream);
}

Status relaySendDirectly(const base::ContextPtr& ctx, fs::File& src, int64_t start, int64_t relayStart, int64_t size,
                         base::Conn& stream, cdcOpsJob* job, std::unique_ptr<RelaySender> sender) {
  Log().Debugln("relaySendDirectly opOffset=", start, "doneOffset=", relayStart);
  struct Closer {
    std::unique_ptr<RelaySender>& s;
    ~Closer() {
      // Bound by reference to the parameter, so once the loop has closed and reset the sender
      // there is nothing left to close here.
      if (s) (void)s->Close();
    }
  } closer{sender};
  if (auto s = src.Seek(start, fs::SeekStart); !s) return Fail(s.error());
  (void)sender->SendFile(ctx, relayStart, job ? ByteCounter([job](int64_t n) { job->AddWritten(n); }) : nullptr);

  // Not zeroed: a push of many small files would clear a MiB for each.
  std::unique_ptr<char[]> mem(new char[kCopyBufSize]);
  std::span<char> buf(mem.get(), kCopyBufSize);
  std::shared_ptr<base::Conn> out(std::shared_ptr<base::Conn>(), &stream);
  std::unique_ptr<writeConn> counted;
  base::Conn* w = &stream;
  if (job != nullptr) {
    counted = std::make_unique<writeConn>(out, [job](int64_t n) { job->AddWritten(n); });
    w = counted.get();
  }
  WriteCanceller cancel(ctx, stream);
  int64_t l = kBurstStart, pos = start;
  bool complete = false;
  std::optional<base::Error> err;
  for (;;) {
    if (ctx->Done().Closed()) return Fail(ContextErr(ctx));
    if (auto s = stream.SetWriteDeadline(DeadlineIn(kBurstTimeoutSeconds)); !s) return s;
    Burst b = CopyBurst(src, *w, buf, l);
    if (b.err && ctx->Done().Closed()) return Fail(ContextErr(ctx));
    pos += b.copied;
    int64_t t;
    // No further burst follows an error or the end of the file, so the relay's offset must be
    // settled in this round.
    bool last = b.err || b.copied < l;
    if (last) {
      t = sender->DoneOffset(false);
      (void)sender->Close();
      // If the relay still appears short of pos, the offset is asked for once more after the
      // close, this time with true.
      if (t > pos) t = sender->DoneOffset(true);
      sender.reset();
    } else {
      t = sender->DoneOffset(false);
    }
    // Tested before the offsets are compared, so a failed burst cannot pass for a finished copy.
    if (b.err) {
      // Bytes that may not have arrived are never counted as sent.
      err = b.err;
      break;
    }
    // The relay has everything from t up, so the two parts meet here. With t at 8 MiB, bursts of 4
    // and 8 MiB end at 12 MiB; the 4 MiB overlap is simply sent twice.
    if (pos >= t) {
      Log().Debugln("Copy finished, total=", pos, "doneOffset=", t);
      complete = true;
      break;
    }
    // The relay's tail counts as held too: pos 4 MiB, t 8 MiB and size 20 MiB make 16 of 20,
    // reported as 79.
    Progress(job, pos + size - t, size);
    if (last) break;
    l = NextBurst(l, b.micros);
  }
  if (err) return Fail(*err);
  if (!complete && pos != size) return Fail(ErrUnexpectedClosed());
  if (job != nullptr) return Ok();
  return ReadMarker(stream);
}

Status saveDirectly(const base::ContextPtr& ctx, base::Conn& stream, cdcWriter& w, fs::FilePtr& prev, int64_t size,
                    int64_t mtime, std::span<char> msgBuf) {
  (void)ctx;  // the read deadlines bound the receive
  // Not zeroed: every byte is read into before it is written.
  std::unique_ptr<char[]> big;
  std::span<char> buf = msgBuf;
  // The caller's buffer is reused when it already has the right size; otherwise a separate one is
  // allocated.
  if (size_t n = saveBufferSize(size, msgBuf.size()); n != msgBuf.size()) {
    big.reset(new char[n]);
    buf = std::span<char>(big.get(), n);
  }
  if (auto s = w.synFile()->Seek(w.opOffset(), fs::SeekStart); !s) return Fail(s.error());
  int64_t pos = w.opOffset();
  // A resume point already at size skips the loop and goes straight to completion.
  while (pos < size) {
    if (auto s = stream.SetReadDeadline(DeadlineIn(kSaveTimeoutSeconds)); !s) return s;
    // Capped at the announced size, so bytes a growing source sends beyond it stay unread on the
    // stream.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - pos, static_cast<int64_t>(buf.size())));
    auto r = stream.Read(buf.first(want));
    // An early end or a failed read just leaves the loop; the size check below turns it into
    // ErrDirectlyCopy.
    if (!r || *r == 0) {
      if (!r) Log().Warnln("read failed err=", r.error().Text(), "left=", want);
      break;
    }
    auto wr = w.WriteOps(std::string_view(buf.data(), *r), w.doneOffset());
    if (!wr) return Fail(wr.error());
    pos += static_cast<int64_t>(*r);
  }
  if (pos != size) return Fail(ErrDirectlyCopy());
  return w.complete(prev, mtime);
}

base::Result<bool> relayReceiveDirectly(const base::ContextPtr& ctx, base::Conn& stream, cdcWriter& w,
                                        fs::FilePtr& prev, const rsyncReq& req, std::span<char> msgBuf,
                                        std::unique_ptr<RelayReceiver> receiver, fileRecvJob* entry) {
  struct Closer {
    std::unique_ptr<RelayReceiver>& r;
    ~Closer() {
      if (r) (void)r->Close();
    }
  } closer{receiver};
  const int64_t size = req.SourceFileSize;
  std::vector<char> big;
  std::span<char> buf = msgBuf;
  if (size_t n = saveBufferSize(size, msgBuf.size()); n != msgBuf.size()) {
    big.resize(n);
    buf = big;
  }
  if (auto s = w.synFile()->Seek(w.opOffset(), fs::SeekStart); !s) return Fail(s.error());
  Log().Debugln("relayReceive totalSaved=", w.opOffset(), "doneOffset=", w.doneOffset());
  const int64_t held = w.doneOffset();
  if (receiver) {
    (void)receiver->ReceiveFile(ctx, held, entry ? ByteCounter([entry](int64_t n) { entry->AddRead(n); }) : nullptr);
  }

  int64_t pos = w.opOffset();
  int64_t done = held;
  // done is the moving end of the stream's share: it starts at the held offset and follows the
  // receiver's second offset, while pos climbs towards it.
  while (pos < done) {
    if (auto s = stream.SetReadDeadline(DeadlineIn(kRelaySaveTimeoutSeconds)); !s) return Fail(s.error());
    size_t want = static_cast<size_t>(std::min<int64_t>(done - pos, static_cast<int64_t>(buf.size())));
    auto r = stream.Read(buf.first(want));
    // Asked after the read, which may have blocked while the relay advanced. Updating done before
    // the read's outcome is examined lets a stream that ended count as complete if the relay has
    // come down to pos.
    auto [aligned, gapless] = receiver ? receiver->DoneOffset() : std::pair<int64_t, int64_t>{held, held};
    done = gapless;
    if (!r || *r == 0) {
      if (!r) Log().Warnln("read failed err=", r.error().Text(), "left=", want);
      break;
    }
    // The first offset goes to the writer; the second one decides when the loop ends.
    auto wr = w.WriteOps(std::string_view(buf.data(), *r), aligned);
    if (!wr) return Fail(wr.error());
    pos += static_cast<int64_t>(*r);
    if (pos >= done) {
      // The record shows the file complete: the relay holds the rest.
      if (auto rec = w.recordHeld(size - pos, aligned); !rec) return Fail(rec.error());
      Log().Debugln("receiver finished, doneOffset=", aligned, "revOffset=", gapless, "totalSaved=", pos);
      break;
    }
  }
  if (pos < done) return Fail(ErrDirectlyCopy());
  // Closed before the hash below reads the file that the receiver writes into.
  if (receiver) {
    (void)receiver->Close();
    receiver.reset();
  }

  // The relay's chunks are only as good as the bucket that held them: the
  // assembled file must be the source's before it replaces anything.
  {
    FileReadSeeker rs(*w.synFile());
    auto h = utils::FastHashFile(rs, size);
    // A hash that cannot be computed is handled like a mismatch. Both sidecars are removed, so a
    // later attempt cannot resume from the rejected bytes.
    if (!h || *h != req.FastSourceHash) {
      Log().Warnln("relay data mismatch, dest=", req.Dest);
      if (prev) {
        (void)prev->Close();
        prev.reset();
      }
      (void)w.Close();
      (void)LocalFs()->Remove(w.synPath());
      (void)LocalFs()->Remove(OpsPath(req.Dest));
      return Fail(ErrRelayMismatch());
    }
  }
  if (auto s = w.complete(prev, req.Mtime); !s) return Fail(s.error());
  // Confirmation follows the install, so the client does not see the marker for a file that is not
  // in place. A failed marker write is ignored, since the install already stands.
  fs::NoteDurable(fs::DurableStep::kConfirm, req.Dest);
  (void)stream.SetWriteDeadline(DeadlineIn(kBurstTimeoutSeconds));
  (void)stream.Write(kFinishMarker);
  if (pos < size) {
    // What the client still sends: read and dropped.
    (void)stream.SetReadDeadline(DeadlineIn(kBurstTimeoutSeconds));
    // With size 12 MiB and a tail held from 8 MiB, a client without a sender still sends the last
    // 4 MiB. One deadline covers all of this draining, and an early end is no error because the
    // file is already installed.
    int64_t left = size - pos;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      auto r = stream.Read(buf.first(want));
      if (!r || *r == 0) break;
      left -= static_cast<int64_t>(*r);
    }
    return true;
  }
  return false;
}

}  // namespace quillora::easyrsync
