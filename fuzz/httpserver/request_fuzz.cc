// Feeds arbitrary bytes to the request reader as a stream of pipelined
// requests, reading every body, and writes each request back out. The
// first two bytes ask for a header field of up to 1 MiB (in KiB steps)
// after the first line, so that fields past what the parser's field store
// holds are reached with small inputs; the reader runs with the server's
// default limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/conn/mem_conn.h"
#include "lib/base/conn.h"
#include "lib/httpserver/wire.h"

namespace {

using namespace quillora;

class Sink final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t pad = (static_cast<size_t>(data[0] & 0x03) << 8 | data[1]) << 10;  // up to 1023 KiB
  std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (pad > 0) {
    size_t eol = in.find("\r\n");
    size_t at = eol == std::string::npos ? in.size() : eol + 2;
    const char fill = static_cast<char>(data[0] >> 2 ? 'a' + (data[0] >> 2) % 26 : ' ');
    in.insert(at, "X-Pad: " + std::string(pad, fill) + "\r\n");
  }
  auto c = std::make_shared<quillora::fuzz::MemConn>(std::move(in));
  httpserver::Limits limits;
  limits.max_body_bytes = 1 << 20;
  httpserver::MessageReader rd(c, limits);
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
