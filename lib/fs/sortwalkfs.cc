/*
 * Defines one order of paths and walks a tree in it. The walk looks up all entries of a directory,
 * reports them in byte order, and only then descends, so a level is complete before anything
 * deeper appears. PathCompare decides by the same rule, and the two must be changed together.
 */
#include "lib/fs/sortwalkfs.h"

#include <algorithm>

#include "lib/fs/path.h"

namespace quillora::fs {

namespace {
bool IsSkip(const Status& s) { return !s && s.error() == SkipDirectory(); }
}  // namespace

bool PathCompare(std::string_view a, std::string_view b) {
  // string_view compares bytes unsigned, a proper prefix first.
  if (a.empty() || b.empty()) return a < b;
  const bool aAbs = a.front() == '/';
  const bool bAbs = b.front() == '/';
  if (aAbs != bAbs) return bAbs;
  for (;;) {
    const size_t ia = a.find('/');
    const size_t ib = b.find('/');
    const bool aDeeper = ia != std::string_view::npos;
    const bool bDeeper = ib != std::string_view::npos;
    // The side without a further slash belongs to this level and comes first. When both go deeper,
    // whole components are compared: "a/x" precedes "a-b/x" because "a" is a prefix of "a-b",
    // although '-' is a smaller byte than '/'.
    if (aDeeper != bDeeper) return bDeeper;
    if (!aDeeper) return a < b;
    const std::string_view ca = a.substr(0, ia);
    const std::string_view cb = b.substr(0, ib);
    if (ca != cb) return ca < cb;
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

Status sortWalkFilesystem::Walk(std::string_view root, const WalkFunc& fn) {
  const std::string r(root);
  auto info = Lstat(r);
  if (!info) return fn(r, nullptr, info.error());
  if (auto s = fn(r, *info, std::nullopt); !s) {
    if ((*info)->IsDir() && IsSkip(s)) return base::Ok();
    return s;
  }
  if (!(*info)->IsDir()) return base::Ok();
  return walk(r, *info, fn);
}

Status sortWalkFilesystem::walk(const std::string& dir, const FileInfoPtr& info, const WalkFunc& fn) {
  auto names = DirNames(dir);
  if (!names) return fn(dir, info, names.error());
  std::sort(names->begin(), names->end());

  struct Entry {
    std::string path;
    FileInfoPtr info;
    bool skipped = false;
  };
  std::vector<Entry> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) {
    std::string path = JoinPath(dir, name);
    auto ei = Lstat(path);
    if (!ei) return base::Fail(ei.error());
    entries.push_back({std::move(path), std::move(*ei)});
  }
  // Frees the names before the recursion; otherwise each open level would hold them beside its
  // entries.
  names->clear();
  names->shrink_to_fit();

  for (auto& e : entries) {
    if (auto s = fn(e.path, e.info, std::nullopt); !s) {
      if (e.info->IsDir() && IsSkip(s)) {
        e.skipped = true;
        continue;
      }
      return s;
    }
  }
  for (const auto& e : entries) {
    if (!e.info->IsDir() || e.skipped) continue;
    // A skip coming back from below ends only that subdirectory, and its siblings are still
    // walked.
    if (auto s = walk(e.path, e.info, fn); !s && !IsSkip(s)) return s;
  }
  return base::Ok();
}

}  // namespace quillora::fs
