// Feeds arbitrary bytes to the request reader as a stream of pipelined
// requests, reading every body, and writes each request back out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/base/conn.h"
#include "lib/httpserver/wire.h"

namespace {

using namespace quillora;

// Reads the input in small pieces, then the end of the stream.
class InputConn final : public base::Conn {
 public:
  explicit InputConn(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), data_.size() - off_, size_t{97}});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::string data_;
  size_t off_ = 0;
};

class Sink final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = std::make_shared<InputConn>(std::string(reinterpret_cast<const char*>(data), size));
  httpserver::MessageReader rd(c, httpserver::Limits{4096, 1 << 20});
  for (int i = 0; i < 16; ++i) {
    auto r = rd.ReadRequest();
    if (!r) break;
    (void)r->Query();
    (void)r->Cookie("sessionid");
    auto body = base::ReadAll(r->Body(), 1 << 20);
    if (!body) break;
    r->body = httpserver::BodyFromString(*body);
    r->content_length = static_cast<int64_t>(body->size());
    Sink sink;
    (void)httpserver::WriteRequest(sink, *r);
  }
  return 0;
}
