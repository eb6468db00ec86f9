// Chunk signatures and operations of the chunk delta. The receiver
// describes the file it has (the old destination) as signatures of its
// chunks; the sender describes the new file as operations, each a reference
// to a chunk of the old destination or literal bytes. Both lists travel as
// fixed-size little-endian records ended in-band by cdcEndMark.
//
// Signatures are fetched by the sender in sections of cdcSectionSize bytes of
// destination, each over a stream of its own, and looked up in a window of
// three sections that moves forward with the position in the new file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "easyrsync/job.h"
#include "easyrsync/records.h"
#include "easyrsync/wire.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

inline constexpr int64_t cdcEndMark = 0x7FFFFFFFFFFFFFFD;
inline constexpr int64_t cdcFlushMark = 0x7FFFFFFFFFFFFFFC;
inline constexpr int64_t cdcSectionSize = 134217728;
inline constexpr size_t kSigRecordSize = 48;
inline constexpr size_t kOpRecordSize = 20;
inline constexpr size_t kChanCapacity = 1024;

// "wait next sig", "writeSigs failed", "writeOps failed", "offset error".
const base::Error& ErrWaitNextSig();
const base::Error& ErrWriteSigs();
const base::Error& ErrWriteOps();

using CdcStrong = std::array<uint8_t, 32>;
struct CdcStrongHash {
  size_t operator()(const CdcStrong& s) const {
    size_t h;
    std::memcpy(&h, s.data(), sizeof h);
    return h;
  }
};

struct CdcSignature {
  int64_t Start = 0;
  int64_t End = 0;
  CdcStrong Strong{};
};
void EncodeSig(const CdcSignature& s, char* out);  // 48 bytes
CdcSignature DecodeSig(const char* in);

// A literal's Data points into bytes that Hold keeps alive (a producer's
// buffer, given back when the last operation holding it goes), so that
// operations can queue up ahead of the writer.
struct CdcOperation {
  int64_t Start = 0;
  int64_t End = 0;
  std::string_view Data;
  std::shared_ptr<const void> Hold;
};
void EncodeOp(const CdcOperation& op, char* out);  // the 20-byte record head

// SHA-256 of bytes.
CdcStrong StrongSum(std::string_view bytes);

// Values produced by tasks of its own: the owner reads Chan() and, when the
// channel has closed, Err() for a producer's failure. The feed ends with its
// parent context; destroying it cancels the producers, closes the channel
// and joins them.
template <typename T>
class Feed {
 public:
  Feed(const base::ContextPtr& parent, size_t capacity) : ch_(capacity) {
    auto [c, cancel] = base::WithCancel(parent);
    ctx_ = c;
    cancel_ = cancel;
    watch_ = ctx_->Done().OnClose([this] { ch_.Close(); });
  }
  ~Feed() {
    cancel_();
    ch_.Close();
    tasks_.Wait();
    ctx_->Done().RemoveOnClose(watch_);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  base::Queue<T>& Chan() { return ch_; }
  const base::ContextPtr& Ctx() const { return ctx_; }
  void Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
  // Sends, waiting for room; false when the feed ended first.
  bool Send(T v) { return ch_.Send(std::move(v)); }
  void Close() { ch_.Close(); }
  void SetErr(base::Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<base::Error> Err() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  base::Queue<T> ch_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  uint64_t watch_ = 0;
  mutable std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
  base::TaskGroup tasks_;           // last: joined before the rest goes
};
using SigFeed = Feed<CdcSignature>;
using SigFeedPtr = std::unique_ptr<SigFeed>;
using OpFeed = Feed<CdcOperation>;
using OpFeedPtr = std::unique_ptr<OpFeed>;

// The receiver's signature generator: a task cuts the reader (the engine's
// chunk sizes) and delivers a signature per chunk, offsets counted from
// base; with a limit, the chunk that reaches past it is the last. The reader
// must outlive the feed.
base::Result<SigFeedPtr> cdcSignatures(const base::ContextPtr& ctx, base::Reader& r, int64_t base, int64_t limit);

// Writes the signature list (batched in buf), the end record, and waits 60
// seconds for the finish marker.
base::Status writeCdcSigs(const base::ContextPtr& ctx, SigFeed& sigs, std::span<char> buf, base::Conn& stream);

// Serves one "CdcSigs" request on the receiver over the opened destination
// file; null (nothing there, or a link, whose target is never read)
// answers an empty list.
base::Status cdcServerSigs(const base::ContextPtr& ctx, base::Conn& stream, const rsyncReq& req, rsyncResp& resp,
                           std::span<char> buf, fs::FilePtr file);

// Where the sender's signatures come from.
class CdcSignatureFactory {
 public:
  virtual ~CdcSignatureFactory() = default;
  // The destination's signatures from start on.
  virtual SigFeedPtr GetSigs(const base::ContextPtr& ctx, int64_t start) = 0;
};

// The sender's fetch: sections of the destination over streams of their
// own, the next one fetched while the current one is handed out.
class cdcSigRequest final : public CdcSignatureFactory {
 public:
  cdcSigRequest(std::string dest, int64_t destFileSize, StreamFactory& factory, int64_t sectionSize = cdcSectionSize)
      : dest_(std::move(dest)), destFileSize_(destFileSize), factory_(factory), sectionSize_(sectionSize) {}
  SigFeedPtr GetSigs(const base::ContextPtr& ctx, int64_t start) override;

  // One section request into out; the End of the last signature (0 when none).
  base::Result<int64_t> doRequest(const base::ContextPtr& ctx, std::string& out, int64_t offset, int64_t size);

 private:
  std::string dest_;
  int64_t destFileSize_;
  StreamFactory& factory_;
  int64_t sectionSize_;
};

// One slot of the window.
struct cdcMap {
  std::unordered_map<CdcStrong, CdcSignature, CdcStrongHash> m;
  int64_t start = -1;
  int64_t end = -1;
  void clear() {
    m.clear();
    start = end = -1;
  }
};

// The sender's lookup window over three sections of the destination.
class cdcBlockSectionMap {
 public:
  // The signature with that digest in the current slot.
  std::optional<CdcSignature> Get(int64_t pos, const CdcStrong& digest);
  // True when the whole list held no signature: nothing can ever match.
  bool Empty() const;

 private:
  friend base::Result<std::unique_ptr<cdcBlockSectionMap>> newCdcSectionMap(const base::ContextPtr&, int64_t, int64_t,
                                                                            CdcSignatureFactory&);
  // Loads one section into the slots; false when the context ended.
  bool load(std::initializer_list<int> slots);

  base::ContextPtr ctx;
  SigFeedPtr bc;
  std::array<cdcMap, 5> bm;
  int curr = 0;
  int64_t sectionSize = cdcSectionSize;
  bool eof = false;
};
base::Result<std::unique_ptr<cdcBlockSectionMap>> newCdcSectionMap(const base::ContextPtr& ctx, int64_t sectionSize,
                                                                   int64_t start, CdcSignatureFactory& source);

// What writeCdcOps reports to a file push job.
class cdcOpsJob {
 public:
  virtual ~cdcOpsJob() = default;
  virtual void AddWritten(int64_t n) = 0;
  virtual int64_t TotalSize() const = 0;
  virtual void UpdateProgress(int64_t progress) = 0;
};

// Writes the operation list and its end record; without a job it then waits
// 60 seconds for the finish marker. The byte count of the new file (start
// plus every operation) and the first error; a producer that failed makes
// it end with that error and no end record.
std::pair<int64_t, base::Status> writeCdcOps(const base::ContextPtr& ctx, OpFeed& ops, int64_t start,
                                             std::span<char> buf, base::Conn& stream, cdcOpsJob* job);

// The sender's chunk matching: cuts the reader (positioned at start) and
// delivers a reference for every chunk found in the window, else the
// literal bytes; an end operation after a complete cut. The reader must
// outlive the feed.
base::Result<OpFeedPtr> cdcSyncClient(const base::ContextPtr& ctx, base::Reader& r, int64_t start,
                                      CdcSignatureFactory& source, int64_t sectionSize = cdcSectionSize);

}  // namespace quillora::easyrsync
