// Fuzzes the reading of the server package's two version files: the
// download server's "version.json" and the installed "ver.json". Neither
// reading crashes or lets an exception out, and a descriptor that decodes
// decodes the same again from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "samba/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = quillora::samba::ParsePackageDescriptor(text, "arm64");
  if (d) {
    std::string again = nlohmann::json{{"ver_arm64", d->version}, {"hash_arm64", d->hash}}.dump();
    auto e = quillora::samba::ParsePackageDescriptor(again, "arm64");
    if (!e || e->version != d->version || e->hash != d->hash) std::abort();
  }
  (void)quillora::samba::CheckInstalledVersion(text, "1.0.2");
  return 0;
}
