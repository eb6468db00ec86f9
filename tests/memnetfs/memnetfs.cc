/*
 * Keeps a whole file tree in one sorted map from cleaned path to node and serves the file system
 * interface from it. An operation cleans its path, takes the one mutex and passes takeFaultLocked,
 * which counts the call and may hand back an injected error before the tree is looked at. Because
 * the keys are sorted strings, all that lies below a folder is one unbroken run starting at its
 * path plus "/", and list, remove and rename walk that run. An opened file carries a copy of its
 * node, so its reads need no lock and don't see later changes. Test hooks are called before the
 * lock is taken.
 */
#include "tests/memnetfs/memnetfs.h"

#include <algorithm>
#include <cstring>

#include "lib/base/path.h"

namespace quillora::tests::memnetfs {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// The added "/" makes relative and rooted spellings meet: "src", "/src" and "/src/" all give
// "src", while "/" and "" give "", the key of the root. Map keys, fault paths and short reads must
// all pass through here, or lookups miss.
std::string Clean(const std::string& p) {
  std::string c = base::CleanPath("/" + p);
  return c == "/" ? "" : c.substr(1);
}

namespace {

// "a/b/c" gives "a/b", and a top-level "a" gives "", the root.
std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}

std::string nameOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Carries ErrNotExist along with the text, so a caller can test for the kind of error and a test
// can match the words.
base::Error notExist(const std::string& op, const std::string& p) {
  return base::Error(op + " " + p + ": no such file or directory", base::ErrNotExist());
}

// Holds its own copy of the node, so it describes the entry as it was when asked for, whatever
// happens to the tree later.
class memInfo final : public netfs::NetFileInfo {
 public:
  memInfo(std::string path, MemNetFs::Node n) : path_(std::move(path)), n_(std::move(n)) {}
  // An empty string means there is no hash: for folders, links and hash types other than the two
  // offered. The content is hashed afresh at each call.
  std::string Hash(const netfs::HashType& t) const override {
    if (n_.dir || n_.link || (t != netfs::kHashMD5 && t != netfs::kHashSHA256)) return "";
    auto h = t.New();
    (void)h->Write(n_.content);
    return h->HexSum();
  }
  bool IsDir() const override { return n_.dir; }
  bool IsSymlink() const override { return n_.link; }
  std::string Link() const override { return n_.link ? n_.content : ""; }
  base::TimePoint ModTime() const override { return n_.time; }
  // A node's kind lives in its dir and link flags, so the type bits are added to the stored mode
  // only here.
  netfs::FileMode Mode() const override {
    return n_.mode | (n_.dir ? netfs::kModeDir : 0) | (n_.link ? netfs::kModeSymlink : 0);
  }
  std::string Name() const override { return path_.empty() ? "root" : nameOf(path_); }
  std::string Path() const override { return path_; }
  bool Readonly() const override { return false; }
  // For a link this is the length of the target text, since the target is stored as content.
  int64_t Size() const override { return n_.dir ? 0 : static_cast<int64_t>(n_.content.size()); }

 private:
  std::string path_;
  MemNetFs::Node n_;
};

// A read-only handle on a copy of the node. Only folder listings go back to the live tree, where
// they count as "list" calls and can meet an injected fault. The shared pointer keeps the file
// system alive as long as the handle.
class memFile final : public netfs::WebDavFile {
 public:
  memFile(std::shared_ptr<MemNetFs> fs, std::string path, MemNetFs::Node n, int64_t limit,
          std::optional<base::Error> readErr, int64_t errAfter)
      : fs_(std::move(fs)),
        path_(std::move(path)),
        n_(std::move(n)),
        limit_(limit),
        readErr_(std::move(readErr)),
        errAfter_(errAfter) {}
  Status Close() override { return Ok(); }
  // The readable end is the smallest of content size, short-read limit and error offset. With 10
  // bytes, a limit of 6 and an error after 4, reads give 4 bytes and then the error. With a limit
  // of 3 and an error after 5, they give 3 bytes and then the error, which takes the place of the
  // end of file.
  Result<size_t> Read(std::span<char> buf) override {
    if (n_.dir) return Fail(base::Error("read " + path_ + ": is a directory"));
    if (readErr_ && pos_ >= errAfter_) return Fail(*readErr_);
    int64_t end = static_cast<int64_t>(n_.content.size());
    if (limit_ >= 0) end = std::min(end, limit_);
    if (readErr_) end = std::min(end, errAfter_);
    if (pos_ >= end) {
      if (readErr_) return Fail(*readErr_);
      return size_t{0};
    }
    size_t k = std::min<size_t>(buf.size(), static_cast<size_t>(end - pos_));
    std::memcpy(buf.data(), n_.content.data() + pos_, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  // kEnd counts from the full content even when a short read ends earlier: 10 bytes cut at 6 still
  // seek to 10. A position past the end is accepted and the next read finds nothing there; a
  // negative one fails and leaves pos_ as it was.
  Result<int64_t> Seek(int64_t off, base::Whence w) override {
    int64_t base = w == base::Whence::kStart ? 0 : w == base::Whence::kCurrent ? pos_ : n_.content.size();
    if (base + off < 0) return Fail("seek: invalid argument");
    pos_ = base + off;
    return pos_;
  }
  // Keeps no cursor: each call lists from the start and cuts the result to n entries, and n of 0
  // or less gives the whole list.
  Result<netfs::NetFileInfos> Readdir(int n) override {
    auto all = ReaddirCtx(base::Background());
    if (all && n > 0 && all->size() > static_cast<size_t>(n)) all->resize(n);
    return all;
  }
  Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) override {
    return fs_->ListNetFile(ctx, path_);
  }
  Result<netfs::NetFileInfoPtr> Stat() override { return StatCtx(base::Background()); }
  // Answers from the copy held by the handle, so it neither counts as a "stat" call nor meets a
  // fault injected for one.
  Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override {
    return netfs::NetFileInfoPtr(std::make_shared<memInfo>(path_, n_));
  }
  Result<size_t> Write(std::string_view) override { return Fail("write: not supported"); }

 private:
  std::shared_ptr<MemNetFs> fs_;
  std::string path_;
  MemNetFs::Node n_;
  int64_t limit_;
  std::optional<base::Error> readErr_;
  int64_t errAfter_;
  int64_t pos_ = 0;
};

}  // namespace

std::shared_ptr<MemNetFs> MemNetFs::New(Options o) { return std::make_shared<MemNetFs>(o); }

MemNetFs::MemNetFs(Options o) : opts_(o) {
  // The root must exist from the start: makeParentsLocked stops short of it, and under
  // needsParents an upload to "a" looks up "" as its folder.
  nodes_[""] = Node{.dir = true, .mode = 0755};
  auto f = std::make_shared<netfs::NetFileFeature>();
  f->IsLocal = o.local;
  f->RenameSupported = true;
  f->Hashes = {netfs::kHashMD5, netfs::kHashSHA256};
  // The hooks hold a bare this, as shared_from_this can't be used in a constructor, so they may be
  // called only while this object lives.
  if (o.serverCopy) {
    f->ServerFileCopyFn = [this](const base::ContextPtr&, netfs::NetFileSystem&, const std::string& s,
                                 const std::string& d) { return serverCopy(s, d, false); };
  }
  if (o.serverMove) {
    auto mv = [this](const base::ContextPtr&, netfs::NetFileSystem&, const std::string& s, const std::string& d) {
      return serverCopy(s, d, true);
    };
    f->ServerFileMoveFn = mv;
    f->ServerDirMoveFn = mv;
  }
  feature_ = f;
}

// The caller holds mu_. For "a/b/c" it makes "a/b", then "a", and stops at the root. operator[]
// adds a missing node with dir false, so one test covers both a missing parent and a file or link
// in the way, which is replaced by a folder.
void MemNetFs::makeParentsLocked(const std::string& p) {
  for (std::string d = parentOf(p); !d.empty(); d = parentOf(d)) {
    auto& n = nodes_[d];
    if (!n.dir) n = Node{.dir = true, .mode = 0755};
  }
}

// Sets up the tree without counting a call or meeting a fault, and replaces whatever node was at
// the path.
void MemNetFs::PutFile(const std::string& path, std::string content, netfs::FileMode mode, base::TimePoint t) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  makeParentsLocked(p);
  nodes_[p] = Node{.content = std::move(content), .mode = mode, .time = t};
}

void MemNetFs::PutDir(const std::string& path, netfs::FileMode mode) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  makeParentsLocked(p);
  nodes_[p] = Node{.dir = true, .mode = mode};
}

// The target is kept as given, neither cleaned nor checked to exist.
void MemNetFs::PutLink(const std::string& path, const std::string& target) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  makeParentsLocked(p);
  nodes_[p] = Node{.link = true, .content = target, .mode = 0777};
}

// Gives nothing for a folder as well as for a missing path; for a link it gives the target.
std::optional<std::string> MemNetFs::Content(const std::string& path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(Clean(path));
  if (it == nodes_.end() || it->second.dir) return std::nullopt;
  return it->second.content;
}

bool MemNetFs::Exists(const std::string& path) const {
  std::lock_guard g(mu_);
  return nodes_.count(Clean(path)) > 0;
}

std::vector<std::string> MemNetFs::Paths() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [p, n] : nodes_) {
    if (p.empty()) continue;
    out.push_back(p + (n.dir ? "/" : n.link ? "@" : ""));
  }
  return out;
}

// One fault is kept for each pair of op and path, so a second call replaces the first together
// with its remaining count; times 0 switches it off.
void MemNetFs::Inject(const std::string& op, const std::string& path, base::Error err, int times, int64_t after) {
  std::lock_guard g(mu_);
  faults_.insert_or_assign({op, Clean(path)}, Fault{std::move(err), times, after});
}

// The limit is copied into a handle when it is opened, so handles already open keep the old one.
void MemNetFs::ShortRead(const std::string& path, int64_t n) {
  std::lock_guard g(mu_);
  shortReads_[Clean(path)] = n;
}

void MemNetFs::SetCapacity(int64_t bytes) {
  std::lock_guard g(mu_);
  capacity_ = bytes;
}

void MemNetFs::SetMkdirHook(std::function<void(const std::string& path)> fn) {
  std::lock_guard g(mu_);
  mkdirHook_ = std::move(fn);
}

void MemNetFs::SetOpenHook(std::function<void(const std::string& path)> fn) {
  std::lock_guard g(mu_);
  openHook_ = std::move(fn);
}

// Failed calls count too, as the counter moves before the fault is looked up. "read" goes up once
// per open that finds its path, not once per Read.
int MemNetFs::Calls(const std::string& op) const {
  std::lock_guard g(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// The caller holds mu_ and passes a cleaned path. With times 1 the first call fails and brings the
// count to 0, so later ones pass; a negative count is never lowered and fails for good. Only the
// exact path matches: a fault on "s" leaves "s/a" alone.
std::optional<MemNetFs::Fault> MemNetFs::takeFaultLocked(const std::string& op, const std::string& path) {
  calls_[op]++;
  auto it = faults_.find({op, path});
  if (it == faults_.end() || it->second.times == 0) return std::nullopt;
  Fault f = it->second;
  if (it->second.times > 0) it->second.times--;
  return f;
}

netfs::NetFileInfoPtr MemNetFs::infoLocked(const std::string& p, const Node& n) const {
  return std::make_shared<memInfo>(p, n);
}

Status MemNetFs::CreateNetSymlink(const base::ContextPtr&, const std::string& path, const std::string& target) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  if (auto f = takeFaultLocked("symlink", p)) return Fail(f->err);
  // Unlike PutLink, this never replaces an existing entry, whatever its kind.
  if (nodes_.count(p)) return Fail(base::Error("symlink " + p + ": file exists", base::ErrExist()));
  makeParentsLocked(p);
  nodes_[p] = Node{.link = true, .content = target, .mode = 0777};
  return Ok();
}

Result<std::string> MemNetFs::HashNetFile(const base::ContextPtr&, const std::string& path, const netfs::HashType& t) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  if (auto f = takeFaultLocked("hash", p)) return Fail(f->err);
  // Checked before the lookup, so an unsupported type gives its own error even for a path that
  // doesn't exist.
  if (t != netfs::kHashMD5 && t != netfs::kHashSHA256) return Fail(netfs::ErrHashNotSupported());
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return Fail(notExist("hash", p));
  if (it->second.dir) return Fail(base::Error("hash " + p + ": is a directory"));
  auto h = t.New();
  (void)h->Write(it->second.content);
  return h->HexSum();
}

Result<netfs::NetFileInfos> MemNetFs::ListNetFile(const base::ContextPtr&, const std::string& path) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  if (auto f = takeFaultLocked("list", p)) return Fail(f->err);
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return Fail(notExist("open", p));
  if (!it->second.dir) return Fail(base::Error("readdirent " + p + ": not a directory"));
  netfs::NetFileInfos out;
  std::string prefix = p.empty() ? "" : p + "/";
  // Starting at "s/" leaves out "s" itself and neighbours such as "sx". A further "/" after the
  // prefix marks a deeper entry, so "s/bad" is listed and "s/bad/x" is not. For the root the
  // prefix is empty, and the root's own empty key has to be skipped.
  for (auto i = nodes_.lower_bound(prefix); i != nodes_.end() && i->first.starts_with(prefix); ++i) {
    if (i->first.empty() || i->first.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(infoLocked(i->first, i->second));
  }
  // No particular order, as real back ends give it.
  std::reverse(out.begin(), out.end());
  return out;
}

Status MemNetFs::MakeNetDir(const base::ContextPtr&, const std::string& path, netfs::FileMode mode,
                            base::TimePoint t) {
  std::string p = Clean(path);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(mu_);
    hook = mkdirHook_;
  }
  // Called on a copy and without the lock, so the hook may block or call back into this file
  // system; the mutex is not recursive.
  if (hook) hook(p);
  std::lock_guard g(mu_);
  if (auto f = takeFaultLocked("mkdir", p)) return Fail(f->err);
  auto it = nodes_.find(p);
  if (it != nodes_.end() && !it->second.dir) return Fail(base::Error("mkdir " + p + ": not a directory"));
  makeParentsLocked(p);
  // A folder that already exists is a success: it takes the new mode and time and keeps what is
  // below it.
  auto& n = nodes_[p];
  n.dir = true;
  n.mode = mode & netfs::kModePerm;
  n.time = t;
  return Ok();
}

Result<netfs::NetFilePtr> MemNetFs::Open(const std::string& name) { return OpenNetFile(base::Background(), name); }

Result<netfs::NetFilePtr> MemNetFs::OpenNetFile(const base::ContextPtr& ctx, const std::string& path) {
  auto f = OpenWebDavFile(ctx, path, 0, 0);
  if (!f) return Fail(f.error());
  return netfs::NetFilePtr(std::move(*f));
}

// The flags and permissions are ignored, since handles are read-only. A folder can be opened too:
// its Read fails, but Readdir works.
Result<netfs::WebDavFilePtr> MemNetFs::OpenWebDavFile(const base::ContextPtr&, const std::string& path, int,
                                                      netfs::FileMode) {
  std::string p = Clean(path);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(mu_);
    hook = openHook_;
  }
  if (hook) hook(p);
  std::lock_guard g(mu_);
  if (auto f = takeFaultLocked("open", p)) return Fail(f->err);
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return Fail(notExist("open", p));
  int64_t limit = -1;
  if (auto s = shortReads_.find(p); s != shortReads_.end()) limit = s->second;
  std::optional<base::Error> readErr;
  int64_t after = 0;
  // A read fault is used up at open, so its times count opened handles, not Read calls. With times
  // 1 the first handle fails and a retry with a new one reads normally.
  if (auto f = takeFaultLocked("read", p)) {
    readErr = f->err;
    after = f->after;
  }
  return netfs::WebDavFilePtr(std::make_unique<memFile>(shared_from_this(), p, it->second, limit, readErr, after));
}

Status MemNetFs::RemoveNetFile(const base::ContextPtr&, const std::string& path) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  if (auto f = takeFaultLocked("remove", p)) return Fail(f->err);
  if (p.empty()) return Fail("remove: root path is readonly");
  // Removing a path that doesn't exist is a success. Everything below goes in the same call: "old"
  // takes "old/1" with it but leaves "older".
  nodes_.erase(p);
  std::string prefix = p + "/";
  for (auto i = nodes_.lower_bound(prefix); i != nodes_.end() && i->first.starts_with(prefix);) i = nodes_.erase(i);
  return Ok();
}

Status MemNetFs::Rename(const base::ContextPtr&, const std::string& oldPath, const std::string& newPath) {
  std::lock_guard g(mu_);
  std::string o = Clean(oldPath), n = Clean(newPath);
  if (auto f = takeFaultLocked("rename", o)) return Fail(f->err);
  auto it = nodes_.find(o);
  if (it == nodes_.end()) return Fail(notExist("rename", o));
  // The moved nodes are gathered first, the old ones erased next and the new ones written last.
  // Written earlier, new keys below the old path would be caught by the erasing loop. Renaming
  // "old" to "new" turns "old/2/3" into "new/2/3".
  std::vector<std::pair<std::string, Node>> moved;
  std::string prefix = o + "/";
  moved.emplace_back(n, it->second);
  for (auto i = nodes_.lower_bound(prefix); i != nodes_.end() && i->first.starts_with(prefix); ++i) {
    moved.emplace_back(n + "/" + i->first.substr(prefix.size()), i->second);
  }
  nodes_.erase(o);
  for (auto i = nodes_.lower_bound(prefix); i != nodes_.end() && i->first.starts_with(prefix);) i = nodes_.erase(i);
  makeParentsLocked(n);
  for (auto& [p, node] : moved) nodes_[p] = node;
  return Ok();
}

Result<netfs::NetFileInfoPtr> MemNetFs::StatNetFile(const base::ContextPtr&, const std::string& path) {
  std::lock_guard g(mu_);
  std::string p = Clean(path);
  if (auto f = takeFaultLocked("stat", p)) return Fail(f->err);
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return Fail(notExist("stat", p));
  return infoLocked(p, it->second);
}

Result<std::string> MemNetFs::ToAbs(const std::vector<std::string>&) {
  return Fail(base::Error("not a local file system", base::ErrNotSupported()));
}

Status MemNetFs::UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                               netfs::NetFileSystem*, const netfs::NetFileInfoPtr& srcInfo, base::Reader& r) {
  std::string p = Clean(path);
  {
    std::lock_guard g(mu_);
    if (auto f = takeFaultLocked("upload", p)) return Fail(f->err);
    auto par = nodes_.find(parentOf(p));
    // Missing parents are made later only if hasParent is set and needsParents is not; otherwise
    // the upload fails here, before a byte is read.
    if ((!hasParent || opts_.needsParents) && (par == nodes_.end() || !par->second.dir)) {
      return Fail(notExist("upload", p));
    }
  }
  // The source is read without the lock, so a slow or blocked reader doesn't stop other calls.
  // Nothing is stored until the end, so a cancelled or failed upload leaves the old file as it
  // was.
  std::string data;
  char buf[32 * 1024];
  while (true) {
    if (auto e = ctx->Err()) return Fail(*e);
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
  }
  // A size of -1 means unknown and skips the check. This is where a short read shows: the info
  // says 10 bytes, 6 arrive, and the upload fails.
  if (srcInfo && srcInfo->Size() != -1 && srcInfo->Size() != static_cast<int64_t>(data.size())) {
    return Fail("size not match");
  }
  std::lock_guard g(mu_);
  // The file being replaced is left out of the sum. With a capacity of 10, 3 bytes elsewhere and 6
  // in the old version, a new version of 7 just fits.
  if (capacity_ >= 0) {
    int64_t used = 0;
    for (const auto& [q, n] : nodes_) {
      if (q != p && !n.dir) used += static_cast<int64_t>(n.content.size());
    }
    if (used + static_cast<int64_t>(data.size()) > capacity_) return Fail("write " + p + ": no space left on device");
  }
  makeParentsLocked(p);
  Node n{.content = std::move(data), .mode = srcInfo ? (srcInfo->Mode() & netfs::kModePerm) : 0644};
  if (srcInfo && srcInfo->ModTime() != base::TimePoint{}) n.time = srcInfo->ModTime();
  nodes_[p] = std::move(n);
  return Ok();
}

Status MemNetFs::serverCopy(const std::string& src, const std::string& dst, bool move) {
  std::lock_guard g(mu_);
  std::string s = Clean(src), d = Clean(dst);
  // The fault is looked up by the source path, so a test must inject "copy" on the file copied
  // from, not on the target.
  if (auto f = takeFaultLocked("copy", s)) return Fail(f->err);
  auto it = nodes_.find(s);
  if (it == nodes_.end()) return Fail(notExist("copy", s));
  if (opts_.needsParents) {
    auto par = nodes_.find(parentOf(d));
    if (par == nodes_.end() || !par->second.dir) return Fail(notExist("copy", d));
  }
  makeParentsLocked(d);
  // The iterator is still valid here, because inserting into a std::map moves no other element.
  // The copy keeps the source's mode and time.
  nodes_[d] = it->second;
  if (move) nodes_.erase(s);
  return Ok();
}

}  // namespace quillora::tests::memnetfs
