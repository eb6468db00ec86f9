// Errors as values: a text, an optional wrapped cause and, for sentinels,
// an identity that survives wrapping. Results are std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace quillora::base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);
  // A new error whose text is `text` and that wraps `cause` (the "%w" of a
  // formatted error text): Is() and Unwrap() reach the cause.
  Error(std::string text, Error cause);

  const std::string& Text() const { return rep_->text; }
  const char* what() const { return rep_->text.c_str(); }
  // The wrapped cause, or nullptr.
  const Error* Unwrap() const { return rep_->cause.get(); }
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  // True when the error or a cause is a time-out (a passed deadline).
  bool Timeout() const;
  // Same identity (not just the same text).
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

  // An error that carries a typed detail record (an exit status, a failing
  // path, ...), found again through any wrapping by As<T>().
  template <typename T>
  static Error WithDetail(std::string text, T detail) {
    Error e(std::move(text));
    e.SetDetail(std::move(detail));
    return e;
  }
  template <typename T>
  static Error WithDetail(std::string text, T detail, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.SetDetail(std::move(detail));
    return e;
  }
  // The detail of type T of this error itself (not of its causes).
  template <typename T>
  const T* Detail() const {
    if (rep_->detail_type != nullptr && *rep_->detail_type == typeid(T)) {
      return static_cast<const T*>(rep_->detail.get());
    }
    return nullptr;
  }
  // The detail of type T of this error or the first cause that has one.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
      if (e->rep_->detail_type != nullptr && *e->rep_->detail_type == typeid(T)) {
        return static_cast<const T*>(e->rep_->detail.get());
      }
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    std::unique_ptr<Error> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  // Only while the error is being made, before anyone else shares rep_.
  template <typename T>
  void SetDetail(T detail) {
    auto rep = std::const_pointer_cast<Rep>(rep_);
    rep->detail = std::make_shared<const T>(std::move(detail));
    rep->detail_type = &typeid(T);
  }
  std::shared_ptr<const Rep> rep_;
};

// "prefix: cause text", wrapping cause.
Error Wrap(std::string_view prefix, Error cause);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status Ok() { return {}; }

// Sentinels.
const Error& ErrEOF();               // "EOF": end of stream
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrShortWrite();        // "short write"
const Error& ErrShortBuffer();       // "short buffer"
const Error& ErrBrokenPipe();        // "broken pipe"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrSkipDir();           // "skip this directory"
const Error& ErrNotExist();          // "file does not exist"
const Error& ErrExist();             // "file already exists"
const Error& ErrPermission();        // "permission denied"
const Error& ErrNotSupported();      // "not supported"

// An error for a failed system call: "op: strerror(err)", wrapping the
// matching sentinel where there is one (EPIPE, ENOENT, EEXIST, EACCES,
// ETIMEDOUT, ...).
Error ErrnoError(std::string_view op, int err);

}  // namespace quillora::base
