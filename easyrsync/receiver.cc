#include "easyrsync/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "lib/fs/basicfs.h"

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

std::string joinName(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// name in place's folder, never through a link at that name; fdOut gets
// the file's descriptor.
base::Result<fs::FilePtr> openIn(const DestPlace& place, const std::string& name, int flags, unsigned mode,
                                 int* fdOut = nullptr) {
  const std::string path = joinName(place.label, name);
  int fd = ::openat(place.Dir(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(base::ErrnoError("open " + path, errno));
  if (fdOut != nullptr) *fdOut = fd;
  return fs::FileFromFd(fd, path);
}

// Written bytes of a ".syn" are started on their way to the disk in steps
// of this size.
constexpr int64_t kWritebackStep = 8 << 20;
// A whole copy's record is rewritten once this many more bytes are held
// (and when the writer closes): a small file costs no record writes, and a
// cut copy resumes at most this far back.
constexpr int64_t kRecordStep = 1 << 20;

}  // namespace

base::Result<DestPlace> OpenDestPlace(const std::string& dest) {
  DestPlace p;
  auto fd = fs::OpenParentDir(dest, &p.name);
  if (!fd) return Fail(fd.error());
  p.dir = std::make_shared<const fs::UniqueFd>(*fd);
  const auto slash = dest.find_last_of('/');
  p.label = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  return p;
}

base::Result<DestPlace> OpenDestPlaceBeneath(const fs::RootDir& root, std::string_view rel, bool makeParents) {
  std::string dir, last;
  if (!fs::SplitBeneath(rel, &dir, &last) || last.empty() || last == "..") {
    return Fail(base::ErrnoError("open " + root.Label(rel), EINVAL));
  }
  if (makeParents && !dir.empty()) {
    if (auto m = root.MkdirAll(dir, 0777); !m) return Fail(m.error());
  }
  DestPlace p;
  auto d = root.OpenParent(rel, &p.name);
  if (!d) return Fail(d.error());
  p.dir = std::make_shared<const fs::UniqueFd>(std::move(d->fd));
  p.label = std::move(d->label);
  return p;
}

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
  Status st = closeOps(true);
  if (auto s = closeSyn(); !s && st) st = s;
  return st;
}

Status cdcWriter::closeOps(bool keepRecord) {
  Status st = Ok();
  // Every byte written is held: the record says so before it closes.
  if (keepRecord && ops_ != OpsKind::kNone && recordedAt_ != opOffset_) st = writeRecord();
  if (opsFile_) {
    if (auto s = opsFile_->Close(); !s && st) st = s;
    opsFile_.reset();
  }
  return st;
}

Status cdcWriter::closeSyn() {
  if (!syn_) return Ok();
  synFd_ = -1;
  return syn_->Close();
}

Status cdcWriter::record(int64_t n, int64_t relayDone, bool count) {
  if (ops_ == OpsKind::kNone) return Ok();
  if (ops_ == OpsKind::kRevFile) doneOffset_ = relayDone;
  opOffset_ += n;
  if (serverJob_ && count) serverJob_->AddRead(n);
  // A relayed record moves its tail's start too: written each time.
  if (ops_ == OpsKind::kRevFile || opOffset_ - recordedAt_ >= kRecordStep) {
    if (auto s = writeRecord(); !s) return s;
  }
  startWriteback();
  return Ok();
}

Status cdcWriter::writeRecord() {
  PutI64(opHeader_, opOffset_);
  PutI64(opHeader_ + 8, doneOffset_);
  if (!opsFile_) {
    // A fresh transfer's ".ops" is made with its first record: a file
    // received whole before a record was due never has one.
    auto f = openIn(place_, place_.name + ".ops", O_RDWR | O_CREAT | O_EXCL, 0666);
    if (!f) return Fail(f.error());
    opsFile_ = std::move(*f);
    opsOnDisk_ = true;
    const std::string json = base::ToJson(header_);
    std::string bytes(4, '\0');
    PutU32(bytes.data(), static_cast<uint32_t>(json.size()));
    bytes += json;
    opHeaderPos_ = static_cast<int64_t>(bytes.size());
    bytes.append(opHeader_, kOpHeaderSize);
    auto w = opsFile_->Write(bytes);
    if (!w) return Fail(w.error());
    if (*w != bytes.size()) return Fail(ErrPartialWrite());
  } else {
    auto w = opsFile_->WriteAt(std::string_view(opHeader_, kOpHeaderSize), opHeaderPos_);
    if (!w) return Fail(w.error());
  }
  recordedAt_ = opOffset_;
  return Ok();
}

void cdcWriter::startWriteback() {
  if (synFd_ < 0 || writebackFrom_ < 0 || opOffset_ - writebackFrom_ < kWritebackStep || !fs::InstallSync()) return;
  // Only a head start: the install's fsync waits for these pages and
  // reports their errors.
  if (::sync_file_range(synFd_, writebackFrom_, opOffset_ - writebackFrom_, SYNC_FILE_RANGE_WRITE) != 0) {
    writebackFrom_ = -1;
  } else {
    writebackFrom_ = opOffset_;
  }
}

base::Result<size_t> cdcWriter::WriteOps(std::string_view bytes, int64_t relayDone) {
  auto w = syn_->Write(bytes);
  if (!w) return Fail(w.error());
  if (auto s = record(static_cast<int64_t>(*w), relayDone); !s) return Fail(s.error());
  return *w;
}

Status cdcWriter::createSyn(const rsyncReq& req) {
  if (syn_) {
    synFd_ = -1;
    (void)syn_->Close();
    syn_.reset();
  }
  const std::string name = synName();
  (void)::unlinkat(place_.Dir(), name.c_str(), 0);
  int fd = -1;
  auto f = openIn(place_, name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, req.FileMode & 0777, &fd);
  if (!f) return Fail(f.error());
  syn_ = std::move(*f);
  synFd_ = fd;
  writebackFrom_ = 0;
  return Ok();
}

Status cdcWriter::renew(const rsyncReq& req, std::span<char> buf, bool truncate) {
  const int64_t S = req.SourceFileSize;
  if (req.StreamNum != 0) {
    if (auto s = createSyn(req); !s) return s;
    opOffset_ = 0;
    return Ok();
  }
  if (!opsFile_) {
    // No ".ops" yet: the first record makes it.
    opOffset_ = 0;
    recordedAt_ = 0;
    doneOffset_ = S;
    if (auto s = createSyn(req); !s) return s;
    (void)syn_->Truncate(S);
    return Ok();
  }
  if (truncate) {
    if (auto s = opsFile_->Truncate(0); !s) return s;
  }
  if (auto s = opsFile_->Seek(0, fs::SeekStart); !s) return Fail(s.error());
  fileConn fc(*opsFile_);
  if (auto s = writeMsg(fc, header_, buf); !s) return s;
  opOffset_ = 0;
  recordedAt_ = 0;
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
                                        fileRecvJobPtr entry, DestClaim claim, const DestPlace* place) {
  if (!claim.Held()) {
    auto c = ClaimDest(req.Dest);
    if (!c) return Fail(c.error());
    claim = std::move(*c);
  }
  cdcWriterPtr w(new cdcWriter());
  w->claim_ = std::move(claim);
  w->dest_ = req.Dest;
  if (place != nullptr) {
    w->place_ = *place;
  } else {
    auto p = OpenDestPlace(req.Dest);
    if (!p) return Fail(p.error());
    w->place_ = std::move(*p);
  }
  w->header_ = rsyncHeader{std::string(kRsyncMagic), req.Dest, resp.FastDestHash, req.FastSourceHash};
  const int64_t S = req.SourceFileSize;
  w->doneOffset_ = S;
  w->serverJob_ = std::move(entry);
  w->synPath_ = joinName(w->place_.label, w->synName());
  const int dir = w->place_.Dir();
  const std::string ops = w->place_.name + ".ops";

  bool created = false;
  struct stat st;
  bool there = ::fstatat(dir, ops.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) return Fail(base::ErrnoError("lstat " + joinName(w->place_.label, ops), errno));
  if (there && !S_ISREG(st.st_mode)) {
    // A link or anything else by that name is replaced, never written
    // through.
    if (fs::RemoveTreeAt(dir, ops.c_str()) != 0) {
      return Fail(base::ErrnoError("remove " + joinName(w->place_.label, ops), errno));
    }
    there = false;
  }
  if (!there && S > 0 && S < kRecordStep) {
    // A source smaller than a record step is received before any record is
    // due: its ".ops" is made only if one must stay (see writeRecord).
    created = true;
  } else if (!there) {
    auto f = openIn(w->place_, ops, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (!f) return Fail(f.error());
    w->opsFile_ = std::move(*f);
    w->opsOnDisk_ = true;
    created = true;
  } else {
    auto f = openIn(w->place_, ops, O_RDWR, 0);
    if (!f) return Fail(f.error());
    w->opsFile_ = std::move(*f);
    w->opsOnDisk_ = true;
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
    int synFd = -1;
    auto syn = openIn(w->place_, w->synName(), O_RDWR, 0, &synFd);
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
    w->synFd_ = synFd;
    w->writebackFrom_ = opOffset;
    w->opOffset_ = opOffset;
    w->recordedAt_ = opOffset;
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
                                        DestClaim claim, const DestPlace* place) {
  (void)resp;
  if (!claim.Held()) {
    auto c = ClaimDest(req.Dest);
    if (!c) return Fail(c.error());
    claim = std::move(*c);
  }
  cdcWriterPtr w(new cdcWriter());
  w->claim_ = std::move(claim);
  w->dest_ = req.Dest;
  if (place != nullptr) {
    w->place_ = *place;
  } else {
    auto p = OpenDestPlace(req.Dest);
    if (!p) return Fail(p.error());
    w->place_ = std::move(*p);
  }
  w->doneOffset_ = -1;
  w->ops_ = cdcWriter::OpsKind::kNone;
  w->synTail_ = fmt::format("-{}.syn", req.StreamNum);
  w->synPath_ = joinName(w->place_.label, w->synName());
  if (auto s = w->renew(req, buf, false); !s) return Fail(s.error());
  return w;
}

Status cdcWriter::writeConn(base::Conn& stream, int64_t length, std::span<char> buf) {
  constexpr size_t kLiteralBuf = 256 << 10;
  if (length > static_cast<int64_t>(buf.size()) && buf.size() < kLiteralBuf) {
    if (!literalBuf_) literalBuf_.reset(new char[kLiteralBuf]);
    buf = std::span<char>(literalBuf_.get(), kLiteralBuf);
  }
  int64_t left = length;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
    if (auto s = base::ReadFull(stream, buf.first(n)); !s) return s;
    auto w = syn_->Write(std::string_view(buf.data(), n));
    if (!w) return Fail(w.error());
    if (*w != n) return Fail(ErrPartialWrite());
    left -= static_cast<int64_t>(n);
    // Every piece held counts, so that a cut in the middle of a long
    // literal resumes after what arrived.
    if (auto s = record(static_cast<int64_t>(n), doneOffset_); !s) return s;
  }
  return Ok();
}

Status cdcWriter::writeFoundOp(int64_t start, int64_t end, fs::File* prev, std::span<char> buf) {
  // A reference that is not a forward range copies and records nothing.
  if (end <= start) return Ok();
  if (prev == nullptr) return Fail(ErrPartialRead());
  int64_t off = start;
  // In the kernel where the system can: no copy through this task.
  if (basisFd_ >= 0 && synFd_ >= 0) {
    while (off < end) {
      loff_t in = off;
      ssize_t n = ::copy_file_range(basisFd_, &in, synFd_, nullptr, static_cast<size_t>(end - off), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && off == start && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        basisFd_ = -1;  // through the buffer from now on
        break;
      }
      if (n < 0) return Fail(base::ErrnoError("copy " + dest_, errno));
      if (n == 0) return Fail(ErrPartialRead());
      off += n;
    }
  }
  for (; off < end;) {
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
  basisFd_ = -1;
  if (prev) {
    (void)prev->Close();
    prev.reset();
  }
  struct timespec ts[2];
  ts[0].tv_sec = mtime / 1000;
  ts[0].tv_nsec = (mtime % 1000) * 1000000;
  ts[1] = ts[0];
  // Timed and synced through the descriptor that wrote it, so the install
  // need not open it again; a failed sync keeps both sidecars.
  int synced = -1;
  if (!closed_ && synFd_ >= 0) {
    if (mtime > 0) (void)::futimens(synFd_, ts);
    if (fs::InstallSync()) {
      int r;
      while ((r = ::fsync(synFd_)) != 0 && errno == EINTR) {
      }
      if (r != 0) {
        const int e = errno;
        (void)Close();
        return Fail(base::ErrnoError("fsync " + synPath_, e));
      }
      fs::NoteDurable(fs::DurableStep::kSyncFile, synPath_);
      synced = fs::kSyncedElsewhere;
    }
    mtime = 0;
  }
  // The sidecar's own close decides: a file whose last writes failed is
  // never installed or confirmed. The record is written only when the
  // sidecars stay (a failed close or install), so that the next attempt
  // starts from every byte held.
  const bool open = !closed_;
  if (open) {
    closed_ = true;
    if (auto c = closeSyn(); !c) {
      (void)closeOps(true);
      Log().Debugln("close failed, dest=", dest_, "err=", c.error().Text());
      return c;
    }
  }
  const std::string synName = this->synName();
  if (mtime > 0) (void)::utimensat(place_.Dir(), synName.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  // The sidecar stays on a failed rename: the next attempt resumes it.
  auto s = fs::InstallAt(place_.Dir(), place_.label, synced, synName, place_.name, fs::Replace::kYes, true);
  if (!s) {
    if (open) (void)closeOps(true);
    Log().Debugln("install failed, dest=", dest_, "err=", s.error().Text());
    return s;
  }
  if (open) (void)closeOps(false);
  if (ops_ != OpsKind::kNone && opsOnDisk_) {
    const std::string ops = place_.name + ".ops";
    (void)::unlinkat(place_.Dir(), ops.c_str(), 0);
  }
  file_event::PostEventPath(dest_);
  return Ok();
}

}  // namespace quillora::easyrsync
