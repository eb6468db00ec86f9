// Every picture decoder behind the one entry: any input either fails or
// gives a picture within the cap whose pixel buffer matches its size.
//
// Input: the bytes of a picture file (seeds: small JPEG, PNG, GIF, BMP and
// TIFF pictures).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpcache/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora::httpcache;
  // A small cap keeps each run's memory small; the checks are the same.
  constexpr int64_t kCap = int64_t{1} << 22;
  SetMaxPicturePixels(kCap);
  auto p = DecodePicture(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  const int64_t w = p->Width, h = p->Height;
  if (w <= 0 || h <= 0 || w * h > kCap) std::abort();
  if (p->Pix.size() != static_cast<size_t>(w * h * 4)) std::abort();
  return 0;
}
