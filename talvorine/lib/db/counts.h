// File statistics of one device in one folder for at most one flag bit:
// sums, comparison and text.
#pragma once

#include <cstdint>
#include <string>

#include "talvorine/lib/db/structs.h"

namespace talvorine::db {

// The flag under which a device's need counts are kept (never stored on a
// record).
inline constexpr uint32_t needCountsFlag = 0x80000000;

// Field-wise sums; the flags ORed; no device.
Counts Add(const Counts& a, const Counts& b);
inline int64_t TotalItems(const Counts& c) { return c.Files + c.Directories + c.Symlinks + c.Deleted; }
// Files, directories, symlinks, deleted and bytes equal (sequence, device
// and flags are not compared).
bool Equal(const Counts& a, const Counts& b);
// "{Device:..., Files:..., Dirs:..., Symlinks:..., Del:..., Bytes:...,
// Seq:..., Flags:...}"; a device ID that is not 32 bytes prints empty.
std::string String(const Counts& c);
// "Need", "Ignored", "Rescan", "Recvonly", "Unsupported" joined, then the
// value in hexadecimal in parentheses; "---" without flags.
std::string FlagsWord(uint32_t flags);

}  // namespace talvorine::db
