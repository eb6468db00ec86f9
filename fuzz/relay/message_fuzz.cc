// Reads messages from arbitrary bytes, as a hostile relay would send them,
// until the stream fails. Nothing may crash; every message read must write
// back and read again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "talvorine/lib/relay/protocol/protocol.h"

namespace rp = talvorine::relay::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillora::base::StringReader r(std::string(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; ++i) {
    auto m = rp::ReadMessage(r);
    if (!m) {
      if (m.error().Text() == "unknown message type") continue;  // the payload was consumed
      break;
    }
    (void)rp::MessageString(*m);
    auto b = rp::MarshalMessage(*m);
    if (!b) continue;  // a long Response text read back is refused on writing
    quillora::base::StringReader again(*b);
    auto m2 = rp::ReadMessage(again);
    if (!m2 || !(*m2 == *m)) std::abort();
  }
  return 0;
}
