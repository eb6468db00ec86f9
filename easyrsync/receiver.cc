#include "easyrsync/receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "easyrsync/cdc.h"
#include "easyrsync/wire.h"
#include "file_event/eventpath.h"
#include "utils/filehash.h"
#include "lib/fs/install.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

struct Registry {
  std::mutex mu;
  std::set<std::string> held;  // guarded by mu
};
Registry& Claims() {
  static Registry r;
  return r;
}

}  // namespace

const base::Error& ErrDestBusy() {
  static const base::Error e("destination busy");
  return e;
}
const base::Error& ErrPartialRead() {
  static const base::Error e("partial read error");
  return e;
}
const base::Error& ErrPartialWrite() {
  static const base::Error e("partial write error");
  return e;
}

DestClaim& DestClaim::operator=(DestClaim&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void DestClaim::Release() {
  if (path_.empty()) return;
  auto& r = Claims();
  std::lock_guard lk(r.mu);
  r.held.erase(path_);
  path_.clear();
}

base::Result<DestClaim> ClaimDest(const std::string& dest) {
  auto& r = Claims();
  std::lock_guard lk(r.mu);
  if (!r.held.insert(dest).second) return Fail(ErrDestBusy());
  DestClaim c;
  c.path_ = dest;
  return c;
}

const fs::FilesystemPtr& LocalFs() {
  static const fs::FilesystemPtr f = fs::NewFilesystem(fs::FilesystemTypeBasic, "/");
  return f;
}

std::string StreamSynPath(std::string_view dest, int64_t streamNum) {
  return fmt::format("{}-{}.syn", dest, streamNum);
}

cdcWriter::~cdcWriter() { (void)Close(); }

Status cdcWriter::Close() {
  if (closed_) return Fail(ErrAlreadyClosed());
  closed_ = true;
  Status st = Ok();
  if (opsFile_) {
    if (auto s = opsFile_->Close(); !s && st) st = s;
  }
  if (syn_) {
    if (auto s = syn_->Close(); !s && st) st = s;
  }
  return st;
}

Status cdcWriter::record(int64_t n, int64_t relayDone, bool count) {
  if (ops_ == OpsKind::kNone) return Ok();
  if (ops_ == OpsKind::kRevFile) doneOffset_ = relayDone;
  opOffset_ += n;
  PutI64(opHeader_, opOffset_);
  PutI64(opHeader_ + 8, doneOffset_);
  if (serverJob_ && count) serverJob_->AddRead(n);
  auto w = opsFile_->WriteAt(std::string_view(opHeader_, kOpHeaderSize), opHeaderPos_);
  if (!w) return Fail(w.error());
  return Ok();
}

base::Result<size_t> cdcWriter::WriteOps(std::string_view bytes, int64_t relayDone) {
  auto w = syn_->Write(bytes);
  if (!w) return Fail(w.error());
  if (auto s = record(static_cast<int64_t>(*w), relayDone); !s) return Fail(s.error());
  return *w;
}

Status cdcWriter::createSyn(const rsyncReq& req) {
  if (syn_) {
    (void)syn_->Close();
    syn_.reset();
  }
  auto& osfs = LocalFs();
  (void)osfs->Remove(synPath_);
  auto f = osfs->OpenFile(synPath_, fs::OpenReadWrite | fs::OpenCreate | fs::OpenExclusive | fs::OpenTruncate,
                          fs::FileMode(req.FileMode & 0777));
  if (!f) return Fail(f.error());
  syn_ = std::move(*f);
  return Ok();
}

Status cdcWriter::renew(const rsyncReq& req, std::span<char> buf, bool truncate) {
  const int64_t S = req.SourceFileSize;
  if (req.StreamNum != 0) {
    if (auto s = createSyn(req); !s) return s;
    opOffset_ = 0;
    return Ok();
  }
  if (truncate) {
    if (auto s = opsFile_->Truncate(0); !s) return s;
  }
  if (auto s = opsFile_->Seek(0, fs::SeekStart); !s) return Fail(s.error());
  fileConn fc(*opsFile_);
  if (auto s = writeMsg(fc, header_, buf); !s) return s;
  opOffset_ = 0;
  doneOffset_ = S;
  PutI64(opHeader_, 0);
  PutI64(opHeader_ + 8, S);
  if (auto w = opsFile_->Write(std::string_view(opHeader_, kOpHeaderSize)); !w) return Fail(w.error());
  auto pos = opsFile_->Seek(0, fs::SeekCurrent);
  if (!pos) return Fail(pos.error());
  opHeaderPos_ = *pos - static_cast<int64_t>(kOpHeaderSize);
  if (auto s = createSyn(req); !s) return s;
  (void)syn_->Truncate(S);
  return Ok();
}

base::Result<cdcWriterPtr> newCdcWriter(const rsyncReq& req, const rsyncResp& resp, std::span<char> buf,
                                        fileRecvJobPtr entry, DestClaim claim) {
  if (!claim.Held()) {
    auto c = ClaimDest(req.Dest);
    if (!c) return Fail(c.error());
    claim = std::move(*c);
  }
  cdcWriterPtr w(new cdcWriter());
  w->claim_ = std::move(claim);
  w->dest_ = req.Dest;
  w->header_ = rsyncHeader{std::string(kRsyncMagic), req.Dest, resp.FastDestHash, req.FastSourceHash};
  const int64_t S = req.SourceFileSize;
  w->doneOffset_ = S;
  w->serverJob_ = std::move(entry);
  w->synPath_ = SynPath(req.Dest);
  auto& osfs = LocalFs();
  const std::string ops = OpsPath(req.Dest);

  bool created = false;
  auto st = osfs->Lstat(ops);
  if (st && !(*st)->IsRegular()) {
    // A link or anything else by that name is replaced, never written
    // through.
    if (auto s = osfs->Remove(ops); !s) return Fail(s.error());
    st = base::Fail(base::ErrNotExist());
  }
  if (!st) {
    if (!fs::IsNotExist(st.error())) return Fail(st.error());
    auto f = osfs->OpenFile(ops, fs::OpenReadWrite | fs::OpenCreate | fs::OpenExclusive | fs::OpenTruncate, 0666);
    if (!f) return Fail(f.error());
    w->opsFile_ = std::move(*f);
    created = true;
  } else {
    auto f = osfs->OpenFile(ops, fs::OpenReadWrite | O_NOFOLLOW, 0);
    if (!f) return Fail(f.error());
    w->opsFile_ = std::move(*f);
  }

  // Whether the sidecars continue this very transfer; any failure below
  // means a fresh start.
  auto resume = [&]() -> bool {
    if (created) return false;
    fileConn fc(*w->opsFile_);
    rsyncHeader h;
    if (!readMsgTimeout(fc, h, buf, kMsgTimeoutSeconds)) return false;
    if (h.Magic != kRsyncMagic) return false;                       // "magic not equal"
    if (h.Dest != w->header_.Dest || h.FastDestHash != w->header_.FastDestHash ||
        h.FastSourceHash != w->header_.FastSourceHash) {
      return false;  // "header not equal"
    }
    if (!base::ReadFull(fc, std::span<char>(w->opHeader_, kOpHeaderSize))) return false;  // "opHeader read failed"
    auto pos = w->opsFile_->Seek(0, fs::SeekCurrent);
    if (!pos) return false;
    w->opHeaderPos_ = *pos - static_cast<int64_t>(kOpHeaderSize);
    int64_t opOffset = GetI64(w->opHeader_);
    int64_t doneOffset = GetI64(w->opHeader_ + 8);
    if (opOffset == 0) return false;  // "empty opOffset"
    if (doneOffset == 0) doneOffset = S;
    // A record no writer of ours leaves (a negative resume point, a relayed
    // tail outside the file) is not resumed from.
    if (opOffset < 0 || doneOffset < 0 || doneOffset > S) return false;
    int64_t done = std::min(S, S - doneOffset + opOffset);
    auto syn = osfs->OpenFile(w->synPath_, fs::OpenReadWrite | O_NOFOLLOW, 0);
    if (!syn) return false;
    auto synSize = (*syn)->Seek(0, fs::SeekEnd);
    if (!synSize || !(*syn)->Seek(0, fs::SeekStart)) {
      (void)(*syn)->Close();
      return false;
    }
    bool ok = opOffset <= *synSize;  // else "synSize error"
    if (ok && S != 0) {
      ok = *synSize <= S;
      if (ok && done == S) {
        FileReadSeeker rs(**syn);
        auto h2 = utils::FastHashFile(rs, opOffset);
        ok = h2 && *h2 == req.FastSourceHash;  // else "not the same file"
      }
    }
    if (!ok) {
      (void)(*syn)->Close();
      return false;
    }
    w->syn_ = std::move(*syn);
    w->opOffset_ = opOffset;
    w->doneOffset_ = doneOffset;
    if (w->serverJob_) {
      w->serverJob_->AddRead(done);
      if (S > 0) w->serverJob_->SetProgress(done * 100 / S);
    }
    return true;
  };
  if (resume()) return w;
  if (auto s = w->renew(req, buf, !created); !s) return Fail(s.error());
  return w;
}

base::Result<cdcWriterPtr> newCdcStream(const rsyncReq& req, const rsyncResp& resp, std::span<char> buf,
                                        DestClaim claim) {
  (void)resp;
  if (!claim.Held()) {
    auto c = ClaimDest(req.Dest);
    if (!c) return Fail(c.error());
    claim = std::move(*c);
  }
  cdcWriterPtr w(new cdcWriter());
  w->claim_ = std::move(claim);
  w->dest_ = req.Dest;
  w->doneOffset_ = -1;
  w->ops_ = cdcWriter::OpsKind::kNone;
  w->synTail_ = fmt::format("-{}.syn", req.StreamNum);
  w->synPath_ = req.Dest + w->synTail_;
  if (auto s = w->renew(req, buf, false); !s) return Fail(s.error());
  return w;
}

Status cdcWriter::writeConn(base::Conn& stream, int64_t length, std::span<char> buf) {
  int64_t left = length;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
    if (auto s = base::ReadFull(stream, buf.first(n)); !s) return s;
    auto w = syn_->Write(std::string_view(buf.data(), n));
    if (!w) return Fail(w.error());
    if (*w != n) return Fail(ErrPartialWrite());
    left -= static_cast<int64_t>(n);
  }
  return record(length, doneOffset_);
}

Status cdcWriter::writeFoundOp(int64_t start, int64_t end, fs::File* prev, std::span<char> buf) {
  // A reference that is not a forward range copies and records nothing.
  if (end <= start) return Ok();
  if (prev == nullptr) return Fail(ErrPartialRead());
  for (int64_t off = start; off < end;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(end - off, static_cast<int64_t>(buf.size())));
    auto r = prev->ReadAt(buf.first(n), off);
    if (!r) return Fail(r.error());
    if (*r != n) return Fail(ErrPartialRead());
    auto w = syn_->Write(std::string_view(buf.data(), n));
    if (!w) return Fail(w.error());
    if (*w != n) return Fail(ErrPartialWrite());
    off += static_cast<int64_t>(n);
  }
  return record(end - start, doneOffset_);
}

Status cdcWriter::cdcSaveFromConn(const base::ContextPtr& ctx, base::Conn& stream, fs::FilePtr& prev, int64_t mtime,
                                  std::span<char> buf) {
  (void)ctx;  // only the read deadlines end a stalled transfer
  (void)syn_->Seek(opOffset_, fs::SeekStart);
  char rec[kOpRecordSize];
  for (;;) {
    if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
    if (auto s = base::ReadFull(stream, rec); !s) return s;
    int64_t start = GetI64(rec);
    int64_t end = GetI64(rec + 8);
    uint32_t len = GetU32(rec + 16);
    if (start == cdcEndMark) return complete(prev, mtime);
    if (start == cdcFlushMark) continue;
    Status st = len != 0 ? writeConn(stream, len, buf) : writeFoundOp(start, end, prev.get(), buf);
    if (!st) return st;
  }
}

Status cdcWriter::complete(fs::FilePtr& prev, int64_t mtime) {
  if (prev) {
    (void)prev->Close();
    prev.reset();
  }
  // The sidecar's own close decides: a file whose last writes failed is
  // never installed or confirmed.
  if (auto c = Close(); !c && !c.error().Is(ErrAlreadyClosed())) {
    Log().Debugln("close failed, dest=", dest_, "err=", c.error().Text());
    return c;
  }
  if (mtime > 0) {
    base::TimePoint t{std::chrono::milliseconds(mtime)};
    (void)LocalFs()->Chtimes(synPath_, t, t);
  }
  std::string destName;
  auto dir = fs::OpenParentDir(dest_, &destName);
  if (!dir) return Fail(dir.error());
  const std::string synName = synPath_.substr(synPath_.find_last_of('/') + 1);
  // The sidecar stays on a failed rename: the next attempt resumes it.
  const auto slash = dest_.find_last_of('/');
  const std::string dirLabel = slash == std::string::npos ? "." : slash == 0 ? "/" : dest_.substr(0, slash);
  auto s = fs::InstallAt(*dir, dirLabel, -1, synName, destName, fs::Replace::kYes, true);
  ::close(*dir);
  if (!s) {
    Log().Debugln("install failed, dest=", dest_, "err=", s.error().Text());
    return s;
  }
  if (ops_ != OpsKind::kNone) (void)LocalFs()->Remove(OpsPath(dest_));
  file_event::PostEventPath(dest_);
  return Ok();
}

}  // namespace quillora::easyrsync
