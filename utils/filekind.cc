/*
 * Sorts file names into display kinds by extension alone; file contents are not looked at. PathExt
 * cuts the extension, Lower folds its case, and GetFileIcon searches the sets that MakeKinds
 * builds once, on first use. The kind names returned there are also the keys of IconTypeValues, so
 * a new kind must be added in both places.
 */
#include "utils/filekind.h"

#include <set>
#include <utility>
#include <vector>

namespace quillora::utils {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 names, pass
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Kinds = std::vector<std::pair<std::string, std::set<std::string, std::less<>>>>;

Kinds MakeKinds() {
  const std::pair<const char*, std::string_view> lists[] = {
      {"archive", "zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz,rar"},
      {"image", "jpg,jpeg,png,ico,webp,exif,tif,psd,svg,bmp,heic,gif,cr2,dng"},
      {"video", "mpeg,mpg,dat,avi,mov,asf,wmv,3gp,mkv,flv,f4v,rmvb,webm,qsv,mp4,m4v"},
      {"music", "mp3,wma,midi,amr,ape,flac,aac,m4a"},
      {"doc", "docx,doc,dotx,dot,rtf,txt,pdf,xml,md,css,js,html,sh,sql,log,go,c,cpp,json,htm,yaml,yml,pptx,xlsx,ppt"},
  };
  Kinds kinds;
  for (auto& [kind, list] : lists) {
    std::set<std::string, std::less<>> exts;
    size_t start = 0;
    // For a list "zip,tar", start goes 0, 4, 8: the last item ends at the list's size 7, and 8
    // ends the loop. The stored ".zip" has its dot so that it compares directly with PathExt's
    // result.
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      exts.insert("." + std::string(list.substr(start, comma - start)));
      start = comma + 1;
    }
    kinds.emplace_back(kind, std::move(exts));
  }
  return kinds;
}

const Kinds& AllKinds() {
  static const Kinds k = MakeKinds();
  return k;
}

}  // namespace

const std::map<std::string, int, std::less<>>& IconTypeValues() {
  static const std::map<std::string, int, std::less<>> m = {
      {"dir", 0}, {"image", 1}, {"video", 2}, {"music", 3}, {"doc", 4}, {"archive", 5}, {"other", 6},
  };
  return m;
}

// The result is a view into path and must not outlive it. "x.tar.gz" gives ".gz".
std::string_view PathExt(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

std::string GetFileIcon(std::string_view path, bool is_dir) {
  if (is_dir) return "dir";
  std::string ext = Lower(PathExt(path));
  for (auto& [kind, exts] : AllKinds()) {
    if (exts.count(ext)) return kind;
  }
  return "other";
}

bool CanImageThumbnail(std::string_view path) {
  std::string ext = Lower(PathExt(path));
  return ext != ".cr2" && ext != ".dng";
}

}  // namespace quillora::utils
