// The system descriptor behind a connection made by Dial or Accept, for the
// few callers that must ask the socket itself (the credentials of a unix
// socket's peer). Kept apart from conn.h, which nearly every file includes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/base/conn.h"

namespace quillora::base {

// Runs fn with the descriptor of a socket connection made by Dial or a
// Listener's Accept, while the connection cannot be closed under it;
// ErrNotSupported for any other connection (wrappers included), ErrClosed
// for a closed one.
Status ControlConn(Conn& c, const std::function<Status(int fd)>& fn);

// Whether SendFile can send from the open descriptor fd over c: a socket
// connection made by Dial or Accept and a regular file.
bool CanSendFile(Conn& c, int fd);

// Sends head, then n bytes of the open regular file fd from offset, over
// c under its write deadline: the file's bytes go from the page cache to
// the socket without passing through this process (sendfile), and the head
// leaves with their first segment. A file that ends before offset + n
// fails with ErrUnexpectedEOF once what it had is sent; a connection that
// is no socket of Dial or Accept gets ErrNotSupported with nothing sent.
Status SendFile(Conn& c, std::string_view head, int fd, int64_t offset, int64_t n);

// Waits, under the read deadline, until a Read of a socket connection made
// by Dial or Accept would not block: for a caller that expects to wait (a
// kept-alive server before its next request), one poll instead of a read
// that fails first. Any other connection (wrappers included, which may
// hold bytes read ahead) returns at once and leaves the waiting to Read.
Status WaitReadable(Conn& c);

// A wrapper whose reads and writes are exactly those of another connection
// (it adds bookkeeping only, such as a server's list of taken-over
// connections), so that bulk movers may work on the one underneath.
class PassThroughConn {
 public:
  virtual ~PassThroughConn() = default;
  virtual Conn& Underlying() = 0;
};

// c, or what its pass-through wrappers hold.
Conn& Underneath(Conn& c);

// Both are, under pass-through wrappers, two socket connections made by
// Dial or Accept, between which SpliceConns moves bytes.
bool CanSplice(Conn& dst, Conn& src);

// Moves bytes from src to dst inside the kernel (splice through a pipe)
// until src ends or max bytes were moved, when CanSplice: the bytes
// written (fewer than max only when src ended). Deadlines and Close end it
// as they end Read and Write. ErrNotSupported, with nothing moved, for any
// other pair.
Result<uint64_t> SpliceConns(Conn& dst, Conn& src, uint64_t max = UINT64_MAX);

}  // namespace quillora::base
