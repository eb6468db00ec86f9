#include "device/explorer_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/api/errors.h"
#include "device/explorer.h"
#include "device/log.h"
#include "easyrsync/localfs.h"
#include "lib/base/path.h"
#include "lib/events/events.h"
#include "lib/fs/basicfs.h"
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
    if (left_ == 0) return size_t{0};
    if (left_ > 0 && static_cast<uint64_t>(left_) < buf.size()) buf = buf.first(static_cast<size_t>(left_));
    auto n = f_->Read(buf);
    if (n && left_ > 0) left_ -= static_cast<int64_t>(*n);
    return n;
  }
  base::Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<OsFile> f_;
  int64_t left_;
};

std::string baseNameOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// A file or directory of the disk as the HTTP file server reads it.
class osHttpFile final : public api::HttpFile {
 public:
  explicit osHttpFile(std::unique_ptr<OsFile> f) : f_(std::move(f)) {}
  ~osHttpFile() override {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  base::Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return f_->Seek(offset, whence); }
  base::Status Close() override {
    if (dir_ != nullptr) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
    return f_->Close();
  }
  // The entries' own statuses (links not followed), continuing where the
  // last call stopped; with count > 0 the end of the directory is ErrEOF.
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int count) override {
    const std::string& p = f_->Path();
    if (dir_ == nullptr) {
      if (f_->Fd() < 0) return base::Fail(base::ErrnoError("readdirent " + p, EBADF));
      int fd = ::openat(f_->Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return base::Fail(base::ErrnoError("readdirent " + p, errno));
      dir_ = ::fdopendir(fd);
      if (dir_ == nullptr) {
        int e = errno;
        ::close(fd);
        return base::Fail(base::ErrnoError("readdirent " + p, e));
      }
    }
    std::vector<api::FileInfoPtr> out;
    while (count <= 0 || out.size() < static_cast<size_t>(count)) {
      errno = 0;
      struct dirent* d = ::readdir(dir_);
      if (d == nullptr) {
        if (errno != 0) return base::Fail(base::ErrnoError("readdirent " + p, errno));
        break;
      }
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // An entry removed meanwhile is left out.
      if (::fstatat(::dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(std::make_shared<fs::basicFileInfo>(std::move(name), st));
    }
    if (count > 0 && out.empty()) return base::Fail(base::ErrEOF());
    return out;
  }
  base::Result<api::FileInfoPtr> Stat() override {
    struct stat st;
    if (f_->Fd() < 0 || ::fstat(f_->Fd(), &st) != 0) {
      return base::Fail(base::ErrnoError("stat " + f_->Path(), f_->Fd() < 0 ? EBADF : errno));
    }
    return api::FileInfoPtr(std::make_shared<fs::basicFileInfo>(baseNameOf(f_->Path()), st));
  }

 private:
  std::unique_ptr<OsFile> f_;
  DIR* dir_ = nullptr;
};

}  // namespace

base::Result<std::string> HashOneFile(const std::string& path, std::string_view type, int64_t offset,
                                      int64_t length) {
  auto f = OsFile::OpenNoWait(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  auto h = netfs::HashType(std::string(type)).New();
  if (!h) return base::Fail(std::string(type) + " not support");
  if (offset > 0) {
    if (auto s = (*f)->Seek(offset, base::Whence::kStart); !s) return base::Fail(s.error());
  }
  auto n = utils::CopyContext(base::Background(), *h, **f, 0, length <= 0 ? 0 : length);
  if (!n) return base::Fail(n.error());
  return h->HexSum();
}

base::Result<std::unique_ptr<api::ReadCloser>> OpenFileRange(const std::string& path, int64_t offset,
                                                             int64_t length) {
  auto f = OsFile::OpenNoWait(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  if (offset != 0) {
    // The file is closed with *f on the way out.
    if (auto s = (*f)->Seek(offset, base::Whence::kStart); !s) return base::Fail(s.error());
  }
  return std::unique_ptr<api::ReadCloser>(std::make_unique<rangeReader>(std::move(*f), length < 0 ? -1 : length));
}

base::Result<api::HttpFilePtr> OpenHttpFile(const std::string& path) {
  auto f = OsFile::OpenNoWait(path, O_RDONLY);
  if (!f) return base::Fail(f.error());
  return api::HttpFilePtr(std::make_unique<osHttpFile>(std::move(*f)));
}

bool IsLeftoverName(std::string_view name) {
  return name.size() >= 4 && (name.ends_with(".syn") || name.ends_with(".ops"));
}

void RemoveLeftoversOf(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    ::unlink((f + ".syn").c_str());
    ::unlink((f + ".ops").c_str());
  }
}

base::Status SweepLeftovers(const std::string& dir) {
  namespace sfs = std::filesystem;
  struct stat top;
  if (::lstat(dir.c_str(), &top) != 0) return base::Fail(base::ErrnoError("lstat " + dir, errno));
  // A start that is not a folder (a link to one included) is an entry
  // like any other.
  if (!S_ISDIR(top.st_mode)) {
    if (IsLeftoverName(baseNameOf(dir))) ::unlink(dir.c_str());
    return base::Ok();
  }
  std::error_code ec;
  sfs::recursive_directory_iterator it(dir, sfs::directory_options::none, ec);
  if (ec) return base::Fail(base::ErrnoError("open " + dir, ec.value()));
  for (const sfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const sfs::directory_entry& e = *it;
    std::error_code sec;
    // The entry's own type: a link to a folder is a leftover candidate, not
    // a folder to enter.
    if (e.is_directory(sec) && !e.is_symlink(sec)) continue;
    if (IsLeftoverName(e.path().filename().native())) ::unlink(e.path().c_str());
  }
  if (ec) return base::Fail(base::ErrnoError("walk " + dir, ec.value()));
  return base::Ok();
}

std::string ReduceSearchDir(std::string_view root_name, std::string_view dir) {
  if (dir.empty()) return "";
  auto second = dir.find('/', 1);
  if (second == std::string_view::npos) return "";
  std::string_view rest = dir.substr(second + 1);
  std::string prefix = std::string(root_name) + "/";
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return std::string(rest);
}

namespace {

std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }

bool namesDeviceItself(const api::DeviceRootPath& p) { return p.root.empty() || p.root == "/"; }

base::Result<struct stat> statFollow(const std::string& abs) {
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + abs, errno));
  return st;
}

base::TimePoint mtimeOf(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

base::Result<api::RangeHash> DeviceExplorer::HashRange(const base::ContextPtr& ctx, std::string_view path,
                                                       std::string_view hash_type, int64_t offset, int64_t length) {
  auto abs = toAbsPath(ctx, path);
  if (!abs) return base::Fail(abs.error());
  auto st = statFollow(*abs);
  if (!st) return base::Fail(st.error());
  if (S_ISDIR(st->st_mode)) return base::Fail("dir hash not support");
  auto h = HashOneFile(*abs, hash_type, offset, length);
  if (!h) return base::Fail(h.error());
  return api::RangeHash{std::move(*h), std::make_shared<fs::basicFileInfo>(baseNameOf(*abs), *st)};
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
  auto abs = toAbsPath(ctx, path);
  if (!abs) return base::Fail(abs.error());
  return OpenFileRange(*abs, offset, length);
}

base::Result<api::HttpFilePtr> DeviceExplorer::Open(std::string_view path) {
  return device::OpenFor(*this, nullptr, path);
}

base::Result<api::HttpFilePtr> OpenFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path) {
  auto p = ex.splitClean(ctx, path);
  if (!p) return base::Fail(p.error());
  if (namesDeviceItself(*p)) return NewRootFile(p->device_id, ex.rootPaths_);
  const auto* r = ex.root(p->root);
  if (r == nullptr) return base::Fail(base::ErrNotExist());
  return OpenHttpFile(utils::RealPathNormalize(r->AbsPath, p->rest));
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
  if (lookup && ex.root(p->root) == nullptr) return base::Fail(base::ErrNotExist());
  return p;
}

}  // namespace

base::Status DeviceExplorer::AddStar(const base::ContextPtr& ctx, std::string_view path) {
  auto db = ActionDB();
  if (!db) return NotSupported();
  auto p = storePath(*this, ctx, path, true);
  if (!p) return base::Fail(p.error());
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
  auto p = storePath(*this, ctx, path, false);
  if (!p) return base::Fail(p.error());
  return db->RemoveStar(p->root, p->rest);
}

void DeviceExplorer::RecentClick(const base::ContextPtr&, std::string_view action, std::string_view path) {
  nlohmann::json data = {{"item", std::string(path)}, {"userToken", userUUID_}, {"action", std::string(action)}};
  app_.Logger().Log(events::RecentClick, std::move(data));
}

namespace {

// The media cache's source: the resolved file (not a folder) of a path of
// one of the roots, its root-relative path and its status.
struct mediaSource {
  std::string abs;
  std::string feature;
  struct stat st;
};

base::Result<mediaSource> resolveMedia(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path) {
  auto p = ex.splitClean(ctx, path);
  if (!p) return base::Fail(p.error());
  if (namesDeviceItself(*p)) return base::Fail(api::ErrDeviceNotMatched());
  const auto* r = ex.root(p->root);
  if (r == nullptr) return base::Fail(base::ErrNotExist());
  mediaSource m;
  m.abs = utils::RealPathNormalize(r->AbsPath, p->rest);
  m.feature = base::CleanPath(p->root + "/" + p->rest);
  auto st = statFollow(m.abs);
  if (!st) return base::Fail(st.error());
  if (S_ISDIR(st->st_mode)) return base::Fail("dir not support");
  m.st = *st;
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
  auto f = cache->GetImage(m->abs, m->feature, width, height);
  if (!f) {
    Log().Debugln("GetImage cache failed, err=", f.error().Text());
    return base::Fail(f.error());
  }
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

base::Result<api::VideoFrameFile> GetVideoFrameFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                   std::string_view path, std::string_view format) {
  auto cache = ex.imageCache();
  if (!cache) return NotSupported();
  auto m = resolveMedia(ex, ctx, path);
  if (!m) return base::Fail(m.error());
  auto f = cache->GetVideoFrame(m->abs, m->feature, format);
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
  return s->Search(filter, ext, text, ReduceSearchDir(root_name, dir), position, page_size);
}

base::Status DeviceExplorer::IndexRoot(const base::ContextPtr& ctx, std::string_view root_name,
                                       std::string_view text) {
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
  if (!files.empty()) {
    auto abs = toAbsPaths(ctx, files);
    if (!abs) return base::Fail(abs.error());
    RemoveLeftoversOf(*abs);
  }
  auto abs = toAbsPaths(ctx, dirs);
  if (!abs) return base::Fail(abs.error());
  base::Status first = base::Ok();
  for (const auto& d : *abs) {
    auto s = SweepLeftovers(d);
    if (!s && first) first = s;
  }
  return first;
}

}  // namespace quillora::device
