/*
 * Wraps file descriptors in the cache's two file interfaces. Both classes pass their descriptor to
 * the same free helpers (readFd, seekFd, statFd), which borrow it and leave closing to the owner.
 * A reader owns its descriptor until Close or destruction. A writer holds a PendingFile that Close
 * or Discard uses up, and the written bytes take the entry's place only through Close.
 */
#include "httpcache/entryfile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "lib/base/io.h"
#include "lib/base/readat.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/install.h"

namespace quillora::httpcache {
namespace {

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The cast hands Whence's number to lseek unchanged, so its values have to equal SEEK_SET,
// SEEK_CUR and SEEK_END.
base::Result<int64_t> seekFd(int fd, int64_t offset, base::Whence whence) {
  off_t r = ::lseek(fd, offset, static_cast<int>(whence));
  if (r < 0) return base::Fail(base::ErrnoError("seek", errno));
  return static_cast<int64_t>(r);
}

// A read interrupted by a signal is tried again. End of file is a successful 0, so callers must
// test for it.
base::Result<size_t> readFd(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

base::Result<api::FileInfoPtr> statFd(int fd, const std::string& name) {
  struct stat st;
  // fstat describes the open file even if its path has since been replaced; name only labels the
  // result.
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + name, errno));
  return api::FileInfoPtr(std::make_shared<fs::basicFileInfo>(name, st));
}

class entryFile final : public api::HttpFile, public base::FdReaderAt {
 public:
  entryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~entryFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(std::span<char> buf) override { return readFd(fd_, buf); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return seekFd(fd_, offset, whence); }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    return base::ReadFdAt(fd_, buf, offset, path_);
  }
  int ReadFd() const override { return fd_; }
  base::Result<api::FileInfoPtr> Stat() override { return statFd(fd_, baseName(path_)); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int) override {
    return base::Fail(base::ErrnoError("readdir " + path_, ENOTDIR));
  }
  base::Status Close() override {
    if (fd_ < 0) return base::Fail(base::ErrClosed());
    int fd = fd_;
    // Cleared before the close, so that even after a failed close the destructor can't close a
    // number the system may have given to another file.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
    return base::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

class entryWriter final : public api::WritableFile {
 public:
  explicit entryWriter(fs::PendingFile f) : f_(std::move(f)) {}
  base::Result<size_t> Write(std::string_view data) override {
    if (!f_) return base::Fail(base::ErrClosed());
    return f_->Write(data);
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!f_) return base::Fail(base::ErrClosed());
    return readFd(f_->Fd(), buf);
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (!f_) return base::Fail(base::ErrClosed());
    return seekFd(f_->Fd(), offset, whence);
  }
  base::Result<api::FileInfoPtr> Stat() override {
    if (!f_) return base::Fail(base::ErrClosed());
    // The target's name goes with the numbers of the file still being written.
    return statFd(f_->Fd(), baseName(f_->TargetPath()));
  }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int) override {
    return base::Fail(base::ErrnoError("readdir", ENOTDIR));
  }
  // Installs the entry; a failure leaves no temporary file.
  base::Status Close() override {
    if (!f_) return base::Fail(base::ErrClosed());
    auto s = f_->Install(fs::Replace::kYes);
    // Emptied even when Install fails: a commit can't be retried, and later calls give ErrClosed.
    f_.reset();
    return s;
  }
  void Discard() override {
    // Does nothing after Close, so it can't undo an installed entry.
    if (!f_) return;
    f_->Discard();
    f_.reset();
  }

 private:
  std::optional<fs::PendingFile> f_;
};

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The name needs only to be unique beside its entry.
    uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& c : b) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Each byte takes the low eight bits after one more xorshift step.
      c = static_cast<unsigned char>(x);
    }
  }
  // Fixes the version and variant bits and keeps the rest: 0xff becomes 0x4f in b[6] and 0xbf in
  // b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 32 digits into 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

base::Result<api::HttpFilePtr> OpenEntry(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return api::HttpFilePtr(std::make_unique<entryFile>(fd, path));
}

base::Result<api::WritableFilePtr> NewEntryWriter(const std::string& target) {
  // A fresh name for each writer keeps two writers of one target out of each other's bytes; the
  // later Close wins.
  auto f = fs::PendingFile::CreateBeside(target, 0600, NewUUID() + ".syn");
  if (!f) return base::Fail(f.error());
  return api::WritableFilePtr(std::make_unique<entryWriter>(std::move(*f)));
}

}  // namespace quillora::httpcache
