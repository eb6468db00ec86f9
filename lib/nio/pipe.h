// In-memory pipes: NetPipe gives two connected in-process connections, each
// direction through a pipe with a bounded buffer (8192 bytes), so a writer
// runs ahead of its reader by at most the buffer and then blocks. Buffered
// data is always delivered, even after either end has closed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/conn.h"
#include "lib/nio_buffer/buffer.h"

namespace quillora::nio {

using nio_buffer::IOResult;

inline constexpr int64_t kPipeBuffer = 8192;

class BufPipe;

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<BufPipe> p) : p_(std::move(p)) {}
  // Buffered bytes first; then ErrClosedPipe once this end is closed, or the
  // writer's close error (ErrEOF for a plain close).
  IOResult Read(std::span<char> dst);
  void Close() { CloseWithError(std::nullopt); }
  // Writers then fail with err (ErrClosedPipe when none is given). The first
  // close counts.
  void CloseWithError(std::optional<base::Error> err);

 private:
  std::shared_ptr<BufPipe> p_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<BufPipe> p) : p_(std::move(p)) {}
  // Returns once all of src is buffered, or with the count so far when the
  // pipe closes.
  IOResult Write(std::string_view src);
  void Close() { CloseWithError(std::nullopt); }
  // Readers get err (ErrEOF when none is given) after the buffered data.
  void CloseWithError(std::optional<base::Error> err);

 private:
  std::shared_ptr<BufPipe> p_;
};

// One direction over the given buffer.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe(std::unique_ptr<nio_buffer::Buffer> buf);

// Two connections joined back to back. Their addresses are "pipe"; deadlines
// are accepted and ignored.
std::pair<base::ConnPtr, base::ConnPtr> NetPipe();

}  // namespace quillora::nio
