// Listing delta sync: a device refreshes its copy of another device's
// listing (an object stream of MirrorTransferFile records) by sending the
// chunk signatures of its previous copy; the serving device answers with
// operations that rebuild the current listing from references into that
// copy and literal bytes. Both directions always go through compStream.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "easyrsync/cdc.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "sdkbase/message/fi.qpb.h"

namespace quillora::easyrsync {

using sdkbase::message::TranFi;

// The end record of a complete rebuild.
inline constexpr std::string_view kTranFiEndPath = "////////////END";

// What the client needs of its previous copy: Read from start to end once
// (for the signatures), then, after SigSent, ReadAt giving the same bytes.
class SyncPathReader : public base::Reader, public base::ReaderAt {
 public:
  virtual base::Status SigSent() = 0;
};

// The records of a rebuild on their way to the one task that reads them.
// They travel in batches of up to kBatch, so that the rebuild and its reader
// meet once per batch rather than once per record; a batch is handed over
// when it is full, when the rebuild waits for more bytes, and at the end.
// Send, Flush and CloseSend belong to the rebuild, Receive and ReceiveFor
// to the reader; Close may come from any task and drops what the rebuild
// has not handed over yet.
class TranFiQueue {
 public:
  static constexpr size_t kBatch = 256;
  // At most `records` records wait in handed-over batches.
  explicit TranFiQueue(size_t records);

  // Adds t to the pending batch; false once the queue is closed.
  bool Send(TranFi t);
  // Hands the pending batch over; false once the queue is closed.
  bool Flush();
  // Hands the pending batch over and closes the queue.
  void CloseSend();
  bool Close() { return q_.Close(); }

  // The next record; nullopt once closed and drained.
  std::optional<TranFi> Receive();
  // The next record, waiting at most d for it: ErrTimeout, or ErrClosed
  // once closed and drained.
  base::Result<TranFi> ReceiveFor(base::Duration d);

 private:
  base::Queue<std::vector<TranFi>> q_;
  std::vector<TranFi> pending_;  // the rebuild's
  std::vector<TranFi> cur_;      // the reader's, taken from next_ on
  size_t next_ = 0;
};

// The client's rebuild, running after CdcSyncPathRequest returned: take
// records from Queue() until it closes; a complete rebuild ends with the
// record whose Path is kTranFiEndPath. Destroying it stops the rebuild and
// joins its tasks.
class RebuildPipe;

class SyncPathRequest {
 public:
  explicit SyncPathRequest(const base::ContextPtr& ctx);
  ~SyncPathRequest();
  TranFiQueue& Queue() { return q_; }

 private:
  friend base::Result<std::unique_ptr<SyncPathRequest>> CdcSyncPathRequest(const base::ContextPtr&, SyncPathReader&,
                                                                           base::Writer&, base::ConnPtr);
  TranFiQueue q_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::ConnPtr stream_;
  std::unique_ptr<RebuildPipe> pipe_;
  uint64_t watch_ = 0;
  base::TaskGroup tasks_;
};

// Client: sends the signatures of prev on the stream (which carried the
// caller's own preamble already), then rebuilds the current listing into
// writer in the background. prev, writer and the stream must outlive the
// returned rebuild.
base::Result<std::unique_ptr<SyncPathRequest>> CdcSyncPathRequest(const base::ContextPtr& ctx, SyncPathReader& prev,
                                                                 base::Writer& writer, base::ConnPtr stream);
// Server: reads the client's signatures, then sends the operations that
// rebuild listing; the first error.
base::Status CdcSyncPathResponse(const base::ContextPtr& ctx, base::Reader& listing, base::ConnPtr stream);

base::Status syncPathWriteSigs(const base::ContextPtr& ctx, SigFeed& sigs, base::Conn& stream);
// Applies the operations into writer; the bytes taken from prev and the error.
std::pair<int64_t, base::Status> syncPathReadOps(const base::ContextPtr& ctx, base::ReaderAt& prev, base::Conn& stream,
                                                 base::Writer& writer);
// Splits the rebuilt stream into records, writes those that decode to
// writer (each with its delimiter) and queues them; closes q at the end.
void syncPathTranFiles(const base::ContextPtr& ctx, base::Reader& rebuilt, base::Writer& writer, TranFiQueue& q);
// The most signature records the server takes from one client: a previous
// copy of at least 8 GiB at the smallest chunk size (16 GiB at the average),
// some 30 MB of table. One more record fails with "too many signatures"
// before any operation is sent.
inline constexpr size_t kMaxSyncPathSigs = 262144;
const base::Error& ErrTooManySigs();

using SigTable = std::unordered_map<CdcStrong, CdcSignature, CdcStrongHash>;
// Reads the client's signatures up to their end record into a table keyed
// by digest (a later signature replaces an earlier one with the same
// digest); more than maxSigs records fail.
base::Result<SigTable> cdcSyncPathReadSigs(const base::ContextPtr& ctx, base::Conn& stream, std::span<char> buf,
                                           size_t maxSigs = kMaxSyncPathSigs);

}  // namespace quillora::easyrsync
