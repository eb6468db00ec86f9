/*
 * Serves one read of a relayed file from a direct stream, a chunk file that fills backwards, or
 * both. ChunkAppender tracks how far down the file is complete, and HeadTailReader asks it before
 * each step which side to use. NormalReader measures a direct stream, and RangeListReader joins
 * readers into one. Closing gives up holds and streams, and the destructors do it for readers left
 * open.
 */
#include "chunkrelay/relay/chunk_file.h"

#include <algorithm>

namespace quillora::chunkrelay::relay {

const base::Error& ErrUnexpectedlyClosed() {
  static const base::Error e("unexpectedly closed");
  return e;
}

// Holds are counted in ref_, apart from the shared_ptr count, so the object can outlive its open
// file. shared_from_this needs an appender that is owned by a shared_ptr.
AppenderPtr ChunkAppender::OpenNew() {
  std::lock_guard g(mu_);
  ++ref_;
  return shared_from_this();
}

base::Result<size_t> ChunkAppender::WriteAt(std::string_view data, int64_t offset) {
  std::lock_guard g(mu_);
  // total_ drops to 0 with the last hold and serves as the closed mark.
  if (total_ == 0) return base::Fail(ErrUnexpectedlyClosed());
  auto n = file_->WriteAt(data, offset);
  int64_t written = n ? static_cast<int64_t>(*n) : 0;
  // Only a write that reaches the complete part extends it.
  if (offset < reverseSaved_ && offset + written >= reverseSaved_) reverseSaved_ = offset;
  return n;
}

base::Result<size_t> ChunkAppender::ReadAt(std::span<char> buf, int64_t offset) {
  std::lock_guard g(mu_);
  if (total_ == 0) return base::Fail(ErrUnexpectedlyClosed());
  if (offset < reverseSaved_) return base::Fail("read operation beyond saved position");
  return file_->ReadAt(buf, offset);
}

std::pair<int64_t, bool> ChunkAppender::getReverseSaved() {
  std::lock_guard g(mu_);
  return {reverseSaved_, total_ == 0};
}

base::Status ChunkAppender::Close() {
  std::lock_guard g(mu_);
  if (ref_ == 0) return base::Ok();
  if (--ref_ > 0) return base::Ok();
  total_ = 0;
  return file_->Close();
}

HeadTailReader::~HeadTailReader() {
  if (appender_ || remote_) (void)Close();  // an unclosed reader still lets its holds go
}

base::Result<size_t> HeadTailReader::Read(std::span<char> buf) {
  if (total_ == 0) return 0;
  if (static_cast<int64_t>(buf.size()) > total_) buf = buf.first(total_);
  if (!appender_) return base::Fail(ErrUnexpectedlyClosed());
  // Asked again on every call, since a fetch may have lowered the mark meanwhile and shortened
  // what the direct stream must supply.
  auto [saved, closed] = appender_->getReverseSaved();
  if (closed) return base::Fail(ErrUnexpectedlyClosed());
  if (pos_ < saved && remote_) {
    // Stops the stream's share at the mark, so that no byte is delivered twice.
    if (static_cast<int64_t>(buf.size()) > saved - pos_) buf = buf.first(saved - pos_);
    auto n = remote_->Read(buf);
    if (n) {
      pos_ += *n;
      total_ -= *n;
      // A direct stream that ends early is a short range, not the file's end.
      if (*n == 0) return base::Fail(base::ErrUnexpectedEOF());
    }
    return n;
  }
  if (pos_ < saved) return base::Fail("read operation beyond saved position");
  // The switch is one way: the mark doesn't rise, so the direct stream won't be needed again.
  if (remote_) {
    auto st = remote_->Close();
    remote_.reset();
    if (!st) return base::Fail(st.error());
  }
  auto n = appender_->ReadAt(buf, pos_);
  if (n) {
    pos_ += *n;
    total_ -= *n;
    if (*n == 0) return base::Fail(base::ErrUnexpectedEOF());
  }
  return n;
}

// Lets both sides go even if one fails; the stream's error wins over the chunk file's. A second
// call finds both gone and succeeds.
base::Status HeadTailReader::Close() {
  base::Status held = base::Ok();
  if (appender_) {
    held = appender_->Close();
    appender_.reset();
  }
  if (remote_) {
    auto st = remote_->Close();
    remote_.reset();
    if (!st) return st;
  }
  return held;
}

int64_t SpeedOf(int64_t count, base::Duration elapsed) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  // The added millisecond avoids a division by zero: 102401 bytes in 99 ms give 1024010.
  return count * 1000 / (ms + 1);
}

NormalReader::~NormalReader() {
  if (remote_) (void)Close();
}

base::Result<size_t> NormalReader::Read(std::span<char> buf) {
  auto n = remote_->Read(buf);
  if (n) readTotal_ += *n;
  return n;
}

base::Status NormalReader::Close() {
  if (!remote_) return base::Ok();
  auto st = remote_->Close();
  remote_.reset();
  // Runs on the first Close alone, as remote_ is gone afterwards. Time counts from construction,
  // so waiting between reads lowers the speed.
  if (readTotal_ > 102400 && report_) report_(SpeedOf(readTotal_, clock_.Since(from_)));
  return st;
}

RangeListReader::~RangeListReader() { (void)Close(); }

base::Result<size_t> RangeListReader::Read(std::span<char> buf) {
  while (cur_ < readers_.size()) {
    auto n = readers_[cur_]->Read(buf);
    // An error is returned without moving on; 0 bytes mean this reader is done and the next one
    // takes over.
    if (!n || *n > 0) return n;
    ++cur_;
  }
  return 0;
}

base::Status RangeListReader::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  base::Status first = base::Ok();
  for (auto& r : readers_) {
    auto st = r->Close();
    // Keeps the first error but still closes the remaining readers.
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace quillora::chunkrelay::relay
