/*
 * Maps a chunk's file bytes to a stream that carries its blocks last one first, and back again.
 * ReverseRanger turns a stream offset into a file block and reads it through a RangeSeeker window
 * on that block; ReverseWrite undoes this by giving successive stream blocks descending offsets.
 * RangeSeeker's Read relies on the file's own cursor while ReadAt passes explicit offsets, so
 * ReverseRanger needs no file seek. In both classes file_ is the pointer used for I/O, and owned_
 * is set only when Close has to close the file.
 */
#include "chunkrelay/reverse_range/reverse_range.h"

#include <algorithm>
#include <cerrno>

#include "lib/base/conn.h"

namespace quillora::chunkrelay::reverse_range {

namespace {
// Checks only the lower bound; the callers settle the upper one, RangeSeeker by clamping and
// ReverseRanger by refusing. With length 10, offset -3 from kEnd gives 7.
base::Result<int64_t> resolveSeek(int64_t offset, base::Whence whence, int64_t current, int64_t length) {
  int64_t abs = 0;
  switch (whence) {
    case base::Whence::kStart:
      abs = offset;
      break;
    case base::Whence::kCurrent:
      abs = current + offset;
      break;
    case base::Whence::kEnd:
      abs = length + offset;
      break;
    default:
      return base::Fail("invalid whence");
  }
  if (abs < 0) return base::Fail("negative position");
  return abs;
}
}  // namespace

// owned_ is declared before file_, so it already holds the file when file_ takes the pointer;
// swapping the members would break this.
RangeSeeker::RangeSeeker(fs::FilePtr file, int64_t start, int64_t end)
    : owned_(std::move(file)), file_(owned_.get()), start_(start), end_(end) {}

RangeSeeker::RangeSeeker(fs::File* file, int64_t start, int64_t end) : file_(file), start_(start), end_(end) {}

base::Result<size_t> RangeSeeker::Read(std::span<char> buf) {
  int64_t remaining = end_ - start_ - current_;
  if (remaining <= 0) return size_t{0};
  if (static_cast<int64_t>(buf.size()) > remaining) buf = buf.first(static_cast<size_t>(remaining));
  auto n = file_->Read(buf);
  if (!n) return n;
  current_ += static_cast<int64_t>(*n);
  return n;
}

base::Result<int64_t> RangeSeeker::Seek(int64_t offset, base::Whence whence) {
  auto abs = resolveSeek(offset, whence, current_, Length());
  if (!abs) return abs;
  // A target past the end is clamped: 20 in a 10-byte window gives 10, and the next Read returns
  // 0.
  int64_t r = std::min(*abs, Length());
  current_ = r;
  if (auto s = file_->Seek(start_ + r, 0); !s) return base::Fail(s.error());
  return r;
}

base::Result<size_t> RangeSeeker::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0 || offset >= Length()) return size_t{0};
  int64_t remaining = Length() - offset;
  if (static_cast<int64_t>(buf.size()) > remaining) buf = buf.first(static_cast<size_t>(remaining));
  return file_->ReadAt(buf, start_ + offset);
}

// An owned file closes once, since clearing file_ makes the next call fail with EINVAL. A borrowed
// one keeps file_, so repeated calls succeed.
base::Status RangeSeeker::Close() {
  if (file_ == nullptr) return base::Fail(base::ErrnoError("close", EINVAL));
  if (!owned_) return base::Ok();
  file_ = nullptr;
  auto f = std::move(owned_);
  return f->Close();
}

base::Result<std::unique_ptr<RangeSeeker>> NewRangeSeeker(fs::FilePtr file, int64_t start, int64_t end,
                                                          bool seekFirst) {
  if (seekFirst) {
    if (auto s = file->Seek(start, 0); !s) return base::Fail(s.error());
  }
  return std::make_unique<RangeSeeker>(std::move(file), start, end);
}

base::Result<std::unique_ptr<RangeSeeker>> NewRangeSeeker(fs::File* file, int64_t start, int64_t end,
                                                          bool seekFirst) {
  if (seekFirst) {
    if (auto s = file->Seek(start, 0); !s) return base::Fail(s.error());
  }
  return std::make_unique<RangeSeeker>(file, start, end);
}

ReverseRanger::ReverseRanger(fs::FilePtr file, int64_t startInFile)
    : owned_(std::move(file)), file_(owned_.get()), startInFile_(startInFile), endInFile_(startInFile + kChunkSize) {}

ReverseRanger::ReverseRanger(fs::File* file, int64_t startInFile)
    : file_(file), startInFile_(startInFile), endInFile_(startInFile + kChunkSize) {}

base::Result<size_t> ReverseRanger::ReadAt(std::span<char> buf, int64_t offset) {
  int64_t length = endInFile_ - startInFile_;
  if (offset < 0 || offset >= length) return size_t{0};
  // Stream offset 0 falls in file block 63 and offset 65536 in block 62; bytes inside a block keep
  // their order.
  int64_t block = kBlocksPerChunk - 1 - offset / kBlockSize;
  // The window is kept while reads stay in one block. lastIndex_ starts at -1, which matches no
  // block, so the first read builds a window.
  if (block != lastIndex_) {
    readAt_ = std::make_unique<RangeSeeker>(file_, startInFile_ + block * kBlockSize,
                                            startInFile_ + (block + 1) * kBlockSize);
    lastIndex_ = block;
  }
  int64_t in = offset % kBlockSize;
  if (static_cast<int64_t>(buf.size()) > kBlockSize - in) buf = buf.first(static_cast<size_t>(kBlockSize - in));
  return readAt_->ReadAt(buf, in);
}

base::Result<size_t> ReverseRanger::Read(std::span<char> buf) {
  auto n = ReadAt(buf, pos_);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

base::Result<int64_t> ReverseRanger::Seek(int64_t offset, base::Whence whence) {
  int64_t length = endInFile_ - startInFile_;
  auto abs = resolveSeek(offset, whence, pos_, length);
  if (!abs) return abs;
  if (*abs > length) return base::Fail("invalid position");
  pos_ = *abs;
  return pos_;
}

base::Status ReverseRanger::Close() {
  // The window holds a raw pointer to the file, so it goes before the file does.
  readAt_.reset();
  if (file_ == nullptr) return base::Fail(base::ErrnoError("close", EINVAL));
  if (!owned_) return base::Ok();
  file_ = nullptr;
  auto f = std::move(owned_);
  return f->Close();
}

ReverseWriteResult ReverseWrite(std::span<char> buf, base::Reader& src, WriterAt& dst) {
  ReverseWriteResult r;
  if (static_cast<int64_t>(buf.size()) < kBlockSize) {
    r.status = base::Fail(base::ErrShortBuffer());
    return r;
  }
  buf = buf.first(static_cast<size_t>(kBlockSize));
  for (int64_t k = kBlocksPerChunk - 1; k >= 0; --k) {
    // A source such as ReverseRanger may return less than a block per Read, so the block is
    // gathered in full before it is written.
    if (auto s = base::ReadFull(src, buf); !s) {
      r.status = s;
      return r;
    }
    auto w = dst.WriteAt(std::string_view(buf.data(), buf.size()), k * kBlockSize);
    // Counted before the result is checked, so a block whose write fails is included: a failure on
    // the third write reports 196608.
    r.written += kBlockSize;
    if (!w) {
      r.status = base::Fail(w.error());
      return r;
    }
  }
  return r;
}

}  // namespace quillora::chunkrelay::reverse_range
