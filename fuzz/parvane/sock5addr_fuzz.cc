// Any bytes as a SOCKS address: its checks and text forms agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parvane/common/info/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parvane::common::info::Sock5Addr a(std::string(reinterpret_cast<const char*>(data), size));
  bool valid = a.Valid();
  std::string text = a.String();
  auto udp = a.UDPAddr();
  if (!valid && (!text.empty() || udp)) std::abort();
  if (valid && text.empty()) std::abort();
  if (udp && udp->network != "udp") std::abort();
  return 0;
}
