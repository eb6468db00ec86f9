// Small connection wrappers: a split first write, a read deadline renewed
// before every read, joining two connections, and the resolver interface.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/conn.h"

namespace quillora::conn {

// Splits the first write into its first 64 bytes and the rest, pausing 100
// milliseconds after the first piece. Later writes go straight through.
class FragConn final : public base::ConnWrapper {
 public:
  static constexpr size_t kFirstPiece = 64;
  static constexpr base::Duration kPause = std::chrono::milliseconds(100);

  explicit FragConn(base::ConnPtr conn, base::Clock& clock = base::RealClock())
      : ConnWrapper(std::move(conn)), clock_(clock) {}

  base::Result<size_t> Write(std::string_view data) override;

 private:
  base::Clock& clock_;
  bool frag_ = false;  // the first write happened; the first write must not race another
};

base::ConnPtr NewFragConn(base::ConnPtr conn, base::Clock& clock = base::RealClock());

// Sets the read deadline to now + timeout before every read.
class TimeoutConn final : public base::ConnWrapper {
 public:
  TimeoutConn(base::ConnPtr conn, base::Duration timeout, base::Clock& clock = base::RealClock())
      : ConnWrapper(std::move(conn)), timeout_(timeout), clock_(clock) {}

  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  const base::Duration timeout_;
  base::Clock& clock_;
};

base::ConnPtr NewTimeoutConn(base::ConnPtr conn, base::Duration timeout, base::Clock& clock = base::RealClock());

// The copy that is still running after Proxy2Streams returned. Its owner
// closes both connections, which ends the copy, and then destroys this
// handle (or calls Wait), which joins the task.
class ProxyTail {
 public:
  ProxyTail() = default;
  ProxyTail(ProxyTail&&) = default;
  ProxyTail& operator=(ProxyTail&&) = default;
  ~ProxyTail() { Wait(); }
  void Wait();

 private:
  friend ProxyTail Proxy2Streams(base::ConnPtr a, base::ConnPtr b);
  std::thread a_to_b_, b_to_a_;
};

// Copies a to b and b to a on two tasks and returns when either direction
// ends (end of stream or an error on either side). Closes nothing. Between
// two sockets of this host the kernel moves the bytes (base::SpliceConns).
[[nodiscard]] ProxyTail Proxy2Streams(base::ConnPtr a, base::ConnPtr b);

// Copies a to b on the calling task and b to a on a pooled one; when
// either direction ends (end of stream or an error on either side) both
// connections are closed, which ends the other. Returns once both copies
// have stopped. Without a task for the second copy both are closed at
// once. Between two sockets of this host the kernel moves the bytes.
void ProxyBothWays(const base::ConnPtr& a, const base::ConnPtr& b);

// The package's resolver interface: a host name to an address text.
class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  virtual std::optional<std::string> Resolve(std::string_view host) = 0;
};

}  // namespace quillora::conn
