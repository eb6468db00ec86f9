// Archive bytes through the release scans: the first byte picks tar.gz or
// ZIP. The built-in key accepts nothing here, so every scan must fail and
// leave its scratch folder empty.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "talvorine/lib/upgrade/release.h"

namespace {

// The scratch folder, removed (empty, as every run leaves it) at exit.
struct scratchDir {
  std::string path;
  scratchDir() {
    char tmpl[] = "/tmp/tvupgrade_fuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~scratchDir() { ::rmdir(path.c_str()); }
};

const std::string& scratch() {
  static const scratchDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace upgrade = talvorine::upgrade;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool zip = data[0] & 1;
  auto r = zip ? upgrade::readZip("talvorine-macos-arm64-v1.3.0.zip", scratch(), bytes, upgrade::SigningKey())
               : upgrade::readTarGz("talvorine-macos-arm64-v1.3.0.tar.gz", scratch(), bytes, upgrade::SigningKey());
  if (r) std::abort();
  if (!std::filesystem::is_empty(scratch())) std::abort();
  return 0;
}
