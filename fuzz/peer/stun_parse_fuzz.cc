// Arbitrary datagrams through the STUN parser, with and without a key; a
// parsed address survives a binding response built for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/stun/stun.h"

using namespace quillora::peer::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  (void)ParsePacket(msg, std::string_view("fuzz key"));
  auto p = ParsePacket(msg, std::nullopt);
  if (!p || !p->Addr) return 0;
  auto again = BindResponse(p->TidView(), *p->Addr, std::nullopt, false);
  if (!again) std::abort();
  auto q = ParsePacket(*again, std::nullopt);
  if (!q || !q->Addr || !(q->Addr->IP == p->Addr->IP) || q->Addr->Port != p->Addr->Port) std::abort();
  return 0;
}
