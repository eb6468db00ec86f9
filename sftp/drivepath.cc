#include "sftp/drivepath.h"

namespace quillora::sftp {

const base::Error& ErrOutsideRoot() {
  static const base::Error e("path outside the drive");
  return e;
}

namespace {

// The elements of a slash path with "." and empty ones dropped and ".."
// applied; false when a ".." would climb above the start.
bool CleanElems(std::string_view p, std::vector<std::string_view>& out) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (out.empty()) return false;
      out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.push_back(e);
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

base::Result<std::string> NormalizeDrivePath(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // The first element is the root name; the rest is cleaned below it, and
  // a ".." that would leave the root is refused.
  std::string_view all = joined;
  while (!all.empty() && all.front() == '/') all.remove_prefix(1);
  size_t slash = all.find('/');
  std::string_view below = slash == std::string_view::npos ? std::string_view() : all.substr(slash + 1);
  std::vector<std::string_view> elems;
  if (!CleanElems(below, elems)) return base::Fail(ErrOutsideRoot());
  std::string rest;
  for (auto e : elems) {
    if (!rest.empty()) rest += '/';
    rest += e;
  }
  return rest;
}

base::Result<std::string> NormalizeSharePath(const std::vector<std::string>& parts) {
  std::vector<std::string> slashed = parts;
  for (auto& p : slashed) {
    for (auto& c : p) {
      if (c == '\\') c = '/';
    }
  }
  return NormalizeDrivePath(slashed);
}

std::string JoinTop(std::string_view top, std::string_view rel) {
  if (rel.empty()) return std::string(top);
  if (top.empty()) return std::string(rel);
  std::string out(top);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

size_t SlotOf(std::string_view mapped, size_t slots) {
  uint32_t h = 2166136261u;
  for (unsigned char c : mapped) {
    h ^= c;
    h *= 16777619u;
  }
  return slots == 0 ? 0 : h % slots;
}

std::string ShellQuote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

base::Result<std::string> ParseMd5Output(std::string_view out) {
  size_t sp = out.find(' ');
  std::string_view first = out.substr(0, sp);
  if (first.size() == 32) return std::string(first);
  // GNU md5sum marks a line whose name it had to escape (a newline or a
  // backslash in it) with a leading backslash.
  if (first.size() == 33 && first.front() == '\\') return std::string(first.substr(1));
  return base::Fail(std::string(out));
}

}  // namespace quillora::sftp
