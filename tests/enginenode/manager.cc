/*
 * Joins a dialler to a listener by putting one end of an in-memory pair on the queue kept for the
 * listen URL and handing the other end back. The instance table, the queues and the dial count
 * share mu_, which is held for short lookups but not while an offer waits, so a listener can still
 * fetch its queue during a dial. An instance has to be registered before it can dial or be
 * dialled.
 */
#include "tests/enginenode/manager.h"

namespace quillora::tests::enginenode {

void LocalManager::Register(const std::string& url, const DeviceID& id) {
  std::lock_guard lk(mu_);
  instances_[url] = id;
}

base::Result<DeviceID> LocalManager::GetDeviceID(const appext::TLSConnectionState& state) {
  return talvorine::protocol::DeviceIDFromString(state.ServerName);
}

std::shared_ptr<appext::ConnQueue> LocalManager::ServerConns(const std::string& uri) {
  std::lock_guard lk(mu_);
  auto& q = queues_[uri];
  // Whichever side asks first creates the queue, so a dial may begin before its listener is there
  // and both still meet on one object.
  if (!q) q = std::make_shared<appext::ConnQueue>(0);
  return q;
}

base::Result<base::ConnPtr> LocalManager::Dial(const base::ContextPtr& ctx, const std::string& from,
                                               const DeviceID& target, const talvorine::util::URL& uri) {
  DeviceID self;
  {
    std::lock_guard lk(mu_);
    auto it = instances_.find(from);
    if (it == instances_.end()) return base::Fail(base::Error("invalid app"));
    self = it->second;
  }
  if (uri.Scheme != "quil2") return base::Fail(base::Error("invalid scheme"));
  std::string host = uri.Host;
  // Three labels need two dots: "share.A.0" passes and "share.A" is refused.
  if (std::count(host.begin(), host.end(), '.') < 2) return base::Fail(base::Error("invalid uri"));
  {
    std::lock_guard lk(mu_);
    // The key is the text uri.String() gives, so Register must have been called with that same
    // spelling.
    auto it = instances_.find(uri.String());
    if (it == instances_.end() || it->second != target) return base::Fail(base::Error("id not matched"));
  }
  auto [mine, theirs] = base::ConnPair(pipeBuffer_);
  auto q = ServerConns(uri.String());
  auto [offer, cancel] = base::WithTimeout(ctx, kOfferLimit);
  auto sent = q->Send(std::make_shared<NamedConn>(theirs, self.String()), *offer);
  cancel();
  if (!sent) {
    (void)theirs->Close();
    (void)mine->Close();
    // The offer's context derives from ctx, so the send may have failed through either; asking ctx
    // first keeps the caller's own cancellation apart from a listener that never came.
    if (ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    return base::Fail(base::Error("no taker"));
  }
  std::lock_guard lk(mu_);
  dials_++;
  return mine;
}

base::Result<base::ConnPtr> LocalManager::Deliver(const std::string& url, const std::string& serverName,
                                                  base::Duration limit) {
  auto [mine, theirs] = base::ConnPair();
  // Neither the URL nor the server name is checked against the registered instances, and the
  // stream does not count in dials_.
  auto q = ServerConns(url);
  if (auto s = q->SendFor(std::make_shared<NamedConn>(theirs, serverName), limit); !s) {
    (void)theirs->Close();
    return base::Fail(base::Error("no taker"));
  }
  return mine;
}

int LocalManager::Dials() const {
  std::lock_guard lk(mu_);
  return dials_;
}

}  // namespace quillora::tests::enginenode
