// UTF-8 sequences one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::base {

// Decodes the sequence at the start of s (not empty) into r; its length,
// or 0 for a byte that does not start a valid, shortest, non-surrogate
// sequence.
size_t DecodeRune(std::string_view s, char32_t* r);
// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

}  // namespace quillora::base
