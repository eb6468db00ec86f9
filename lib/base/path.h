// Lexical handling of slash-separated paths.
#pragma once

#include <string>
#include <string_view>

namespace quillora::base {

// The shortest path equal to p by pure lexical processing: repeated "/"
// collapsed, "." elements removed, ".." resolved against the element before
// it (and dropped at the start of a rooted path); "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace quillora::base
