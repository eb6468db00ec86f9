// File versioning of one synchronised folder: instead of discarding a file
// that synchronisation replaces or deletes, the engine hands it to the
// folder's versioner, which moves it into a versions folder (or hands it to
// a command of the user's), thins the old copies out, lists them and puts
// one back on request. Version files carry a tag of the local time to the
// second before their extension: docs/report~20240131-235959.pdf.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::versioner {

namespace base = quillora::base;

// One version of one file.
struct FileVersion {
  base::TimePoint VersionTime;  // "versionTime": from the tag, else the copy's modification time
  base::TimePoint ModTime;      // "modTime": the stored copy's, in whole seconds
  int64_t Size = 0;             // "size"

  bool operator==(const FileVersion&) const = default;
  // Both times as RFC 3339 texts with the local zone's offset.
  void WriteJSON(base::JsonWriter& w) const;
};
// Folder-relative file path -> its versions, in the order they were found.
using VersionMap = std::map<std::string, std::vector<FileVersion>>;

class Versioner {
 public:
  virtual ~Versioner() = default;
  // Moves the file (folder-relative, "/" separated) out of the folder as a
  // new version; a file that does not exist is no error.
  virtual base::Status Archive(const std::string& path) = 0;
  // Thins out the versions folder; ends with the context's error when it
  // is cancelled.
  virtual base::Status Clean(const base::ContextPtr& ctx) = 0;
  virtual base::Result<VersionMap> GetVersions() = 0;
  // Puts the version of that time back in place of the current file.
  virtual base::Status Restore(const std::string& path, base::TimePoint versionTime) = 0;
};
using VersionerPtr = std::shared_ptr<Versioner>;

// What the engine gives every versioner besides the folder's configuration.
struct Runtime {
  // Version tags, ages, cleaning cut-offs and the external command's time
  // limit.
  base::Clock* clock = &base::RealClock();
  // The engine's stop: it ends a running external command. Null: never.
  base::ContextPtr stop;
};

// The versioner of cfg.Versioning.Type ("simple", "staggered", "trashcan"
// or "external"), wrapped so that its errors read "<type> versioner: <op>:
// <cause>" with the cause kept. Another type fails with "requested
// versioning type %q does not exist".
base::Result<VersionerPtr> New(const config::FolderConfiguration& cfg, const Runtime& rt = {});

// cannot restore on top of a directory
const base::Error& ErrRestoreOntoDirectory();
// version not found
const base::Error& ErrNoSuchVersion();
// file already exists
const base::Error& ErrRestoreTargetExists();
// version restoration not supported with the current versioner
const base::Error& ErrRestoreUnsupported();

// The version file name of name for a tag: "~" and the tag before the
// extension of the last element (a/b/c.tar.gz -> a/b/c.tar~T.gz,
// .profile -> ~T.profile), in the same directory.
std::string TagFilename(std::string_view name, std::string_view tag);
// The inverse: (name, tag), or two empty texts when the path carries no tag.
std::pair<std::string, std::string> UntagFilename(std::string_view path);

// The versions folder inside a folder unless its configuration names one.
inline constexpr std::string_view kDefaultVersionsDir = ".tvversions";

// The "versioner" facility ("File versioning").
logger::Logger& Log();

}  // namespace talvorine::versioner
