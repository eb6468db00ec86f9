// Fuzzing of ReadXML: any input either fails with an error or gives a
// prepared configuration whose file form decodes back to the same text and
// loads again. Seeds: seeds/tvconfig_readxml_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/tvconfig/fuzz_host.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/jsoncodec.h"
#include "talvorine/lib/config/xmlcodec.h"

namespace c = talvorine::config;

using tvconfig_fuzz::Me;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tvconfig_fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = c::ReadXML(in, Me());
  if (!cfg) return 0;
  std::string text = c::MarshalXML(*cfg);
  // The codec alone: the written text decodes to a record that writes the
  // same text.
  c::Configuration raw;
  talvorine::util::SetDefaults(raw);
  if (!c::DecodeXML(text, "configuration", c::Configuration::FieldTable(), &raw)) std::abort();
  if (c::MarshalXML(raw) != text) std::abort();
  // What was saved loads again.
  if (!c::ReadXML(text, Me())) std::abort();
  (void)c::MarshalJSON(*cfg);
  return 0;
}
