/*
 * Accepts connections in one task and serves each in another, which decodes the header, records it
 * and then follows the current mode. Records, mode, mappings and connection counts are shared
 * under mu_, and cv_ wakes the waiting test when a record is added or a connection ends.
 */
#include "tests/linklistener/linklistener.h"

#include "parvane/proxy/proxy.h"

namespace quillora::tests::linklistener {

namespace proxy = parvane::proxy;

base::Result<std::unique_ptr<LinkListener>> LinkListener::Start(const proxy::HeaderSecret& secret,
                                                                const std::string& address) {
  auto l = base::Listen("tcp", address);
  if (!l) return base::Fail(l.error());
  std::unique_ptr<LinkListener> ll(new LinkListener(secret, std::move(*l)));
  // The task holds a plain pointer, which stays valid because the destructor joins it through
  // Close.
  ll->tasks_.Go([p = ll.get()] { p->AcceptLoop(); });
  return ll;
}

LinkListener::~LinkListener() { Close(); }

void LinkListener::Close() {
  // The set is copied so that closing and joining happen without mu_; serving tasks need that lock
  // to finish, and waiting with it held would deadlock.
  std::set<base::ConnPtr> open;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open = open_;
  }
  l_->Close();
  for (auto& c : open) c->Close();
  tasks_.Wait();
}

std::string LinkListener::Address() const { return l_->ListenAddr().address; }

void LinkListener::SetMode(Mode m) {
  std::lock_guard lk(mu_);
  mode_ = m;
}

void LinkListener::Map(const std::string& destination, const std::string& target) {
  std::lock_guard lk(mu_);
  map_[destination] = target;
}

std::vector<Record> LinkListener::Records() const {
  std::lock_guard lk(mu_);
  return records_;
}

size_t LinkListener::Accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

size_t LinkListener::OpenConns() const {
  std::lock_guard lk(mu_);
  return live_;
}

bool LinkListener::WaitRecords(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return records_.size() >= n; });
}

bool LinkListener::WaitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return live_ == 0; });
}

void LinkListener::AcceptLoop() {
  while (true) {
    auto c = l_->Accept();
    if (!c) return;
    // Checking closed_ and registering the connection under one lock means Close either finds it
    // in open_ or is noticed here.
    std::lock_guard lk(mu_);
    if (closed_) {
      (*c)->Close();
      return;
    }
    ++accepted_;
    ++live_;
    open_.insert(*c);
    tasks_.Go([this, conn = *c] { Serve(conn); });
  }
}

void LinkListener::Serve(const base::ConnPtr& c) {
  // Holds the accepted connection and later the relay's far end; done() closes both but lowers
  // live_ once, since live_ counts accepted connections only.
  std::vector<base::ConnPtr> mine{c};
  auto done = [&] {
    for (auto& x : mine) x->Close();
    std::lock_guard lk(mu_);
    for (auto& x : mine) open_.erase(x);
    --live_;
    cv_.notify_all();
  };
  auto req = proxy::ReadSock5Request(*c, secret_);
  Mode mode;
  std::string target;
  {
    // Mode and target are fixed together with the record, so a SetMode or Map made after
    // WaitRecords sees this record no longer affects the flow. Failed headers are recorded and
    // counted too.
    std::lock_guard lk(mu_);
    Record r;
    if (req) {
      r.length = req->length;
      r.seq = req->seq;
      r.addr = req->addr;
      r.destination = req->Destination();
      if (auto it = map_.find(r.destination); it != map_.end()) target = it->second;
    } else {
      r.error = req.error().Text();
    }
    records_.push_back(std::move(r));
    mode = mode_;
    cv_.notify_all();
  }
  if (!req || mode == Mode::kClose) return done();
  (void)c->SetReadDeadline(base::TimePoint{});
  // Discards input until the peer closes or a read fails, which keeps the connection open
  // meanwhile.
  auto drain = [&] {
    char buf[512];
    while (true) {
      auto n = c->Read(buf);
      if (!n || *n == 0) return;
    }
  };
  if (mode == Mode::kSilent) {
    drain();
    return done();
  }
  if (mode == Mode::kRefuse) {
    (void)c->Write(std::string_view("\x05\x01\x00\x01\x00\x00\x00\x00\x08\x43", 10));
    drain();
    return done();
  }
  // The reply precedes the dial, so a flow whose target cannot be reached still gets it before the
  // close.
  if (!c->Write(proxy::kSock5Reply)) return done();
  if (target.empty()) {
    proxy::CopyBuffer(*c, *c);
    return done();
  }
  auto t = base::Dial("tcp", target);
  if (!t) return done();
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (*t)->Close();
      return done();
    }
    mine.push_back(*t);
    open_.insert(*t);
  }
  proxy::Proxy2Streams(c, *t);
  done();
}

}  // namespace quillora::tests::linklistener
