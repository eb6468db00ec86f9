// Cross-network discovery datagrams: a read announcement encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cross_net_disc/endpoint/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ep = quillora::cross_net_disc::endpoint;
  uint16_t kind = 0;
  quillora::sdkbase::message::DiscPublish p;
  // A record whose fields all hold their defaults encodes to no bytes, and a
  // datagram without a body is refused on purpose: only the others go round.
  if (ep::ParseDatagram(std::string_view(reinterpret_cast<const char*>(data), size), kind, p) &&
      !p.Marshal().empty()) {
    quillora::sdkbase::message::DiscPublish again;
    uint16_t k2 = 0;
    if (!ep::ParseDatagram(ep::EncodeDatagram(kind, p), k2, again) || k2 != kind) __builtin_trap();
  }
  return 0;
}
