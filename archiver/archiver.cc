/*
 * Writes archive entries as files, folders and links below a destination folder, and walks trees
 * on disk to hand their entries to an archive writer. For extraction, ExtractOverWalk picks the
 * entries of one target, Destination checks names and link targets, and WriteEntry looks the
 * folder up again beneath the opened destination and creates the entry relative to that
 * descriptor. For packing, PlacesOf turns paths into an open folder and a name, and Visit and
 * Descend go down the tree from descriptor to descriptor, calling back before a folder's contents.
 * Failures in a walk go through Handle, which logs and continues or ends the walk; a full disk
 * ends it either way.
 */
#include "archiver/archiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archiver/codec.h"
#include "lib/base/path.h"
#include "lib/base/quote.h"
#include "lib/logger/plainlog.h"

namespace quillora::archiver {

using base::CleanPath;
using base::Error;
using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// The text is taken as it is, with nothing formatted here. The cause stays attached, so Is can
// still find ErrNoSpace or ErrOutsideRoot beneath several layers of text.
Error Wrapf(std::string text, const Error& cause) { return Error(std::move(text), cause); }

// Empty elements are dropped, so "/a//b/" gives "a" and "b". The results are views into p, whose
// characters must outlive them.
std::vector<std::string_view> SplitElems(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Works on the text alone: links are not resolved and the path need not exist. If the working
// directory cannot be read, a relative path is cleaned and stays relative.
std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return CleanPath(p);
  return CleanPath(std::string(buf) + "/" + p);
}

Error LeavesDestination(std::string_view name) {
  return Error(fmt::format("{}: illegal path: it would leave the destination folder", name));
}

// A name is never cut at a NUL byte (the system calls would): it is refused.
bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
Error NulInName(std::string_view name) {
  return Error(fmt::format("{}: illegal file name: it holds a NUL byte", base::Quote(name)));
}

// A failed system call; running out of disk or quota wraps ErrNoSpace().
Error IoError(std::string_view op, int err) {
  Error e = ErrnoError(op, err);
  if (err == ENOSPC || err == EDQUOT) return Error(e.Text(), ErrNoSpace());
  return e;
}

}  // namespace

// Returned by a walk's callback to end the walk early without a failure. WalkEntryDone tells it
// apart from real errors, so it is neither logged nor passed on as a result.
const Error& ErrStopWalk() {
  static const Error e("walk stopped");
  return e;
}

const Error& ErrNoSpace() {
  static const Error e("no space left on device");
  return e;
}

FileInfo FileInfoFromStat(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime = st.st_mtime;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

void LogError(std::string_view text) { logger::PlainPrintln(fmt::format("[ERROR] {}", text)); }

// The log text is used only when the walk continues, and the error only when it ends. Ok therefore
// means "reported, go on" and not that the entry succeeded.
Status Handle(bool continue_on_error, std::string_view log_text, Error err) {
  // Every later entry would fail the same way, each leaving a partial file.
  if (continue_on_error && !err.Is(ErrNoSpace())) {
    LogError(log_text);
    return Ok();
  }
  return Fail(std::move(err));
}

// True means that the walk goes on, false that it ends. On ErrStopWalk *result is left as the
// caller set it; only a failure that ends the walk is stored there. Failures that were logged and
// passed over are noted in skipped.
bool WalkEntryDone(bool continue_on_error, const std::string& name, const Status& s, Status* result,
                   Skipped* skipped) {
  if (s) return true;
  if (s.error().Is(ErrStopWalk())) return false;
  auto hs = Handle(continue_on_error, fmt::format("Walking {}: {}", name, s.error().Text()),
                   Wrapf(fmt::format("walking {}: {}", name, s.error().Text()), s.error()));
  if (hs) {
    skipped->Note(s.error());
    return true;
  }
  *result = hs;
  return false;
}

// Only ENOENT counts as missing. A path that cannot be examined for another reason, such as
// EACCES, is reported as existing. Links are followed, so a link to nothing counts as missing.
bool FileExists(const std::string& path) {
  struct stat st;
  return !(stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

// Trailing slashes are ignored: "a/b/" gives "b", "///" gives "/" and an empty path gives ".".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Unlike BaseName this keeps to the last slash as written: "a/b" gives "a", but "a/b/" gives
// "a/b". Clean the path first where the parent of a folder is wanted.
std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

// An empty part is left out instead of joined, so "" and "x" give "x" and not the absolute "/x".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// Compares cleaned text only, without looking at the disk. The common start is dropped, each
// element left in the base becomes "..", and the rest of the target follows: from "/a/b" to
// "/a/c/d" one element is shared, which gives "../c/d".
Result<std::string> RelPath(std::string_view base_in, std::string_view target_in) {
  std::string base = CleanPath(base_in), target = CleanPath(target_in);
  if (base == target) return std::string(".");
  bool ba = base[0] == '/', ta = target[0] == '/';
  if (ba != ta) return Fail(fmt::format("Rel: can't make {} relative to {}", target, base));
  // As an element "." would cost a ".." of its own; cleared, the base "." and the target "x" give
  // "x".
  if (base == ".") base.clear();
  auto be = SplitElems(base), te = SplitElems(target);
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) i++;
  // A ".." left in the base stands for a folder whose name is not known, so there is no way to
  // write the path back down from it.
  for (size_t k = i; k < be.size(); k++) {
    if (be[k] == "..") return Fail(fmt::format("Rel: can't make {} relative to {}", target, base));
  }
  std::string out;
  for (size_t k = i; k < be.size(); k++) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < te.size(); k++) {
    if (!out.empty()) out += "/";
    out += te[k];
  }
  return out.empty() ? std::string(".") : out;
}

// The parent counts as within itself. Comparing elements rather than characters keeps "/ab" out of
// "/a": the relative path is "../ab".
bool Within(std::string_view parent, std::string_view sub) {
  // The relative path is clean, so only a leading ".." element can climb;
  // "notes..txt" or "..." are ordinary names.
  auto rel = RelPath(parent, sub);
  return rel && *rel != ".." && !rel->starts_with("../");
}

// True when the paths do not share one first element: "a/x" and "a/y" give false, "a/x" and "b"
// give true. Fewer than two paths never differ.
bool MultipleTopLevels(const std::vector<std::string>& paths) {
  if (paths.size() < 2) return false;
  std::string first;
  for (const auto& p0 : paths) {
    std::string p = p0;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    // Climbs until nothing is left above: "a/b/c" becomes "a/b", then "a", whose parent is ".".
    for (;;) {
      std::string parent = DirName(p);
      if (parent == ".") break;
      p = parent;
    }
    if (first.empty()) first = p;
    else if (p != first) return true;
  }
  return false;
}

// Cuts at the first dot and not the last, so "photos.tar.gz" gives "photos" rather than
// "photos.tar".
std::string FolderNameFromFileName(std::string_view filename) {
  std::string base = BaseName(filename);
  size_t dot = base.find('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// A single file is stored under its bare name. Below a folder, names are relative to the folder's
// parent, so its own name is kept: with the source "/s/photos", the file "/s/photos/x/1.jpg" gives
// "photos/x" and then "photos/x/1.jpg", to which base_dir is prefixed.
Result<std::string> MakeNameInArchive(const FileInfo& source_info, const std::string& source,
                                      const std::string& base_dir, const std::string& fpath) {
  std::string name = BaseName(fpath);
  if (source_info.IsDir()) {
    auto rel = RelPath(DirName(source), DirName(fpath));
    if (!rel) return Fail(rel.error());
    name = JoinPath(*rel, name);
  }
  return JoinPath(base_dir, name);
}

Status Mkdir(const std::string& path, uint32_t mode) {
  std::string cur = path[0] == '/' ? "/" : "";
  for (auto e : SplitElems(path)) {
    cur += std::string(e);
    // Set-id and sticky bits from an archive are never applied.
    if (mkdir(cur.c_str(), mode & 0777) != 0 && errno != EEXIST) {
      return Fail(Wrapf(fmt::format("{}: making directory: {}", path, std::strerror(errno)), IoError("mkdir " + cur, errno)));
    }
    cur += "/";
  }
  // EEXIST is accepted above for whatever has the name, so the last element may turn out to be a
  // plain file. A plain file further up makes the next mkdir fail by itself.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{}: making directory: mkdir {}: not a directory", path, path));
  }
  return Ok();
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

// A result of 0 is the end of the file. A read interrupted by a signal is repeated, so callers do
// not see EINTR.
Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", errno));
  }
}

// One write call may take only part of the data, so it is repeated with the rest. On success the
// count equals data.size().
Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(IoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

namespace {
// Writes each block at its offset and leaves the gaps as holes; the file
// ends at the content's size.
Status WriteBlocks(int fd, BlockReader& content) {
  int64_t end = 0;
  for (;;) {
    auto b = content.NextBlock();
    if (!b) {
      if (b.error().Is(base::ErrEOF())) break;
      return Fail(b.error());
    }
    size_t done = 0;
    while (done < b->data.size()) {
      // pwrite is given the position with each call, so partial writes resume at offset + done and
      // the descriptor's own position plays no part.
      ssize_t n = pwrite(fd, b->data.data() + done, b->data.size() - done, b->offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(IoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    end = std::max(end, b->offset + static_cast<int64_t>(b->data.size()));
  }
  // Content that ends in a hole has no last block to set the length. With the last block ending at
  // 4096 and a size of 10000, this extends the file to 10000 bytes that read as zeros.
  if (content.Size() > end && ftruncate(fd, content.Size()) != 0) return Fail(IoError("truncate", errno));
  return Ok();
}
}  // namespace

// ---- Destination ----

Destination::Destination(std::string dest) : dest_(Absolute(dest)) {}

// The label serves for messages and for comparing paths. The folder itself is reached through dir,
// so top_ being set means that dest_ is not opened by its path.
Destination::Destination(fs::UniqueFd dir, std::string label)
    : dest_(Absolute(label)), top_(std::make_shared<const fs::RootDir>(std::move(dir), Absolute(label))) {}

// Only moves the destination; the folder is neither opened nor made here. The cached root_ belongs
// to the previous folder and has to be dropped, or later entries would still land there.
void Destination::Into(std::string_view sub) {
  if (sub.empty() || sub == ".") return;
  dest_ = JoinPath(dest_, sub);
  sub_ = sub_.empty() ? CleanPath(sub) : JoinPath(sub_, sub);
  root_.reset();
}

// Opens the destination if it is there and keeps it for later calls. Null means that it could not
// be opened, which includes the normal case of a folder not made yet.
std::shared_ptr<const fs::RootDir> Destination::opened() const {
  if (root_) return root_;
  fs::UniqueFd fd;
  if (top_ == nullptr) {
    fd = fs::UniqueFd(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else if (sub_.empty()) {
    return root_ = top_;
  } else if (auto o = top_->Open(sub_, O_RDONLY | O_DIRECTORY); o) {
    fd = std::move(*o);
  }
  if (!fd) return nullptr;
  return root_ = std::make_shared<const fs::RootDir>(std::move(fd), dest_);
}

// For callers about to write: a missing destination is made and then opened. Exists and CheckPath
// use opened() instead, so that a mere look does not create the folder.
Result<std::shared_ptr<const fs::RootDir>> Destination::Root() const {
  if (auto r = opened()) return r;
  if (top_ == nullptr) {
    if (auto s = Mkdir(dest_, 0755); !s) return Fail(s.error());
  } else if (auto m = top_->MkdirAll(sub_, 0755); !m) {
    if (m.error().Is(fs::ErrOutsideRoot())) return Fail(LeavesDestination(dest_));
    return Fail(Wrapf(fmt::format("{}: making directory: {}", dest_, m.error().Text()), m.error()));
  }
  if (auto r = opened()) return r;
  return Fail(IoError("open " + dest_, errno));
}

// The destination itself gives an empty string. A path outside gives one that starts with "..", so
// this is no check; CheckPath has to come first.
std::string Destination::Rel(const std::string& path) const {
  auto rel = RelPath(dest_, Absolute(path));
  if (!rel || *rel == ".") return "";
  return *rel;
}

// Looks at the name itself without following it, so a link to nothing exists. When the folder
// cannot be opened the answer is false.
bool Destination::Exists(const std::string& path) const {
  auto root = opened();
  if (root == nullptr) return false;
  std::string name;
  auto dir = root->OpenParent(Rel(path), &name);
  if (!dir) return false;
  struct stat st;
  return fstatat(dir->fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Two stages: the text of the path must stay inside, and then the folder as it is on disk must
// too, since a link among its elements could lead elsewhere. With the destination not made yet
// there are no links to follow, so the first stage decides.
Status Destination::CheckPath(const std::string& path) const {
  if (HoldsNul(path)) return Fail(NulInName(path));
  std::string p = Absolute(path);
  if (!Within(dest_, p)) return Fail(LeavesDestination(path));
  if (p == dest_) return Ok();
  // The folder the entry lands in, with links already on disk followed,
  // looked up beneath the destination (the write looks again the same way).
  auto root = opened();
  if (root == nullptr) return Ok();
  auto dir = root->Open(Rel(DirName(p)), O_PATH);
  // Other failures are let through: a folder that is missing now will be made by the write.
  if (!dir && dir.error().Is(fs::ErrOutsideRoot())) return Fail(LeavesDestination(path));
  return Ok();
}

// Stricter than CheckPath, as the name comes from an archive: a leading slash or backslash is
// refused, and so is any "..", even in "a/../b", which would stay inside. With the destination
// "/d", the name "a/b" gives "/d/a/b".
Result<std::string> Destination::EntryPath(std::string_view name) const {
  if (HoldsNul(name)) return Fail(NulInName(name));
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return Fail(LeavesDestination(name));
  for (auto e : SplitElems(name)) {
    if (e == "..") return Fail(LeavesDestination(name));
  }
  std::string path = JoinPath(dest_, name);
  if (auto s = CheckPath(path); !s) return Fail(LeavesDestination(name));
  return path;
}

Status Destination::CheckSymlink(const std::string& path, std::string_view target) const {
  if (target.empty()) return Fail(LeavesDestination(path));
  if (HoldsNul(target)) return Fail(fmt::format("{}: illegal link target {}: it holds a NUL byte", path, base::Quote(target)));
  auto elems = SplitElems(target);
  if (target[0] == '/') {
    // No climbing at all in an absolute target: the kernel resolves ".."
    // after links, not lexically.
    for (auto e : elems) {
      if (e == "..") return Fail(LeavesDestination(path));
    }
  } else {
    // ".." only as a leading run: a ".." after a component that is (or may
    // later become) a link could climb out.
    bool down = false;
    // "../../x" passes this loop, and where it leads is decided below; "a/../x" is refused here
    // because "a" comes before the "..".
    for (auto e : elems) {
      if (e == "..") {
        if (down) return Fail(LeavesDestination(path));
      } else if (e != ".") {
        down = true;
      }
    }
  }
  // Read from the link's folder as the system reads it, with the links on
  // the way that exist, it must name a place inside the destination.
  auto root = Root();
  if (!root) return Fail(root.error());
  std::string p = Absolute(path);
  std::string dirRel = Rel(DirName(p));
  if (DirName(p) == dest_) dirRel.clear();
  if (auto c = (*root)->CheckLinkTarget(dirRel, target); !c) {
    if (c.error().Is(fs::ErrOutsideRoot()) || c.error().Is(base::ErrPermission())) return Fail(LeavesDestination(path));
    // The folder is not there yet: it is made below the destination, where
    // the target is read lexically.
    std::string resolved = target[0] == '/' ? CleanPath(target) : CleanPath(DirName(p) + "/" + std::string(target));
    if (!Within(dest_, resolved) && !Within((*root)->Label(""), resolved)) return Fail(LeavesDestination(path));
  }
  return Ok();
}

// A hard link names another entry of the archive, not a place relative to the link's folder, so it
// is read by the same rules as an entry name.
Result<std::string> Destination::HardLinkTarget(std::string_view linkname) const { return EntryPath(linkname); }

namespace {

// The folder rel below the destination's opened folder, each missing
// element made with mode; path names it in messages.
Result<fs::UniqueFd> MakeDirBeneath(const fs::RootDir& root, const std::string& rel, uint32_t mode,
                                    const std::string& path) {
  std::string prefix;
  // The parent is looked up from the root again for each element, so a link on the way that leads
  // outside is refused before anything is made behind it.
  auto make = [&](const std::string& parent, const std::string& e) -> Status {
    auto dir = root.Open(parent, O_PATH | O_DIRECTORY);
    if (!dir) {
      if (dir.error().Is(fs::ErrOutsideRoot())) return Fail(LeavesDestination(path));
      return Fail(Wrapf(fmt::format("{}: making directory: {}", path, dir.error().Text()), dir.error()));
    }
    if (mkdirat(dir->Get(), e.c_str(), mode & 0777) != 0 && errno != EEXIST) {
      return Fail(Wrapf(fmt::format("{}: making directory: {}", path, std::strerror(errno)),
                        IoError("mkdir " + root.Label(parent.empty() ? e : parent + "/" + e), errno)));
    }
    return Ok();
  };
  // For "a/b" this makes "a" in the root and then "b" in "a". An empty rel makes nothing, and the
  // open below returns the root folder itself.
  for (auto e : SplitElems(rel)) {
    std::string parent = prefix;
    prefix = prefix.empty() ? std::string(e) : prefix + "/" + std::string(e);
    if (e == "." ) continue;
    if (auto s = make(parent, std::string(e)); !s) return Fail(s.error());
  }
  // An element that already existed may be something other than a folder; opening with O_DIRECTORY
  // is what finds that out.
  auto fd = root.Open(prefix, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().Is(fs::ErrOutsideRoot())) return Fail(LeavesDestination(path));
    return Fail(fmt::format("{}: making directory: mkdir {}: not a directory", path, path));
  }
  return std::move(*fd);
}

// The folder an entry at path lands in (made when missing) and its name.
struct EntryDir {
  // Owned and kept open while the entry is written, so the name is looked up in this very folder
  // even if its path is renamed meanwhile.
  fs::UniqueFd dir;
  std::string name;
};
// With make false the folder must already be there, as for the source of a hard link. The
// destination itself has no name below it and is refused.
Result<EntryDir> EntryDirOf(const Destination& dest, const std::string& path, bool make) {
  auto root = dest.Root();
  if (!root) return Fail(root.error());
  std::string rel = dest.Rel(path);
  if (rel.empty()) return Fail(fmt::format("{}: not an entry below the destination", path));
  EntryDir out;
  std::string dirRel;
  if (!fs::SplitBeneath(rel, &dirRel, &out.name)) return Fail(NulInName(path));
  if (make) {
    auto d = MakeDirBeneath(**root, dirRel, 0755, DirName(path));
    if (!d) return Fail(Wrapf(fmt::format("{}: making directory for file: {}", path, d.error().Text()), d.error()));
    out.dir = std::move(*d);
    return out;
  }
  auto d = (*root)->Open(dirRel, O_PATH | O_DIRECTORY);
  if (!d) {
    if (d.error().Is(fs::ErrOutsideRoot())) return Fail(LeavesDestination(path));
    return Fail(d.error());
  }
  out.dir = std::move(*d);
  return out;
}

Status WriteFileAt(const EntryDir& at, const std::string& path, base::Reader& content, uint32_t mode) {
  const int dir = at.dir.Get();
  const char* name = at.name.c_str();
  // Never write through a link that is already there.
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) unlinkat(dir, name, 0);
  // O_NOFOLLOW makes the open fail if a link appears again after the check above. An existing
  // regular file is emptied and written in place.
  int fd = openat(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(IoError(fmt::format("{}: creating new file: open {}", path, path), errno));
  UniqueFd f(fd);
  // The entry's permission bits; set-user-id, set-group-id and sticky bits
  // are dropped, so an archive cannot plant a set-id program.
  if (fchmod(fd, mode & 0777) != 0) return Fail(ErrnoError(fmt::format("{}: changing file mode: chmod {}", path, path), errno));
  Status written = Ok();
  auto* blocks = dynamic_cast<BlockReader*>(&content);
  // Only a reader that offers blocks and reports holes takes this path; anything else is copied
  // from start to end.
  if (blocks != nullptr && blocks->Sparse()) {
    written = WriteBlocks(fd, *blocks);
  } else {
    FdWriter w(fd);
    if (auto n = Copy(w, content); !n) written = Fail(n.error());
  }
  if (!written) {
    // A full disk must not keep what it could take of the file.
    if (written.error().Is(ErrNoSpace())) unlinkat(dir, name, 0);
    return Fail(Wrapf(fmt::format("{}: writing file: {}", path, written.error().Text()), written.error()));
  }
  return Ok();
}

Status WriteLinkAt(const EntryDir& at, const std::string& path, const std::string& target, const EntryDir* from) {
  const int dir = at.dir.Get();
  const char* name = at.name.c_str();
  struct stat st;
  // Neither link call replaces an existing name, so it is removed first. A folder is removed only
  // when it is empty; otherwise the entry fails and the folder stays.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      return Fail(ErrnoError(fmt::format("{}: failed to unlink: remove {}", path, path), errno));
    }
  }
  const bool hard = from != nullptr;
  // A given source folder is what selects a hard link. With flags of 0, linkat does not follow the
  // source name, so a symbolic link there is linked itself and not its target.
  int rc = hard ? linkat(from->dir.Get(), from->name.c_str(), dir, name, 0) : symlinkat(target.c_str(), dir, name);
  if (rc != 0) {
    return Fail(IoError(fmt::format("{}: making {} link for: {} {} {}", path, hard ? "hard" : "symbolic",
                                    hard ? "link" : "symlink", target, path),
                        errno));
  }
  return Ok();
}

}  // namespace

// The meaning of link depends on the kind: for a symbolic link it is the target text stored
// unchanged, for a hard link the path of a file inside the destination, such as HardLinkTarget
// returns. A null content writes an empty file.
Status WriteEntry(const Destination& dest, const std::string& path, EntryKind kind, uint32_t mode,
                  base::Reader* content, const std::string& link, bool overwrite) {
  if (auto s = dest.CheckPath(path); !s) return s;
  // Folders are dealt with before the overwrite test, so a folder that is already there is no
  // conflict even when overwriting is off.
  if (kind == EntryKind::kDir) {
    auto root = dest.Root();
    if (!root) return Fail(root.error());
    auto d = MakeDirBeneath(**root, dest.Rel(path), mode, path);
    if (!d) return Fail(d.error());
    return Ok();
  }
  if (!overwrite && dest.Exists(path)) return Fail(fmt::format("file already exists: {}", path));
  switch (kind) {
    case EntryKind::kFile: {
      auto at = EntryDirOf(dest, path, true);
      if (!at) return Fail(at.error());
      base::StringReader empty("");
      return WriteFileAt(*at, path, content ? *content : static_cast<base::Reader&>(empty), mode);
    }
    case EntryKind::kSymlink: {
      if (auto s = dest.CheckSymlink(path, link); !s) return s;
      auto at = EntryDirOf(dest, path, true);
      if (!at) return Fail(at.error());
      return WriteLinkAt(*at, path, link, nullptr);
    }
    case EntryKind::kHardLink: {
      if (auto s = dest.CheckPath(link); !s) return s;
      // The source's folder is opened before the entry's own is made, so a link to a folder that
      // does not exist fails without leaving new folders behind.
      auto from = EntryDirOf(dest, link, false);
      if (!from) return Fail(from.error());
      auto at = EntryDirOf(dest, path, true);
      if (!at) return Fail(at.error());
      return WriteLinkAt(*at, path, link, &*from);
    }
    // Makes the parent folders and no link.
    case EntryKind::kSkipLink: {
      auto at = EntryDirOf(dest, path, true);
      if (!at) return Fail(Wrapf(fmt::format("making parent directories: {}", at.error().Text()), at.error()));
      return Ok();
    }
    case EntryKind::kDir:
      break;
  }
  return Ok();
}

// ---- packing ----

Result<int> PrepareArchiveFile(const Options& o, const std::string& destination, bool read_write) {
  if (!o.OverwriteExisting && FileExists(destination)) return Fail(fmt::format("file already exists: {}", destination));
  if (o.MkdirAll) {
    std::string parent = DirName(destination);
    if (!FileExists(parent)) {
      if (auto s = Mkdir(parent, 0755); !s) return Fail(Wrapf(fmt::format("making folder for destination: {}", s.error().Text()), s.error()));
    }
  }
  // A Place holds only the number of its folder's descriptor, so held must live until the file has
  // been opened.
  std::vector<fs::UniqueFd> held;
  auto places = PlacesOf({destination}, &held);
  if (!places) {
    const Error& e = places.error();
    return Fail(Wrapf(fmt::format("creating {}: {}", destination, e.Text()), e));
  }
  return PrepareArchiveFileAt(o, (*places)[0], read_write);
}

Result<int> PrepareArchiveFileAt(const Options& o, const Place& destination, bool read_write) {
  struct stat st;
  // Looks at the name without following it, so a link to nothing also counts as existing here,
  // while FileExists would call it missing.
  if (!o.OverwriteExisting && fstatat(destination.dir, destination.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(fmt::format("file already exists: {}", destination.path));
  }
  int fd = openat(destination.dir, destination.name.c_str(),
                  (read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = ErrnoError("open " + destination.path, errno);
    return Fail(Wrapf(fmt::format("creating {}: {}", destination.path, e.Text()), e));
  }
  return fd;
}

// Splits each path into an opened folder and one name: "/srv/a" becomes "/srv" and "a". The
// descriptors go to held, which has to outlive the places; after a failure it keeps those opened
// so far. The path as given is kept for messages.
Result<std::vector<Place>> PlacesOf(const std::vector<std::string>& paths, std::vector<fs::UniqueFd>* held) {
  std::vector<Place> out;
  for (const auto& p : paths) {
    std::string clean = CleanPath(p);
    std::string name = BaseName(clean);
    std::string dir = DirName(clean);
    if (name == "/" || name == "." || name == "..") {
      // The folder itself, looked at from inside.
      dir = clean;
      name = ".";
    }
    fs::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that may be passed through but not listed refuses O_RDONLY. An O_PATH descriptor is
    // still enough to look up names in it.
    if (!fd && errno == EACCES) fd = fs::UniqueFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Fail(ErrnoError("open " + dir, errno));
    out.push_back(Place{fd.Get(), name, p});
    held->push_back(std::move(fd));
  }
  return out;
}

namespace {

// Shared by the whole walk. source_info describes what the source leads to, abs_dest is the
// archive being written, and write points to the caller's function, which must outlive the walk.
struct WalkState {
  std::string source;
  FileInfo source_info;
  std::string top_level;
  std::string abs_dest;
  bool coe;
  const std::function<Status(File&)>* write;
};

// The entry name of the opened folder dir, whose status is st and whose
// path (for names and messages) is fpath.
Status Visit(WalkState& w, int dir, const std::string& name, const std::string& fpath, const struct stat& st);

// Ok means that the entry is left out and the walk goes on, so callers return only on failure.
Status HandleWalk(WalkState& w, const std::string& fpath, Error err) {
  // The text first: the order in which arguments are made is not fixed.
  std::string text = fmt::format("Walking {}: {}", fpath, err.Text());
  return Handle(w.coe, text, std::move(err));
}

// The folder of the opened entry: its entries, each looked at from it.
Status Descend(WalkState& w, int dirfd, const std::string& dir) {
  // fdopendir takes the descriptor over and closedir closes it, so the listing gets one of its
  // own. dirfd stays usable for looking up the entries.
  int listFd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
  if (d == nullptr) {
    Error e = ErrnoError("open " + dir, errno);
    if (listFd >= 0) close(listFd);
    return HandleWalk(w, dir, Wrapf(fmt::format("traversing {}: {}", dir, e.Text()), e));
  }
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  // The system lists names in no fixed order; sorting gives the same order of entries for the same
  // tree. All names are read first, so no directory stream stays open during the recursion.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir == "/" ? "/" + n : dir + "/" + n;
    struct stat st;
    // An entry can vanish between the listing and this call. With continue on error it is logged
    // and the next name follows.
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Error e = ErrnoError("lstat " + p, errno);
      if (auto s = HandleWalk(w, p, Wrapf(fmt::format("traversing {}: {}", p, e.Text()), e)); !s) return s;
      continue;
    }
    if (auto s = Visit(w, dirfd, n, p, st); !s) return s;
  }
  return Ok();
}

// A regular file opened for reading: never a link (O_NOFOLLOW), never
// waiting (a pipe put in its place), and the file that was looked at. The
// descriptor, or -errno.
int OpenWalkedFile(int dir, const std::string& name, const struct stat& st) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat now;
  // The device and inode numbers must match the earlier look, so a file swapped in under the same
  // name is refused with ESTALE.
  if (fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    close(fd);
    return -ESTALE;
  }
  int flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only for the open. It is cleared once the file is known to be a regular
  // one.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Status Visit(WalkState& w, int dir, const std::string& name, const std::string& fpath, const struct stat& st) {
  std::string abs = Absolute(fpath);
  // True for the archive being written and for the folders above it. With the archive at
  // "/d/out.zip", neither "/d" nor "/d/out.zip" is written as an entry, but "/d" is still
  // descended into, so "/d/a" is.
  bool skip = Within(abs, w.abs_dest);
  if (!skip) {
    auto arcName = MakeNameInArchive(w.source_info, w.source, w.top_level, fpath);
    if (!arcName) return Fail(arcName.error());
    File f;
    f.info = FileInfoFromStat(st, BaseName(fpath));
    f.info.custom_name = *arcName;
    f.disk_path = fpath;
    // Set to false when the entry could not be read but the walk continues; the entry is then not
    // handed to the writer.
    bool ok = true;
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
      if (n < 0) {
        Error e = ErrnoError(fmt::format("{}: readlink: readlink {}", fpath, fpath), errno);
        if (auto s = HandleWalk(w, fpath, Wrapf(fmt::format("{}: writing: {}", fpath, e.Text()), e)); !s) return s;
        ok = false;
      } else {
        f.link_target.assign(buf, static_cast<size_t>(n));
      }
    }
    if (S_ISREG(st.st_mode)) {
      int fd = OpenWalkedFile(dir, name, st);
      if (fd < 0) {
        Error e = ErrnoError("open " + fpath, -fd);
        if (auto s = HandleWalk(w, fpath, Wrapf(fmt::format("{}: opening: {}", fpath, e.Text()), e)); !s) return s;
        ok = false;
      } else {
        struct FileReader final : base::Reader {
          // f owns the descriptor and r only uses its number, so the file is closed when the File
          // that holds this reader is destroyed, at the end of this visit unless the writer took
          // the content.
          explicit FileReader(int fd) : f(fd), r(fd) {}
          Result<size_t> Read(std::span<char> b) override { return r.Read(b); }
          UniqueFd f;
          FdReader r;
        };
        f.content = std::make_unique<FileReader>(fd);
      }
    }
    if (ok) {
      // Called before the descent, so a folder's entry comes before the entries inside it.
      if (auto s = (*w.write)(f); !s) {
        if (auto h = HandleWalk(w, fpath, Wrapf(fmt::format("{}: writing: {}", fpath, s.error().Text()), s.error())); !h) return h;
      }
    }
  }
  if (S_ISDIR(st.st_mode)) {
    // Opened from its parent, never through a link: a folder swapped for
    // one after it was looked at is not walked.
    fs::UniqueFd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!sub || fstat(sub.Get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      Error e = ErrnoError("open " + fpath, sub ? ESTALE : errno);
      return HandleWalk(w, fpath, Wrapf(fmt::format("traversing {}: {}", fpath, e.Text()), e));
    }
    // The folder stays open while its contents are walked, so each level of depth holds one
    // descriptor.
    return Descend(w, sub.Get(), fpath);
  }
  return Ok();
}

}  // namespace

Status WriteWalk(const std::string& source, const std::string& top_level, const std::string& destination,
                 bool continue_on_error, bool /*tar_texts*/, const std::function<Status(File&)>& write) {
  std::vector<fs::UniqueFd> held;
  auto places = PlacesOf({source}, &held);
  if (!places) {
    const Error& e = places.error();
    return Fail(Wrapf(fmt::format("{}: stat: {}", source, e.Text()), e));
  }
  return WriteWalkAt((*places)[0], top_level, destination, continue_on_error, write);
}

Status WriteWalkAt(const Place& source, const std::string& top_level, const std::string& destination,
                   bool continue_on_error, const std::function<Status(File&)>& write) {
  struct stat st;
  // This look follows a link, so a source that is a link to a folder is named by the rules for
  // folders. A source that leads nowhere fails here even with continue on error, as there is
  // nothing to walk.
  if (fstatat(source.dir, source.name.c_str(), &st, 0) != 0) {
    Error e = ErrnoError("stat " + source.path, errno);
    return Fail(Wrapf(fmt::format("{}: stat: {}", source.path, e.Text()), e));
  }
  WalkState w{source.path, FileInfoFromStat(st, BaseName(source.path)), top_level, Absolute(destination),
              continue_on_error, &write};
  struct stat lst;
  // The walk itself starts from the name unfollowed: a source that is a link is stored as a link
  // and not descended into.
  if (fstatat(source.dir, source.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
    Error e = ErrnoError("lstat " + source.path, errno);
    return HandleWalk(w, source.path, Wrapf(fmt::format("traversing {}: {}", source.path, e.Text()), e));
  }
  return Visit(w, source.dir, source.name, source.path, lst);
}

// ---- Extract over a walk ----

Status ExtractOverWalk(const std::string& target_in, const Destination& dest,
                       const std::function<Status(const WalkFunc&)>& walk,
                       const std::function<std::string(const File&)>& name_of,
                       const std::function<Status(File&, const std::string& path, const EntryPathFunc& map)>& write) {
  // The prefix is the parent of the target, known once the target's own folder entry has come by.
  // For the target "a/b", the entry "a/b" sets it to "a", and "a/b/c.txt" then lands at "b/c.txt"
  // in the destination. Without such an entry the full name is kept.
  std::string target = CleanPath(target_in);
  std::string prefix;
  bool have_prefix = false;
  // Names land where the target's own entries land: relative to the
  // remembered prefix, inside the (absolute) destination.
  EntryPathFunc map = [&](std::string_view name) -> Result<std::string> {
    std::string clean = CleanPath(name);
    auto rel = RelPath(have_prefix ? prefix : ".", clean);
    // A name outside the target is refused, because that entry is not extracted and a link to it
    // would have nothing to refer to.
    if (!rel || !Within(target, clean)) return Fail(LeavesDestination(name));
    return dest.EntryPath(*rel);
  };
  return walk([&](File& f) -> Status {
    std::string name = name_of(f);
    std::string clean = CleanPath(name);
    if (f.info.IsDir() && clean == target) {
      prefix = DirName(clean);
      have_prefix = true;
    }
    if (Within(target, clean)) {
      auto rel = RelPath(have_prefix ? prefix : ".", clean);
      if (!rel) return Fail(Wrapf(fmt::format("relativizing paths: {}", rel.error().Text()), rel.error()));
      if (auto s = write(f, JoinPath(dest.Path(), *rel), map); !s) {
        return Fail(Wrapf(fmt::format("extracting file {}: {}", name, s.error().Text()), s.error()));
      }
      // No folder entry came before this match, so the target is taken for a single file and the
      // walk ends after it.
      if (!have_prefix) return Fail(ErrStopWalk());
      return Ok();
    }
    // The entries of a folder are expected in one run, so the first one outside it ends the walk.
    // Before the target has been met, other entries are simply passed over.
    if (have_prefix) return Fail(ErrStopWalk());
    return Ok();
  });
}

}  // namespace quillora::archiver
