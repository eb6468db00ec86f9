// Records, interfaces and helpers that every archive format shares: the
// entry record, the behaviour options, naming rules of packed trees and the
// helpers that write extracted entries to disk without leaving the
// destination.
#pragma once

#include <sys/stat.h>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/fs/beneath.h"

namespace quillora::archiver {

// File information of an entry or of a file on disk. `mode` holds the
// st_mode type bits and the permission, set-id and sticky bits.
struct FileInfo {
  std::string name;         // last element, or the name in the archive
  std::string custom_name;  // when set, Name() returns it
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;  // seconds since 1970
  uint32_t uid = 0, gid = 0;

  const std::string& Name() const { return custom_name.empty() ? name : custom_name; }
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  uint32_t Perm() const { return mode & 07777; }
};

FileInfo FileInfoFromStat(const struct stat& st, std::string name);

// One entry travelling between a format and its caller.
struct File {
  FileInfo info;
  std::any header;  // the format's header record; empty for files from disk
  std::unique_ptr<base::Reader> content;  // closed by dropping it
  std::string disk_path;  // the walked path when packing (for messages)
  // A link's target as the walk read it from its opened folder; empty: read
  // from disk_path.
  std::string link_target;
};

// An entry of an opened folder: the folder's descriptor (borrowed), the
// entry's name in it, and its path for names and messages.
struct Place {
  int dir = -1;
  std::string name;
  std::string path;
};

// A walk function's stop value: ends a walk early, in success.
const base::Error& ErrStopWalk();  // "walk stopped"

// "no space left on device": wrapped by every failure of extraction that
// ran out of disk (or quota). Such a failure ends an operation at once,
// ContinueOnError or not.
const base::Error& ErrNoSpace();

// Entry content that can also come as blocks at offsets: in a sparse
// entry the gaps between the blocks, and after the last one up to Size,
// are holes.
class BlockReader : public base::Reader {
 public:
  struct Block {
    int64_t offset = 0;
    std::string_view data;  // valid until the next call
  };
  // The next block; base::ErrEOF() after the last one.
  virtual base::Result<Block> NextBlock() = 0;
  virtual bool Sparse() const = 0;
  // The whole file's size, holes included.
  virtual int64_t Size() const = 0;
};

using WalkFunc = std::function<base::Status(File&)>;

// The four behaviour options shared by Zip, Rar and Tar.
struct Options {
  bool OverwriteExisting = false;
  bool MkdirAll = false;
  bool ImplicitTopLevelFolder = false;
  bool ContinueOnError = false;
};

class Format {
 public:
  virtual ~Format() = default;
  virtual base::Status CheckExt(std::string_view name) const = 0;
  virtual std::string String() const = 0;
  // The type name used in "%T" texts, e.g. "*archiver.Gz".
  virtual std::string TypeName() const = 0;
};

class Archiver {
 public:
  virtual ~Archiver() = default;
  // Paths as the system resolves them; the walk then goes over opened
  // folders.
  virtual base::Status Archive(const std::vector<std::string>& sources, const std::string& destination) = 0;
  // The same from places the caller opened: each source walked from its
  // opened folder and the archive made in its opened folder, no link ever
  // followed below them.
  virtual base::Status ArchiveAt(const std::vector<Place>& sources, const Place& destination) = 0;
};

// The entries an operation went past under ContinueOnError: how many, and
// the first one's error. Reset when an Unarchive, Walk or Extract starts.
struct Skipped {
  int64_t count = 0;
  std::optional<base::Error> first;
  void Note(const base::Error& e) {
    if (count++ == 0) first = e;
  }
};

class Destination;

class Unarchiver {
 public:
  virtual ~Unarchiver() = default;
  virtual base::Status Unarchive(const std::string& source, const std::string& destination) = 0;
  // The same from the archive the caller opened (source, named
  // source_label) into the destination it opened.
  virtual base::Status UnarchiveAt(int source, const std::string& source_label, Destination& destination) = 0;
  // What the last operation skipped: a success with skipped entries is a
  // partial one.
  virtual const Skipped& SkippedEntries() const = 0;
};

// ---- helpers shared by the formats ----

// Writes "[ERROR] " + text to the process's standard log.
void LogError(std::string_view text);

// Applies the ContinueOnError rule: logs and returns success when on,
// except for an error that wraps ErrNoSpace(), which always ends the
// operation.
base::Status Handle(bool continue_on_error, std::string_view log_text, base::Error err);

// What a walk does with its callback's result for one entry: true to go on
// (success, or an error that ContinueOnError logs, notes in *skipped and
// skips); false to stop, with the error in *result (left as it is for
// ErrStopWalk).
bool WalkEntryDone(bool continue_on_error, const std::string& name, const base::Status& s, base::Status* result,
                   Skipped* skipped);

bool FileExists(const std::string& path);
// Lexical: the relative path from parent to sub has no ".." element.
bool Within(std::string_view parent, std::string_view sub);
bool MultipleTopLevels(const std::vector<std::string>& paths);
std::string FolderNameFromFileName(std::string_view filename);
base::Result<std::string> MakeNameInArchive(const FileInfo& source_info, const std::string& source,
                                            const std::string& base_dir, const std::string& fpath);
std::string JoinPath(std::string_view a, std::string_view b);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
// filepath.Rel for cleaned slash paths.
base::Result<std::string> RelPath(std::string_view base, std::string_view target);

// Makes path and its missing parents (as the system resolves them: the
// caller's own path), each with the nine permission bits of mode.
base::Status Mkdir(const std::string& path, uint32_t mode);

// Keeps everything extraction creates inside one destination folder: entry
// names with ".." elements or a leading "/" are refused, link targets must
// stay inside it, and every entry is made from the opened folder, each
// folder on the way looked up beneath it (links inside are followed, one
// that leads out is refused whenever it appears).
class Destination {
 public:
  // The folder at dest, as the system resolves it (the caller's own
  // path); made when missing and opened at the first entry.
  explicit Destination(std::string dest);
  // The folder the caller opened, named label.
  Destination(fs::UniqueFd dir, std::string label);
  const std::string& Path() const { return dest_; }
  // Entries go into the folder sub of the destination (made at the first
  // entry).
  void Into(std::string_view sub);
  // The path for an entry name; refused when it would leave the folder.
  base::Result<std::string> EntryPath(std::string_view name) const;
  // Checks a path below the destination built by the caller (for Extract).
  base::Status CheckPath(const std::string& path) const;
  base::Status CheckSymlink(const std::string& path, std::string_view target) const;
  // The existing path a hard link named `linkname` points to.
  base::Result<std::string> HardLinkTarget(std::string_view linkname) const;
  // Whether something (a link too) stands at path, looked up beneath the
  // folder; false when the folder is not there yet.
  bool Exists(const std::string& path) const;
  // path (a checked path below Path()) relative to the folder.
  std::string Rel(const std::string& path) const;
  // The folder entries land in, opened (made first when missing).
  base::Result<std::shared_ptr<const fs::RootDir>> Root() const;

 private:
  // The folder when it is there already; null when not.
  std::shared_ptr<const fs::RootDir> opened() const;
  std::string dest_;
  std::shared_ptr<const fs::RootDir> top_;  // the caller's opened folder; null: by path
  std::string sub_;
  mutable std::shared_ptr<const fs::RootDir> root_;  // the folder entries land in, once opened
};

// Writes one entry to disk at `path` (below dest's folder, reached from it)
// by the common rules: only the nine permission bits of mode are applied
// (set-id and sticky bits are dropped), the holes of sparse content (a
// BlockReader whose Sparse() holds) are kept, a file the disk ran full on
// is removed. `link` is the existing path of a hard link, or the text of a
// symbolic link.
enum class EntryKind { kDir, kFile, kSymlink, kHardLink, kSkipLink };
base::Status WriteEntry(const Destination& dest, const std::string& path, EntryKind kind, uint32_t mode,
                        base::Reader* content, const std::string& link, bool overwrite);

// The walk of a source tree into an archive, shared by zip and the tar
// formats. `write` adds one entry.
struct WriteWalkTexts {
  std::string no_file_info;  // "%s: no file info" or "no file info"
};
base::Status WriteWalk(const std::string& source, const std::string& top_level, const std::string& destination,
                       bool continue_on_error, bool tar_texts, const std::function<base::Status(File&)>& write);
// The same from the source's opened folder: every folder below is opened
// from its parent without following links, every file read through the
// descriptor it was opened with.
base::Status WriteWalkAt(const Place& source, const std::string& top_level, const std::string& destination,
                         bool continue_on_error, const std::function<base::Status(File&)>& write);

// The packing steps shared by zip and the tar formats, up to creating the
// destination file. Returns the open file descriptor.
base::Result<int> PrepareArchiveFile(const Options& o, const std::string& destination, bool read_write);
// The same in the opened folder of destination (made there, a link at its
// name never followed).
base::Result<int> PrepareArchiveFileAt(const Options& o, const Place& destination, bool read_write);
// The places of paths as the system resolves them: each one's folder
// opened, *held owning the descriptors.
base::Result<std::vector<Place>> PlacesOf(const std::vector<std::string>& paths, std::vector<fs::UniqueFd>* held);

// Where the entry of an archive name lands on disk (hard links point there).
using EntryPathFunc = std::function<base::Result<std::string>(std::string_view name)>;

// The Extract algorithm over a walk: `walk` calls its function per entry;
// `write` writes one selected entry at a path below the destination, with
// the mapping of archive names that the extraction uses.
base::Status ExtractOverWalk(const std::string& target, const Destination& dest,
                             const std::function<base::Status(const WalkFunc&)>& walk,
                             const std::function<std::string(const File&)>& name_of,
                             const std::function<base::Status(File&, const std::string& path, const EntryPathFunc& map)>& write);

// A reader and a writer over a file descriptor (not owning it).
class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};
class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace quillora::archiver
