// The state one file shares between the stages of the pull pipeline while
// it is brought up to date: its temporary file and the writer over it, the
// blocks still to copy or pull, the first error any stage met, the block
// indexes already in the temporary file and the progress published for it.
// Also inWritableDir, through which every pull step changes an entry in a
// directory that may lack write permission.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::model {

namespace base = quillora::base;

// Runs fn on the path with the path's parent directory writable for the
// duration: a parent without the owner-write bit gets that bit alone and
// its old mode back afterwards. A parent that is not a directory gives
// "Not a directory: <path>".
base::Status inWritableDir(const std::function<base::Status(const std::string&)>& fn, fs::Filesystem& fs,
                           const std::string& path, bool ignorePerms);

// The temporary file as the stages see it: block writes share the lock, so
// writes at different offsets run side by side; flushing, closing (and a
// copy-range write) hold it alone.
class lockedWriterAt {
 public:
  explicit lockedWriterAt(fs::FilePtr fd);
  base::Result<size_t> WriteAt(std::string_view data, int64_t offset);
  // Flushes what was written since the last flush to disk; nothing once
  // closed. A failed flush is kept: every later flush, and the close,
  // answer it.
  base::Status Sync();
  // Flushes when fsync is set and anything was written since the last
  // flush, then closes; the flush's failure (or an earlier one) comes
  // before the close's.
  base::Status SyncClose(bool fsync);
  bool SyncFailed() const;
  sync::RWMutex& mut() { return *mut_; }
  // The open file; for a write that holds mut() exclusively, which then
  // calls Written.
  const fs::FilePtr& fd() const { return fd_; }
  void Written() { unflushed_.store(true); }

 private:
  std::unique_ptr<sync::RWMutex> mut_;
  fs::FilePtr fd_;
  // Set by writes, cleared by a flush under mut_ held alone. An opened file
  // starts unflushed: a reused temporary file holds earlier writes.
  std::atomic<bool> unflushed_{true};
  bool closed_ = false;                 // guarded by mut_
  std::optional<base::Error> syncErr_;  // guarded by mut_
};
using lockedWriterAtPtr = std::shared_ptr<lockedWriterAt>;

// The progress of one file ("total", "reused", ... as JSON keys).
struct pullerProgress {
  int64_t Total = 0;
  int64_t Reused = 0;
  int64_t CopiedFromOrigin = 0;
  int64_t CopiedFromOriginShifted = 0;
  int64_t CopiedFromElsewhere = 0;
  int64_t Pulled = 0;
  int64_t Pulling = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  bool operator==(const pullerProgress&) const = default;
};

// The trailer a receive-encrypted folder keeps behind a file's data: the
// record (name in NFC) in its wire encoding, then that encoding's length as
// 4 bytes big-endian.
std::string encryptionTrailer(const protocol::FileInfo& file);
// The trailer's size: the encoded record plus 4.
int64_t encryptionTrailerSize(const protocol::FileInfo& file);

class sharedPullerState {
 public:
  // blocks: the blocks still to obtain; reused: the block indexes already
  // present in a reused temporary file.
  sharedPullerState(protocol::FileInfo file, fs::FilesystemPtr fs, std::string folder, std::string tempName,
                    const std::vector<protocol::BlockInfo>& blocks, std::vector<int> reused, bool ignorePerms,
                    bool hasCurFile, protocol::FileInfo curFile, bool sparse, bool fsync,
                    base::Clock& clock = base::RealClock());
  sharedPullerState(const sharedPullerState&) = delete;
  sharedPullerState& operator=(const sharedPullerState&) = delete;

  // The writer, opening the temporary file on first use; the recorded
  // error, without touching the disk, once a stage failed.
  base::Result<lockedWriterAtPtr> tempFile();
  // Keeps the first error only.
  void fail(const base::Error& err);
  std::optional<base::Error> failed() const;

  void copyDone(const protocol::BlockInfo& block);
  void copiedFromOrigin();
  void copiedFromOriginShifted();
  void pullStarted();
  void pullDone(const protocol::BlockInfo& block);

  // Flushes the temporary file to disk once its last block is written, on
  // the task that wrote it: files finished side by side are flushed side by
  // side, and the finisher's close then has nothing left to flush. Nothing
  // for a file still in progress, failed, or with a trailer still to come.
  // A failed flush fails the file.
  void syncIfComplete();

  // Closes once: when nothing is outstanding, or at once after a failure.
  // (closed now, the recorded error). A temporary file whose flush failed
  // is removed, never reused.
  std::pair<bool, std::optional<base::Error>> finalClose();

  pullerProgress Progress() const;
  base::TimePoint Updated() const;
  base::TimePoint AvailableUpdated() const;
  std::vector<int> Available() const;

  // Fixed at creation.
  const protocol::FileInfo& file() const { return file_; }
  const std::string& folder() const { return folder_; }
  const std::string& tempName() const { return tempName_; }
  const std::string& realName() const { return realName_; }
  bool hasCurFile() const { return hasCurFile_; }
  const protocol::FileInfo& curFile() const { return curFile_; }
  bool ignorePerms() const { return ignorePerms_; }
  base::TimePoint created() const { return created_; }
  const fs::FilesystemPtr& filesystem() const { return fs_; }

  // Counters for the finisher's block statistics.
  struct counts {
    int64_t reused, copyTotal, pullTotal, copyOrigin, copyOriginShifted;
  };
  counts Counts() const;

 private:
  base::Result<lockedWriterAtPtr> tempFileLocked();
  void failLocked(const base::Error& err);
  base::Status writeTrailerLocked();
  int64_t blockIndex(const protocol::BlockInfo& b) const;
  int64_t bytesOf(int64_t n) const;

  const protocol::FileInfo file_;
  const fs::FilesystemPtr fs_;
  const std::string folder_;
  const std::string tempName_;
  const std::string realName_;
  const int64_t reused_;
  const bool ignorePerms_;
  const bool hasCurFile_;
  const protocol::FileInfo curFile_;
  const bool sparse_;
  const bool fsync_;
  base::Clock& clock_;
  const base::TimePoint created_;

  mutable std::unique_ptr<sync::RWMutex> mut_;
  // All below guarded by mut_.
  std::optional<base::Error> err_;
  lockedWriterAtPtr writer_;
  int64_t copyTotal_ = 0;
  int64_t pullTotal_ = 0;
  int64_t copyOrigin_ = 0;
  int64_t copyOriginShifted_ = 0;
  int64_t copyNeeded_ = 0;
  int64_t pullNeeded_ = 0;
  base::TimePoint updated_;
  bool closed_ = false;
  bool flushStarted_ = false;  // syncIfComplete's once
  std::vector<int> available_;
  base::TimePoint availableUpdated_;
};
using sharedPullerStatePtr = std::shared_ptr<sharedPullerState>;

}  // namespace talvorine::model
