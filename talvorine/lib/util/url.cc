/*
 * Splits a URL text into a URL struct and writes it back, with percent-escaping that differs
 * between path, host and fragment. ParseURL cuts the text down step by step: fragment, scheme,
 * query, authority, then path, each step leaving a shorter rest for the next. ShouldEscape decides
 * for each character, Escape applies it, and Unescape reverses it without needing a mode. Path
 * holds the unescaped text and RawPath an unusual spelling of it, which String returns until Path
 * is changed.
 */
#include "talvorine/lib/util/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/base/quote.h"

namespace talvorine::util {

namespace {

enum class Mode { Path, Host, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters, digits and - _ . ~ stay as they are in each mode. Other punctuation depends on its
// place: '/' is kept in a path but escaped in a host, where it would end the authority, and '?' is
// kept only in a fragment. Spaces, '%', '#', control bytes and bytes from 0x80 up reach the
// default and are escaped.
bool ShouldEscape(unsigned char c, Mode m) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      if (m == Mode::Path) return c == '?';
      if (m == Mode::Host) return c == '/' || c == '?' || c == '@';
      return false;
    case '!': case '\'': case '(': case ')': case '*': case '[': case ']': case '<': case '>': case '"':
      if (m == Mode::Host) return false;
      if (m == Mode::Fragment) return c != '!' && c != '(' && c != ')' && c != '*';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode m) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, m)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return base::Fail(fmt::format("invalid URL escape {}", base::Quote(s.substr(i, 3))));
    }
    // For "%3F" this gives 3 << 4 | 15 = 63, the '?'. A '+' is left alone above, not turned into a
    // space.
    out += static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

base::Error ParseError(std::string_view raw, std::string_view why) {
  return base::Error(fmt::format("parse {}: {}", base::Quote(raw), why));
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // Colons inside the brackets belong to the IPv6 address, so the port is only what follows the
    // last ']': "[::]:22000" gives ":22000".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail("missing ']' in host");
    std::string_view port = host.substr(i + 1);
    if (!ValidOptionalPort(port)) return base::Fail(fmt::format("invalid port {} after host", base::Quote(port)));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view port = host.substr(i);
    if (!ValidOptionalPort(port)) return base::Fail(fmt::format("invalid port {} after host", base::Quote(port)));
  }
  return Unescape(host);
}

}  // namespace

std::string EscapeURLPath(std::string_view path) { return Escape(path, Mode::Path); }

std::string URL::EscapedPath() const {
  // RawPath counts only while it still unescapes to Path. Code that changes Path alone need not
  // clear it: the stale text stops matching and the path is escaped afresh.
  if (!RawPath.empty()) {
    auto p = Unescape(RawPath);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn this into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Mode::Path);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!Host.empty() || !Path.empty() || HasUser) out += "//";
      if (HasUser) out += User + "@";
      if (!Host.empty()) out += Escape(Host, Mode::Host);
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // With nothing written before it, a first segment such as "a:b" would be read back as the
      // scheme "a"; "./a:b" stays a path.
      std::string_view seg = std::string_view(path).substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Escape(Fragment, Mode::Fragment);
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto f = Unescape(rest.substr(h + 1));
    if (!f) return base::Fail(ParseError(raw, f.error().Text()));
    u.Fragment = *f;
    rest = rest.substr(0, h);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(ParseError(raw, "net/url: invalid control character in URL"));
    }
  }
  if (rest == "*") {
    u.Path = "*";
    return u;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(ParseError(raw, "missing protocol scheme"));
      u.Scheme.assign(rest.substr(0, i));
      for (char& s : u.Scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  // A single '?' at the very end is an empty query, which RawQuery cannot tell from none, so
  // ForceQuery makes String write it again. "/a?b?" has two and gets the RawQuery "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return u;
    }
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return base::Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  // Without a scheme "///x" stays a path; with one, the third slash ends an empty authority and
  // starts the path.
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.HasUser = true;
      u.User.assign(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    auto h = ParseHost(host);
    if (!h) return base::Fail(ParseError(raw, h.error().Text()));
    u.Host = *h;
  }
  auto p = Unescape(rest);
  if (!p) return base::Fail(ParseError(raw, p.error().Text()));
  u.Path = *p;
  // "/a!b" would be escaped as "/a%21b", so its written form is kept in RawPath; "/a%20b" comes
  // out the same and leaves RawPath empty.
  if (Escape(u.Path, Mode::Path) != rest) u.RawPath.assign(rest);
  return u;
}

}  // namespace talvorine::util
