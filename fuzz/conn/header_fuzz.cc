// Fuzzes the encrypted header reader. The input is the plaintext the
// requester would send; it is enciphered with the key the reader uses, so
// the fuzzer reaches past the version check into lengths, decoding and data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conn/header.h"
#include "fuzz/conn/mem_conn.h"

namespace {

class Body final : public quillora::conn::MessageBody {
 public:
  quillora::base::Result<std::string> Marshal() const override { return bytes; }
  quillora::base::Result<size_t> MarshalToSizedBuffer(std::span<char> b) const override {
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return bytes.size();
  }
  size_t Size() const override { return bytes.size(); }
  quillora::base::Status Unmarshal(std::string_view d) override {
    if (!d.empty() && d[0] == '!') return quillora::base::Fail("bad record");
    bytes.assign(d);
    return quillora::base::Ok();
  }
  std::string bytes;
};

const std::string kKey(56, 'f');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  std::string wire(reinterpret_cast<const char*>(data), size);
  salsa20stream::Salsa20Stream enc(std::string_view(kKey).substr(0, 32), std::string_view(kKey).substr(32, 8),
                                   std::string_view(kKey).substr(40, 16), true);
  enc.XORKeyStream(wire.data(), wire.data(), wire.size());
  auto c = std::make_shared<fuzz::MemConn>(std::move(wire));
  auto r = conn::NewMessageReader(kKey, c);
  for (int round = 0; round < 8; ++round) {
    Body m;
    auto d = r->ReadMessage(m);
    if (!d) break;
    if (*d % 2 == 0) {
      Body body;
      if (!r->ReadData(body)) break;
    } else {
      char buf[300];
      for (;;) {
        auto n = r->Read(buf);
        if (!n || *n == 0) break;
      }
      if (r->ReadDataLen() != 0) break;
    }
  }
  return 0;
}
