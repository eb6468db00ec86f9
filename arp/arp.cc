/*
 * Runs the arp command and turns its text into address pairs. Table does the running and hands the
 * output to ParseTable, which depends on nothing but its input and can be tested with fixed text.
 */
#include "arp/arp.h"

#include <cctype>

#include "platform/service/command.h"

namespace quillora::arp {

std::vector<ArpEntry> Table(base::Duration limit) {
  platform::service::CommandOptions o;
  o.limit = limit;
  auto out = platform::service::RunCommand({"arp", "-an"}, o);
  if (!out) return {};
  return ParseTable(out->stdout_text);
}

std::vector<ArpEntry> ParseTable(std::string_view output) {
  std::vector<ArpEntry> out;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a final newline, pos moves past the end to stop the loop.
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) fields.push_back(line.substr(b, i - b));
    }
    if (fields.size() <= 3 || fields[3].find("incomplete") != std::string_view::npos) continue;
    std::string ip;
    for (char c : fields[1]) {
      if (c != '(' && c != ')') ip += c;
    }
    out.push_back({std::move(ip), std::string(fields[3])});
  }
  return out;
}

}  // namespace quillora::arp
