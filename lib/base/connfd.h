// The system descriptor behind a connection made by Dial or Accept, for the
// few callers that must ask the socket itself (the credentials of a unix
// socket's peer). Kept apart from conn.h, which nearly every file includes.
#pragma once

#include <functional>

#include "lib/base/conn.h"

namespace quillora::base {

// Runs fn with the descriptor of a socket connection made by Dial or a
// Listener's Accept, while the connection cannot be closed under it;
// ErrNotSupported for any other connection (wrappers included), ErrClosed
// for a closed one.
Status ControlConn(Conn& c, const std::function<Status(int fd)>& fn);

}  // namespace quillora::base
