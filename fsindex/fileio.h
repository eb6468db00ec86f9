// Plain file access for the snapshot files: an owned descriptor with
// positioned reads and writes, a buffered writer that keeps its first error,
// and a buffered sequential reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::fsindex {

class osFile {
 public:
  osFile() = default;
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osFile();
  osFile(osFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  osFile& operator=(osFile&& o) noexcept;
  osFile(const osFile&) = delete;
  osFile& operator=(const osFile&) = delete;

  // Opens with the system's flags; links are never followed.
  static base::Result<osFile> Open(const std::string& path, int flags, unsigned mode = 0);

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  base::Result<int64_t> Size() const;
  // Fewer bytes than asked only at the end of the file.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) const;
  // Reads exactly buf.size() bytes; ErrUnexpectedEOF when the file is
  // shorter.
  base::Status ReadFull(std::span<char> buf, int64_t off) const;
  base::Status WriteAt(std::string_view data, int64_t off) const;
  base::Status Write(std::string_view data) const;
  base::Result<size_t> Read(std::span<char> buf) const;
  base::Status Sync() const;
  base::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// The bytes of a file from `base` on, as a random-access source.
class fileSection final : public base::ReaderAt {
 public:
  fileSection(const osFile& f, int64_t base) : f_(f), base_(base) {}
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;

 private:
  const osFile& f_;
  int64_t base_;
};

// Appends through a buffer; the first error sticks and ends all writing.
class bufWriter {
 public:
  bufWriter(const osFile& f, size_t size) : f_(f), cap_(size) { buf_.reserve(size); }
  void Write(std::string_view data);
  void Flush();
  const base::Status& Err() const { return err_; }

 private:
  const osFile& f_;
  std::string buf_;
  size_t cap_;
  base::Status err_;
};

// Reads a file front to back through a buffer.
class bufReader {
 public:
  bufReader(const osFile& f, size_t size) : f_(f), buf_(size) {}
  // Bytes up to a zero byte (not included) or the end of the file, at most
  // max of them. False at the end of the file with nothing read; sets
  // tooLong when max bytes came without a zero byte.
  bool ReadRecord(std::string& out, size_t max, bool& tooLong);
  const base::Status& Err() const { return err_; }

 private:
  bool fill();
  const osFile& f_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  base::Status err_;
};

}  // namespace quillora::fsindex
