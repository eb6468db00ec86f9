// Bin paths from outside (names found in a bin directory, paths of restore
// requests): decoding never crashes, and a decoded former path encodes back
// to a bin path that decodes to the same former path (when it has no empty
// element, which no deletion makes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/recycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quillora::device::isRecyclePath(in);
  auto former = quillora::device::recycleToRootPath(in);
  // Zero lengths decode to empty elements, which no deletion makes.
  if (!former || former->starts_with('/') || former->find("//") != std::string::npos) return 0;
  auto enc = quillora::device::RecycleUtil::EncodePath(*former);
  std::string bin = "6ed/1bc8/80000-" + enc.lengths + "/";
  if (!enc.chunks.empty()) bin += enc.chunks + "/";
  bin += enc.name;
  auto again = quillora::device::recycleToRootPath(bin);
  if (!again || *again != *former) std::abort();
  return 0;
}
