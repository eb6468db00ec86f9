/*
 * Compares file records, picks the winner of a conflict, turns records into deletions or
 * placeholders, digests block lists and prints records as text. Both public equivalence checks run
 * through Equivalent, which calls BlocksEqual last, once all cheaper fields agree. Times are
 * compared as 128-bit nanosecond counts from Nanos, so extreme values from a peer do not overflow;
 * ModTime clamps them to 64 bits. Whatever drops a record's blocks must also clear BlocksHash and
 * Size, because BlocksEqual accepts two matching digests without looking at the blocks.
 */
#include "talvorine/lib/protocol/fileinfo.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::protocol {

namespace {

// Mod time in nanoseconds, wide enough for any field values a peer sends.
__int128 Nanos(const FileInfo& f) {
  // The cast has to come before the multiplication: in 64 bits the product would overflow beyond
  // about 9.2 billion seconds.
  return static_cast<__int128>(f.ModifiedS) * 1000000000 + static_cast<__int128>(f.ModifiedNs);
}

std::string Hex(std::string_view b) {
  std::string s;
  // The bytes are read as unsigned, since a plain char above 0x7f may be negative and would print
  // with a minus sign.
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

bool BoolOr(bool a, bool b) { return a || b; }

bool Equivalent(const FileInfo& a0, const FileInfo& b0, base::Duration window, bool ignore_perms, bool ignore_blocks,
                uint32_t ignore_flags) {
  // A record waiting for a rescan matches nothing, not even itself. This looks at the unmasked
  // flags, so passing the bit in ignore_flags does not lift the rule.
  if (MustRescan(a0) || MustRescan(b0)) return false;
  uint32_t af = a0.LocalFlags & ~ignore_flags, bf = b0.LocalFlags & ~ignore_flags;
  const FileInfo& a = a0;
  const FileInfo& b = b0;
  if (a.Name != b.Name || a.Type != b.Type || a.Deleted != b.Deleted) return false;
  // Only the fact of being invalid is compared, not the reason: flag 1 on one side and 2 on the
  // other still match. A flag masked out by ignore_flags no longer counts, but RawInvalid does.
  bool ainv = a.RawInvalid || (af & LocalFlagsInvalid) != 0;
  bool binv = b.RawInvalid || (bf & LocalFlagsInvalid) != 0;
  if (ainv != binv) return false;
  // One record without permissions is enough to skip this test; otherwise just the low nine bits
  // count.
  if (!ignore_perms && !BoolOr(a.NoPermissions, b.NoPermissions) && !PermsEqual(a.Permissions, b.Permissions))
    return false;
  switch (a.Type) {
    case FileInfoTypeDirectory: return true;
    case FileInfoTypeSymlink: return a.SymlinkTarget == b.SymlinkTarget;
    // These two kinds do not match even an identical record.
    case FileInfoTypeSymlinkFile:
    case FileInfoTypeSymlinkDirectory: return false;
    case FileInfoTypeFile: {
      if (a.Size != b.Size) return false;
      __int128 d = Nanos(a) - Nanos(b);
      if (d < 0) d = -d;
      // Equal times pass even with a window of zero. Otherwise the difference must be strictly
      // smaller: with a window of 2 s, times exactly 2 s apart differ.
      if (d != 0 && !(d < static_cast<__int128>(window.count()))) return false;
      return ignore_blocks || BlocksEqual(a, b);
    }
  }
  // Records of an unknown type describe nothing we can compare.
  return false;
}

std::string GoTime(const FileInfo& f) {
  // Seconds and nanoseconds, normalised, shown in UTC.
  __int128 n = Nanos(f);
  // Division truncates towards zero, so times before 1970 leave a negative remainder that is
  // shifted up below. For -1 ns, 0 s and -1 ns become -1 s and 999999999 ns.
  __int128 s = n / 1000000000;
  int64_t ns = static_cast<int64_t>(n % 1000000000);
  if (ns < 0) {
    ns += 1000000000;
    s -= 1;
  }
  int64_t secs = static_cast<int64_t>(s);
  int64_t days = secs / 86400, rem = secs % 86400;
  // The same correction for days: second -1 becomes day -1 and second 86399, shown as 1969-12-31
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::chrono::sys_days sd{std::chrono::days(days)};
  std::chrono::year_month_day ymd(sd);
  std::string t = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                              rem / 60 % 60, rem % 60);
  if (ns != 0) {
    // Nine digits keep the leading zeros, then trailing ones go: 500000000 ns prints as .5 and 5
    // ns as .000000005. The loop ends because ns is not zero here.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    t += "." + frac;
  }
  return t + " +0000 UTC";
}

}  // namespace

std::string Description(const Folder& f) {
  if (f.Label.empty()) return f.ID;
  return fmt::format("{} ({})", base::Quote(f.Label), f.ID);
}

bool IsSymlink(const FileInfo& f) {
  return f.Type == FileInfoTypeSymlink || f.Type == FileInfoTypeSymlinkFile || f.Type == FileInfoTypeSymlinkDirectory;
}

int64_t FileSize(const FileInfo& f) {
  // Deletion is tested first, so a deleted directory counts 0 and not the synthetic size.
  if (f.Deleted) return 0;
  if (IsDirectory(f) || IsSymlink(f)) return kSyntheticDirectorySize;
  return f.Size;
}

int64_t BlockSize(const FileInfo& f) { return f.RawBlockSize == 0 ? kDefaultBlockSize : f.RawBlockSize; }

base::TimePoint ModTime(const FileInfo& f) {
  __int128 n = Nanos(f);
  // 64-bit nanoseconds reach about 292 years either way; without the clamp a larger value would
  // wrap to an unrelated time.
  constexpr __int128 lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return base::TimePoint(base::Duration(static_cast<int64_t>(n)));
}

bool ModTimeEqual(base::TimePoint a, base::TimePoint b, base::Duration window) {
  if (a == b) return true;
  auto d = a > b ? a - b : b - a;
  return d < window;
}

bool BlocksEqual(const FileInfo& a, const FileInfo& b) {
  // Equal digests settle it, but different ones do not: the digest also covers the weak hashes,
  // which are ignored here. Missing or different digests therefore fall through to the
  // block-by-block comparison.
  if (!a.BlocksHash.empty() && !b.BlocksHash.empty() && a.BlocksHash == b.BlocksHash) return true;
  if (a.Blocks.size() != b.Blocks.size()) return false;
  for (size_t i = 0; i < a.Blocks.size(); i++)
    if (a.Blocks[i].Hash != b.Blocks[i].Hash) return false;
  return true;
}

bool IsEquivalent(const FileInfo& a, const FileInfo& b, base::Duration window) {
  return Equivalent(a, b, window, false, false, 0);
}

bool IsEquivalentOptional(const FileInfo& a, const FileInfo& b, base::Duration window, bool ignore_perms,
                          bool ignore_blocks, uint32_t ignore_flags) {
  return Equivalent(a, b, window, ignore_perms, ignore_blocks, ignore_flags);
}

bool WinsConflict(const FileInfo& a, const FileInfo& b) {
  bool ai = IsInvalid(a), bi = IsInvalid(b);
  // The rules apply in order: valid beats invalid, existing beats deleted, newer beats older. The
  // version decides only if all of these tie.
  if (ai != bi) return !ai;
  if (!a.Deleted && b.Deleted) return true;
  if (a.Deleted && !b.Deleted) return false;
  __int128 at = Nanos(a), bt = Nanos(b);
  if (at > bt) return true;
  if (at < bt) return false;
  // One outcome of Compare makes a win; with any other, a does not.
  return Compare(a.Version, b.Version) == OrderConflictHigherFirst;
}

namespace {
// The flag replaces earlier ones instead of being added to them. RawInvalid can be cleared because
// each flag passed here already makes the record invalid by itself. Version, name and times are
// left as they were.
void SetLocalFlag(FileInfo& f, uint32_t flag) {
  f.RawInvalid = false;
  f.LocalFlags = flag;
  f.Blocks.clear();
  f.BlocksHash.clear();
  f.Size = 0;
}
}  // namespace

void SetMustRescan(FileInfo& f) { SetLocalFlag(f, LocalFlagMustRescan); }
void SetIgnored(FileInfo& f) { SetLocalFlag(f, LocalFlagIgnored); }
void SetUnsupported(FileInfo& f) { SetLocalFlag(f, LocalFlagUnsupported); }

// Both clock values come from the caller, so the result depends on the arguments alone. The
// device's counter in the version moves on, which lets others see the deletion as a change.
void SetDeletedAt(FileInfo& f, ShortID by, int64_t now_s, uint64_t version_now) {
  f.ModifiedBy = by;
  f.Deleted = true;
  UpdateWithNow(f.Version, by, version_now);
  f.ModifiedS = now_s;
  f.Blocks.clear();
  f.BlocksHash.clear();
  f.Size = 0;
}

void SetDeleted(FileInfo& f, ShortID by) {
  // One clock reading serves both the modification time and the version, so the two agree.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  SetDeletedAt(f, by, now.count(), static_cast<uint64_t>(now.count()));
}

std::array<uint8_t, 32> BlocksHash(const std::vector<BlockInfo>& blocks) {
  // Most records have a few blocks: their bytes go through one call from a
  // buffer on the stack, which costs far less than a streaming hasher's
  // set-up. Long lists stream.
  constexpr size_t kFlat = 4096;
  // Each block adds its hash and 4 bytes of weak hash. With 32-byte hashes that is 36 bytes, so
  // 113 blocks (4068 bytes) fit the buffer and 114 (4104) stream.
  size_t total = 0;
  for (const auto& b : blocks) total += b.Hash.size() + 4;
  // This test is also what keeps the copies below inside the buffer, so the sum above must count
  // each byte they write.
  if (total <= kFlat) {
    char buf[kFlat];
    size_t n = 0;
    for (const auto& b : blocks) {
      std::memcpy(buf + n, b.Hash.data(), b.Hash.size());
      n += b.Hash.size();
      buf[n++] = static_cast<char>(b.WeakHash >> 24);
      buf[n++] = static_cast<char>(b.WeakHash >> 16);
      buf[n++] = static_cast<char>(b.WeakHash >> 8);
      buf[n++] = static_cast<char>(b.WeakHash);
    }
    return sha256::SumSHA256(std::string_view(buf, n));
  }
  auto h = sha256::NewSHA256();
  for (const auto& b : blocks) {
    // Must feed the same bytes in the same order as the flat path, or the digest would depend on
    // which path the list took.
    h->Write(b.Hash);
    char w[4] = {static_cast<char>(b.WeakHash >> 24), static_cast<char>(b.WeakHash >> 16),
                 static_cast<char>(b.WeakHash >> 8), static_cast<char>(b.WeakHash)};
    h->Write(std::string_view(w, 4));
  }
  return h->Sum();
}

bool IsEmpty(const BlockInfo& b) {
  // A negative size would turn into a huge one in the cast below.
  if (b.Size < 0) return false;
  auto e = EmptyBlockHash(static_cast<size_t>(b.Size));
  // The length is checked before memcmp, which would otherwise read past the end of a shorter
  // hash.
  return e && b.Hash.size() == 32 && std::memcmp(b.Hash.data(), e->data(), 32) == 0;
}

std::string String(const BlockInfo& b) {
  return fmt::format("Block{{{}/{}/{}/{}}}", b.Offset, b.Size, b.WeakHash, Hex(b.Hash));
}

// Counters 5:3 and 9:4 print as {[{5 3} {9 4}]}, and a version without counters as {[]}.
std::string String(const Vector& v) {
  std::string s = "{[";
  for (size_t i = 0; i < v.Counters.size(); i++) {
    if (i > 0) s += ' ';
    s += fmt::format("{{{} {}}}", v.Counters[i].ID, v.Counters[i].Value);
  }
  return s + "]}";
}

base::Result<std::string> String(const FileInfo& f) {
  switch (f.Type) {
    case FileInfoTypeFile: {
      std::string blocks = "[";
      for (size_t i = 0; i < f.Blocks.size(); i++) {
        if (i > 0) blocks += ' ';
        blocks += String(f.Blocks[i]);
      }
      blocks += "]";
      return fmt::format(
          "File{{Name:{}, Sequence:{}, Permissions:0{:o}, ModTime:{}, Version:{}, VersionHash:{}, Length:{}, "
          "Deleted:{}, Invalid:{}, LocalFlags:0x{:x}, NoPermissions:{}, BlockSize:{}, Blocks:{}, BlocksHash:{}}}",
          base::Quote(f.Name), f.Sequence, f.Permissions, GoTime(f), String(f.Version), Hex(f.VersionHash), f.Size,
          f.Deleted, f.RawInvalid, f.LocalFlags, f.NoPermissions, f.RawBlockSize, blocks, Hex(f.BlocksHash));
    }
    case FileInfoTypeDirectory:
      return fmt::format(
          "Directory{{Name:{}, Sequence:{}, Permissions:0{:o}, ModTime:{}, Version:{}, VersionHash:{}, Deleted:{}, "
          "Invalid:{}, LocalFlags:0x{:x}, NoPermissions:{}}}",
          base::Quote(f.Name), f.Sequence, f.Permissions, GoTime(f), String(f.Version), Hex(f.VersionHash), f.Deleted,
          f.RawInvalid, f.LocalFlags, f.NoPermissions);
    case FileInfoTypeSymlinkFile:
    case FileInfoTypeSymlinkDirectory:
    case FileInfoTypeSymlink:
      return fmt::format(
          "Symlink{{Name:{}, Type:{}, Sequence:{}, Version:{}, VersionHash:{}, Deleted:{}, Invalid:{}, "
          "LocalFlags:0x{:x}, NoPermissions:{}, SymlinkTarget:{}}}",
          base::Quote(f.Name), ToString(f.Type), f.Sequence, String(f.Version), Hex(f.VersionHash), f.Deleted,
          f.RawInvalid, f.LocalFlags, f.NoPermissions, base::Quote(f.SymlinkTarget));
  }
  // A peer can send any type number: an error, not a stop.
  return base::Fail(fmt::format("mystery file type detected: {}", static_cast<int32_t>(f.Type)));
}

std::string MarshalJSON(FileInfoType t) { return nlohmann::json(ToString(t)).dump(); }

base::Result<FileInfoType> UnmarshalJSONFileInfoType(std::string_view text) {
  nlohmann::json j;
  try {
    // The parser throws on malformed text; the exception is turned into an error result here and
    // does not reach the caller.
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!j.is_string()) return base::Fail(fmt::format("cannot unmarshal {} into a file type", j.type_name()));
  std::string s = j.get<std::string>();
  // Only the names of types 0 to 4 are accepted. The text MarshalJSON writes for a type outside
  // that range, its number in quotes, is refused.
  for (int v = 0; v <= 4; v++) {
    if (NameOf(static_cast<FileInfoType>(v)) == s) return static_cast<FileInfoType>(v);
  }
  return base::Fail("invalid value: " + s);
}

}  // namespace talvorine::protocol
