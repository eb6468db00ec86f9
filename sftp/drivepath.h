// Paths of a network drive: the drive's path form (its root name, then the
// path below it) mapped onto the server below the drive's top, the refusal
// of a path that climbs above that top, the shell quoting of the commands
// run on the server, and the slot a path's work goes to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::sftp {

// "path outside the drive": a path whose ".." leaves the drive's top.
const base::Error& ErrOutsideRoot();

// The path below the drive's top that parts name: joined, the first element
// (the drive's root name) dropped, the rest cleaned, no "/" at either end.
// A ".." that would climb above the root fails with ErrOutsideRoot.
base::Result<std::string> NormalizeDrivePath(const std::vector<std::string>& parts);

// The same for a path on an SMB share, where "\\" separates elements as
// "/" does: a ".." written with either one is applied, and refused when it
// would climb above the root.
base::Result<std::string> NormalizeSharePath(const std::vector<std::string>& parts);

// top joined in front of the normalized path ("" and "" give "").
std::string JoinTop(std::string_view top, std::string_view rel);

// FNV-1a (32 bits) of the path modulo the number of slots.
size_t SlotOf(std::string_view mapped, size_t slots);

// One argument for the POSIX shell: in single quotes, a quote as '\''.
std::string ShellQuote(std::string_view arg);

// The digest at the head of an MD5 tool's output: the first field when the
// output split at single blanks starts with exactly 32 characters; else an
// error whose text is the whole output.
base::Result<std::string> ParseMd5Output(std::string_view out);

}  // namespace quillora::sftp
