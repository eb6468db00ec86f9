/*
 * Takes one file's temporary data from the first open to the final close. Stages ask tempFile for
 * a shared writer, write blocks through it and report each block to the counters; those counters
 * decide when syncIfComplete may flush early and when finalClose may finish. The first error is
 * kept in the state, and from then on tempFile refuses and finalClose stops waiting for blocks.
 * State and writer have separate locks: where both are held the state's comes first, while block
 * writes and the early flush take only the writer's, so progress can be read during slow disk
 * work.
 */
#include "talvorine/lib/model/sharedpullerstate.h"

#include <fcntl.h>

#include <mutex>
#include <shared_mutex>

#include "lib/base/quote.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::model {

namespace {

// "d/x" gives "d", a bare "x" gives "." and "/x" gives "/", so the result is never empty and can
// go straight to Stat.
std::string parentOfPulledName(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

}  // namespace

base::Status inWritableDir(const std::function<base::Status(const std::string&)>& fn, fs::Filesystem& fs,
                           const std::string& path, bool ignorePerms) {
  std::string dir = parentOfPulledName(path);
  auto info = fs.Stat(dir);
  if (!info) return base::Fail(info.error());
  if (!(*info)->IsDir()) return base::Fail("Not a directory: " + path);

  const fs::FileMode oldMode = (*info)->Mode();
  bool restore = false;
  // If this chmod fails, fn still runs and reports its own error, and nothing is restored
  // afterwards.
  if ((oldMode & 0200) == 0) {
    // Only the owner-write bit is added: group and others gain nothing
    // while the operation runs.
    if (fs.Chmod(dir, (oldMode & 0777) | 0200)) restore = true;
  }
  auto res = fn(path);
  if (restore) {
    auto r = fs.Chmod(dir, oldMode & 0777);
    // fn may have removed the directory itself, so a missing one is no failure here. Other restore
    // errors are only logged: the caller gets fn's result either way.
    if (!r && !fs::IsNotExist(r.error())) {
      if (ignorePerms) {
        Log().Debugln("Failed to restore directory permissions after gaining write access:", r.error().Text());
      } else {
        Log().Warnln("Failed to restore directory permissions after gaining write access:", r.error().Text());
      }
    }
  }
  return res;
}

lockedWriterAt::lockedWriterAt(fs::FilePtr fd) : mut_(sync::NewRWMutex()), fd_(std::move(fd)) {}

base::Result<size_t> lockedWriterAt::WriteAt(std::string_view data, int64_t offset) {
  std::shared_lock l(*mut_);
  // Set before the write and under the same shared hold, so a flush cannot slip between the two,
  // and a write that fails halfway still counts as unflushed.
  unflushed_.store(true);
  return fd_->WriteAt(data, offset);
}

base::Status lockedWriterAt::Sync() {
  std::lock_guard l(*mut_);
  // Checked first, so an early flush that arrives after the close gets success and does not touch
  // the closed file.
  if (closed_) return base::Ok();
  if (syncErr_) return base::Fail(*syncErr_);
  if (!unflushed_.exchange(false)) return base::Ok();
  if (auto r = fd_->Sync(); !r) {
    // Not tried again: after a failed flush the kernel may count the pages
    // as written, so a second flush can succeed without the data on disk.
    syncErr_ = base::Wrap("flushing temp file", r.error());
    return base::Fail(*syncErr_);
  }
  return base::Ok();
}

base::Status lockedWriterAt::SyncClose(bool fsync) {
  std::lock_guard l(*mut_);
  if (fsync && !syncErr_ && unflushed_.exchange(false)) {
    if (auto r = fd_->Sync(); !r) syncErr_ = base::Wrap("flushing temp file", r.error());
  }
  closed_ = true;
  auto closed = fd_->Close();
  if (syncErr_) {
    if (!closed) Log().Debugf("closing temp file after a failed flush: {}", closed.error().Text());
    return base::Fail(*syncErr_);
  }
  return closed;
}

// Lets finalClose tell a failed flush from a failed close, which both come back as SyncClose's
// error; only the first makes it remove the temporary file.
bool lockedWriterAt::SyncFailed() const {
  std::lock_guard l(*mut_);
  return syncErr_.has_value();
}

std::string encryptionTrailer(const protocol::FileInfo& file) {
  protocol::FileInfo f = file;
  f.Name = osutil::NormalizedFilename(f.Name);
  std::string enc = f.Marshal();
  uint32_t n = static_cast<uint32_t>(enc.size());
  // Most significant byte first: a record of 300 bytes (0x012c) ends in 00 00 01 2c.
  enc.push_back(char((n >> 24) & 0xff));
  enc.push_back(char((n >> 16) & 0xff));
  enc.push_back(char((n >> 8) & 0xff));
  enc.push_back(char(n & 0xff));
  return enc;
}

int64_t encryptionTrailerSize(const protocol::FileInfo& file) {
  protocol::FileInfo f = file;
  // The same name change as in encryptionTrailer; without it the size reserved could differ from
  // the bytes written later.
  f.Name = osutil::NormalizedFilename(f.Name);
  return static_cast<int64_t>(f.ProtoSize()) + 4;
}

// The initializers depend on the order in which the members are declared: realName_ reads file_
// because the parameter is already moved from, and reused_ takes the size before available_ takes
// the vector.
sharedPullerState::sharedPullerState(protocol::FileInfo file, fs::FilesystemPtr fs, std::string folder,
                                     std::string tempName, const std::vector<protocol::BlockInfo>& blocks,
                                     std::vector<int> reused, bool ignorePerms, bool hasCurFile,
                                     protocol::FileInfo curFile, bool sparse, bool fsync, base::Clock& clock)
    : file_(std::move(file)),
      fs_(std::move(fs)),
      folder_(std::move(folder)),
      tempName_(std::move(tempName)),
      realName_(file_.Name),
      reused_(static_cast<int64_t>(reused.size())),
      ignorePerms_(ignorePerms),
      hasCurFile_(hasCurFile),
      curFile_(std::move(curFile)),
      sparse_(sparse),
      fsync_(fsync),
      clock_(clock),
      created_(clock.Now()),
      mut_(sync::NewRWMutex()),
      copyTotal_(static_cast<int64_t>(blocks.size())),
      copyNeeded_(static_cast<int64_t>(blocks.size())),
      updated_(created_),
      available_(std::move(reused)),
      availableUpdated_(created_) {}

base::Result<lockedWriterAtPtr> sharedPullerState::tempFile() {
  std::lock_guard l(*mut_);
  return tempFileLocked();
}

// Needs mut_ held exclusively. It stays held during the open, so two stages cannot both try to
// create the file.
base::Result<lockedWriterAtPtr> sharedPullerState::tempFileLocked() {
  if (err_) return base::Fail(*err_);
  if (writer_) return writer_;

  lockedWriterAtPtr writer;
  auto res = inWritableDir(
      [&](const std::string& name) -> base::Status {
        // A peer's set-user-ID, set-group-ID and sticky bits never reach
        // the disk: only the permission bits, and always owner read-write.
        fs::FileMode mode = ignorePerms_ ? 0666 : ((file_.Permissions & 0777) | 0600);
        base::Result<fs::FilePtr> fd = base::Fail("unreachable");
        if (reused_ == 0) {
          // O_EXCL makes a leftover file under this name an error instead of mixing its contents
          // with new blocks.
          fd = fs_->OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        } else {
          if (!ignorePerms_) {
            // The mode given to an open applies only to a file it creates, so a reused file gets
            // its bits here, before an open that needs owner read and write.
            if (auto r = fs_->Chmod(name, mode); !r) return base::Fail(base::Wrap("setting perms on temp file", r.error()));
          }
          fd = fs_->OpenFile(name, O_RDWR | O_NOFOLLOW, mode);
        }
        if (!fd) return base::Fail(base::Wrap("opening temp file", fd.error()));
        (void)fs_->Hide(name);  // cosmetic; the name already marks it as ours

        if (sparse_ && !protocol::IsSymlink(file_)) {
          int64_t size = file_.Size;
          if (!file_.Encrypted.empty()) size += encryptionTrailerSize(file_);
          if (auto r = (*fd)->Truncate(size); !r) {
            if (reused_ != 0) {
              (void)(*fd)->Close();  // the length error is what is reported
              // Removed inside the callback, while the parent directory is still writable.
              if (auto rr = fs_->Remove(name); !rr) {
                Log().Debugln("failed to remove temporary file:", rr.error().Text());
              }
              return base::Fail(r.error());
            }
            // A fresh file simply stays unreserved.
          }
        }
        writer = std::make_shared<lockedWriterAt>(std::move(*fd));
        return base::Ok();
      },
      *fs_, tempName_, ignorePerms_);
  if (!res) {
    // Recorded as the file's failure, so later calls return this error instead of trying the open
    // again.
    failLocked(res.error());
    return base::Fail(res.error());
  }
  writer_ = writer;
  return writer_;
}

void sharedPullerState::fail(const base::Error& err) {
  std::lock_guard l(*mut_);
  failLocked(err);
}

void sharedPullerState::failLocked(const base::Error& err) {
  if (!err_) err_ = err;
}

std::optional<base::Error> sharedPullerState::failed() const {
  std::shared_lock l(*mut_);
  return err_;
}

int64_t sharedPullerState::blockIndex(const protocol::BlockInfo& b) const {
  return b.Offset / protocol::BlockSize(file_);
}

void sharedPullerState::copyDone(const protocol::BlockInfo& block) {
  std::lock_guard l(*mut_);
  // copyTotal_ stays as it is: Progress takes the difference between the two as the blocks copied
  // so far.
  copyNeeded_--;
  updated_ = clock_.Now();
  available_.push_back(static_cast<int>(blockIndex(block)));
  availableUpdated_ = updated_;
  Log().Debugln("sharedPullerState", folder_, file_.Name, "copyNeeded ->", copyNeeded_);
}

void sharedPullerState::copiedFromOrigin() {
  std::lock_guard l(*mut_);
  // Counts only the source. The same block also needs its copyDone, or CopiedFromElsewhere in
  // Progress would come out one too low.
  copyOrigin_++;
  updated_ = clock_.Now();
}

void sharedPullerState::copiedFromOriginShifted() {
  std::lock_guard l(*mut_);
  copyOrigin_++;
  copyOriginShifted_++;
  updated_ = clock_.Now();
}

// Moves one block from the copy side to the pull side in a single locked step. With 3 blocks to
// copy, total and needed go from 3 and 3 to 2 and 2, and the pull pair from 0 and 0 to 1 and 1, so
// the outstanding sum never dips to zero in between.
void sharedPullerState::pullStarted() {
  std::lock_guard l(*mut_);
  copyTotal_--;
  copyNeeded_--;
  pullTotal_++;
  pullNeeded_++;
  updated_ = clock_.Now();
  Log().Debugln("sharedPullerState", folder_, file_.Name, "pullNeeded start ->", pullNeeded_);
}

void sharedPullerState::pullDone(const protocol::BlockInfo& block) {
  std::lock_guard l(*mut_);
  pullNeeded_--;
  updated_ = clock_.Now();
  available_.push_back(static_cast<int>(blockIndex(block)));
  availableUpdated_ = updated_;
  Log().Debugln("sharedPullerState", folder_, file_.Name, "pullNeeded done ->", pullNeeded_);
}

base::Status sharedPullerState::writeTrailerLocked() {
  std::string trailer = encryptionTrailer(file_);
  if (!writer_) {
    // The trailer alone: a file whose data needed nothing (all empty blocks).
    auto w = tempFileLocked();
    if (!w) return base::Fail(w.error());
  }
  // The trailer starts right behind the data, at offset Size.
  auto n = writer_->WriteAt(trailer, file_.Size);
  if (!n) return base::Fail(n.error());
  if (*n != trailer.size()) return base::Fail(base::ErrShortWrite());
  return base::Ok();
}

void sharedPullerState::syncIfComplete() {
  lockedWriterAtPtr w;
  {
    std::lock_guard l(*mut_);
    if (!fsync_ || flushStarted_ || closed_ || err_ || !writer_ || copyNeeded_ + pullNeeded_ != 0 ||
        !file_.Encrypted.empty()) {
      return;
    }
    flushStarted_ = true;
    // The copied pointer keeps the writer alive if finalClose drops its own, and the flush runs
    // without the state's lock so that other stages are not held up.
    w = writer_;
  }
  if (auto r = w->Sync(); !r) fail(r.error());
}

std::pair<bool, std::optional<base::Error>> sharedPullerState::finalClose() {
  std::lock_guard l(*mut_);
  // Only one call gets true, even when several stages ask, so the finishing work is done once.
  if (closed_ || (copyNeeded_ + pullNeeded_ != 0 && !err_)) return {false, std::nullopt};
  if (!file_.Encrypted.empty() && !err_) {
    // Written before SyncClose so that its flush covers the trailer too.
    if (auto r = writeTrailerLocked(); !r) failLocked(r.error());
  }
  bool flushFailed = false;
  if (writer_) {
    // failLocked leaves an earlier error in place, so a close that goes wrong after a failed pull
    // does not hide the cause.
    if (auto r = writer_->SyncClose(fsync_); !r) failLocked(r.error());
    flushFailed = writer_->SyncFailed();
    writer_.reset();
  }
  closed_ = true;
  if (flushFailed) {
    // What the failed flush left behind may read back right from the cache
    // yet not be on disk, and a later flush would not say so: the next
    // attempt starts from nothing rather than reuse it.
    if (auto r = inWritableDir([&](const std::string& n) { return fs_->Remove(n); }, *fs_, tempName_, ignorePerms_);
        !r && !fs::IsNotExist(r.error())) {
      Log().Warnf("Removing temp file {} after a failed flush: {}", base::Quote(tempName_), r.error().Text());
    }
    return {true, err_};
  }
  (void)fs_->Unhide(tempName_);  // cosmetic, as Hide
  return {true, err_};
}

int64_t sharedPullerState::bytesOf(int64_t n) const {
  const int64_t blockCount = static_cast<int64_t>(file_.Blocks.size());
  if (blockCount == 0) return 0;
  const int64_t bs = protocol::BlockSize(file_);
  // Spreads the last block's shortfall evenly over the blocks. With 4 blocks of 131072 and 1000
  // bytes in the last, the shortfall is 130072: n = 4 gives 394216, the file's size, and n = 3
  // gives 393216 - 97554 = 295662. Multiplying before dividing keeps the rounding loss below one
  // byte.
  return n * bs - (n * (bs - file_.Size % bs)) / blockCount;
}

pullerProgress sharedPullerState::Progress() const {
  std::shared_lock l(*mut_);
  pullerProgress p;
  p.Total = reused_ + copyTotal_ + pullTotal_;
  p.Reused = reused_;
  p.CopiedFromOrigin = copyOrigin_;
  // Finished copies less those from the file's own old version; a block turned into a pull has
  // already left both copy counters.
  p.CopiedFromElsewhere = copyTotal_ - copyNeeded_ - copyOrigin_;
  p.Pulled = pullTotal_ - pullNeeded_;
  p.Pulling = pullNeeded_;
  p.BytesTotal = bytesOf(p.Total);
  p.BytesDone = bytesOf(p.Total - copyNeeded_ - pullNeeded_);
  return p;
}

base::TimePoint sharedPullerState::Updated() const {
  std::shared_lock l(*mut_);
  return updated_;
}

base::TimePoint sharedPullerState::AvailableUpdated() const {
  std::shared_lock l(*mut_);
  return availableUpdated_;
}

std::vector<int> sharedPullerState::Available() const {
  std::shared_lock l(*mut_);
  return available_;
}

sharedPullerState::counts sharedPullerState::Counts() const {
  std::shared_lock l(*mut_);
  return {reused_, copyTotal_, pullTotal_, copyOrigin_, copyOriginShifted_};
}

}  // namespace talvorine::model
