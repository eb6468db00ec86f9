// The trash can: one untagged copy of each replaced or deleted file, at the
// file's own path in the versions folder, optionally removed after a number
// of days.
#include <fmt/format.h>

#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/versioner/internal.h"

namespace talvorine::versioner {

trashcan::trashcan(fs::FilesystemPtr folderFs, fs::FilesystemPtr versionsFs, int64_t cleanoutDays,
                   fs::CopyRangeMethod method, base::Clock& clock)
    : folderFs_(std::move(folderFs)),
      versionsFs_(std::move(versionsFs)),
      cleanoutDays_(cleanoutDays),
      copyRangeMethod_(method),
      clock_(clock) {}

std::string trashcan::String() const { return fmt::format("trashcan@{}", static_cast<const void*>(this)); }

base::Status trashcan::Archive(const std::string& path) {
  return archiveFile(copyRangeMethod_, folderFs_, versionsFs_, path,
                     [](const std::string& p, const std::string&) { return p; }, clock_);
}

base::Status trashcan::Clean(const base::ContextPtr& ctx) {
  return cleanByDay(ctx, *versionsFs_, cleanoutDays_, clock_);
}

base::Result<VersionMap> trashcan::GetVersions() { return retrieveVersions(*versionsFs_); }

base::Status trashcan::Restore(const std::string& path, base::TimePoint versionTime) {
  // The copy is whatever stands at the path in the versions folder. A
  // current file must not take its place before it is restored, so it is
  // parked beside it under a temporary name, and swapped in afterwards.
  std::string parkPath;
  bool parking = false;
  auto tagger = [&](const std::string& p, const std::string&) -> std::string {
    if (parkPath.empty()) {
      parkPath = fs::TempNameWithPrefix(p, fs::kTempPrefix);
      return p;
    }
    parking = true;
    return parkPath;
  };
  auto restored = restoreFile(copyRangeMethod_, versionsFs_, folderFs_, path, versionTime, tagger, clock_);
  const bool parked = parking && versionsFs_->Lstat(parkPath).has_value();
  const std::string filePath = osutil::NativeFilename(path);
  if (restored) {
    if (!parked) return base::Ok();
    return versionsFs_->Rename(parkPath, filePath);
  }
  if (!parked) return restored;
  // Put the parked file back where it was, unless something else stands
  // there now; then it stays under its park name rather than replace either.
  auto there = folderFs_->Lstat(filePath);
  if (!there && fs::IsNotExist(there.error())) {
    if (auto back = osutil::RenameOrCopy(copyRangeMethod_, versionsFs_, folderFs_, parkPath, filePath); back) {
      return restored;
    }
  }
  Log().Warnln("Versioner: restore failed; the replaced file stays in the versions folder as", parkPath);
  return restored;
}

}  // namespace talvorine::versioner
