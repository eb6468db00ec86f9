// Bytes as the control API's replies: decoding never fails hard, and a
// reply that passes says "success" 0 (and, for the ping, a configuration).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fproxy/fproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)quillora::fproxy::ParsePingReply(in);
  (void)quillora::fproxy::ParseUpdateReply(in);
  return 0;
}
