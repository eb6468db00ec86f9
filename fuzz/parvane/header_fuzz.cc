// Bytes from a connection through the connect header's decoder, and the
// same bytes as an address through the encoder and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parvane/proxy/header.h"

namespace {

namespace base = quillora::base;
using parvane::proxy::HeaderSecret;

const HeaderSecret& Secret() {
  static const HeaderSecret s = [] {
    HeaderSecret x;
    for (int i = 0; i < 24; ++i) x.auth[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; ++i) x.key[i] = static_cast<uint8_t>(0x20 + i);
    for (int i = 0; i < 16; ++i) x.iv[i] = static_cast<uint8_t>(0x40 + i);
    return x;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  base::StringReader r(in);
  auto req = parvane::proxy::DecodeSock5Request(r, Secret());
  if (req) {
    if (req->length < 45 || req->length > 514 || req->addr.size() != req->length - 38u) std::abort();
    (void)req->Destination();
  }
  // Round trip: any address that fits comes back unchanged.
  if (size >= 4 && size <= 476) {
    parvane::common::info::Sock5Addr a(in.substr(4));
    uint32_t seq = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                   static_cast<uint32_t>(data[2]) << 8 | data[3];
    std::string out(514, '\0');
    auto l = parvane::proxy::EncodeSock5Request(out, Secret(), seq, a);
    if (a.size() + 38 < 45) return 0;
    if (!l) std::abort();
    out.resize(*l);
    base::StringReader back(out);
    auto got = parvane::proxy::DecodeSock5Request(back, Secret());
    if (!got || got->seq != seq || got->addr != a.Bytes()) std::abort();
  }
  return 0;
}
