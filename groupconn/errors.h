// The error values of group streams, shared by the sending and receiving
// halves and their listener and dialer. Each is compared by identity.
#pragma once

#include "lib/base/error.h"
#include "sdkbase/message/groupframe.h"

namespace quillora::groupconn {

const base::Error& ErrDie();                   // "die": the stream or member loop is shutting down
const base::Error& ErrConnDie();               // "conn die": a member connection closed or closed for good
const base::Error& ErrWriteFull();             // "write full": the sender's window has no room
const base::Error& ErrInvalidConn();           // "invalid conn"
const base::Error& ErrDuplicateConn();         // "duplicate conn"
const base::Error& ErrDialerOptionNotFound();  // "dialer option not found"

// Shared with the rest of the product, so that callers that test for them
// find them whatever layer reported them.
inline const base::Error& ErrNotSupported() { return base::ErrNotSupported(); }  // "not supported"
inline const base::Error& ErrBrokenPipe() { return base::ErrBrokenPipe(); }      // "broken pipe"
inline const base::Error& ErrTimeout() { return base::ErrTimeout(); }            // "i/o timeout"
inline const base::Error& ErrInvalidProtocolVersion() {                          // "invalid protocol version"
  return sdkbase::message::ErrInvalidProtocolVersion();
}

// Whether a caller may try again: true for a passed deadline ("i/o timeout"
// is a time-out and temporary).
bool Temporary(const base::Error& e);

}  // namespace quillora::groupconn
