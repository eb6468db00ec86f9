/*
 * Converts URL text between its escaped and plain forms, holds query parameters and tidies paths.
 * ParseQuery cuts a query at "&" and "=", unescapes both halves and collects them in a
 * QueryValues, whose Encode goes the other way. The public escape and unescape functions just pick
 * flags for one shared Escape and one shared Unescape, so a change there reaches both the query
 * and the path forms.
 */
#include "lib/httpserver/url.h"

#include <vector>

namespace quillora::httpserver {

namespace {

// Returns -1 for a character that is not a hex digit, which Unescape uses to reject an escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so a cut-off escape such as "%4" fails before s[i + 2] is
      // read.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return base::Fail("invalid URL escape \"" + bad + "\"");
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up: 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                          c == '@')) {
      // Allowed inside a path segment.
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryValues::Get(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() || it->second.empty() ? "" : it->second.front();
}

// The pointer leads into the map, so it must not be used after Del has removed the name.
const std::vector<std::string>* QueryValues::Values(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : &it->second;
}

void QueryValues::Set(std::string_view name, std::string value) { m_[std::string(name)] = {std::move(value)}; }

void QueryValues::Add(std::string_view name, std::string value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void QueryValues::Del(std::string_view name) {
  auto it = m_.find(name);
  if (it != m_.end()) m_.erase(it);
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw, base::Error* first_error) {
  QueryValues v;
  bool failed = false;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Without a further "&", the pair is the whole rest and raw becomes empty, which ends the
    // loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // The pair is dropped whole: "a=1;b=2&c=3" yields just c.
    if (pair.find(';') != std::string_view::npos) {
      if (!failed && first_error) *first_error = base::Error("invalid semicolon separator in query");
      failed = true;
      continue;
    }
    size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "%26" or "%3D" stays inside its name or
    // value. A pair without "=" gets an empty value.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !val) {
      if (!failed && first_error) *first_error = key ? val.error() : key.error();
      failed = true;
      continue;
    }
    v.Add(*key, std::move(*val));
  }
  return v;
}

base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true, false); }
std::string PathEscape(std::string_view s) { return Escape(s, false, false); }
std::string EscapePath(std::string_view path) { return Escape(path, false, true); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the root:
      // "/a/../../b/" becomes "/b/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) {
    out.push_back('/');
    out.append(el);
  }
  // Returning here keeps the trailing slash from turning an empty result such as that of "/a/../"
  // into something other than a plain root.
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

}  // namespace quillora::httpserver
