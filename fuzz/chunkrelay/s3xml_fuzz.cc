// Fuzzes the bucket's XML answers: listings and error bodies never crash,
// and a listing that parses names only texts it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chunkrelay/r2/r2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto page = quillora::chunkrelay::r2::ParseListPage(in);
  if (page && page->truncated && page->nextToken.size() > size) std::abort();
  auto err = quillora::chunkrelay::r2::ParseErrorAnswer(404, in);
  if (err.code.empty()) std::abort();  // a status code stands in for a missing one
  return 0;
}
