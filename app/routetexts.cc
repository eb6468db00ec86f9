/*
 * Turns text from outside into checked values without touching any state. Each parser answers bad
 * input in its own way: a limit value, an error or an empty result.
 */
#include "app/routetexts.h"

#include <charconv>

#include "lib/base/conn.h"
#include "lib/base/jsonrec_read.h"

namespace quillora::app {

int ParseInnerForward(std::string_view text, int over_limit) {
  if (text.empty()) return 0;
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "12x" stops before the end and a number too large for int sets ec; both give over_limit, as
  // does "-1".
  if (ec != std::errc() || p != text.data() + text.size() || n < 0) return over_limit;
  return n;
}

base::Result<ProxyTarget> ParseProxyTarget(std::string_view target) {
  size_t p = target.find("://");
  if (p == std::string_view::npos) return base::Fail("proxy target without scheme");
  ProxyTarget t{std::string(target.substr(0, p)), std::string(target.substr(p + 3))};
  if (t.scheme != "tcp" && t.scheme != "http" && t.scheme != "https") {
    return base::Fail("proxy target scheme not allowed: " + t.scheme);
  }
  auto hp = base::SplitHostPort(t.address);
  if (!hp || hp->first.empty() || hp->second.empty()) return base::Fail("proxy target address invalid");
  return t;
}

CloudDialTarget ParseCloudDialName(std::string_view name, std::string_view own_device_id) {
  constexpr size_t kPrefix = 15;  // "VIRTUAL_WEBDAV_"
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view first = name.substr(0, dot);
  // Later dots stay in the token: "VIRTUAL_WEBDAV_D1.a.b" gives "D1" and "a.b".
  std::string_view second = name.substr(dot + 1);
  if (first.size() <= kPrefix) return {};
  std::string_view device = first.substr(kPrefix);
  if (device == own_device_id) return {};
  return {std::string(device), std::string(second)};
}

base::Result<LoginBody> ParseLoginBody(std::string_view body) {
  // Empty text is not valid JSON, so it is answered before the parser sees it.
  if (body.empty()) return LoginBody{};
  return base::FromJson<LoginBody>(body);
}

}  // namespace quillora::app
