// What the versioners share inside the package: version tags and names,
// the versions filesystem, archiving, finding, listing, restoring and
// cleaning versions, the versioners themselves, and the command-line
// splitter of the external versioner. Tests use it too.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "talvorine/lib/fs/copyrange.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/versioner/versioner.h"

namespace talvorine::versioner {

// The tag of a time: its local date and time to the second,
// "20060102-150405".
std::string tagOf(base::TimePoint t);
// The local time a tag names; nothing when the text is not a tag.
std::optional<base::TimePoint> timeOfTag(std::string_view tag);
// Reads tags like timeOfTag, remembering the hours it has seen: a cleaning
// pass reads many tags of the same hours, and mktime is slow. The start of
// an hour is kept when its two ends lie 3599 s apart (the zone's offset
// does not change inside it); other hours are read tag by tag.
class tagReader {
 public:
  std::optional<base::TimePoint> read(std::string_view tag);

 private:
  struct hourStart {
    std::time_t start;
    bool linear;
  };
  std::unordered_map<std::string, hourStart> hours_;
};
// The tag of a version path: the text after the last "~" from which the
// rest of the path is one or more characters other than "~" and ".",
// optionally followed by "." and characters other than "." (none, for a
// name that ends in "."); empty when there is none.
std::string extractTag(std::string_view path);

// A parameter of the versioning configuration read as a decimal integer,
// or `fallback` when it is missing or is not one.
int64_t intParam(const config::FolderConfiguration& cfg, const std::string& key, int64_t fallback);

// The folder's versions filesystem: ".tvversions" in the folder, or the
// configured path (relative paths of a basic filesystem inside the folder).
fs::FilesystemPtr versionerFsFromFolderCfg(const config::FolderConfiguration& cfg);

// (folder-relative path, tag) -> the path of the version in the versions
// filesystem.
using Tagger = std::function<std::string(const std::string& path, const std::string& tag)>;

// The file to archive: null when it does not exist (nothing to do); a
// symbolic link is refused.
base::Result<fs::FileInfoPtr> archivable(fs::Filesystem& folderFs, const std::string& path);
base::Status archiveFile(fs::CopyRangeMethod method, const fs::FilesystemPtr& src, const fs::FilesystemPtr& dst,
                         const std::string& path, const Tagger& tagger, base::Clock& clock);
// The tagged versions of one file, oldest first. The file's name and
// directory are taken literally, whatever pattern characters they hold.
std::vector<std::string> findAllVersions(fs::Filesystem& versionsFs, const std::string& path);
base::Result<VersionMap> retrieveVersions(fs::Filesystem& versionsFs);
// Looks the version up before it touches the current file: a version that
// is not there changes nothing.
base::Status restoreFile(fs::CopyRangeMethod method, const fs::FilesystemPtr& versionsFs,
                         const fs::FilesystemPtr& folderFs, const std::string& path, base::TimePoint versionTime,
                         const Tagger& tagger, base::Clock& clock);
base::Status cleanByDay(const base::ContextPtr& ctx, fs::Filesystem& versionsFs, int64_t days, base::Clock& clock);

class emptyDirTracker;
// The walk of a cleaning pass: a walk error or the end of the context ends
// it, directories (not links) go to `dirs`, every other entry to onFile.
base::Status walkForCleaning(const base::ContextPtr& ctx, fs::Filesystem& versionsFs, emptyDirTracker& dirs,
                             const std::function<base::Status(const std::string&, const fs::FileInfo&)>& onFile);

// The same for a pass that needs only the entries' names and kinds: on a
// basic filesystem (below only the walk and logging layers) it reads the
// kinds from the directory listings instead of looking at every entry, as
// find(1) does; otherwise it is walkForCleaning.
base::Status namesForCleaning(const base::ContextPtr& ctx, const fs::FilesystemPtr& versionsFs, emptyDirTracker& dirs,
                              const std::function<void(const std::string&)>& onFile);

// The directories of one cleaning pass that held no file.
class emptyDirTracker {
 public:
  void addDir(const std::string& path);
  void addFile(const std::string& path);
  // Deepest first.
  std::vector<std::string> emptyDirs() const;
  void deleteEmptyDirs(fs::Filesystem& f) const;

 private:
  std::set<std::string> dirs_;
  std::string lastFileDir_;  // the directory of the last file added
};

class simple final : public Versioner {
 public:
  simple(int64_t keep, int64_t cleanoutDays, fs::FilesystemPtr folderFs, fs::FilesystemPtr versionsFs,
         fs::CopyRangeMethod method, base::Clock& clock);
  base::Status Archive(const std::string& path) override;
  base::Status Clean(const base::ContextPtr& ctx) override;
  base::Result<VersionMap> GetVersions() override;
  base::Status Restore(const std::string& path, base::TimePoint versionTime) override;

 private:
  const int64_t keep_;
  const int64_t cleanoutDays_;
  const fs::FilesystemPtr folderFs_;
  const fs::FilesystemPtr versionsFs_;
  const fs::CopyRangeMethod copyRangeMethod_;
  base::Clock& clock_;
};

class trashcan final : public Versioner {
 public:
  trashcan(fs::FilesystemPtr folderFs, fs::FilesystemPtr versionsFs, int64_t cleanoutDays,
           fs::CopyRangeMethod method, base::Clock& clock);
  base::Status Archive(const std::string& path) override;
  base::Status Clean(const base::ContextPtr& ctx) override;
  base::Result<VersionMap> GetVersions() override;
  base::Status Restore(const std::string& path, base::TimePoint versionTime) override;
  std::string String() const;

 private:
  const fs::FilesystemPtr folderFs_;
  const fs::FilesystemPtr versionsFs_;
  const int64_t cleanoutDays_;
  const fs::CopyRangeMethod copyRangeMethod_;
  base::Clock& clock_;
};

class staggered final : public Versioner {
 public:
  struct interval {
    int64_t step;  // seconds between two kept versions
    int64_t end;   // the age up to which the step applies
  };
  staggered(int64_t maxAge, fs::FilesystemPtr folderFs, fs::FilesystemPtr versionsFs, fs::CopyRangeMethod method,
            base::Clock& clock);
  base::Status Archive(const std::string& path) override;
  base::Status Clean(const base::ContextPtr& ctx) override;
  base::Result<VersionMap> GetVersions() override;
  base::Status Restore(const std::string& path, base::TimePoint versionTime) override;
  std::string String() const;

  // The versions to delete of one file's list, at `now`.
  std::vector<std::string> toRemove(std::vector<std::string> versions, base::TimePoint now,
                                    tagReader& tags) const;
  std::vector<std::string> toRemove(std::vector<std::string> versions, base::TimePoint now) const {
    tagReader tags;
    return toRemove(std::move(versions), now, tags);
  }
  void expire(const std::vector<std::string>& versions, tagReader& tags);

 private:
  const fs::FilesystemPtr folderFs_;
  const fs::FilesystemPtr versionsFs_;
  interval interval_[4];
  const fs::CopyRangeMethod copyRangeMethod_;
  base::Clock& clock_;
};

class external final : public Versioner {
 public:
  external(std::string command, fs::FilesystemPtr filesystem, base::Clock& clock, base::ContextPtr stop);
  base::Status Archive(const std::string& path) override;
  base::Status Clean(const base::ContextPtr&) override { return base::Ok(); }
  base::Result<VersionMap> GetVersions() override { return base::Fail(ErrRestoreUnsupported()); }
  base::Status Restore(const std::string&, base::TimePoint) override { return base::Fail(ErrRestoreUnsupported()); }

 private:
  const std::string command_;
  const fs::FilesystemPtr filesystem_;
  base::Clock& clock_;
  const base::ContextPtr stop_;
};

// The words of a command line by the quoting rules of the POSIX shell,
// without any expansion. Errors: "Unterminated single-quoted string",
// "Unterminated double-quoted string", "Unterminated backslash-escape".
base::Result<std::vector<std::string>> splitWords(std::string_view line);
// Every placeholder (key) in the word replaced by its value in one pass
// from left to right; replaced text is never looked at again.
std::string replacePlaceholders(std::string_view word,
                                const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace talvorine::versioner
