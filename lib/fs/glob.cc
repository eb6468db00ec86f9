/*
 * Checks a pattern's syntax in full, then matches it with a scan that relies on that check. Names
 * are walked as whole UTF-8 characters for "?", classes and star retries, and byte by byte for
 * literals. The directory search splits the pattern at "/" and carries a list of relative paths
 * from one element to the next. It reads directories just for elements with pattern characters,
 * and drops paths that do not exist at the end.
 */
#include "lib/fs/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "lib/fs/path.h"

namespace quillora::fs {

const base::Error& ErrBadPattern() {
  static const base::Error e("syntax error in pattern");
  return e;
}

namespace {

// Decodes one UTF-8 character at s[i] (a lone bad byte counts as one).
char32_t NextChar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 0xA9 decodes as (3 << 6) | 0x29 = 0xE9. A stray or
  // cut-off sequence falls back to a single byte, so the caller always advances.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      c = b;
      break;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

// One (possibly escaped) character of a class; nullopt on a bad pattern.
std::optional<char32_t> ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  return NextChar(p, i);
}

// Parses the class starting after "[" at p[i]; sets i past "]". With c given,
// reports whether c is in the class.
std::optional<bool> Class(std::string_view p, size_t& i, std::optional<char32_t> c) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  int ranges = 0;
  for (;;) {
    // A class needs at least one entry: in "[]" the "]" reaches ClassChar, which rejects it. An
    // unclosed class fails there too, which is what ends the loop.
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    auto lo = ClassChar(p, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      auto h = ClassChar(p, i);
      if (!h) return std::nullopt;
      hi = *h;
    }
    // There is no early exit on a match, as i must end past "]". A reversed range such as "z-a" is
    // accepted and matches nothing.
    if (c && *lo <= *c && *c <= hi) matched = true;
    ++ranges;
  }
  return matched != negated;
}

// Checks the rest of a pattern for syntax only.
bool Valid(std::string_view p, size_t i) {
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (!Class(p, i, std::nullopt)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches a well-formed pattern against a name. Only the last star is
// retried, one character further each time: stars never cross "/", so an
// earlier star cannot help, and the cost stays O(len(p) * len(n)).
bool MatchValid(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      const char t = p[pi];
      if (t == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        starP = pi;
        starN = ni;
        continue;
      }
      size_t nj = ni;
      const char32_t c = NextChar(n, nj);
      bool ok;
      size_t pj = pi + 1;
      if (t == '?') {
        ok = c != U'/';
      } else if (t == '[') {
        // Class runs first since it also moves pj past "]". The "/" test keeps a negated class
        // such as "[^a]" from matching a separator.
        ok = *Class(p, pj, c) && c != U'/';
      } else {
        if (t == '\\') ++pi;
        ok = n[ni] == p[pi];
        pj = pi + 1;
        nj = ni + 1;
      }
      if (ok) {
        pi = pj;
        ni = nj;
        continue;
      }
    }
    // Lets the last star take one more character, unless that is "/". For "*ab" on "aab", "b"
    // fails at index 1, so starN becomes 1 and "ab" then matches from there.
    if (starP == std::string_view::npos || n[starN] == '/') return false;
    NextChar(n, starN);
    ni = starN;
    pi = starP;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

base::Result<bool> Match(std::string_view pattern, std::string_view name) {
  if (!Valid(pattern, 0)) return base::Fail(ErrBadPattern());
  return MatchValid(pattern, name);
}

base::Result<std::vector<std::string>> GlobBelow(std::string_view dir, std::string_view pattern) {
  if (!Valid(pattern, 0)) return base::Fail(ErrBadPattern());
  std::vector<std::string> cur{""};
  if (pattern != ".") {
    size_t i = 0;
    while (i <= pattern.size() && !cur.empty()) {
      size_t j = pattern.find('/', i);
      if (j == std::string_view::npos) j = pattern.size();
      std::string_view el = pattern.substr(i, j - i);
      i = j + 1;
      std::vector<std::string> next;
      for (const auto& p : cur) {
        // A literal element is added without touching the disk; the lstat at the end drops paths
        // that do not exist.
        if (!HasMeta(el)) {
          next.push_back(p.empty() ? std::string(el) : p + "/" + std::string(el));
          continue;
        }
        std::string full = p.empty() ? std::string(dir) : JoinPath(dir, p);
        DIR* d = ::opendir(full.c_str());
        if (d == nullptr) continue;
        std::vector<std::string> names;
        while (dirent* ent = ::readdir(d)) {
          std::string_view nm = ent->d_name;
          if (nm == "." || nm == "..") continue;
          names.emplace_back(nm);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const auto& nm : names) {
          // A valid whole pattern can still split into a bad element: "[a/b]" gives "[a", which
          // fails here once the directory has an entry to match.
          auto m = Match(el, nm);
          if (!m) return base::Fail(m.error());
          if (*m) next.push_back(p.empty() ? nm : p + "/" + nm);
        }
      }
      cur = std::move(next);
    }
  }
  std::vector<std::string> out;
  for (auto& rel : cur) {
    struct stat st;
    std::string full = rel.empty() ? std::string(dir) : JoinPath(dir, rel);
    // Using lstat keeps a link whose target is missing among the results.
    if (::lstat(full.c_str(), &st) == 0) out.push_back(std::move(full));
  }
  return out;
}

}  // namespace quillora::fs
