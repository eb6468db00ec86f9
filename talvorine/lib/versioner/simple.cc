// The simple versioner: the newest N versions of each file, and optionally
// none older than a number of days.
#include "talvorine/lib/versioner/internal.h"

namespace talvorine::versioner {

simple::simple(int64_t keep, int64_t cleanoutDays, fs::FilesystemPtr folderFs, fs::FilesystemPtr versionsFs,
               fs::CopyRangeMethod method, base::Clock& clock)
    : keep_(keep),
      cleanoutDays_(cleanoutDays),
      folderFs_(std::move(folderFs)),
      versionsFs_(std::move(versionsFs)),
      copyRangeMethod_(method),
      clock_(clock) {}

// Trims only after the new version is stored, so a failed archive costs no old version.
base::Status simple::Archive(const std::string& path) {
  if (auto st = archiveFile(copyRangeMethod_, folderFs_, versionsFs_, path, TagFilename, clock_); !st) return st;
  auto versions = findAllVersions(*versionsFs_, path);
  // This return also keeps the unsigned subtraction below from wrapping when there are fewer
  // versions than keep_.
  if (static_cast<int64_t>(versions.size()) <= keep_) return base::Ok();
  // The list is oldest first, so the surplus is at the front: with 7 versions and keep_ 5, entries
  // 0 and 1 go.
  size_t drop = versions.size() - static_cast<size_t>(keep_);
  for (size_t i = 0; i < drop; ++i) {
    Log().Debugln("cleaning out", versions[i]);
    // A failed removal is only logged, because the file is already archived; the leftover is
    // counted again at the next Archive.
    if (auto rm = versionsFs_->Remove(versions[i]); !rm) Log().Warnln("removing old version:", rm.error().Text());
  }
  return base::Ok();
}

base::Status simple::Clean(const base::ContextPtr& ctx) {
  return cleanByDay(ctx, *versionsFs_, cleanoutDays_, clock_);
}

base::Result<VersionMap> simple::GetVersions() { return retrieveVersions(*versionsFs_); }

base::Status simple::Restore(const std::string& path, base::TimePoint versionTime) {
  // Must use the same tagger as Archive, or the version's path would not match.
  return restoreFile(copyRangeMethod_, versionsFs_, folderFs_, path, versionTime, TagFilename, clock_);
}

}  // namespace talvorine::versioner
