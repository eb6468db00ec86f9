// Plays a hostile SOCKS5 proxy: the handshake reads arbitrary reply bytes
// (the first byte picks whether credentials are offered and whether the
// target is a name or an address). Nothing may crash or read past what was
// sent; the handshake ends with success or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "talvorine/lib/dialer/socks.h"

namespace base = quillora::base;

namespace {

// Reads the proxy's bytes; swallows what the client writes.
class ReplayConn final : public base::Conn {
 public:
  explicit ReplayConn(std::string in) : in_(std::move(in)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  base::StringReader in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  ReplayConn c(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  std::optional<talvorine::dialer::ProxyAuth> auth;
  if (mode & 1) auth = talvorine::dialer::ProxyAuth{"user", "password"};
  (void)talvorine::dialer::Socks5Handshake(c, auth, (mode & 2) ? "peer.example:22000" : "[2001:db8::1]:22000");
  return 0;
}
