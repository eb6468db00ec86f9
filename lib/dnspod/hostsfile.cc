/*
 * Loads hosts-file text from a configurable path and turns it into lookup tables in either
 * direction. The path is shared state behind a mutex; parsing works only on the text passed in.
 * One line splitter feeds both tables, so they skip the same lines. A failed read can be handed
 * straight to ParseHosts, which returns its error.
 */
#include "lib/dnspod/hostsfile.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace quillora::dnspod {

namespace {

std::mutex g_path_mu;
std::string g_path{kDefaultHostsFile};  // guarded by g_path_mu

// The result is a view into s, so it lives only as long as the text behind it.
std::string_view TrimAny(std::string_view s, std::string_view chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

// The lines that hold an address and names: (address, names) in order.
std::vector<std::pair<std::string, std::vector<std::string>>> Lines(std::string_view data) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::string_view text = TrimAny(data, " \t\r\n");
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(TrimAny(text.substr(0, nl), " \t"));
    // A last line without a newline ends the loop here.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    std::string addr = line.substr(0, sp);
    std::vector<std::string> names;
    // Extraction splits at any whitespace, so runs of blanks and the "\r" of a CRLF line never
    // reach a name.
    std::istringstream rest(line.substr(sp + 1));
    for (std::string n; rest >> n;) names.push_back(n);
    if (names.empty()) continue;
    out.emplace_back(std::move(addr), std::move(names));
  }
  return out;
}

}  // namespace

std::string HostsFilePath() {
  std::lock_guard g(g_path_mu);
  return g_path;
}

void SetHostsFilePath(std::string_view path) {
  std::lock_guard g(g_path_mu);
  g_path = std::string(path);
}

base::Result<std::string> ReadHostsFile() {
  // Works on a copy, so the lock is not held during file access.
  std::string path = HostsFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": cannot be read");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail("read " + path + ": failed");
  return ss.str();
}

base::Result<HostsMap> ParseHosts(const base::Result<std::string>& data) {
  if (!data) return base::Fail(data.error());
  HostsMap m;
  for (auto& [addr, names] : Lines(*data)) {
    auto& list = m[addr];
    list.insert(list.end(), names.begin(), names.end());
  }
  return m;
}

std::map<std::string, std::string> HostsOverrides(std::string_view data) {
  std::map<std::string, std::string> out;
  for (const auto& [addr, names] : Lines(data)) {
    for (const std::string& n : names) out.emplace(n, addr);  // the first line that names it wins
  }
  return out;
}

}  // namespace quillora::dnspod
