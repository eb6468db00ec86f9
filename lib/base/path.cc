/*
 * Builds the result in one left-to-right pass over p, copying ordinary elements to out and cutting
 * out back at "..". The dotdot mark stops such a cut from eating the root or ".." elements already
 * kept.
 */
#include "lib/base/path.h"

namespace quillora::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // out[0, dotdot) can't be backtracked: the root or leading ".." elements.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      // For "a/../.." the first ".." cuts "a" to nothing; the second finds nothing to cut, so ".."
      // is written and dotdot becomes 2.
      if (out.size() > dotdot) {
        size_t keep = out.size() - 1;
        while (keep > dotdot && out[keep] != '/') --keep;
        out.resize(keep);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < p.size() && p[i] != '/') out.push_back(p[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace quillora::base
