// Bytes as the forwarder file and as the bodies of the forwarder routes,
// through the editors: a file that reads writes back to the same record;
// every host the editors place has a name of a-z, 0-9, "_", "-" under the
// domain and its own address in 10.255.0.11-10.255.255.253; every LAN they
// keep is canonical and outside the ranges that lead back here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fproxy/config.h"
#include "lib/base/jsonrec_read.h"

namespace {

namespace base = quillora::base;
namespace fp = quillora::fproxy;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckHosts(const fp::FProxyJson& cfg) {
  std::set<std::string> ips, names;
  for (const auto& h : cfg.Hosts) {
    Check(ips.insert(h.TunIp).second);
    Check(names.insert(h.Host).second);
    if (h.IsSamba()) continue;
    const std::string suffix = ".quillora.internal";
    Check(h.Host.size() > suffix.size() && h.Host.ends_with(suffix));
    for (char c : h.Host.substr(0, h.Host.size() - suffix.size())) {
      Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
    auto ip = fp::ParseIP(h.TunIp);
    Check(ip && fp::IPNet::Parse("10.255.0.0/16")->Contains(*ip));
    Check(h.TunIp != "10.255.0.10" && h.TunIp != "10.255.255.254");
  }
}

// The YAML writer puts U+FFFD in place of a byte that is not UTF-8, so such
// text reads back changed; the forwarder's own files hold names that came as
// JSON, which is UTF-8.
bool Utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto cfg = fp::FromYaml(in);
  if (cfg && Utf8(in)) {
    auto back = fp::FromYaml(fp::ToYaml(*cfg));
    Check(back && *back == *cfg);
  }
  fp::FProxyJson base_cfg = cfg ? *cfg : fp::FProxyJson{};
  if (auto hosts = base::FromJson<std::vector<fp::InterConnectionHost>>(in)) {
    fp::FProxyJson c;
    c.Hosts = {fp::FProxyHost{"10.255.0.11", "1.1.1.1", "d", "a.quillora.internal"},
               fp::FProxyHost{"10.255.0.20", "1.1.1.2", "d", "smb.quillora.internal", "", 445, 0}};
    if (fp::UpdateConfigByHosts(c, *hosts, "quillora.internal")) CheckHosts(c);
  }
  if (auto lans = base::FromJson<std::vector<fp::InterConnectionLan>>(in)) {
    fp::FProxyJson c = base_cfg;
    auto routes = [] { return std::vector<fp::IPNet>{*fp::IPNet::Parse("192.168.0.0/16")}; };
    if (fp::UpdateConfigByLans(c, *lans, routes)) {
      for (const auto& l : c.Lans) {
        auto n = fp::IPNet::Parse(l.RemoteLan);
        Check(n && n->String() == l.RemoteLan && n->Prefix > 0);
        Check(!n->Overlaps(*fp::IPNet::Parse("127.0.0.0/8")));
      }
    }
  }
  return 0;
}
