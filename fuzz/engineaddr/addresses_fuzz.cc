// Feeds arbitrary address texts, as discovery would hand them over, to the
// scheme lookup, the port completion and the allowed-networks test. Names
// resolve through a stub, so no lookup leaves the process. Nothing may
// crash; a completed port must be the default one; the lookup must answer
// with a factory or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/nat/address.h"
#include "talvorine/lib/connections/structs.h"
#include "talvorine/lib/connections/transports.h"

namespace tc = talvorine::connections;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Up to the first newline: the address; the rest: network entries, one a line.
  size_t nl = in.find('\n');
  std::string addr(in.substr(0, nl));
  std::vector<std::string> nets;
  if (nl != std::string_view::npos) {
    std::string_view rest = in.substr(nl + 1);
    while (!rest.empty() && nets.size() < 16) {
      size_t e = rest.find('\n');
      nets.emplace_back(rest.substr(0, e));
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    }
  }

  talvorine::config::Configuration cfg;
  cfg.Options.RelaysEnabled = size % 2 == 0;
  if (auto u = talvorine::util::ParseURL(addr)) {
    auto f = tc::getDialerFactory(cfg, *u);
    if (f && *f == nullptr) __builtin_trap();
    (void)tc::getListenerFactory(cfg, *u);
    talvorine::util::URL fixed = tc::fixupPort(*u, 22000);
    if (fixed.Host != u->Host) {
      // A host that was no host:port text (say "[a]b") may stay unsplittable
      // with the port added; one that splits names the default port.
      auto hp = quillora::base::SplitHostPort(fixed.Host);
      if (hp && hp->second != "22000") __builtin_trap();
    }
  }

  auto stub = [](const std::string& host) -> std::optional<std::string> {
    if (host == "lan.example") return std::string("10.1.2.3");
    // Literals only: whatever is no IP is unresolvable here.
    if (auto ip = quillora::nat::IP::Parse(host)) return ip->String();
    return std::nullopt;
  };
  (void)tc::IsAllowedNetwork(addr, nets, stub);
  return 0;
}
