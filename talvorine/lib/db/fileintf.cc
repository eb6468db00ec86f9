/*
 * Gives truncated file records the same operations that full records have: sizes, times,
 * conversions, text and the conflict rule. The conversions and the conflict rule copy the fields
 * into a full record first and leave the rest to the protocol functions, so both kinds of record
 * follow one rule. The text is built from ModTime and LocalTimeString, so it depends on the time
 * zone of the process. Nothing here keeps state between calls or changes the record it is given.
 */
#include "talvorine/lib/db/fileintf.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db {

bool IsSymlink(const FileInfoTruncated& f) {
  return f.Type == protocol::FileInfoTypeSymlink || f.Type == protocol::FileInfoTypeSymlinkFile ||
         f.Type == protocol::FileInfoTypeSymlinkDirectory;
}

// The deleted test comes first, so a deleted directory gives 0 and not the synthetic size.
int64_t FileSize(const FileInfoTruncated& f) {
  if (f.Deleted) return 0;
  if (IsDirectory(f) || IsSymlink(f)) return protocol::kSyntheticDirectorySize;
  return f.Size;
}

int64_t BlockSize(const FileInfoTruncated& f) {
  return f.RawBlockSize == 0 ? protocol::kDefaultBlockSize : f.RawBlockSize;
}

base::TimePoint ModTime(const FileInfoTruncated& f) {
  // Wide enough for any field values a peer sends; outside what a time
  // point holds, the nearest one.
  __int128 n = static_cast<__int128>(f.ModifiedS) * 1000000000 + static_cast<__int128>(f.ModifiedNs);
  // The limits are int64_t nanoseconds, about 292 years either side of 1970. ModifiedS =
  // 10000000000 makes 10^19, above hi (about 9.22 * 10^18), and so becomes hi. Without the clamp
  // the cast below would wrap to an unrelated time.
  constexpr __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return base::TimePoint(base::Duration(static_cast<int64_t>(n)));
}

// Copies field by field, so a field added to both record types has to be added here as well, or
// the conversions and WinsConflict lose it silently.
protocol::FileInfo CopyToFileInfo(const FileInfoTruncated& f) {
  protocol::FileInfo o;
  o.Name = f.Name;
  o.Size = f.Size;
  o.ModifiedS = f.ModifiedS;
  o.ModifiedBy = f.ModifiedBy;
  o.Version = f.Version;
  o.Sequence = f.Sequence;
  o.SymlinkTarget = f.SymlinkTarget;
  o.BlocksHash = f.BlocksHash;
  o.Type = f.Type;
  o.Permissions = f.Permissions;
  o.ModifiedNs = f.ModifiedNs;
  o.RawBlockSize = f.RawBlockSize;
  o.LocalFlags = f.LocalFlags;
  o.Deleted = f.Deleted;
  o.RawInvalid = f.RawInvalid;
  o.NoPermissions = f.NoPermissions;
  return o;
}

protocol::FileInfo ConvertToIgnoredFileInfo(const FileInfoTruncated& f) {
  protocol::FileInfo o = CopyToFileInfo(f);
  protocol::SetIgnored(o);
  return o;
}

protocol::FileInfo ConvertToDeletedFileInfo(const FileInfoTruncated& f, protocol::ShortID by) {
  protocol::FileInfo o = CopyToFileInfo(f);
  protocol::SetDeleted(o, by);
  return o;
}

protocol::FileInfo ConvertDeletedToFileInfo(const FileInfoTruncated& f) {
  if (!f.Deleted) protocol::Stop("ConvertDeletedToFileInfo must only be called on deleted items");
  return CopyToFileInfo(f);
}

std::string LocalTimeString(base::TimePoint t) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One second
  // is borrowed: ns = -1 gives sec 0 and frac -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    sec--;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 500 becomes 000000500 and is cut to 0000005.
    // The cutting stops in time because frac is not 0 here.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so that hours and minutes both come out positive:
  // -12600 seconds prints as -0330.
  if (off < 0) off = -off;
  s += fmt::format(" {}{:02}{:02}", sign, off / 3600, off / 60 % 60);
  if (tm.tm_zone != nullptr && *tm.tm_zone != '\0') s += fmt::format(" {}", tm.tm_zone);
  return s;
}

// Prints the stored fields, not the derived ones: Length is Size even for a deleted record,
// BlockSize stays 0 when none is set, and Invalid shows RawInvalid without regard to the local
// flags.
std::string String(const FileInfoTruncated& f) {
  switch (f.Type) {
    case protocol::FileInfoTypeFile:
      return fmt::format(
          "File{{Name:{}, Sequence:{}, Permissions:0{:o}, ModTime:{}, Version:{}, Length:{}, Deleted:{}, Invalid:{}, "
          "LocalFlags:0x{:x}, NoPermissions:{}, BlockSize:{}}}",
          base::Quote(f.Name), f.Sequence, f.Permissions, LocalTimeString(ModTime(f)), protocol::String(f.Version),
          f.Size, f.Deleted, f.RawInvalid, f.LocalFlags, f.NoPermissions, f.RawBlockSize);
    case protocol::FileInfoTypeDirectory:
      return fmt::format(
          "Directory{{Name:{}, Sequence:{}, Permissions:0{:o}, ModTime:{}, Version:{}, Deleted:{}, Invalid:{}, "
          "LocalFlags:0x{:x}, NoPermissions:{}}}",
          base::Quote(f.Name), f.Sequence, f.Permissions, LocalTimeString(ModTime(f)), protocol::String(f.Version),
          f.Deleted, f.RawInvalid, f.LocalFlags, f.NoPermissions);
    case protocol::FileInfoTypeSymlinkFile:
    case protocol::FileInfoTypeSymlinkDirectory:
    case protocol::FileInfoTypeSymlink:
      return fmt::format(
          "Symlink{{Name:{}, Type:{}, Sequence:{}, Version:{}, Deleted:{}, Invalid:{}, LocalFlags:0x{:x}, "
          "NoPermissions:{}, SymlinkTarget:{}}}",
          base::Quote(f.Name), protocol::ToString(f.Type), f.Sequence, protocol::String(f.Version), f.Deleted,
          f.RawInvalid, f.LocalFlags, f.NoPermissions, base::Quote(f.SymlinkTarget));
  }
  // A peer can send any type number; printing it must not stop anything.
  return fmt::format("FileInfoTruncated{{Name:{}, Type:{}}}", base::Quote(f.Name), static_cast<int32_t>(f.Type));
}

bool WinsConflict(const FileIntf& a, const FileIntf& b) {
  // Truncated records are lent the full record's fields for the rule.
  protocol::FileInfo ta, tb;
  // A full record is used in place and only a truncated one is copied. The assignment yields ta
  // itself, so the reference stays valid as long as the local does. AsTruncated is dereferenced
  // unchecked, relying on one of the two pointers being set.
  const protocol::FileInfo& fa = a.AsFileInfo() != nullptr ? *a.AsFileInfo() : (ta = CopyToFileInfo(*a.AsTruncated()));
  const protocol::FileInfo& fb = b.AsFileInfo() != nullptr ? *b.AsFileInfo() : (tb = CopyToFileInfo(*b.AsTruncated()));
  return protocol::WinsConflict(fa, fb);
}

}  // namespace talvorine::db
