// Fuzzing of Unmarshal of Configuration, the protobuf form: any bytes either
// fail with an error or give a record whose encoding is exactly ProtoSize
// bytes and decodes to a record that encodes to the same bytes; the text
// form of what decoded is one line. Seeds: seeds/tvconfig_unmarshal_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/tvconfig/fuzz_host.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/proto.h"

namespace c = talvorine::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tvconfig_fuzz::Init();
  c::RegisterSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  c::Configuration cfg;
  if (!c::Unmarshal(cfg, in)) return 0;
  std::string b = c::Marshal(cfg);
  if (b.size() != c::ProtoSize(cfg)) std::abort();
  // Compared as bytes: a decoded NaN never equals itself.
  c::Configuration back;
  if (!c::Unmarshal(back, b)) std::abort();
  if (c::Marshal(back) != b) std::abort();
  if (c::String(cfg).find('\n') != std::string::npos) std::abort();
  return 0;
}
