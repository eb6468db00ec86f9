// The staggered versioner: versions grow sparser with age (one per 30 s
// within the first hour, one per hour within the first day, one per day
// within 30 days, one per week after that) up to a maximum age.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "lib/base/quote.h"
#include "talvorine/lib/versioner/internal.h"

namespace talvorine::versioner {

// Archives replaced files under tagged names and thins each file's versions by age. Archive and
// Clean both end in expire, which asks toRemove for the surplus paths and deletes them; toRemove
// itself touches no files. The interval table drives that choice: each row pairs a minimum spacing
// with the age, in seconds, at which the row stops applying, and the last row's end doubles as the
// maximum age.
staggered::staggered(int64_t maxAge, fs::FilesystemPtr folderFs, fs::FilesystemPtr versionsFs,
                     fs::CopyRangeMethod method, base::Clock& clock)
    : folderFs_(std::move(folderFs)),
      versionsFs_(std::move(versionsFs)),
      interval_{{30, 3600}, {3600, 86400}, {86400, 2592000}, {604800, maxAge}},
      copyRangeMethod_(method),
      clock_(clock) {}

std::string staggered::String() const { return fmt::format("Staggered/@{}", static_cast<const void*>(this)); }

base::Status staggered::Archive(const std::string& path) {
  // The new version must be in place before the lookup so that it is weighed with the older ones.
  // A failed archive returns here and expires nothing.
  if (auto st = archiveFile(copyRangeMethod_, folderFs_, versionsFs_, path, TagFilename, clock_); !st) return st;
  tagReader tags;
  expire(findAllVersions(*versionsFs_, path), tags);
  return base::Ok();
}

// Expects the versions of a single file, since sorting paths orders them by age only when the
// names match. Each version is measured against the last one kept, not the last one seen: with
// ages 7200, 3650, 3610, 100, 80 and 50, the removed ones are 3650, 3610 and 80, while 50 stays
// because it is 50 s from 100.
std::vector<std::string> staggered::toRemove(std::vector<std::string> versions, base::TimePoint now,
                                             tagReader& tags) const {
  std::sort(versions.begin(), versions.end());
  std::vector<std::string> remove;
  bool firstKept = true;
  int64_t prevAge = 0;
  const int64_t maxAge = interval_[3].end;
  for (const auto& path : versions) {
    auto versionTime = tags.read(extractTag(path));
    if (!versionTime) {
      Log().Debugf("Versioner: file name {} is invalid: cannot parse {} as a version tag", base::Quote(path),
                   base::Quote(extractTag(path)));
      continue;
    }
    const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *versionTime).count();
    // Tested before the first version is kept, so even a lone version can expire. Zero or a
    // negative maximum turns the limit off.
    if (maxAge > 0 && age > maxAge) {
      Log().Debugln("Versioner: File over maximum age -> delete ", path);
      remove.push_back(path);
      continue;
    }
    if (firstKept) {
      firstKept = false;
      prevAge = age;
      continue;
    }
    // The fallback for ages no row covers, as when the maximum age is 0 and a version is 400 days
    // old.
    int64_t step = interval_[3].step;
    for (const auto& iv : interval_) {
      // Ends are exclusive: age 3600 already takes the hourly step.
      if (iv.end > age) {
        step = iv.step;
        break;
      }
    }
    if (prevAge - age < step) {
      Log().Debugln("too many files in step -> delete", path);
      remove.push_back(path);
      continue;
    }
    prevAge = age;
  }
  return remove;
}

void staggered::expire(const std::vector<std::string>& versions, tagReader& tags) {
  if (Log().DebugEnabled()) Log().Debugln("Versioner: Expiring versions", fmt::format("{}", fmt::join(versions, " ")));
  for (const auto& path : toRemove(versions, clock_.Now(), tags)) {
    auto info = versionsFs_->Lstat(path);
    if (!info) {
      Log().Warnln("versioner:", info.error().Text());
      continue;
    }
    if ((*info)->IsDir()) {
      Log().Infof("non-file {} is named like a file version", base::Quote(path));
      continue;
    }
    // A failed removal is only logged, so it fails neither Archive nor Clean.
    if (auto rm = versionsFs_->Remove(path); !rm) {
      Log().Warnf("Versioner: can't remove {}: {}", base::Quote(path), rm.error().Text());
    }
  }
}

base::Status staggered::Clean(const base::ContextPtr& ctx) {
  Log().Debugln("Versioner clean: Cleaning", String());
  if (auto st = versionsFs_->Stat("."); !st && fs::IsNotExist(st.error())) return base::Ok();

  std::unordered_map<std::string, std::vector<std::string>> versionsPerFile;
  emptyDirTracker dirs;
  auto walked = namesForCleaning(ctx, versionsFs_, dirs, [&](const std::string& path) {
    // Counted before anything expires, so a directory emptied by this pass is removed by the next
    // one.
    dirs.addFile(path);
    auto [name, tag] = UntagFilename(path);
    // Files without a version tag are never expired, yet they still hold their directory.
    if (!name.empty()) versionsPerFile[name].push_back(path);
  });
  if (!walked) {
    Log().Warnln("Versioner: error scanning versions dir", walked.error().Text());
    return walked;
  }
  tagReader tags;
  for (const auto& [_, versions] : versionsPerFile) {
    // Cancelling between files leaves earlier removals done and skips the directory cleanup.
    if (auto e = ctx->Err()) return base::Fail(*e);
    expire(versions, tags);
  }
  dirs.deleteEmptyDirs(*versionsFs_);
  Log().Debugln("Cleaner: Finished cleaning", String());
  return base::Ok();
}

base::Result<VersionMap> staggered::GetVersions() { return retrieveVersions(*versionsFs_); }

base::Status staggered::Restore(const std::string& path, base::TimePoint versionTime) {
  // Nothing is expired here; a version made of the replaced file is thinned by a later Archive or
  // Clean.
  return restoreFile(copyRangeMethod_, versionsFs_, folderFs_, path, versionTime, TagFilename, clock_);
}

}  // namespace talvorine::versioner
