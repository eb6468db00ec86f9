// The relay contract of whole-file copies: while the raw bytes of a large
// file flow in order on the transfer stream, the sender may also upload the
// file's tail in 4 MiB chunks, from the end downward, to object storage, and
// the receiver downloads them into its ".syn" file at their offsets. The
// application implements these interfaces over its relay bucket; the engine
// uses them only through the operations below, and a failing relay never
// fails a copy by itself: the in-order stream can always carry everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "easyrsync/records.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

// The size of one relay chunk; chunk k covers [k x 4 MiB, (k + 1) x 4 MiB).
inline constexpr int64_t kRelayChunkSize = 4194304;
// A relay is offered and accepted only for files larger than this.
inline constexpr int64_t kRelayThreshold = 8388608;

// Adds bytes moved by a relay task to a job's counter (shared with the
// manager's tick, so implementations add atomically). May be empty.
using ByteCounter = std::function<void(int64_t)>;

// Uploads a file's chunks (client side).
class RelaySender {
 public:
  virtual ~RelaySender() = default;
  // Stops the upload, waits for it and closes the source file.
  virtual base::Status Close() = 0;
  // The offset from which the receiving side has taken every chunk, never
  // more than the file size: without check from the sender's own
  // bookkeeping (which may lag behind), with check by asking the bucket.
  virtual int64_t DoneOffset(bool check) = 0;
  // Starts the upload in the background, chunk by chunk below start, from
  // the highest chunk down; start is the file size or a multiple of 4 MiB.
  virtual base::Status SendFile(const base::ContextPtr& ctx, int64_t start, ByteCounter counter) = 0;
};

// Downloads a file's chunks into the ".syn" file (server side).
class RelayReceiver {
 public:
  virtual ~RelayReceiver() = default;
  // Stops the download and waits for it to end.
  virtual base::Status Close() = 0;
  // (aligned, gapless): aligned is the offset from which every chunk is
  // completely written (a multiple of 4 MiB or the file size; safe to
  // record for a resume); gapless is the lowest offset from which the
  // written bytes reach the end without a gap. gapless <= aligned.
  virtual std::pair<int64_t, int64_t> DoneOffset() = 0;
  // Starts the download in the background from the chunk below start
  // downward, writing each chunk at its offset; same rule for start as
  // SendFile.
  virtual base::Status ReceiveFile(const base::ContextPtr& ctx, int64_t start, ByteCounter counter) = 0;
};

// One per application instance.
class RelayFactory {
 public:
  virtual ~RelayFactory() = default;
  // An address the peer uses for the bucket; the factory may switch to it.
  virtual void AddNewIP(const std::string& ip) = 0;
  // Whether a relay may be offered or accepted now.
  virtual bool CanUseRelay() = 0;
  virtual base::Status Close() = 0;
  // A receiver writing downloaded chunks into syn (positional writes) at
  // their file offsets; may refuse the offer. syn must outlive it.
  virtual base::Result<std::unique_ptr<RelayReceiver>> CreateReceiver(fs::File& syn, const RsyncRelayReq& offer,
                                                                      int64_t size) = 0;
  // A fresh offer: account, relay number, time, address, object-name
  // prefix. An offer's prefix is never handed out twice.
  virtual base::Result<RsyncRelayReq> CreateRelayReq() = 0;
  // A sender that uploads the file's chunks; it owns and closes the file.
  virtual base::Result<std::unique_ptr<RelaySender>> CreateSender(fs::FilePtr file, const RsyncRelayReq& offer,
                                                                  int64_t size) = 0;
  // The address this side uses for the bucket (may be empty).
  virtual std::string GetOneIP() = 0;
  virtual uint32_t NextRelayID() = 0;
};
using RelayFactoryPtr = std::shared_ptr<RelayFactory>;

// A stream whose writes also add their count to a job's counter.
class writeConn final : public base::ConnWrapper {
 public:
  writeConn(base::ConnPtr inner, ByteCounter counter) : ConnWrapper(std::move(inner)), counter_(std::move(counter)) {}
  base::Result<size_t> Write(std::string_view data) override {
    auto n = conn_->Write(data);
    if (n && *n > 0 && counter_) counter_(static_cast<int64_t>(*n));
    return n;
  }

 private:
  ByteCounter counter_;
};

}  // namespace quillora::easyrsync
