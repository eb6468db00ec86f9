#include "talvorine/lib/model/scan.h"

#include <algorithm>
#include <set>

#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/log.h"

namespace talvorine::model {

namespace {
std::string parentDir(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}
bool wholeFolder(const std::string& p) { return p.empty() || p == "." || p == "/"; }
}  // namespace

std::vector<std::string> unifySubs(std::vector<std::string> dirs,
                                   const std::function<bool(const std::string&)>& exists) {
  if (dirs.empty()) return {};
  // Cleaned before sorting, so that "./a/b" and "a" meet in order and the
  // child is dropped.
  std::vector<std::string> clean;
  clean.reserve(dirs.size());
  for (const auto& d : dirs) {
    if (wholeFolder(d)) return {};
    auto c = fs::Canonicalize(d);
    if (!c) {
      Log().Debugf("Skipping {} for scan: {}", d, c.error().Text());
      continue;
    }
    if (wholeFolder(*c)) return {};
    clean.push_back(std::move(*c));
  }
  std::sort(clean.begin(), clean.end());
  std::vector<std::string> out;
  std::string prev = "./";
  for (auto& sub : clean) {
    if (sub == prev || fs::IsParent(sub, prev)) continue;
    for (std::string parent = parentDir(sub); parent != "." && parent != "/" && !exists(parent);
         parent = parentDir(sub)) {
      sub = parent;
    }
    out.push_back(sub);
    prev = sub;
  }
  // Widening may reach a parent of a path kept earlier, and byte order
  // puts "a-b" between "a" and "a/b": drop every path below a kept one.
  std::sort(out.begin(), out.end());
  std::set<std::string> kept;
  std::vector<std::string> unique;
  for (auto& p : out) {
    bool below = kept.contains(p);
    for (std::string a = parentDir(p); !below && a != "." && a != "/"; a = parentDir(a)) below = kept.contains(a);
    if (below) continue;
    kept.insert(p);
    unique.push_back(std::move(p));
  }
  return unique;
}

}  // namespace talvorine::model
