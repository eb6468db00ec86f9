// Listing delta sync: a device refreshes its copy of another device's
// listing (an object stream of MirrorTransferFile records) by sending the
// chunk signatures of its previous copy; the serving device answers with
// operations that rebuild the current listing from references into that
// copy and literal bytes. Both directions always go through compStream.
#pragma once

#include <memory>
#include <span>
#include <unordered_map>
#include <utility>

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

// The client's rebuild, running after CdcSyncPathRequest returned: take
// records from Queue() until it closes; a complete rebuild ends with the
// record whose Path is kTranFiEndPath. Destroying it stops the rebuild and
// joins its tasks.
class RebuildPipe;

class SyncPathRequest {
 public:
  explicit SyncPathRequest(const base::ContextPtr& ctx);
  ~SyncPathRequest();
  base::Queue<TranFi>& Queue() { return q_; }

 private:
  friend base::Result<std::unique_ptr<SyncPathRequest>> CdcSyncPathRequest(const base::ContextPtr&, SyncPathReader&,
                                                                           base::Writer&, base::ConnPtr);
  base::Queue<TranFi> q_;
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
void syncPathTranFiles(const base::ContextPtr& ctx, base::Reader& rebuilt, base::Writer& writer,
                       base::Queue<TranFi>& q);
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
