// The binary time form as stored named values hold it: any bytes either
// fail to decode or give a time that, when its offset can be stored, encodes
// back to bytes that decode to the same time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvorine/lib/fs/layers.h"

namespace fs = talvorine::fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = fs::UnmarshalTime(in);
  if (!t) return 0;
  if (!t->utc) {
    int minutes = t->offset / 60;
    if (minutes == -1 || minutes < -32768 || minutes > 32767) return 0;
  }
  auto back = fs::UnmarshalTime(fs::MarshalTime(*t));
  if (!back || !(*back == *t)) std::abort();
  return 0;
}
