/*
 * A depth-first walk built on the wrapped file system's Lstat and DirNames. Each entry is reported
 * before its children, and the status fn returns decides whether the walk descends, leaves a
 * directory or ends.
 */
#include "lib/fs/walkfs.h"

#include "lib/fs/path.h"

namespace quillora::fs {

namespace {
bool IsSkip(const Status& s) { return !s && s.error() == SkipDirectory(); }
}  // namespace

FilesystemPtr NewWalkFilesystem(FilesystemPtr fs) { return std::make_shared<walkFilesystem>(std::move(fs)); }

Status walkFilesystem::Walk(std::string_view root, const WalkFunc& fn) {
  auto info = Lstat(root);
  if (!info) return fn(std::string(root), nullptr, info.error());
  return walk(root, *info, fn);
}

Status walkFilesystem::walk(std::string_view p, const FileInfoPtr& info, const WalkFunc& fn) {
  auto canon = Canonicalize(p);
  if (!canon) return base::Fail(canon.error());
  const std::string& path = *canon;

  if (auto r = fn(path, info, std::nullopt); !r) {
    if (info->IsDir() && IsSkip(r)) return base::Ok();
    return r;
  }
  // "." is listed even when it is no directory (a link to one, say).
  if (!info->IsDir() && path != ".") return base::Ok();

  auto names = DirNames(path);
  if (!names) return fn(path, info, names.error());

  for (const auto& name : *names) {
    std::string child = JoinPath(path, name);
    auto ci = Lstat(child);
    if (!ci) {
      if (auto r = fn(child, nullptr, ci.error()); !r && !IsSkip(r)) return r;
      continue;
    }
    // A skip from a file is returned here and so ends this directory's loop. One level up the
    // child is a directory, so the skip stops there; from a file directly in the root it reaches
    // the caller of Walk.
    if (auto r = walk(child, *ci, fn); !r && (!(*ci)->IsDir() || !IsSkip(r))) return r;
  }
  return base::Ok();
}

}  // namespace quillora::fs
