// Content sniffing as the WHATWG MIME Sniffing Standard describes it, over
// at most the first 512 bytes of a file: the content type of the local file
// systems' MimeTypeFn.
#pragma once

#include <string>
#include <string_view>

namespace quillora::easyrsync {

inline constexpr size_t kSniffLen512 = 512;

// The content type of data (only its first 512 bytes are read);
// "application/octet-stream" when nothing matches and the bytes are
// binary, "text/plain; charset=utf-8" when they are not.
std::string DetectContentType(std::string_view data);

}  // namespace quillora::easyrsync
