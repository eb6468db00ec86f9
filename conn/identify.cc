/*
 * Reads seven bytes to choose a connection's kind, then wraps the connection so that its next
 * reader still starts at byte 0. IdentifyConn passes the bytes to ClassifyBytes and gives them to
 * a SharedConn, which replays them before reading live. The listeners below pass connections on
 * through a queue or record their owner's close, and both refuse a second Close.
 */
#include "conn/identify.h"

#include <cstring>

#include "conn/header.h"
#include "conn/pack.h"

namespace quillora::conn {

using base::Fail;
using base::Result;
using base::Status;

ConnKind ClassifyBytes(std::string_view b) {
  if (IsHttpConn(b)) return kConnHttp;
  if (IsTlsHello(b)) return kConnTls;
  return kConnMsg;
}

Result<Identified> IdentifyConn(base::ConnPtr conn) {
  std::string peek(7, '\0');
  if (auto s = base::ReadFull(*conn, std::span<char>(peek)); !s) return Fail(s.error());
  ConnKind kind = ClassifyBytes(peek);
  std::string replay;
  replay.reserve(1024);
  replay = peek;
  return Identified{std::make_shared<SharedConn>(std::move(conn), std::move(replay)), kind};
}

SharedConn::SharedConn(base::ConnPtr conn, std::string replay)
    : ConnWrapper(std::move(conn)), vhost_buf_(std::move(replay)) {}

Result<size_t> SharedConn::Read(std::span<char> buf) {
  std::unique_lock lk(mu_);
  if (replaying_) {
    if (buf.empty()) return 0;
    size_t left = vhost_buf_.size() - off_;
    if (left > 0) {
      // One call never mixes replay and live bytes: with seven stored, a 3-byte buffer gets 3 and
      // a larger one then gets 4.
      size_t n = std::min(left, buf.size());
      std::memcpy(buf.data(), vhost_buf_.data() + off_, n);
      off_ += n;
      return n;
    }
    replaying_ = false;
    std::string().swap(vhost_buf_);
  }
  // A live read may block, so it runs without mu_.
  lk.unlock();
  return conn_->Read(buf);
}

const base::Error& ErrAlreadyDie() {
  static const base::Error e("already die");
  return e;
}

Result<base::ConnPtr> MuxListener::Accept() {
  if (die_.Closed()) return Fail(base::ErrEOF());
  auto c = conns_.Receive();
  if (!c) return Fail(base::ErrEOF());
  return std::move(*c);
}

Status MuxListener::PutConn(base::ConnPtr c) {
  if (die_.Closed()) return Fail(base::ErrEOF());
  if (!conns_.Send(std::move(c))) return Fail(base::ErrEOF());
  return base::Ok();
}

Status MuxListener::Close() {
  std::lock_guard lk(mu_);
  if (!die_.Close()) return Fail(ErrAlreadyDie());
  // Closing the queue wakes every waiting Accept and PutConn; a hand-off
  // not yet taken is withdrawn and stays with its sender.
  conns_.Close();
  return base::Ok();
}

Status ClosedListener::Close() {
  {
    sync::MutexLock lk(mu_);
    // die_ is set before the socket closes, so an Accept failing from this close already finds
    // IsClosed true.
    if (!die_.Close()) return Fail(ErrAlreadyDie());
  }
  return l_->Close();
}

}  // namespace quillora::conn
