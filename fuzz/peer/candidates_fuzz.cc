// A peer's candidate list as the engine takes it: decoded, checked against
// the caps and expanded; what passes stays within the caps and survives
// being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/candidate.h"

using namespace quillora::peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = DecodeCandidates(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  Config cfg;
  auto usable = checkPeerCandidates(*list, cfg);
  if (!usable) return 0;
  auto attempts = updateRangeCandidates(*usable);
  if (attempts.size() > static_cast<size_t>(cfg.MaxCandidates + cfg.MaxRanged * 68)) std::abort();
  for (const auto& a : attempts) {
    if (a.Addr.Port < 1 || a.Addr.Port > 65535 || a.Addr.IP.Empty()) std::abort();
  }
  auto back = DecodeCandidates(EncodeCandidates(*usable));
  if (!back || back->size() != usable->size()) std::abort();
  for (size_t i = 0; i < usable->size(); i++) {
    const auto& x = (*usable)[i];
    const auto& y = (*back)[i];
    if (!(x.Addr == y.Addr) || x.Prio != y.Prio || x.Range != y.Range) std::abort();
  }
  return 0;
}
