// Fuzzes length-prefixed framing: every frame read back must pack to the
// same bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conn/pack.h"
#include "fuzz/conn/mem_conn.h"

namespace {

// Keeps the payload undecoded, so a frame packed again can be compared byte for byte with its
// source.
class Body final : public quillora::conn::MessageBody {
 public:
  quillora::base::Result<std::string> Marshal() const override { return bytes; }
  // The copy has no bounds check: b must hold at least Size() bytes.
  quillora::base::Result<size_t> MarshalToSizedBuffer(std::span<char> b) const override {
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return bytes.size();
  }
  size_t Size() const override { return bytes.size(); }
  quillora::base::Status Unmarshal(std::string_view d) override {
    bytes.assign(d);
    return quillora::base::Ok();
  }
  std::string bytes;
};

class StringWriter final : public quillora::base::Writer {
 public:
  quillora::base::Result<size_t> Write(std::string_view d) override {
    out.append(d);
    return d.size();
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  std::string in(reinterpret_cast<const char*>(data), size);
  fuzz::MemConn c(in);
  // Start of the current frame within in; it moves by the repacked length, which the comparison
  // has just matched against the input.
  size_t off = 0;
  for (;;) {
    Body b;
    // End of input or a frame that fails to unpack ends the run normally.
    if (!conn::UnpackConnMessage(c, b)) break;
    StringWriter w;
    if (!conn::PackConnMessage(w, b)) std::abort();
    // compare clips the range at the end of in, so a longer repacked frame counts as a mismatch.
    if (in.compare(off, w.out.size(), w.out) != 0) std::abort();
    off += w.out.size();
  }
  return 0;
}
