// Publishing files: the one way any code makes a file visible at its name.
// The content goes to a temporary name beside the target (created with
// O_EXCL|O_NOFOLLOW), is written, fsync-ed and closed, renamed onto the
// target, and the folder is fsync-ed; any failure before the rename removes
// the temporary file. A reader never sees half a file at the target, and
// after a power loss the target holds the old or the whole new content.
// Code that removes a source or confirms a received file does so only after
// the install returned success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/io.h"

namespace quillora::fs {

// Whether installs fsync the file and its folder. On by default; tests that
// need speed turn it off (like a folder's "disableFsync" in the sync
// engine). Also off when the environment sets QUILLORA_NO_FSYNC=1.
void SetInstallSync(bool on);
bool InstallSync();

// The steps of installs, source removals and confirmations as they happen,
// for the check that every install syncs its file before the rename and
// the folder after it, before any source goes. path is the file or folder
// (the temporary name for kSyncFile and kRename), to the target of a
// rename.
enum class DurableStep { kSyncFile, kRename, kSyncDir, kRemoveSource, kConfirm };
using DurableObserver = std::function<void(DurableStep step, std::string_view path, std::string_view to)>;
// One process-wide observer; an empty function removes it.
void SetDurableObserver(DurableObserver observer);
// Reports a step to the observer (the installer reports its own; source
// removals and confirmations are reported by the code that makes them).
void NoteDurable(DurableStep step, std::string_view path, std::string_view to = {});

// Partial outcomes of copies and moves, wrapped by errors whose text says
// what happened: "not a regular file, folder or link" (an entry skipped
// while the rest was copied and placed) and "source not removed" (a move
// whose copy is in place but whose source stayed, wholly or in part).
const base::Error& ErrSkipped();
const base::Error& ErrSourceStayed();
// RenameAt's failure when the two folders lie on different volumes.
const base::Error& ErrOtherVolume();

enum class Replace {
  kYes,  // an existing file (or empty folder) at the target is replaced
  kNo,   // an existing target fails the install with "file already exists"
  // An existing target of any kind (a full folder too) gives way in one
  // step (replaced by the rename, or exchanged and then removed): the name
  // holds the old or the new content at every moment.
  kSwap,
};

// fsyncs the open folder dir (when installs sync) and reports kSyncDir with
// label as its path.
base::Status SyncDir(int dir, std::string_view label);

// For InstallAt: the entry was synced by its maker (a folder built and
// synced member by member) or has no content to sync (a link).
inline constexpr int kSyncedElsewhere = -2;

// Installs the written file tmp of the folder dir at target (both names in
// that folder): fsync of fd, its close (fd is closed in every case; -1
// opens tmp to sync it; kSyncedElsewhere syncs nothing), the rename, the fsync of the folder. A failure
// before the rename removes tmp; a failed rename leaves tmp only when
// keepOnFailure (a receiver's resumable sidecar). dirLabel names the folder
// in error texts and in the observer's reports.
base::Status InstallAt(int dir, std::string_view dirLabel, int fd, std::string_view tmp, std::string_view target,
                       Replace replace, bool keepOnFailure = false);

// Renames the entry from of the folder fromDir onto to of the folder toDir
// (one file system) by the rule of replace, then fsyncs toDir and, when it
// is another folder, fromDir. With kSwap, a file or empty folder at the
// target is replaced by the rename itself; anything else (a full folder)
// is exchanged to the source's name and removed last.
base::Status RenameAt(int fromDir, std::string_view fromLabel, std::string_view from, int toDir,
                      std::string_view toLabel, std::string_view to, Replace replace);

// Removes the entry name of the folder dir and, for a folder, all below it,
// never following links; 0 or the first errno.
int RemoveTreeAt(int dir, const char* name);

// The folder of an absolute path opened for *at calls and fsync, and the
// last element: for callers that hold plain paths. The folder is reached
// as the system resolves it (links followed).
base::Result<int> OpenParentDir(const std::string& path, std::string* last);

// A new file beside its target: written by its owner, then installed or
// discarded. Discarded when dropped uninstalled.
// A fresh temporary name for an entry beside target: its first 200 bytes,
// a random number and ".syn".
std::string TempNameFor(std::string_view target);

class PendingFile final : public base::Writer {
 public:
  // Creates the temporary file in the folder dir (duplicated; the caller
  // keeps its own), named tmpName or, when that is empty, the target's name
  // (its first 200 bytes) + "." + a random number + ".syn", mode before the
  // process mask.
  static base::Result<PendingFile> Create(int dir, std::string dirLabel, std::string target, unsigned mode,
                                          std::string tmpName = {});
  // The same in a folder the file takes over instead of duplicating it:
  // dir is closed with the file, or at once when the creation fails.
  static base::Result<PendingFile> CreateAdopting(int dir, std::string dirLabel, std::string target, unsigned mode,
                                                  std::string tmpName = {});
  // The same beside an absolute target path (see OpenParentDir).
  static base::Result<PendingFile> CreateBeside(const std::string& target, unsigned mode, std::string tmpName = {});

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  ~PendingFile() override;

  int Fd() const { return fd_; }
  int DirFd() const { return dir_; }
  const std::string& TmpName() const { return tmp_; }
  const std::string& Target() const { return target_; }
  // The temporary file's and the target's path as dirLabel + "/" + name.
  std::string TmpPath() const;
  std::string TargetPath() const;

  // Writes all of data at the file's position. When installs sync, the
  // written bytes start on their way to the disk every few MiB, so that
  // the install's fsync of a large file waits only for its tail.
  base::Result<size_t> Write(std::string_view data) override;
  // InstallAt for this file; afterwards the object is spent.
  base::Status Install(Replace replace);
  // Closes and removes the temporary file.
  void Discard();

 private:
  PendingFile() = default;
  int dir_ = -1;
  int fd_ = -1;
  std::string dirLabel_, target_, tmp_;
  uint64_t written_ = 0;  // bytes written through Write
  uint64_t started_ = 0;  // of them, handed to the disk ahead of the fsync
};

}  // namespace quillora::fs
