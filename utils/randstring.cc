/*
 * Draws letters from a per-thread generator, so concurrent callers need no lock.
 */
#include "utils/randstring.h"

#include <random>
#include <string_view>

namespace quillora::utils {

std::string RandStringRunes(int n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included, so the 52 letters give indexes 0 to 51.
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(kLetters[pick(rng)]);
  return out;
}

}  // namespace quillora::utils
