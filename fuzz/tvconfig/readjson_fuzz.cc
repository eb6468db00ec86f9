// Fuzzing of ReadJSON, the form the REST service takes from the host's
// peers: any input either fails with an error or gives a prepared
// configuration whose JSON form decodes back to the same text, and whose
// file form loads again. Seeds: seeds/tvconfig_readjson_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/tvconfig/fuzz_host.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/jsoncodec.h"

namespace c = talvorine::config;

using tvconfig_fuzz::Me;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tvconfig_fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = c::ReadJSON(in, Me());
  if (!cfg) return 0;
  std::string json = c::MarshalJSON(*cfg);
  c::Configuration raw;
  talvorine::util::SetDefaults(raw);
  if (!c::DecodeJSON(json, c::Configuration::FieldTable(), &raw)) std::abort();
  if (c::MarshalJSON(raw) != json) std::abort();
  if (!c::ReadXML(c::MarshalXML(*cfg), Me())) std::abort();
  return 0;
}
