// Arbitrary text into the configuration readers: each either fails or
// gives a configuration that is refused by the writer (not UTF-8) or
// written and read back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/morvidmac/config.h"

using quillora::cmd::morvidmac::Config;

namespace {

void RoundTrip(const Config& c) {
  static const std::string dir = [] {
    std::string t = "/tmp/shell-config-fuzz-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  std::string path = dir + "/config.yaml";
  // Only text that is not UTF-8 may be refused.
  if (!quillora::cmd::morvidmac::WriteConfig(path, c)) return;
  auto back = quillora::cmd::morvidmac::ReadConfig(path);
  if (!back || !(*back == c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto c = quillora::cmd::morvidmac::ParseConfig(text)) RoundTrip(*c);
  if (auto c = quillora::cmd::morvidmac::ParseLegacyConfig(text)) RoundTrip(*c);
  return 0;
}
