// The host stand-in of the `enginenode` program: quil2 URLs map to loopback
// TCP addresses. A dial connects to the far node's address and sends one
// line naming the dialling engine's device ID; the far node offers the
// stream on its URL's queue with that ID as server name and gives it up
// after 10 s. The ID is the dialler's word only: good enough for tests on
// loopback, never for a real host, which must tie it to the device its
// link authenticated.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/task.h"
#include "tests/enginenode/manager.h"

namespace quillora::tests::enginenode {

class TcpManager final : public appext::Manager {
 public:
  // Serves `url` (this node's engine instance, device `id`) on `listenAddr`.
  static base::Result<std::shared_ptr<TcpManager>> Start(const std::string& url, const DeviceID& id,
                                                         const std::string& listenAddr);
  ~TcpManager() override;
  void Close();
  std::string Addr() const { return listener_->ListenAddr().address; }
  // Where another node's URL is served.
  void SetPeer(const std::string& url, const std::string& addr);

  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const DeviceID& target,
                                   const talvorine::util::URL& uri) override;
  base::Result<DeviceID> GetDeviceID(const appext::TLSConnectionState& state) override;
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(appext::ErrNext());
  }
  void OnLocalFolderMissing(const DeviceID&, const DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override;
  void SetGuiHandler(const std::string&, std::shared_ptr<appext::GuiHandler>) override {}

 private:
  TcpManager(std::string url, const DeviceID& id, base::ListenerPtr l);
  void Accept();
  // Offers c on the queue, once its line is read (line, when it has been).
  void Offer(base::ConnPtr c, std::optional<std::string> line);

  const std::string url_;
  const DeviceID id_;
  base::ListenerPtr listener_;
  std::shared_ptr<appext::ConnQueue> queue_ = std::make_shared<appext::ConnQueue>(0);
  std::mutex mu_;
  std::map<std::string, std::string> peers_;  // guarded by mu_
  base::TaskGroup tasks_;
  std::once_flag closed_;
};

}  // namespace quillora::tests::enginenode
