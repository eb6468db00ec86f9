// Reading a file that can only be fetched by byte ranges (another device's
// file over its HTTP API, an object of a cloud-storage drive, a relayed
// download) as if it were a local seekable file: RangeReader asks for
// ranges of at most 2 MiB (from a slow source, the next one while the
// current one is read), AsyncReader keeps up to eight buffers filled ahead on its own
// task, and RemoteFile serves short seeks by skipping inside what is
// already fetched instead of opening a new range. Once reads jump further
// than that, each asks only for its own bytes until reading goes on in
// sequence again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/base/stop.h"
#include "lib/sync/sync.h"

namespace quillora::netfs {

// A reader that must be closed.
class ReadCloser : public base::Reader {
 public:
  virtual base::Status Close() = 0;
};
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// The source of one remote file: the bytes [offset, offset + length).
class RangeOpener {
 public:
  virtual ~RangeOpener() = default;
  virtual base::Result<ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, int64_t offset, int64_t length) = 0;
};

inline constexpr size_t kPoolBufferSize = 1 << 20;      // one pooled buffer
inline constexpr int64_t kMaxRangeSize = 2 << 20;       // one range request
inline constexpr int64_t kMaxSkipDistance = 32 << 20;   // a move served by skipping
inline constexpr int kRemoteFileBuffers = 8;            // read-ahead depth
inline constexpr int kMaxReadAttempts = 6000;
// A range whose answer took longer than this stands for a round trip that
// reading a range does not hide: the next range is then asked for ahead.
// Below it (a local network, loopback) asking ahead only keeps a second
// range waiting unread in the kernel, which costs more than it saves.
inline constexpr base::Duration kSlowRangeOpen = std::chrono::milliseconds(5);

// The process-wide pool of 1 MiB buffers, created on demand and reused.
class BufferPool {
 public:
  using Buf = std::unique_ptr<char[]>;
  static BufferPool& Shared();
  Buf Get();
  void Put(Buf b);
  // Idle buffers held now (for tests).
  size_t Idle() const;

 private:
  mutable std::mutex mu_;
  std::vector<Buf> free_;  // guarded by mu_
};

// A count together with the error that ended the transfer (nullopt when
// none); the end of the data is base::ErrEOF().
struct ReadResult {
  size_t n = 0;
  std::optional<base::Error> err;
};

// Reads until buf is full or a read fails or the data ends.
ReadResult ReadFill(base::Reader& r, std::span<char> buf);

// Keeps up to `buffers` buffers filled ahead of the consumer on a filler
// task. Errors of the source travel with the buffer where they happened and
// stay sticky once reached.
class AsyncReader final : public base::Reader {
 public:
  static base::Result<std::unique_ptr<AsyncReader>> New(std::unique_ptr<ReadCloser> in, int buffers);
  ~AsyncReader() override;
  AsyncReader(const AsyncReader&) = delete;
  AsyncReader& operator=(const AsyncReader&) = delete;

  // 0 at the end of the data; a buffer's error comes once the bytes before
  // it were read.
  base::Result<size_t> Read(std::span<char> buf) override;
  // Copies everything to w; the count is kept even when the copy fails.
  ReadResult WriteTo(base::Writer& w);
  // Moves by n bytes inside the buffers already fetched; false when they do
  // not hold the target (the reader is then abandoned).
  bool SkipBytes(int64_t n);
  // SkipBytes that leaves the abandoning to the caller, who may first have
  // to stop the source (cancel the request a blocked filler waits on).
  bool TrySkip(int64_t n);
  // Stops the filler and gives every buffer back to the pool.
  void Abandon();
  // Abandon, then closes the source (its error, the first time only).
  base::Status Close();

 private:
  struct Buffer {
    BufferPool::Buf data;
    size_t len = 0;     // the filled part
    size_t offset = 0;  // consumed so far
    std::optional<base::Error> err;
    bool Consumed() const { return offset == len; }
    size_t Left() const { return len - offset; }
  };
  AsyncReader(std::unique_ptr<ReadCloser> in, int buffers);
  void Fill();
  // The buffer to consume next (cur_), waiting for the filler; the error
  // when the filler has ended and nothing is left.
  base::Status NextLocked();
  void ReleaseCur();
  bool SkipLocked(int64_t n);

  std::unique_ptr<ReadCloser> in_;
  const int buffers_;
  size_t size_ = 4096;  // next soft-start buffer; filler only

  std::mutex qmu_;  // guards the queue state below
  std::condition_variable qcv_;
  std::deque<std::unique_ptr<Buffer>> ready_;
  int tokens_ = 0;
  bool ready_closed_ = false;
  bool exit_ = false;

  std::unique_ptr<sync::Mutex> mu_;  // guards the consumer side: err_, cur_
  std::optional<base::Error> err_;
  std::unique_ptr<Buffer> cur_;
  base::StopSignal exited_;
  std::mutex close_mu_;  // serialises Abandon and Close; guards closed_, filler_
  bool closed_ = false;
  std::thread filler_;
};

// Reads one file of `size` bytes sequentially through its opener, in ranges
// of at most 2 MiB. Once a whole range was read, and while the source takes
// longer than kSlowRangeOpen to answer, the range after the one it needs
// next is asked for before it waits for that one, so two requests share
// each round trip to the source; never more than one range is asked for
// beyond the one being read or waited for.
class RangeReader final : public ReadCloser {
 public:
  RangeReader(base::ContextPtr ctx, int64_t size, int64_t offset, std::shared_ptr<RangeOpener> opener,
              base::Clock& clock = base::RealClock())
      : ctx_(std::move(ctx)), size_(size), offset_(offset), opener_(std::move(opener)), clock_(&clock) {}
  ~RangeReader() override { (void)Close(); }  // only the current range; nothing is lost
  base::Result<size_t> Read(std::span<char> buf) override;
  // Closes the current range, then waits for the range asked for ahead (an
  // opener that heeds the context returns at once once it is canceled) and
  // closes it unread.
  base::Status Close() override;

 private:
  // One range being asked for on a task of its own; `got` and `took` are
  // read only after the task was joined.
  struct Opening {
    std::thread task;
    std::optional<base::Result<ReadCloserPtr>> got;
    base::Duration took{};
  };
  std::unique_ptr<Opening> OpenAhead(int64_t offset, int64_t length);
  static base::Result<ReadCloserPtr> Join(Opening& o);

  base::ContextPtr ctx_;
  int64_t size_;
  int64_t offset_;
  ReadCloserPtr curr_;
  int64_t curr_offset_ = 0;
  int64_t curr_len_ = 0;
  std::shared_ptr<RangeOpener> opener_;
  base::Clock* clock_;
  int ranges_ = 0;                  // ranges opened so far
  base::Duration last_open_{};      // how long the latest answered open took
  std::unique_ptr<Opening> ahead_;  // the range after the current one
};

// A remote file read, sought and read at offsets like a local one. Safe for
// use by several tasks; data is read outside the lock.
class RemoteFile final : public base::ReadSeeker, public base::ReaderAt {
 public:
  // The clock times the source's answers (whether to ask for ranges ahead).
  RemoteFile(std::shared_ptr<RangeOpener> opener, int64_t size, base::Clock& clock = base::RealClock());
  ~RemoteFile() override;
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  // 0 at the end of the file.
  base::Result<size_t> Read(std::span<char> buf) override;
  // Fills buf from pos unless the file ends first; the next Read goes on
  // from where sequential reading stood.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t pos) override;
  // No data moves until the next read.
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<int64_t> WriteTo(base::Writer& w);
  ReadResult WriteToN(base::Writer& w);
  base::Status Close();
  int64_t Size() const { return size_; }

 private:
  // The reader for one read at the current position; pending_readers_ is
  // raised. pos >= 0 positions for a read at that offset first. `want` is
  // the length the read asks for; 0 reads on to the end of the file.
  base::Result<std::shared_ptr<AsyncReader>> ObtainLocked(std::optional<int64_t> pos, int64_t want);
  base::Status PositionLocked(int64_t pos);
  void DropReaderLocked();
  base::Result<size_t> ReadOnce(std::span<char> buf, std::optional<int64_t> pos);

  std::unique_ptr<sync::Mutex> mu_;
  // Held by one read from start to end. Two reads sharing the read-ahead
  // would each take the other's bytes while both believe they read at the
  // same position; Close and Seek never wait for it.
  std::mutex read_mu_;
  std::shared_ptr<RangeOpener> opener_;
  base::Clock* clock_;
  // Guarded by mu_.
  std::shared_ptr<AsyncReader> r_;
  int64_t offset_ = 0;
  int64_t new_offset_ = -1;
  int64_t last_read_offset_ = -1;
  // Where the bytes of r_ end: the file's size, or the end of the one read
  // that a reader made while reads jump around was made for.
  int64_t r_end_ = 0;
  // Set when a read needed a position the read-ahead could not reach; a
  // new reader then asks only for the bytes of its read, so its ranges end
  // and their connections serve the next read. Cleared when reading goes
  // on where such a reader ended.
  bool jumping_ = false;
  const int64_t size_;
  int pending_readers_ = 0;
  bool closed_ = false;
  base::CancelFunc cancel_;
};

// The errors of this file, by text.
const base::Error& ErrStreamAbandoned();  // "stream abandoned"
const base::Error& ErrAlreadyClosed();    // "already closed"
const base::Error& ErrUnexpectedClosed(); // "unexpected closed"
const base::Error& ErrOffset();           // "offset error"
const base::Error& ErrMaxLoop();          // "chunk read reach max loop"

}  // namespace quillora::netfs
