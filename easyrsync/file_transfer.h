// The transfer of one file, both sides. The client pushes a local file
// (cdcClientConn) or uploads a stream of unknown length (CdcStreamConn); the
// server (cdcServerConnFile, the file branch of ServerConn) decides the
// mode: a chunk delta against the old destination when it exists at a
// comparable size, else a whole copy from the resume point, possibly with a
// relay. Identical files are recognised beforehand and not sent.
//
// Two rules beyond the wire's: a "move" removes its source only after the
// receiver confirmed the file or proved the same content by a full MD5 (the
// time-and-fast-hash short cut of large files is taken only for "copy" and
// "rsync"), and a receiver that cannot install a file never confirms it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "easyrsync/job.h"
#include "easyrsync/receiver.h"
#include "easyrsync/records.h"
#include "easyrsync/server.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/io.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

class RsyncFileJob;

// Size rules of every file request.
inline constexpr int64_t kAcceptMinSize = 2097152;         // at or below: a whole copy
inline constexpr int64_t kLargeFileSize = 2147483648LL;   // above: time and fast hash suffice (not for "move")
inline constexpr int64_t kHashRate = 10485760;            // bytes per second the server hashes
inline constexpr int64_t kBigTransferSize = 104857600;    // above: a big stream
// Stream numbers of stream uploads are drawn below this.
inline constexpr int64_t kMaxStreamNum = 268435455;

// "cannot copy file, dir exists".
const base::Error& ErrDirExists();

// How long the client waits for the response to its main request: 60 s, or
// with a full hash of the destination to come, DestFileSize at 10 MiB/s.
int responseTimeoutSeconds(int64_t destFileSize, bool hashed);

// The compression choice of a push: not already compressed, judged by the
// path and the first 261 bytes.
bool pushCompress(const std::string& path, std::string_view head);

// Pushes source to dest on the peer the factory reaches. action is "copy",
// "move" or "rsync". With a job: its counters and progress are kept, and
// after data was sent the stream passes to it for the finish check (which,
// for "move", removes the source). Without one (or when nothing was sent)
// "move" removes the source here.
base::Status cdcClientConn(const base::ContextPtr& ctx, StreamFactory& factory, const std::string& source,
                           const std::string& dest, const std::string& action, RsyncFileJob* job);

// Uploads everything r yields to dest as a chunk delta against the old
// destination; streamNum must be positive. The byte count written.
base::Result<int64_t> CdcStreamConn(const base::ContextPtr& ctx, StreamFactory& factory, base::Reader& r,
                                    int64_t streamNum, bool compress, const std::string& dest);

// The open destination of a file request.
struct openDest {
  fs::FilePtr file;
  int fd = -1;           // file's descriptor, valid while file is open
  int64_t size = 0;
  bool created = false;  // this request created it (empty)
};
// Opens or creates the destination in its opened folder (a link there is
// replaced, anything but a regular file or a link refused); on an error the
// response has been written.
base::Result<openDest> cdcServerOpenDest(base::Conn& stream, std::span<char> buf, const rsyncReq& req,
                                         rsyncResp& resp, const DestPlace& place);
// Whether the relay is used for this request, and the address to answer.
std::pair<bool, std::string> cdcUseRelay(const rsyncReq& req, int64_t size, RsyncTaskManager* manager);
// The server side of a file request (the file branch of ServerConn).
base::Status cdcServerConnFile(ServerRequest& r);

// Registers cdcServerConnFile as ServerConn's file branch.
void RegisterFileServer();

}  // namespace quillora::easyrsync
