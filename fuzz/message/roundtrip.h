// The check every decoder fuzz target runs: decode the input into one of a
// schema file's records (chosen by the first byte); when that succeeds, the
// encoding must have the size Size() gives, decode again without error and
// encode to the same bytes; the text and JSON forms must not fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "sdkbase/protowire/record.h"

namespace quillora::fuzz {

template <typename T>
void RoundTrip(std::string_view data) {
  T a;
  if (!a.Unmarshal(data)) return;
  std::string bytes = a.MarshalDeterministic();
  if (bytes.size() != a.Size()) std::abort();
  if (a.Marshal().size() != bytes.size()) std::abort();
  T b;
  if (!b.Unmarshal(bytes)) std::abort();
  if (b.MarshalDeterministic() != bytes) std::abort();
  (void)a.String();
  (void)a.MarshalJson();
}

template <typename... T>
int FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pick = data[0] % sizeof...(T);
  size_t i = 0;
  ((i++ == pick ? RoundTrip<T>(in) : void()), ...);
  return 0;
}

}  // namespace quillora::fuzz
