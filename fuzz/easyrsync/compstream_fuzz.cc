// Arbitrary bytes into the compressed stream's decoder.
#include <cstddef>
#include <cstdint>

#include "easyrsync/compress.h"
#include "lib/base/conn.h"

using namespace quillora;

// Drains the decoder on one end of a connection pair whose other end was given the input and
// closed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [a, b] = base::ConnPair(size + 16);
  (void)a->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)a->Close();
  auto c = easyrsync::NewCompStream(b);
  char buf[4096];
  // At most 10000 reads bound the work one input can cause.
  for (int i = 0; i < 10000; i++) {
    auto n = c->Read(buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
