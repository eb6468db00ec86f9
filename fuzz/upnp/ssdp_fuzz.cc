// Feeds arbitrary datagrams to the reader of SSDP search answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/upnp/httpmsg.h"
#include "lib/upnp/igd.h"
#include "lib/upnp/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora::upnp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  if (auto h = ParseResponseHead(in, &used)) {
    // The reported head length must lie within the input; a larger one would send a caller past
    // the end of the buffer.
    if (used > in.size()) __builtin_trap();
  }
  // Every input is tried against both device types.
  for (const char* type : {kIGDv1, kIGDv2}) {
    if (auto a = ParseSearchAnswer(in, type)) (void)a->location_url.String();
  }
  return 0;
}
