// A host for REST service tests and fuzz targets: it serves every GUI
// address with a listener that never accepts (or declines, or fails, as a
// test sets) and keeps the records handed over, by address.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "talvorine/lib/appext/appext.h"

namespace talvorine::api::guihost {

namespace base = quillora::base;

// A listener that never accepts, as the host gives one for its addresses.
class idleListener final : public base::Listener {
 public:
  base::Result<base::ConnPtr> Accept() override {
    closed_.Wait();
    return base::Fail(base::ErrClosed());
  }
  base::Status Close() override {
    closed_.Close();
    return base::Ok();
  }
  base::Addr ListenAddr() const override { return base::Addr{"tcp", "127.0.0.1:65431"}; }

 private:
  base::StopSignal closed_;
};

class hostManager final : public appext::Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string&, const protocol::DeviceID&,
                                   const util::URL&) override {
    return base::Fail("no");
  }
  base::Result<protocol::DeviceID> GetDeviceID(const appext::TLSConnectionState&) override {
    return protocol::DeviceID();
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    std::lock_guard g(mu);
    if (next) return base::Fail(appext::ErrNext());
    if (fail) return base::Fail(*fail);
    return std::make_shared<idleListener>();
  }
  void OnLocalFolderMissing(const protocol::DeviceID&, const protocol::DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string&) override { return nullptr; }
  void SetGuiHandler(const std::string& address, std::shared_ptr<appext::GuiHandler> h) override {
    std::lock_guard g(mu);
    handed.emplace_back(address, std::move(h));
    handedOnce.Close();
  }
  size_t Handed() {
    std::lock_guard g(mu);
    return handed.size();
  }
  std::pair<std::string, std::shared_ptr<appext::GuiHandler>> Last() {
    std::lock_guard g(mu);
    return handed.back();
  }

  std::mutex mu;
  bool next = false;                                // guarded by mu: decline with ErrNext
  std::optional<base::Error> fail;                  // guarded by mu: fail with this
  std::vector<std::pair<std::string, std::shared_ptr<appext::GuiHandler>>> handed;  // guarded by mu
  base::StopSignal handedOnce;                      // closed at the first hand-over
};

}  // namespace talvorine::api::guihost
