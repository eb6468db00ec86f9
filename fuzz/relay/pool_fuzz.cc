// Decodes arbitrary bytes as a relay pool's list, as a hostile pool server
// would send them. Nothing may crash; every listed URL is a string.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvorine/lib/relay/client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = talvorine::relay::client::parseDynamicAnnouncement(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
