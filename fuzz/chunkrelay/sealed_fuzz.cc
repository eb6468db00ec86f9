// Fuzzes the opening of sealed blocks: a changed object never opens, and
// input made of a sealed block with fuzzed changes opens only unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chunkrelay/range_transfer/seal.h"

namespace rt = quillora::chunkrelay::range_transfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(rt::kKeySize, 'k');
  static const std::string plain(1000, 'p');
  static const std::string sealed = rt::SealBlock(key, 3, 9, plain);
  std::string in(reinterpret_cast<const char*>(data), size);
  // Raw input as a sealed block.
  auto raw = rt::OpenBlock(key, 3, 9, in);
  if (raw && in != sealed) std::abort();
  // The sealed block with the input xored over it.
  std::string changed = sealed;
  for (size_t i = 0; i < in.size() && i < changed.size(); ++i) changed[i] ^= in[i];
  auto got = rt::OpenBlock(key, 3, 9, changed);
  if (got && (changed != sealed || *got != plain)) std::abort();
  return 0;
}
