// Datagrams into the advertiser's request handling and the search's answer
// reader: either reads or fails, and an answer always names our own type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssdp/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora::ssdp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const Ad ad{"quillora:agent", "unique:X", "http://10.0.0.1:1", "DEVICE_SERIAL:S", 1800};
  if (auto r = handleRaw(ad, in); r && *r && **r != ResponseMessage(ad)) __builtin_trap();
  if (auto s = parseService("10.0.0.2:1900", in)) {
    if (s->rawHeader.Get("SERVER_ADDR") != "10.0.0.2:1900") __builtin_trap();
  }
  return 0;
}
