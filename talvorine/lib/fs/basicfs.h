// The rooted operating-system filesystem that every real folder ends in,
// with its built-in inotify watcher used when the host installs no watch
// hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::fs {

// The host's watch hook: (context, absolute watch path ending in "...",
// matcher) -> queues. Set once before any engine starts, never cleared.
using WatchHook = std::function<base::Result<WatchQueues>(const base::ContextPtr&, const std::string&,
                                                          MatcherPtr)>;
void SetWatchHook(WatchHook hook);
// Tests only: removes the hook again.
void ClearWatchHookForTest();

// The root joined with the canonical name; refuses names climbing above it.
base::Result<std::string> Rooted(std::string_view name, std::string_view root);

// The text with the characters glob(3) reads as a pattern ("*", "?", "[",
// "\\") escaped, so that it matches only itself.
std::string EscapeGlob(std::string_view s);

class BasicFilesystem final : public Filesystem {
 public:
  BasicFilesystem(std::string root, std::vector<OptionPtr> options);

  base::Status Chmod(const std::string& name, FileMode mode) override;
  base::Status Chtimes(const std::string& name, base::TimePoint atime, base::TimePoint mtime) override;
  base::Result<FilePtr> Create(const std::string& name) override;
  base::Status CreateSymlink(const std::string& target, const std::string& name) override;
  base::Result<std::vector<std::string>> DirNames(const std::string& name) override;
  base::Result<std::vector<DirEntry>> DirEntries(const std::string& name) override;
  base::Result<std::vector<std::string>> Glob(const std::string& pattern) override;
  base::Status Hide(const std::string& name) override;
  base::Status Lchown(const std::string& name, int uid, int gid) override;
  base::Result<FileInfoPtr> Lstat(const std::string& name) override;
  base::Status Mkdir(const std::string& name, FileMode perm) override;
  base::Status MkdirAll(const std::string& name, FileMode perm) override;
  base::Result<FilePtr> Open(const std::string& name) override;
  base::Result<FilePtr> OpenFile(const std::string& name, int flags, FileMode perm) override;
  std::vector<OptionPtr> Options() override { return options_; }
  base::Result<std::string> ReadSymlink(const std::string& name) override;
  base::Status Remove(const std::string& name) override;
  base::Status RemoveAll(const std::string& name) override;
  base::Status Rename(const std::string& oldname, const std::string& newname) override;
  base::Result<std::vector<std::string>> Roots() override { return std::vector<std::string>{"/"}; }
  bool SameFile(const FileInfoPtr& a, const FileInfoPtr& b) override;
  base::Result<FileInfoPtr> Stat(const std::string& name) override;
  bool SymlinksSupported() override { return true; }
  FilesystemType Type() override { return FilesystemTypeBasic; }
  std::string URI() override { return root_; }
  base::Status Unhide(const std::string& name) override;
  base::Result<Usage> GetUsage(const std::string& name) override;
  base::Status Walk(const std::string&, const WalkFunc&) override { return base::Fail(ErrNotImplemented()); }
  base::Result<WatchQueues> Watch(const std::string& path, MatcherPtr ignore, const base::ContextPtr& ctx,
                                  bool ignore_perms) override;
  FilesystemPtr Underlying() override { return nullptr; }
  WrapperType GetWrapperType() override { return WrapperNone; }

  const std::string& Root() const { return root_; }
  void SetJunctionsAsDirs() { junctions_as_dirs_ = true; }

 private:
  base::Result<std::string> rooted(std::string_view name) const { return Rooted(name, root_); }

  std::string root_;
  bool junctions_as_dirs_ = false;
  std::vector<OptionPtr> options_;
};

std::shared_ptr<BasicFilesystem> NewBasicFilesystem(std::string root, std::vector<OptionPtr> options = {});

// Opens an operating-system file as a File named `name`.
base::Result<FilePtr> OpenOSFile(const std::string& path, const std::string& name, int flags, FileMode perm);

// Watching internals, exposed for tests.
namespace watch {

// One event of the platform facility.
struct PlatformEvent {
  std::string path;  // absolute
  bool created = false, removed = false, renamed = false, modified = false;
};
inline constexpr size_t kBackendCapacity = 500;
using BackendQueue = std::shared_ptr<base::Queue<PlatformEvent>>;

// Folder-relative name of an absolute path below one of the roots, or the
// outside-root error.
base::Result<std::string> UnrootedChecked(const std::string& path, const std::vector<std::string>& roots,
                                          const std::string& fsroot);

// Runs until the context ends or an event lies outside the roots.
void RunLoop(const base::ContextPtr& ctx, const std::string& name, const std::vector<std::string>& roots,
             const std::string& fsroot, const std::string& uri, MatcherPtr ignore, BackendQueue backend,
             EventQueue out, ErrorQueue errs, std::function<void()> stop_backend);

// Joins the tasks of every built-in watch; for shutdown, once all their
// contexts have ended.
void JoinAll();

// A recursive inotify watch of dir; events go into `backend` (dropped when
// full). `filter` (may be empty) skips absolute paths.
class InotifyWatch {
 public:
  static base::Result<std::unique_ptr<InotifyWatch>> Start(const std::string& dir, BackendQueue backend,
                                                           std::function<bool(const std::string&)> filter);
  ~InotifyWatch();
  void Stop();

 private:
  InotifyWatch() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace watch

}  // namespace talvorine::fs
