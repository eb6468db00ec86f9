/*
 * Serves the HTTP routes through which a session lists, pauses, configures, rescans, restores and
 * removes synced folders hosted by two engine slots, 0 for the main engine and 1 for the backup.
 * Register binds each path to a Routes method. Most folder routes start in Open, which finds the
 * service, decodes the JSON body and looks the folder up, and end by answering from the engine's
 * model or by changing its configuration through ModifyWaitSave. The speed calculator is shared by
 * the routes that report connections, so every such request moves its samples on. The version
 * helpers work on descriptors opened below the versions directory, and paths from requests are
 * checked before they are used.
 */
#include "app/zidovroutes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "app/api/feature.h"
#include "app/api/user.h"
#include "app/wrappers.h"
#include "app/zidovclusters.h"
#include "app/zidovservice.h"
#include "filesort/filesort.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "lib/base/path.h"
#include "lib/fs/beneath.h"
#include "lib/httpserver/request.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/reply.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/versioner/versioner.h"
#include "utils/bytecount.h"
#include "utils/copy.h"
#include "utils/timetext.h"
#include "zidov/diskevents.h"
#include "zidov/manager.h"
#include "zidov/meta.h"

namespace quillora::app {

namespace cfgns = talvorine::config;
namespace tvfs = talvorine::fs;
using base::JsonField;
using base::kOmitEmpty;
using talvorine::protocol::DeviceID;

namespace zidovroutes_detail {

// Ties a message to a numeric code under the "device" scope, so the four errors below differ by
// code and not by text alone.
base::Error ZErr(const char* text, int64_t code) {
  return sdkbase::errscope::NewScopeErr(base::Error(text), code, "device");
}

}  // namespace zidovroutes_detail

// Built on the first call and kept for the life of the program, so the reference stays valid and
// no other file's static initialisation can meet it unbuilt. The three accessors after it work the
// same way.
const base::Error& ErrZidovClusterNotReady() {
  using namespace zidovroutes_detail;
  static const base::Error e = ZErr("cluster not ready, folder not found", -1009);
  return e;
}
const base::Error& ErrZidovFolderIsParent() {
  using namespace zidovroutes_detail;
  static const base::Error e = ZErr("The folder is parent of other", -1011);
  return e;
}
const base::Error& ErrZidovFolderIsChild() {
  using namespace zidovroutes_detail;
  static const base::Error e = ZErr("The folder is child of other", -1012);
  return e;
}
const base::Error& ErrZidovSyncDisabled() {
  using namespace zidovroutes_detail;
  static const base::Error e = ZErr("Sync is disabled at local that Cloud Storage is enabled", -1014);
  return e;
}

// --- Speed calculator.

std::pair<int64_t, int64_t> zidovConnCalc::getConnectionSpeed(const std::string& key, int64_t in_total,
                                                               int64_t out_total, base::TimePoint at) {
  // The lock covers the lookup, the overwrite and the sweep together, so two requests for the same
  // key cannot both measure against one old sample.
  std::lock_guard lk(mu_);
  // The old sample is copied out before targets_[key] is overwritten; a reference into the map
  // would show the new totals and make every speed zero.
  std::optional<zidovConnStat> prev;
  if (auto it = targets_.find(key); it != targets_.end()) prev = it->second;
  // The new sample is stored even when there was none before. The first call for a key therefore
  // answers 0 and 0, and the second has something to compare with.
  targets_[key] = zidovConnStat{at, in_total, out_total};
  std::pair<int64_t, int64_t> speed{0, 0};
  if (prev) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(at - prev->at).count();
    // Two samples within the same second, or a time that went backwards, count as one second,
    // which keeps the divisions below from dividing by zero or turning negative.
    if (secs <= 0) secs = 1;
    // Bytes gained per whole second: from 1000 to 6000 bytes in 10 seconds is 500. A total lower
    // than the last one, as after counters restart, gives a negative difference and is reported as
    // 0.
    speed.first = std::max<int64_t>(0, (in_total - prev->inBytesTotal) / secs);
    speed.second = std::max<int64_t>(0, (out_total - prev->outBytesTotal) / secs);
  }
  // Samples older than 300 seconds are dropped, but the sweep itself runs only when the last one
  // is more than 300 seconds back, so most calls do not scan the map. The key just written carries
  // the time at and survives.
  const base::TimePoint limit = at - std::chrono::seconds(300);
  if (last_ < limit) {
    std::erase_if(targets_, [&](const auto& e) { return e.second.at < limit; });
    last_ = at;
  }
  return speed;
}

// Counts the keys held now, including stale ones that the next sweep in getConnectionSpeed would
// drop.
size_t zidovConnCalc::Entries() {
  using namespace zidovroutes_detail;
  std::lock_guard lk(mu_);
  return targets_.size();
}

// --- Path conflicts.

namespace zidovroutes_detail {

// Whether inner is outer or below it, element by element.
bool PathWithin(std::string_view inner, std::string_view outer) {
  // Both sides are cleaned first, so "/a/./b/" and "/a/b" compare as equal.
  const std::string a = base::CleanPath(inner), b = base::CleanPath(outer);
  // The root needs its own case: it already ends in a slash, so for "/x" the separator test at the
  // end would look at "x" and wrongly say no.
  if (b == "/") return a.starts_with("/");
  if (!a.starts_with(b)) return false;
  // A shared prefix is not enough. With outer "/a/b", inner "/a/bc" has "c" at index 4 and is
  // outside, while "/a/b/c" has a slash there and is inside.
  return a.size() == b.size() || a[b.size()] == '/';
}

// Compares path with each configured folder and stops at the first clash. An identical path
// satisfies both tests and is reported as a child, because that test comes first.
base::Status conflictIn(std::string_view path, const cfgns::Wrapper& w) {
  for (const auto& f : w.FolderList()) {
    if (PathWithin(path, f.Path)) return base::Fail(ErrZidovFolderIsChild());
    if (PathWithin(f.Path, path)) return base::Fail(ErrZidovFolderIsParent());
  }
  return base::Ok();
}

}  // namespace zidovroutes_detail

// The main configuration is tested first, so its error wins when both clash. backup may be null,
// which means there is no second configuration to test.
base::Status checkPathConflict(std::string_view path, const cfgns::Wrapper& main, const cfgns::Wrapper* backup) {
  using namespace zidovroutes_detail;
  if (auto st = conflictIn(path, main); !st) return st;
  if (backup) return conflictIn(path, *backup);
  return base::Ok();
}

// --- Versions.

namespace zidovroutes_detail {

// versions_dir joined with rel, "." and ".." resolved; nullopt when that
// leads out of versions_dir.
std::optional<std::string> BelowVersions(const std::string& versions_dir, std::string_view rel) {
  // Cleaning from "/" would silently swallow surplus ".." elements, which is why the loop below
  // counts them on the raw text.
  const std::string cleanRel = base::CleanPath("/" + std::string(rel));
  // A rel climbing above its start is refused, not clamped at the root.
  {
    // Depth below the start: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" goes 1, 0, -1 and
    // is refused. Empty elements and "." leave the count alone.
    int depth = 0;
    size_t i = 0;
    const std::string r(rel);
    // The bound includes the size so that the last element, which has no slash after it, is
    // examined too; i then becomes size + 1 and ends the loop.
    while (i <= r.size()) {
      size_t j = r.find('/', i);
      if (j == std::string::npos) j = r.size();
      std::string_view el(r.data() + i, j - i);
      if (el == "..") {
        if (--depth < 0) return std::nullopt;
      } else if (!el.empty() && el != ".") {
        ++depth;
      }
      i = j + 1;
    }
  }
  const std::string root = base::CleanPath(versions_dir);
  // A rel that cleans to nothing means the versions directory itself, returned without a trailing
  // slash.
  return cleanRel == "/" ? root : base::CleanPath(root + cleanRel);
}

// A version tag "YYYYMMDD-HHMMSS" read in the local zone.
std::optional<base::TimePoint> ParseTag(std::string_view tag) {
  // Fixed layout: 15 characters with the dash at index 8, so the substring positions used below
  // lie inside the text.
  if (tag.size() != 15 || tag[8] != '-') return std::nullopt;
  std::tm tm{};
  auto num = [&](size_t pos, size_t n, int& out) {
    auto [p, ec] = std::from_chars(tag.data() + pos, tag.data() + pos + n, out);
    // The number must fill its whole field; "1a" parses as 1 but stops early and is rejected.
    return ec == std::errc() && p == tag.data() + pos + n;
  };
  int y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) || !num(13, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applied at that moment; 0 would
  // shift summer tags by the daylight saving offset.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1.
  if (t == -1) return std::nullopt;
  return base::TimePoint(std::chrono::seconds(t));
}

// Keeps whole seconds only, the same resolution that ParseTag gives a tag.
base::TimePoint FileModTime(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec));
}

// Cleans dir from "/" and then drops that slash, so the result is always relative: "" with "x"
// gives "x", and "a/./b" with "x" gives "a/b/x".
std::string JoinRel(std::string_view dir, std::string_view name) {
  const std::string d = base::CleanPath("/" + std::string(dir));
  std::string out = d == "/" ? std::string(name) : d.substr(1) + "/" + std::string(name);
  return out;
}

// The text after the last slash, or all of p when it has none. A trailing slash gives an empty
// name.
std::string Base(std::string_view p) {
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace zidovroutes_detail

namespace zidovroutes_detail {

// A name with its own attributes. For a symbolic link st describes the link and not its target,
// which is how the callers recognise and pass over links.
struct DirEntry {
  std::string name;
  struct stat st;
};

// The entries of the opened folder fd, each as lstat sees it.
base::Result<std::vector<DirEntry>> ReadDirAt(int fd, const std::string& label) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and the caller's fd stays open. The duplicate shares its read position with fd, so
  // a folder should be read once per opening.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::Fail("open " + label + ": " + std::strerror(errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    // errno is saved first because close may overwrite it before the message is built.
    int err = errno;
    ::close(own);
    return base::Fail("open " + label + ": " + std::strerror(err));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      DirEntry de{name, {}};
      // An entry that cannot be examined, for instance because it was deleted since readdir named
      // it, is left out and the listing goes on.
      if (::fstatat(fd, name.c_str(), &de.st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(std::move(de));
    }
    // fstatat may have set errno for a vanished entry; without this reset a normal end of the
    // folder would look like a read error.
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail("readdir " + label + ": " + std::strerror(err));
  return out;
}

// rel below the versions directory, cleaned ("" for the directory itself);
// nullopt when it climbs above it.
std::optional<std::string> VersionsRel(const std::string& versions_dir, std::string_view rel) {
  // BelowVersions is used here only for its refusal of climbing paths; the joined path it returns
  // is not needed, since the folders are opened relative to a root descriptor.
  if (!BelowVersions(versions_dir, rel)) return std::nullopt;
  // "a/../b" becomes "b" and "." becomes the empty string.
  const std::string c = base::CleanPath("/" + std::string(rel));
  return c == "/" ? std::string() : c.substr(1);
}

}  // namespace zidovroutes_detail

// Lists one folder of the versions directory without going deeper. Files that are versions of the
// same original are gathered under its untagged name, so two tagged copies of one file give one
// entry with two versions. Subfolders become entries with Dir set and no versions.
base::Result<std::vector<ZidovVersionEntry>> zidovRetrieveVersion(const std::string& versions_dir,
                                                                  std::string_view rel) {
  using namespace zidovroutes_detail;
  auto relClean = VersionsRel(versions_dir, rel);
  if (!relClean) return base::Fail("invalid path");
  // Opened from the versions directory: no link on the way leads out of it.
  fs::RootDir root(base::CleanPath(versions_dir));
  auto dir = root.OpenDir(*relClean);
  if (!dir) return base::Fail("open " + root.Label(*relClean) + ": " + dir.error().Text());
  auto entries = ReadDirAt(dir->fd.Get(), dir->label);
  if (!entries) return base::Fail(entries.error());
  std::map<std::string, ZidovVersionEntry> groups;
  std::set<std::string> dirs;
  // st comes from an lstat-like call, so a link to a folder fails the S_ISDIR test and is not
  // listed as a folder.
  for (const auto& [name, st] : *entries) {
    if (S_ISDIR(st.st_mode)) {
      // The assignment replaces any file group already collected under this name. Together with
      // the dirs check further down, a folder wins over versions of the same name whatever order
      // readdir returns them in.
      auto& g = groups[name];
      g = ZidovVersionEntry{name, JoinRel(rel, name), true, {}};
      dirs.insert(name);
      continue;
    }
    // Normalised so that one name stored in composed and in decomposed Unicode form falls into a
    // single group.
    const std::string relName = tvfs::NFC(JoinRel(rel, name));
    auto [untagged, tag] = talvorine::versioner::UntagFilename(relName);
    ZidovFileVersion v;
    v.ModTime = FileModTime(st);
    v.Size = st.st_size;
    std::string group;
    // Both parts must be present for the name to count as tagged. Otherwise the file is itself one
    // version, dated by its modification time and grouped under its own name.
    if (!untagged.empty() && !tag.empty()) {
      auto t = ParseTag(tag);
      // The name looked tagged but the tag is no valid time, so the file cannot be placed among
      // the versions and is left out.
      if (!t) continue;
      v.VersionTime = *t;
      group = Base(untagged);
    } else {
      v.VersionTime = v.ModTime;
      group = Base(relName);
    }
    if (dirs.contains(group)) continue;
    auto& g = groups[group];
    // operator[] has just made a blank entry if the group is new; the empty Name shows that and it
    // is filled once.
    if (g.Name.empty()) g = ZidovVersionEntry{group, JoinRel(rel, group), false, {}};
    g.Versions.push_back(v);
  }
  std::vector<ZidovVersionEntry> out;
  for (auto& [_, g] : groups) {
    // Newest version first.
    std::stable_sort(g.Versions.begin(), g.Versions.end(),
                     [](const auto& a, const auto& b) { return a.VersionTime > b.VersionTime; });
    out.push_back(std::move(g));
  }
  // Folders come before files, and within each kind the order is filesort's name comparison.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return filesort::CompareName(a.Name, b.Name);
  });
  return out;
}

// Collects every version at or below rel, keyed by the original's path relative to the versions
// directory. Unlike zidovRetrieveVersion it descends into subfolders, accepts a rel that names a
// single file, and leaves the versions in the order they were met.
base::Result<std::map<std::string, std::vector<ZidovFileVersion>>> zidovWalkVersion(const std::string& versions_dir,
                                                                                    std::string_view rel) {
  using namespace zidovroutes_detail;
  auto relClean = VersionsRel(versions_dir, rel);
  if (!relClean) return base::Fail("invalid path");
  fs::RootDir root(base::CleanPath(versions_dir));
  std::map<std::string, std::vector<ZidovFileVersion>> out;
  // path: relative to the versions directory.
  auto add = [&](const std::string& path, const struct stat& st) {
    // The tag is split from the whole relative path, so the key keeps its folders and equal file
    // names in different folders stay apart.
    const std::string relPath = tvfs::NFC(path);
    auto [untagged, tag] = talvorine::versioner::UntagFilename(relPath);
    if (!untagged.empty() && !tag.empty()) {
      auto t = ParseTag(tag);
      // As in zidovRetrieveVersion, a tag that is no valid time drops the file.
      if (!t) return;
      out[untagged].push_back({*t, FileModTime(st), st.st_size});
    } else {
      // An untagged copy has no version time of its own, so the modification time fills both
      // fields.
      out[relPath].push_back({FileModTime(st), FileModTime(st), st.st_size});
    }
  };
  // Every folder is opened from the one above it without following links,
  // so a link anywhere below is passed over, never walked into.
  constexpr int kMaxDepth = 256;
  // A std::function, since the body has to call itself by name. Each level keeps its folder's
  // descriptor open while it works below it, so the depth limit also bounds how many are open at
  // once.
  std::function<base::Status(int, const std::string&, const std::string&, int)> walk =
      [&](int fd, const std::string& prefix, const std::string& label, int depth) -> base::Status {
    if (depth > kMaxDepth) return base::Fail("walk " + label + ": too deep");
    auto entries = ReadDirAt(fd, label);
    if (!entries) return base::Fail(entries.error());
    for (const auto& [name, st] : *entries) {
      // prefix is empty only at the versions directory itself; testing for it keeps the keys free
      // of a leading slash.
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (S_ISREG(st.st_mode)) {
        add(path, st);
      } else if (S_ISDIR(st.st_mode)) {
        // Opened relative to the parent's descriptor. O_NOFOLLOW still matters after the S_ISDIR
        // test: if the entry was replaced by a link in between, the open fails and no other folder
        // is entered.
        fs::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return base::Fail("open " + label + "/" + name + ": " + std::strerror(errno));
        // One unreadable subfolder ends the whole walk with its error; no partial result is
        // returned.
        if (auto st2 = walk(sub.Get(), path, label + "/" + name, depth + 1); !st2) return st2;
      }
    }
    return base::Ok();
  };
  // The versions directory has no parent inside the root, so it is opened directly and not through
  // OpenParent.
  if (relClean->empty()) {
    auto dir = root.OpenDir("");
    if (!dir) return base::Fail("open " + root.Label("") + ": " + dir.error().Text());
    if (auto st = walk(dir->fd.Get(), "", dir->label, 0); !st) return base::Fail(st.error());
    return out;
  }
  std::string last;
  // The parent is opened and the last element examined from it, because rel may name a file as
  // well as a folder.
  auto parent = root.OpenParent(*relClean, &last);
  if (!parent) return base::Fail("open " + root.Label(*relClean) + ": " + parent.error().Text());
  struct stat st {};
  // The link itself is examined. If rel names a link, neither branch below applies and the answer
  // is an empty map, not an error.
  if (::fstatat(parent->fd.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail("lstat " + root.Label(*relClean) + ": " + std::strerror(errno));
  }
  if (S_ISREG(st.st_mode)) {
    add(*relClean, st);
  } else if (S_ISDIR(st.st_mode)) {
    fs::UniqueFd dir(::openat(parent->fd.Get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return base::Fail("open " + root.Label(*relClean) + ": " + std::strerror(errno));
    // relClean is the starting prefix, so keys stay relative to the versions directory: for rel
    // "docs", a file "a" inside it is recorded under "docs/a".
    if (auto w = walk(dir.Get(), *relClean, root.Label(*relClean), 0); !w) return base::Fail(w.error());
  }
  return out;
}

// Picks one version time out of a file's versions: the earliest for "oldest", the latest for any
// other choice. versions must not be empty, since the search starts from its front; Restore checks
// this before calling.
base::TimePoint zidovFindDirTime(std::string_view choice, const std::vector<ZidovFileVersion>& versions) {
  using namespace zidovroutes_detail;
  base::TimePoint t = versions.front().VersionTime;
  for (const auto& v : versions) {
    // For times 10, 30 and 20, "oldest" ends at 10 and anything else at 30, so the order of the
    // list does not matter.
    if (choice == "oldest" ? v.VersionTime < t : v.VersionTime > t) t = v.VersionTime;
  }
  return t;
}

// --- JSON records of the routes.

namespace zidovroutes_detail {

// The body of several folder routes as well as of the resync route. Open passes LatestVersion on
// to the reload of a missing folder. OwnerId counts only in ClusterResync, which compares it with
// the calling user.
struct ZIdovClusterResyncRequest {
  int64_t LastUpdateTick = 0, LatestVersion = 0, ZidovId = 0, OwnerId = 0;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("lastUpdateTick", &ZIdovClusterResyncRequest::LastUpdateTick, kOmitEmpty),
                      JsonField("latestVersion", &ZIdovClusterResyncRequest::LatestVersion, kOmitEmpty),
                      JsonField("zidovId", &ZIdovClusterResyncRequest::ZidovId, kOmitEmpty),
                      JsonField("ownerId", &ZIdovClusterResyncRequest::OwnerId, kOmitEmpty));
  }
};

// The item counts of one side of a folder, filled three times in FolderHandler from summary keys
// that differ by prefix. The counts are numbers, while TotalBytes is already formatted for
// display.
struct ZIdovFolderStatusInfo {
  int64_t Deleted = 0, Directories = 0, Files = 0, Symlinks = 0, TotalItems = 0;
  std::string TotalBytes;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderStatusInfo;
    return std::tuple(JsonField("deleted", &R::Deleted, kOmitEmpty), JsonField("directories", &R::Directories, kOmitEmpty),
                      JsonField("files", &R::Files, kOmitEmpty), JsonField("symlinks", &R::Symlinks, kOmitEmpty),
                      JsonField("totalItems", &R::TotalItems, kOmitEmpty),
                      JsonField("totalBytes", &R::TotalBytes, kOmitEmpty));
  }
};

// The answer of both status routes. The speeds are sums over the folder's devices and stay at zero
// for the backup slot, where no connections are read.
struct ZIdovFolderStatusResult {
  std::string Error;
  int64_t Errors = 0;
  ZIdovFolderStatusInfo Global, Local, Need;
  std::string InSpeed, OutSpeed, InSyncBytes;
  int64_t InSyncFiles = 0, LatestVersion = 0, Sequence = 0;
  bool Paused = false;
  std::string State, StateChanged, WatchError;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderStatusResult;
    return std::tuple(JsonField("error", &R::Error, kOmitEmpty), JsonField("errors", &R::Errors, kOmitEmpty),
                      JsonField("global", &R::Global), JsonField("local", &R::Local), JsonField("need", &R::Need),
                      JsonField("inSpeed", &R::InSpeed, kOmitEmpty), JsonField("outSpeed", &R::OutSpeed, kOmitEmpty),
                      JsonField("inSyncBytes", &R::InSyncBytes, kOmitEmpty),
                      JsonField("inSyncFiles", &R::InSyncFiles, kOmitEmpty),
                      JsonField("latestVersion", &R::LatestVersion, kOmitEmpty),
                      JsonField("sequence", &R::Sequence, kOmitEmpty), JsonField("paused", &R::Paused, kOmitEmpty),
                      JsonField("state", &R::State, kOmitEmpty),
                      JsonField("stateChanged", &R::StateChanged, kOmitEmpty),
                      JsonField("watchError", &R::WatchError, kOmitEmpty));
  }
};

// One device's connection, with its amounts as display text and, in the fields ending in Num, as
// plain numbers. The numbers exist for summing; GetDeviceConnections leaves them at 0 when only
// texts are asked for.
struct ZIdovDeviceConnection {
  std::string Address, ConnectAt;
  bool Connected = false;
  int64_t DeviceBusinessId = 0;
  std::string DeviceId, DeviceName, InBytesTotal;
  int64_t InBytesTotalNum = 0;
  std::string OutBytesTotal;
  int64_t OutBytesTotalNum = 0;
  bool Paused = false;
  std::string ProtocolDeviceId, SpeedIn;
  int64_t SpeedInNum = 0;
  std::string SpeedOut;
  int64_t SpeedOutNum = 0;
  static constexpr auto JsonFields() {
    using R = ZIdovDeviceConnection;
    return std::tuple(
        JsonField("address", &R::Address, kOmitEmpty), JsonField("connectAt", &R::ConnectAt, kOmitEmpty),
        JsonField("connected", &R::Connected, kOmitEmpty),
        JsonField("deviceBusinessId", &R::DeviceBusinessId, kOmitEmpty), JsonField("deviceId", &R::DeviceId, kOmitEmpty),
        JsonField("deviceName", &R::DeviceName, kOmitEmpty), JsonField("inBytesTotal", &R::InBytesTotal, kOmitEmpty),
        JsonField("inBytesTotalNum", &R::InBytesTotalNum, kOmitEmpty),
        JsonField("outBytesTotal", &R::OutBytesTotal, kOmitEmpty),
        JsonField("outBytesTotalNum", &R::OutBytesTotalNum, kOmitEmpty), JsonField("paused", &R::Paused, kOmitEmpty),
        JsonField("protocolDeviceId", &R::ProtocolDeviceId, kOmitEmpty), JsonField("speedIn", &R::SpeedIn, kOmitEmpty),
        JsonField("speedInNum", &R::SpeedInNum, kOmitEmpty), JsonField("speedOut", &R::SpeedOut, kOmitEmpty),
        JsonField("speedOutNum", &R::SpeedOutNum, kOmitEmpty));
  }
};

// Devices with their totals. FolderConnections adds the totals up from its own targets, while
// DeviceConnections takes them from the engine's overall statistics.
struct ZIdovDeviceConnectionResult {
  std::vector<ZIdovDeviceConnection> Targets;
  std::string TotalInBytes, TotalInSpeed, TotalOutBytes, TotalOutSpeed;
  static constexpr auto JsonFields() {
    using R = ZIdovDeviceConnectionResult;
    return std::tuple(JsonField("targets", &R::Targets), JsonField("totalInBytes", &R::TotalInBytes, kOmitEmpty),
                      JsonField("totalInSpeed", &R::TotalInSpeed, kOmitEmpty),
                      JsonField("totalOutBytes", &R::TotalOutBytes, kOmitEmpty),
                      JsonField("totalOutSpeed", &R::TotalOutSpeed, kOmitEmpty));
  }
};

// One folder in the list of all local folders. Progress is a percentage of files and is worked out
// only while the folder is syncing; in other states it stays 0.
struct ZIdovLocalFolderStatus {
  int64_t ZidovId = 0, Progress = 0;
  std::string State, StateChanged;
  std::vector<ZIdovDeviceConnection> Targets;
  std::string TotalInSpeed, TotalOutSpeed;
  static constexpr auto JsonFields() {
    using R = ZIdovLocalFolderStatus;
    return std::tuple(JsonField("zidovId", &R::ZidovId), JsonField("progress", &R::Progress),
                      JsonField("state", &R::State), JsonField("stateChanged", &R::StateChanged),
                      JsonField("targets", &R::Targets), JsonField("totalInSpeed", &R::TotalInSpeed),
                      JsonField("totalOutSpeed", &R::TotalOutSpeed));
  }
};

// RelativePath is turned into an absolute path by getZidovAbsPath, using the session's token.
struct ZIdovFolderPrepareRequest {
  std::string RelativePath;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("relativePath", &ZIdovFolderPrepareRequest::RelativePath, kOmitEmpty));
  }
};

// With BackupOnly the folder stays in the main configuration and only the backup device is taken
// off it.
struct ZIdovClusterRemoveRequest {
  bool BackupOnly = false;
  int64_t FolderId = 0, ZidovId = 0;
  static constexpr auto JsonFields() {
    using R = ZIdovClusterRemoveRequest;
    return std::tuple(JsonField("backupOnly", &R::BackupOnly, kOmitEmpty),
                      JsonField("folderId", &R::FolderId, kOmitEmpty), JsonField("zidovId", &R::ZidovId, kOmitEmpty));
  }
};

// Shared by pause and resume; the route decides the direction, not the body.
struct ZIdovFolderSettingRequest {
  int64_t FolderId = 0, ZidovId = 0;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderSettingRequest;
    return std::tuple(JsonField("folderId", &R::FolderId, kOmitEmpty), JsonField("zidovId", &R::ZidovId, kOmitEmpty));
  }
};

// Settings of the "simple" versioner. SettingWrite stores Keep from it.
struct ZIdovFolderVersionSimple {
  int64_t CleanoutDays = 0, CleanupIntervalS = 0, Keep = 0;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderVersionSimple;
    return std::tuple(JsonField("cleanoutDays", &R::CleanoutDays, kOmitEmpty),
                      JsonField("cleanupIntervalS", &R::CleanupIntervalS, kOmitEmpty),
                      JsonField("keep", &R::Keep, kOmitEmpty));
  }
};
// Settings of the "staggered" versioner, the one kind whose VersionsPath a request may set.
struct ZIdovFolderVersionStaggered {
  int64_t CleanInterval = 0, CleanupIntervalS = 0, MaxAge = 0;
  std::string VersionsPath;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderVersionStaggered;
    return std::tuple(JsonField("cleanInterval", &R::CleanInterval, kOmitEmpty),
                      JsonField("cleanupIntervalS", &R::CleanupIntervalS, kOmitEmpty),
                      JsonField("maxAge", &R::MaxAge, kOmitEmpty),
                      JsonField("versionsPath", &R::VersionsPath, kOmitEmpty));
  }
};
// Settings of the "trashcan" versioner. SettingWrite stores CleanoutDays from it.
struct ZIdovFolderVersionTrashcan {
  int64_t CleanoutDays = 0, CleanupIntervalS = 0;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderVersionTrashcan;
    return std::tuple(JsonField("cleanoutDays", &R::CleanoutDays, kOmitEmpty),
                      JsonField("cleanupIntervalS", &R::CleanupIntervalS, kOmitEmpty));
  }
};

// Serves both directions: SettingRead answers with it and SettingWrite takes it as the request. On
// writing, only the block that VersionControl names is looked at, and Paused is left to the pause
// and resume routes.
struct ZIdovFolderSettingResult {
  int64_t Copiers = 0, FolderId = 0;
  std::string FolderType;
  int64_t FsWatcherDelayS = 0;
  bool FsWatcherEnable = false, IgnoreDelete = false;
  int64_t MaxWriters = 0, ZidovId = 0;
  bool Paused = false;
  int64_t RescanIntervalS = 0;
  std::string VersionControl;
  // Optional, so a request may omit the blocks it does not use; SettingWrite treats a missing
  // block as zeros.
  std::optional<ZIdovFolderVersionSimple> VersionSimple;
  std::optional<ZIdovFolderVersionStaggered> VersionStaggered;
  std::optional<ZIdovFolderVersionTrashcan> VersionTrashcan;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderSettingResult;
    return std::tuple(
        JsonField("copiers", &R::Copiers, kOmitEmpty), JsonField("folderId", &R::FolderId, kOmitEmpty),
        JsonField("folderType", &R::FolderType, kOmitEmpty),
        JsonField("fsWatcherDelayS", &R::FsWatcherDelayS, kOmitEmpty),
        JsonField("fsWatcherEnable", &R::FsWatcherEnable, kOmitEmpty),
        JsonField("ignoreDelete", &R::IgnoreDelete, kOmitEmpty), JsonField("maxWriters", &R::MaxWriters, kOmitEmpty),
        JsonField("zidovId", &R::ZidovId, kOmitEmpty), JsonField("paused", &R::Paused, kOmitEmpty),
        JsonField("rescanIntervalS", &R::RescanIntervalS, kOmitEmpty),
        JsonField("versionControl", &R::VersionControl, kOmitEmpty),
        JsonField("versionSimple", &R::VersionSimple, kOmitEmpty),
        JsonField("versionStaggered", &R::VersionStaggered, kOmitEmpty),
        JsonField("versionTrashcan", &R::VersionTrashcan, kOmitEmpty));
  }
};

// Path is relative to the folder's versions directory, and empty for its top.
struct ZIdovVersionListRequest {
  int64_t ZidovId = 0;
  std::string Path;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("zidovId", &ZIdovVersionListRequest::ZidovId, kOmitEmpty),
                      JsonField("path", &ZIdovVersionListRequest::Path, kOmitEmpty));
  }
};
// Everything is text. VersionStr is the version time in the display zone, while VersionTime is the
// same moment in the general time format.
struct ZIdovVersionItem {
  std::string ModTime, Size, VersionStr, VersionTime;
  static constexpr auto JsonFields() {
    using R = ZIdovVersionItem;
    return std::tuple(JsonField("modTime", &R::ModTime, kOmitEmpty), JsonField("size", &R::Size, kOmitEmpty),
                      JsonField("versionStr", &R::VersionStr, kOmitEmpty),
                      JsonField("versionTime", &R::VersionTime, kOmitEmpty));
  }
};
struct ZIdovVersionFile {
  std::string FileType, Name, Path;
  std::vector<ZIdovVersionItem> Versions;
  static constexpr auto JsonFields() {
    using R = ZIdovVersionFile;
    return std::tuple(JsonField("fileType", &R::FileType), JsonField("name", &R::Name),
                      JsonField("path", &R::Path, kOmitEmpty), JsonField("versions", &R::Versions));
  }
};
// VersionDir decides how the item is read. When set, Path is walked as a whole and each file gets
// its oldest or newest version; when empty, VersionTime names the one version of the file at Path.
struct ZIdovVersionRestore {
  std::string Path, VersionDir, VersionTime;
  static constexpr auto JsonFields() {
    using R = ZIdovVersionRestore;
    return std::tuple(JsonField("path", &R::Path, kOmitEmpty), JsonField("versionDir", &R::VersionDir, kOmitEmpty),
                      JsonField("versionTime", &R::VersionTime, kOmitEmpty));
  }
};
struct ZIdovVersionRestoreRequest {
  int64_t ZidovId = 0;
  std::vector<ZIdovVersionRestore> Versions;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("zidovId", &ZIdovVersionRestoreRequest::ZidovId, kOmitEmpty),
                      JsonField("versions", &ZIdovVersionRestoreRequest::Versions, kOmitEmpty));
  }
};
// One path that was not restored, either refused here for its form or reported by the engine.
struct ZIdovVersionRestoreError {
  std::string ErrorStr, Path;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("errorStr", &ZIdovVersionRestoreError::ErrorStr),
                      JsonField("path", &ZIdovVersionRestoreError::Path));
  }
};
// Asks for one page of changes. Size must be at least 1, which RecentChanges checks before it
// looks up the folder.
struct ZIdovFolderChangeRequest {
  int64_t From = 0, ZidovId = 0, Size = 0;
  static constexpr auto JsonFields() {
    using R = ZIdovFolderChangeRequest;
    return std::tuple(JsonField("from", &R::From, kOmitEmpty), JsonField("zidovId", &R::ZidovId, kOmitEmpty),
                      JsonField("size", &R::Size, kOmitEmpty));
  }
};
struct ZIdovDeviceRecentChange {
  std::string ActionType;
  int64_t EventId = 0;
  std::string EventType, ModifedBy, Path, Time;
  static constexpr auto JsonFields() {
    using R = ZIdovDeviceRecentChange;
    return std::tuple(JsonField("actionType", &R::ActionType, kOmitEmpty), JsonField("eventId", &R::EventId),
                      JsonField("eventType", &R::EventType, kOmitEmpty),
                      JsonField("modifedBy", &R::ModifedBy, kOmitEmpty), JsonField("path", &R::Path, kOmitEmpty),
                      JsonField("time", &R::Time, kOmitEmpty));
  }
};
// Next is the last event's number when the page came back full, for use as From in the next
// request; otherwise it stays 0.
struct ZIdovDeviceRecentChangesResponseResult {
  std::vector<ZIdovDeviceRecentChange> Changes;
  int64_t Next = 0;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("changes", &ZIdovDeviceRecentChangesResponseResult::Changes),
                      JsonField("next", &ZIdovDeviceRecentChangesResponseResult::Next, kOmitEmpty));
  }
};

// --- Helpers.

template <typename T>
base::Result<T> DecodeBody(httpserver::Request& r) {
  // The body is read here, which is why ClusterResync forwards a request rebuilt from the decoded
  // record and not the original stream.
  auto body = utils::ReadAllLimit(r.Body());
  if (!body) return base::Fail(body.error());
  return base::FromJson<T>(*body);
}

// Every data answer gets the same envelope, an object whose "result" member holds the encoded
// record, with status 200.
template <typename T>
void ReplyResult(httpserver::ResponseWriter& w, const T& result) {
  sdkbase::message::RespJson(200, "{\"result\":" + base::ToJson(result) + "}", w);
}

// A default time point means that the moment is not known; it gives an empty string where
// formatting it would print the clock's epoch.
std::string DayString(base::TimePoint t) {
  if (t == base::TimePoint{}) return "";
  return utils::TimeToDayString(t);
}

// Summary values are variants found by name. A missing key and a value of another type both read
// as 0, so a summary that lacks a count still gives an answer.
int64_t SummaryInt(const talvorine::model::FolderSummary& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) return 0;
  if (auto* v = std::get_if<int64_t>(&it->second)) return *v;
  return 0;
}
// The text counterpart of SummaryInt, with an empty string for a missing key or another type.
std::string SummaryText(const talvorine::model::FolderSummary& s, const std::string& key) {
  auto it = s.find(key);
  if (it == s.end()) return "";
  if (auto* v = std::get_if<std::string>(&it->second)) return *v;
  return "";
}

// The opposite of FolderTypeOf for the four listed types. A value outside them leaves the switch
// and becomes "unknown".
const char* FolderTypeText(cfgns::FolderType t) {
  switch (t) {
    case cfgns::FolderTypeSendReceive: return "sendreceive";
    case cfgns::FolderTypeSendOnly: return "sendonly";
    case cfgns::FolderTypeReceiveOnly: return "receiveonly";
    case cfgns::FolderTypeReceiveEncrypted: return "receiveencrypted";
  }
  return "unknown";
}

// Text that matches none of the three names, an empty string included, means send and receive. A
// settings request without a folder type therefore selects that type.
cfgns::FolderType FolderTypeOf(std::string_view t) {
  if (t == "sendonly") return cfgns::FolderTypeSendOnly;
  if (t == "receiveonly") return cfgns::FolderTypeReceiveOnly;
  if (t == "receiveencrypted") return cfgns::FolderTypeReceiveEncrypted;
  return cfgns::FolderTypeSendReceive;
}

// Accepts the text only when all of it is a number in range: "12" gives 12, while "", "12x", " 12"
// and a value too big for 64 bits give nullopt.
std::optional<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Changes a configuration in three steps: modify, wait for the change to be through, then save it.
// A refused change returns before anything is saved, and a failed save is reported although the
// running configuration has already changed.
base::Status ModifyWaitSave(cfgns::Wrapper& w, cfgns::ModifyFunction fn) {
  auto waiter = w.Modify(std::move(fn));
  if (!waiter) return base::Fail(waiter.error());
  (*waiter)->Wait();
  return w.Save();
}

// Holds what the handlers share. It must be owned by a shared_ptr before Register is called,
// because Register uses shared_from_this to keep the object alive inside the handlers.
class Routes : public std::enable_shared_from_this<Routes> {
 public:
  // z is stored and not called here, so routes can be registered before the service exists.
  Routes(api::App& app, std::function<zidovService*()> z) : app_(app), z_(std::move(z)) {}

  void Register(httpserver::Router& router);

 private:
  // Asks for the service anew on each request and turns a null answer into an error. The pointer
  // is borrowed; the service is not owned here.
  base::Result<zidovService*> Z() {
    zidovService* z = z_();
    if (!z) return base::Fail("zidov is not ready");
    return z;
  }
  // An empty uri means that this slot's engine has nothing to reach yet. The returned shared_ptr
  // keeps the handler alive while the request uses it.
  base::Result<std::shared_ptr<talvorine::api::GuiHandler>> Gui(zidovService& z, int slot) {
    const std::string& uri = z.Slot(slot).uri;
    if (uri.empty()) return base::Fail("not ready");
    return zidov::Mgr().GetGuiHandler(uri);
  }
  // Null for the backup slot when it has no device ID, and also when a slot holds no
  // configuration, so callers test the result. The slot keeps ownership.
  cfgns::Wrapper* Cfg(zidovService& z, int slot) {
    auto& s = z.Slot(slot);
    if (slot == 1 && s.sID == DeviceID()) return nullptr;
    return s.cfg.get();
  }
  // True exactly when Cfg(z, 1) is not null, so callers that have tested it may dereference that
  // result.
  bool HasBackup(zidovService& z) { return z.Slot(1).sID != DeviceID() && z.Slot(1).cfg; }

  // The folder with a synchronous reload when it is missing.
  base::Result<cfgns::FolderConfiguration> LookupWithResync(zidovService& z, cfgns::Wrapper& w, int64_t id,
                                                            int64_t version) {
    auto [f, ok] = w.Folder(ZidovFolderID(id));
    if (ok) return f;
    // The folder may have been added to the cluster without having reached this configuration yet.
    // The reload is tried once; without a cluster object the second lookup simply fails again.
    if (auto* c = z.Clusters()) {
      if (auto st = c->needResync(id, version, false); !st) return base::Fail(st.error());
    }
    // Looked up anew, since f was copied before the reload and says nothing about what it brought
    // in.
    auto [f2, ok2] = w.Folder(ZidovFolderID(id));
    if (!ok2) return base::Fail(ErrZidovClusterNotReady());
    return f2;
  }
  // The folder of the main configuration, no reload; the main engine runs.
  base::Result<cfgns::FolderConfiguration> LookupMain(zidovService& z, int64_t id) {
    cfgns::Wrapper* w = Cfg(z, 0);
    if (!w) return base::Fail(ErrZidovClusterNotReady());
    auto [f, ok] = w->Folder(ZidovFolderID(id));
    if (!ok) return base::Fail(ErrZidovClusterNotReady());
    // The engine is made only after the folder was found, so a request for an unknown folder does
    // not start one.
    if (auto a = z.getOrCreate(0); !a) return base::Fail(a.error());
    return f;
  }

  // What a folder route works on: its request, the service, the engine's
  // handler (when asked for), the engine's configuration and the folder.
  template <typename Req>
  struct Call {
    Req req;
    zidovService* z = nullptr;
    // Null unless Open was called with with_gui.
    std::shared_ptr<talvorine::api::GuiHandler> gui;
    // Borrowed from the engine's slot, like z from the application.
    cfgns::Wrapper* cfg = nullptr;
    // A copy taken at lookup. Later changes to the configuration do not show in it, which is why
    // the writing routes find the folder again by ID inside their modify function.
    cfgns::FolderConfiguration folder;
  };
  enum class Find {
    kResync,  // reloaded synchronously when missing (the slot's engine)
    kMain,    // the main engine's, missing at once; the engine then runs
  };
  // The opening every folder route shares. check sees the request before
  // the folder is looked up.
  template <typename Req>
  base::Result<Call<Req>> Open(httpserver::Request& r, int slot, Find find, bool with_gui,
                               base::Status (*check)(const Req&) = nullptr) {
    // The order is service, handler, body, check, folder. Each step returns its own error, so a
    // request never reaches a lookup or reload with an unreadable body.
    Call<Req> c;
    auto z = Z();
    if (!z) return base::Fail(z.error());
    c.z = *z;
    if (with_gui) {
      auto gui = Gui(*c.z, slot);
      if (!gui) return base::Fail(gui.error());
      c.gui = std::move(*gui);
    }
    auto req = DecodeBody<Req>(r);
    if (!req) return base::Fail(req.error());
    c.req = std::move(*req);
    // Runs before the folder lookup, so a request refused for its values starts neither a reload
    // nor an engine.
    if (check) {
      if (auto st = check(c.req); !st) return base::Fail(st.error());
    }
    // This branch ignores slot and uses the main engine. Cfg cannot be null on this path, because
    // LookupMain has already refused that case.
    if (find == Find::kMain) {
      auto f = LookupMain(*c.z, c.req.ZidovId);
      if (!f) return base::Fail(f.error());
      c.folder = std::move(*f);
      c.cfg = Cfg(*c.z, 0);
      return c;
    }
    c.cfg = Cfg(*c.z, slot);
    if (!c.cfg) return base::Fail("not ready");
    int64_t version = 0;
    // Resolved at compile time: a request type with a LatestVersion member passes its value to the
    // reload, and any other type passes 0.
    if constexpr (requires { c.req.LatestVersion; }) version = c.req.LatestVersion;
    auto f = LookupWithResync(*c.z, *c.cfg, c.req.ZidovId, version);
    if (!f) return base::Fail(f.error());
    c.folder = std::move(*f);
    return c;
  }

  // Gathers the main engine's connections by protocol ID. texts_only leaves the numeric fields at
  // 0, include_own keeps this engine's own device in the result, and stats_out, which may be null,
  // receives the raw statistics.
  base::Result<std::map<DeviceID, ZIdovDeviceConnection>> GetDeviceConnections(zidovService& z, bool texts_only,
                                                                              bool include_own,
                                                                              talvorine::model::ConnectionStatsResult* stats_out);
  base::Status FolderHandler(int slot, httpserver::ResponseWriter& w, httpserver::Request& r);

  base::Status FolderConnections(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status AllConnections(httpserver::ResponseWriter& w);
  base::Status DeviceConnections(httpserver::ResponseWriter& w);
  base::Status Prepare(std::string_view token, httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status Removing(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status PauseResume(bool pause, httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status SettingRead(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status SettingWrite(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status Rescan(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status Versions(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status Restore(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status RecentChanges(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Status ClusterResync(httpserver::ResponseWriter& w, httpserver::Request& r);

  // A reference only; the application must outlive the handlers that Register hands to the router.
  api::App& app_;
  std::function<zidovService*()> z_;
  // One calculator for all routes. A speed covers the time since the last request of any of them
  // that sampled the same key, so status and connection requests made in turn share their
  // intervals.
  zidovConnCalc calc_;
};

base::Result<std::map<DeviceID, ZIdovDeviceConnection>> Routes::GetDeviceConnections(
    zidovService& z, bool texts_only, bool include_own, talvorine::model::ConnectionStatsResult* stats_out) {
  auto gui = Gui(z, 0);
  if (!gui) return base::Fail(gui.error());
  cfgns::Wrapper* cfg = Cfg(z, 0);
  // Checked here so that callers may use the handler's model once this call has succeeded.
  if (!cfg || !(*gui)->Model) return base::Fail("not ready");
  const auto devices = cfg->Devices();
  auto stats = (*gui)->Model->ConnectionStats();
  const DeviceID own = z.Slot(0).sID;
  std::map<DeviceID, ZIdovDeviceConnection> out;
  for (const auto& [idText, info] : stats.connections) {
    // The statistics are keyed by ID text; an entry whose key is no valid ID is skipped, not
    // treated as a failure.
    auto id = talvorine::protocol::DeviceIDFromString(idText);
    if (!id) continue;
    if (*id == own && !include_own) continue;
    // Only devices in the configuration are reported, as the metadata needed below is stored
    // there.
    auto dev = devices.find(*id);
    if (dev == devices.end()) continue;
    auto meta = zidov::fromDeviceMeta(dev->second.Meta);
    // Without readable metadata the connection cannot be matched to a known device, so it is left
    // out.
    if (!meta) continue;
    ZIdovDeviceConnection c;
    c.ProtocolDeviceId = idText;
    c.DeviceBusinessId = meta->BussinessId;
    c.DeviceId = meta->DeviceId;
    c.DeviceName = meta->DeviceName;
    c.Address = info.Address;
    c.ConnectAt = DayString(info.Statistics.StartedAt);
    c.Connected = info.Connected;
    c.Paused = info.Paused;
    c.InBytesTotal = utils::ByteCountBinary(info.Statistics.InBytesTotal);
    c.OutBytesTotal = utils::ByteCountBinary(info.Statistics.OutBytesTotal);
    // The sample's own time is used and not the current one, so a delay between collecting and
    // answering does not distort the speed. The key is the metadata's device ID, not the protocol
    // ID.
    auto [in, outSpeed] = calc_.getConnectionSpeed(meta->DeviceId, info.Statistics.InBytesTotal,
                                                   info.Statistics.OutBytesTotal, info.Statistics.At);
    c.SpeedIn = utils::ByteCountBinary(in);
    c.SpeedOut = utils::ByteCountBinary(outSpeed);
    if (!texts_only) {
      c.InBytesTotalNum = info.Statistics.InBytesTotal;
      c.OutBytesTotalNum = info.Statistics.OutBytesTotal;
      c.SpeedInNum = in;
      c.SpeedOutNum = outSpeed;
    }
    out[*id] = std::move(c);
  }
  // Moved only now, because the loop above reads references into stats.
  if (stats_out) *stats_out = std::move(stats);
  return out;
}

base::Status Routes::FolderHandler(int slot, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovClusterResyncRequest>(r, slot, Find::kResync, true);
  if (!c) return base::Fail(c.error());
  zidovService& z = *c->z;
  const auto* gui = &c->gui;
  const cfgns::FolderConfiguration* folder = &c->folder;
  ZIdovFolderStatusResult res;
  // Without metadata LatestVersion stays 0, but metadata that is present and unreadable fails the
  // request.
  if (!folder->Meta.empty()) {
    auto meta = zidov::fromFolderMeta(folder->Meta);
    if (!meta) return base::Fail(meta.error());
    res.LatestVersion = meta->LatestVersion;
  }
  res.Paused = folder->Paused;
  if (!(*gui)->Fss) return base::Fail("not ready");
  auto sum = (*gui)->Fss->Summary(folder->ID);
  if (!sum) return base::Fail(sum.error());
  const auto& s = *sum;
  // Builds the keys from a prefix, so "global" gives "globalFiles" and "globalBytes". The deleted
  // count has its own argument because its key does not follow the pattern for the need side:
  // "needDeletes" beside "globalDeleted".
  auto info = [&](const char* p, const char* deletedKey) {
    const std::string pre(p);
    ZIdovFolderStatusInfo i;
    i.Files = SummaryInt(s, pre + "Files");
    i.Directories = SummaryInt(s, pre + "Directories");
    i.Symlinks = SummaryInt(s, pre + "Symlinks");
    i.Deleted = SummaryInt(s, deletedKey);
    i.TotalItems = SummaryInt(s, pre + "TotalItems");
    i.TotalBytes = utils::ByteCountBinary(SummaryInt(s, pre + "Bytes"));
    return i;
  };
  res.Global = info("global", "globalDeleted");
  res.Local = info("local", "localDeleted");
  res.Need = info("need", "needDeletes");
  res.State = SummaryText(s, "state");
  res.Error = SummaryText(s, "error");
  res.WatchError = SummaryText(s, "watchError");
  res.Errors = SummaryInt(s, "errors");
  res.InSyncFiles = SummaryInt(s, "inSyncFiles");
  res.InSyncBytes = utils::ByteCountBinary(SummaryInt(s, "inSyncBytes"));
  // This value is held as a time point, which neither SummaryInt nor SummaryText accepts, so it is
  // taken out by hand.
  if (auto it = s.find("stateChanged"); it != s.end()) {
    if (auto* t = std::get_if<base::TimePoint>(&it->second)) res.StateChanged = DayString(*t);
  }
  int64_t inSpeed = 0, outSpeed = 0;
  // GetDeviceConnections reads the main engine, so its figures would say nothing about a folder in
  // the backup slot.
  if (slot == 0) {
    bool connected = false;
    // A failure here is not passed on: the status is still answered, with zero speeds and no
    // device counted as connected.
    if (auto conns = GetDeviceConnections(z, false, false, nullptr)) {
      for (const auto& d : folder->Devices) {
        auto it = conns->find(d.DeviceID);
        if (it == conns->end()) continue;
        inSpeed += it->second.SpeedInNum;
        outSpeed += it->second.SpeedOutNum;
        connected = connected || it->second.Connected;
      }
    }
    // An idle folder with no connected device has nobody to compare with, so it is shown as
    // preparing and not as up to date.
    if (!connected && res.State == "idle") res.State = "sync-prepare";
  }
  res.InSpeed = utils::ByteCountBinary(inSpeed);
  res.OutSpeed = utils::ByteCountBinary(outSpeed);
  ReplyResult(w, res);
  return base::Ok();
}

base::Status Routes::FolderConnections(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovClusterResyncRequest>(r, 0, Find::kResync, true);
  if (!c) return base::Fail(c.error());
  const cfgns::FolderConfiguration* folder = &c->folder;
  // Numbers are asked for as well as texts, since the totals below are added from them; display
  // texts could not be summed.
  auto conns = GetDeviceConnections(*c->z, false, false, nullptr);
  if (!conns) return base::Fail(conns.error());
  ZIdovDeviceConnectionResult res;
  int64_t inB = 0, outB = 0, inS = 0, outS = 0;
  for (const auto& d : folder->Devices) {
    auto it = conns->find(d.DeviceID);
    // Folder devices without a reported connection are left out, among them this engine itself,
    // which the call above excludes.
    if (it == conns->end()) continue;
    res.Targets.push_back(it->second);
    inB += it->second.InBytesTotalNum;
    outB += it->second.OutBytesTotalNum;
    inS += it->second.SpeedInNum;
    outS += it->second.SpeedOutNum;
  }
  // Sorted by device ID so that repeated requests list the devices in the same order.
  std::stable_sort(res.Targets.begin(), res.Targets.end(),
                   [](const auto& a, const auto& b) { return a.DeviceId < b.DeviceId; });
  res.TotalInBytes = utils::ByteCountBinary(inB);
  res.TotalOutBytes = utils::ByteCountBinary(outB);
  res.TotalInSpeed = utils::ByteCountBinary(inS);
  res.TotalOutSpeed = utils::ByteCountBinary(outS);
  ReplyResult(w, res);
  return base::Ok();
}

base::Status Routes::AllConnections(httpserver::ResponseWriter& w) {
  auto z = Z();
  if (!z) return base::Fail(z.error());
  auto gui = Gui(**z, 0);
  if (!gui) return base::Fail(gui.error());
  // Must come before the loop: it also fails when the handler has no model, and the loop uses the
  // model without testing it again.
  auto conns = GetDeviceConnections(**z, false, false, nullptr);
  if (!conns) return base::Fail(conns.error());
  std::vector<ZIdovLocalFolderStatus> out;
  cfgns::Wrapper* cfg = Cfg(**z, 0);
  if (!cfg) return base::Fail("not ready");
  for (const auto& f : cfg->FolderList()) {
    auto [state, changed, err] = (*gui)->Model->State(f.ID);
    // A folder whose state the engine cannot give is dropped from the list, and the others are
    // still answered.
    if (err) continue;
    ZIdovLocalFolderStatus st;
    // The number after the last dash of the folder ID: "x-42" gives 42. An ID without a dash, or
    // with something other than a number after it, leaves 0.
    if (auto dash = f.ID.rfind('-'); dash != std::string::npos) {
      st.ZidovId = ParseInt(f.ID.substr(dash + 1)).value_or(0);
    }
    st.State = state;
    st.StateChanged = DayString(changed);
    if (state == "syncing" && (*gui)->Fss) {
      if (auto sum = (*gui)->Fss->Summary(f.ID)) {
        int64_t global = SummaryInt(*sum, "globalFiles");
        // Multiplied before dividing, as integer division would otherwise give 0 until the end: 30
        // of 120 files is 3000 / 120 = 25. With no global files the divisor is 1.
        st.Progress = SummaryInt(*sum, "inSyncFiles") * 100 / (global == 0 ? 1 : global);
      }
    }
    bool connected = false;
    int64_t inS = 0, outS = 0;
    for (const auto& d : f.Devices) {
      auto it = conns->find(d.DeviceID);
      if (it == conns->end()) continue;
      st.Targets.push_back(it->second);
      connected = connected || it->second.Connected;
      inS += it->second.SpeedInNum;
      outS += it->second.SpeedOutNum;
    }
    // The same rule as in FolderHandler, so both routes name the state alike.
    if (!connected && st.State == "idle") st.State = "sync-prepare";
    st.TotalInSpeed = utils::ByteCountBinary(inS);
    st.TotalOutSpeed = utils::ByteCountBinary(outS);
    out.push_back(std::move(st));
  }
  ReplyResult(w, out);
  return base::Ok();
}

base::Status Routes::DeviceConnections(httpserver::ResponseWriter& w) {
  auto z = Z();
  if (!z) return base::Fail(z.error());
  talvorine::model::ConnectionStatsResult stats;
  // Texts are enough because nothing is summed here, and this device's own entry is wanted too.
  // The statistics come back for their total.
  auto conns = GetDeviceConnections(**z, true, true, &stats);
  if (!conns) return base::Fail(conns.error());
  ZIdovDeviceConnectionResult res;
  for (auto& [_, c] : *conns) res.Targets.push_back(c);
  std::stable_sort(res.Targets.begin(), res.Targets.end(),
                   [](const auto& a, const auto& b) { return a.DeviceId < b.DeviceId; });
  // The engine's own total also covers connections that were left out of the targets, so it can be
  // more than their sum.
  const auto& t = stats.total.Statistics;
  res.TotalInBytes = utils::ByteCountBinary(t.InBytesTotal);
  res.TotalOutBytes = utils::ByteCountBinary(t.OutBytesTotal);
  // "TOTAL" is a key of its own in the shared calculator, beside the device IDs.
  auto [in, out] = calc_.getConnectionSpeed("TOTAL", t.InBytesTotal, t.OutBytesTotal, t.At);
  res.TotalInSpeed = utils::ByteCountBinary(in);
  res.TotalOutSpeed = utils::ByteCountBinary(out);
  ReplyResult(w, res);
  return base::Ok();
}

base::Status Routes::Prepare(std::string_view token, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto req = DecodeBody<ZIdovFolderPrepareRequest>(r);
  if (!req) return base::Fail(req.error());
  // A user device that has another device attached may not sync locally; this is refused before
  // any path is resolved or engine made.
  if (app_.DeviceType() == api::DeviceType::DeviceTypeUser && !app_.GetStaticInfo().OtherDevice().empty()) {
    return base::Fail(ErrZidovSyncDisabled());
  }
  auto path = getZidovAbsPath(app_, token, app_.DeviceId(), req->RelativePath);
  if (!path) return base::Fail(path.error());
  auto z = Z();
  if (!z) return base::Fail(z.error());
  // The engines are made before the configurations are read, since the check below dereferences
  // the main one.
  if (auto a = (*z)->getOrCreate(0); !a) return base::Fail(a.error());
  if (HasBackup(**z)) {
    if (auto a = (*z)->getOrCreate(1); !a) return base::Fail(a.error());
  }
  // Kept as a lambda because it runs twice. The backup configuration counts only on a share
  // device, and Cfg may return null for it, which checkPathConflict accepts.
  auto check = [&] {
    const bool storage = app_.DeviceType() == api::DeviceType::DeviceTypeShare;
    return checkPathConflict(*path, *Cfg(**z, 0), storage ? Cfg(**z, 1) : nullptr);
  };
  // The clash may be with a folder that is already gone from the cluster but still listed here. So
  // the clusters are reloaded once and the path tested again, and only a second clash is reported.
  if (auto st = check(); !st) {
    if (auto* c = (*z)->Clusters()) {
      if (auto rs = c->needResync(0, 0, false); !rs) return rs;
    }
    if (auto again = check(); !again) return again;
  }
  const std::string marker = *path + "/.zidov_data";
  struct stat st {};
  // Only a missing marker leads on to creating it, so preparing the same folder twice succeeds.
  // Any other stat error is reported.
  if (::lstat(marker.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail("stat " + marker + ": " + std::strerror(errno));
    // EEXIST is accepted because another request may have created the folder since the lstat. The
    // process umask narrows the mode.
    if (::mkdir(marker.c_str(), 0777) != 0 && errno != EEXIST) {
      return base::Fail("mkdir " + marker + ": " + std::strerror(errno));
    }
  }
  sdkbase::message::RespSuccess(w);
  return base::Ok();
}

// Drops the folder from one configuration and saves. An ID that is not there changes nothing and
// still succeeds, so a removal can be repeated.
base::Status zidovRemoveFolder(cfgns::Wrapper& w, const std::string& id) {
  return ModifyWaitSave(w, [id](cfgns::Configuration& c) {
    std::erase_if(c.Folders, [&](const cfgns::FolderConfiguration& f) { return f.ID == id; });
  });
}

// Takes one device off a folder's list and leaves the folder itself in place. A folder or device
// that is not found counts as success.
base::Status zidovRemoveDeviceFromFolder(cfgns::Wrapper& w, const std::string& id, const DeviceID& device) {
  return ModifyWaitSave(w, [id, device](cfgns::Configuration& c) {
    for (auto& f : c.Folders) {
      if (f.ID != id) continue;
      for (size_t i = 0; i < f.Devices.size(); ++i) {
        if (f.Devices[i].DeviceID == device) {
          // The last device fills the gap, so the order is not kept: removing A from A, B, C gives
          // C, B. If the match is the last one it is assigned to itself and then dropped.
          f.Devices[i] = f.Devices.back();
          f.Devices.pop_back();
          break;
        }
      }
    }
  });
}

base::Status Routes::Removing(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto req = DecodeBody<ZIdovClusterRemoveRequest>(r);
  if (!req) return base::Fail(req.error());
  auto z = Z();
  if (!z) return base::Fail(z.error());
  // The ID is computed and not looked up, so a folder already gone from the configuration is no
  // error.
  const std::string id = ZidovFolderID(req->ZidovId);
  const bool storage = app_.DeviceType() == api::DeviceType::DeviceTypeShare;
  // The backup goes first on a share device. If a later step fails the request can be sent again,
  // because removing an absent folder succeeds.
  if (storage && HasBackup(**z)) {
    if (auto st = zidovRemoveFolder(*Cfg(**z, 1), id); !st) return st;
  }
  cfgns::Wrapper* main = Cfg(**z, 0);
  if (!main) return base::Fail("zidov is not ready");
  // The main engine keeps syncing the folder and only stops sharing it with the backup engine's
  // device. Without a backup there is nothing to take off and the route answers success.
  if (req->BackupOnly) {
    if (HasBackup(**z)) {
      if (auto st = zidovRemoveDeviceFromFolder(*main, id, (*z)->Slot(1).sID); !st) return st;
    }
  } else if (auto st = zidovRemoveFolder(*main, id); !st) {
    return st;
  }
  sdkbase::message::RespSuccess(w);
  return base::Ok();
}

base::Status Routes::PauseResume(bool pause, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovFolderSettingRequest>(r, 0, Find::kMain, false);
  if (!c) return base::Fail(c.error());
  const std::string id = c->folder.ID;
  // The folder is found again by ID, because the list may have changed since Open copied it. If it
  // has gone, nothing is changed. Both captures are values, so the function does not depend on the
  // handler's locals.
  auto st = ModifyWaitSave(*c->cfg, [id, pause](cfgns::Configuration& cf) {
    for (auto& f : cf.Folders)
      if (f.ID == id) f.Paused = pause;
  });
  if (!st) return st;
  sdkbase::message::RespSuccess(w);
  return base::Ok();
}

base::Status Routes::SettingRead(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovClusterResyncRequest>(r, 0, Find::kResync, false);
  if (!c) return base::Fail(c.error());
  const cfgns::FolderConfiguration* f = &c->folder;
  ZIdovFolderSettingResult res;
  res.Paused = f->Paused;
  res.FsWatcherEnable = f->FSWatcherEnabled;
  res.FsWatcherDelayS = f->FSWatcherDelayS;
  res.RescanIntervalS = f->RescanIntervalS;
  res.Copiers = f->Copiers;
  res.IgnoreDelete = f->IgnoreDelete;
  res.MaxWriters = f->MaxConcurrentWrites;
  res.FolderType = FolderTypeText(f->Type);
  res.VersionControl = f->Versioning.Type;
  const int64_t cleanup = f->Versioning.CleanupIntervalS;
  // All three blocks are filled with starting values whatever versioner is active, so a client can
  // show settings for the kinds not chosen. The active one is then corrected from the stored
  // parameters.
  res.VersionSimple = ZIdovFolderVersionSimple{60, cleanup, 5};
  res.VersionTrashcan = ZIdovFolderVersionTrashcan{60, cleanup};
  res.VersionStaggered = ZIdovFolderVersionStaggered{0, cleanup, 15552000, f->Versioning.FSPath};
  // A missing parameter and one that is no number both give nullopt, and each use below picks its
  // own fallback.
  auto param = [&](const char* key) -> std::optional<int64_t> {
    auto it = f->Versioning.Params.find(key);
    if (it == f->Versioning.Params.end()) return std::nullopt;
    return ParseInt(it->second);
  };
  if (f->Versioning.Type == "trashcan") {
    // The fallback is 0 and not the 60 set above: for the active versioner an absent parameter is
    // reported as zero days.
    res.VersionTrashcan->CleanoutDays = param("cleanoutDays").value_or(0);
  } else if (f->Versioning.Type == "staggered") {
    // The fallback is the value SettingWrite stores when a request gives 0.
    res.VersionStaggered->MaxAge = param("maxAge").value_or(31536000);
  } else if (f->Versioning.Type == "simple") {
    res.VersionSimple->Keep = param("keep").value_or(5);
    res.VersionSimple->CleanoutDays = param("cleanoutDays").value_or(0);
  }
  ReplyResult(w, res);
  return base::Ok();
}

// Whether a versions folder a request names stays inside the sync folder:
// a relative path that does not climb out, or an absolute one below the
// folder; never the folder itself. Anywhere else, whoever may write the
// settings could make the engine write, and clean, files all over this
// computer.
bool VersionsPathInside(const std::string& p, const std::string& folder) {
  if (p.empty()) return true;  // the folder's own ".tvversions"
  // An absolute path must lie below the folder, and the cleaned comparison refuses the folder
  // itself, which PathWithin alone would accept.
  if (p.starts_with("/")) return PathWithin(p, folder) && base::CleanPath(p) != base::CleanPath(folder);
  const std::string c = base::CleanPath("/" + p);
  // Cleaning from "/" drops every climbing element; the path must not
  // have needed that.
  return c != "/" && base::CleanPath(p) == c.substr(1);
}

base::Status Routes::SettingWrite(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovFolderSettingResult>(r, 0, Find::kMain, false);
  if (!c) return base::Fail(c.error());
  const std::string id = c->folder.ID;
  // Copied because the modify function captures it by value.
  const ZIdovFolderSettingResult s = c->req;
  // Checked before anything changes, and only for "staggered", the one branch below that stores
  // the requested path.
  if (s.VersionControl == "staggered" && s.VersionStaggered &&
      !VersionsPathInside(s.VersionStaggered->VersionsPath, c->folder.Path)) {
    return base::Fail("invalid path");
  }
  auto st = ModifyWaitSave(*c->cfg, [id, s](cfgns::Configuration& cf) {
    for (auto& f : cf.Folders) {
      if (f.ID != id) continue;
      // These fields are replaced and not merged: one left out of the request decodes to 0, false
      // or empty and is written as such. A client should send back the full record it got from
      // SettingRead.
      f.Type = FolderTypeOf(s.FolderType);
      f.FSWatcherEnabled = s.FsWatcherEnable;
      f.RescanIntervalS = s.RescanIntervalS;
      f.Copiers = s.Copiers;
      f.MaxConcurrentWrites = s.MaxWriters;
      f.IgnoreDelete = s.IgnoreDelete;
      f.Versioning.FSType = talvorine::fs::FilesystemTypeBasic;
      auto& v = f.Versioning;
      if (s.VersionControl == "simple") {
        v.Type = "simple";
        // Only this parameter is set; others already stored for the folder stay in the map.
        v.Params["keep"] = std::to_string(s.VersionSimple ? s.VersionSimple->Keep : 0);
      } else if (s.VersionControl == "trashcan") {
        v.Type = "trashcan";
        v.Params["cleanoutDays"] = std::to_string(s.VersionTrashcan ? s.VersionTrashcan->CleanoutDays : 0);
      } else if (s.VersionControl == "staggered") {
        v.Type = "staggered";
        const int64_t maxAge = s.VersionStaggered ? s.VersionStaggered->MaxAge : 0;
        v.FSPath = s.VersionStaggered ? s.VersionStaggered->VersionsPath : "";
        // Zero or a missing block is stored as 31536000, so a request cannot leave the maximum age
        // at 0.
        v.Params["maxAge"] = maxAge == 0 ? "31536000" : std::to_string(maxAge);
      } else if (s.VersionControl == "external" && v.Type == "external") {
        // A folder's own external versioner stays as it is; no command
        // ever comes from a request.
      } else {
        // Any other text turns versioning off. That includes "external" for a folder that does not
        // already use it, so a request can keep such a versioner but never switch one on.
        v.Type = "";
      }
    }
  });
  if (!st) return st;
  sdkbase::message::RespSuccess(w);
  return base::Ok();
}

base::Status Routes::Rescan(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A folder not yet known here is first loaded from the cluster, so a rescan can directly follow
  // its creation.
  auto c = Open<ZIdovClusterResyncRequest>(r, 0, Find::kResync, true);
  if (!c) return base::Fail(c.error());
  if (!c->gui->Model) return base::Fail("not ready");
  // An empty list of subfolders asks for the whole folder.
  if (auto st = c->gui->Model->ScanFolderSubdirs(c->folder.ID, {}); !st) return st;
  sdkbase::message::RespSuccess(w);
  return base::Ok();
}

base::Status Routes::Versions(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovVersionListRequest>(r, 0, Find::kMain, false);
  if (!c) return base::Fail(c.error());
  // The requested path is checked inside zidovRetrieveVersion, which answers "invalid path" when
  // it climbs out of the versions directory.
  auto entries =
      zidovRetrieveVersion(c->folder.Path + "/" + std::string(talvorine::versioner::kDefaultVersionsDir), c->req.Path);
  if (!entries) return base::Fail(entries.error());
  std::vector<ZIdovVersionFile> out;
  for (const auto& e : *entries) {
    // A folder entry carries an empty version list; the client opens it by sending its Path in
    // another request.
    ZIdovVersionFile vf{e.Dir ? "dir" : "file", e.Name, e.Path, {}};
    for (const auto& v : e.Versions) {
      // The version time is sent twice, once in the display zone for reading and once in the plain
      // time format.
      vf.Versions.push_back({utils::TimeToString(v.ModTime), std::to_string(v.Size),
                             utils::TimeToLocalString(v.VersionTime, utils::DisplayZone()),
                             utils::TimeToString(v.VersionTime)});
    }
    out.push_back(std::move(vf));
  }
  ReplyResult(w, out);
  return base::Ok();
}

// Whether a path relative to the folder stays inside it (empty: the
// folder itself).
bool RelativeInside(std::string_view p) {
  // Stricter than BelowVersions: a leading slash and any ".." element are refused, even in
  // "a/../b", which never climbs out. Names that merely begin with dots, such as "..a", pass.
  if (p.starts_with('/')) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

base::Status Routes::Restore(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto c = Open<ZIdovVersionRestoreRequest>(r, 0, Find::kMain, false);
  if (!c) return base::Fail(c.error());
  const auto* req = &c->req;
  const cfgns::FolderConfiguration* f = &c->folder;
  const std::string versionsDir = f->Path + "/" + std::string(talvorine::versioner::kDefaultVersionsDir);
  // Keyed by path, so when two items cover the same file the later one decides its version.
  std::map<std::string, base::TimePoint> restore;
  std::vector<ZIdovVersionRestoreError> refused;
  for (const auto& item : req->Versions) {
    // A refused item is recorded for the answer and the remaining items are still restored.
    if (!RelativeInside(item.Path)) {
      refused.push_back({"invalid path", item.Path});
      continue;
    }
    if (!item.VersionDir.empty()) {
      auto files = zidovWalkVersion(versionsDir, item.Path);
      if (!files) continue;
      for (const auto& [path, versions] : *files) {
        // Each file gets its own time. With "oldest", a file with versions at 10 and 30 is
        // restored to 10, and its neighbour with versions at 20 and 40 to 20. The test for empty
        // guards zidovFindDirTime, which reads the first version.
        if (!versions.empty()) restore[path] = zidovFindDirTime(item.VersionDir, versions);
      }
    } else if (auto t = utils::StringToTime(item.VersionTime)) {
      // Cleaned to the same relative form that the walk gives, so "a//b" and "a/b" are one key and
      // not two restores of one file.
      restore[base::CleanPath("/" + item.Path).substr(1)] = *t;
    }
  }
  auto gui = Gui(*c->z, 0);
  if (!gui) return base::Fail(gui.error());
  if (!(*gui)->Model) return base::Fail("not ready");
  std::vector<ZIdovVersionRestoreError> out = std::move(refused);
  // With nothing to restore the engine is not asked, and the answer holds only the refused items.
  if (!restore.empty()) {
    auto errs = (*gui)->Model->RestoreFolderVersions(f->ID, restore);
    if (!errs) return base::Fail(errs.error());
    // The engine reports failures per path. They join the refused items, so one list tells the
    // client everything that was turned down.
    for (const auto& [path, err] : *errs) out.push_back({err.Text(), path});
  }
  ReplyResult(w, out);
  return base::Ok();
}

base::Status Routes::RecentChanges(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The lambda captures nothing and so converts to the plain function pointer that Open takes. It
  // answers "invalid size" before the folder is looked up.
  auto c = Open<ZIdovFolderChangeRequest>(r, 0, Find::kMain, false, [](const ZIdovFolderChangeRequest& q) {
    return q.Size < 1 ? base::Fail("invalid size") : base::Ok();
  });
  if (!c) return base::Fail(c.error());
  const auto* req = &c->req;
  const cfgns::FolderConfiguration* f = &c->folder;
  auto* z = &c->z;
  std::map<std::string, std::string> names;
  for (const auto& d : c->cfg->DeviceList()) {
    // Events name the device behind a change by its short ID, so the configured names are indexed
    // by that form.
    names[talvorine::protocol::ShortIDString(d.DeviceID.Short())] = d.Name;
  }
  ZIdovDeviceRecentChangesResponseResult res;
  if (auto* ring = (*z)->DiskEvents()) {
    // The page is capped at 1 << 20, or 1048576 events, before the conversion to size_t. Size is
    // at least 1 here, so the conversion cannot wrap.
    auto events = ring->FolderSince(f->ID, req->From, static_cast<size_t>(std::min<int64_t>(req->Size, 1 << 20)));
    for (const auto& e : events) {
      ZIdovDeviceRecentChange c;
      c.ActionType = e.Action;
      c.EventId = e.SubscriptionID;
      c.EventType = e.EventType;
      auto it = names.find(e.ModifiedBy);
      // A device that is no longer configured is shown by the ID in the event, so the change does
      // not lose its origin.
      c.ModifedBy = it != names.end() ? it->second : e.ModifiedBy;
      c.Path = e.Path;
      c.Time = DayString(e.Time);
      res.Changes.push_back(std::move(c));
    }
    // A full page suggests that more may follow: with Size 2 and events 7 and 9, Next is 9. A
    // shorter page is the end and leaves Next at 0. The empty test protects back().
    if (static_cast<int64_t>(events.size()) == req->Size && !events.empty()) res.Next = events.back().SubscriptionID;
  }
  ReplyResult(w, res);
  return base::Ok();
}

base::Status Routes::ClusterResync(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // This route is registered without the session wrapper, so the caller's user, session and tunnel
  // are taken from the request here.
  auto info = apiInfoFromRequest(app_, r);
  if (!info) return base::Fail(info.error());
  auto req = DecodeBody<ZIdovClusterResyncRequest>(r);
  if (!req) return base::Fail(req.error());
  auto* users = app_.GetUserService();
  if (!users) return base::Fail("user service not ready");
  auto user = users->GetUser(info->session_id);
  if (!user) return base::Fail(user.error());
  // When the caller is the owner named in the request, the message is passed on through the tunnel
  // and the far side's answer is returned. Otherwise this device reloads its own clusters.
  if (user->UID == req->OwnerId) {
    // The body has already been read by DecodeBody, so the forwarded request carries the record
    // encoded again.
    auto fwd = cloneRequest(r, base::ToJson(*req));
    return info->tunnel->ForwardWithSession(info->user_uuid, info->session_id, w, fwd);
  }
  // A notice only: without a running service nothing is done, and a failed reload is not reported.
  // A folder that is still missing is reloaded when a folder route asks for it.
  if (zidovService* z = z_(); z && z->Clusters()) (void)z->Clusters()->needResync(req->ZidovId, req->LatestVersion, false);
  sdkbase::message::RespSuccess(w);
  return base::Ok();
}

void Routes::Register(httpserver::Router& router) {
  // Adapts a function of token, writer and request to the handler form of WrapSession. Each
  // handler keeps its own copy of self, and that is what keeps the bare this captured by the
  // lambdas below valid after Register returns.
  auto session = [this, self = shared_from_this()](auto fn) {
    return WrapSession(app_, [self, fn](std::string_view token, httpserver::ResponseWriter& w, httpserver::Request& r,
                                        const httpserver::Params&, api::App&) -> base::Status { return fn(token, w, r); });
  };
  router.POST("/api/zidov/folder/status/",
              session([this](std::string_view, auto& w, auto& r) { return FolderHandler(0, w, r); }));
  // The same handler as the route before it, with slot 1 for the backup engine.
  router.POST("/api/zidov/backup/status/",
              session([this](std::string_view, auto& w, auto& r) { return FolderHandler(1, w, r); }));
  router.POST("/api/zidov/folder/connections/",
              session([this](std::string_view, auto& w, auto& r) { return FolderConnections(w, r); }));
  router.POST("/api/zidov/folder/prepare/",
              session([this](std::string_view t, auto& w, auto& r) { return Prepare(t, w, r); }));
  router.POST("/api/zidov/folder/removing/",
              session([this](std::string_view, auto& w, auto& r) { return Removing(w, r); }));
  RouteGet(router, "/api/zidov/local/folders/",
           session([this](std::string_view, auto& w, auto&) { return AllConnections(w); }));
  RouteGet(router, "/api/zidov/device/connections/",
           session([this](std::string_view, auto& w, auto&) { return DeviceConnections(w); }));
  // Pause and resume differ only in the flag bound here.
  router.POST("/api/zidov/folder/pause/",
              session([this](std::string_view, auto& w, auto& r) { return PauseResume(true, w, r); }));
  router.POST("/api/zidov/folder/resume/",
              session([this](std::string_view, auto& w, auto& r) { return PauseResume(false, w, r); }));
  router.POST("/api/zidov/folder/rescan/", session([this](std::string_view, auto& w, auto& r) { return Rescan(w, r); }));
  router.POST("/api/zidov/folder/setting/read/",
              session([this](std::string_view, auto& w, auto& r) { return SettingRead(w, r); }));
  router.POST("/api/zidov/folder/setting/write/",
              session([this](std::string_view, auto& w, auto& r) { return SettingWrite(w, r); }));
  router.POST("/api/zidov/version/list/", session([this](std::string_view, auto& w, auto& r) { return Versions(w, r); }));
  router.POST("/api/zidov/version/restore/",
              session([this](std::string_view, auto& w, auto& r) { return Restore(w, r); }));
  router.POST("/api/zidov/device/recentChanges/",
              session([this](std::string_view, auto& w, auto& r) { return RecentChanges(w, r); }));
  // Wrapped plainly because ClusterResync works out the session itself. It holds self directly, as
  // the session helper is not there to do so.
  router.POST("/api/zidov/cluster/resync/",
              WrapPlain(app_, [self = shared_from_this()](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                          const httpserver::Params&,
                                                          api::App&) { return self->ClusterResync(w, r); }));
}

}  // namespace zidovroutes_detail

// The one entry point for these routes. z is called on each request that needs the service and may
// return null until it is ready; app must outlive the router.
void RegisterZidovHttpRoutes(api::App& app, httpserver::Router& router, std::function<zidovService*()> z) {
  using namespace zidovroutes_detail;
  // The router's handlers hold the table (and its speed calculator).
  std::make_shared<Routes>(app, std::move(z))->Register(router);
}

}  // namespace quillora::app
