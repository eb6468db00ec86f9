// Describing file content as fixed-size blocks, each with a SHA-256 and
// optionally an Adler-32: cutting a stream into blocks, hashing one file
// with a check that it did not change meanwhile, checking data read from
// our own disk against a block's hashes, the block size a file gets, and
// the pool of hashing workers a folder scan feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::scanner {

namespace base = quillora::base;

// The "scanner" facility of the engine logger.
logger::Logger& Log();

// Told how many bytes were hashed; called from several workers at once.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Update(int64_t bytes) = 0;
};

// What a scan delivers for each item: a file record, or an error with the
// path it belongs to.
struct ScanResult {
  protocol::FileInfo File;
  std::optional<base::Error> Err;
  std::string Path;
};
using ResultQueue = base::Queue<ScanResult>;

// "<context>: <cause>", unwrapping to the cause.
base::Error ContextError(std::string_view context, const base::Error& cause);

// Reads an engine File as a plain reader (for Blocks and the weak-hash
// finder). The file must outlive the reader.
class FileReader final : public base::ReadSeeker {
 public:
  explicit FileReader(fs::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    return f_.Seek(offset, static_cast<int>(whence));
  }

 private:
  fs::File& f_;
};

// The blocks of everything `r` gives, at most `size_hint` bytes when that
// is 0 or more. Empty input gives one empty block with the SHA-256 of
// nothing. `counter` may be null. A done context ends it before the next
// block with the context's error.
base::Result<std::vector<protocol::BlockInfo>> Blocks(const base::ContextPtr& ctx, base::Reader& r, int64_t block_size,
                                                      int64_t size_hint, Counter* counter, bool use_weak_hashes);

// "file changed during hashing".
const base::Error& ErrFileChanged();

// The blocks of one file, failing with ErrFileChanged when its size or
// modification time moved while it was read.
base::Result<std::vector<protocol::BlockInfo>> HashFile(const base::ContextPtr& ctx, fs::Filesystem& fs,
                                                        const std::string& name, int64_t block_size, Counter* counter,
                                                        bool use_weak_hashes);

// Whether data read from our own disk still is the block with these hashes:
// a matching non-zero weak hash is enough, and so is an empty strong hash;
// otherwise the SHA-256 must match. It accepts an Adler-32 match alone, so
// it never judges data a peer sent: those are checked by their SHA-256.
bool Validate(std::string_view data, std::string_view hash, uint32_t weak_hash);

// The block size for a file of this size: the first standard size whose
// 2000-fold exceeds it, else the largest.
int64_t BlockSizeFor(int64_t file_size);
// The same, but a file the database knows keeps its block size unless the
// new one differs by a factor of 4 or more.
int64_t BlockSizeFor(int64_t file_size, const protocol::FileInfo* current);

// Starts `workers` hashing workers and one closing task on `tasks`: file
// records from `inbox` are hashed (blocks, block-list hash and size set)
// and sent as results on `outbox`; failures become "hashing" error
// results. When every worker has ended, whatever still arrives on `inbox`
// is discarded until it is closed; then `done` (if any) and `outbox` are
// closed. The caller closes `inbox` and reads `outbox` to its end.
void StartParallelHasher(const base::ContextPtr& ctx, fs::FilesystemPtr fs, int workers,
                         std::shared_ptr<ResultQueue> outbox, std::shared_ptr<base::Queue<protocol::FileInfo>> inbox,
                         std::shared_ptr<Counter> counter, std::shared_ptr<base::StopSignal> done,
                         base::TaskGroup& tasks);

}  // namespace talvorine::scanner
