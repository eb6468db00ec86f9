// The reversed layout of a 4 MiB relay chunk: its 64 blocks of 64 KiB stored
// last block first, so that a receiver writing each block in place as the
// object streams in fills the chunk from its end towards its start. A
// seekable window on a file (RangeSeeker), a reader of a file range in
// reversed block order (ReverseRanger) and the writer that puts a reversed
// stream back in order (ReverseWrite).
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/fs/filesystem.h"

namespace quillora::chunkrelay::reverse_range {

inline constexpr int64_t kBlockSize = 65536;
inline constexpr int64_t kChunkSize = 4194304;
inline constexpr int64_t kBlocksPerChunk = kChunkSize / kBlockSize;

// A reader that can seek and must be closed.
class ReadSeekCloser : public base::ReadSeeker {
 public:
  virtual base::Status Close() = 0;
};

// A window [start, end) on an open file. Read goes on from the file's
// position, which matches start + current once the seeker was made with
// seek first or after a Seek.
class RangeSeeker final : public ReadSeekCloser, public base::ReaderAt {
 public:
  // Owns the file: Close closes it.
  RangeSeeker(fs::FilePtr file, int64_t start, int64_t end);
  // Borrows the file, which must outlive the seeker: Close leaves it open.
  RangeSeeker(fs::File* file, int64_t start, int64_t end);

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  // Reads at most the rest of the window from offset; 0 at or past its end
  // (and for a negative offset).
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  base::Status Close() override;

  int64_t Length() const { return end_ - start_; }

 private:
  fs::FilePtr owned_;
  fs::File* file_;
  int64_t start_, end_;
  int64_t current_ = 0;
};

// With seekFirst the file is positioned at start first; that seek's error
// makes no seeker.
base::Result<std::unique_ptr<RangeSeeker>> NewRangeSeeker(fs::FilePtr file, int64_t start, int64_t end,
                                                          bool seekFirst);
base::Result<std::unique_ptr<RangeSeeker>> NewRangeSeeker(fs::File* file, int64_t start, int64_t end,
                                                          bool seekFirst);

// The 4 MiB range [startInFile, startInFile + 4 MiB) of a file read in
// reversed block order. Reads never cross a block boundary, so ReadAt may
// return fewer bytes than asked before the end.
class ReverseRanger final : public ReadSeekCloser {
 public:
  ReverseRanger(fs::FilePtr file, int64_t startInFile);
  // Borrows the file (Close leaves it open).
  ReverseRanger(fs::File* file, int64_t startInFile);

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  base::Status Close() override;

 private:
  fs::FilePtr owned_;
  fs::File* file_;
  int64_t startInFile_, endInFile_;
  int64_t lastIndex_ = -1;
  int64_t pos_ = 0;
  std::unique_ptr<RangeSeeker> readAt_;
};

// Where ReverseWrite puts each block.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual base::Result<size_t> WriteAt(std::string_view data, int64_t offset) = 0;
};

// Reads a reversed chunk from src one 64 KiB block at a time into buf
// (exactly 64 KiB) and writes block k at k x 64 KiB of dst, from block 63
// down. Returns the bytes written, 4 MiB on success; a short source fails
// with the read's error and the count so far, leaving dst with whole blocks
// from the chunk's end.
struct ReverseWriteResult {
  int64_t written = 0;
  base::Status status;
};
ReverseWriteResult ReverseWrite(std::span<char> buf, base::Reader& src, WriterAt& dst);

}  // namespace quillora::chunkrelay::reverse_range
