/*
 * Turns the token of a terminal page into a target and login, and tells whether an address points
 * back at the device. DecodeToken cuts the decoded text at ':' and then its first field at '_'.
 * CheckTarget looks for loopback spellings in the text first, then reduces the address to its host
 * part and tests that as a number. Neither function calls the other or keeps state between calls.
 */
#include "mttyd/token.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "utils/blockcipher.h"

namespace quillora::mttyd {

const base::Error& ErrBadToken() {
  static const base::Error e("参数不正确");
  return e;
}

const base::Error& ErrIllegalAddr() {
  static const base::Error e("addrs is illegal");
  return e;
}

namespace {

// Empty fields are kept: "a::b" gives "a", "" and "b". Empty input gives one empty field, so the
// first element exists for any input.
std::vector<std::string> tokenSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

std::string tokenLower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// "127", any character, "0", any, "0", any, "1" anywhere in s.
bool LooseLoopbackText(std::string_view s) {
  static constexpr std::string_view kPat = "127.0.0.1";
  if (s.size() < kPat.size()) return false;
  for (size_t i = 0; i + kPat.size() <= s.size(); ++i) {
    bool m = true;
    for (size_t k = 0; k < kPat.size() && m; ++k) m = kPat[k] == '.' || kPat[k] == s[i + k];
    if (m) return true;
  }
  return false;
}

bool LoopbackV4(uint32_t host_order) { return (host_order >> 24) == 127 || host_order == 0; }

}  // namespace

base::Result<TerminalToken> DecodeToken(std::string_view token) {
  auto raw = utils::DecodeWebSafe64(token);
  if (!raw) return base::Fail(raw.error());
  auto fields = tokenSplit(*raw, ':');
  if (fields.size() < 5) return base::Fail(ErrBadToken());
  auto parts = tokenSplit(fields[0], '_');
  if (parts.size() < 3) return base::Fail(ErrBadToken());
  TerminalToken t;
  t.host = parts[1];
  for (char& c : t.host) {
    if (c == '-') c = '.';
  }
  const std::string& p = parts[2];
  // Nine characters at most, sign included, so std::stoi below cannot overflow an int.
  bool digits = !p.empty() && p.size() <= 9;
  size_t start = !p.empty() && (p[0] == '+' || p[0] == '-') ? 1 : 0;
  // Catches an empty port and a lone sign, which the digit loop would let through because it has
  // nothing to look at.
  if (start == p.size()) digits = false;
  for (size_t i = start; i < p.size() && digits; ++i) digits = std::isdigit(static_cast<unsigned char>(p[i])) != 0;
  if (!digits) return base::Fail("strconv.Atoi: parsing \"" + p + "\": invalid syntax");
  t.port = std::stoi(p);
  t.password = fields[3];
  t.user = fields[4];
  return t;
}

base::Status CheckTarget(std::string_view addr) {
  std::string a(addr);
  while (!a.empty() && std::isspace(static_cast<unsigned char>(a.front()))) a.erase(0, 1);
  while (!a.empty() && std::isspace(static_cast<unsigned char>(a.back()))) a.pop_back();
  const std::string lower = tokenLower(a);
  if (lower == "localhost" || a == "127.0.0.1" || LooseLoopbackText(a) || lower.find("localhost") != std::string::npos) {
    return base::Fail(ErrIllegalAddr());
  }
  // The host part: "[v6]:port", "host:port", a bare v6 address or a host.
  std::string host = lower;
  // For "[::1]:22" the bracket is found at 4, and three characters from 1 on give "::1".
  if (!host.empty() && host.front() == '[') {
    auto e = host.find(']');
    host = host.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means host and port; a bare v6 address has at least two and stays whole.
    host = host.substr(0, host.find(':'));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  // ":22" leaves an empty host, which is refused as well.
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return base::Fail(ErrIllegalAddr());
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0 && LoopbackV4(ntohl(v4.s_addr))) return base::Fail(ErrIllegalAddr());
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char kZero[16] = {};
    const unsigned char* b = v6.s6_addr;
    bool unspecified = std::memcmp(b, kZero, 16) == 0;
    bool loop = std::memcmp(b, kZero, 15) == 0 && b[15] == 1;
    bool mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xff && b[11] == 0xff;
    bool compat = std::memcmp(b, kZero, 12) == 0;  // ::a.b.c.d
    uint32_t tail = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    if (unspecified || loop || ((mapped || compat) && LoopbackV4(tail))) return base::Fail(ErrIllegalAddr());
  }
  return {};
}

}  // namespace quillora::mttyd
