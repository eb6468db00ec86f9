// Feeds arbitrary datagrams to the NAT client's response parser: it must
// refuse or read them without reading past them, and every address it
// reads must survive its transport form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stun/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora::stun;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ParseResponse(in);
  if (!r) return 0;
  for (const auto& a : r->packet.attributes) {
    if (a.value.size() % 4 != 0 || a.value.size() < a.length) __builtin_trap();
  }
  for (const auto* h : {&r->mappedAddr, &r->changedAddr, &r->otherAddr}) {
    if (!*h) continue;
    auto again = ParseHost((*h)->TransportAddr());
    if (!again || !again->Same(**h) || again->family != (*h)->family) __builtin_trap();
  }
  (void)r->String();
  return 0;
}
