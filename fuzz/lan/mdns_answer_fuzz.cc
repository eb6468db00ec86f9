// Multicast-DNS answers into the browser's reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netbios/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = quillora::netbios::ParseMdnsAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  // A refused answer ends the run normally; in a parsed one, each port must lie within 0 to 65535
  // or the run traps.
  if (r) {
    for (const auto& s : r->srv) {
      if (s.port < 0 || s.port > 65535) __builtin_trap();
    }
  }
  return 0;
}
