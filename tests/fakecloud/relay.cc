// The relays: each reads one registration per connection (the encrypted
// header under its own key with a ForwarderRegistRequest), pairs the one
// with regist true and the identical one with regist false, and then passes
// bytes both ways unchanged, writing nothing of its own. A registration
// whose id is the connId of an upload signal gets a plain "OK" and is
// spliced to the connection the test makes on the upload's port.
#include <sys/socket.h>

#include <thread>

#include "conn/header.h"
#include "conn/pack.h"
#include "sdkbase/message/transport.qpb.h"
#include "tests/fakecloud/internal.h"

namespace quillora::tests::fakecloud {

namespace msg = sdkbase::message;

void Splice(const base::ConnPtr& a, const base::ConnPtr& b) {
  // Large reads keep the copy cheap next to the devices it carries.
  auto pump = [](const base::ConnPtr& from, const base::ConnPtr& to) {
    std::unique_ptr<char[]> buf(new char[256 * 1024]);
    while (true) {
      auto n = from->Read(std::span<char>(buf.get(), 256 * 1024));
      if (!n || *n == 0) break;
      if (!to->Write(std::string_view(buf.get(), *n))) break;
    }
    // Pass the end on; a connection that cannot half-close is closed.
    if (!to->CloseWrite()) (void)to->Close();
  };
  std::thread t([&] { pump(b, a); });
  pump(a, b);
  t.join();
  (void)a->Close();
  (void)b->Close();
}

std::string HostOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->first : addr;
}

void Cloud::Relay::Start() {
  tasks_.Go([this] {
    while (true) {
      auto c = l_->Accept();
      if (!c) return;
      tasks_.Go([this, c = *c] { Serve(c); });
    }
  });
}

void Cloud::Relay::Close() {
  std::vector<base::ConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& w : waiting_) {
      for (auto& [k, c] : w) conns.push_back(c);
      w.clear();
    }
    conns.insert(conns.end(), held_.begin(), held_.end());
    held_.clear();
    cv_.notify_all();
  }
  (void)l_->Close();
  for (auto& c : conns) (void)c->Close();
  tasks_.Wait();
}

void Cloud::Relay::Serve(base::ConnPtr c) {
  std::string key;
  bool silent;
  {
    std::lock_guard lk(cloud_->mu_);
    key = cloud_->relay_keys_[index_];
    silent = cloud_->relay_silent_[index_];
  }
  if (silent) {
    // Takes the connection and never answers nor pairs it.
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)c->Close();
    } else {
      held_.push_back(c);
    }
    cloud_->Record("relaySilent", {{"relay", index_}, {"from", c->RemoteAddr().address}});
    return;
  }
  conn::MessageHeaderReader r(key, c);
  auto h = r.ReadMessage();
  msg::ForwarderRegistRequest req;
  if (!h || !r.ReadData(req)) {
    cloud_->Record("relayRefused", {{"relay", index_}, {"error", h ? "bad registration" : h.error().Text()}});
    (void)c->Close();
    return;
  }
  json rec = RecordJson(req);
  rec["relay"] = index_;
  rec["fromUser"] = h->msg.FromUser;
  rec["path"] = h->msg.Path;
  rec["action"] = h->msg.Action;

  // An upload the cloud signalled.
  std::shared_ptr<Upload> up;
  {
    std::lock_guard lk(cloud_->mu_);
    auto it = cloud_->uploads_.find(req.Id);
    if (it != cloud_->uploads_.end() && !req.Regist && it->second->relay == index_) up = it->second;
  }
  if (up) {
    msg::ForwarderRegistResponse ok;
    ok.Status = "OK";
    (void)c->SetReadDeadline(base::TimePoint{});
    if (!conn::PackConnMessage(*c, ok)) {
      (void)c->Close();
      return;
    }
    cloud_->Record("uploadRegist", rec);
    base::ConnPtr test;
    {
      std::unique_lock lk(cloud_->mu_);
      up->device = c;
      // The test's connection may come before or after the device's.
      cloud_->cv_.wait_for(lk, std::chrono::seconds(60), [&] { return up->test != nullptr || !up->port; });
      test = up->test;
      cloud_->uploads_.erase(up->conn_id);
    }
    if (up->port) (void)up->port->Close();
    if (!test) {
      (void)c->Close();
      return;
    }
    Splice(c, test);
    return;
  }

  // Pairing: the same registration but for the flag.
  bool regist = req.Regist;
  req.Regist = false;
  const std::string pk = req.Marshal();
  base::ConnPtr partner;
  {
    std::unique_lock lk(mu_);
    auto& other = waiting_[regist ? 0 : 1];
    auto it = other.find(pk);
    if (it != other.end()) {
      partner = it->second;
      other.erase(it);
    } else if (!closed_) {
      auto& mine = waiting_[regist ? 1 : 0];
      if (mine.count(pk)) {
        // A second registration of the same side replaces the first.
        (void)mine[pk]->Close();
      }
      mine[pk] = c;
    }
  }
  if (!partner) {
    cloud_->Record("relayWait", rec);
    return;  // the partner's task splices
  }
  rec["paired"] = true;
  cloud_->Record("relayPair", rec);
  Splice(regist ? c : partner, regist ? partner : c);
}

}  // namespace quillora::tests::fakecloud
