/*
 * Serves a fixed string through the file interface. Read and Seek share one position under the
 * lock, so a Seek decides where the next Read starts, and a Read moves it on by the bytes copied.
 * Stat describes the same string, while operations that would change the data or read at a given
 * offset fail.
 */
#include "utils/memoryfile.h"

#include <algorithm>
#include <cstring>

namespace quillora::utils {
namespace {

base::Error NotSupported() { return base::Error("not supported"); }

class MemoryFileInfo final : public fs::FileInfo {
 public:
  MemoryFileInfo(std::string name, int64_t size) : name_(std::move(name)), size_(size) {}
  int64_t Group() const override { return -1; }
  bool IsDir() const override { return false; }
  bool IsRegular() const override { return false; }  // the temporary bit is a type bit
  bool IsSymlink() const override { return false; }
  base::TimePoint ModTime() const override { return base::TimePoint(); }
  fs::FileMode Mode() const override { return fs::FileMode(fs::ModeTemporary); }
  std::string Name() const override { return name_; }
  int64_t Owner() const override { return -1; }
  int64_t Size() const override { return size_; }

 private:
  std::string name_;
  int64_t size_;
};

}  // namespace

base::Result<size_t> MemoryFile::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::lock_guard lk(mu_);
  // Seek stores positions unchecked, so a negative one can arrive here; it too reads as end of
  // data, before it could index data_.
  if (at_ < 0 || at_ >= static_cast<int64_t>(data_.size())) return base::Fail(base::ErrEOF());
  // With 10 bytes held and the position at 8, a 4-byte buffer gets 2, and the next Read reports
  // the end.
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(at_));
  std::memcpy(buf.data(), data_.data() + at_, n);
  at_ += static_cast<int64_t>(n);
  return n;
}

base::Result<int64_t> MemoryFile::Seek(int64_t off, int whence) {
  std::lock_guard lk(mu_);
  switch (whence) {
    case fs::SeekStart:
      at_ = off;
      break;
    case fs::SeekCurrent:
      at_ += off;
      break;
    case fs::SeekEnd:
      // off is added, so -3 on 10 bytes gives 7.
      at_ = static_cast<int64_t>(data_.size()) + off;
      break;
    default:
      break;
  }
  return at_;
}

base::Result<fs::FileInfoPtr> MemoryFile::Stat() {
  // No lock: the name and data are const, and the read position is not used.
  return fs::FileInfoPtr(std::make_shared<MemoryFileInfo>(Name_, static_cast<int64_t>(data_.size())));
}

base::Result<std::vector<fs::FileInfoPtr>> MemoryFile::Readdir(int) { return base::Fail(NotSupported()); }

base::Result<size_t> MemoryFile::ReadAt(std::span<char>, int64_t) { return base::Fail(NotSupported()); }
base::Status MemoryFile::Truncate(int64_t) { return base::Fail(NotSupported()); }
base::Result<size_t> MemoryFile::Write(std::string_view) { return base::Fail(NotSupported()); }
base::Result<size_t> MemoryFile::WriteAt(std::string_view, int64_t) { return base::Fail(NotSupported()); }

}  // namespace quillora::utils
