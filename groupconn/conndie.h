// Member connections of group streams: connections that offer a die
// signal, and the wrapper that gives one to a plain connection.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/base/conn.h"
#include "lib/base/stop.h"

namespace quillora::groupconn {

// A connection with a signal that is closed once the connection is closed.
class connDieChecker : public base::Conn {
 public:
  virtual const base::StopSignal& GetDieCh() = 0;
};
using ConnDiePtr = std::shared_ptr<connDieChecker>;

// Wraps a plain connection: Close closes the connection and then the die
// signal, both once; every other call goes to the connection.
class connDie final : public connDieChecker {
 public:
  explicit connDie(base::ConnPtr c) : c_(std::move(c)) {}
  ~connDie() override;

  base::Result<size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return c_->Write(data); }
  // A member's batch of frame headers and payloads goes down as pieces (one
  // sendmsg on a socket), never joined into a copy first.
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    return c_->WriteBuffers(bufs);
  }
  base::Status Close() override;
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return c_->SetDeadline(t); }
  const base::StopSignal& GetDieCh() override { return die_; }

 private:
  const base::ConnPtr c_;
  std::mutex mu_;  // makes the close happen once
  bool closed_ = false;  // guarded by mu_
  base::Status close_result_;  // guarded by mu_
  base::StopSignal die_;
};

// c itself when it offers a die signal, else c wrapped in connDie; nullptr
// for nullptr.
ConnDiePtr WithDie(base::ConnPtr c);

// One member of a group stream half: its current connection and that
// connection's generation number.
struct memberConn {
  std::shared_mutex connMu;  // guards c, unique and closed
  ConnDiePtr c;
  uint32_t unique = 0;  // generation of c; an older one is refused
  bool closed = false;  // the half has ended: nothing is installed any more
  // The current connection, if any.
  ConnDiePtr conn();
  // Makes c (of generation unique) the current connection and closes the
  // one it replaces: "invalid conn" for an older generation, "conn die"
  // once the half has ended.
  base::Status setConn(ConnDiePtr c, uint32_t unique);
  // The half has ended: closes the connection; nothing is installed after.
  void closeForGood();
};

}  // namespace quillora::groupconn
