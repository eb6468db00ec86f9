/*
 * Builds child job records and turns compact JSON into indented text. UserDevice::String feeds the
 * encoder's output through IndentJson, which does not validate its input: it walks the characters
 * once and tracks nesting depth, whether it is inside a string, and whether an opener is waiting
 * for its first value.
 */
#include "sdkbase/message/records.h"

namespace quillora::sdkbase::message {

std::string UserDevice::String() const { return IndentJson(base::ToJson(*this), "", "\t"); }

JobInfo JobInfo::Clone(std::string_view suffix) const {
  JobInfo c;
  c.Key = Key + std::string(suffix);
  c.FromRelPath = FromRelPath + std::string(suffix);
  c.ToRelPath = ToRelPath + std::string(suffix);
  // Copies the pointer, so a change to the basic information through the child also shows in the
  // parent.
  c.BasicInfo = BasicInfo;
  return c;
}

std::string IndentJson(std::string_view in, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  bool needIndent = false;  // an opener was written; indent before the next value
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; i++) out += indent;
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (inString) {
      out += c;
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opener waits until a value follows: [1] is broken and indented, []
    // is not.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      depth++;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: stays "{}" or "[]"
        } else {
          depth--;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quillora::sdkbase::message
