// The local file system: a directory of this computer as a NetFileSystem,
// answering to view paths that begin with its root path (/home/docs/a.txt
// for the root named home). Every path is mapped below `top` and never
// leaves it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/fs/beneath.h"
#include "lib/netfs/durable.h"
#include "lib/netfs/netfs.h"

namespace quillora::easyrsync {

// An open file descriptor as a reader, seeker and writer; closed with the
// object unless Close came first.
class OsFile : public base::ReadSeeker, public base::Writer {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  // Opens path with the system's flags; the system's error text.
  static base::Result<std::unique_ptr<OsFile>> Open(const std::string& path, int flags, unsigned mode = 0);
  // Open without waiting in the open itself: a named pipe without a writer
  // (or, for writing, without a reader) would otherwise hold the caller for
  // good. Reads and writes block again as usual afterwards (unless flags
  // ask for O_NONBLOCK).
  static base::Result<std::unique_ptr<OsFile>> OpenNoWait(const std::string& path, int flags, unsigned mode = 0);
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Status Close();
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Sets the access and modification times of p (a link itself, not its
// target) to t.
base::Status SetFileTimes(const std::string& p, base::TimePoint t);
// The same for the open file fd (a file being written before it is
// installed, or one opened with O_PATH).
base::Status SetFdTimes(int fd, base::TimePoint t);

// The view path's place below the root path: one leading "/" removed, the
// root path matched as whole elements ("path not under root" otherwise),
// "/" trimmed from both ends.
base::Result<std::string> NormalizeLocal(std::string_view rootPath, std::string_view path);

// The capability record shared by every local file system.
const netfs::NetFileFeaturePtr& LocalNetFileFeature();

// Every path is reached from the top opened once (see lib/fs/beneath.h): a
// link or a folder swapped for a link that leads out of the top is refused
// with a permission error whenever it appears.
class localNetFileSystem final : public netfs::NetFileSystem, public netfs::DurableNetFileSystem {
 public:
  // linkRoots: the owner's other roots (absolute paths), into which new
  // links may lead too; empty, links stay inside the top.
  localNetFileSystem(std::string top, std::string rootPath, std::vector<std::string> linkRoots = {});

  base::Status Close() override { return base::Ok(); }
  base::Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path,
                                const std::string& target) override;
  base::Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                        const netfs::HashType& t) override;
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode mode,
                          base::TimePoint t) override;
  netfs::NetFileFeaturePtr NetFileFeature() override { return LocalNetFileFeature(); }
  base::Result<netfs::NetFilePtr> Open(const std::string& name) override;
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                                    netfs::FileMode perm) override;
  base::Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) override;
  std::string RootPath() override { return rootPath_; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override;
  // Writes path + ".syn" and moves it onto path only after a complete copy
  // of the expected size, never over an existing file; a failure removes
  // the ".syn" file and leaves path as it was.
  base::Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                             netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                             base::Reader& r) override;

  base::Status InstallNetFile(const base::ContextPtr& ctx, const std::string& tmp, const std::string& path,
                              fs::Replace replace) override;
  base::Status MoveNetFile(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                           fs::Replace replace) override;
  base::Status CopyNetFile(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                           fs::Replace replace) override;
  base::Result<fs::BeneathDir> OpenNetParent(const std::string& path, bool makeParents, std::string* last) override;

  const std::string& Top() const { return top_; }

 private:
  // The cleaned absolute path and the normalized relative one.
  base::Result<std::pair<std::string, std::string>> abs(const std::string& path) const;
  // The folder holding path's last element, opened below the top, and that
  // element in *last; the top itself is "root path is readonly".
  base::Result<fs::BeneathDir> parentOf(const std::string& path, std::string* last, std::string* rel) const;

  const std::string top_;
  const std::string rootPath_;
  const std::vector<std::string> linkRoots_;
  const std::shared_ptr<const fs::RootDir> root_;  // top_; shared with the listings' entries
};

std::shared_ptr<localNetFileSystem> NewLocalNetFileSystem(std::string top, std::string rootPath,
                                                          std::vector<std::string> linkRoots = {});

// The content type of the file's first 512 bytes; "" when it cannot be read.
std::string localNetFileMime(const base::ContextPtr& ctx, netfs::NetFileSystem& fs, const std::string& path);

}  // namespace quillora::easyrsync
