/*
 * Gets the machine's identity text in two separate ways: from the first of two system files that
 * has any content, or from ioreg output that the caller hands in as text. Both ways end in the
 * same white-space trim, so the line feed closing a file or line never becomes part of the
 * identity. Nothing is cached between calls.
 */
#include "platform/machineid/machineid.h"

#include <fstream>
#include <sstream>

namespace quillora::platform::machineid {
namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ReadSmallFile(const char* path) {
  std::ifstream f(path);
  // A file that cannot be opened looks the same as a blank one, so PlatformUUID moves on to its
  // next path in both cases.
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return std::string(Trim(ss.str()));
}

size_t Count(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

}  // namespace

base::Result<std::string> PlatformUUID() {
  for (const char* path : {"/etc/machine-id", "/sys/class/dmi/id/product_uuid"}) {
    std::string v = ReadSmallFile(path);
    if (!v.empty()) return v;
  }
  return base::Fail("no platform UUID");
}

std::string ParseIoregPlatformUUID(std::string_view output) {
  static constexpr std::string_view kSep = "\" = \"";
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("IOPlatformUUID") == std::string_view::npos || Count(line, kSep) != 1) continue;
    // The separator takes in the value's opening quote, so only the closing ones are left to
    // strip.
    std::string_view v = line.substr(line.find(kSep) + kSep.size());
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\n') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    return std::string(Trim(v));
  }
  return {};
}

}  // namespace quillora::platform::machineid
