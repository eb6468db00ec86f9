// Feeds arbitrary bytes to the request reader as a stream of pipelined
// requests, reading every body, and writes each request back out.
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
  auto c = std::make_shared<quillora::fuzz::MemConn>(std::string(reinterpret_cast<const char*>(data), size));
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
