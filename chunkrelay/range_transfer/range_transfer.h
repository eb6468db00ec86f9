// A whole file moved through the relay bucket from its end backwards in
// 4 MiB chunks while the two devices copy it directly from its start, until
// the two meet. The bucket is the only channel between Sender and Receiver:
// the receiver removes each chunk object once written, and the sender
// learns of that by polling the bucket, keeping at most five objects of a
// transfer waiting there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "chunkrelay/r2/storage.h"
#include "chunkrelay/range_transfer/seal.h"
#include "easyrsync/relay.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/fs/filesystem.h"

namespace quillora::chunkrelay::range_transfer {

inline constexpr int64_t kChunkSize = 4194304;
// How long the sender waits for the receiver to take a checkpoint chunk.
inline constexpr base::Duration kCheckpointWait = std::chrono::seconds(60);

// The object key of chunk k under a prefix.
std::string ChunkKey(const std::string& prefix, int64_t k);

// A one-slot signal: posting never blocks and a second post before the
// wait is dropped.
class signal {
 public:
  void Post();
  enum class Woke { kSignal, kCanceled, kTimeout };
  // Waits for a post, the end of ctx or (when given) d of clock's time.
  Woke Wait(const base::Context& ctx, std::optional<base::Duration> d, base::Clock& clock);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// The sender's view of what the receiver has taken: the watcher task polls
// the bucket for the chunk it is asked to watch.
class checkPoint {
 public:
  explicit checkPoint(int64_t count) : waitDeletingChunkID_(count), lastDeletedChunkID_(count) {}
  // lastDeletedChunkID and the watcher's error, if it ended.
  std::pair<int64_t, std::optional<base::Error>> LastDeleted();
  void SetWaiting(int64_t k);
  std::pair<int64_t, int64_t> State();
  void SetDeleted(int64_t k);
  void SetError(base::Error e, bool wake);

  signal deletedCh;
  signal checkingCh;

 private:
  std::mutex mu_;  // guards the three fields below
  int64_t waitDeletingChunkID_;
  int64_t lastDeletedChunkID_;
  std::optional<base::Error> err_;
};

class Sender final : public easyrsync::RelaySender {
 public:
  // Owns fileIn; size is the file's size. With a key (kKeySize bytes) the
  // objects are sealed (seal.h); without one they hold the plain layout.
  Sender(fs::FilePtr fileIn, r2::StoragePtr storage, std::string pathPrefix, int64_t size,
         base::Clock& clock = base::RealClock(), std::string key = {});
  // Closes, then removes the objects it uploaded that the receiver has not
  // taken (where the two copies met, the stream carried them). Not in
  // Close: the engine asks DoneOffset(true) after Close, and an object
  // removed then would count as taken. Nothing is removed once a bucket
  // request failed: the bucket's own clean-up takes those.
  ~Sender() override;

  base::Status Close() override;
  int64_t DoneOffset(bool exact) override;
  // offset: where the part the receiver holds begins (the size, or a
  // multiple of 4 MiB); chunks below it are sent.
  base::Status SendFile(const base::ContextPtr& ctx, int64_t offset, easyrsync::ByteCounter counter) override;

 private:
  // ctx ends with Close; an upload under way runs under up (the caller's
  // context) so that Close never cuts one half-sent: such an object could
  // land after the clean-up of the destructor.
  base::Status sendFile(const base::ContextPtr& ctx, const base::ContextPtr& up, int64_t offset);
  base::Status upload(const base::ContextPtr& ctx, int64_t k, base::Reader& body);
  base::Status waitDeletedChunkID(const base::ContextPtr& ctx);
  void check(const base::ContextPtr& ctx);
  base::Status checkOnce(const base::ContextPtr& ctx);

  fs::FilePtr fileIn_;
  const r2::StoragePtr storage_;
  const std::string pathPrefix_;
  const int64_t totalSize_, totalChunks_, lastChunkSize_;
  base::Clock& clock_;
  const std::string key_;
  int64_t checkPointChunkID_ = 0;  // send task only
  int64_t maxUploadChunkID_ = 0;   // send task only
  std::atomic<int64_t> uploadedChunkID_;
  std::atomic<bool> bucketFailed_{false};  // a bucket request failed (not cancelled)
  checkPoint checker_;
  easyrsync::ByteCounter counter_;

  std::mutex mu_;  // guards started_, cancelFn_, closed_
  bool started_ = false;
  bool closed_ = false;
  base::CancelFunc cancelFn_;
  std::thread task_, watcher_;
  std::optional<base::Error> taskErr_;  // set by the task before it ends
};

class Receiver final : public easyrsync::RelayReceiver {
 public:
  // Writes into file (positional writes; not owned, must outlive this).
  // With a key, objects must be sealed under it: a block that does not
  // open fails its chunk, and nothing of it is written.
  Receiver(fs::File& file, r2::StoragePtr storage, std::string pathPrefix, int64_t size,
           base::Clock& clock = base::RealClock(), std::string key = {});
  ~Receiver() override;

  base::Status Close() override;
  // (done, reverse): every byte from done to the end is written; every
  // byte from reverse to the end too, reverse counting the written tail of
  // the chunk in progress (reverse <= done).
  std::pair<int64_t, int64_t> DoneOffset() override;
  base::Status ReceiveFile(const base::ContextPtr& ctx, int64_t offset, easyrsync::ByteCounter counter) override;

 private:
  struct chunkAppender {
    int64_t from = 0;
    int64_t reverseSaved = kChunkSize;  // lowest in-chunk offset written without a gap to the end
    int64_t total = kChunkSize;
  };
  class appenderWriter;

  base::Status receiveFile(const base::ContextPtr& ctx, int64_t offset);
  base::Status downloadAndWait(const base::ContextPtr& ctx, int64_t k, int64_t size);
  base::Status downloadChunk(const base::ContextPtr& ctx, int64_t k, int64_t size);
  base::Status openChunk(base::Reader& in, int64_t k, int64_t size);
  base::Result<size_t> chunkWriteAt(std::string_view data, int64_t off);

  fs::File& file_;
  const r2::StoragePtr storage_;
  const std::string pathPrefix_;
  const int64_t totalSize_;
  base::Clock& clock_;
  const std::string key_;
  std::string buf_;  // the one 64 KiB block buffer of a transfer
  easyrsync::ByteCounter counter_;

  std::mutex fmu_;  // the appender's lock: guards chunkID_, chunker_, and each block write
  int64_t chunkID_;
  std::optional<chunkAppender> chunker_;

  std::mutex mu_;  // guards started_, cancelFn_, closed_
  bool started_ = false;
  bool closed_ = false;
  base::CancelFunc cancelFn_;
  std::thread task_;
  std::optional<base::Error> taskErr_;
};

}  // namespace quillora::chunkrelay::range_transfer
