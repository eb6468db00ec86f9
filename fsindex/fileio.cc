/*
 * Wraps a descriptor so that short transfers and interrupted calls are dealt with in one place,
 * and builds buffered and offset access on top. ReadAt and WriteAt carry their own offset, while
 * Read and Write move the descriptor's shared one. The section, writer and reader hold a reference
 * to their osFile, which must outlive them. A bufWriter does not flush on destruction: call Flush,
 * then look at Err.
 */
#include "fsindex/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillora::fsindex {

osFile::~osFile() {
  if (fd_ >= 0) ::close(fd_);
}

osFile& osFile::operator=(osFile&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

base::Result<osFile> osFile::Open(const std::string& path, int flags, unsigned mode) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; O_CLOEXEC keeps
  // the descriptor out of programs started later.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  return osFile(fd, path);
}

base::Result<int64_t> osFile::Size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::ErrnoError("stat " + path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// Asking for 100 bytes at 24 of an 84-byte file reads 60, then gets 0 at offset 84 and returns 60.
base::Result<size_t> osFile::ReadAt(std::span<char> buf, int64_t off) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path_, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Status osFile::ReadFull(std::span<char> buf, int64_t off) const {
  auto n = ReadAt(buf, off);
  if (!n) return base::Fail(n.error());
  if (*n != buf.size()) return base::Fail(base::ErrUnexpectedEOF());
  return base::Ok();
}

// On an error, part of data may already be in the file.
base::Status osFile::WriteAt(std::string_view data, int64_t off) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status osFile::Write(std::string_view data) const {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<size_t> osFile::Read(std::span<char> buf) const {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read " + path_, errno));
  }
}

base::Status osFile::Sync() const {
  if (::fsync(fd_) != 0) return base::Fail(base::ErrnoError("sync " + path_, errno));
  return base::Ok();
}

base::Status osFile::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  // Cleared before closing, so that the destructor cannot close the same number again after a
  // failure, when it may belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
  return base::Ok();
}

base::Result<size_t> fileSection::ReadAt(std::span<char> buf, int64_t off) {
  // A negative offset would reach the bytes before base_.
  if (off < 0) return base::Fail("negative offset");
  return f_.ReadAt(buf, base_ + off);
}

void bufWriter::Write(std::string_view data) {
  if (!err_) return;
  // With cap_ 8 and 6 bytes held, 3 more flush the 6 and are then buffered; 8 or more go straight
  // to the file, after the flush to keep the order.
  if (buf_.size() + data.size() > cap_) {
    Flush();
    if (!err_) return;
    if (data.size() >= cap_) {
      err_ = f_.Write(data);
      return;
    }
  }
  buf_.append(data);
}

void bufWriter::Flush() {
  if (err_ && !buf_.empty()) err_ = f_.Write(buf_);
  buf_.clear();
}

// Overwrites the buffer, so call it only when pos_ equals len_. False means end of file or an
// error, which Err tells apart.
bool bufReader::fill() {
  if (!err_) return false;
  auto n = f_.Read(buf_);
  if (!n) {
    err_ = base::Fail(n.error());
    return false;
  }
  pos_ = 0;
  len_ = *n;
  return len_ > 0;
}

bool bufReader::ReadRecord(std::string& out, size_t max, bool& tooLong) {
  out.clear();
  tooLong = false;
  bool any = false;
  while (true) {
    // A last piece without a zero byte still counts as a record. A read error midway also returns
    // true here, so check Err as well.
    if (pos_ == len_ && !fill()) return any;
    any = true;
    const char* start = buf_.data() + pos_;
    size_t avail = len_ - pos_;
    const void* z = std::memchr(start, 0, avail);
    size_t take = z ? static_cast<size_t>(static_cast<const char*>(z) - start) : avail;
    // Tested before appending, so out stays within max; a record of exactly max bytes passes.
    if (out.size() + take > max) {
      tooLong = true;
      return true;
    }
    out.append(start, take);
    pos_ += take;
    if (z) {
      ++pos_;  // the zero byte
      return true;
    }
  }
}

}  // namespace quillora::fsindex
