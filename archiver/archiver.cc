#include "archiver/archiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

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

Error Wrapf(std::string text, const Error& cause) { return Error(std::move(text), cause); }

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

std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return CleanPath(p);
  return CleanPath(std::string(buf) + "/" + p);
}

// The real path of the deepest existing ancestor of p, followed by the
// components below it that do not exist yet (they cannot be links).
std::string RealOrLexical(const std::string& p) {
  std::string cur = Absolute(p);
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(cur.c_str(), buf) != nullptr) return rest.empty() ? std::string(buf) : CleanPath(std::string(buf) + "/" + rest);
    if (cur == "/") return CleanPath("/" + rest);
    std::string base = BaseName(cur);
    rest = rest.empty() ? base : base + "/" + rest;
    cur = DirName(cur);
  }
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

Status Handle(bool continue_on_error, std::string_view log_text, Error err) {
  // Every later entry would fail the same way, each leaving a partial file.
  if (continue_on_error && !err.Is(ErrNoSpace())) {
    LogError(log_text);
    return Ok();
  }
  return Fail(std::move(err));
}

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

bool FileExists(const std::string& path) {
  struct stat st;
  return !(stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, i + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

Result<std::string> RelPath(std::string_view base_in, std::string_view target_in) {
  std::string base = CleanPath(base_in), target = CleanPath(target_in);
  if (base == target) return std::string(".");
  bool ba = base[0] == '/', ta = target[0] == '/';
  if (ba != ta) return Fail(fmt::format("Rel: can't make {} relative to {}", target, base));
  if (base == ".") base.clear();
  auto be = SplitElems(base), te = SplitElems(target);
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) i++;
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

bool Within(std::string_view parent, std::string_view sub) {
  // The relative path is clean, so only a leading ".." element can climb;
  // "notes..txt" or "..." are ordinary names.
  auto rel = RelPath(parent, sub);
  return rel && *rel != ".." && !rel->starts_with("../");
}

bool MultipleTopLevels(const std::vector<std::string>& paths) {
  if (paths.size() < 2) return false;
  std::string first;
  for (const auto& p0 : paths) {
    std::string p = p0;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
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

std::string FolderNameFromFileName(std::string_view filename) {
  std::string base = BaseName(filename);
  size_t dot = base.find('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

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
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{}: making directory: mkdir {}: not a directory", path, path));
  }
  return Ok();
}

namespace {
Status MakeParent(const std::string& path) {
  if (auto s = Mkdir(DirName(path), 0755); !s) return Fail(Wrapf(fmt::format("{}: making directory for file: {}", path, s.error().Text()), s.error()));
  return Ok();
}
}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", errno));
  }
}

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
      ssize_t n = pwrite(fd, b->data.data() + done, b->data.size() - done, b->offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(IoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    end = std::max(end, b->offset + static_cast<int64_t>(b->data.size()));
  }
  if (content.Size() > end && ftruncate(fd, content.Size()) != 0) return Fail(IoError("truncate", errno));
  return Ok();
}
}  // namespace

Status WriteNewFile(const std::string& path, base::Reader& content, uint32_t mode) {
  if (auto s = MakeParent(path); !s) return s;
  // Never write through a link that is already there.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(IoError(fmt::format("{}: creating new file: open {}", path, path), errno));
  UniqueFd f(fd);
  // The entry's permission bits; set-user-id, set-group-id and sticky bits
  // are dropped, so an archive cannot plant a set-id program.
  if (fchmod(fd, mode & 0777) != 0) return Fail(ErrnoError(fmt::format("{}: changing file mode: chmod {}", path, path), errno));
  Status written = Ok();
  auto* blocks = dynamic_cast<BlockReader*>(&content);
  if (blocks != nullptr && blocks->Sparse()) {
    written = WriteBlocks(fd, *blocks);
  } else {
    FdWriter w(fd);
    if (auto n = Copy(w, content); !n) written = Fail(n.error());
  }
  if (!written) {
    // A full disk must not keep what it could take of the file.
    if (written.error().Is(ErrNoSpace())) unlink(path.c_str());
    return Fail(Wrapf(fmt::format("{}: writing file: {}", path, written.error().Text()), written.error()));
  }
  return Ok();
}

namespace {
Status WriteNewLink(const std::string& path, const std::string& target, bool hard) {
  if (auto s = MakeParent(path); !s) return s;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    int rc = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    if (rc != 0) return Fail(ErrnoError(fmt::format("{}: failed to unlink: remove {}", path, path), errno));
  }
  int rc = hard ? link(target.c_str(), path.c_str()) : symlink(target.c_str(), path.c_str());
  if (rc != 0) {
    return Fail(IoError(fmt::format("{}: making {} link for: {} {} {}", path, hard ? "hard" : "symbolic", hard ? "link" : "symlink", target, path), errno));
  }
  return Ok();
}
}  // namespace

Status WriteNewSymbolicLink(const std::string& path, const std::string& target) { return WriteNewLink(path, target, false); }
Status WriteNewHardLink(const std::string& path, const std::string& target) { return WriteNewLink(path, target, true); }

// ---- Destination ----

Destination::Destination(std::string dest) : dest_(Absolute(dest)) {}

Status Destination::PhysicallyInside(const std::string& path) const {
  std::string real_dest = RealOrLexical(dest_);
  std::string real = RealOrLexical(path);
  if (!Within(real_dest, real)) return Fail(LeavesDestination(path));
  return Ok();
}

Status Destination::CheckPath(const std::string& path) const {
  if (HoldsNul(path)) return Fail(NulInName(path));
  std::string p = Absolute(path);
  if (!Within(dest_, p)) return Fail(LeavesDestination(path));
  // The folder the entry lands in, with links already on disk followed.
  if (p != dest_) return PhysicallyInside(DirName(p));
  return Ok();
}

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
  std::string resolved;
  if (target[0] == '/') {
    // No climbing at all in an absolute target: the kernel resolves ".."
    // after links, not lexically.
    for (auto e : elems) {
      if (e == "..") return Fail(LeavesDestination(path));
    }
    resolved = CleanPath(target);
    if (!Within(dest_, resolved) && !Within(RealOrLexical(dest_), resolved)) return Fail(LeavesDestination(path));
  } else {
    // ".." only as a leading run, taken from the link's real folder: a ".."
    // after a component that is (or may later become) a link could climb out.
    bool down = false;
    for (auto e : elems) {
      if (e == "..") {
        if (down) return Fail(LeavesDestination(path));
      } else if (e != ".") {
        down = true;
      }
    }
    resolved = CleanPath(RealOrLexical(DirName(CleanPath(path))) + "/" + std::string(target));
    if (!Within(RealOrLexical(dest_), resolved)) return Fail(LeavesDestination(path));
  }
  return PhysicallyInside(resolved);
}

Result<std::string> Destination::HardLinkTarget(std::string_view linkname) const { return EntryPath(linkname); }

Status WriteEntry(const Destination& dest, const std::string& path, EntryKind kind, uint32_t mode,
                  base::Reader* content, const std::string& link, bool overwrite) {
  if (auto s = dest.CheckPath(path); !s) return s;
  if (kind == EntryKind::kDir) return Mkdir(path, mode);
  if (!overwrite && FileExists(path)) return Fail(fmt::format("file already exists: {}", path));
  switch (kind) {
    case EntryKind::kFile: {
      base::StringReader empty("");
      return WriteNewFile(path, content ? *content : static_cast<base::Reader&>(empty), mode);
    }
    case EntryKind::kSymlink:
      if (auto s = dest.CheckSymlink(path, link); !s) return s;
      return WriteNewSymbolicLink(path, link);
    case EntryKind::kHardLink:
      return WriteNewHardLink(path, link);
    case EntryKind::kSkipLink:
      if (auto s = Mkdir(DirName(path), 0755); !s) return Fail(Wrapf(fmt::format("making parent directories: {}", s.error().Text()), s.error()));
      return Ok();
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
  int fd = open(destination.c_str(), (read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = ErrnoError("open " + destination, errno);
    return Fail(Wrapf(fmt::format("creating {}: {}", destination, e.Text()), e));
  }
  return fd;
}

namespace {

struct WalkState {
  std::string source;
  FileInfo source_info;
  std::string top_level;
  std::string abs_dest;
  bool coe;
  const std::function<Status(File&)>* write;
};

Status Visit(WalkState& w, const std::string& fpath, const struct stat& st);

Status HandleWalk(WalkState& w, const std::string& fpath, Error err) {
  return Handle(w.coe, fmt::format("Walking {}: {}", fpath, err.Text()), std::move(err));
}

Status Descend(WalkState& w, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    Error e = ErrnoError("open " + dir, errno);
    return HandleWalk(w, dir, Wrapf(fmt::format("traversing {}: {}", dir, e.Text()), e));
  }
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir == "/" ? "/" + n : dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      Error e = ErrnoError("lstat " + p, errno);
      if (auto s = HandleWalk(w, p, Wrapf(fmt::format("traversing {}: {}", p, e.Text()), e)); !s) return s;
      continue;
    }
    if (auto s = Visit(w, p, st); !s) return s;
  }
  return Ok();
}

Status Visit(WalkState& w, const std::string& fpath, const struct stat& st) {
  std::string abs = Absolute(fpath);
  bool skip = Within(abs, w.abs_dest);
  if (!skip) {
    auto name = MakeNameInArchive(w.source_info, w.source, w.top_level, fpath);
    if (!name) return Fail(name.error());
    File f;
    f.info = FileInfoFromStat(st, BaseName(fpath));
    f.info.custom_name = *name;
    f.disk_path = fpath;
    bool ok = true;
    if (S_ISREG(st.st_mode)) {
      int fd = open(fpath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        Error e = ErrnoError("open " + fpath, errno);
        if (auto s = HandleWalk(w, fpath, Wrapf(fmt::format("{}: opening: {}", fpath, e.Text()), e)); !s) return s;
        ok = false;
      } else {
        struct FileReader final : base::Reader {
          explicit FileReader(int fd) : f(fd), r(fd) {}
          Result<size_t> Read(std::span<char> b) override { return r.Read(b); }
          UniqueFd f;
          FdReader r;
        };
        f.content = std::make_unique<FileReader>(fd);
      }
    }
    if (ok) {
      if (auto s = (*w.write)(f); !s) {
        if (auto h = HandleWalk(w, fpath, Wrapf(fmt::format("{}: writing: {}", fpath, s.error().Text()), s.error())); !h) return h;
      }
    }
  }
  if (S_ISDIR(st.st_mode)) return Descend(w, fpath);
  return Ok();
}

}  // namespace

Status WriteWalk(const std::string& source, const std::string& top_level, const std::string& destination,
                 bool continue_on_error, bool /*tar_texts*/, const std::function<Status(File&)>& write) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    Error e = ErrnoError("stat " + source, errno);
    return Fail(Wrapf(fmt::format("{}: stat: {}", source, e.Text()), e));
  }
  WalkState w{source, FileInfoFromStat(st, BaseName(source)), top_level, Absolute(destination), continue_on_error, &write};
  struct stat lst;
  if (lstat(source.c_str(), &lst) != 0) {
    Error e = ErrnoError("lstat " + source, errno);
    return HandleWalk(w, source, Wrapf(fmt::format("traversing {}: {}", source, e.Text()), e));
  }
  return Visit(w, source, lst);
}

// ---- Extract over a walk ----

Status ExtractOverWalk(const std::string& target_in, const Destination& dest,
                       const std::function<Status(const WalkFunc&)>& walk,
                       const std::function<std::string(const File&)>& name_of,
                       const std::function<Status(File&, const std::string& path, const EntryPathFunc& map)>& write) {
  std::string target = CleanPath(target_in);
  std::string prefix;
  bool have_prefix = false;
  // Names land where the target's own entries land: relative to the
  // remembered prefix, inside the (absolute) destination.
  EntryPathFunc map = [&](std::string_view name) -> Result<std::string> {
    std::string clean = CleanPath(name);
    auto rel = RelPath(have_prefix ? prefix : ".", clean);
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
      if (!have_prefix) return Fail(ErrStopWalk());
      return Ok();
    }
    if (have_prefix) return Fail(ErrStopWalk());
    return Ok();
  });
}

}  // namespace quillora::archiver
