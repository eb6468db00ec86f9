// Feeds arbitrary bytes to the decoders of SOAP answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/upnp/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora::upnp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DecodeSoapError(in);
  if (auto ip = DecodeExternalIPAddress(in)) (void)ip->String();
  return 0;
}
