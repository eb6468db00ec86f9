// Whole-file copies: when a delta does not pay, the client sends the
// source's raw bytes from the resume point on, in bursts whose length
// follows their speed, and the server writes them into the ".syn" file and
// completes it. For a large file on a link that is not a LAN link a relay
// (relay.h) may carry the tail meanwhile, from the end downward; the copy is
// complete when the in-order stream reaches what the relay has delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "easyrsync/cdc.h"
#include "easyrsync/job.h"
#include "easyrsync/receiver.h"
#include "easyrsync/records.h"
#include "easyrsync/relay.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

// Burst lengths of the client's send loop and the durations (microseconds)
// above which a burst halves and below which it doubles.
inline constexpr int64_t kBurstStart = 4194304;
inline constexpr int64_t kBurstMin = 131072;
inline constexpr int64_t kBurstMax = 33554432;
inline constexpr int64_t kBurstSlowMicros = 3000;
inline constexpr int64_t kBurstFastMicros = 1000;
// Deadlines: each send burst and the marker (60 s), each server read
// without relay (300 s) and with one (120 s).
inline constexpr int kBurstTimeoutSeconds = 60;
inline constexpr int kSaveTimeoutSeconds = 300;
inline constexpr int kRelaySaveTimeoutSeconds = 120;
// Sources whose size / 4,096 reaches 4,294,967,292 are refused.
inline constexpr int64_t kMaxSourceSize = 4294967292LL * 4096;
// The client copies raw bytes through a buffer of this size.
inline constexpr size_t kCopyBufSize = 1 << 20;

// "not support so large file", "writeDirectly failed", "directly copy
// failed", "relay data mismatch".
const base::Error& ErrTooLargeFile();
const base::Error& ErrWriteDirectly();
const base::Error& ErrDirectlyCopy();
const base::Error& ErrRelayMismatch();

// An opened source file.
struct SourceFile {
  fs::FilePtr file;
  uint32_t mode = 0;     // permission bits
  int64_t size = 0;
  int64_t mtimeMs = 0;   // modification time, milliseconds since 1970
};
// Cleans the path, reads its mode and time without following a link, opens
// it read-only and takes its size; "not support so large file" at or above
// the limit. On any error nothing stays open.
base::Result<SourceFile> openSourceFile(const std::string& path);
// Opens the cleaned path read-only.
base::Result<fs::FilePtr> openSimpleSourceFile(const std::string& path);

// The server's read buffer size for a source of this size: the size itself
// between the message buffer's and 256 KiB up to 100 MiB, 512 KiB above,
// 1 MiB above 1 GiB.
size_t saveBufferSize(int64_t size, size_t msgBuf);

// A relay sender when the response chose the relay: hands the response's
// address to the factory, opens the source a second time and asks for a
// sender of the request's own offer. Any failure gives none.
std::unique_ptr<RelaySender> tryCreateRelaySender(RelayFactory* factory, const std::string& source,
                                                  const rsyncReq& req, const rsyncResp& resp);

// The client's plain send of src from start to its end. With a job the
// written bytes and progress go to it and the finish check reads the
// marker; without one it waits 60 s for the marker itself.
base::Status writeDirectly(const base::ContextPtr& ctx, fs::File& src, int64_t start, int64_t size,
                           base::Conn& stream, cdcOpsJob* job);
// The client's send with a relay: the sender uploads the tail below
// relayStart meanwhile, and the send stops once the in-order count reaches
// what the relay has delivered. The sender is closed on every way out.
base::Status relaySendDirectly(const base::ContextPtr& ctx, fs::File& src, int64_t start, int64_t relayStart,
                               int64_t size, base::Conn& stream, cdcOpsJob* job,
                               std::unique_ptr<RelaySender> sender);

// The server's plain receive of raw bytes into the writer's ".syn" file
// from its resume point; completes the file when all size bytes are in.
// A failed install is returned (the caller then confirms nothing).
base::Status saveDirectly(const base::ContextPtr& ctx, base::Conn& stream, cdcWriter& w, fs::FilePtr& prev,
                          int64_t size, int64_t mtime, std::span<char> msgBuf);
// The server's receive with a relay. The assembled file is installed only
// when its fast hash equals the request's FastSourceHash ("relay data
// mismatch" otherwise: the sidecars are removed and nothing is installed).
// Writes the finish marker itself after a successful install; true when
// the rest of the stream was read and discarded. The receiver is closed on
// every way out; entry (may be null) counts the relayed bytes. Without a
// receiver (the factory refused one) the tail an earlier attempt relayed
// stays held and the stream brings the bytes below it.
base::Result<bool> relayReceiveDirectly(const base::ContextPtr& ctx, base::Conn& stream, cdcWriter& w,
                                        fs::FilePtr& prev, const rsyncReq& req, std::span<char> msgBuf,
                                        std::unique_ptr<RelayReceiver> receiver, fileRecvJob* entry);

}  // namespace quillora::easyrsync
