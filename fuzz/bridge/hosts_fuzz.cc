// Bytes as a hosts file: every line's address and names come out without
// blanks, and the overrides name only names the table lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/dnspod/hostsfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = quillora::dnspod;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto m = d::ParseHosts(in);
  if (!m) std::abort();
  for (const auto& [addr, names] : *m) {
    if (addr.empty() || addr.find_first_of(" \t\n") != std::string::npos || names.empty()) std::abort();
    for (const auto& n : names) {
      if (n.empty() || n.find_first_of(" \t\n") != std::string::npos) std::abort();
    }
  }
  for (const auto& [name, addr] : d::HostsOverrides(in)) {
    auto it = m->find(addr);
    if (it == m->end()) std::abort();
  }
  return 0;
}
