// The content sniffer over any bytes: it reads at most 512 of them, always
// answers one of its types, and the answer depends only on those 512.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "easyrsync/mimesniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string t = quillora::easyrsync::DetectContentType(in);
  if (t.empty()) abort();
  if (size > quillora::easyrsync::kSniffLen512) {
    std::string head(in.substr(0, quillora::easyrsync::kSniffLen512));
    if (quillora::easyrsync::DetectContentType(head) != t) abort();
  }
  return 0;
}
