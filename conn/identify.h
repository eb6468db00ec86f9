// Protocol sniffing on the shared local port and on peer streams, and the
// listeners that hand each classified connection to the server of its kind.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/sync/sync.h"

namespace quillora::conn {

enum ConnKind : int {
  kConnNone = 0,  // only with an error
  kConnHttp = 1,  // an HTTP request
  kConnTls = 2,   // a TLS or SSL 2 client hello
  kConnMsg = 3,   // anything else: the own message protocol
};

// Classifies a connection from bytes b0..b6.
ConnKind ClassifyBytes(std::string_view first7);

struct Identified {
  base::ConnPtr conn;  // replays the seven bytes, then reads live
  ConnKind kind = kConnNone;
};

// Reads the first seven bytes (under the caller's deadline) and classifies
// them. A read failure returns the error; closing conn is the caller's.
base::Result<Identified> IdentifyConn(base::ConnPtr conn);

// The replaying connection behind IdentifyConn.
class SharedConn final : public base::ConnWrapper {
 public:
  SharedConn(base::ConnPtr conn, std::string replay);

  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  sync::Mutex mu_;  // from the lock factory, so lock tracing covers it
  std::string vhost_buf_;  // guarded by mu_
  size_t off_ = 0;         // replayed so far; guarded by mu_
  bool replaying_ = true;  // guarded by mu_
};

// "already die": a second Close of a listener.
const base::Error& ErrAlreadyDie();

// A listener fed from a queue: the classifier puts connections, the server
// of that kind accepts them. Capacity 0 makes each hand-over wait for an
// Accept.
class MuxListener final : public base::Listener {
 public:
  MuxListener(base::Addr addr, size_t capacity) : addr_(std::move(addr)), conns_(capacity) {}

  // Waits for a connection; ErrEOF once closed.
  base::Result<base::ConnPtr> Accept() override;
  // Waits until an Accept takes c; ErrEOF once closed (c stays the caller's).
  base::Status PutConn(base::ConnPtr c);
  base::Status Close() override;
  base::Addr ListenAddr() const override { return addr_; }
  base::Addr Addr() const { return addr_; }

 private:
  std::mutex mu_;  // serialises Close
  const base::Addr addr_;
  base::Queue<base::ConnPtr> conns_;
  base::StopSignal die_;
};

// The real listening socket, remembering whether its owner closed it, so
// the accepting loop can tell that from a failing socket.
class ClosedListener final : public base::Listener {
 public:
  explicit ClosedListener(base::ListenerPtr l) : l_(std::move(l)) {}

  base::Result<base::ConnPtr> Accept() override { return l_->Accept(); }
  base::Status Close() override;
  bool IsClosed() const { return die_.Closed(); }
  base::Addr ListenAddr() const override { return l_->ListenAddr(); }

 private:
  sync::Mutex mu_;  // serialises Close; from the lock factory
  base::ListenerPtr l_;
  base::StopSignal die_;
};

}  // namespace quillora::conn
