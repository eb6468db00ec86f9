// A small in-memory tree for walk tests: Lstat and DirNames over a map of
// paths, with failures that a test can plant.
#pragma once

#include <map>
#include <set>
#include <string>

#include "lib/fs/basicfs.h"
#include "lib/fs/passthroughfs.h"
#include "lib/fs/path.h"

namespace quillora::fs::testing {

// Metadata for one tree entry: just the name and the directory flag vary, and the other answers
// are fixed or follow from the flag.
class TreeInfo final : public FileInfo {
 public:
  TreeInfo(std::string name, bool dir) : name_(std::move(name)), dir_(dir) {}
  int64_t Group() const override { return -1; }
  bool IsDir() const override { return dir_; }
  bool IsRegular() const override { return !dir_; }
  bool IsSymlink() const override { return false; }
  base::TimePoint ModTime() const override { return {}; }
  FileMode Mode() const override { return dir_ ? ModeDir | 0755 : 0644; }
  std::string Name() const override { return name_; }
  int64_t Owner() const override { return -1; }
  int64_t Size() const override { return 0; }

 private:
  std::string name_;
  bool dir_;
};

// Paths are canonical ("." is the root); directories hold their children
// in insertion order, so DirNames is unsorted unless the test sorts.
class TreeFs final : public PassthroughFilesystem {
 public:
  TreeFs() : PassthroughFilesystem(std::make_shared<BasicFilesystem>("/nonexistent-tree-root")) {
    // Creates the root's empty entry, so "." can be looked up and listed before anything is added.
    dirs_["."];
  }
  void AddDir(const std::string& p) {
    Link(p);
    dirs_[p];
  }
  void AddFile(const std::string& p) {
    Link(p);
    files_.insert(p);
  }
  void FailLstat(const std::string& p) { failLstat_.insert(p); }
  void FailDirNames(const std::string& p) { failList_.insert(p); }

  Result<FileInfoPtr> Lstat(std::string_view name) override {
    std::string p = Key(name);
    // Planted failures come first, so they also work for a path that was never added.
    if (failLstat_.count(p)) return base::Fail(base::ErrnoError("lstat " + p, EACCES));
    if (dirs_.count(p)) return FileInfoPtr(std::make_shared<TreeInfo>(BasePath(p), true));
    if (files_.count(p)) return FileInfoPtr(std::make_shared<TreeInfo>(BasePath(p), false));
    return base::Fail(base::ErrnoError("lstat " + p, ENOENT));
  }
  Result<std::vector<std::string>> DirNames(std::string_view name) override {
    std::string p = Key(name);
    if (failList_.count(p)) return base::Fail(base::ErrnoError("open " + p, EACCES));
    auto it = dirs_.find(p);
    // Files and unknown paths both end here, as just directories have a key in dirs_.
    if (it == dirs_.end()) return base::Fail(base::ErrnoError("open " + p, ENOTDIR));
    return it->second;
  }

 private:
  // Lookups are canonicalized here, but the Add and Fail methods store p as given, so tests must
  // pass those canonical paths.
  static std::string Key(std::string_view name) { return *Canonicalize(name); }
  // Creates a missing parent's entry but does not list that parent in its own parent: after
  // AddFile("a/b") alone, Lstat finds "a" while DirNames(".") omits it. Add each directory too,
  // and just once, as a repeat is listed twice.
  void Link(const std::string& p) { dirs_[DirPath(p)].push_back(BasePath(p)); }

  std::map<std::string, std::vector<std::string>> dirs_;
  std::set<std::string> files_, failLstat_, failList_;
};

}  // namespace quillora::fs::testing
