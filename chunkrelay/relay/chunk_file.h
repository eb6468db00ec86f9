// The reader's side of a relayed chunk: the temporary chunk file that fills
// from the chunk's end towards its start (shared by the fetch that fills it
// and the readers that read from it), and the readers handed out for one
// read of the file: the direct stream that reports its speed, the reader
// that takes a chunk's head from the direct stream and its tail from the
// chunk file, and the chain of two such readers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "chunkrelay/types/types.h"
#include "lib/base/clock.h"

namespace quillora::chunkrelay::relay {

using types::ReadCloser;
using types::ReadCloserPtr;

// One chunk file. Every hold (the chunker's, a fetch's, a reader's) is let
// go by one Close; the file closes with the last.
class ChunkAppender : public std::enable_shared_from_this<ChunkAppender> {
 public:
  explicit ChunkAppender(types::FileWriterAtPtr file) : file_(std::move(file)) {}

  // One more hold on the same file.
  std::shared_ptr<ChunkAppender> OpenNew();
  base::Result<size_t> WriteAt(std::string_view data, int64_t offset);
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  // The lowest offset from which the chunk is complete, and whether the
  // file is closed.
  std::pair<int64_t, bool> getReverseSaved();
  base::Status Close();

 private:
  std::mutex mu_;  // guards the fields below and every file access
  types::FileWriterAtPtr file_;
  int64_t reverseSaved_ = types::kChunkSize;
  int64_t total_ = types::kChunkSize;
  int ref_ = 1;
};
using AppenderPtr = std::shared_ptr<ChunkAppender>;

const base::Error& ErrUnexpectedlyClosed();  // "unexpectedly closed"

// Chunk offsets [pos, pos + total): from the direct stream until the
// complete part of the chunk file is reached, then from the file.
class HeadTailReader final : public ReadCloser {
 public:
  HeadTailReader(int64_t pos, int64_t total, ReadCloserPtr remote, AppenderPtr appender)
      : pos_(pos), total_(total), remote_(std::move(remote)), appender_(std::move(appender)) {}
  ~HeadTailReader() override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Close() override;

 private:
  int64_t pos_, total_;
  ReadCloserPtr remote_;
  AppenderPtr appender_;
};

// A direct stream that reports its speed when closed after more than
// 100 KiB.
class NormalReader final : public ReadCloser {
 public:
  NormalReader(ReadCloserPtr remote, base::Clock& clock, std::function<void(int64_t)> report)
      : remote_(std::move(remote)), clock_(clock), from_(clock.Now()), report_(std::move(report)) {}
  ~NormalReader() override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Close() override;

 private:
  ReadCloserPtr remote_;
  base::Clock& clock_;
  int64_t readTotal_ = 0;
  base::TimePoint from_;
  std::function<void(int64_t)> report_;
};

// Bytes per second of count bytes in elapsed, the way every relay speed is
// measured.
int64_t SpeedOf(int64_t count, base::Duration elapsed);

// Its readers one after another; Close closes them all.
class RangeListReader final : public ReadCloser {
 public:
  explicit RangeListReader(std::vector<ReadCloserPtr> readers) : readers_(std::move(readers)) {}
  ~RangeListReader() override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Close() override;

 private:
  std::vector<ReadCloserPtr> readers_;
  size_t cur_ = 0;
  bool closed_ = false;
};

}  // namespace quillora::chunkrelay::relay
