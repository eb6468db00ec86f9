/*
 * Joins several file systems under one virtual root, where the first path component below that
 * root names the member that serves the rest. A path is split into member name and remainder, the
 * member is looked up, and the call goes on with the path still counted from the virtual root.
 * Stat and open of the virtual root and of the members' roots are answered here with read-only
 * directories, whose handles list by calling back into the merged file system. Renames, moves and
 * copies between two members run outside both, on absolute paths or opened parent folders the
 * members supply.
 */
#include "easyrsync/mergedfs.h"

#include "app/api/errors.h"
#include "easyrsync/localfs.h"
#include "easyrsync/wire.h"
#include "lib/fs/beneath.h"
#include "lib/listdrive/copy.h"
#include "lib/netfs/durable.h"

namespace quillora::easyrsync {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

base::Error rootReadonly() { return base::Error("root path is readonly"); }

// Strips all slashes at both ends and keeps the inner ones: "//a/b/" gives "a/b" and "/" gives "".
std::string trimSlashes(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

// Removes one slash at most: "a/" gives "a", "a//" gives "a/" and "/" gives "".
std::string dropOneTrailingSlash(const std::string& p) {
  return p.ends_with('/') ? p.substr(0, p.size() - 1) : p;
}

// The entry of the virtual root (path "") or of a member's root.
class mergeRootInfo final : public netfs::NetFileInfo {
 public:
  explicit mergeRootInfo(std::string path) : path_(std::move(path)) {}
  // Nothing is asked of a member: hash, time and size are fixed values, so this entry can be built
  // from a path alone.
  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return true; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
  base::TimePoint ModTime() const override { return {}; }
  netfs::FileMode Mode() const override { return netfs::kModeDir; }
  std::string Name() const override {
    // The virtual root's path is empty and has no last component, so it gets a fixed name. Other
    // paths give what follows the last slash, as "m" for "x/m".
    if (path_.empty()) return "root";
    auto i = path_.rfind('/');
    return i == std::string::npos ? path_ : path_.substr(i + 1);
  }
  std::string Path() const override { return path_; }
  bool Readonly() const override { return true; }
  int64_t Size() const override { return 0; }

 private:
  std::string path_;
};

class mergeNetFileSystem;

// An open handle on the virtual root or a member's root. It keeps only the path and asks again on
// each listing; reading, seeking and writing fail.
class mergeRoot final : public netfs::WebDavFile {
 public:
  mergeRoot(std::string path, std::shared_ptr<mergeNetFileSystem> mfs) : path_(std::move(path)), mfs_(std::move(mfs)) {}
  Status Close() override { return Ok(); }
  Result<size_t> Read(std::span<char>) override { return Fail(app::api::ErrNotSupported()); }
  Result<int64_t> Seek(int64_t, base::Whence) override { return Fail(app::api::ErrNotSupported()); }
  Result<size_t> Write(std::string_view) override { return Fail("not support"); }
  Result<netfs::NetFileInfos> Readdir(int n) override;
  Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) override;
  Result<netfs::NetFileInfoPtr> Stat() override { return StatCtx(base::Background()); }
  Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override;

 private:
  std::string path_;
  // Keeps the merged file system alive while a handle is open. No ownership cycle arises, as the
  // file system does not keep its handles.
  std::shared_ptr<mergeNetFileSystem> mfs_;
};

// Must be owned by a shared_ptr, because open() calls shared_from_this() to give root handles
// their share.
class mergeNetFileSystem final : public netfs::NetFileSystem,
                                 public netfs::DurableNetFileSystem,
                                 public std::enable_shared_from_this<mergeNetFileSystem> {
 public:
  mergeNetFileSystem(std::string rootPath, std::map<std::string, netfs::NetFileSystemPtr> nfs,
                     netfs::NetFileFeaturePtr feature)
      : rootPath_(std::move(rootPath)), nfs_(std::move(nfs)), feature_(std::move(feature)) {}

  // Closes every member even after one fails and returns the first failure in name order: if b and
  // c of a, b, c fail, the caller gets b's status.
  Status Close() override {
    Status first = Ok();
    for (auto& [name, fs] : nfs_) {
      auto s = fs->Close();
      if (!s && first) first = s;
    }
    return first;
  }
  Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path, const std::string& target) override {
    auto m = member(path);
    if (!m) return Fail(m.error());
    return (*m)->CreateNetSymlink(ctx, path, target);
  }
  Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                  const netfs::HashType& t) override {
    auto m = member(path);
    if (!m) return Fail(m.error());
    return (*m)->HashNetFile(ctx, path, t);
  }
  Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) override {
    std::string trimmed = trimSlashes(path);
    // Both sides are trimmed, so with a root of "/x" the spellings "x", "/x" and "x/" all list the
    // members.
    if (trimmed == trimSlashes(rootPath_)) {
      netfs::NetFileInfos out;
      for (const auto& [name, fs] : nfs_) out.push_back(std::make_shared<mergeRootInfo>(netfs::JoinPath(rootPath_, name)));
      return out;
    }
    auto s = split(trimmed);
    if (!s) return Fail(s.error());
    Log().Debugln("merge opendev p=", trimmed, s->first);
    auto m = find(s->first);
    if (!m) return Fail(m.error());
    // The member gets the trimmed path, while most other calls pass the caller's spelling on. A
    // member's root is forwarded as well, so listing it shows what the member reports.
    return (*m)->ListNetFile(ctx, trimmed);
  }
  Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode mode,
                    base::TimePoint t) override {
    auto m = member(path);
    if (!m) return Fail(m.error());
    return (*m)->MakeNetDir(ctx, path, mode, t);
  }
  netfs::NetFileFeaturePtr NetFileFeature() override { return feature_; }
  Result<netfs::NetFilePtr> Open(const std::string& name) override { return OpenNetFile(base::Background(), name); }
  Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) override {
    // The absent flags make open() use the member's OpenNetFile.
    auto f = open(ctx, path, std::nullopt);
    if (!f) return Fail(f.error());
    return netfs::NetFilePtr(std::move(*f));
  }
  Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                              netfs::FileMode perm) override {
    return open(ctx, path, std::make_pair(flags, perm));
  }
  Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) override {
    auto s = split(path);
    if (!s) return Fail(s.error());
    // An empty remainder covers the virtual root and a member's root. Testing it before find()
    // gives the virtual root the read-only error instead of one about an unknown name.
    if (s->second.empty()) return Fail(rootReadonly());
    auto m = find(s->first);
    if (!m) return Fail(m.error());
    return (*m)->RemoveNetFile(ctx, path);
  }
  Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) override {
    auto o = split(oldPath);
    if (!o) return Fail(o.error());
    auto n = split(newPath);
    if (!n) return Fail(n.error());
    // Neither side may be the virtual root or a member's root.
    if (o->second.empty() || n->second.empty()) return Fail(rootReadonly());
    auto om = find(o->first);
    if (!om) return Fail(om.error());
    auto nm = find(n->first);
    if (!nm) return Fail(nm.error());
    if (o->first == n->first) return (*om)->Rename(ctx, oldPath, newPath);
    // Neither member handles both paths, so each translates its own side. Both translations must
    // succeed before the rename is tried.
    auto oa = (*om)->ToAbs({oldPath});
    if (!oa) return Fail(oa.error());
    auto na = (*nm)->ToAbs({newPath});
    if (!na) return Fail(na.error());
    return listdrive::OsRename(*oa, *na);
  }
  // The durable forms go to the member; between members they work on the
  // members' absolute paths.
  Status InstallNetFile(const base::ContextPtr& ctx, const std::string& tmp, const std::string& path,
                        fs::Replace replace) override {
    // Only path chooses the member; tmp is handed on as given.
    auto m = member(path);
    if (!m) return Fail(m.error());
    // The durable calls are an interface of their own, which a member may lack. The raw pointer is
    // borrowed from m, which holds the member until the call returns.
    auto* d = dynamic_cast<netfs::DurableNetFileSystem*>(m->get());
    if (d == nullptr) return Fail(base::ErrNotSupported());
    return d->InstallNetFile(ctx, tmp, path, replace);
  }
  Status MoveNetFile(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                     fs::Replace replace) override {
    return across(ctx, from, to, replace, true);
  }
  Status CopyNetFile(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                     fs::Replace replace) override {
    return across(ctx, from, to, replace, false);
  }
  Result<fs::BeneathDir> OpenNetParent(const std::string& path, bool makeParents, std::string* last) override {
    auto m = member(path);
    if (!m) return Fail(m.error());
    auto* d = dynamic_cast<netfs::DurableNetFileSystem*>(m->get());
    if (d == nullptr) return Fail(base::ErrNotSupported());
    return d->OpenNetParent(path, makeParents, last);
  }
  std::string RootPath() override { return rootPath_; }
  Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override {
    std::string p = dropOneTrailingSlash(path);
    auto s = split(p);
    if (!s) return Fail(s.error());
    if (s->first.empty()) return netfs::NetFileInfoPtr(std::make_shared<mergeRootInfo>(""));
    auto m = find(s->first);
    if (!m) return Fail(m.error());
    if (s->second.empty()) {
      // The member is not consulted, so its root is reported as a directory whatever state the
      // member is in.
      return netfs::NetFileInfoPtr(std::make_shared<mergeRootInfo>(netfs::JoinPath(rootPath_, s->first)));
    }
    return (*m)->StatNetFile(ctx, p);
  }
  Result<std::string> ToAbs(const std::vector<std::string>& parts) override {
    std::string joined;
    // Puts one slash between parts and none before the first: {"x/m", "f"} becomes "x/m/f".
    // Leading empty parts vanish, so {"", "f"} becomes "f". The member then receives the joined
    // path as a single part.
    for (const auto& p : parts) joined = joined.empty() ? p : joined + "/" + p;
    auto s = split(joined);
    if (!s) return Fail(s.error());
    if (s->second.empty()) return Fail(rootReadonly());
    auto m = find(s->first);
    if (!m) return Fail(m.error());
    return (*m)->ToAbs({joined});
  }
  Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                       netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo, base::Reader& r) override {
    auto m = member(path);
    if (!m) return Fail(m.error());
    return (*m)->UploadNetFile(ctx, path, hasParent, srcFs, srcInfo, r);
  }

  const std::map<std::string, netfs::NetFileSystemPtr>& members() const { return nfs_; }
  const std::string& rootPath() const { return rootPath_; }

 private:
  // Serves both MoveNetFile and CopyNetFile; move only selects the final call. Both paths are
  // checked and both members found before either side is touched.
  Status across(const base::ContextPtr& ctx, const std::string& from, const std::string& to, fs::Replace replace,
                bool move) {
    auto o = split(from);
    if (!o) return Fail(o.error());
    auto n = split(to);
    if (!n) return Fail(n.error());
    if (o->second.empty() || n->second.empty()) return Fail(rootReadonly());
    auto om = find(o->first);
    if (!om) return Fail(om.error());
    auto nm = find(n->first);
    if (!nm) return Fail(nm.error());
    if (o->first == n->first) {
      auto* d = dynamic_cast<netfs::DurableNetFileSystem*>(om->get());
      if (d == nullptr) return Fail(base::ErrNotSupported());
      return move ? d->MoveNetFile(ctx, from, to, replace) : d->CopyNetFile(ctx, from, to, replace);
    }
    // Each side's folder reached from its member's top, as inside one.
    auto* od = dynamic_cast<netfs::DurableNetFileSystem*>(om->get());
    auto* nd = dynamic_cast<netfs::DurableNetFileSystem*>(nm->get());
    if (od == nullptr || nd == nullptr) return Fail(base::ErrNotSupported());
    std::string a, b;
    // makeParents is false for both sides, so neither member is asked to create missing folders.
    // The last path components come back in a and b.
    auto fa = od->OpenNetParent(from, false, &a);
    if (!fa) return Fail(fa.error());
    auto fb = nd->OpenNetParent(to, false, &b);
    if (!fb) return Fail(fb.error());
    // The entries are built from descriptors held by fa and fb, so those two must stay in scope
    // until the move or copy returns.
    const listdrive::Entry src{fa->fd.Get(), a, fa->label};
    const listdrive::Entry dst{fb->fd.Get(), b, fb->label};
    return move ? listdrive::MoveAt(src, dst, replace) : listdrive::CopyAt(src, dst, replace);
  }

  // The member name and the rest below it; ("", "") for the virtual root.
  Result<std::pair<std::string, std::string>> split(const std::string& path) const {
    // Splits at the first slash of the normalized path: "m/a/b" gives ("m", "a/b") and "m" gives
    // ("m", ""). A path that cannot be normalized fails here, before any member is looked up.
    auto rel = NormalizeLocal(rootPath_, path);
    if (!rel) return Fail(rel.error());
    auto i = rel->find('/');
    if (i == std::string::npos) return std::make_pair(*rel, std::string());
    return std::make_pair(rel->substr(0, i), rel->substr(i + 1));
  }
  Result<netfs::NetFileSystemPtr> find(const std::string& name) const {
    auto it = nfs_.find(name);
    if (it == nfs_.end()) return Fail(base::Error("root not found with " + name));
    // Returns a shared pointer of its own, which the caller holds while using the member.
    return it->second;
  }
  // The member of a path that must lie inside one.
  Result<netfs::NetFileSystemPtr> member(const std::string& path) const {
    // The virtual root yields the name "", which is looked up like any other and fails unless a
    // member is called that. A member's own root passes, so callers that refuse it must test the
    // remainder themselves.
    auto s = split(path);
    if (!s) return Fail(s.error());
    return find(s->first);
  }
  Result<netfs::WebDavFilePtr> open(const base::ContextPtr& ctx, const std::string& path,
                                    std::optional<std::pair<int, netfs::FileMode>> webdav) {
    std::string p = dropOneTrailingSlash(path);
    auto s = split(p);
    if (!s) return Fail(s.error());
    // Flags are not examined for either kind of root: opening one for writing succeeds, and the
    // write itself fails.
    if (s->first.empty()) return netfs::WebDavFilePtr(std::make_unique<mergeRoot>(rootPath_, shared_from_this()));
    auto m = find(s->first);
    if (!m) return Fail(m.error());
    if (s->second.empty()) {
      return netfs::WebDavFilePtr(
          std::make_unique<mergeRoot>(netfs::JoinPath(rootPath_, s->first), shared_from_this()));
    }
    if (!webdav) {
      auto f = (*m)->OpenNetFile(ctx, p);
      if (!f) return Fail(f.error());
      // A plain open file answers as a WebDAV file whose writes fail.
      struct readOnly final : netfs::WebDavFile {
        // Takes over the member's handle and forwards everything except Write to it.
        explicit readOnly(netfs::NetFilePtr f) : f(std::move(f)) {}
        Status Close() override { return f->Close(); }
        Result<size_t> Read(std::span<char> b) override { return f->Read(b); }
        Result<int64_t> Seek(int64_t o, base::Whence w) override { return f->Seek(o, w); }
        Result<size_t> Write(std::string_view) override { return Fail("not support"); }
        Result<netfs::NetFileInfos> Readdir(int n) override { return f->Readdir(n); }
        Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& c) override { return f->ReaddirCtx(c); }
        Result<netfs::NetFileInfoPtr> Stat() override { return f->Stat(); }
        Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr& c) override { return f->StatCtx(c); }
        netfs::NetFilePtr f;
      };
      return netfs::WebDavFilePtr(std::make_unique<readOnly>(std::move(*f)));
    }
    Log().Debugln("merge opendev p=", p);
    return (*m)->OpenWebDavFile(ctx, p, webdav->first, webdav->second);
  }

  // These three are fixed at construction, so lookups read them without a lock.
  const std::string rootPath_;
  const std::map<std::string, netfs::NetFileSystemPtr> nfs_;
  const netfs::NetFileFeaturePtr feature_;
};

// Fetches the whole listing and then cuts it to n entries; zero or a negative n keeps them all. No
// position is remembered, so the next call starts from the first entry again.
Result<netfs::NetFileInfos> mergeRoot::Readdir(int n) {
  auto all = ReaddirCtx(base::Background());
  if (all && n > 0 && all->size() > static_cast<size_t>(n)) all->resize(n);
  return all;
}

// For the virtual root this lists the member names; for a member's root, ListNetFile passes the
// request to that member.
Result<netfs::NetFileInfos> mergeRoot::ReaddirCtx(const base::ContextPtr& ctx) { return mfs_->ListNetFile(ctx, path_); }

Result<netfs::NetFileInfoPtr> mergeRoot::StatCtx(const base::ContextPtr&) {
  // Handles on the virtual root are created with exactly rootPath_, so comparing strings is
  // enough. The empty path makes the entry equal to the one StatNetFile gives.
  if (path_ == mfs_->rootPath()) return netfs::NetFileInfoPtr(std::make_shared<mergeRootInfo>(""));
  return netfs::NetFileInfoPtr(std::make_shared<mergeRootInfo>(path_));
}

}  // namespace

// Refuses an empty set, a member rooted elsewhere, or differing features. A refusal returns
// without calling Close on the members.
Result<netfs::NetFileSystemPtr> NewMergeNetFileSystem(std::string rootPath,
                                                      std::map<std::string, netfs::NetFileSystemPtr> members) {
  if (members.empty()) return Fail("the nfs is empty");
  netfs::NetFileFeaturePtr feature;
  for (const auto& [name, fs] : members) {
    // Members receive paths that still include the virtual root and their own name, so each must
    // be rooted at exactly that place. Otherwise it would resolve those paths against another
    // base.
    if (fs->RootPath() != netfs::JoinPath(rootPath, name)) return Fail("root path not match");
    auto f = fs->NetFileFeature();
    // The first non-null feature in name order becomes the reference, and later ones must be the
    // same object, not merely equal in content. The merged file system has a single feature to
    // report for all its members.
    if (!feature) {
      feature = f;
    } else if (f != feature) {
      Log().Warnln("feature=", static_cast<const void*>(feature.get()), "other=", static_cast<const void*>(f.get()));
      return Fail("net feature not the same");
    }
  }
  return netfs::NetFileSystemPtr(
      std::make_shared<mergeNetFileSystem>(std::move(rootPath), std::move(members), std::move(feature)));
}

}  // namespace quillora::easyrsync
