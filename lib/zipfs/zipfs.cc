#include "lib/zipfs/zipfs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace quillora::zipfs {

namespace {

base::Error PathError(std::string_view op, std::string_view name, const base::Error& cause) {
  return base::Wrap(std::string(op) + " " + std::string(name), cause);
}

std::string BaseName(std::string_view name) {
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Reads the archive through pread on a shared descriptor, each reader at
// its own position, chunk bytes at a time.
struct Source {
  int fd;
  int64_t size;
  int64_t pos = 0;
  size_t chunk = kReadChunk;
  static constexpr size_t kReadChunk = 64 * 1024;
  // While walking to an entry only its header is read at each stop.
  static constexpr size_t kHeaderChunk = 4 * 1024;
  char buf[kReadChunk];
};

la_ssize_t ReadCb(struct archive*, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  ssize_t n;
  do {
    n = ::pread(s->fd, s->buf, std::min(s->chunk, sizeof s->buf), s->pos);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  s->pos += n;
  *out = s->buf;
  return n;
}

la_int64_t SeekCb(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(data);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
  int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  s->pos = to;
  return to;
}

la_int64_t SkipCb(struct archive*, void* data, la_int64_t request) {
  auto* s = static_cast<Source*>(data);
  int64_t n = std::min<int64_t>(request, std::max<int64_t>(0, s->size - s->pos));
  s->pos += n;
  return n;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

base::Result<ArchivePtr> OpenArchive(Source* src) {
  ArchivePtr a(archive_read_new());
  if (!a) return base::Fail("zip: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  archive_read_set_read_callback(a.get(), ReadCb);
  archive_read_set_seek_callback(a.get(), SeekCb);
  archive_read_set_skip_callback(a.get(), SkipCb);
  archive_read_set_callback_data(a.get(), src);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return base::Fail(std::string("zip: ") + (why ? why : "not a valid zip file"));
  }
  return a;
}

}  // namespace

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

struct File::Reader {
  Source src;
  ArchivePtr a;
};

File::~File() = default;

base::Result<size_t> File::Read(std::span<char> buf) {
  if (!r_) return base::Fail(base::ErrClosed());
  la_ssize_t n = archive_read_data(r_->a.get(), buf.data(), buf.size());
  if (n < 0) {
    const char* why = archive_error_string(r_->a.get());
    return base::Fail(std::string("zip: ") + (why ? why : "read failed"));
  }
  return static_cast<size_t>(n);
}

base::Result<std::vector<FileInfo>> Dir::ReadDir(int count) {
  size_t left = entries_.size() - offset_;
  if (count > 0 && left == 0) return base::Fail(base::ErrEOF());
  size_t n = (count <= 0 || static_cast<size_t>(count) >= left) ? left : static_cast<size_t>(count);
  std::vector<FileInfo> out(entries_.begin() + static_cast<std::ptrdiff_t>(offset_),
                            entries_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
  offset_ += n;
  return out;
}

base::Result<size_t> Dir::Read(std::span<char>) {
  return base::Fail(base::Wrap("read " + path_, base::Error("invalid argument")));
}

ZipFS::~ZipFS() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::shared_ptr<ZipFS>> ZipFS::New(int fd, int64_t size) {
  std::shared_ptr<ZipFS> z(new ZipFS());
  z->fd_ = fd;
  z->size_ = size;
  Source src{fd, size};
  auto a = OpenArchive(&src);
  if (!a) return base::Fail(a.error());
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* why = archive_error_string(a->get());
      return base::Fail(std::string("zip: ") + (why ? why : "bad entry"));
    }
    const char* p = archive_entry_pathname(e);
    if (p == nullptr) continue;
    std::string stored = p;
    std::string name = stored;
    bool dir = archive_entry_filetype(e) == AE_IFDIR;
    // A stored folder entry ends in "/"; it is known by its name without.
    while (!name.empty() && name.back() == '/') {
      name.pop_back();
      dir = true;
    }
    Entry ent;
    ent.stored = stored;
    ent.info.name = BaseName(name);
    ent.info.size = dir ? 0 : archive_entry_size(e);
    ent.info.mode = (archive_entry_perm(e) & 0777) | (dir ? kModeDir : 0);
    ent.info.mtime = archive_entry_mtime(e);
    z->entries_[name] = std::move(ent);
  }
  return z;
}

base::Result<ZipFS::Opened> ZipFS::Open(std::string_view name) const {
  auto not_exist = [&] { return base::Fail(PathError("open", name, base::ErrNotExist())); };
  if (!ValidPath(name)) return not_exist();
  std::string key(name);
  auto it = entries_.find(key);
  Opened out;
  if (it != entries_.end() && !it->second.info.IsDir()) {
    auto f = std::unique_ptr<File>(new File());
    f->info_ = it->second.info;
    f->r_ = std::make_unique<File::Reader>();
    f->r_->src = Source{fd_, size_};
    auto a = OpenArchive(&f->r_->src);
    if (!a) return base::Fail(PathError("open", name, a.error()));
    f->r_->a = std::move(*a);
    // Walk to the entry; the archive reader seeks through the central
    // directory, so the data before it is not decompressed, and each stop
    // reads little more than a header.
    f->r_->src.chunk = Source::kHeaderChunk;
    while (true) {
      struct archive_entry* e = nullptr;
      int rc = archive_read_next_header(f->r_->a.get(), &e);
      if (rc == ARCHIVE_EOF) return not_exist();
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        const char* why = archive_error_string(f->r_->a.get());
        return base::Fail(PathError("open", name, base::Error(std::string("zip: ") + (why ? why : "bad entry"))));
      }
      const char* p = archive_entry_pathname(e);
      if (p != nullptr && it->second.stored == p) break;
    }
    f->r_->src.chunk = Source::kReadChunk;
    out.file = std::move(f);
    return out;
  }
  // A folder, made up from the names below it.
  std::map<std::string, FileInfo> listed;
  std::set<std::string> needed;
  const std::string prefix = key == "." ? "" : key + "/";
  for (const auto& [n, ent] : entries_) {
    if (n.compare(0, prefix.size(), prefix) != 0 || n == ".") continue;
    std::string rest = n.substr(prefix.size());
    if (rest.empty()) continue;
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
      listed[rest] = ent.info;
    } else {
      needed.insert(rest.substr(0, slash));
    }
  }
  if (it == entries_.end() && listed.empty() && needed.empty()) return not_exist();
  for (const auto& d : needed) {
    if (listed.count(d) == 0) listed[d] = FileInfo{.name = d, .mode = kModeDir};
  }
  auto d = std::make_unique<Dir>();
  d->path_ = key;
  d->info_ = it != entries_.end() ? it->second.info : FileInfo{.name = BaseName(key), .mode = kModeDir};
  if (key == ".") d->info_.name = ".";
  for (auto& [n, info] : listed) d->entries_.push_back(std::move(info));
  out.dir = std::move(d);
  return out;
}

base::Result<std::string> ZipFS::ReadFile(std::string_view name) const {
  auto o = Open(name);
  if (!o) return base::Fail(o.error());
  if (o->dir) return base::Fail(base::Wrap("read " + std::string(name), base::Error("invalid argument")));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = o->file->Read(std::span<char>(buf, sizeof buf));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

base::Result<FileInfo> ZipFS::Stat(std::string_view name) const {
  auto o = Open(name);
  if (!o) return base::Fail(o.error());
  return o->file ? o->file->Stat() : o->dir->Stat();
}

base::Result<std::vector<FileInfo>> ZipFS::ReadDir(std::string_view name) const {
  auto o = Open(name);
  if (!o) return base::Fail(o.error());
  if (!o->dir) return base::Fail(base::Wrap("readdir " + std::string(name), base::Error("not a directory")));
  return o->dir->ReadDir(-1);
}

base::Result<std::shared_ptr<ZipFS>> ToFS(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("seek " + path, err));
  }
  auto z = ZipFS::New(fd, size);  // closes fd when it fails
  if (!z) return base::Fail(base::Wrap(path, z.error()));
  auto index = (*z)->Open("index.html");
  if (!index) return base::Fail(index.error());
  if (!index->file) return base::Fail(base::Wrap(path, base::Error("index.html is a folder")));
  return z;
}

}  // namespace quillora::zipfs
