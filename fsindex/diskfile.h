// The files of one index snapshot: every entry of a root at the moment the
// snapshot was made (item.bin with fixed records in path order, name.bin
// with the names and their parent chains) and three sorted index files that
// answer searches by name prefix, name suffix and modification time without
// loading anything whole. All numbers are little-endian; positions count
// from the end of the 24-byte header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::fsindex {

inline constexpr int64_t kHeaderSize = 24;
inline constexpr int64_t kItemSize = 40;
// A name record is this head, the name and a zero byte.
inline constexpr int64_t kNameHeadSize = 16;
inline constexpr int64_t kIndexEntrySize = 8;

inline constexpr std::string_view kItemFile = "item.bin";
inline constexpr std::string_view kNameFile = "name.bin";
inline constexpr std::string_view kTimeIndexFile = "idx.ts";
inline constexpr std::string_view kAscIndexFile = "idx.asc";
inline constexpr std::string_view kDescIndexFile = "idx.desc";
// The item file carries "fsname21" and the name file "fsitem21".
inline constexpr std::string_view kItemMagic = "fsname21";
inline constexpr std::string_view kNameMagic = "fsitem21";
inline constexpr std::string_view kTimeMagic = "fstime21";
inline constexpr std::string_view kAscMagic = "fsasc321";
inline constexpr std::string_view kDescMagic = "fsdesc21";
// Prefixes of the sorted runs ("asc-0.trie", ...), which exist only while a
// snapshot is made.
inline constexpr std::string_view kAscRunPrefix = "asc-";
inline constexpr std::string_view kDescRunPrefix = "desc-";
inline constexpr std::string_view kTimeRunPrefix = "time-";
inline constexpr std::string_view kRunSuffix = ".trie";
// Snapshot files list every name of their root: owner only.
inline constexpr unsigned kSnapshotFileMode = 0600;

// "file not ready": the snapshot is still being written, or was never
// completed.
const base::Error& ErrFileNotReady();
// A record of the snapshot points outside its files, loops, or is longer
// than a reader takes.
const base::Error& ErrSnapshotDamaged();  // "snapshot damaged"

struct FileHeader {
  std::string magic;  // eight characters
  int64_t count = 0;
  uint32_t word = 1;
  uint32_t notReady = 1;

  std::string Pack() const;
  // From at least 24 bytes.
  static FileHeader Unpack(std::string_view b);
};

// Item record (40 bytes): bit 0 of Flag is the deleted bit, bits 1-3 the
// icon type; bit 31 of Mode marks a directory.
struct DiskSnapshotItem {
  int64_t ParentIndex = 0;
  int64_t NamePos = 0;
  uint64_t FileSize = 0;
  uint64_t ModTime = 0;  // Unix milliseconds, two's complement
  uint32_t Mode = 0;
  uint32_t Flag = 0;

  std::string Pack() const;
  void PackTo(char* out) const;
  // From exactly 40 bytes ("error unpack disk snapshot item" otherwise).
  static base::Result<DiskSnapshotItem> Unpack(std::string_view b);
  void SetDeleteFlag(bool deleted);
  bool GetDeleteFlag() const { return (Flag & 1) != 0; }
  void SetFileIcon(int icon);
  int GetFileIcon() const { return static_cast<int>((Flag >> 1) & 7); }
  bool IsDir() const { return (Mode & 0x80000000u) != 0; }
  int64_t ModTimeMillis() const { return static_cast<int64_t>(ModTime); }
};

// A snapshot directory as listed: "%x_%x" of its number and the day it was
// made (snapshot 26 of day 2035 lives in "1a_7f3").
struct indexDayFileName {
  std::string Name;
  int64_t Idx = 0;
  int64_t Day = 0;
};
// The directory name of snapshot idx made on day.
std::string indexDayDirName(int64_t idx, int64_t day);
// A listed name taken apart: none unless it splits at "_" into at most two
// parts whose first, read as 32-bit hexadecimal, is above 0; the day is 0
// when absent or unreadable.
std::optional<indexDayFileName> parseIndexDayFileName(std::string_view name);

// Retires a snapshot directory: removes the five data files and every file
// ending ".trie", then the directory when nothing else was in it. Removal errors are ignored; a read error of
// the directory is returned.
base::Status RemoveSnapshotFiles(const std::string& dir);

// Little-endian numbers.
inline void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline void putU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
inline uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace quillora::fsindex
