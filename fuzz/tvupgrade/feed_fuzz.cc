// Release feed bodies: decoding keeps what it could read, and selection
// over it never picks a release without an archive for this platform.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvorine/lib/upgrade/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace upgrade = talvorine::upgrade;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto rels = upgrade::parseReleases(body);
  for (bool pre : {false, true}) {
    auto sel = upgrade::SelectLatestRelease(rels, "v1.2.0", pre);
    if (!sel) continue;
    if (sel->Prerelease && !pre) std::abort();
    bool matches = false;
    for (const auto& a : sel->Assets) {
      std::string_view n = a.Name;
      if (auto s = n.rfind('/'); s != std::string_view::npos) n.remove_prefix(s + 1);
      for (const auto& p : upgrade::releaseNames(sel->Tag)) matches = matches || n.starts_with(p);
    }
    if (!matches) std::abort();
  }
  return 0;
}
