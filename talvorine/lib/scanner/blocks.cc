/*
 * Cuts byte streams into blocks with a SHA-256 and an optional Adler-32 each, and runs a pool of
 * workers that does this for queued file records. A worker takes a record from the inbox, HashFile
 * stats the file before and after Blocks reads it, and the filled-in record or an error goes to
 * the outbox. A mutex-guarded count of live workers lets a separate closing task close the outbox
 * only after the last send. Cancellation is polled between blocks and around each queue step. The
 * block size choice and the check of data against known hashes stand apart from that flow.
 */
#include "talvorine/lib/scanner/blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>

#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/scanner/internal.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/weakhash/adler32.h"

namespace talvorine::scanner {

namespace {
// Bytes copied into the hashers at a time.
constexpr size_t kCopyBuffer = 32 << 10;
}  // namespace

logger::Logger& Log() {
  static const logger::LoggerPtr l = logger::Default().NewFacility("scanner", "File change detection and hashing");
  return *l;
}

base::Error ContextError(std::string_view context, const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", context, cause.Text()), cause);
}

bool Done(const base::ContextPtr& ctx) { return ctx && ctx->Done().Closed(); }

base::Error ContextErr(const base::ContextPtr& ctx) {
  auto e = ctx ? ctx->Err() : std::nullopt;
  return e ? *e : base::ErrCanceled();
}

void SendError(const base::ContextPtr& ctx, ResultQueue& out, std::string_view context, const std::string& path,
               const base::Error& err) {
  // Logged even when the context has ended; only the delivery is dropped then.
  Log().Debugf("{}: {}: {}", context, path, err.Text());
  if (Done(ctx)) return;
  out.Send(ScanResult{protocol::FileInfo{}, ContextError(context, err), path});
}

base::Result<std::vector<protocol::BlockInfo>> Blocks(const base::ContextPtr& ctx, base::Reader& r, int64_t block_size,
                                                      int64_t size_hint, Counter* counter, bool use_weak_hashes) {
  // A zero size would divide by zero in the reserve below.
  if (block_size <= 0) block_size = protocol::kDefaultBlockSize;
  auto strong = sha256::NewSHA256();
  // 1 is the Adler-32 of no bytes, the value each block starts from.
  uint32_t weak = 1;
  std::vector<protocol::BlockInfo> blocks;
  int64_t left = size_hint;  // bytes still allowed, when the hint limits
  // Rounds up: a hint of 300 KiB with 128 KiB blocks reserves 3.
  if (size_hint >= 0) blocks.reserve(size_t((size_hint + block_size - 1) / block_size));
  std::vector<char> buf(kCopyBuffer);
  int64_t offset = 0;
  bool eof = false;
  while (!eof) {
    if (Done(ctx)) return base::Fail(ContextErr(ctx));
    int64_t n = 0;
    // Fills one block from as many reads as it takes, since a read may return less than asked. A
    // 128 KiB block needs at least four.
    while (n < block_size) {
      int64_t want = std::min<int64_t>(int64_t(buf.size()), block_size - n);
      if (size_hint >= 0) want = std::min(want, left);
      // As n is below block_size here, this happens only when the hint is used up. With a hint of
      // 1000 the first read asks for at most 1000 bytes, and once they have come want is 0.
      if (want == 0) {
        eof = true;
        break;
      }
      auto k = r.Read(std::span<char>(buf.data(), size_t(want)));
      if (!k) {
        if (k.error().Is(base::ErrEOF())) {
          eof = true;
          break;
        }
        return base::Fail(k.error());
      }
      // A read of nothing counts as the end, so such a reader cannot keep the loop spinning.
      if (*k == 0) {
        eof = true;
        break;
      }
      std::string_view chunk(buf.data(), *k);
      // Each byte is read once and fed to both hashes.
      strong->Write(chunk);
      if (use_weak_hashes) weak = weakhash::Adler32Update(weak, chunk);
      n += int64_t(*k);
      if (size_hint >= 0) left -= int64_t(*k);
    }
    // Input that ends exactly on a block boundary needs one more round to find the end; this keeps
    // that round from adding an empty block.
    if (n == 0) break;
    if (counter) counter->Update(n);
    auto& b = blocks.emplace_back();
    auto d = strong->Sum();
    b.Hash.assign(reinterpret_cast<const char*>(d.data()), d.size());
    b.Offset = offset;
    b.Size = n;
    b.WeakHash = use_weak_hashes ? weak : 0;
    // Without a fresh start the next block's hashes would also cover this block's bytes.
    strong->Reset();
    weak = 1;
    offset += n;
  }
  // Also reached with a hint of 0, where nothing is read. The counter is not told of this block.
  if (blocks.empty()) {
    auto& b = blocks.emplace_back();
    auto d = sha256::SumSHA256({});
    b.Hash.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return blocks;
}

const base::Error& ErrFileChanged() {
  static const base::Error e("file changed during hashing");
  return e;
}

base::Result<std::vector<protocol::BlockInfo>> HashFile(const base::ContextPtr& ctx, fs::Filesystem& fs,
                                                        const std::string& name, int64_t block_size, Counter* counter,
                                                        bool use_weak_hashes) {
  auto f = fs.Open(name);
  if (!f) {
    Log().Debugln("open:", f.error().Text());
    return base::Fail(f.error());
  }
  // Closes the file on every return path below.
  struct Closer {
    fs::FilePtr f;
    ~Closer() { (void)f->Close(); }
  } closer{*f};
  auto before = (*f)->Stat();
  if (!before) {
    Log().Debugln("stat before:", before.error().Text());
    return base::Fail(before.error());
  }
  const int64_t size = (*before)->Size();
  const base::TimePoint mtime = (*before)->ModTime();
  FileReader reader(**f);
  // The size from the first Stat is the limit, so a file that keeps growing cannot prolong the
  // hashing; the second Stat notices the growth.
  auto blocks = Blocks(ctx, reader, block_size, size, counter, use_weak_hashes);
  if (!blocks) {
    Log().Debugln("blocks:", blocks.error().Text());
    return blocks;
  }
  auto after = (*f)->Stat();
  if (!after) {
    Log().Debugln("stat after:", after.error().Text());
    return base::Fail(after.error());
  }
  if ((*after)->Size() != size || (*after)->ModTime() != mtime) return base::Fail(ErrFileChanged());
  return blocks;
}

bool Validate(std::string_view data, std::string_view hash, uint32_t weak_hash) {
  // A differing weak hash rejects nothing by itself; the checks below decide.
  if (weak_hash != 0 && weakhash::Adler32(data) == weak_hash) return true;
  if (hash.empty()) return true;
  if (hash.size() != 32) return false;
  auto d = sha256::SumSHA256(data);
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()) == hash;
}

int64_t BlockSizeFor(int64_t file_size) {
  const auto& sizes = protocol::StandardBlockSizes();
  // The first match wins, so the sizes must be in ascending order. For 250 MiB, 2000 x 128 KiB is
  // equal and not greater, so 256 KiB is taken.
  for (size_t s : sizes) {
    if (int64_t(s) * 2000 > file_size) return int64_t(s);
  }
  return int64_t(sizes.back());
}

int64_t BlockSizeFor(int64_t file_size, const protocol::FileInfo* current) {
  // With a current size of 128 KiB, a wanted 256 KiB is below 384 KiB and the old size stays,
  // while 512 KiB is taken.
  int64_t want = BlockSizeFor(file_size);
  if (current == nullptr) return want;
  int64_t cur = protocol::BlockSize(*current);
  // Sizes are powers of two: only a change by 4 times or more is taken.
  if ((want > cur && want < 3 * cur) || (want < cur && cur < 3 * want)) return cur;
  return want;
}

void StartParallelHasher(const base::ContextPtr& ctx, fs::FilesystemPtr fs, int workers,
                         std::shared_ptr<ResultQueue> outbox, std::shared_ptr<base::Queue<protocol::FileInfo>> inbox,
                         std::shared_ptr<Counter> counter, std::shared_ptr<base::StopSignal> done,
                         base::TaskGroup& tasks) {
  workers = std::max(workers, 1);
  // Workers still running; the closing task waits for all of them.
  struct Live {
    std::mutex mu;
    std::condition_variable cv;
    int n;  // guarded by mu
  };
  auto live = std::make_shared<Live>();
  // Set to the full number before any worker starts. Counted up one by one, it could touch 0 while
  // workers were still to come.
  live->n = workers;
  for (int i = 0; i < workers; ++i) {
    // Captures by copy, because the tasks go on after this function has returned.
    tasks.Go([=] {
      for (;;) {
        if (Done(ctx)) break;
        auto f = inbox->Receive();
        // Receive may have waited while the context ended, hence the second check; a record taken
        // then is dropped.
        if (!f || Done(ctx)) break;
        // Only existing files may be queued: anything else ends the whole process, not just this
        // worker.
        if (protocol::IsDirectory(*f) || f->Deleted) {
          std::fputs("Bug. Asked to hash a directory or a deleted file.\n", stderr);
          std::abort();
        }
        auto blocks = HashFile(ctx, *fs, f->Name, protocol::BlockSize(*f), counter.get(), true);
        if (!blocks) {
          SendError(ctx, *outbox, "hashing", f->Name, blocks.error());
          // A file that fails costs only its own result; the worker goes on.
          continue;
        }
        int64_t size = 0;
        for (const auto& b : *blocks) size += b.Size;
        // Must come before the blocks are moved into the record.
        auto h = protocol::BlocksHash(*blocks);
        f->BlocksHash.assign(reinterpret_cast<const char*>(h.data()), h.size());
        f->Blocks = std::move(*blocks);
        f->Size = size;
        if (Done(ctx)) break;
        outbox->Send(ScanResult{std::move(*f), std::nullopt, {}});
      }
      std::lock_guard lk(live->mu);
      // Every way out of the loop leads here, or the closing task would wait forever.
      if (--live->n == 0) live->cv.notify_all();
    });
  }
  tasks.Go([=] {
    {
      std::unique_lock lk(live->mu);
      live->cv.wait(lk, [&] { return live->n == 0; });
    }
    // Senders never block on a queue nobody reads.
    while (inbox->Receive()) {
    }
    // Closed before the outbox, so whoever sees the outbox closed finds this signal closed too.
    if (done) done->Close();
    outbox->Close();
  });
}

}  // namespace talvorine::scanner
