// The operations every versioner that keeps its own versions folder is
// made of: tags, the versions filesystem, archiving, finding, listing,
// restoring and cleaning by age.
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/versioner/internal.h"

namespace talvorine::versioner {

namespace {

// Matches the shape tagOf writes, eight digits, "-" and six digits, but not its ranges: a month 13
// fits here and is refused only by tagFields.
constexpr std::string_view kTagDigits = "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]";

// "a/b/c" gives "a/b", then "a", then ".", so a loop climbing with it can stop at ".".
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// Tags hold no fraction of a second, so times compared with them are rounded down first.
base::TimePoint wholeSeconds(base::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

// Local time, 15 characters such as "20240131-235959". Times within one second share a tag, and so
// do two instants an hour apart when clocks are set back.
std::string tagOf(base::TimePoint t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

namespace {

// The fields of a tag, checked; nothing when the text is not a tag.
std::optional<std::tm> tagFields(std::string_view tag) {
  // The length comes first: it keeps tag[8] and every index that num reads in range.
  if (tag.size() != 15 || tag[8] != '-') return std::nullopt;
  // A character that is no digit gives -1, which lies below the lower bound of every field and so
  // fails the range checks.
  auto num = [&](size_t from, size_t len) -> int {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) {
      if (tag[i] < '0' || tag[i] > '9') return -1;
      v = v * 10 + (tag[i] - '0');
    }
    return v;
  };
  int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(9, 2), min = num(11, 2), sec = num(13, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
      sec > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // mktime would quietly turn 30 February into a day in March, so the day is checked here. 2024
  // and 2000 allow 29 February, 1900 does not.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

std::time_t localSeconds(std::tm tm) {
  // -1 lets the zone's rules decide whether summer time held then. The argument is a copy because
  // mktime rewrites its fields.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// Undoes tagOf to the second, except in a local hour that occurs twice, where one tag stands for
// two instants.
std::optional<base::TimePoint> timeOfTag(std::string_view tag) {
  auto tm = tagFields(tag);
  if (!tm) return std::nullopt;
  return base::TimePoint(std::chrono::seconds(localSeconds(*tm)));
}

// Gives what timeOfTag gives, but remembers each local hour in hours_: the first tag of an hour
// costs two mktime calls, later ones mostly an addition.
std::optional<base::TimePoint> tagReader::read(std::string_view tag) {
  auto tm = tagFields(tag);
  if (!tm) return std::nullopt;
  // The date, the "-" and the hour: "20240131-23" for "20240131-235959".
  const std::string key(tag.substr(0, 11));
  auto it = hours_.find(key);
  if (it == hours_.end()) {
    std::tm start = *tm, end = *tm;
    start.tm_min = start.tm_sec = 0;
    end.tm_min = end.tm_sec = 59;
    std::time_t s = localSeconds(start);
    // First and last second of a plain hour lie 3599 seconds apart. Any other distance means the
    // clock was shifted within it, and arithmetic from its start would go wrong.
    it = hours_.emplace(key, hourStart{s, localSeconds(end) - s == 3599}).first;
  }
  // For "20240131-235959" in a plain hour this is start + 59 * 60 + 59, that is start + 3599.
  std::time_t secs = it->second.linear ? it->second.start + tm->tm_min * 60 + tm->tm_sec : localSeconds(*tm);
  return base::TimePoint(std::chrono::seconds(secs));
}

// A missing, empty, malformed or overflowing value gives the fallback. "+5" gives 5 and "-3" gives
// -3, so a caller that needs a range must check it itself.
int64_t intParam(const config::FolderConfiguration& cfg, const std::string& key, int64_t fallback) {
  auto it = cfg.Versioning.Params.find(key);
  if (it == cfg.Versioning.Params.end()) return fallback;
  std::string_view s = it->second;
  // from_chars takes a leading "-" but no "+".
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not fit, so without the end check "5d" would
  // pass as 5.
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

// Without an FSPath the versions go into the default directory inside the folder, on the folder's
// own filesystem type. A relative path on the basic filesystem is joined to the folder's root:
// "old" under /data becomes /data/old. Anything else is used as configured.
fs::FilesystemPtr versionerFsFromFolderCfg(const config::FolderConfiguration& cfg) {
  fs::FilesystemPtr folderFs = cfg.Filesystem();
  const auto& v = cfg.Versioning;
  fs::FilesystemPtr versionsFs;
  if (v.FSPath.empty()) {
    versionsFs = fs::NewFilesystem(folderFs->Type(), fs::Join(folderFs->URI(), kDefaultVersionsDir));
  } else if (v.FSType == fs::FilesystemTypeBasic && !v.FSPath.starts_with('/')) {
    versionsFs = fs::NewFilesystem(v.FSType, fs::Join(folderFs->URI(), v.FSPath));
  } else {
    versionsFs = fs::NewFilesystem(v.FSType, v.FSPath);
  }
  Log().Debugf("{} ({}) folder using {} ({}) versioner dir", folderFs->URI(), fs::FilesystemTypeString(folderFs->Type()),
               versionsFs->URI(), fs::FilesystemTypeString(versionsFs->Type()));
  return versionsFs;
}

// Three outcomes to tell apart: an error, a null pointer for a file that does not exist, and the
// file's info. Lstat is used so that a symlink shows as itself and is refused.
base::Result<fs::FileInfoPtr> archivable(fs::Filesystem& folderFs, const std::string& path) {
  auto info = folderFs.Lstat(path);
  if (!info) {
    if (!fs::IsNotExist(info.error())) return base::Fail(info.error());
    Log().Debugln("not archiving nonexistent file", path);
    return fs::FileInfoPtr();
  }
  if ((*info)->IsSymlink()) return base::Fail("bug: attempting to version a symlink");
  return *info;
}

// Moves one file to the name the tagger makes of it. A tagger may return the path unchanged, which
// makes an untagged copy. The info is read before the move, as the file's old modification time is
// needed after it.
base::Status archiveFile(fs::CopyRangeMethod method, const fs::FilesystemPtr& src, const fs::FilesystemPtr& dst,
                         const std::string& path, const Tagger& tagger, base::Clock& clock) {
  const std::string filePath = osutil::NativeFilename(path);
  auto info = archivable(*src, filePath);
  if (!info) return base::Fail(info.error());
  // A file that is already gone leaves nothing to archive, which counts as success.
  if (*info == nullptr) return base::Ok();

  // The versions root is hidden only when it is created here, not at each archiving.
  if (auto st = dst->Stat("."); !st) {
    if (!fs::IsNotExist(st.error())) return base::Fail(st.error());
    Log().Debugln("creating versions dir");
    if (auto mk = dst->MkdirAll(".", 0755); !mk) return mk;
    (void)dst->Hide(".");
  }

  const std::string dir = dirOf(filePath);
  // An "exists" error is passed over; whether the place is usable then shows in the move.
  if (auto mk = dst->MkdirAll(dir, 0755); !mk && !fs::IsExist(mk.error())) {
    Log().Debugln("archiving", filePath, mk.error().Text());
    return mk;
  }

  // Read once, so that the tag and the time of an untagged copy agree.
  const base::TimePoint now = clock.Now();
  const std::string to = tagger(filePath, tagOf(now));
  Log().Debugln("archiving", filePath, "moving to", to);
  auto moved = osutil::RenameOrCopy(method, src, dst, filePath, to);
  // An untagged copy (the trash can's) counts its age from now.
  base::TimePoint mtime = to == filePath ? now : (*info)->ModTime();
  (void)dst->Chtimes(to, mtime, mtime);
  // The move alone decides the result; failing to set the times is not reported.
  return moved;
}

// Sorted names are sorted by age, oldest first by local time, as they differ only in a tag of
// fixed width that starts with the year. A failed glob is logged and looks to the caller like a
// file without versions.
std::vector<std::string> findAllVersions(fs::Filesystem& versionsFs, const std::string& path) {
  // The name is matched literally: a file "a*b.txt" must not take the
  // versions of "axb.txt" for its own.
  const std::string pattern = TagFilename(fs::EscapeGlob(path), kTagDigits);
  auto matches = versionsFs.Glob(pattern);
  if (!matches) {
    Log().Warnln("globbing:", matches.error().Text(), "for", pattern);
    return {};
  }
  // The matches are names as they stand: blanks at either end belong to
  // them (trimming "a~T.txt " would name another file's version).
  std::vector<std::string> out = std::move(*matches);
  // unique drops equal neighbours only, hence the sort before it.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Groups the stored copies by original name: docs/report~20240131-235959.pdf is listed under
// docs/report.pdf with the tag's time. An untagged copy is listed under its own path with its
// modification time, the same time restoreFile looks for.
base::Result<VersionMap> retrieveVersions(fs::Filesystem& versionsFs) {
  VersionMap files;
  auto walked = versionsFs.Walk(".", [&](const std::string& path, const fs::FileInfoPtr& info,
                                         const base::Error* err) -> base::Status {
    // Stands before the error test, so an error reported for the root itself is passed over too.
    if (path == ".") return base::Ok();
    if (err != nullptr) return base::Fail(*err);
    if (info->IsSymlink()) return base::Fail(base::ErrSkipDir());
    if (info->IsDir()) return base::Ok();
    const base::TimePoint modTime = wholeSeconds(info->ModTime());
    const std::string normPath = osutil::NormalizedFilename(path);
    auto [name, tag] = UntagFilename(normPath);
    if (name.empty() || tag.empty()) {
      files[normPath].push_back(FileVersion{modTime, modTime, info->Size()});
      return base::Ok();
    }
    auto versionTime = timeOfTag(tag);
    if (!versionTime) return base::Ok();
    files[name].push_back(FileVersion{*versionTime, modTime, info->Size()});
    return base::Ok();
  });
  if (!walked) return base::Fail(walked.error());
  return files;
}

// Checks the target, finds the version, clears the target by removing or archiving it, and then
// moves the version in. The tagger must be the one the version was archived with, since the name
// is rebuilt from versionTime.
base::Status restoreFile(fs::CopyRangeMethod method, const fs::FilesystemPtr& versionsFs,
                         const fs::FilesystemPtr& folderFs, const std::string& path, base::TimePoint versionTime,
                         const Tagger& tagger, base::Clock& clock) {
  const std::string tag = tagOf(versionTime);
  const std::string versionPath = tagger(path, tag);

  // What stands at the path now; refused kinds change nothing.
  enum class current { none, symlink, file } cur = current::none;
  // A missing target is fine, any other Lstat error ends the restore. Lstat keeps a symlink from
  // being taken for what it points to.
  if (auto info = folderFs->Lstat(path); info) {
    if ((*info)->IsDir()) return base::Fail(ErrRestoreOntoDirectory());
    if ((*info)->IsSymlink()) {
      cur = current::symlink;
    } else if ((*info)->IsRegular()) {
      cur = current::file;
    } else {
      return base::Fail("bug: unknown item type");
    }
  } else if (!fs::IsNotExist(info.error())) {
    return base::Fail(info.error());
  }

  const std::string filePath = osutil::NativeFilename(path);

  // The version is looked up before the current file is set aside, so that
  // asking for a version that is not there changes nothing.
  std::optional<std::string> source;
  base::TimePoint sourceMtime;
  // The tagged name goes first; anything but a regular file there counts as no version.
  if (auto info = versionsFs->Lstat(versionPath); info && (*info)->IsRegular()) {
    source = versionPath;
    sourceMtime = (*info)->ModTime();
  } else {
    Log().Debugln("restore:", versionPath, info ? std::string("not regular") : info.error().Text());
  }
  if (!source) {
    // An untagged copy whose time is the one asked for.
    if (auto info = versionsFs->Lstat(filePath);
        info && (*info)->IsRegular() && wholeSeconds((*info)->ModTime()) == versionTime) {
      source = filePath;
      sourceMtime = (*info)->ModTime();
    }
  }
  if (!source) return base::Fail(ErrNoSuchVersion());

  // Archiving the current file within the second of the version asked for
  // takes that version's very name; the version is moved aside first so
  // that it is restored and not overwritten. Any failure after that puts it
  // back under its name, unless the archived file took that name: then it
  // stays under the aside name rather than replace it.
  const std::string versionName = *source;
  std::optional<std::string> aside;
  // Every error return after `aside` is set has to go through here, or the version would be left
  // under its aside name. With `aside` empty it just passes the error on.
  auto fail = [&](base::Error err) -> base::Status {
    if (aside) {
      if (versionsFs->Lstat(versionName)) {
        Log().Warnln("Versioner: restore failed; the version stays in the versions folder as", *aside);
        return base::Fail(std::move(err));
      }
      if (auto back = versionsFs->Rename(*aside, versionName); !back) {
        // The first error survives only as text; the one that is wrapped is that of the failed
        // rename.
        return base::Fail(base::Wrap(err.Text() + "; putting the version back", back.error()));
      }
    }
    return base::Fail(std::move(err));
  };
  // archiveFile refuses symlinks, so a link is removed and not kept as a version.
  if (cur == current::symlink) {
    if (auto rm = folderFs->Remove(path); !rm) return base::Fail(base::Wrap("removing existing symlink", rm.error()));
  } else if (cur == current::file) {
    // The suffix follows the extension, as in report~20240131-235959.pdf.restoring, so the pattern
    // of findAllVersions does not take it for a version.
    const std::string held = versionName + ".restoring";
    if (auto mv = versionsFs->Rename(versionName, held); !mv) {
      return base::Fail(base::Wrap("setting the version aside", mv.error()));
    }
    aside = held;
    if (auto ar = archiveFile(method, folderFs, versionsFs, path, tagger, clock); !ar) {
      return fail(base::Wrap("archiving existing file", ar.error()));
    }
  }

  // The path should be free by now. Whatever appeared there since is left alone and fails the
  // restore.
  if (auto info = folderFs->Lstat(filePath); info) {
    return fail(ErrRestoreTargetExists());
  } else if (!fs::IsNotExist(info.error())) {
    return fail(info.error());
  }

  (void)folderFs->MkdirAll(dirOf(filePath), 0755);
  auto moved = osutil::RenameOrCopy(method, versionsFs, folderFs, aside ? *aside : versionName, filePath);
  if (!moved) return fail(moved.error());
  (void)folderFs->Chtimes(filePath, sourceMtime, sourceMtime);
  return moved;
}

// Age is the copy's modification time, not its tag. For untagged copies archiveFile sets it to the
// moment of archiving. Zero or fewer days keep everything.
base::Status cleanByDay(const base::ContextPtr& ctx, fs::Filesystem& versionsFs, int64_t days, base::Clock& clock) {
  if (days <= 0) return base::Ok();
  if (auto st = versionsFs.Lstat("."); !st && fs::IsNotExist(st.error())) return base::Ok();
  // Days are 24 hours each: 7 days reach back 168 hours. A file exactly at the cutoff stays.
  const base::TimePoint cutoff = clock.Now() - std::chrono::hours(24) * days;
  emptyDirTracker dirs;
  auto walked = walkForCleaning(ctx, versionsFs, dirs, [&](const std::string& path, const fs::FileInfo& info) {
    if (info.ModTime() < cutoff) return versionsFs.Remove(path);
    dirs.addFile(path);
    return base::Status(base::Ok());
  });
  // After a broken-off walk `dirs` may still list directories whose files were not reached, so
  // none is removed.
  if (!walked) return walked;
  dirs.deleteEmptyDirs(versionsFs);
  return base::Ok();
}

base::Status walkForCleaning(const base::ContextPtr& ctx, fs::Filesystem& versionsFs, emptyDirTracker& dirs,
                             const std::function<base::Status(const std::string&, const fs::FileInfo&)>& onFile) {
  return versionsFs.Walk(".", [&](const std::string& path, const fs::FileInfoPtr& info,
                                  const base::Error* err) -> base::Status {
    // Tested before `info` is used, which may not be there along with an error.
    if (err != nullptr) return base::Fail(*err);
    if (auto e = ctx->Err()) return base::Fail(*e);
    // A symlink goes to onFile even when it points to a directory.
    if (info->IsDir() && !info->IsSymlink()) {
      dirs.addDir(path);
      return base::Ok();
    }
    return onFile(path, *info);
  });
}

namespace {

// The root of the basic filesystem a stack of walk and logging layers ends
// in; empty for any other stack.
std::string plainBasicRoot(fs::FilesystemPtr f) {
  for (; f; f = f->Underlying()) {
    auto kind = f->GetWrapperType();
    // Only these two layers are looked through. Any other gives "", and namesForCleaning then
    // walks through the filesystem instead of going around that layer.
    if (kind == fs::WrapperWalk || kind == fs::WrapperLog) continue;
    if (auto* basic = dynamic_cast<fs::BasicFilesystem*>(f.get())) return basic->Root();
    return "";
  }
  return "";
}

// Pre-order, in listing order, like the walk layer: a directory is handed
// to `dirs` before anything below it.
base::Status listDir(const base::ContextPtr& ctx, int fd, const std::string& path, const std::string& abs,
                     emptyDirTracker& dirs, const std::function<void(const std::string&)>& onFile) {
  // On success the stream owns fd and closedir closes it; on failure fd is still open and closed
  // here, with errno saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Fail(fs::PathError("open", abs, err));
  }
  base::Status st = base::Ok();
  // readdir returns null both at the end and on an error, and only errno tells which, so it has to
  // be zero before the call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto err = ctx->Err()) {
      st = base::Fail(*err);
      // Leaves the loop rather than the function so that closedir still runs.
      break;
    }
    std::string child = path == "." ? std::string(name) : path + "/" + std::string(name);
    bool isDir = e->d_type == DT_DIR;
    // Some filesystems do not report a type; only then is the entry looked at, without following a
    // symlink.
    if (e->d_type == DT_UNKNOWN) {
      struct stat sb;
      if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        st = base::Fail(fs::PathError("lstat", abs + "/" + std::string(name), errno));
        break;
      }
      isDir = S_ISDIR(sb.st_mode);
    }
    if (!isDir) {
      onFile(child);
    } else {
      dirs.addDir(child);
      // Opened relative to the parent's descriptor and without following links: a directory
      // swapped for a symlink since it was listed fails here instead of leading out of the tree.
      int cfd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        st = base::Fail(fs::PathError("open", abs + "/" + std::string(name), errno));
        break;
      }
      // The nested call takes cfd over and closes it. One descriptor stays open per level of
      // depth.
      st = listDir(ctx, cfd, child, abs + "/" + std::string(name), dirs, onFile);
      if (!st) break;
    }
    // onFile or the nested listing may have left errno set.
    errno = 0;
  }
  if (st && errno != 0) st = base::Fail(fs::PathError("readdirent", abs, errno));
  ::closedir(d);
  return st;
}

}  // namespace

// For callers that need names only: on a plain basic filesystem it reads the directories itself
// and so spares a stat per file where the type is known. Kept files are not recorded here; that is
// left to onFile.
base::Status namesForCleaning(const base::ContextPtr& ctx, const fs::FilesystemPtr& versionsFs, emptyDirTracker& dirs,
                              const std::function<void(const std::string&)>& onFile) {
  const std::string root = plainBasicRoot(versionsFs);
  if (root.empty()) {
    return walkForCleaning(ctx, *versionsFs, dirs, [&](const std::string& path, const fs::FileInfo&) {
      onFile(path);
      return base::Status(base::Ok());
    });
  }
  if (auto err = ctx->Err()) return base::Fail(*err);
  // No O_NOFOLLOW here, unlike below: the versions root itself may be a symlink.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fs::PathError("open", root, errno));
  return listDir(ctx, fd, ".", root, dirs, onFile);
}

// Each directory counts as empty until addFile takes it out, so it must be added before the files
// below it. The root is not entered and thus not deleted.
void emptyDirTracker::addDir(const std::string& path) {
  if (path == ".") return;
  dirs_.insert(path);
}

void emptyDirTracker::addFile(const std::string& path) {
  // Files come directory by directory: a directory whose ancestors were
  // just taken out needs nothing more.
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string::npos ? std::string_view(".") : std::string_view(path).substr(0, slash);
  if (dir == lastFileDir_) return;
  lastFileDir_ = dir;
  // "a/b/c.txt" takes out "a/b" and "a".
  for (std::string d(dir); d != "."; d = dirOf(d)) dirs_.erase(d);
}

// In reverse order "a/b" comes before "a", so a parent is empty by the time it is removed.
std::vector<std::string> emptyDirTracker::emptyDirs() const { return {dirs_.rbegin(), dirs_.rend()}; }

void emptyDirTracker::deleteEmptyDirs(fs::Filesystem& f) const {
  // A directory that cannot be removed is logged and the others still get their turn.
  for (const auto& path : emptyDirs()) {
    Log().Debugln("Cleaner: deleting empty directory", path);
    if (auto rm = f.Remove(path); !rm) Log().Warnln("Versioner: can't remove directory", path, rm.error().Text());
  }
}

}  // namespace talvorine::versioner
