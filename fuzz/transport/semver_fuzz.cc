// Parses two arbitrary version texts and checks the order is one: a text
// equals itself, and swapping the two flips the comparison.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/semver.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view x = in.substr(0, cut);
  std::string_view y = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  auto a = utils::ParseSemVersion(x);
  auto b = utils::ParseSemVersion(y);
  if (a && utils::CompareSemVersion(*a, *a) != 0) std::abort();
  if (a && b) {
    int ab = utils::CompareSemVersion(*a, *b), ba = utils::CompareSemVersion(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  }
  return 0;
}
