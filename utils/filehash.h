// The file identity hash (MD5 of small files, of 17 spread samples of large
// ones, stamped with the size) and sortable path keys for ordered stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::utils {

inline constexpr int64_t kFastHashThreshold = 20 * 1024 * 1024;
inline constexpr int64_t kFastHashChunk = 128 * 1024;

// Size found by seeking to the end; 0 when seeking fails. Leaves the stream
// at offset 0.
int64_t GetFileSize(base::ReadSeeker& s);
// MD5 of everything from the start, as 32 lower-case hex digits.
base::Result<std::string> HashFile(base::ReadSeeker& s);
// The identity hash; size 0 means "find it by seeking".
base::Result<std::string> FastHashFile(base::ReadSeeker& s, int64_t size);
// The identity hash with a feature text mixed in before the samples (large
// files only).
base::Result<std::string> FeatureHashFile(base::ReadSeeker& s, int64_t size, std::string_view feature);

std::string ToSortablePath(std::string_view prefix, std::string_view path);
std::string FromSortablePath(std::string_view key);

}  // namespace quillora::utils
