// A global discovery server's answers (status, headers, body) as a hostile
// server would send them, through a lookup and an announcement step. Nothing
// may crash; a delay is never above a day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "talvorine/lib/discover/global.h"

namespace d = talvorine::discover;
namespace base = quillora::base;

namespace {

// Answers with whatever the input says: status from two bytes, then
// "Retry-After" and "Reannounce-After" values up to a NUL each, then the
// body.
class Scripted final : public d::httpClient {
 public:
  base::Result<talvorine::dialer::HTTPResponse> Get(const base::ContextPtr&, const std::string&) override {
    return resp;
  }
  base::Result<talvorine::dialer::HTTPResponse> Post(const base::ContextPtr&, const std::string&, const std::string&,
                                                     const std::string&) override {
    return resp;
  }
  talvorine::dialer::HTTPResponse resp;
};

class Lister final : public d::AddressLister {
 public:
  std::vector<std::string> AllAddresses() override { return {}; }
  std::vector<std::string> ExternalAddresses() override { return {"quil2://endpoint.me.0"}; }
};

std::string Take(std::string_view& in) {
  size_t nul = in.find('\0');
  std::string v(in.substr(0, nul));
  in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto client = std::make_shared<Scripted>();
  client->resp.status = 100 + (data[0] << 8 | data[1]) % 500;
  client->resp.reason = "Status";
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  client->resp.header.Set("Retry-After", Take(in));
  client->resp.header.Set("Reannounce-After", Take(in));
  client->resp.body = std::string(in);
  d::GlobalOptions o;
  o.announceClient = client;
  o.queryClient = client;
  auto g = d::NewGlobal("https://disc.example/", nullptr, std::make_shared<Lister>(), nullptr, o);
  if (!g) std::abort();
  auto r = (*g)->Lookup(base::Background(), talvorine::protocol::DeviceID{});
  if (!r) {
    auto d = d::CacheForOf(r.error());
    if (d && (*d <= base::Duration::zero() || *d > d::kMaxHeaderDelay)) std::abort();
  }
  auto next = d::AnnounceOnce(**g, base::Background());
  if (next <= base::Duration::zero() || next > std::chrono::hours(24)) std::abort();
  return 0;
}
