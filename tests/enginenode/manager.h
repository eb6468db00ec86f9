// A stand-in for the application's engine-extension manager in tests: the
// engine instances of one process register their quil2 listen URLs and
// device IDs, and a dial joins two of them over an in-memory stream. The
// dialled side gets the stream on its URL's delivery queue with the dialling
// instance's device ID as server name, as the application's transport
// delivers it, and gives it up after 10 s without a taker.
//
//   auto m = std::make_shared<LocalManager>();
//   m->Register("quil2://share.A.0", idA);
//   appext::SetMgr(m);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "talvorine/lib/appext/appext.h"

namespace quillora::tests::enginenode {

namespace appext = talvorine::appext;
using talvorine::protocol::DeviceID;

// A delivered stream that names its sender, as the host wraps it.
class NamedConn final : public appext::Conn {
 public:
  NamedConn(base::ConnPtr c, std::string serverName) : c_(std::move(c)), name_(std::move(serverName)) {}
  base::Result<size_t> Read(std::span<char> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override { return c_->WriteBuffers(bufs); }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override { return c_->CloseWrite(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return c_->SetDeadline(t); }
  appext::TLSConnectionState ConnectionState() const override {
    appext::TLSConnectionState s;
    s.ServerName = name_;
    return s;
  }

 private:
  base::ConnPtr c_;
  std::string name_;
};

class LocalManager final : public appext::Manager {
 public:
  // How long a delivered stream waits for its listener.
  static constexpr base::Duration kOfferLimit = std::chrono::seconds(10);

  // Each dialled stream buffers pipeBuffer bytes in each direction.
  explicit LocalManager(size_t pipeBuffer = 64 * 1024) : pipeBuffer_(pipeBuffer) {}

  void Register(const std::string& url, const DeviceID& id);

  // "invalid app" for an unregistered dialler, "invalid scheme" without
  // quil2, "invalid uri" with fewer than three host labels, "id not
  // matched" when the target URL is not that device's, "no taker" when
  // nobody took the stream in time.
  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const DeviceID& target,
                                   const talvorine::util::URL& uri) override;
  base::Result<DeviceID> GetDeviceID(const appext::TLSConnectionState& state) override;
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(appext::ErrNext());
  }
  void OnLocalFolderMissing(const DeviceID&, const DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override;
  void SetGuiHandler(const std::string&, std::shared_ptr<appext::GuiHandler>) override {}

  // Offers a stream of the test's on a URL's queue with any server name;
  // the far end comes back. Fails when nobody takes it within `limit`.
  base::Result<base::ConnPtr> Deliver(const std::string& url, const std::string& serverName,
                                      base::Duration limit = kOfferLimit);

  // Successful dials so far.
  int Dials() const;

 private:
  const size_t pipeBuffer_;
  mutable std::mutex mu_;
  std::map<std::string, DeviceID> instances_;                     // guarded by mu_
  std::map<std::string, std::shared_ptr<appext::ConnQueue>> queues_;  // guarded by mu_
  int dials_ = 0;                                                  // guarded by mu_
};

}  // namespace quillora::tests::enginenode
