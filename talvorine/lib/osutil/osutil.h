// Services between the engine's file-system layer and the operating
// system: atomic writes, unique temporary files, moving files between
// folder filesystems, deleted-state and link-traversal checks, process
// priority and open-files limit, and the native form of file names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "talvorine/lib/fs/copyrange.h"
#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::osutil {

namespace base = quillora::base;
namespace fs = talvorine::fs;

inline constexpr std::string_view kAtomicTempPrefix = ".zidov.tmp.";

// Writes a temporary file beside the target and renames it into place on
// Close, so the target is never half-written: the temporary file is synced
// before the rename (a failed sync fails the save and leaves the old file)
// and the folder after it. A symbolic link at the target is never replaced.
// Errors are sticky.
class AtomicWriter {
 public:
  AtomicWriter(std::string path, fs::FilePtr next, fs::FilesystemPtr fs)
      : path_(std::move(path)), next_(std::move(next)), fs_(std::move(fs)) {}
  base::Result<size_t> Write(std::string_view data);
  base::Status Close();
  // The target gets these permission bits whatever was there before (a
  // file holding secrets). Without it a regular file that is replaced
  // keeps its bits, and anything else gives the new file 0600.
  void SetPermissions(fs::FileMode perm) { perm_ = perm; }
  // The temporary file's name (tests).
  std::string TempName() const { return next_ ? next_->Name() : ""; }

 private:
  std::string path_;
  fs::FilePtr next_;
  fs::FilesystemPtr fs_;
  std::optional<fs::FileMode> perm_;
  std::optional<base::Error> err_;
};

// "write to closed writer".
const base::Error& ErrClosedWriter();
// "refusing to replace a symbolic link", after the target's name.
const base::Error& ErrTargetIsSymlink();

// A symbolic link at the path is written through: the file it leads to is
// replaced (beside itself) and the link stays.
base::Result<std::unique_ptr<AtomicWriter>> CreateAtomic(const std::string& path);
// A symbolic link at the name is refused (a synchronised folder's links
// may lead anywhere).
base::Result<std::unique_ptr<AtomicWriter>> CreateAtomicFilesystem(fs::FilesystemPtr fs, const std::string& name);

// A new, exclusively created file dir/<prefix><9 digits>.
base::Result<fs::FilePtr> TempFile(fs::Filesystem& fs, const std::string& dir, const std::string& prefix);

// Renames when both sides share a filesystem (or a common parent),
// otherwise copies and removes the source. Serialised process-wide.
base::Status RenameOrCopy(fs::CopyRangeMethod method, fs::FilesystemPtr src, fs::FilesystemPtr dst,
                          const std::string& from, const std::string& to);
// Copies the contents; the source stays.
base::Status Copy(fs::CopyRangeMethod method, fs::FilesystemPtr src, fs::FilesystemPtr dst,
                  const std::string& from, const std::string& to);

// True when the name is gone, exists only in another case, or lies behind
// a symbolic link or a non-directory.
bool IsDeleted(fs::Filesystem& fs, const std::string& name);

// IsDeleted for the many names of one pass, taken in name order: the folder
// a name lies in is looked at for links once, then taken as found for the
// names after it in the same folder. A folder with many names in the pass
// is listed once, and a name found in its listing is present without a
// look of its own; a name missing from it is looked at as IsDeleted does.
//
// Where the stack checks the case of names, a look at one name lists its
// folder anyway (to find the name's spelling on disk), so such a folder is
// listed at its first name.
class DeletionCheck {
 public:
  explicit DeletionCheck(fs::Filesystem& fs);
  bool IsDeleted(const std::string& name);

  // Names of one folder looked at one by one before the folder is listed.
  static constexpr int kListAfter = 8;

 private:
  // A folder on the way to the current name: how many of its names were
  // asked for, and its listing once made.
  struct Level {
    std::string dir;
    int asked = 0;
    bool listed = false;
    std::vector<std::string> names;  // sorted
  };
  bool Listed(const std::string& dir, const std::string& base);

  fs::Filesystem& fs_;
  int listAfter_;  // kListAfter, or 0 under a case-checking layer
  std::string cleared_;  // the last folder found to be a folder with no link on the way
  bool hasCleared_ = false;
  // The folder of the current name and the folders above it that were
  // listed or asked for: in name order, a folder's names never come back
  // once a name outside it was seen.
  std::vector<Level> levels_;
};

struct TraversesSymlinkError {
  std::string path;
};
struct NotADirectoryError {
  std::string path;
};
// Fails (with one of the two details above) when an element of the name
// is a symbolic link or not a directory.
base::Status TraversesSymlink(fs::Filesystem& fs, const std::string& name);

base::Status SetLowPriority();
// Raises the soft open-files limit to the hard one (capped at 10240).
base::Result<uint64_t> MaximizeOpenFileLimit();

// The limits seen and set by MaximizeOpenFileLimit; replaceable for tests.
struct FileLimit {
  uint64_t soft = 0, hard = 0;
};
struct LimitOps {
  std::function<base::Result<FileLimit>()> get;
  std::function<base::Status(FileLimit)> set;
};
base::Result<uint64_t> MaximizeOpenFileLimitWith(const LimitOps& ops);

// The Unicode form in which the file system keeps names. macOS stores
// names decomposed (NFD); Linux file systems keep the bytes they are given,
// so there the native form is NFC, the form of the wire and the database.
// The walker renames entries into this form when a folder normalises names.
enum class NameForm { NFC, NFD };
#ifdef __APPLE__
inline constexpr NameForm kDefaultNativeNameForm = NameForm::NFD;
#else
inline constexpr NameForm kDefaultNativeNameForm = NameForm::NFC;
#endif
// Process-wide; set once at start (tests switch it and put it back).
void SetNativeNameForm(NameForm form);
NameForm NativeNameForm();

// The name in the native form (above) and in form C.
std::string NativeFilename(std::string_view name);
std::string NormalizedFilename(std::string_view name);

}  // namespace talvorine::osutil
