// NetBIOS answers of any shape: never read past the datagram, and the
// counts follow the header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netbios/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora::netbios;
  auto r = ParseReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.Header.RecordType == kRecordName && r.Addresses.size() != r.Header.RecordLength / 6u) {
    __builtin_trap();
  }
  (void)TrimName(r.HostName);
  return 0;
}
