/*
 * Appends fields to one growing string. Every item goes through Sep, which places the blanks, so
 * callers only have to pair Begin with End.
 */
#include "sdkbase/protowire/text.h"

#include <fmt/format.h>

#include <cmath>

namespace quillora::sdkbase::protowire {

void TextWriter::Sep(std::string_view name) {
  // Only the very first item gets no blank. Begin "a", Int "x" 1 and End give "a { x: 1 }".
  if (!out_.empty()) out_ += ' ';
  out_.append(name);
}

void TextWriter::Int(std::string_view name, int64_t v) {
  Sep(name);
  out_ += ": ";
  out_ += std::to_string(v);
}

void TextWriter::Uint(std::string_view name, uint64_t v) {
  Sep(name);
  out_ += ": ";
  out_ += std::to_string(v);
}

void TextWriter::Bool(std::string_view name, bool v) {
  Sep(name);
  out_ += v ? ": true" : ": false";
}

void TextWriter::Double(std::string_view name, double v) {
  Sep(name);
  out_ += ": ";
  // Handled before formatting, so a NaN prints without a sign.
  if (std::isnan(v)) out_ += "nan";
  else if (std::isinf(v)) out_ += v < 0 ? "-inf" : "inf";
  else out_ += fmt::format("{}", v);
}

void TextWriter::Bytes(std::string_view name, std::string_view v) {
  Sep(name);
  out_ += ": ";
  out_ += QuoteText(v);
}

void TextWriter::Enum(std::string_view name, int32_t v, std::string_view value_name) {
  Sep(name);
  out_ += ": ";
  if (value_name.empty()) out_ += std::to_string(v);
  else out_.append(value_name);
}

void TextWriter::Begin(std::string_view name) {
  Sep(name);
  out_ += " {";
}

void TextWriter::End() { out_ += " }"; }

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up format as positive octal: 0xC3 becomes \303.
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace quillora::sdkbase::protowire
