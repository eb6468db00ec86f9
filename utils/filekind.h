// File kinds as the web user interface shows them: "dir", "image", "video",
// "music", "doc", "archive" or "other", from the name's extension, and the
// numbers the file index stores for them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillora::utils {

// "dir" 0, "image" 1, "video" 2, "music" 3, "doc" 4, "archive" 5, "other" 6.
const std::map<std::string, int, std::less<>>& IconTypeValues();

// The part of the last "/" element from its last "." on ("" without one).
std::string_view PathExt(std::string_view path);
std::string GetFileIcon(std::string_view path, bool is_dir);
// False for camera raw images (.cr2, .dng), which the thumbnailer cannot read.
bool CanImageThumbnail(std::string_view path);

}  // namespace quillora::utils
