/*
 * Turns raw WebDAV header text into values a handler can act on, without touching any shared
 * state. The "If" parser walks its input with one cursor, which the list parser advances in place,
 * so a malformed part anywhere rejects the whole header. "Depth" and "Timeout" take a default for
 * a blank value and report unusable input separately. "Destination" is reduced to a path,
 * unescaped once, and then passed through the same prefix check that is available for request
 * paths.
 */
#include "lib/webdav/headers.h"

#include <charconv>
#include <cstdint>

#include "lib/base/path.h"
#include "lib/httpserver/url.h"

namespace quillora::webdav {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale and other bytes must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A small cursor over the "If" header.
struct Scanner {
  // A borrowed view: the header text must outlive the scanner.
  std::string_view s;
  size_t i = 0;
  void Skip() {
    while (i < s.size() && IsSpace(s[i])) ++i;
  }
  bool End() {
    Skip();
    return i >= s.size();
  }
  // At the end of input this gives '\0', which matches no delimiter, so callers fall into their
  // error branch rather than read past the end.
  char Peek() {
    Skip();
    return i < s.size() ? s[i] : '\0';
  }
  // The text up to the closing character, which is consumed; nullopt when
  // it is missing.
  std::optional<std::string> Until(char close) {
    // The search starts at i without skipping spaces, so spaces inside the delimiters are kept. If
    // the closer is missing, i does not move.
    size_t j = s.find(close, i);
    if (j == std::string_view::npos) return std::nullopt;
    std::string out(s.substr(i, j - i));
    i = j + 1;
    return out;
  }
};

// "(" 1*Condition ")", the "(" already consumed.
std::optional<std::vector<IfCondition>> ParseList(Scanner& sc) {
  std::vector<IfCondition> out;
  for (;;) {
    char c = sc.Peek();
    if (c == ')') {
      ++sc.i;
      break;
    }
    IfCondition cond;
    // Peek has just skipped spaces and i never passes the size, so the subtraction cannot wrap. No
    // space is needed after the word: "Not<t>" sets negate and leaves c at '<'. A second "Not"
    // ends in the error branch.
    if (sc.s.size() - sc.i >= 3 && EqualFold(sc.s.substr(sc.i, 3), "not")) {
      cond.negate = true;
      sc.i += 3;
      c = sc.Peek();
    }
    if (c == '<') {
      ++sc.i;
      auto t = sc.Until('>');
      if (!t || t->empty()) return std::nullopt;
      cond.token = std::move(*t);
    } else if (c == '[') {
      ++sc.i;
      auto t = sc.Until(']');
      if (!t || Trim(*t).empty()) return std::nullopt;
      cond.etag = std::string(Trim(*t));
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(cond));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Cleaning comes before the comparison, so the prefix is matched against the final form of the
// path. With prefix "/dav", "/dav/a" gives "/a" and "/dav" gives "/".
std::optional<std::string> NameBelow(std::string_view path, std::string_view prefix) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p = base::CleanPath(path.empty() || path.front() != '/' ? "/" + std::string(path) : path);
  std::string pre = base::CleanPath(prefix.empty() ? "/" : prefix);
  if (pre == "/") return p;
  if (p.size() < pre.size() || p.compare(0, pre.size(), pre) != 0) return std::nullopt;
  if (p.size() == pre.size()) return std::string("/");
  // The match must end at a segment boundary: with prefix "/dav", "/davx" passes the comparison
  // above but is rejected here.
  if (p[pre.size()] != '/') return std::nullopt;
  return p.substr(pre.size());
}

// A tag is copied into each list that follows it: "</a> (<t1>) (Not <t2>)" gives two lists, both
// with resource "/a", the second with a negated token. The variable tagged is -1 until the first
// list fixes the style; after that the other style is an error.
std::optional<std::vector<IfList>> ParseIf(std::string_view v) {
  Scanner sc{v};
  std::vector<IfList> out;
  // Either every list is tagged or none is.
  int tagged = -1;
  while (!sc.End()) {
    char c = sc.Peek();
    std::string resource;
    if (c == '<') {
      if (tagged == 0) return std::nullopt;
      tagged = 1;
      ++sc.i;
      auto t = sc.Until('>');
      if (!t || t->empty()) return std::nullopt;
      resource = std::move(*t);
      if (sc.Peek() != '(') return std::nullopt;
      // Every list up to the next tag belongs to this resource.
      while (sc.Peek() == '(') {
        ++sc.i;
        auto l = ParseList(sc);
        if (!l) return std::nullopt;
        out.push_back(IfList{resource, std::move(*l)});
      }
    } else if (c == '(') {
      if (tagged == 1) return std::nullopt;
      tagged = 0;
      ++sc.i;
      auto l = ParseList(sc);
      if (!l) return std::nullopt;
      out.push_back(IfList{"", std::move(*l)});
    } else {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

int ParseDepth(std::string_view v, int dflt) {
  v = Trim(v);
  if (v.empty()) return dflt;
  if (v == "0") return 0;
  if (v == "1") return 1;
  if (EqualFold(v, "infinity")) return kDepthInfinity;
  return kDepthInvalid;
}

// Items are tried from left to right and unusable ones are skipped, so "Foo, Second-60" gives 60
// seconds. A value of only commas is not blank, so it gives nullopt rather than dflt.
std::optional<base::Duration> ParseTimeout(std::string_view v, base::Duration dflt) {
  if (Trim(v).empty()) return dflt;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = Trim(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    if (EqualFold(item, "infinite")) return base::Duration::zero();
    if (item.size() > 7 && EqualFold(item.substr(0, 7), "second-")) {
      std::string_view digits = item.substr(7);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Trailing characters make the item unusable: "Second-10x" stops at the 'x' and is skipped.
      if (p != digits.data() + digits.size()) continue;
      // On overflow from_chars leaves n at 0, so the clamp has to come before the zero check
      // below. "Second-5000000000" fits in 64 bits but is also cut to 4294967295.
      if (ec == std::errc::result_out_of_range || n > UINT32_MAX) n = UINT32_MAX;
      else if (ec != std::errc()) continue;
      // Zero is skipped because a zero result already means "Infinite".
      if (n == 0) continue;
      return std::chrono::seconds(n);
    }
  }
  return std::nullopt;
}

// The static is built once, on the first call, and later calls return a reference to the same
// object.
const base::Error& ErrBadDestination() {
  static const base::Error e("bad destination");
  return e;
}
const base::Error& ErrOutsidePrefix() {
  static const base::Error e("destination outside the prefix");
  return e;
}

base::Result<std::string> ParseDestination(std::string_view v, std::string_view prefix, std::string_view host) {
  v = Trim(v);
  if (v.empty()) return base::Fail(ErrBadDestination());
  std::string_view path = v;
  if (v.front() != '/') {
    size_t colon = v.find("://");
    if (colon == std::string_view::npos || colon == 0) return base::Fail(ErrBadDestination());
    std::string_view scheme = v.substr(0, colon);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return base::Fail(ErrOutsidePrefix());
    std::string_view rest = v.substr(colon + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // User information before the last '@' is dropped, so only the host and any port are compared
    // with host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!host.empty() && !EqualFold(authority, host)) return base::Fail(ErrOutsidePrefix());
    // An authority without a path names the server's root, which is not
    // below any prefix but "/".
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // The query and fragment are cut before unescaping, so an escaped "%3F" stays in the name as
  // '?'. For prefix "/dav", "/dav/a%20b?x" becomes "/dav/a b" and then "/a b".
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  auto raw = httpserver::PathUnescape(path);
  // NameBelow also refuses a NUL, but testing here reports it as a bad destination instead of one
  // outside the prefix.
  if (!raw || raw->find('\0') != std::string::npos) return base::Fail(ErrBadDestination());
  auto name = NameBelow(*raw, prefix);
  if (!name) return base::Fail(ErrOutsidePrefix());
  return *name;
}

}  // namespace quillora::webdav
