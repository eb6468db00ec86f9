// The HTTP cache's policies against a scripted origin: every call either
// fails or gives the client a status, and the cache holds afterwards
// nothing, the copy it held before, or one whole body the origin sent.
//
// Input: byte 0 the policy (mod 6, 5 being unknown), byte 1 whether a copy
// is stored first, then up to four answers of the origin, each a control
// byte (bit 0 the fetch fails, bit 1 the body ends early, bit 2 no length,
// bit 3 a wrong length, bits 4-7 pick the status), a length byte and that
// many body bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "httpcache/diskcache.h"
#include "httpcache/httpcache.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/wire.h"

namespace {

using namespace quillora;

class breaking final : public base::Reader {
 public:
  explicit breaking(std::string d) : d_(std::move(d)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (at_ >= d_.size()) return base::Fail(base::ErrUnexpectedEOF());
    size_t n = std::min(buf.size(), d_.size() - at_);
    std::memcpy(buf.data(), d_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string d_;
  size_t at_ = 0;
};

struct answer {
  uint8_t ctl = 0;
  std::string body;
};

constexpr int kStatuses[16] = {200, 200, 200, 201, 204, 206, 304, 304, 400, 404, 404, 500, 502, 200, 301, 200};

const std::string& dir() {
  static const std::string d = [] {
    char t[] = "/tmp/httpcache-fuzz-XXXXXX";
    return std::string(mkdtemp(t) != nullptr ? t : "/tmp");
  }();
  return d;
}

std::string stored(app::api::Cache& c) {
  auto f = c.Get("k/entry");
  if (!f) return "<none>";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (void)(*f)->Close();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int policy = data[0] % 6;
  const bool prestore = (data[1] & 1) != 0;
  std::vector<answer> script;
  for (size_t at = 2; at + 2 <= size && script.size() < 4;) {
    answer a{data[at], {}};
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    a.body.assign(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
    script.push_back(std::move(a));
  }
  std::filesystem::remove_all(dir());
  auto cache = httpcache::NewDiskCache(dir());
  const std::string before = "stored copy before";
  if (prestore) {
    auto w = cache->Set("k/entry");
    if (!w || !(*w)->Write(before) || !(*w)->Close()) std::abort();
  }
  size_t calls = 0;
  app::api::RequestOpener opener = [&](httpserver::Request&) -> base::Result<httpserver::Response> {
    if (calls >= script.size()) return base::Fail("origin: nothing scripted");
    const answer& a = script[calls++];
    if (a.ctl & 1) return base::Fail("dial tcp: connection refused");
    httpserver::Response resp;
    resp.status = kStatuses[a.ctl >> 4];
    resp.content_length = (a.ctl & 4) ? -1 : static_cast<int64_t>(a.body.size()) + ((a.ctl & 8) ? 3 : 0);
    resp.body = (a.ctl & 2) ? std::shared_ptr<base::Reader>(std::make_shared<breaking>(a.body))
                            : httpserver::BodyFromString(a.body);
    return resp;
  };
  httpserver::Request r;
  r.method = "GET";
  r.target = r.path = r.raw_path = "/api/file/entry.json";
  r.body = httpserver::BodyFromString("");
  r.ctx = base::Background();
  httpserver::ResponseRecorder w;
  auto http = httpcache::NewHttpCache(cache);
  auto s = http->Do(policy, "k/entry", opener, w, r);
  if (s && (w.Status() < 100 || w.Status() > 599)) std::abort();
  const std::string now = stored(*cache);
  if (now == "<none>" || (prestore && now == before)) return 0;
  // A stored entry is one whole body the origin sent, never a piece: its
  // answer neither failed nor ended before the length it gave.
  for (const answer& a : script) {
    const bool short_of_length = (a.ctl & 8) != 0 && (a.ctl & 4) == 0;
    if ((a.ctl & 3) == 0 && !short_of_length && now == a.body) return 0;
  }
  std::abort();
}
