/*
 * Path handling done on text alone, without touching the disk. CleanPath gives the normal form
 * that JoinPath, DirPath and Canonicalize build on. Rooted canonicalises a name first and joins
 * the root afterwards, so a climbing name is refused before the root's own elements could absorb
 * its "..". Unrooted goes the other way by stripping text.
 */
#include "lib/fs/path.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/fs/filesystem.h"

namespace quillora::fs {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." that was kept cannot be cancelled by the next one, so climbs add up: "a/b/../../.."
      // pops b, pops a, then keeps "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirPath(std::string_view p) {
  size_t i = p.rfind('/');
  // The slash stays in the cut, so "/a" gives "/" and not an empty string, which would clean to
  // ".".
  return CleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

base::Result<std::string> Canonicalize(std::string_view name) {
  // Tested on the raw name, because cleaning collapses "//" to "/".
  if (name.starts_with("//")) return base::Fail(ErrNotRelative());
  std::string c = CleanPath(name);
  // After cleaning, climbing elements can only stand at the front: "a/../../x" is now "../x".
  // Testing for "../" lets the plain name "..x" through.
  if (c == ".." || c.starts_with("../")) return base::Fail(ErrNotRelative());
  if (c == "/") return std::string(".");
  if (c.starts_with("/")) c.erase(0, 1);
  return c;
}

base::Result<std::string> ExpandTilde(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("user: unknown home directory: $HOME is not defined");
  if (path == "~") return std::string(home);
  return JoinPath(home, path.substr(2));
}

namespace {
bool IsSpecialRoot(std::string_view root) { return root == "\\"; }
}  // namespace

base::Result<std::string> Rooted(std::string_view name, std::string_view root) {
  if (root.empty()) return base::Fail(ErrFilenameInvalid());
  if (IsSpecialRoot(root)) {
    std::string n(name);
    if (!n.empty() && (n[0] == '/' || n[0] == '\\')) n.erase(0, 1);
    if (n.ends_with(":")) n += '/';
    return n;
  }
  auto c = Canonicalize(name);
  if (!c) return base::Fail(c.error());
  return JoinPath(root, *c);
}

std::string Unrooted(std::string_view path, std::string_view root) {
  if (IsSpecialRoot(root)) return std::string(path);
  if (path.starts_with(root)) path.remove_prefix(root.size());
  // Root "/" has already taken the slash with it; after "/data/r" one is still left.
  if (path.starts_with("/")) path.remove_prefix(1);
  return std::string(path);
}

}  // namespace quillora::fs
