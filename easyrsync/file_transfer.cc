/*
 * Moves one file between devices, holding both the sending and the receiving side of the exchange.
 * The sender (cdcClientConn) hashes its source, sends a request, and follows the mode in the
 * answer: raw bytes, raw bytes helped by a relay, or the difference against the destination's
 * existing content. The receiver (serveFile) claims and opens the destination, picks that mode,
 * saves the data through a cdcWriter and then confirms with kFinishMarker. Both sides must switch
 * to compression at the same point, right after the plain response. CdcStreamConn is a shorter
 * sender for data that comes from a reader instead of a file.
 */
#include "easyrsync/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/api/errors.h"
#include "easyrsync/cdc.h"
#include "easyrsync/compress.h"
#include "easyrsync/file_job.h"
#include "easyrsync/relay.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/whole.h"
#include "easyrsync/wire.h"
#include "lib/base/path.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/install.h"
#include "utils/filehash.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

// Reads up to buf.size() bytes from the start of f (fewer at its end).
base::Result<size_t> ReadHead(fs::File& f, std::span<char> buf) {
  // A single Read may return less than asked, so the loop goes on until the buffer is full or a
  // read of 0 bytes marks the end.
  size_t n = 0;
  while (n < buf.size()) {
    auto r = f.Read(buf.subspan(n));
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    n += *r;
  }
  return n;
}

// A failed removal is only logged and does not change the transfer's result.
void RemoveSource(const std::string& source) {
  if (auto s = LocalFs()->Remove(source); !s) Log().Warnln("remove source failed, path=", source, "err=", s.error().Text());
}

}  // namespace

const base::Error& ErrDirExists() {
  static const base::Error e("cannot copy file, dir exists");
  return e;
}

// When the request carries a full source hash, the receiver reads its whole destination file
// before it answers. The wait then grows by one second per kHashRate bytes, but never drops below
// kMsgTimeoutSeconds.
int responseTimeoutSeconds(int64_t destFileSize, bool hashed) {
  if (!hashed) return kMsgTimeoutSeconds;
  return static_cast<int>(std::max<int64_t>(kMsgTimeoutSeconds, destFileSize / kHashRate));
}

bool pushCompress(const std::string& path, std::string_view head) {
  // A head shorter than kSniffLen is not used at all; the path alone decides.
  if (head.size() < kSniffLen) return !isCompressFile(path, "");
  return !isCompressFile(path, head);
}

// Works in stages: hash the source, settle large files by a quick-hash request where possible,
// then open the transfer stream, send the request and obey the response. job may be null, in which
// case nothing is counted or reported. When data was sent for a job, the open stream goes to the
// job and a "move" keeps its source until finChecked.
Status cdcClientConn(const base::ContextPtr& ctx, StreamFactory& factory, const std::string& source,
                     const std::string& dest, const std::string& action, RsyncFileJob* job) {
  MsgBuf mb;
  std::span<char> buf = mb.span();
  Log().Debugln("cdcClientConn dest=", dest);
  auto opened = openSourceFile(source);
  if (!opened) return Fail(opened.error());
  SourceFile src = std::move(*opened);
  const std::string srcPath = utils::RealPathNormalize(source, "");
  const bool move = action == "move";

  base::ConnPtr stream;
  bool handed = false;
  bool removeSource = false;
  // Every way out: the stream (unless the job took it), then the source.
  struct Cleanup {
    // These are references, so the cleanup sees later changes: when stream is replaced by its
    // compressing wrapper, the wrapper is what gets closed.
    base::ConnPtr& stream;
    bool& handed;
    SourceFile& src;
    bool& removeSource;
    const std::string& path;
    ~Cleanup() {
      if (stream && !handed) (void)stream->Close();
      if (src.file) (void)src.file->Close();
      if (removeSource) RemoveSource(path);
    }
  } cleanup{stream, handed, src, removeSource, srcPath};

  rsyncReq req;
  req.Version = std::string(kRsyncVersion);
  req.Dest = dest;
  req.IsFile = true;
  req.FileMode = src.mode;
  req.AcceptSize = kAcceptSize;
  req.AcceptMinSize = kAcceptMinSize;
  req.SourceFileSize = src.size;
  req.Mtime = src.mtimeMs;
  RelayFactoryPtr relay = factory.GetRelayFactory();
  if (job != nullptr) {
    // Done before the first request, so the job has its size and counters by the time AddWritten
    // is called.
    job->startTransfer(src.size);
    // The job record is what lets the receiver list this transfer among its own; without it
    // serveFile does not track the file.
    req.JobInfo = job->GetJobInfo();
    // A relay is only offered for a job, for a source above kRelayThreshold, and while the factory
    // says one can be used. The receiver still decides whether to take it.
    if (relay && src.size > kRelayThreshold && relay->CanUseRelay()) {
      if (auto offer = relay->CreateRelayReq()) req.Relay = *offer;
    }
  }
  {
    FileReadSeeker rs(*src.file);
    auto h = utils::FastHashFile(rs, src.size);
    if (!h) return Fail(h.error());
    req.FastSourceHash = *h;
  }
  int timeout = kMsgTimeoutSeconds;
  // Up to this size the quick hash is sent as the full hash as well, which saves the extra
  // request. Larger files first ask for the destination's quick hash.
  if (src.size <= utils::kFastHashThreshold) {
    req.SourceHash = req.FastSourceHash;
  } else {
    auto ans = requestDestFastHash(ctx, factory, req, buf);
    if (!ans) return Fail(ans.error());
    bool sameFast = ans->FastDestHash == req.FastSourceHash;
    bool large = ans->DestFileSize > kLargeFileSize || src.size > kLargeFileSize;
    // A "move" never trusts a sample hash: it goes on to the full one.
    if (!move && ans->Mtime > 0 && ans->Mtime == req.Mtime && sameFast && large) {
      if (job != nullptr) job->UpdateProgress(100);
      return Ok();
    }
    // Different quick hashes already prove that the contents differ, so the full read is spent
    // only when they match. Otherwise SourceHash stays empty and the receiver skips its own full
    // hash.
    if (ans->DestFileSize >= 1 && sameFast) {
      FileReadSeeker rs(*src.file);
      auto full = utils::HashFile(rs);
      if (!full) return Fail(full.error());
      req.SourceHash = *full;
      timeout = responseTimeoutSeconds(ans->DestFileSize, true);
    }
  }
  req.Command = std::string(kCmdRsync);
  {
    // Hashing has moved the read position, so the file is rewound before sniffing, and again
    // afterwards so that sending does not miss the head.
    if (auto s = src.file->Seek(0, fs::SeekStart); !s) return Fail(s.error());
    char head[kSniffLen];
    auto n = ReadHead(*src.file, head);
    if (!n) return Fail(n.error());
    req.Compress = pushCompress(srcPath, std::string_view(head, *n));
    if (auto s = src.file->Seek(0, fs::SeekStart); !s) return Fail(s.error());
  }

  const bool big = src.size > kBigTransferSize;
  auto ts = factory.OpenStream2(ctx, big ? app::api::kTransportBig : app::api::kTransportNormal, big);
  if (!ts) {
    Log().Warnln("rsync connect failed err=", ts.error().Text());
    // The real cause goes to the log only; callers see a network error.
    return Fail(ErrNetwork());
  }
  stream = ts->stream;
  req.PeerType = ts->peerType;
  // Must happen before the request is written: the receiver wraps its stream according to
  // req.Compress, so a later change would leave the two sides reading different formats. It also
  // withdraws the relay offer made above.
  if (ts->peerType == app::api::kPeerInnerTcp) {
    req.Compress = false;
    req.Relay.reset();
    Log().Debugln("transport in LAN dest=", dest);
  }
  if (auto s = writeMsg(*stream, req, buf); !s) {
    Log().Warnln("rsyncClient writeMsg failed, peerType=", ts->peerType);
    return s;
  }
  rsyncResp resp;
  if (auto s = readMsgTimeout(*stream, resp, buf, timeout); !s) {
    Log().Warnln("rsyncClient readMsg Resp failed err=", s.error().Text());
    return s;
  }
  bool sent = false;
  // The marker arrives in the error field but means success: the receiver already holds the whole
  // content. sent stays false, so no confirmation is awaited.
  if (resp.Err == kFinishMarker) {
    if (job != nullptr) job->UpdateProgress(100);
  } else {
    if (!resp.Err.empty()) return Fail(resp.Err);
    // An answer with neither an error nor a version is treated as coming from an incompatible
    // peer.
    if (resp.Version.empty()) return Fail(ErrVersionNotMatch());
    // The response was read from the plain stream and only what follows is compressed, as in
    // serveFile. The job is later given this wrapper.
    if (req.Compress) stream = NewCompStream(stream);
    sent = true;
    Status st = Ok();
    // serveFile answers 1 (whole content) or 2 (differences). Mode 0 is accepted only if one of
    // the files is no larger than AcceptMinSize or the destination exceeds AcceptSize.
    if (resp.Directly == 0) {
      if (src.size <= req.AcceptMinSize || resp.DestFileSize <= req.AcceptMinSize ||
          (req.AcceptSize != 0 && req.AcceptSize < resp.DestFileSize)) {
        st = writeDirectly(ctx, *src.file, resp.OpOffset, src.size, *stream, job);
      } else {
        st = Fail(app::api::ErrNotSupported());
      }
    } else if (resp.Directly == 1) {
      std::unique_ptr<RelaySender> sender;
      if (resp.Relay && resp.Relay->Choose) sender = tryCreateRelaySender(relay.get(), srcPath, req, resp);
      // If no sender could be made, the transfer falls back to the plain stream, although the
      // receiver chose the relay.
      if (sender) {
        st = relaySendDirectly(ctx, *src.file, resp.OpOffset, resp.Relay->DoneOffset, src.size, *stream, job,
                               std::move(sender));
      } else {
        st = writeDirectly(ctx, *src.file, resp.OpOffset, src.size, *stream, job);
      }
    } else {
      // Difference mode: reading starts at OpOffset, past what the receiver already has, and the
      // blocks are compared with signatures requested for dest through the same factory.
      if (auto s = src.file->Seek(resp.OpOffset, fs::SeekStart); !s) return Fail(s.error());
      fileConn reader(*src.file);
      cdcSigRequest sigs(dest, resp.DestFileSize, factory);
      auto ops = cdcSyncClient(ctx, reader, resp.OpOffset, sigs);
      if (!ops) return Fail(ops.error());
      auto [total, s] = writeCdcOps(ctx, **ops, resp.OpOffset, buf, *stream, job);
      (void)total;
      st = s;
    }
    if (!st) return st;
  }
  if (job != nullptr && sent) {
    job->setFinish(stream, job->clock().Now());
    handed = true;
  } else if (move) {
    removeSource = true;
  }
  return Ok();
}

// Sends a reader's content in difference mode and returns the total that writeCdcOps reports, or 0
// if the receiver answers that it is already complete. There is no source size, hash or job record
// in the request. A positive streamNum makes the receiver use its stream writer and skip tracking
// and relaying.
base::Result<int64_t> CdcStreamConn(const base::ContextPtr& ctx, StreamFactory& factory, base::Reader& r,
                                    int64_t streamNum, bool compress, const std::string& dest) {
  MsgBuf mb;
  std::span<char> buf = mb.span();
  rsyncReq req;
  req.Version = std::string(kRsyncVersion);
  req.Command = std::string(kCmdCdcSync);
  req.Dest = dest;
  req.IsFile = true;
  req.FileMode = 0666;
  req.AcceptSize = kAcceptSize;
  req.AcceptMinSize = kAcceptMinSize;
  req.StreamNum = streamNum;
  req.Compress = compress;
  auto s = factory.OpenStream(ctx);
  if (!s) {
    Log().Warnln("rsync connect failed err=", s.error().Text());
    return Fail(ErrNetwork());
  }
  base::ConnPtr stream = *s;
  struct Closer {
    // Held by reference, so the compressing wrapper assigned below is the one closed.
    base::ConnPtr& c;
    ~Closer() { (void)c->Close(); }
  } closer{stream};
  if (auto w = writeMsg(*stream, req, buf); !w) {
    Log().Warnln("rsyncClient writeMsg failed");
    return Fail(w.error());
  }
  rsyncResp resp;
  if (auto rd = readMsgTimeout(*stream, resp, buf, kMsgTimeoutSeconds); !rd) {
    Log().Warnln("rsyncClient readMsg Resp failed err=", rd.error().Text());
    return Fail(rd.error());
  }
  if (resp.Err == kFinishMarker) return int64_t{0};
  if (!resp.Err.empty()) return Fail(resp.Err);
  if (resp.Version.empty()) return Fail(ErrVersionNotMatch());
  if (compress) stream = NewCompStream(stream);
  cdcSigRequest sigs(dest, resp.DestFileSize, factory);
  auto ops = cdcSyncClient(ctx, r, resp.OpOffset, sigs);
  if (!ops) return Fail(ops.error());
  auto [total, st] = writeCdcOps(ctx, **ops, resp.OpOffset, buf, *stream, nullptr);
  if (!st) return Fail(st.error());
  return total;
}

// Opens the existing destination for reading as the basis, or creates an empty file and sets
// created so that the caller can remove it on failure. Every lookup is by name relative to the
// folder descriptor in place, so renaming a parent folder meanwhile cannot redirect it.
base::Result<openDest> cdcServerOpenDest(base::Conn& stream, std::span<char> buf, const rsyncReq& req,
                                         rsyncResp& resp, const DestPlace& place) {
  openDest out;
  auto answer = [&](const base::Error& e) -> base::Result<openDest> {
    (void)responseErrorMsg(stream, resp, buf, e);
    return Fail(e);
  };
  const int dir = place.Dir();
  const char* name = place.name.c_str();
  struct stat st;
  const bool there = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!there && errno != ENOENT) return answer(base::ErrnoError("lstat " + place.Path(), errno));
  if (!there || S_ISLNK(st.st_mode)) {
    // A link at the name is replaced, never written through.
    if (there && ::unlinkat(dir, name, 0) != 0) return answer(base::ErrnoError("remove " + place.Path(), errno));
    // O_EXCL makes the open fail if something else took the name after the lookup, instead of
    // truncating it. The sender's mode is cut down to its permission bits.
    int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      req.FileMode & fs::ModePerm);
    if (fd < 0) return answer(base::ErrnoError("open " + place.Path(), errno));
    out.file = fs::FileFromFd(fd, place.Path());
    out.fd = fd;
    out.created = true;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    Log().Warnln("dir exists, dest=", req.Dest);
    return answer(ErrDirExists());
  }
  // A pipe or device would hold the receiver (or hand it endless bytes).
  if (!S_ISREG(st.st_mode)) return answer(base::Error(place.Path() + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped()));
  // Opened without following a link that replaced the file since the lookup.
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return answer(base::ErrnoError("open " + place.Path(), errno));
  out.file = fs::FileFromFd(fd, place.Path());
  out.fd = fd;
  struct stat now;
  // Checks the object that was actually opened, since the earlier lookup only described what had
  // the name at that moment.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
    (void)out.file->Close();
    return answer(base::Error(place.Path() + ": " + fs::ErrSkipped().Text(), fs::ErrSkipped()));
  }
  // The size comes from the open file itself, and the position returns to the start for the
  // hashing that follows.
  auto end = out.file->Seek(0, fs::SeekEnd);
  if (!end) {
    (void)out.file->Close();
    return Fail(end.error());
  }
  if (auto back = out.file->Seek(0, fs::SeekStart); !back) {
    (void)out.file->Close();
    return Fail(back.error());
  }
  out.size = *end;
  return out;
}

// Returns whether to relay and at which address. Uploads with a stream number never relay, nor do
// requests without an offer.
std::pair<bool, std::string> cdcUseRelay(const rsyncReq& req, int64_t size, RsyncTaskManager* manager) {
  if (manager == nullptr || req.StreamNum > 0 || !req.Relay) return {false, ""};
  RsyncTransport* t = manager->transport();
  RelayFactoryPtr f = t ? t->GetRelayFactory() : nullptr;
  if (!f) return {false, ""};
  // The offered address is recorded before the size test, so even a transfer too small to relay
  // passes it on to the factory.
  if (!req.Relay->RelayIP.empty()) f->AddNewIP(req.Relay->RelayIP);
  if (size > kRelayThreshold && f->CanUseRelay()) return {true, f->GetOneIP()};
  return {false, ""};
}

namespace {

// Runs in a fixed order: claim the path, open its folder, open or create the file, compare hashes,
// build the writer, answer with a mode, receive, confirm. Until the Cleanup object exists, each
// failing step has to close prev and remove a created file itself.
Status serveFile(ServerRequest& r) {
  rsyncReq& req = r.req;
  rsyncResp& resp = r.resp;
  RsyncTaskManager* mgr = r.manager;
  Log().Debugln("cdcServerConn file=", req.Dest);
  // The destination is ours before anything of it is created or opened.
  auto claim = ClaimDest(req.Dest);
  if (!claim) {
    (void)responseErrorMsg(*r.stream, resp, r.buf, claim.error());
    return Fail(claim.error());
  }
  // The destination's folder, opened once from the user's root (its missing
  // folders made there): everything below happens relative to it.
  auto place = r.dest != nullptr ? OpenDestPlaceBeneath(*r.dest->root, r.dest->rel, true) : OpenDestPlace(req.Dest);
  if (!place) {
    base::Error e = place.error().Is(fs::ErrOutsideRoot()) ? ErrDestNotAllowed() : place.error();
    (void)responseErrorMsg(*r.stream, resp, r.buf, e);
    return Fail(e);
  }
  const DestPlace& at = *place;
  // Unlinks by name inside the folder held open by at, so it acts on the folder where the file was
  // created.
  auto removeCreated = [&at] { (void)::unlinkat(at.Dir(), at.name.c_str(), 0); };
  auto od = cdcServerOpenDest(*r.stream, r.buf, req, resp, at);
  if (!od) {
    Log().Warnln("cdcServer OpenDest failed, err=", od.error().Text());
    return Fail(od.error());
  }
  fs::FilePtr prev = std::move(od->file);
  const int prevFd = od->fd;
  const bool created = od->created;
  const bool tracked = mgr != nullptr && req.JobInfo.has_value() && req.StreamNum == 0;
  fileRecvJobPtr entry;
  // A negative size becomes 0; cast directly, -1 would turn into 18446744073709551615.
  if (tracked) entry = std::make_shared<fileRecvJob>(*req.JobInfo, static_cast<uint64_t>(std::max<int64_t>(0, req.SourceFileSize)),
                                                      mgr->clock().Now());
  resp.DestFileSize = od->size;

  if (!req.SourceHash.empty()) {
    FileReadSeeker rs(*prev);
    auto h = utils::HashFile(rs);
    // A failed hash leaves an empty string, which cannot equal the non-empty SourceHash, so the
    // transfer goes on as if the contents differed.
    resp.DestHash = h ? *h : "";
    // Equal content ends the request with nothing written. This happens before Cleanup exists, so
    // a file created above stays in place.
    if (resp.DestHash == req.SourceHash) {
      (void)prev->Close();
      resp.Err = std::string(kFinishMarker);
      return writeResp(*r.stream, resp, r.buf);
    }
  }
  {
    FileReadSeeker rs(*prev);
    auto h = utils::FastHashFile(rs, 0);
    if (!h) {
      (void)prev->Close();
      if (created) removeCreated();
      return Fail(h.error());
    }
    resp.FastDestHash = *h;
    // Hashing left the position elsewhere; the file is rewound before it serves as the writer's
    // basis.
    if (auto s = prev->Seek(0, fs::SeekStart); !s) {
      (void)prev->Close();
      if (created) removeCreated();
      return Fail(s.error());
    }
  }
  // The claim moves into the writer here, so the destination is held by the writer from now on.
  // The writer also gets the address of at, which is declared earlier and so outlives it.
  auto wr = req.StreamNum < 1 ? newCdcWriter(req, resp, r.buf, entry, std::move(*claim), &at)
                              : newCdcStream(req, resp, r.buf, std::move(*claim), &at);
  if (!wr) {
    (void)prev->Close();
    if (created) removeCreated();
    return Fail(wr.error());
  }
  cdcWriterPtr writer = std::move(*wr);
  writer->setBasisFd(prevFd);

  Status result = Ok();
  bool added = false;
  // Leaving the request: the entry goes, a writer still held is closed (a
  // stream upload's sidecar removed), a destination created empty here is
  // removed again.
  struct Cleanup {
    ServerRequest& r;
    fileRecvJobPtr& entry;
    bool& added;
    cdcWriterPtr& writer;
    fs::FilePtr& prev;
    const DestPlace& at;
    bool created;
    ~Cleanup() {
      if (added) r.manager->removeFileRecvJob(entry);
      if (writer) {
        // The name is copied first, because it is still needed after the writer is gone.
        std::string syn = writer->synName();
        (void)writer->Close();
        writer.reset();
        if (r.req.StreamNum > 0) (void)::unlinkat(at.Dir(), syn.c_str(), 0);
      }
      // The saving calls receive prev by reference. Only if it is still set on leaving does the
      // request close it and remove a destination it created.
      if (prev) {
        (void)prev->Close();
        prev.reset();
        if (created) (void)::unlinkat(at.Dir(), at.name.c_str(), 0);
      }
    }
  } cleanup{r, entry, added, writer, prev, at, created};

  // Entries are listed only for a known, positive size; added records this so that Cleanup removes
  // only what was listed.
  if (tracked && req.SourceFileSize > 0) {
    mgr->addFileRecvJob(entry);
    added = true;
  }

  // The test for 0 keeps an empty or unknown-sized source out of this branch, where an offset of 0
  // would otherwise look complete.
  if (req.SourceFileSize != 0 && req.SourceFileSize == writer->opOffset()) {
    // Complete from an earlier attempt: installed now, and confirmed only
    // when the install worked.
    Status st = writer->complete(prev, 0);
    writer.reset();
    if (!st) {
      result = st;
      (void)responseErrorMsg(*r.stream, resp, r.buf, st.error());
      return result;
    }
    resp.Err = std::string(kFinishMarker);
    fs::NoteDurable(fs::DurableStep::kConfirm, req.Dest);
    result = writeResp(*r.stream, resp, r.buf);
    return result;
  }
  resp.OpOffset = writer->opOffset();

  const int64_t d = resp.DestFileSize, s = req.SourceFileSize, m = req.AcceptMinSize;
  bool relayed = false;
  // Differences pay off only when both files exceed m and neither is less than half the other.
  // With m below both, d = 100 MB and s = 60 MB pass (60 >= 50, 100 >= 30), while s = 40 MB fails
  // and is sent whole. An unknown size is accepted if d > m, and numbered streams always take this
  // mode.
  if (req.StreamNum > 0 || (d > m && (s <= 0 || (s > m && s >= d / 2 && d >= s / 2)))) {
    resp.Directly = 2;
  } else {
    resp.Directly = 1;
    auto [use, ip] = cdcUseRelay(req, s, mgr);
    if (use) {
      // doneOffset tells the sender where the part already held at the end of the file begins, so
      // a resumed relay need not repeat it.
      resp.Relay = RsyncRelayResp{true, writer->doneOffset(), ip};
      writer->useRelayOps();
      relayed = true;
    } else {
      // Without a relay no tail arrives separately, so the boundary is put at the full size and
      // the stream brings everything.
      writer->setDoneOffset(s);
    }
  }
  // Sent before the stream is wrapped below, since the sender reads the response uncompressed.
  if (result = writeResp(*r.stream, resp, r.buf); !result) return result;
  if (req.Compress) {
    r.stream = NewCompStream(r.stream);
    Log().Debugln("using compress dest=", req.Dest);
  }

  bool confirmed = false;
  if (relayed) {
    std::unique_ptr<RelayReceiver> receiver;
    RelayFactoryPtr f = mgr->transport() ? mgr->transport()->GetRelayFactory() : nullptr;
    if (f) {
      // A failed creation is not an error; receiver stays null and the call below handles that
      // case.
      auto rc = f->CreateReceiver(*writer->synFile(), *req.Relay, s);
      if (rc) receiver = std::move(*rc);
    }
    // Without a receiver the tail an earlier attempt relayed is still held:
    // the stream brings the bytes below it.
    auto got = relayReceiveDirectly(r.ctx, *r.stream, *writer, prev, req, r.buf, std::move(receiver), entry.get());
    if (got) {
      // A successful relay receive counts as already confirmed, so the marker is not written a
      // second time below.
      confirmed = true;
    } else {
      result = Fail(got.error());
    }
  } else if (resp.Directly == 1) {
    result = saveDirectly(r.ctx, *r.stream, *writer, prev, s, req.Mtime, r.buf);
  } else {
    result = writer->cdcSaveFromConn(r.ctx, *r.stream, prev, req.Mtime, r.buf);
  }
  if (!result) {
    // On this path the writer stays set, so Cleanup closes it and, for a numbered stream, removes
    // its sidecar.
    if (entry) entry->SetErr(result.error().Text());
    return result;
  }
  if (entry) entry->SetProgress(100);
  // Released before the confirmation, so the sender hears of success only once the writer is
  // finished; Cleanup then has no writer left to close.
  writer.reset();
  if (!confirmed) {
    fs::NoteDurable(fs::DurableStep::kConfirm, req.Dest);
    (void)r.stream->SetWriteDeadline(DeadlineIn(kMsgTimeoutSeconds));
    (void)r.stream->Write(kFinishMarker);
  }
  return Ok();
}

}  // namespace

Status cdcServerConnFile(ServerRequest& r) {
  // Logged here: the body returns its result by moving it.
  Status st = serveFile(r);
  if (!st) Log().Warnln("rsync failed, err=", st.error().Text());
  return st;
}

// Installs the receiving side as the server's file handler; call it during setup, before file
// requests are served.
void RegisterFileServer() {
  SetServerFileBranch([](ServerRequest& r) { return cdcServerConnFile(r); });
}

}  // namespace quillora::easyrsync
