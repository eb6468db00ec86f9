// printf-style texts of the product's messages: %q (a double-quoted text
// with escapes) and %v (a value's default text form) for the common types.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::base {

// %q of a text: printable characters as they are, \a \b \f \n \r \t \v \\ \"
// escapes, other characters as \xNN (invalid UTF-8 bytes and control bytes),
// \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// %q of an integer: the character it codes, in single quotes.
std::string QuoteRune(char32_t r);

// %v of a floating-point number: the shortest text that reads back the same,
// in exponent form when the exponent is below -4 or at least 6 (1e+06, 1.5).
std::string FormatFloat(double v);

inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const char* s) { return std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(bool b) { return b ? "true" : "false"; }
inline std::string V(double d) { return FormatFloat(d); }
inline std::string V(float f) { return FormatFloat(static_cast<double>(f)); }
inline std::string V(const Error& e) { return e.Text(); }
std::string V(Duration d);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string V(T v) {
  return std::to_string(v);
}

}  // namespace quillora::base
