// An in-memory file system that is not local: it stands in for drives and
// remote devices in the copy tests. It computes "md5" and "sha256", may
// offer the server-side copy and move hooks, and lets a test inject
// failures (network errors, "no space left", reads that end early) into
// any of its operations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/netfs/netfs.h"

namespace quillora::tests::memnetfs {

struct Options {
  bool serverCopy = false;  // offer ServerFileCopyFn
  bool serverMove = false;  // offer ServerFileMoveFn and ServerDirMoveFn
  bool local = false;       // claim to be local (IsLocal); ToAbs still fails
  // Uploads and server-side copies fail when the target's folder is
  // missing, as on a share or an SFTP server (the create-parents flag is
  // not honoured).
  bool needsParents = false;
  std::string rootPath;     // only reported by RootPath
};

class MemNetFs final : public netfs::NetFileSystem, public std::enable_shared_from_this<MemNetFs> {
 public:
  static std::shared_ptr<MemNetFs> New(Options o = {});
  explicit MemNetFs(Options o);

  // The tree. Paths are "/"-separated with or without a leading "/";
  // missing parents are made.
  void PutFile(const std::string& path, std::string content, netfs::FileMode mode = 0644,
               base::TimePoint t = base::TimePoint(std::chrono::seconds(1600000000)));
  void PutDir(const std::string& path, netfs::FileMode mode = 0755);
  void PutLink(const std::string& path, const std::string& target);
  std::optional<std::string> Content(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // Every path held, sorted; directories end with "/", links with "@".
  std::vector<std::string> Paths() const;

  // The next `times` calls (-1: all) of op on path fail with err. Ops:
  // "list", "open", "stat", "hash", "upload", "mkdir", "symlink", "remove",
  // "rename", "copy" (the server-side hooks) and "read" (reads of a file
  // opened later, after `after` bytes).
  void Inject(const std::string& op, const std::string& path, base::Error err, int times = -1, int64_t after = 0);
  // Reads of path end (EOF) after n bytes: a source that shrank.
  void ShortRead(const std::string& path, int64_t n);
  // Uploads beyond this many bytes of content in all fail with
  // "write: no space left on device".
  void SetCapacity(int64_t bytes);
  // Called with the cleaned path before every open, outside the lock (a
  // test may hold an open there).
  void SetOpenHook(std::function<void(const std::string& path)> fn);
  // Called with the cleaned path before every folder creation, outside the
  // lock.
  void SetMkdirHook(std::function<void(const std::string& path)> fn);
  // Counters, by op.
  int Calls(const std::string& op) const;

  // NetFileSystem.
  base::Status Close() override { return base::Ok(); }
  base::Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path,
                                const std::string& target) override;
  base::Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                        const netfs::HashType& t) override;
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode mode,
                          base::TimePoint t) override;
  netfs::NetFileFeaturePtr NetFileFeature() override { return feature_; }
  base::Result<netfs::NetFilePtr> Open(const std::string& name) override;
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                                    netfs::FileMode perm) override;
  base::Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) override;
  std::string RootPath() override { return opts_.rootPath; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override;
  base::Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                             netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                             base::Reader& r) override;

  struct Node {
    bool dir = false;
    bool link = false;
    std::string content;  // the link target for a link
    netfs::FileMode mode = 0;
    base::TimePoint time{};
  };

 private:
  struct Fault {
    base::Error err;
    int times;
    int64_t after;
  };
  std::optional<Fault> takeFaultLocked(const std::string& op, const std::string& path);
  void makeParentsLocked(const std::string& p);
  netfs::NetFileInfoPtr infoLocked(const std::string& p, const Node& n) const;
  base::Status serverCopy(const std::string& src, const std::string& dst, bool move);

  const Options opts_;
  netfs::NetFileFeaturePtr feature_;
  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;                     // guarded by mu_; "" is the root
  std::map<std::pair<std::string, std::string>, Fault> faults_;  // guarded by mu_
  std::map<std::string, int64_t> shortReads_;             // guarded by mu_
  std::map<std::string, int> calls_;                      // guarded by mu_
  int64_t capacity_ = -1;                                 // guarded by mu_
  std::function<void(const std::string&)> openHook_;      // guarded by mu_
  std::function<void(const std::string&)> mkdirHook_;     // guarded by mu_
};

// The cleaned form of a path in the tree: no leading or trailing "/".
std::string Clean(const std::string& p);

}  // namespace quillora::tests::memnetfs
