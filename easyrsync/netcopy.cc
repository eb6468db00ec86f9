/*
 * Copies one file between two file systems as a job, with helpers for job details, waiting and
 * adding child jobs. Run calls copy, which opens the source, chooses between a plain local copy, a
 * hash-checked local copy, an upload or no transfer, and for a move removes the source last. Local
 * copies are written to a ".ops" file beside the destination and renamed over it once the checks
 * have passed. Reads pass through a counting wrapper from which updateSpeed derives speed and
 * progress. The mutex guards that wrapper's pointer and the job details; the figures are atomics.
 */
#include "easyrsync/netcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "easyrsync/receiver.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/wire.h"
#include "file_event/eventpath.h"
#include "lib/fs/install.h"
#include "lib/netfs/durable.h"
#include "lib/listdrive/copy.h"
#include "utils/copy.h"
#include "utils/realpath.h"

namespace quillora::easyrsync {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;

// Writes go to the file and to a hasher.
class teeWriter final : public base::Writer {
 public:
  // Keeps references only, so both writers must outlive this object.
  teeWriter(base::Writer& a, base::Writer& b) : a_(a), b_(b) {}
  Result<size_t> Write(std::string_view d) override {
    // The file goes first and its result is the one returned: when its write fails, the hasher is
    // not fed.
    auto n = a_.Write(d);
    if (!n) return n;
    (void)b_.Write(d);
    return n;
  }

 private:
  base::Writer& a_;
  base::Writer& b_;
};

// Reads r whole through a fresh hasher of kind h: (digest, bytes read).
Result<std::pair<std::string, int64_t>> hashAll(base::Reader& r, const netfs::HashType& h) {
  auto hasher = h.New();
  auto n = utils::CopyContext(base::Background(), *hasher, r, 0, 0);
  if (!n) return Fail(n.error());
  return std::make_pair(hasher->HexSum(), *n);
}

}  // namespace

Result<size_t> sFile::Read(std::span<char> buf) {
  auto n = f_.Read(buf);
  // Relaxed order is enough, since the count is only a figure for reports and no other data
  // depends on it.
  if (n) readTotal_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  return n;
}

// An early return in the copy thus leaves no temporary file behind, unless Close has already taken
// over.
removableFile::~removableFile() {
  if (!closed_) (void)Discard();
}

Status removableFile::Close() {
  if (closed_) return Ok();
  // Set before the work, so that a failure further down does not make the destructor call Discard
  // and delete a file that is meant to stay for the next run.
  closed_ = true;
  (void)SetFdTimes(file->Fd(), modTime);
  // Closing can bring up a late write error, and then the content cannot be relied on, so the
  // temporary file goes instead of being installed.
  if (auto s = file->Close(); !s) {
    (void)::unlinkat(dir->Get(), tmpName.c_str(), 0);
    return s;
  }
  // Left in place when the rename fails, as an interrupted copy is: the
  // next run resumes it.
  auto s = fs::InstallAt(dir->Get(), dirLabel, -1, tmpName, name, fs::Replace::kYes, true);
  // The event is posted only once the file stands under its final name. A label of "/" is handled
  // apart so that the path does not start with two slashes.
  if (s) file_event::PostEventPath(dirLabel == "/" ? "/" + name : dirLabel + "/" + name);
  return s;
}

// Gives the file up: closes it and removes the temporary name. After Close or an earlier Discard
// it does nothing and reports success.
Status removableFile::Discard() {
  if (closed_) return Ok();
  auto s = file->Close();
  (void)::unlinkat(dir->Get(), tmpName.c_str(), 0);
  closed_ = true;
  return s;
}

Result<std::unique_ptr<removableFile>> openRemovableFile(std::shared_ptr<const fs::UniqueFd> dir,
                                                         std::string dirLabel, std::string tmpName, std::string name,
                                                         bool create, unsigned mode, base::TimePoint modTime) {
  const std::string tmp = dirLabel == "/" ? "/" + tmpName : dirLabel + "/" + tmpName;
  // Never through a link: a leftover by that name is written only when it
  // is a file of its own.
  int flags = (create ? (O_WRONLY | O_CREAT | O_EXCL | O_TRUNC) : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // With create, O_EXCL makes the open fail if the name already exists. Without it the leftover is
  // opened for reading as well, because it is hashed before more is appended. O_NONBLOCK keeps the
  // open from hanging on a FIFO and is cleared again below.
  int fd = ::openat(dir->Get(), tmpName.c_str(), flags, mode & 07777);
  if (fd < 0) return Fail(ErrnoError("open " + tmp, errno));
  auto f = std::make_unique<OsFile>(fd, tmp);
  struct stat st;
  // O_NOFOLLOW turns away links only; a FIFO, device or folder is caught here.
  if (::fstat(f->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ErrnoError("open " + tmp, EINVAL));
  ::fcntl(f->Fd(), F_SETFL, ::fcntl(f->Fd(), F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<removableFile>(std::move(f), std::move(dir), std::move(dirLabel), std::move(tmpName),
                                         std::move(name), modTime);
}

NetFileJob::NetFileJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs,
                       netfs::NetFileInfoPtr fromFileInfo, std::string source, std::string dest,
                       std::string copySubAction, JobInfo jobInfo, base::Clock& clock)
    : jobBase(kJobTypeNetFile, this),
      clock_(clock),
      fromFs_(std::move(fromFs)),
      destFs_(std::move(destFs)),
      fromFileInfo_(std::move(fromFileInfo)),
      source_(std::move(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)) {
  // The first speed sample is measured from the job's construction.
  lastTimeNs_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Takes no lock itself; GetInfo calls it with the mutex held. Without BasicInfo the user and
// device fields stay as they were.
void FillJobInfo(RsyncJobInfo& info, const JobInfo& j) {
  info.Key = j.Key;
  info.ParentKey = j.ParentKey;
  info.FromRelPath = j.FromRelPath;
  info.ToRelPath = j.ToRelPath;
  if (j.BasicInfo) {
    info.UserToken = j.BasicInfo->UserToken;
    info.FromDevice = j.BasicInfo->FromDevice;
    info.FromDeviceName = j.BasicInfo->FromDeviceName;
    info.ToDevice = j.BasicInfo->ToDevice;
    info.ToDeviceName = j.BasicInfo->ToDeviceName;
  }
}

// Waits for whichever closes first, the signal or the context, by letting both close one local
// signal. True means the signal is closed, even when the context has ended too.
bool WaitClosedOrDone(const base::StopSignal& sig, const base::Context& ctx) {
  base::StopSignal woke;
  uint64_t a = sig.OnClose([&] { woke.Close(); });
  uint64_t b = ctx.Done().OnClose([&] { woke.Close(); });
  woke.Wait();
  // The callbacks refer to a local variable, so both must be unregistered before returning.
  sig.RemoveOnClose(a);
  ctx.Done().RemoveOnClose(b);
  return sig.Closed();
}

// Waits for the duration on the given clock, or less if the context ends. The result is false
// whenever the context has ended, even if the time ran out as well.
bool PauseOrDone(base::Clock& clock, base::Duration d, const base::Context& ctx) {
  base::StopSignal woke;
  auto timer = clock.AfterFunc(d, [&] { woke.Close(); });
  uint64_t id = ctx.Done().OnClose([&] { woke.Close(); });
  woke.Wait();
  timer->Stop();
  ctx.Done().RemoveOnClose(id);
  return !ctx.Done().Closed();
}

// Tries up to 100 times to add a job whose key may still belong to a child that is closing. Only
// ErrTaskExist leads to another try, each with a new job from make; after other errors the job is
// returned as it is, added or not.
RsyncJobPtr AddChildJob(RsyncTaskManager& mgr, const base::ContextPtr& ctx, const std::function<RsyncJobPtr()>& make) {
  RsyncJobPtr job;
  for (int i = 0; i < 100; i++) {
    job = make();
    auto s = mgr.AddJob(job);
    if (s || !s.error().Is(ErrTaskExist())) return job;
    // The closing child's removal request reaches the actor after its
    // closed signal; one turn of the actor later it is normally gone.
    auto turn = std::make_shared<base::StopSignal>();
    // The signal is shared rather than captured by reference, since the closure may still run
    // after the wait below has given up.
    if (!mgr.syncFunc(ctx, [turn](const base::ContextPtr&) { turn->Close(); })) return job;
    if (!turn->WaitFor(std::chrono::seconds(5)) || ctx->Err()) return job;
  }
  return job;
}

NetFileJobPtr NewNetFileJob(netfs::NetFileSystemPtr fromFs, netfs::NetFileSystemPtr destFs,
                            netfs::NetFileInfoPtr fromFileInfo, std::string source, std::string dest,
                            std::string copySubAction, JobInfo jobInfo, base::Clock& clock) {
  return std::make_shared<NetFileJob>(std::move(fromFs), std::move(destFs), std::move(fromFileInfo),
                                      std::move(source), std::move(dest), std::move(copySubAction),
                                      std::move(jobInfo), clock);
}

std::string NetFileJob::GetParentKey() const {
  std::lock_guard lk(mu_);
  return jobInfo_.ParentKey;
}

void NetFileJob::SetParentKey(std::string key) {
  std::lock_guard lk(mu_);
  jobInfo_.ParentKey = std::move(key);
}

std::pair<int64_t, int64_t> NetFileJob::GetSpeed() const {
  // One rate serves both directions, as the bytes read from the source are the ones written to the
  // destination.
  int64_t d = downloadSecondBytes_.load(std::memory_order_relaxed);
  return {d, d};
}

RsyncJobInfo NetFileJob::GetInfo() {
  RsyncJobInfo info;
  {
    // Only the job details need the lock. The figures below are read one by one, so they may stem
    // from slightly different moments.
    std::lock_guard lk(mu_);
    FillJobInfo(info, jobInfo_);
  }
  info.Progress = progress_.load(std::memory_order_relaxed);
  info.DownloadSpeed = downloadSecondBytes_.load(std::memory_order_relaxed);
  info.UploadSpeed = info.DownloadSpeed;
  info.ReadTotal = static_cast<uint64_t>(readTotal_.load(std::memory_order_relaxed));
  info.TotalSize = static_cast<uint64_t>(totalSize_.load(std::memory_order_relaxed));
  info.CopySubAction = copySubAction_;
  info.IsDir = false;
  if (JobError e = jobBase.Err()) info.Err = e->Text();
  return info;
}

void NetFileJob::updateSpeed() {
  std::shared_ptr<sFile> f;
  {
    std::lock_guard lk(mu_);
    // The copied pointer keeps the wrapper alive once the lock is released. It is null until a
    // transfer starts, and stays null when the copy is skipped.
    f = file_;
  }
  if (!f) return;
  int64_t n = f->ReadTotal();
  int64_t nowNs = clock_.Now().time_since_epoch().count();
  // Milliseconds since the last sample; the added 1 keeps the division below from being by zero.
  int64_t elapsed = (nowNs - lastTimeNs_.load(std::memory_order_relaxed)) / 1000000 + 1;
  // Bytes per second: 5,000,000 new bytes after 499 ms give 5,000,000 * 1000 / 500 = 10,000,000.
  int64_t rate = (n - readTotal_.load(std::memory_order_relaxed)) * 1000 / elapsed;
  // The base of the measurement moves only after more than 100 ms. Calls in quicker succession
  // measure against the same base, which keeps the rate from jumping.
  if (elapsed > 100) {
    lastTimeNs_.store(nowNs, std::memory_order_relaxed);
    readTotal_.store(n, std::memory_order_relaxed);
  }
  downloadSecondBytes_.store(rate, std::memory_order_relaxed);
  int64_t total = totalSize_.load(std::memory_order_relaxed);
  // A finished job stays at 100, and an empty file would divide by zero. Otherwise 30 of 120 bytes
  // read gives 25.
  if (progress_.load(std::memory_order_relaxed) != 100 && total != 0) {
    progress_.store(readTotal_.load(std::memory_order_relaxed) * 100 / total, std::memory_order_relaxed);
  }
}

void NetFileJob::Run(const base::ContextPtr& ctx, RsyncTaskManager& mgr) {
  mgr.reportJobStarted(*this);
  // The error is kept in the job, where GetInfo picks up its text; Run itself returns nothing.
  if (auto s = copy(ctx); !s) {
    jobBase.setErrOnly(s.error());
    Log().Debugln("net file copy, err=", s.error().Text());
  }
}

Status NetFileJob::copy(const base::ContextPtr& ctx) {
  auto opened = fromFs_->OpenNetFile(ctx, source_);
  if (!opened) return Fail(opened.error());
  netfs::NetFilePtr src = std::move(*opened);
  // Closes the source on every return path. It refers to the variable itself, so resetting that
  // pointer turns this into a no-op.
  struct closer {
    netfs::NetFilePtr& f;
    ~closer() {
      if (f) (void)f->Close();
    }
  } closeSrc{src};
  netfs::NetFileInfoPtr info = fromFileInfo_;
  if (!info) {
    auto st = src->StatCtx(ctx);
    if (!st) return Fail(st.error());
    info = *st;
  }
  // This size is also what a local copy is checked against, so a source that has changed since the
  // info was taken fails the job.
  totalSize_.store(info->Size(), std::memory_order_relaxed);

  auto ff = fromFs_->NetFileFeature();
  auto df = destFs_->NetFileFeature();
  bool destLocal = df->IsLocal;
  enum class mode { plain, verified, upload, skip } m;
  std::optional<netfs::HashType> h;
  std::string digest;
  // Between two local systems no hash is computed and an equal destination is not looked for.
  if (ff->IsLocal && destLocal) {
    m = mode::plain;
  } else if (!(h = netfs::CommonHash(*ff, *df))) {
    // Without a hash kind known to both sides nothing can be compared, so the file is always
    // transferred.
    m = destLocal ? mode::plain : mode::upload;
  } else {
    digest = info->Hash(*h);
    // The digest may stay empty when the source cannot supply one. The copy then goes ahead, but
    // with no skip, no resume and no final check.
    if (digest.empty()) {
      auto d = fromFs_->HashNetFile(ctx, source_, *h);
      if (d) digest = *d;
    }
    // A destination that cannot be opened is treated as absent, not as an error.
    auto dst = destFs_->OpenNetFile(ctx, dest_);
    if (destLocal) {
      m = mode::verified;
      if (dst) {
        // A local destination is read and hashed here, so the decision rests on its actual bytes.
        auto have = hashAll(**dst, *h);
        (void)(*dst)->Close();
        if (!have) return Fail(have.error());
        if (have->first == digest) m = mode::skip;
      }
    } else {
      m = mode::upload;
      if (dst) {
        auto st = (*dst)->StatCtx(ctx);
        if (!st) {
          (void)(*dst)->Close();
          return Fail(st.error());
        }
        // For a remote destination the digest comes from its file info or is asked of its file
        // system; the content is not read here.
        std::string d = (*st)->Hash(*h);
        if (d.empty()) {
          auto hd = destFs_->HashNetFile(ctx, dest_, *h);
          if (hd) d = *hd;
        }
        (void)(*dst)->Close();
        // Two missing digests would compare equal, hence the test for an empty one.
        if (!digest.empty() && d == digest) m = mode::skip;
      }
    }
  }

  if (m != mode::skip) {
    auto counted = std::make_shared<sFile>(*src);
    {
      // From here on updateSpeed, which takes the same lock, can see the transfer.
      std::lock_guard lk(mu_);
      file_ = counted;
    }
    if (m == mode::upload) {
      auto s = destFs_->UploadNetFile(ctx, dest_, !GetParentKey().empty(), fromFs_.get(), info, *counted);
      Log().Debugln("upload net file err=", s ? std::string("<nil>") : s.error().Text());
      if (!s) return s;
    } else {
      auto s = localCopy(ctx, *src, info, m == mode::verified ? h : std::nullopt, digest);
      if (!s) return s;
    }
  }

  // Also reached after a skip and for an empty file, where updateSpeed would not arrive at 100.
  progress_.store(100, std::memory_order_relaxed);
  // A move also removes the source after a skip, since the destination then already has the same
  // content.
  if (copySubAction_ == "move") {
    (void)src->Close();
    src.reset();
    // The copy is installed and synced: only now may the source go, and a
    // source that stayed fails the job.
    fs::NoteDurable(fs::DurableStep::kRemoveSource, source_);
    // The removal's own text comes first, and ErrSourceStayed is attached so that this outcome can
    // be told from a failed copy.
    if (auto s = fromFs_->RemoveNetFile(ctx, source_); !s) {
      return Fail(base::Error(s.error().Text() + ": " + fs::ErrSourceStayed().Text(), fs::ErrSourceStayed()));
    }
  }
  return Ok();
}

// The plain copy (no h) or the verified copy into the local destination.
Status NetFileJob::localCopy(const base::ContextPtr& ctx, netfs::NetFile& src, const netfs::NetFileInfoPtr& info,
                             const std::optional<netfs::HashType>& h, const std::string& digest) {
  // The destination's folder, reached from its file system's top once:
  // the leftover, the copy and its install all happen relative to it.
  auto* durable = dynamic_cast<netfs::DurableNetFileSystem*>(destFs_.get());
  // The work below needs an open folder descriptor, which only a destination with this interface
  // can give.
  if (durable == nullptr) return Fail(base::ErrNotSupported());
  const bool hasParent = !GetParentKey().empty();
  std::string name;
  auto opened = durable->OpenNetParent(dest_, hasParent, &name);
  if (!opened) return Fail(opened.error());
  const auto dir = std::make_shared<const fs::UniqueFd>(std::move(opened->fd));
  const std::string dirLabel = opened->label;
  const std::string p = dirLabel == "/" ? "/" + name : dirLabel + "/" + name;
  const std::string tmpName = name + ".ops";
  // One copy per destination. While the claim is held, a ".ops" file here is
  // a leftover of an ended run or of another writer, never a live one.
  auto claim = ClaimDest(p);
  // The claim is held until this function returns, so it covers the look at the leftover, the copy
  // and the rename.
  if (!claim) return Fail(claim.error());
  const unsigned perm = info->Mode() & netfs::kModePerm;
  const int64_t total = info->Size();
  // Large reads and writes: a copy runs at the pace of the disks, not of
  // the calls.
  std::vector<char> buf(kCopyBufferSize);
  sFile* counted;
  {
    std::lock_guard lk(mu_);
    counted = file_.get();
  }

  if (!h) {
    (void)::unlinkat(dir->Get(), tmpName.c_str(), 0);
    // The old leftover was just unlinked, and the exclusive create fails if another writer has put
    // the name back since.
    auto f = openRemovableFile(dir, dirLabel, tmpName, name, true, perm, info->ModTime());
    if (!f) return Fail(f.error());
    auto n = utils::CopyBuffer(ctx, *(*f)->file, *counted, buf);
    if (!n) {
      (void)(*f)->Discard();
      return Fail(n.error());
    }
    // More or fewer bytes than announced both count as a mismatch; the existing destination has
    // not been touched yet.
    if (*n != total) {
      (void)(*f)->Discard();
      return Fail("size not matched");
    }
    return (*f)->Close();
  }

  // A leftover is worth resuming only when the finished file can be checked.
  bool resumable = !digest.empty();
  if (!resumable) (void)::unlinkat(dir->Get(), tmpName.c_str(), 0);
  // At most two rounds: the only way back to the top requires attempt 0 and a leftover that was
  // resumed.
  for (int attempt = 0;; attempt++) {
    struct stat st;
    bool exists = ::fstatat(dir->Get(), tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      // A link or anything else by that name is replaced, never followed.
      if (fs::RemoveTreeAt(dir->Get(), tmpName.c_str()) != 0) return Fail(ErrnoError("remove " + p + ".ops", errno));
      exists = false;
    }
    // An existing leftover is opened without truncation, so its bytes can be kept.
    auto f = openRemovableFile(dir, dirLabel, tmpName, name, !exists, perm, info->ModTime());
    if (!f) return Fail(f.error());
    auto hasher = h->New();
    int64_t offset = 0;
    auto fail = [&](base::Error e) -> Status {
      (void)(*f)->Discard();
      return Fail(std::move(e));
    };
    // Hashing the leftover also leaves its file position at the end, where the copy goes on, so
    // one digest covers old and new bytes. With 300 of 1000 bytes present, offset is 300, the
    // source is moved to 300 and 700 more must follow.
    if (exists) {
      auto n = utils::CopyContext(base::Background(), *hasher, *(*f)->file, 0, 0);
      if (!n) return fail(n.error());
      offset = *n;
    }
    // A second round has to rewind the source, which the first one has read. A first round without
    // a leftover does not seek at all.
    if (offset > 0 || attempt > 0) {
      if (auto s = src.Seek(offset, base::Whence::kStart); !s) return fail(s.error());
    }
    teeWriter tee(*(*f)->file, *hasher);
    auto n = utils::CopyBuffer(ctx, tee, *counted, buf);
    // The leftover counts towards the total, so one that is longer than the source fails here and
    // is removed.
    if (!n || offset + *n != total) return fail(base::Error("size not match"));
    if (!digest.empty() && hasher->HexSum() != digest) {
      (void)(*f)->Discard();
      // A resumed leftover that was not this source's first part: once more
      // from the start.
      if (offset > 0 && attempt == 0) continue;
      // The whole file was copied afresh and still differs, so another round has no leftover to
      // blame.
      return Fail("hash not match");
    }
    return (*f)->Close();
  }
}

}  // namespace quillora::easyrsync
