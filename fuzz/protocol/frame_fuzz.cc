// Frame reader fuzzing: the input is the byte stream a peer sends after the
// hello; frames are read until an error that ends the connection. Seeds:
// seeds/protocol_frame_fuzz.
#include <cstdint>
#include <span>
#include <string_view>

#include "talvorine/lib/protocol/framing.h"
#include "talvorine/lib/protocol/schema.h"

namespace p = talvorine::protocol;
namespace base = quillora::base;

namespace {

// Reads from a fixed byte string.
class Bytes final : public base::Reader {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  p::RegisterSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes r(std::string_view(reinterpret_cast<const char*>(data), size));
  std::array<char, 4> scratch;
  for (int i = 0; i < 64; i++) {
    auto m = p::ReadMessage(r, scratch);
    if (!m) {
      if (m.error().Is(p::ErrUnknownMessageType())) continue;
      break;
    }
    (void)p::MessageContext(*m);
  }
  return 0;
}
