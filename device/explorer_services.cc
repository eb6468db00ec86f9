/*
 * Serves the explorer's requests on single files and on the services kept per root, and clears
 * away what transfers leave behind. A device path is checked and split into a root and a rest, the
 * entry is opened through OpenLanded, and the work then goes through that descriptor, so a later
 * rename does not switch the file. Free functions ending in For hold the logic for opening, media
 * and search; the methods without a context call them with a null one. Stars and recent actions go
 * to the action store, searches to the root's searcher, and either one being absent answers "not
 * supported".
 */
#include "device/explorer_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/api/errors.h"
#include "device/explorer.h"
#include "device/explorer_changes.h"
#include "device/log.h"
#include "easyrsync/localfs.h"
#include "lib/base/path.h"
#include "lib/base/readat.h"
#include "lib/events/events.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/beneath.h"
#include "utils/copy.h"
#include "utils/realpath.h"

namespace quillora::device {
namespace {

using easyrsync::OsFile;

// The byte reader of OpenFile: at most `left` bytes (all when left < 0).
class rangeReader final : public api::ReadCloser {
 public:
  rangeReader(std::unique_ptr<OsFile> f, int64_t left) : f_(std::move(f)), left_(left) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // A used-up limit answers 0 bytes without touching the file, however often Read is called
    // again. OpenFile with length 0 gets here on its first Read.
    if (left_ == 0) return size_t{0};
    // Shrinks the buffer so that the file is not asked for bytes past the range: with 10 left and
    // a buffer of 4096, at most 10 are read. The cast to size_t loses nothing, as left_ is
    // positive and below buf.size() here.
    if (left_ > 0 && static_cast<uint64_t>(left_) < buf.size()) buf = buf.first(static_cast<size_t>(left_));
    auto n = f_->Read(buf);
    // Counts the bytes really read, so a short read leaves the remainder for the next call: 10
    // left and 4 read gives 6. A negative left_ is not changed and goes on meaning "no limit".
    if (n && left_ > 0) left_ -= static_cast<int64_t>(*n);
    return n;
  }
  base::Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<OsFile> f_;
  int64_t left_;
};

// A path without a slash is its own base name, and one that ends in a slash gives an empty name:
// "a/b" gives "b", "a/" gives "".
std::string baseNameOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// A file or directory of the disk as the HTTP file server reads it.
class osHttpFile final : public api::HttpFile, public base::FdReaderAt {
 public:
  // opened: the file's status at the open, the answer of the first Stat.
  osHttpFile(std::unique_ptr<OsFile> f, const struct stat& opened) : f_(std::move(f)), opened_(opened) {}
  // Covers a file dropped without Close. Only the raw directory stream has to be released by hand;
  // f_ goes with the object.
  ~osHttpFile() override {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  base::Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return f_->Seek(offset, whence); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    return base::ReadFdAt(f_->Fd(), buf, offset, f_->Path());
  }
  int ReadFd() const override { return f_->Fd(); }
  base::Status Close() override {
    if (dir_ != nullptr) {
      ::closedir(dir_);
      // Cleared so that neither the destructor nor a second Close closes the same stream twice.
      dir_ = nullptr;
    }
    return f_->Close();
  }
  // The entries' own statuses (links not followed), continuing where the
  // last call stopped; with count > 0 the end of the directory is ErrEOF.
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int count) override {
    const std::string& p = f_->Path();
    if (dir_ == nullptr) {
      // Tested before openat, whose directory argument has a negative value of its own, AT_FDCWD,
      // that stands for the working directory.
      if (f_->Fd() < 0) return base::Fail(base::ErrnoError("readdirent " + p, EBADF));
      // Opens the same folder a second time because fdopendir takes over the descriptor it is
      // given and closedir closes it; with f_'s own descriptor the file would be closed behind its
      // back. The new descriptor also has its own read position.
      int fd = ::openat(f_->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return base::Fail(base::ErrnoError("readdirent " + p, errno));
      dir_ = ::fdopendir(fd);
      if (dir_ == nullptr) {
        // close may overwrite errno, so the cause is saved first. A failed fdopendir has not taken
        // the descriptor, which is why it is closed here.
        int e = errno;
        ::close(fd);
        return base::Fail(base::ErrnoError("readdirent " + p, e));
      }
    }
    std::vector<api::FileInfoPtr> out;
    while (count <= 0 || out.size() < static_cast<size_t>(count)) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // has to be cleared before each call, since a failed fstatat further down may have left a
      // value in it.
      errno = 0;
      struct dirent* d = ::readdir(dir_);
      if (d == nullptr) {
        if (errno != 0) return base::Fail(base::ErrnoError("readdirent " + p, errno));
        break;
      }
      std::string name = d->d_name;
      // Skipped before anything is added, so these two do not use up places of count.
      if (name == "." || name == "..") continue;
      struct stat st;
      // An entry removed meanwhile is left out.
      if (::fstatat(::dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(std::make_shared<fs::basicFileInfo>(std::move(name), st));
    }
    // With count 2 and three entries the calls give 2 entries, then 1, then ErrEOF. With count <=
    // 0 an empty folder is an empty list and no error.
    if (count > 0 && out.empty()) return base::Fail(base::ErrEOF());
    return out;
  }
  base::Result<api::FileInfoPtr> Stat() override {
    struct stat st;
    // Comes before the stored status is looked at, so a negative descriptor fails even when that
    // status has not been used yet.
    if (f_->Fd() < 0) return base::Fail(base::ErrnoError("stat " + f_->Path(), EBADF));
    if (opened_) {
      st = *opened_;
      // Good for one answer only: later calls ask the kernel again and see a size or time that has
      // changed since the open.
      opened_.reset();
    } else if (::fstat(f_->Fd(), &st) != 0) {
      return base::Fail(base::ErrnoError("stat " + f_->Path(), errno));
    }
    return api::FileInfoPtr(std::make_shared<fs::basicFileInfo>(baseNameOf(f_->Path()), st));
  }

 private:
  std::unique_ptr<OsFile> f_;
  std::optional<struct stat> opened_;
  // Opened by the first Readdir and kept between calls, since its position is where the next call
  // goes on. Null before that and after Close.
  DIR* dir_ = nullptr;
};


// The lower-case hexadecimal digest of type ("md5", "sha1" or "sha256",
// exact case) of the open file f: from offset (when > 0) to the end when
// length <= 0, else exactly length bytes (a file that ends earlier gives
// the end-of-file error). Any other type gives '<type> not support'.
base::Result<std::string> hashOpenFile(OsFile& f, std::string_view type, int64_t offset, int64_t length) {
  // New gives a null hash for a type it does not know, and this is the only check of the type.
  auto h = netfs::HashType(std::string(type)).New();
  if (!h) return base::Fail(std::string(type) + " not support");
  // An offset of 0 or below leaves the position alone, which is the start for a file that was just
  // opened.
  if (offset > 0) {
    if (auto s = f.Seek(offset, base::Whence::kStart); !s) return base::Fail(s.error());
  }
  // The file is copied into the hash. Every length of 0 or below is passed as 0, which sets no
  // limit, so the -1 that Hash gives covers the whole file.
  auto n = utils::CopyContext(base::Background(), *h, f, 0, length <= 0 ? 0 : length);
  if (!n) return base::Fail(n.error());
  return h->HexSum();
}

// The path of a device path, refused as toAbsPath refuses it, split.
base::Result<api::DeviceRootPath> readPath(const DeviceExplorer& ex, const base::ContextPtr& ctx,
                                           std::string_view path) {
  // Called only for its refusal; the absolute path is dropped, because the file is opened later
  // from its root and not by that path.
  if (auto abs = ex.toAbsPath(ctx, path); !abs) return base::Fail(abs.error());
  return SplitCleanPath(path);
}

// A file opened for reading and its status at the open.
struct readFile {
  std::unique_ptr<OsFile> f;
  struct stat st;
};

// rest of root_name opened for reading from the root it lands in (see
// OpenLanded), without waiting on a named pipe; reads wait as usual.
base::Result<readFile> openForRead(const DeviceExplorer& ex, const base::ContextPtr& ctx,
                                   std::string_view root_name, std::string_view rest) {
  auto o = OpenLanded(ex, ctx, root_name, rest, O_RDONLY | O_NONBLOCK);
  if (!o) return base::Fail(o.error());
  readFile out;
  // Asks the open descriptor and not the path, so the status belongs to the very file that will be
  // read.
  if (::fstat(o->fd.Get(), &out.st) != 0) return base::Fail(base::ErrnoError("stat " + o->label, errno));
  // O_NONBLOCK changes nothing for a regular file's reads, so it stays
  // there (one call fewer per open); a pipe or device reads as usual.
  if (!S_ISREG(out.st.st_mode) && ::fcntl(o->fd.Get(), F_SETFL, O_RDONLY) != 0) {
    // F_SETFL ignores the access mode, so the O_RDONLY passed above sets no flag and its effect is
    // to clear O_NONBLOCK.
    return base::Fail(base::ErrnoError("fcntl " + o->label, errno));
  }
  // Release hands the descriptor over to OsFile. On the error returns above it still belongs to o,
  // which closes it.
  out.f = std::make_unique<OsFile>(o->fd.Release(), std::move(o->label));
  return out;
}

// Removes every entry below the open folder dir (named label) that is not
// a folder and whose name is a leftover's; folders are entered without
// following links (a link is removed, not followed). Removal failures are
// ignored; a folder that cannot be read ends the walk with its error.
base::Status sweepLeftoversIn(int dir, const std::string& label) {
  // A second descriptor for the same folder: closedir below closes this one, while dir stays open
  // and remains the caller's.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + label, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("open " + label, e));
  }
  // Subfolders are only noted during the listing and entered once it is complete, so the recursion
  // does not run in the middle of a readdir pass.
  std::vector<std::string> folders;
  base::Status out = base::Ok();
  for (;;) {
    // Needed before each readdir, as the fstatat and unlinkat calls of this loop may leave an
    // errno that would look like a read failure.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out = base::Fail(base::ErrnoError("readdirent " + label, errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry whose status cannot be had, for example one removed meanwhile, is passed over and
    // does not end the walk.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(std::move(name));
    } else if (IsLeftoverName(name)) {
      (void)::unlinkat(fd, name.c_str(), 0);
    }
  }
  // Runs only if the listing ended without error, and stops at the first subfolder that fails. The
  // stream d owns fd, which the openat calls here still need, so it must not be closed before this
  // loop is done.
  for (size_t i = 0; out && i < folders.size(); ++i) {
    const std::string sub = label + "/" + folders[i];
    fs::UniqueFd sfd(::openat(fd, folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Gone or made a link since it was listed: nothing to sweep there.
    if (!sfd && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) continue;
    if (!sfd) {
      out = base::Fail(base::ErrnoError("open " + sub, errno));
      break;
    }
    out = sweepLeftoversIn(sfd.Get(), sub);
  }
  ::closedir(d);
  return out;
}

// rest's folder opened from the root it lands in, and rest's last element.
base::Result<LandedFile> openParentLanded(const DeviceExplorer& ex, const base::ContextPtr& ctx,
                                          const api::DeviceRootPath& p, std::string* last) {
  std::string dir;
  // A rest of "a/b.txt" is split into the folder "a" and the last element "b.txt". Without a last
  // element there is no entry to work on in a parent folder, so the path is refused.
  if (!fs::SplitBeneath(p.rest, &dir, last) || last->empty()) return base::Fail(api::ErrNotSupported());
  // O_PATH is enough, as callers use the descriptor only as the starting folder of unlinkat,
  // fstatat and openat.
  return OpenLanded(ex, ctx, p.root, dir, O_PATH | O_DIRECTORY);
}

}  // namespace

bool IsLeftoverName(std::string_view name) {
  // The case of the letters counts: "a.txt.syn" matches and "a.SYN" does not. A name that is
  // nothing but ".ops" matches too.
  return name.size() >= 4 && (name.ends_with(".syn") || name.ends_with(".ops"));
}

std::string ReduceSearchDir(std::string_view root_name, std::string_view dir) {
  if (dir.empty()) return "";
  // Starts at index 1 to step over the leading slash. In "/dev/docs/a" the second slash is at 4,
  // which leaves "docs/a".
  auto second = dir.find('/', 1);
  if (second == std::string_view::npos) return "";
  std::string_view rest = dir.substr(second + 1);
  // The slash at the end makes the whole root name match: for the root "docs", "docs/a" becomes
  // "a" while "docs2/a" stays as it is.
  std::string prefix = std::string(root_name) + "/";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return std::string(rest);
}

namespace {

// The unexpected value converts to a Status as well as to a Result of whatever type, so functions
// with different return types can share it.
std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

// An empty root and "/" both mean that the path stops at the device and names none of its roots.
bool namesDeviceItself(const api::DeviceRootPath& p) { return p.root.empty() || p.root == "/"; }

base::TimePoint mtimeOf(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

base::Result<api::RangeHash> DeviceExplorer::HashRange(const base::ContextPtr& ctx, std::string_view path,
                                                       std::string_view hash_type, int64_t offset, int64_t length) {
  auto p = readPath(*this, ctx, path);
  if (!p) return base::Fail(p.error());
  auto f = openForRead(*this, ctx, p->root, p->rest);
  if (!f) return base::Fail(f.error());
  // Opening a folder read-only succeeds, so it has to be turned away by its status before the
  // digest starts.
  if (S_ISDIR(f->st.st_mode)) return base::Fail("dir hash not support");
  auto h = hashOpenFile(*f->f, hash_type, offset, length);
  if (!h) return base::Fail(h.error());
  // The status is the one taken at the open, before the bytes were hashed.
  return api::RangeHash{std::move(*h), std::make_shared<fs::basicFileInfo>(baseNameOf(f->f->Path()), f->st)};
}

base::Result<std::string> DeviceExplorer::Hash(const base::ContextPtr& ctx, std::string_view path,
                                               std::string_view hash_type) {
  auto r = HashRange(ctx, path, hash_type, 0, -1);
  if (!r) return base::Fail(r.error());
  return std::move(r->hash);
}

base::Result<std::unique_ptr<api::ReadCloser>> DeviceExplorer::OpenFile(const base::ContextPtr& ctx,
                                                                        std::string_view path, int64_t offset,
                                                                        int64_t length) {
  auto p = readPath(*this, ctx, path);
  if (!p) return base::Fail(p.error());
  auto f = openForRead(*this, ctx, p->root, p->rest);
  if (!f) return base::Fail(f.error());
  // Unlike HashRange, which seeks only for offsets above 0, this passes a negative offset to Seek
  // as well and returns the error Seek gives.
  if (offset != 0) {
    // The file is closed with f on the way out.
    if (auto s = f->f->Seek(offset, base::Whence::kStart); !s) return base::Fail(s.error());
  }
  // All negative lengths become -1, "to the end". A length of 0 gives a reader without bytes here,
  // whereas in HashRange it means up to the end of the file.
  return std::unique_ptr<api::ReadCloser>(std::make_unique<rangeReader>(std::move(f->f), length < 0 ? -1 : length));
}

base::Result<api::HttpFilePtr> DeviceExplorer::Open(std::string_view path) {
  // The qualifier is needed: the class has a member of the same name, which a plain call would
  // find first. The other forwarding methods are written this way for the same reason.
  return device::OpenFor(*this, nullptr, path);
}

base::Result<api::HttpFilePtr> OpenFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path) {
  auto p = ex.splitClean(ctx, path);
  if (!p) return base::Fail(p.error());
  // The top of a device is not opened from disk; its file is made from the device id and the root
  // paths.
  if (namesDeviceItself(*p)) return NewRootFile(p->device_id, ex.rootPaths_);
  if (ex.root(p->root) == nullptr) return base::Fail(base::ErrNotExist());
  auto f = openForRead(ex, ctx, p->root, p->rest);
  if (!f) return base::Fail(f.error());
  return api::HttpFilePtr(std::make_unique<osHttpFile>(std::move(f->f), f->st));
}

namespace {

// The root and rest of a path naming an entry of one of the roots (or a
// root itself), refused as the action store's callers refuse it; lookup
// asks that the root be one of the user's.
base::Result<api::DeviceRootPath> storePath(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path,
                                            bool lookup) {
  auto p = ex.splitClean(ctx, path);
  if (!p) return base::Fail(p.error());
  if (namesDeviceItself(*p)) return NotSupported();
  // Callers that ask for the lookup go on to dereference root() for this name, and this test is
  // what keeps that pointer from being null.
  if (lookup && ex.root(p->root) == nullptr) return base::Fail(base::ErrNotExist());
  return p;
}

}  // namespace

base::Status DeviceExplorer::AddStar(const base::ContextPtr& ctx, std::string_view path) {
  // Checked before the path, so without a store the answer is "not supported" whatever path was
  // given.
  auto db = ActionDB();
  if (!db) return NotSupported();
  auto p = storePath(*this, ctx, path, true);
  if (!p) return base::Fail(p.error());
  // Root and rest are the pair that RemoveStar names a star by, so both have to come from the same
  // split of the path. The time is taken from the services' clock and not straight from the
  // system.
  return db->AddStar(p->root, p->rest, utils::RealPathNormalize(root(p->root)->AbsPath, p->rest),
                     services_->clock->Now());
}

base::Status DeviceExplorer::AddRecent(const base::ContextPtr& ctx, std::string_view action, std::string_view path) {
  auto db = ActionDB();
  if (!db) return NotSupported();
  auto p = storePath(*this, ctx, path, true);
  if (!p) return base::Fail(p.error());
  return db->AddRecent(action, p->root, p->rest, utils::RealPathNormalize(root(p->root)->AbsPath, p->rest),
                       services_->clock->Now());
}

base::Status DeviceExplorer::RemoveStar(const base::ContextPtr& ctx, std::string_view path) {
  auto db = ActionDB();
  if (!db) return NotSupported();
  // Goes without the lookup, so a star can still be removed when its root is no longer one of the
  // user's.
  auto p = storePath(*this, ctx, path, false);
  if (!p) return base::Fail(p.error());
  return db->RemoveStar(p->root, p->rest);
}

// Emits a log event and nothing more: the action store is not touched, and the path is written as
// it was given.
void DeviceExplorer::RecentClick(const base::ContextPtr&, std::string_view action, std::string_view path) {
  nlohmann::json data = {{"item", std::string(path)}, {"userToken", userUUID_}, {"action", std::string(action)}};
  app_.Logger().Log(events::RecentClick, std::move(data));
}

namespace {

// The media cache's source: the file (not a folder) of a path of one of
// the roots opened from the root it lands in, the path it has now (every
// link followed, for its kind and messages), its root-relative path and
// its status. The cache reads it through the descriptor only.
struct mediaSource {
  fs::UniqueFd fd;
  std::string abs;
  std::string feature;
  struct stat st;
  // Lends the descriptor without giving it away, so the mediaSource must outlive every use of the
  // MediaFile.
  api::MediaFile File() const { return api::MediaFile{fd.Get(), abs}; }
};

base::Result<mediaSource> resolveMedia(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path) {
  auto p = ex.splitClean(ctx, path);
  if (!p) return base::Fail(p.error());
  if (namesDeviceItself(*p)) return base::Fail(api::ErrDeviceNotMatched());
  if (ex.root(p->root) == nullptr) return base::Fail(base::ErrNotExist());
  // O_PATH does not open the file for reading, so a named pipe cannot block here, and fstat works
  // on such a descriptor.
  auto o = OpenLanded(ex, ctx, p->root, p->rest, O_PATH, "stat");
  if (!o) return base::Fail(o.error());
  mediaSource m;
  // Built from the path that was asked for and not from where its links lead: root "docs" and rest
  // "a/b.jpg" give "docs/a/b.jpg".
  m.feature = base::CleanPath(p->root + "/" + p->rest);
  if (::fstat(o->fd.Get(), &m.st) != 0) return base::Fail(base::ErrnoError("stat " + o->label, errno));
  if (S_ISDIR(m.st.st_mode)) return base::Fail("dir not support");
  auto rel = o->root->RelOf(o->fd.Get());
  // The file may turn out not to lie below the root it was opened from; that is answered as
  // forbidden, and other errors pass unchanged.
  if (!rel) return base::Fail(rel.error().Is(fs::ErrOutsideRoot()) ? api::ErrForbidden() : rel.error());
  m.abs = o->root->Label(*rel);
  // Moved last, because the calls above still use o->fd. On an early return it stays with o and is
  // closed there.
  m.fd = std::move(o->fd);
  return m;
}

}  // namespace

base::Result<api::CachedImage> DeviceExplorer::GetCacheImage(std::string_view path, int width, int height) {
  return device::GetCacheImageFor(*this, nullptr, path, width, height);
}

base::Result<api::CachedImage> GetCacheImageFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                std::string_view path, int width, int height) {
  auto cache = ex.imageCache();
  if (!cache) return NotSupported();
  auto m = resolveMedia(ex, ctx, path);
  if (!m) return base::Fail(m.error());
  auto f = cache->GetImage(m->File(), m->feature, width, height);
  if (!f) {
    Log().Debugln("GetImage cache failed, err=", f.error().Text());
    return base::Fail(f.error());
  }
  // The time is that of the source file, read before the cache was asked, and not that of the
  // cached image.
  return api::CachedImage{std::move(*f), mtimeOf(m->st)};
}

base::Result<api::VideoFrameFile> DeviceExplorer::GetVideoFrame(std::string_view path, std::string_view format) {
  return device::GetVideoFrameFor(*this, nullptr, path, format);
}

base::Result<api::HttpFilePtr> DeviceExplorer::OpenFor(const base::ContextPtr& ctx, std::string_view path) {
  return device::OpenFor(*this, ctx, path);
}

base::Result<api::CachedImage> DeviceExplorer::GetCacheImageFor(const base::ContextPtr& ctx, std::string_view path,
                                                                int width, int height) {
  return device::GetCacheImageFor(*this, ctx, path, width, height);
}

base::Result<api::VideoFrameFile> DeviceExplorer::GetVideoFrameFor(const base::ContextPtr& ctx, std::string_view path,
                                                                   std::string_view format) {
  return device::GetVideoFrameFor(*this, ctx, path, format);
}

// Takes the same steps as GetCacheImageFor, with a format in place of the size, and likewise
// answers the source file's time.
base::Result<api::VideoFrameFile> GetVideoFrameFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                   std::string_view path, std::string_view format) {
  auto cache = ex.imageCache();
  if (!cache) return NotSupported();
  auto m = resolveMedia(ex, ctx, path);
  if (!m) return base::Fail(m.error());
  auto f = cache->GetVideoFrame(m->File(), m->feature, format);
  if (!f) {
    Log().Debugln("GetVideoFrame cache failed, err=", f.error().Text());
    return base::Fail(f.error());
  }
  return api::VideoFrameFile{std::move(*f), mtimeOf(m->st), "video/quicktime"};
}

base::Result<api::SearchPage> DeviceExplorer::Timeline(std::string_view root_name, std::string_view filter,
                                                       std::string_view position, int64_t page_size) {
  return device::TimelineFor(*this, nullptr, root_name, filter, position, page_size);
}

base::Result<api::SearchPage> TimelineFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view root_name,
                                          std::string_view filter, std::string_view position, int64_t page_size) {
  // Access comes before the searcher, so a refused caller gets the access error and does not learn
  // whether the root can be searched.
  if (auto a = ex.checkRootAccess(ctx, root_name); !a) return base::Fail(a.error());
  auto s = ex.searcher(root_name);
  if (!s) return NotSupported();
  return s->SearchFileType(filter, position, page_size);
}

base::Result<api::SearchPage> DeviceExplorer::TimelineFor(const base::ContextPtr& ctx, std::string_view root_name,
                                                            std::string_view filter, std::string_view position,
                                                            int64_t page_size) {
  return device::TimelineFor(*this, ctx, root_name, filter, position, page_size);
}

base::Result<api::SearchPage> DeviceExplorer::SearchFor(const base::ContextPtr& ctx, std::string_view root_name,
                                                          std::string_view filter, std::string_view ext,
                                                          std::string_view text, std::string_view dir,
                                                          std::string_view position, int64_t page_size) {
  return device::SearchFor(*this, ctx, root_name, filter, ext, text, dir, position, page_size);
}

base::Result<sdkbase::models::RootSearchStatus> DeviceExplorer::SearchStatusFor(const base::ContextPtr& ctx,
                                                                                std::string_view root_name) {
  return device::SearchStatusFor(*this, ctx, root_name);
}

base::Result<api::SearchPage> DeviceExplorer::Search(std::string_view root_name, std::string_view filter,
                                                     std::string_view ext, std::string_view text,
                                                     std::string_view dir, std::string_view position,
                                                     int64_t page_size) {
  return device::SearchFor(*this, nullptr, root_name, filter, ext, text, dir, position, page_size);
}

base::Result<api::SearchPage> SearchFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view root_name,
                                        std::string_view filter, std::string_view ext, std::string_view text,
                                        std::string_view dir, std::string_view position, int64_t page_size) {
  if (auto a = ex.checkRootAccess(ctx, root_name); !a) return base::Fail(a.error());
  auto s = ex.searcher(root_name);
  if (!s) return NotSupported();
  // Only dir is rewritten, from a device path to the form the index uses; the other arguments go
  // through as they came.
  return s->Search(filter, ext, text, ReduceSearchDir(root_name, dir), position, page_size);
}

base::Status DeviceExplorer::IndexRoot(const base::ContextPtr& ctx, std::string_view root_name,
                                       std::string_view text) {
  // The gates are those of a search: access first, then a searcher for the root. Only then is the
  // job handed to the app.
  if (auto a = checkRootAccess(ctx, root_name); !a) return a;
  auto s = searcher(root_name);
  if (!s) return NotSupported();
  return app_.IndexFsJob(ctx, root_name, text, s);
}

base::Result<sdkbase::models::RootSearchStatus> DeviceExplorer::SearchStatus(std::string_view root_name) {
  return device::SearchStatusFor(*this, nullptr, root_name);
}

base::Result<sdkbase::models::RootSearchStatus> SearchStatusFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                                std::string_view root_name) {
  if (auto a = ex.checkRootAccess(ctx, root_name); !a) return base::Fail(a.error());
  auto s = ex.searcher(root_name);
  if (!s) return NotSupported();
  return s->SearchStatus();
}

base::Status DeviceExplorer::RemoveTempFiles(const base::ContextPtr& ctx, const std::vector<std::string>& dirs,
                                             const std::vector<std::string>& files) {
  // Every path is checked before anything is removed; each is then reached
  // from the root it lands in.
  if (!files.empty()) {
    if (auto abs = toAbsPaths(ctx, files); !abs) return base::Fail(abs.error());
    for (const auto& f : files) {
      // The paths name the transferred files, not the leftovers: for "a/b.txt" the entries
      // "b.txt.syn" and "b.txt.ops" in folder "a" are removed and "b.txt" itself stays.
      auto p = SplitCleanPath(f);
      std::string name;
      // Both branches must have one type, so a failed split is wrapped as a failed LandedFile and
      // the single test below covers both cases.
      auto dir = p ? openParentLanded(*this, ctx, *p, &name) : base::Result<LandedFile>(base::Fail(p.error()));
      // Failures (a leftover that is not there above all) are ignored.
      if (!dir) continue;
      (void)::unlinkat(dir->fd.Get(), (name + ".syn").c_str(), 0);
      (void)::unlinkat(dir->fd.Get(), (name + ".ops").c_str(), 0);
    }
  }
  if (auto abs = toAbsPaths(ctx, dirs); !abs) return base::Fail(abs.error());
  base::Status first = base::Ok();
  for (const auto& d : dirs) {
    // The lambda lets one folder stop early with its own status while the loop goes on to the
    // next.
    auto s = [&]() -> base::Status {
      auto p = SplitCleanPath(d);
      if (!p) return base::Fail(p.error());
      std::string name;
      auto dir = openParentLanded(*this, ctx, *p, &name);
      if (!dir) return base::Fail(dir.error());
      const std::string label = dir->label + "/" + name;
      struct stat top;
      if (::fstatat(dir->fd.Get(), name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::ErrnoError("lstat " + label, errno));
      }
      // A start that is not a folder (a link to one included) is an entry
      // like any other.
      if (!S_ISDIR(top.st_mode)) {
        if (IsLeftoverName(name)) (void)::unlinkat(dir->fd.Get(), name.c_str(), 0);
        return base::Ok();
      }
      // O_NOFOLLOW makes this fail if the folder was replaced by a link after the check above.
      // Unlike for a subfolder in sweepLeftoversIn, that failure is reported, since this folder
      // was asked for by name.
      fs::UniqueFd fd(::openat(dir->fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return base::Fail(base::ErrnoError("open " + label, errno));
      return sweepLeftoversIn(fd.Get(), label);
    }();
    // Keeps the first error only. With three folders of which the second and third fail, all three
    // are tried and the second's error is returned.
    if (!s && first) first = s;
  }
  return first;
}

}  // namespace quillora::device
