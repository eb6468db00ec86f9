// Any text as the output of the ARP command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "arp/arp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& e : quillora::arp::ParseTable(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (e.IP.find_first_of("()") != std::string::npos || e.MAC.find("incomplete") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
