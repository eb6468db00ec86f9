/*
 * Parses ignore patterns into a list and decides from them whether a path is left out of a
 * listing. The constructor cuts the text into patterns in their written order. Match makes a path
 * relative to the top folder, MatchRel asks verdict about the parent folders and then the path
 * itself, and verdict runs the glob matcher from the last pattern back. Matching changes no state,
 * so a finished rule can be shared between readers.
 */
#include "easyrsync/gitignore.h"

namespace quillora::easyrsync {
namespace {

// Trailing slashes go first, so "a/b/" gives "b" and not an empty name.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

// One bracket class at p[0] == '['; the length of the class or 0 when it
// has no closing bracket (then "[" is literal). ok tells whether c matches.
size_t MatchClass(std::string_view p, char c, bool& ok) {
  size_t i = 1;
  bool neg = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    neg = true;
    i++;
  }
  bool hit = false;
  bool first = true;
  // A "]" right after "[" or "[!" is a member, not the end: "[]a]" matches "]" or "a" and has
  // length 4.
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    // A "-" just before the closing bracket makes no range, so "[a-]" matches "a" or "-".
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      if (hi == '\\' && i + 3 < p.size()) {
        hi = p[i + 3];
        i++;
      }
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (u >= static_cast<unsigned char>(lo) && u <= static_cast<unsigned char>(hi)) hit = true;
    i++;
  }
  if (i >= p.size()) return 0;
  // The slash test stands outside the negation; otherwise "[!a]" would match across folders.
  ok = c != '/' && (hit != neg);
  return i + 1;
}

// segStart tells whether t begins a path element; "**" spans folders only there and when it fills
// the whole element.
bool Glob(std::string_view p, std::string_view t, bool segStart) {
  while (!p.empty()) {
    if (p.starts_with("**") && segStart && (p.size() == 2 || p[2] == '/')) {
      if (p.size() == 2) return true;  // "/**" at the end: everything below
      std::string_view rest = p.substr(3);
      for (size_t i = 0; i <= t.size(); i++) {
        if ((i == 0 || t[i - 1] == '/') && Glob(rest, t.substr(i), true)) return true;
      }
      return false;
    }
    char c = p[0];
    if (c == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      for (size_t i = 0; i <= t.size(); i++) {
        if (Glob(p, t.substr(i), i == 0 ? segStart : t[i - 1] == '/')) return true;
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    if (t.empty()) return false;
    if (c == '?') {
      if (t[0] == '/') return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      bool ok = false;
      size_t n = MatchClass(p, t[0], ok);
      if (n == 0) {
        if (t[0] != '[') return false;
        p.remove_prefix(1);
      } else {
        if (!ok) return false;
        p.remove_prefix(n);
      }
    } else {
      if (c == '\\' && p.size() > 1) p.remove_prefix(1);
      if (p[0] != t[0]) return false;
      p.remove_prefix(1);
    }
    segStart = t[0] == '/';
    t.remove_prefix(1);
  }
  return t.empty();
}

}  // namespace

bool IsSidecarName(std::string_view name) { return name.ends_with(".ops") || name.ends_with(".syn"); }

// Only the data folder itself matches, not paths below it, so the caller must not descend into a
// matched folder.
bool zeroIgnore::Match(std::string_view path, bool isDir) const {
  if (isDir) return LastElement(path) == kDataDirName;
  return IsSidecarName(path);
}

IgnoreRulePtr ZeroIgnore() {
  static const IgnoreRulePtr r = std::make_shared<zeroIgnore>();
  return r;
}

bool GlobMatch(std::string_view pattern, std::string_view text) { return Glob(pattern, text, true); }

GitIgnore::GitIgnore(std::string top, std::string_view text) : top_(std::move(top)) {
  while (top_.size() > 1 && top_.back() == '/') top_.pop_back();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ') {
      // An odd count of backslashes escapes the space: one before it keeps it, two are an escaped
      // backslash and the space goes.
      size_t bs = 0;
      for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; i--) bs++;
      if (bs % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Pattern p;
    if (line[0] == '!') {
      p.negate = true;
      line.remove_prefix(1);
    }
    // The trailing slash must go before the anchor test, or "build/" would count as anchored and
    // match at the top only.
    if (!line.empty() && line.back() == '/') {
      p.dirOnly = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // "\#" and "\!" begin a literal pattern; the glob drops the backslash.
    p.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    p.glob = std::string(line);
    patterns_.push_back(std::move(p));
  }
}

int GitIgnore::verdict(std::string_view rel, bool isDir) const {
  // Backwards, so that the first hit is the last matching pattern.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    bool hit = it->anchored ? GlobMatch(it->glob, rel) : GlobMatch(it->glob, LastElement(rel));
    if (hit) return it->negate ? 0 : 1;
  }
  return -1;
}

bool GitIgnore::MatchRel(std::string_view rel, bool isDir) const {
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty() || patterns_.empty()) return false;
  // A path inside an ignored folder is ignored whatever its own patterns say.
  for (size_t s = rel.find('/'); s != std::string_view::npos; s = rel.find('/', s + 1)) {
    if (verdict(rel.substr(0, s), true) == 1) return true;
  }
  return verdict(rel, isDir) == 1;
}

bool GitIgnore::Match(std::string_view path, bool isDir) const {
  if (top_ == "/") return MatchRel(path, isDir);
  // The character after top must be a slash: with top "/a/b", "/a/bc/x" is refused, and so is
  // "/a/b" itself.
  if (!path.starts_with(top_) || path.size() <= top_.size() + 1 || path[top_.size()] != '/') return false;
  return MatchRel(path.substr(top_.size() + 1), isDir);
}

// A "!" pattern re-includes only within its own rule; it can't undo a match by another one.
bool anyIgnore::Match(std::string_view path, bool isDir) const {
  for (const auto& r : rules_) {
    if (r->Match(path, isDir)) return true;
  }
  return false;
}

}  // namespace quillora::easyrsync
