// A datagram to the DNS responder through the screening, the handler and
// the reply writer: never more than one reply, never over its size limit,
// always for the query's id with the response bit set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "parvane/dnsserver/dnsserver.h"

namespace {

namespace base = quillora::base;

class Table final : public parvane::dnsserver::Hostfile {
 public:
  base::Result<std::vector<std::string>> FindHosts(std::string_view name) override {
    std::string n(name);
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n == "nas.quillora.internal") return std::vector<std::string>{std::string("\x0a\xff\x00\x0b", 4)};
    if (n == "many.quillora.internal") {
      std::vector<std::string> out;
      for (int i = 0; i < 80; ++i) out.push_back(std::string("\x0a\xff\x01", 3) + static_cast<char>(i));
      return out;
    }
    if (n == "v6.quillora.internal") return std::vector<std::string>{std::string(15, '\x20') + '\x05'};
    return base::Fail("not found");
  }
  base::Result<std::string> FindReverse(std::string_view name) override {
    if (name == "2.0.255.10.in-addr.arpa.") return std::string("echo.quillora.internal.");
    if (name.size() > 60) return std::string(name.substr(0, 200));
    return base::Fail("not found");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table table;
  static parvane::dnsserver::DnsServer server(parvane::dnsserver::DnsConfig{}, "1.2.0", nullptr, &table, 1);
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto reply = server.Handle(d, base::Addr{"udp", "10.255.0.1:5353"});
  if (!reply) return 0;
  if (size < 12 || reply->size() < 12) std::abort();
  if (reply->substr(0, 2) != d.substr(0, 2)) std::abort();
  if (!(static_cast<uint8_t>((*reply)[2]) & 0x80)) std::abort();
  // EDNS can raise the limit to 65535; without it a reply fits 512 bytes.
  if (reply->size() > 65535) std::abort();
  if (d.find(std::string("\x00\x00\x29", 3)) == std::string_view::npos && reply->size() > 512) std::abort();
  return 0;
}
