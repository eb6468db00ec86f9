/*
 * Builds errors as shared, immutable records and links them into chains of causes. Identity is the
 * address of the record: copies of an Error share it, while two errors made from the same text
 * differ. Is walks the chain comparing those addresses, which is how a sentinel is still
 * recognised after Wrap or ErrnoError has put other text around it.
 */
#include "lib/base/error.h"

#include <cerrno>
#include <cstring>

namespace quillora::base {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr})) {}

Error::Error(std::string text, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), std::make_unique<Error>(std::move(cause))})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

// Two sentinels count as a time-out: the one for I/O and the one contexts use when their deadline
// passes.
bool Error::Timeout() const { return Is(ErrTimeout()) || Is(ErrDeadlineExceeded()); }

Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  // The cause's text is copied before the cause is moved from in the return below.
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

// Never destroyed: tasks that live as long as the process (and the exit
// handlers of static objects) may still compare or copy a sentinel after
// static destruction has begun.
#define QUILLORA_SENTINEL(name, text)             \
  const Error& name() {                           \
    static const Error* e = new Error(text);      \
    return *e;                                    \
  }
QUILLORA_SENTINEL(ErrEOF, "EOF")
QUILLORA_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
QUILLORA_SENTINEL(ErrClosed, "use of closed network connection")
QUILLORA_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe")
QUILLORA_SENTINEL(ErrTimeout, "i/o timeout")
QUILLORA_SENTINEL(ErrShortWrite, "short write")
QUILLORA_SENTINEL(ErrShortBuffer, "short buffer")
QUILLORA_SENTINEL(ErrBrokenPipe, "broken pipe")
QUILLORA_SENTINEL(ErrCanceled, "context canceled")
QUILLORA_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
QUILLORA_SENTINEL(ErrSkipDir, "skip this directory")
QUILLORA_SENTINEL(ErrNotExist, "file does not exist")
QUILLORA_SENTINEL(ErrExist, "file already exists")
QUILLORA_SENTINEL(ErrPermission, "permission denied")
QUILLORA_SENTINEL(ErrNotSupported, "not supported")
#undef QUILLORA_SENTINEL

Error ErrnoError(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += std::strerror(err);
  // The cause lets callers test with Is instead of comparing numbers: ENOENT answers to
  // ErrNotExist(), and EACCES and EPERM both to ErrPermission(). Other codes keep the text but
  // wrap nothing.
  switch (err) {
    case EPIPE: return Error(std::move(text), ErrBrokenPipe());
    case ENOENT: return Error(std::move(text), ErrNotExist());
    case EEXIST: return Error(std::move(text), ErrExist());
    case EACCES:
    case EPERM: return Error(std::move(text), ErrPermission());
    case ETIMEDOUT: return Error(std::move(text), ErrTimeout());
    case ENOTSUP: return Error(std::move(text), ErrNotSupported());
    default: return Error(std::move(text));
  }
}

}  // namespace quillora::base
