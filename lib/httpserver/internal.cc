/*
 * Builds the text of HTTP/1.1 messages by appending to a caller's string, and searches header
 * lists for tokens. AppendFields hands each value to AppendField, which does the name check and
 * the cleaning of the value. The date text is cached per thread, so HttpDate takes no lock.
 */
#include "lib/httpserver/internal.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "lib/httpserver/date.h"
#include "lib/httpserver/wire.h"

namespace quillora::httpserver::internal {

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A bad name drops the whole field, while a bad value is kept with its CR, LF and zero bytes
// blanked.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  out.append(name);
  out.append(": ");
  // Blanking starts here, so line ends of fields already in out stay intact.
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
  out.append("\r\n");
}

void AppendFields(std::string& out, const base::Headers& h) {
  for (const auto& [name, values] : h) {
    for (const auto& v : values) AppendField(out, name, v);
  }
}

// The view points into this thread's cache, which a later call may rewrite; copy the text to keep
// it.
std::string_view HttpDate() {
  thread_local int64_t last = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != last) {
    last = sec;
    text = FormatHttpDate(static_cast<std::time_t>(sec));
  }
  return text;
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;  // an empty chunk would end the body
  // The size is in hexadecimal: 26 bytes are announced as 1a.
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
  out.append(data);
  out.append("\r\n");
}

bool HasToken(const base::Headers& h, std::string_view name, std::string_view token) {
  const auto* vals = h.Values(name);
  if (!vals) return false;
  for (const auto& v : *vals) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      // Sizes are compared first because std::equal reads as many characters of token as t has.
      if (t.size() == token.size() &&
          std::equal(t.begin(), t.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
  }
  return false;
}

base::Error StatusError(int status, std::string text) {
  return base::Error::WithDetail(std::move(text), ReadErrorStatus{status});
}

}  // namespace quillora::httpserver::internal
