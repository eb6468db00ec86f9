#include "lib/httpserver/server.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <map>

#include "conn/identify.h"
#include "lib/base/budget.h"
#include "lib/base/connfd.h"
#include "lib/httpserver/filebody.h"
#include "lib/httpserver/internal.h"

namespace quillora::httpserver {

const base::Error& ErrServerClosed() {
  static const base::Error e("http: Server closed");
  return e;
}

namespace {

const base::Error& ErrHijacked() {
  static const base::Error e("http: connection has been hijacked");
  return e;
}

const base::Error& ErrBodyNotAllowed() {
  static const base::Error e("http: request method or response status code does not allow body");
  return e;
}

}  // namespace

// The connections of one server, shared with the connections handlers took
// over, which leave the set when they are closed.
class ConnTracker {
 public:
  bool Add(const base::ConnPtr& c, base::CancelFunc cancel) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    conns_[c] = std::move(cancel);
    return true;
  }
  void Remove(const base::ConnPtr& c) {
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  void CloseAll() {
    std::map<base::ConnPtr, base::CancelFunc> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.swap(conns_);
    }
    for (auto& [c, cancel] : all) {
      (void)c->Close();
      if (cancel) cancel();
    }
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;                              // guarded by mu_
  std::map<base::ConnPtr, base::CancelFunc> conns_;  // guarded by mu_
};

namespace {

// A connection a handler took over: it leaves the server's set when closed.
class HijackedConn final : public base::ConnWrapper, public base::PassThroughConn {
 public:
  HijackedConn(base::ConnPtr replay, base::ConnPtr orig, std::shared_ptr<ConnTracker> tracker)
      : ConnWrapper(std::move(replay)), orig_(std::move(orig)), tracker_(std::move(tracker)) {}
  ~HijackedConn() override { tracker_->Remove(orig_); }
  base::Status Close() override {
    tracker_->Remove(orig_);
    return conn_->Close();
  }
  base::Conn& Underlying() override { return *conn_; }

 private:
  const base::ConnPtr orig_;
  const std::shared_ptr<ConnTracker> tracker_;
};

// The reply of one request on a served connection.
class ConnResponseWriter final : public ResponseWriter, public FileBodyWriter, public ConnBodyWriter {
 public:
  ConnResponseWriter(const base::ConnPtr& c, MessageReader& rd, const Request& r, const ServerOptions& opts,
                     std::shared_ptr<ConnTracker> tracker)
      : c_(c), rd_(rd), req_(r), opts_(opts), tracker_(std::move(tracker)), head_(r.method == "HEAD") {}

  base::Headers& Header() override { return status_ != 0 ? scratch_ : header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    if (const auto* cl = header_.Values("Content-Length"); cl && !cl->empty()) {
      int64_t n = -1;
      const std::string& v = cl->front();
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && p == v.data() + v.size() && n >= 0) {
        declared_ = n;
      } else {
        header_.Del("Content-Length");
      }
    }
    header_.Del("Transfer-Encoding");
    if (internal::HasToken(header_, "Connection", "close")) close_after_ = true;
  }

  base::Result<size_t> Write(std::string_view data) override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (status_ == 0) WriteHeader(200);
    if (!internal::BodyAllowed(status_)) return base::Fail(ErrBodyNotAllowed());
    if (err_) return base::Fail(*err_);
    if (declared_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declared_)) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    written_ += data.size();
    if (head_ || data.empty()) return data.size();
    if (!committed_) {
      if (buf_.size() + data.size() <= opts_.write_buffer) {
        buf_.append(data);
        return data.size();
      }
      if (auto s = Commit(false, data); !s) return base::Fail(s.error());
      return data.size();
    }
    std::string out;
    if (chunked_) {
      internal::AppendChunk(out, data);
      if (auto s = Send(out); !s) return base::Fail(s.error());
    } else if (auto s = Send(data); !s) {
      return base::Fail(s.error());
    }
    return data.size();
  }

  base::Status WriteFile(int fd, int64_t offset, int64_t n) override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (status_ == 0) WriteHeader(200);
    if (!internal::BodyAllowed(status_)) return base::Fail(ErrBodyNotAllowed());
    if (err_) return base::Fail(*err_);
    if (offset < 0 || n < 0) return base::Fail("http: negative file range");
    if (declared_ >= 0 && written_ + static_cast<uint64_t>(n) > static_cast<uint64_t>(declared_)) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    if (head_) {
      written_ += static_cast<uint64_t>(n);
      return base::Ok();
    }
    if (n == 0) return base::Ok();
    // Only a body of a declared length: a chunked one would need framing
    // around the file's bytes.
    if (declared_ < 0 || chunked_ || !base::CanSendFile(*c_, fd)) return base::Fail(base::ErrNotSupported());
    std::string head = takeUnsent();
    written_ += static_cast<uint64_t>(n);
    if (auto s = base::SendFile(*c_, head, fd, offset, n); !s) {
      err_ = s.error();
      return s;
    }
    return base::Ok();
  }

  base::Status WriteFromConn(std::string_view first, base::Conn& src, uint64_t n) override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (status_ == 0) WriteHeader(200);
    if (!internal::BodyAllowed(status_)) return base::Fail(ErrBodyNotAllowed());
    if (err_) return base::Fail(*err_);
    const uint64_t total = first.size() + n;
    if (total < n || (declared_ >= 0 && written_ + total > static_cast<uint64_t>(declared_))) {
      return base::Fail("http: wrote more than the declared Content-Length");
    }
    if (head_) {
      written_ += total;
      return base::Ok();
    }
    if (n == 0) {
      if (auto w = Write(first); !w) return base::Fail(w.error());
      return base::Ok();
    }
    // Only a body of a declared length: a chunked one would need framing
    // around every piece the kernel moves.
    if (declared_ < 0 || chunked_ || !base::CanSplice(*c_, src)) return base::Fail(base::ErrNotSupported());
    std::string head = takeUnsent();
    head.append(first);
    written_ += total;
    if (!head.empty()) {
      if (auto s = Send(head); !s) return s;
    }
    auto moved = base::SpliceConns(*c_, src, n);
    if (!moved) {
      err_ = moved.error();
      return base::Fail(moved.error());
    }
    if (*moved < n) {
      err_ = base::Wrap("http: the relayed body ended early", base::ErrUnexpectedEOF());
      return base::Fail(*err_);
    }
    return base::Ok();
  }

  base::Status Flush() override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (status_ == 0) WriteHeader(200);
    if (err_) return base::Fail(*err_);
    if (!committed_) return Commit(false, {});
    return base::Ok();
  }

  base::Result<base::ConnPtr> Hijack() override {
    if (hijacked_) return base::Fail(ErrHijacked());
    if (committed_) return base::Fail("http: hijack after the reply started");
    hijacked_ = true;
    return std::make_shared<HijackedConn>(rd_.Detach(), c_, tracker_);
  }

  int Status() const override { return status_; }
  uint64_t Written() const override { return written_; }
  bool hijacked() const { return hijacked_; }

  // Answers "Expect: 100-continue" before the body's first read.
  void SendContinue() {
    if (continue_sent_ || committed_ || hijacked_ || status_ != 0) return;
    continue_sent_ = true;
    (void)Send("HTTP/1.1 100 Continue\r\n\r\n");
  }
  bool continue_sent() const { return continue_sent_; }

  // Ends the reply after the handler; true when the connection may carry
  // another request.
  bool Finish() {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      (void)Commit(true, {});
    } else if (chunked_ && !err_) {
      (void)Send("0\r\n\r\n");
    }
    // A reply shorter than it said cannot be followed by another.
    if (declared_ >= 0 && written_ < static_cast<uint64_t>(declared_) && !head_ &&
        internal::BodyAllowed(status_)) {
      close_after_ = true;
    }
    return !close_after_ && !req_.close && !err_;
  }

  void ForceClose() { close_after_ = true; }

 private:
  base::Status Send(std::string_view data) {
    if (err_) return base::Fail(*err_);
    if (auto s = c_->Write(data); !s) {
      err_ = s.error();
      return base::Fail(s.error());
    }
    return base::Ok();
  }

  base::Status SendBuffers(std::span<const std::string_view> parts) {
    if (err_) return base::Fail(*err_);
    if (auto s = c_->WriteBuffers(parts); !s) {
      err_ = s.error();
      return base::Fail(s.error());
    }
    return base::Ok();
  }

  // The status line and the header fields, the reply now committed; final:
  // the handler is done, so a buffered body gets its length.
  // What must go out before body bytes that bypass the buffer: the head and
  // the body bytes buffered behind it, taken; nothing once committed.
  std::string takeUnsent() {
    if (committed_) return {};
    std::string out = Head(false);
    out.append(buf_);
    buf_.clear();
    return out;
  }

  std::string Head(bool final) {
    committed_ = true;
    std::string out;
    out.reserve(256);
    std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} status code {}\r\n", status_, status_);
    } else {
      fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} {}\r\n", status_, reason);
    }
    bool allowed = internal::BodyAllowed(status_);
    uint64_t length = UINT64_MAX;  // a length we add ourselves
    if (declared_ < 0 && allowed) {
      if (final && (!head_ || written_ > 0)) {
        length = head_ ? written_ : buf_.size();
      } else if (!head_) {
        if (req_.ProtoAtLeast(1, 1)) {
          chunked_ = true;
        } else {
          close_after_ = true;
        }
      }
    }
    if (!allowed && status_ != 304) header_.Del("Content-Length");
    if ((close_after_ || req_.close) && !internal::HasToken(header_, "Connection", "close")) {
      header_.Set("Connection", "close");
    } else if (!req_.ProtoAtLeast(1, 1) && !close_after_ && !req_.close) {
      header_.Set("Connection", "keep-alive");
    }
    if (!header_.Has("Date")) internal::AppendField(out, "Date", internal::HttpDate());
    internal::AppendFields(out, header_);
    if (length != UINT64_MAX) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
    if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
    out.append("\r\n");
    return out;
  }

  // Sends the status line, the header and what is buffered (then more);
  // final: the handler is done, so a buffered body gets its length.
  base::Status Commit(bool final, std::string_view more) {
    std::string out = Head(final);
    std::string body;
    body.swap(buf_);
    if (chunked_) {
      internal::AppendChunk(out, body);
      internal::AppendChunk(out, more);
      return Send(out);
    }
    if (!internal::BodyAllowed(status_) || head_) return Send(out);
    // The body's pieces go as they are, not copied behind the head.
    const std::string_view parts[] = {out, body, more};
    return SendBuffers(parts);
  }

  const base::ConnPtr& c_;
  MessageReader& rd_;
  const Request& req_;
  const ServerOptions& opts_;
  const std::shared_ptr<ConnTracker> tracker_;
  const bool head_;
  base::Headers header_, scratch_;
  int status_ = 0;
  int64_t declared_ = -1;  // the handler's Content-Length
  uint64_t written_ = 0;
  std::string buf_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool continue_sent_ = false;
  std::optional<base::Error> err_;
};

// The request body that answers "Expect: 100-continue" on its first read.
class ContinueReader final : public base::Reader {
 public:
  ContinueReader(ConnResponseWriter& w, std::shared_ptr<base::Reader> inner) : w_(w), inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    w_.SendContinue();
    return inner_->Read(buf);
  }

 private:
  ConnResponseWriter& w_;
  std::shared_ptr<base::Reader> inner_;
};

// A plain reply to a request that could not be read; the connection then
// closes.
void WriteReadError(const base::ConnPtr& c, int code) {
  std::string_view text = StatusText(code);
  std::string msg = fmt::format("{} {}", code, text);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "
      "{}\r\n\r\n{}",
      code, text, msg.size(), msg);
  (void)c->Write(out);
}

// Options whose bounds are all set: a zero stands for the budget record's
// value.
ServerOptions WithBudgetDefaults(ServerOptions o) {
  const base::BudgetSettings b = base::Budgets();
  if (o.read_header_timeout <= base::Duration::zero()) o.read_header_timeout = b.read_header_timeout;
  if (o.idle_timeout <= base::Duration::zero()) o.idle_timeout = b.idle_timeout;
  if (o.max_conns == 0) o.max_conns = b.listener_conns;
  return o;
}

}  // namespace

Server::Server(HandlerFunc handler, ServerOptions opts)
    : handler_(std::move(handler)),
      opts_(WithBudgetDefaults(opts)),
      base_ctx_(base::WithCancel(base::Background())),
      tracker_(std::make_shared<ConnTracker>()) {}

Server::~Server() { (void)Close(); }

base::Status Server::Serve(base::ListenerPtr l, ConnOptions opts) {
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) {
      (void)l->Close();
      return base::Fail(ErrServerClosed());
    }
    listeners_.push_back(l);
  }
  // This listener's connections; the group's budget draws on the process's.
  auto budget = std::make_shared<base::TaskBudget>(opts_.max_conns, base::ProcessTaskBudget());
  while (true) {
    auto c = l->Accept();
    if (!c) {
      if (closed_.load()) return base::Fail(ErrServerClosed());
      return base::Fail(c.error());
    }
    if (!base::TryGo(tasks_, budget, [this, c = *c, opts] { (void)ServeConn(c, opts); })) RefuseBusy(*c);
  }
}

void Server::Start(base::ListenerPtr l, ConnOptions opts) {
  tasks_.Go([this, l = std::move(l), opts = std::move(opts)] { (void)Serve(l, opts); });
}

size_t Server::ActiveConns() const { return tracker_->Size(); }

base::Status Server::ServeConn(base::ConnPtr c, ConnOptions opts) {
  base::ContextPtr parent = opts.parent ? opts.parent : base_ctx_.first;
  if (opts.origin) parent = base::WithOrigin(parent, opts.origin(*c));
  auto [conn_ctx, conn_cancel] = base::WithCancel(parent);
  if (closed_.load() || !tracker_->Add(c, conn_cancel)) {
    conn_cancel();
    (void)c->Close();
    return base::Fail(ErrServerClosed());
  }
  bool hijacked = false;
  base::Status result = base::Ok();
  try {
    result = ServeLoop(c, opts, conn_ctx, hijacked);
  } catch (const std::exception& e) {
    // Whatever a client made a library throw ends its connection alone.
    result = base::Fail(std::string("http: serving the connection failed: ") + e.what());
    hijacked = false;
  }
  conn_cancel();
  if (!hijacked) {
    (void)c->Close();
    tracker_->Remove(c);
  }
  return result;
}

base::Status Server::ServeLoop(const base::ConnPtr& c, const ConnOptions& opts, const base::ContextPtr& conn_ctx,
                               bool& hijacked) {
  base::Clock& clock = base::RealClock();
  const base::Duration header_wait = opts_.read_header_timeout;
  const base::Duration idle_wait = opts_.idle_timeout;
  MessageReader rd(c, opts_.limits);
  bool first = true;
  base::Status result = base::Ok();
  while (!closed_.load(std::memory_order_relaxed)) {
    // The header is read under a deadline; a kept-alive connection waits
    // for its next request's first byte under the idle one.
    if (first) {
      (void)c->SetReadDeadline(clock.Now() + header_wait);
    } else {
      (void)c->SetReadDeadline(clock.Now() + idle_wait);
      auto n = rd.WaitMore();
      if (!n || *n == 0) break;
      (void)c->SetReadDeadline(clock.Now() + header_wait);
    }
    auto req = rd.ReadRequest();
    (void)c->SetReadDeadline({});
    if (!req) {
      const base::Error& e = req.error();
      if (e.As<ReadErrorStatus>()) {
        WriteReadError(c, ReadErrorCode(e));
        result = base::Fail(e);
      }
      break;
    }
    first = false;
    Request& r = *req;
    if (r.proto_major != 1) {
      WriteReadError(c, 505);
      break;
    }
    r.public_access = opts.public_access;
    r.values = opts.values;
    auto [ctx, cancel] = base::WithCancel(conn_ctx);
    r.ctx = ctx;
    ConnResponseWriter w(c, rd, r, opts_, tracker_);
    bool expect_continue = internal::HasToken(r.header, "Expect", "100-continue") && r.ProtoAtLeast(1, 1);
    if (expect_continue && !rd.BodyDone()) r.body = std::make_shared<ContinueReader>(w, r.body);
    if (opts_.write_timeout != base::Duration::zero()) (void)c->SetWriteDeadline(clock.Now() + opts_.write_timeout);
    try {
      handler_(w, r);
    } catch (const std::exception&) {
      // A failing handler loses its connection, not the server.
      w.ForceClose();
    }
    cancel();
    if (w.hijacked()) {
      hijacked = true;
      break;
    }
    // The client waits for "100 Continue" before it sends a body nobody read.
    if (expect_continue && !w.continue_sent() && !rd.BodyDone()) w.ForceClose();
    if (!w.Finish()) break;
    if (opts_.write_timeout != base::Duration::zero()) (void)c->SetWriteDeadline({});
    if (!rd.BodyDone() && !rd.DiscardBody(256 << 10)) break;
  }
  return result;
}

void RefuseBusy(const base::ConnPtr& c) {
  // A short reply fits the socket's buffer; the deadline keeps a client
  // that reads nothing from holding the accepting task.
  (void)c->SetWriteDeadline(base::RealClock().Now() + std::chrono::seconds(1));
  WriteReadError(c, 503);
  (void)c->Close();
}

base::Status Server::Close() {
  std::vector<base::ListenerPtr> ls;
  {
    std::lock_guard lk(mu_);
    closed_.store(true);
    ls.swap(listeners_);
  }
  for (auto& l : ls) (void)l->Close();
  tracker_->CloseAll();
  base_ctx_.second();
  tasks_.Wait();
  return base::Ok();
}

}  // namespace quillora::httpserver
