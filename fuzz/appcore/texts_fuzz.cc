// The first byte chooses the reader: the forwarding count, a proxy target,
// a cloud drive's connection name or a login route's JSON body. Each must
// hold its promises on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/routetexts.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      int n = app::ParseInnerForward(text, 6);
      if (n < 0) std::abort();
      if (text.empty() && n != 0) std::abort();
      break;
    }
    case 1: {
      auto t = app::ParseProxyTarget(text);
      if (t) {
        if (t->scheme != "tcp" && t->scheme != "http" && t->scheme != "https") std::abort();
        if (t->address.empty()) std::abort();
      }
      break;
    }
    case 2: {
      auto t = app::ParseCloudDialName(text, "OWNDEVICE");
      if (t.device_id == "OWNDEVICE") std::abort();
      if (!t.device_id.empty() && text.size() < 15 + t.device_id.size() + 1) std::abort();
      if (t.device_id.empty() && !t.user_token.empty()) std::abort();
      break;
    }
    default:
      (void)app::ParseLoginBody(text);
      break;
  }
  return 0;
}
