/*
 * Filters directory listings by hidden-name rules, file type and search text. Both entry points
 * split the filter string once and put each entry through Keep; SearchFilter edits a local listing
 * in place and has extra rules for special files and the cache root, while SearchFilterNetfs
 * leaves its input alone and returns the result.
 */
#include "device/searchfilter.h"

#include <algorithm>
#include <cctype>

#include "easyrsync/gitignore.h"
#include "utils/filekind.h"

namespace quillora::device {
namespace {

// The bin's folder at the top of every root.
constexpr std::string_view kRecycleFolder = ".quillora_recycle";

// The cast matters: std::tolower is undefined for negative values, which a signed char gives for
// bytes above 127.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// An empty needle needs its own answer: on an empty hay std::search returns begin, which equals
// end and would read as no match.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return Lower(a) == Lower(b); });
  return it != hay.end();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

// The "|"-separated filter, its empty elements left out.
std::vector<std::string_view> FilterTypes(std::string_view filter) {
  // The views point into filter, whose text must outlive them. "dir||.jpg" gives "dir" and ".jpg".
  std::vector<std::string_view> out;
  while (!filter.empty()) {
    const size_t k = filter.find('|');
    std::string_view t = filter.substr(0, k);
    if (!t.empty()) out.push_back(t);
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (k == std::string_view::npos) break;
    filter.remove_prefix(k + 1);
  }
  return out;
}

bool TypeMatches(const std::vector<std::string_view>& types, std::string_view name, bool is_dir) {
  if (types.empty()) return true;
  const std::string icon = utils::GetFileIcon(name, is_dir);
  const std::string_view ext = utils::PathExt(name);  // with its "."
  for (std::string_view t : types) {
    // "dir" selects folders only; a file named "a.dir" needs ".dir" in the filter.
    if (t == "dir") {
      if (is_dir) return true;
      continue;
    }
    if (t == icon && !is_dir) return true;
    // An empty extension must stop here, as substr(1) on it would throw. For "a.JPG" both ".jpg"
    // and "jpg" match below.
    if (is_dir || ext.empty()) continue;
    if (t.front() == '.' ? EqualFold(t, ext) : EqualFold(t, ext.substr(1))) return true;
  }
  return false;
}

// The hidden-name and type rules shared by both filters. local: hidden
// files never show and the system's own folders neither.
bool Keep(std::string_view name, bool is_dir, bool show_hidden, bool local,
          const std::vector<std::string_view>& types, std::string_view search) {
  if (!name.empty() && name.front() == '.') {
    if (!show_hidden) return false;
    if (local && !is_dir) return false;
    if (local && (name == easyrsync::kDataDirName || name == kRecycleFolder)) return false;
  }
  return TypeMatches(types, name, is_dir) && ContainsFold(name, search);
}

}  // namespace

void SearchFilter(std::vector<DirEntry>& entries, std::string_view root_name, std::string_view rest,
                  std::string_view search, std::string_view filter, bool show_hidden) {
  const auto types = FilterTypes(filter);
  // "tmp" is hidden only directly under the cache root; with rest "/a" it stays.
  const bool top_of_cache = root_name == "cache" && (rest.empty() || rest == "/");
  std::erase_if(entries, [&](const DirEntry& e) {
    const mode_t m = e.st.st_mode;
    if (S_ISBLK(m) || S_ISCHR(m) || S_ISFIFO(m) || S_ISSOCK(m)) return true;
    if (top_of_cache && e.name == "tmp") return true;
    return !Keep(e.name, S_ISDIR(m), show_hidden, true, types, search);
  });
}

netfs::NetFileInfos SearchFilterNetfs(const netfs::NetFileInfos& entries, std::string_view, std::string_view,
                                      std::string_view search, std::string_view filter, bool show_hidden) {
  const auto types = FilterTypes(filter);
  netfs::NetFileInfos out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    const std::string name = e->Name();
    if (Keep(name, e->IsDir(), show_hidden, false, types, search)) out.push_back(e);
  }
  // Entries are only ever skipped, so equal sizes mean nothing was dropped.
  if (out.size() == entries.size()) return entries;
  return out;
}

}  // namespace quillora::device
