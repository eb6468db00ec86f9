/*
 * Serves one opened remote of the storage layer as a file system. Each path is first turned into a
 * cleaned layer path by ToAbs and then looked up as an object; only when the layer reports no such
 * object is it tried as a directory. Directories are recognized through listings, which leave what
 * they find in a short-lived cache shared by the drive's methods. Handles returned by the open
 * calls keep the layer or the whole drive alive, and objects are read by ranges. What the layer
 * cannot do, judged by its abilities, ends in a not-supported error.
 */
#include "clouddrive/clouddrive.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "lib/netfs/remotefile.h"

namespace quillora::clouddrive {

namespace {

const base::Error& errAlreadyDie() {
  static const base::Error e("already die");
  return e;
}

base::Error notSupported() { return api::ErrNotSupported(); }

// Separates "no object here", after which the path may still be a directory, from real failures,
// which callers must return at once.
bool notAnObject(const base::Error& e) { return e.Is(objstore::ErrObjectNotFound()); }

// Cleans a path inside the drive: "." and empty elements dropped, ".."
// taking one element back. Climbing above the root is refused.
base::Result<std::string> cleanInside(std::string_view p) {
  // The elements are views into p, so they are joined into an owned string before returning.
  std::vector<std::string_view> parts;
  size_t s = 0;
  // The bound is inclusive so that the last element is handled too; a trailing slash only yields
  // an empty element, which is dropped. "/a/./b/../c" becomes "a/c".
  while (s <= p.size()) {
    size_t e = p.find('/', s);
    if (e == std::string_view::npos) e = p.size();
    std::string_view el = p.substr(s, e - s);
    if (el == "..") {
      // Refusing here, rather than ignoring the step, makes "a/../../b" an error instead of
      // silently naming "b".
      if (parts.empty()) return base::Fail("path leaves the drive: " + std::string(p));
      parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    s = e + 1;
  }
  std::string out;
  for (auto el : parts) {
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

std::string lastElem(std::string_view p) {
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Trailing slashes go first, so "a/b/" gives "a" just as "a/b" does. A single element such as "a"
// gives "", the top.
std::string parentOf(std::string_view p) {
  while (p.ends_with("/")) p.remove_suffix(1);
  size_t s = p.rfind('/');
  if (s == std::string_view::npos) return "";
  return std::string(p.substr(0, s));
}

// An entry of a drive: an object or a directory of the layer.
class cloudFileInfo final : public netfs::NetFileInfo {
 public:
  cloudFileInfo(std::string top, std::string rootPath, std::string relPath, base::TimePoint modTime, int64_t size,
                bool isDir)
      : top_(std::move(top)),
        rootPath_(std::move(rootPath)),
        relPath_(std::move(relPath)),
        modTime_(modTime),
        size_(isDir ? 0 : size),
        isDir_(isDir) {}
  // An empty hash means unknown; the hash callback built in UploadNetFile then turns to
  // HashNetFile of the source.
  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return isDir_; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
  base::TimePoint ModTime() const override { return modTime_; }
  // Directories carry the directory bit, as everywhere else in the system.
  netfs::FileMode Mode() const override { return isDir_ ? (netfs::kModeDir | 0777u) : 0777u; }
  // The drive's root has an empty relative path and therefore no last element, so it gets a fixed
  // name.
  std::string Name() const override { return relPath_.empty() ? "abs" : lastElem(relPath_); }
  std::string Path() const override { return netfs::JoinPath(rootPath_, relPath_); }
  bool Readonly() const override { return false; }
  int64_t Size() const override { return size_; }
  const std::string& relPath() const { return relPath_; }

 private:
  std::string top_, rootPath_, relPath_;
  base::TimePoint modTime_;
  int64_t size_;
  bool isDir_;
};

// An open directory. It shares ownership of the drive, so listing still works after the opener has
// let go of its own pointer; byte reads and seeks are refused.
class cloudNetDir final : public netfs::NetFile {
 public:
  cloudNetDir(std::shared_ptr<cloudFileInfo> fi, std::shared_ptr<CloudNetFileSystem> fs)
      : fi_(std::move(fi)), fs_(std::move(fs)) {}
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(notSupported()); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(notSupported()); }
  base::Status Close() override { return base::Ok(); }
  // Keeps no position: each call lists afresh and returns entries from the first one on. A
  // negative n, or one not below the count, returns the whole list, while 0 returns none.
  base::Result<netfs::NetFileInfos> Readdir(int n) override {
    auto all = ReaddirCtx(base::Background());
    if (!all) return all;
    if (n < 0 || static_cast<size_t>(n) >= all->size()) return all;
    all->resize(static_cast<size_t>(n));
    return all;
  }
  base::Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) override {
    return fs_->ListNetFile(ctx, netfs::JoinPath(fs_->RootPath(), fi_->relPath()));
  }
  // Answers with the entry built when the directory was opened, without asking the layer again.
  base::Result<netfs::NetFileInfoPtr> Stat() override { return netfs::NetFileInfoPtr(fi_); }
  base::Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override { return netfs::NetFileInfoPtr(fi_); }

 private:
  std::shared_ptr<cloudFileInfo> fi_;
  std::shared_ptr<CloudNetFileSystem> fs_;
};

// Reads of one object by byte ranges.
class objectRanges final : public netfs::RangeOpener {
 public:
  objectRanges(objstore::FsPtr layer, objstore::Entry obj) : layer_(std::move(layer)), obj_(std::move(obj)) {}
  base::Result<netfs::ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, int64_t offset, int64_t length) override {
    return layer_->Open(ctx, obj_, offset, length);
  }

 private:
  objstore::FsPtr layer_;
  objstore::Entry obj_;
};

// An open object. Reads and seeks go to a remote file that fetches ranges through objectRanges,
// while the entry kept beside it answers Stat with the size and time known at opening.
class cloudNetFile final : public netfs::NetFile {
 public:
  cloudNetFile(objstore::FsPtr layer, objstore::Entry obj, std::string top, std::string rootPath)
      : obj_(obj),
        top_(std::move(top)),
        rootPath_(std::move(rootPath)),
        f_(std::make_shared<objectRanges>(std::move(layer), std::move(obj)), obj_.size) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, w); }
  base::Status Close() override { return f_.Close(); }
  base::Result<netfs::NetFileInfos> Readdir(int) override { return base::Fail(notSupported()); }
  base::Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr&) override { return base::Fail(notSupported()); }
  base::Result<netfs::NetFileInfoPtr> Stat() override { return StatCtx(base::Background()); }
  base::Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override {
    return netfs::NetFileInfoPtr(std::make_shared<cloudFileInfo>(top_, rootPath_, obj_.path, obj_.modTime, obj_.size, false));
  }

 private:
  // Must stay declared before f_: members are initialized in this order, and f_ takes its size
  // from obj_ because the constructor's own obj is moved away in the same expression.
  objstore::Entry obj_;
  std::string top_, rootPath_;
  netfs::RemoteFile f_;
};

// Gives null for a file system of another type. The feature functions below receive the general
// interface and answer that null with not supported or an empty result.
CloudNetFileSystem* asCloud(netfs::NetFileSystem& fs) { return dynamic_cast<CloudNetFileSystem*>(&fs); }

// Copies within the remote, so no data passes through this process. Both paths are resolved
// against the same drive, and the ability is checked before the layer is asked for the source
// object.
base::Status serverFileCopy(const base::ContextPtr& ctx, netfs::NetFileSystem& nfs, const std::string& from,
                            const std::string& to) {
  auto* fs = asCloud(nfs);
  if (!fs) return base::Fail(notSupported());
  auto src = fs->ToAbs({from});
  auto dst = fs->ToAbs({to});
  if (!src) return base::Fail(src.error());
  if (!dst) return base::Fail(dst.error());
  if (!fs->layer().Abilities().copy) return base::Fail(notSupported());
  auto obj = fs->layer().NewObject(ctx, *src);
  if (!obj) return base::Fail(obj.error());
  auto r = fs->layer().Copy(ctx, *obj, *dst);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Follows the same steps as serverFileCopy but depends on the move ability, which a layer may lack
// even when it can copy.
base::Status serverFileMove(const base::ContextPtr& ctx, netfs::NetFileSystem& nfs, const std::string& from,
                            const std::string& to) {
  auto* fs = asCloud(nfs);
  if (!fs) return base::Fail(notSupported());
  auto src = fs->ToAbs({from});
  auto dst = fs->ToAbs({to});
  if (!src) return base::Fail(src.error());
  if (!dst) return base::Fail(dst.error());
  if (!fs->layer().Abilities().move) return base::Fail(notSupported());
  auto obj = fs->layer().NewObject(ctx, *src);
  if (!obj) return base::Fail(obj.error());
  auto r = fs->layer().Move(ctx, *obj, *dst);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Hands both layer paths straight to the layer without looking up the source, so a missing source
// shows up as DirMove's own result.
base::Status serverDirMove(const base::ContextPtr& ctx, netfs::NetFileSystem& nfs, const std::string& from,
                           const std::string& to) {
  auto* fs = asCloud(nfs);
  if (!fs || !fs->layer().Abilities().dirMove) return base::Fail(notSupported());
  auto src = fs->ToAbs({from});
  auto dst = fs->ToAbs({to});
  if (!src) return base::Fail(src.error());
  if (!dst) return base::Fail(dst.error());
  return fs->layer().DirMove(ctx, *src, *dst);
}

// The signature has no room for an error, so a foreign file system, a failed lookup and a layer
// without MIME types all give "".
std::string s3MimeType(const base::ContextPtr& ctx, netfs::NetFileSystem& nfs, const std::string& path) {
  auto* fs = asCloud(nfs);
  if (!fs) return "";
  auto obj = fs->lookup(ctx, path);
  if (!obj || !fs->layer().Abilities().mimeType) return "";
  return obj->mimeType;
}

// The two feature sets are built once, on first use, and shared by all drives, so they must not be
// changed afterwards. S3 offers MD5, MIME types and server copy; WebDAV offers renaming and server
// copy and moves, but no hashes.
netfs::NetFileFeaturePtr featureOf(Kind k) {
  static const netfs::NetFileFeaturePtr s3 = [] {
    auto f = std::make_shared<netfs::NetFileFeature>();
    f->Hashes = {netfs::kHashMD5};
    f->MimeTypeFn = s3MimeType;
    f->ServerFileCopyFn = serverFileCopy;
    return f;
  }();
  static const netfs::NetFileFeaturePtr dav = [] {
    auto f = std::make_shared<netfs::NetFileFeature>();
    f->RenameSupported = true;
    f->ServerFileCopyFn = serverFileCopy;
    f->ServerFileMoveFn = serverFileMove;
    f->ServerDirMoveFn = serverDirMove;
    return f;
  }();
  return k == Kind::kS3 ? s3 : dav;
}

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required because
// OpenNetFile calls shared_from_this.
std::shared_ptr<CloudNetFileSystem> CloudNetFileSystem::New(Options o, objstore::FsPtr layer) {
  return std::shared_ptr<CloudNetFileSystem>(new CloudNetFileSystem(std::move(o), std::move(layer)));
}

CloudNetFileSystem::CloudNetFileSystem(Options o, objstore::FsPtr layer)
    : o_(std::move(o)),
      layer_(std::move(layer)),
      dirCache_(std::make_unique<ttlcache::Cache<base::TimePoint>>()),
      die_(std::make_shared<base::StopSignal>()) {
  dirCache_->SetTTL(kDirCacheTTL);
}

// Also stops the cache of a drive that was never closed. A destructor has nobody to report to, so
// the result is dropped.
CloudNetFileSystem::~CloudNetFileSystem() { (void)dirCache_->Stop(); }

// Raises the signal that DieChannel hands out, then stops the directory cache. The layer itself is
// not closed here.
base::Status CloudNetFileSystem::Close() {
  {
    // Check and close form one step under the lock, so of two concurrent callers exactly one goes
    // on and the other gets the error.
    std::lock_guard lk(dieMu_);
    if (die_->Closed()) return base::Fail(errAlreadyDie());
    die_->Close();
  }
  return dirCache_->Stop();
}

base::Status CloudNetFileSystem::CreateNetSymlink(const base::ContextPtr&, const std::string&, const std::string&) {
  return base::Fail(notSupported());
}

// Turns a drive path into a layer path. With rootPath "drive" and top "bucket", "drive/a/../b"
// loses "drive", is cleaned to "b" and becomes "bucket/b". Paths must begin with the root's name,
// because the cut goes by its length.
base::Result<std::string> CloudNetFileSystem::ToAbs(const std::vector<std::string>& parts) {
  std::string joined;
  for (auto& p : parts) {
    if (p.empty()) continue;
    // A slash is added only when neither side brings one; a doubled slash does no harm, since
    // cleaning drops empty elements.
    if (!joined.empty() && !joined.ends_with("/") && !p.starts_with("/")) joined += '/';
    joined += p;
  }
  std::string_view v = joined;
  if (v.starts_with("/")) v.remove_prefix(1);
  if (v.size() < o_.rootPath.size()) return base::Fail("path outside the drive: " + joined);
  v.remove_prefix(o_.rootPath.size());
  auto inside = cleanInside(v);
  if (!inside) return base::Fail(inside.error());
  if (o_.top.empty()) return *inside;
  // The root comes out as exactly top, without a trailing slash; callers rely on this when they
  // compare the result with o_.top.
  if (inside->empty()) return o_.top;
  return o_.top + "/" + *inside;
}

base::Result<std::string> CloudNetFileSystem::toAbsPath(std::string_view explorerPath) {
  auto s = api::SplitDeviceRoot(explorerPath);
  if (!s) return base::Fail(s.error());
  // A drive answers only for its own device, so an explorer path of another device is refused
  // before its root is looked at.
  if (s->device_id != o_.userDev.DeviceId) return base::Fail(api::ErrDeviceNotMatched());
  if (s->root.empty() || s->root == "/") return base::Fail(notSupported());
  return s->root + s->rest;
}

base::Result<objstore::Entry> CloudNetFileSystem::lookup(const base::ContextPtr& ctx, const std::string& drivePath) {
  auto abs = ToAbs({drivePath});
  if (!abs) return base::Fail(abs.error());
  return layer_->NewObject(ctx, *abs);
}

base::Result<netfs::NetFileInfos> CloudNetFileSystem::ListNetFile(const base::ContextPtr& ctx, const std::string& path) {
  auto abs = ToAbs({path});
  if (!abs) return base::Fail(abs.error());
  auto entries = layer_->List(ctx, *abs);
  if (!entries) return base::Fail(entries.error());
  netfs::NetFileInfos out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    // recognizeDir depends on this side effect: a listing is what makes the directories in it
    // known, under their layer paths.
    if (e.isDir) dirCache_->Set(e.path, e.modTime);
    out.push_back(std::make_shared<cloudFileInfo>(o_.top, o_.rootPath, e.path, e.modTime, e.size, e.isDir));
  }
  return out;
}

// The object lookup does not report directories, so this one proves them by listing. For
// "drive/a/b" not in the cache, it lists that path, then "drive/a", whose entry for "a/b" lands in
// the cache and is read back with its time. A failed listing counts as no directory, and callers
// then return the error of their object lookup.
std::optional<base::TimePoint> CloudNetFileSystem::recognizeDir(const base::ContextPtr& ctx, const std::string& abs,
                                                                const std::string& path) {
  if (auto t = dirCache_->Get(abs)) return t;
  if (!ListNetFile(ctx, path)) return std::nullopt;
  if (!ListNetFile(ctx, parentOf(path))) return std::nullopt;
  return dirCache_->Get(abs);
}

// The mode and the time are ignored; the layer receives only the path.
base::Status CloudNetFileSystem::MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode,
                                            base::TimePoint) {
  auto abs = ToAbs({path});
  if (!abs) return base::Fail(abs.error());
  return layer_->Mkdir(ctx, *abs);
}

netfs::NetFileFeaturePtr CloudNetFileSystem::NetFileFeature() { return featureOf(o_.kind); }

base::Result<netfs::NetFilePtr> CloudNetFileSystem::Open(const std::string& name) {
  auto p = toAbsPath(name);
  if (!p) return base::Fail(p.error());
  auto f = OpenNetFile(base::Background(), *p);
  // Callers of this entry point can test for ErrNotExist; the original text is kept. OpenNetFile
  // returns the layer's error unchanged.
  if (!f && notAnObject(f.error())) return base::Fail(base::Error(f.error().Text(), base::ErrNotExist()));
  return f;
}

base::Result<netfs::NetFilePtr> CloudNetFileSystem::OpenNetFile(const base::ContextPtr& ctx, const std::string& path) {
  auto abs = ToAbs({path});
  if (!abs) return base::Fail(abs.error());
  auto self = shared_from_this();
  // The root has no parent listing that could prove it, so it is answered without asking the layer
  // and carries a zero time.
  if (*abs == o_.top) {
    return netfs::NetFilePtr(std::make_unique<cloudNetDir>(
        std::make_shared<cloudFileInfo>(o_.top, o_.rootPath, "", base::TimePoint{}, 0, true), self));
  }
  auto obj = layer_->NewObject(ctx, *abs);
  if (obj) return netfs::NetFilePtr(std::make_unique<cloudNetFile>(layer_, *obj, o_.top, o_.rootPath));
  // Only a missing object leads on to the directory check; any other failure would otherwise be
  // reported as a path that does not exist.
  if (!notAnObject(obj.error())) return base::Fail(obj.error());
  auto t = recognizeDir(ctx, *abs, path);
  if (!t) return base::Fail(obj.error());
  return netfs::NetFilePtr(
      std::make_unique<cloudNetDir>(std::make_shared<cloudFileInfo>(o_.top, o_.rootPath, *abs, *t, 0, true), self));
}

base::Result<netfs::WebDavFilePtr> CloudNetFileSystem::OpenWebDavFile(const base::ContextPtr&, const std::string&, int,
                                                                      netfs::FileMode) {
  return base::Fail(notSupported());
}

// Decides in the same order as OpenNetFile: root, object, directory. A directory not in the cache
// costs one object lookup and two listings.
base::Result<netfs::NetFileInfoPtr> CloudNetFileSystem::StatNetFile(const base::ContextPtr& ctx, const std::string& path) {
  auto abs = ToAbs({path});
  if (!abs) return base::Fail(abs.error());
  if (*abs == o_.top) {
    return netfs::NetFileInfoPtr(std::make_shared<cloudFileInfo>(o_.top, o_.rootPath, "", base::TimePoint{}, 0, true));
  }
  auto obj = layer_->NewObject(ctx, *abs);
  if (obj) {
    return netfs::NetFileInfoPtr(
        std::make_shared<cloudFileInfo>(o_.top, o_.rootPath, *abs, obj->modTime, obj->size, false));
  }
  if (!notAnObject(obj.error())) return base::Fail(obj.error());
  auto t = recognizeDir(ctx, *abs, path);
  if (!t) return base::Fail(obj.error());
  return netfs::NetFileInfoPtr(std::make_shared<cloudFileInfo>(o_.top, o_.rootPath, *abs, *t, 0, true));
}

base::Result<std::string> CloudNetFileSystem::HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                                          const netfs::HashType& t) {
  objstore::HashKind kind;
  if (t == netfs::kHashMD5) {
    kind = objstore::HashKind::kMD5;
  } else if (t == netfs::kHashSHA1) {
    kind = objstore::HashKind::kSHA1;
  } else {
    // Other hash types are refused before the lookup, so they cost no request.
    return base::Fail(notSupported());
  }
  auto obj = lookup(ctx, path);
  if (!obj) return base::Fail(obj.error());
  return layer_->Hash(ctx, *obj, kind);
}

// Removes an object, or a directory with the layer's purge. Without purge, only empty folders
// below the directory go: Rmdirs leaves objects and the directory itself in place.
base::Status CloudNetFileSystem::RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) {
  auto abs = ToAbs({path});
  if (!abs) return base::Fail(abs.error());
  if (*abs == o_.top) return base::Fail("cannot delete root dir");
  auto obj = layer_->NewObject(ctx, *abs);
  if (obj) return layer_->Remove(ctx, *obj);
  if (!notAnObject(obj.error())) return base::Fail(obj.error());
  if (!recognizeDir(ctx, *abs, path)) return base::Fail(obj.error());
  if (layer_->Abilities().purge) {
    // Forgotten first, or recognizeDir would go on reporting the purged directory from the cache
    // until the entry expires.
    dirCache_->Remove(*abs);
    return layer_->Purge(ctx, *abs);
  }
  return Rmdirs(ctx, *abs);
}

base::Status CloudNetFileSystem::Rmdirs(const base::ContextPtr& ctx, const std::string& dir) {
  std::map<std::string, bool> empty;  // directory -> holds no object
  // Marking dir as not empty does two jobs: it keeps dir itself out of the removal and ends the
  // climb from objects below it.
  empty[dir] = false;
  auto walked = objstore::Walk(ctx, *layer_, dir,
                               [&](const std::string&, const std::vector<objstore::Entry>& entries,
                                   const std::optional<base::Error>& err) -> base::Status {
                                 // An unreadable folder might hold objects, so any walk error
                                 // gives up before a single folder is removed.
                                 if (err) return base::Fail(*err);
                                 for (auto& e : entries) {
                                   if (e.isDir) {
                                     // Does not overwrite: a folder already marked as holding an
                                     // object stays marked, whatever order the walk reports things
                                     // in.
                                     empty.try_emplace(e.path, true);
                                     continue;
                                   }
                                   // Marks all folders above an object as in use. For "d/a/b/f"
                                   // these are "d/a/b" and "d/a", and the climb ends at "d"; an
                                   // untouched "d/c" stays empty. Stopping at a marked folder is
                                   // enough, because its ancestors up to dir were marked along
                                   // with it.
                                   for (std::string p = parentOf(e.path);; p = parentOf(p)) {
                                     auto it = empty.find(p);
                                     if (it != empty.end() && !it->second) break;
                                     empty[p] = false;
                                     // The parent of "" is "" again, so without this exit the
                                     // climb would not end.
                                     if (p.empty()) break;
                                   }
                                 }
                                 return base::Ok();
                               });
  if (!walked) return base::Fail(base::Wrap("failed to rmdirs", walked.error()));
  std::vector<std::string> dirs;
  for (auto& [p, isEmpty] : empty) {
    if (isEmpty) dirs.push_back(p);
  }
  std::sort(dirs.begin(), dirs.end());
  // A parent's path is a prefix of its children's and sorts before them, so going backwards
  // removes "d/c/x" before "d/c".
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    dirCache_->Remove(*it);
    // The first failure ends the run; folders removed before it stay removed.
    if (auto st = layer_->Rmdir(ctx, *it); !st) return st;
  }
  return base::Ok();
}

// Objects and directories need different abilities, so the source is first identified, then moved
// with Move or DirMove. A layer may therefore rename files and still refuse directories.
base::Status CloudNetFileSystem::Rename(const base::ContextPtr& ctx, const std::string& from, const std::string& to) {
  auto src = ToAbs({from});
  auto dst = ToAbs({to});
  if (!src) return base::Fail(src.error());
  if (!dst) return base::Fail(dst.error());
  if (*src == o_.top) return base::Fail("cannot rename root dir");
  auto obj = layer_->NewObject(ctx, *src);
  if (obj) {
    if (!layer_->Abilities().move) return base::Fail(notSupported());
    auto r = layer_->Move(ctx, *obj, *dst);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  if (!notAnObject(obj.error())) return base::Fail(obj.error());
  if (!recognizeDir(ctx, *src, from)) return base::Fail(obj.error());
  if (!layer_->Abilities().dirMove) return base::Fail(notSupported());
  return layer_->DirMove(ctx, *src, *dst);
}

base::Status CloudNetFileSystem::UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                                               netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                                               base::Reader& r) {
  auto abs = ToAbs({path});
  if (!abs) return base::Fail(abs.error());
  if (abs->empty()) return base::Fail("cannot upload to root dir");
  if (hasParent) {
    // For "a/b.txt" the folder "a" is made before the upload; for "b.txt" the parent is "" and
    // nothing needs making.
    std::string parent = parentOf(*abs);
    if (!parent.empty() && parent != ".") {
      if (auto st = layer_->Mkdir(ctx, parent); !st) return st;
    }
  }
  // Without source information a placeholder entry supplies size and time, so the code below needs
  // no null checks.
  const netfs::NetFileInfoPtr& info = srcInfo ? srcInfo : netfs::UnknownFileInfo();
  objstore::PutInfo pi;
  pi.remote = *abs;
  pi.size = info->Size();
  pi.modTime = info->ModTime();
  if (srcFs != nullptr) {
    // The lambda holds its own share of info but only a plain pointer to srcFs, so the source file
    // system must outlive the layer's use of pi.
    pi.hashFn = [srcFs, info](const base::ContextPtr& c, objstore::HashKind k) -> base::Result<std::string> {
      netfs::HashType t = k == objstore::HashKind::kMD5 ? netfs::kHashMD5 : netfs::kHashSHA1;
      std::string h = info->Hash(t);
      // A hash the entry already carries is used as it is; only an empty one makes the source file
      // system work it out.
      if (!h.empty()) return h;
      return srcFs->HashNetFile(c, info->Path(), t);
    };
    // The type comes from the source's feature set when it has a function for it; "" stands for
    // unknown.
    pi.mimeTypeFn = [srcFs, info](const base::ContextPtr& c) -> std::string {
      auto f = srcFs->NetFileFeature();
      if (f && f->MimeTypeFn) return f->MimeTypeFn(c, *srcFs, info->Path());
      return "";
    };
  }
  // The reader is handed over once, and a failed Put is returned without another try, since part
  // of r may already be consumed.
  auto put = layer_->Put(ctx, r, pi);
  if (!put) return base::Fail(put.error());
  return base::Ok();
}

}  // namespace quillora::clouddrive
