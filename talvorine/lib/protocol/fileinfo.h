// Rules of file and block records shared by scanner, database and model:
// flags, sizes, equivalence, the conflict winner, deletion and placeholder
// records, block-list digests and the records' text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

inline constexpr uint32_t LocalFlagUnsupported = 1;
inline constexpr uint32_t LocalFlagIgnored = 2;
inline constexpr uint32_t LocalFlagMustRescan = 4;
inline constexpr uint32_t LocalFlagReceiveOnlyChanged = 8;
inline constexpr uint32_t LocalFlagsInvalid = 15;
inline constexpr uint32_t LocalFlagsConflict = 11;

// Default block size of records whose block size is 0.
inline constexpr int64_t kDefaultBlockSize = 128 << 10;
// FileSize of directories and symbolic links.
inline constexpr int64_t kSyntheticDirectorySize = 128;

inline bool IsDeleted(const FileInfo& f) { return f.Deleted; }
inline bool IsInvalid(const FileInfo& f) { return f.RawInvalid || (f.LocalFlags & LocalFlagsInvalid) != 0; }
inline bool IsUnsupported(const FileInfo& f) { return f.LocalFlags & LocalFlagUnsupported; }
inline bool IsIgnored(const FileInfo& f) { return f.LocalFlags & LocalFlagIgnored; }
inline bool MustRescan(const FileInfo& f) { return f.LocalFlags & LocalFlagMustRescan; }
inline bool IsReceiveOnlyChanged(const FileInfo& f) { return f.LocalFlags & LocalFlagReceiveOnlyChanged; }
inline bool ShouldConflict(const FileInfo& f) { return (f.LocalFlags & LocalFlagsConflict) != 0; }
inline bool IsDirectory(const FileInfo& f) { return f.Type == FileInfoTypeDirectory; }
bool IsSymlink(const FileInfo& f);
inline bool HasPermissionBits(const FileInfo& f) { return !f.NoPermissions; }
int64_t FileSize(const FileInfo& f);
int64_t BlockSize(const FileInfo& f);
// ModifiedS seconds plus ModifiedNs nanoseconds.
base::TimePoint ModTime(const FileInfo& f);

bool ModTimeEqual(base::TimePoint a, base::TimePoint b, base::Duration window);
inline bool PermsEqual(uint32_t a, uint32_t b) { return (a & 0777) == (b & 0777); }
bool BlocksEqual(const FileInfo& a, const FileInfo& b);
bool IsEquivalent(const FileInfo& a, const FileInfo& b, base::Duration window);
bool IsEquivalentOptional(const FileInfo& a, const FileInfo& b, base::Duration window, bool ignore_perms,
                          bool ignore_blocks, uint32_t ignore_flags);
// Whether a wins a conflict with b.
bool WinsConflict(const FileInfo& a, const FileInfo& b);

void SetMustRescan(FileInfo& f);
void SetIgnored(FileInfo& f);
void SetUnsupported(FileInfo& f);
void SetDeleted(FileInfo& f, ShortID by);
void SetDeletedAt(FileInfo& f, ShortID by, int64_t now_s, uint64_t version_now);

// SHA-256 over each block's hash and weak hash (4 bytes big-endian).
std::array<uint8_t, 32> BlocksHash(const std::vector<BlockInfo>& blocks);
// The block is a standard size and its hash is that of all zeros.
bool IsEmpty(const BlockInfo& b);

// "Block{offset/size/weak/hash}".
std::string String(const BlockInfo& b);
// Debugging text; a record of a type outside the table is an error.
base::Result<std::string> String(const FileInfo& f);
std::string String(const Vector& v);

// The type's name as a JSON string, or its number as a JSON string.
std::string MarshalJSON(FileInfoType t);
// Only a JSON string with one of the five names.
base::Result<FileInfoType> UnmarshalJSONFileInfoType(std::string_view json);

}  // namespace talvorine::protocol
