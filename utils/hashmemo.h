// A bounded memo of identity hashes of local files, keyed by the file's
// device, inode, size and modification time in nanoseconds (and the
// feature text of a feature hash), so that a ranged GET, a revalidation or
// a thumbnail hit of an unchanged file does not read up to 20 MiB of it
// again. A file written in place changes its time or size and misses.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::utils {

// Most hashes remembered (a setting; 4096 by default, 0 turns the memo off).
size_t HashMemoSize();
void SetHashMemoSize(size_t n);
// Hashes computed since start (the memo's misses), for tests.
uint64_t HashMemoMisses();

// FastHashFile of s, whose status st describes it; remembered for regular
// files.
base::Result<std::string> MemoFastHashFile(base::ReadSeeker& s, const struct stat& st);
// FeatureHashFile of s with feature.
base::Result<std::string> MemoFeatureHashFile(base::ReadSeeker& s, const struct stat& st, std::string_view feature);

}  // namespace quillora::utils
