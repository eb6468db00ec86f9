// The application's side of the engine seam: one manager for the process,
// installed as the engine's Manager before any engine instance exists. It
// carries an engine instance's outgoing connections over the hosting
// application instance's peer transport (or, toward the other instance of
// the same device, over an in-memory pipe), queues incoming connections per
// engine instance for its quil2 listener, gives the REST servers a listener
// that never accepts and keeps the handler records they hand back, and
// passes a peer's offer of an unknown folder on to the hosting instance.
//
// Engine instances are named by their instance URL,
// quil2://KIND.DEVICE.INDEX (KIND "endpoint" for the client role, else
// "share"; DEVICE the application device ID; INDEX 0 main, 1 backup), which
// is at once their listen address and, with ":65431", their GUI address.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task.h"
#include "talvorine/lib/appext/appext.h"

namespace quillora::app::api {
class App;
}
namespace talvorine::api {
class GuiHandler;
}
namespace talvorine::sync {
class RWMutex;
}

namespace quillora::zidov {

namespace appext = talvorine::appext;
using talvorine::protocol::DeviceID;

// The port of every engine's GUI address: the host serves it in-process.
inline constexpr std::string_view kGuiPort = "65431";
// How long a connection waits for its engine's listener to take it.
inline constexpr base::Duration kHandOverLimit = std::chrono::seconds(10);
// The peer-stream route that carries engine connections between devices.
inline constexpr std::string_view kRequestPath = "/zidov/request";

// "quil2://KIND.DEVICE.INDEX" of an application instance's engine.
std::string InstanceURL(const std::string& kind, const std::string& device, int index);
// "endpoint" for the client role (device type 1), else "share".
std::string KindOf(int deviceType);

// An engine connection handed over by the host: the connection, and the
// engine device ID of the far instance as the server name of its state.
class syncExtConn final : public appext::Conn {
 public:
  syncExtConn(base::ConnPtr c, std::string fromTalvorineID)
      : c_(std::move(c)), fromTalvorineID_(std::move(fromTalvorineID)) {}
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
  appext::TLSConnectionState ConnectionState() const override;

 private:
  base::ConnPtr c_;
  std::string fromTalvorineID_;
};

appext::ConnPtr NewTalvorineConn(base::ConnPtr c, std::string fromTalvorineID);

class AppExtManager final : public appext::Manager {
 public:
  // The clock times the hand-overs.
  explicit AppExtManager(base::Clock& clock = base::RealClock());
  // Ends the hand-overs still waiting (their connections are closed) and
  // joins them.
  ~AppExtManager() override;
  AppExtManager(const AppExtManager&) = delete;
  AppExtManager& operator=(const AppExtManager&) = delete;

  // --- The engine's Manager.

  // A stream to the engine instance uri names, for the instance whose
  // listen URL is `from`: a peer-transport stream that starts with the
  // "/zidov/request" Message, or, on this device, one end of a pipe whose
  // other end goes to that instance's queue.
  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const DeviceID& target,
                                   const talvorine::util::URL& uri) override;
  // The device ID in the state's server name.
  base::Result<DeviceID> GetDeviceID(const appext::TLSConnectionState& state) override;
  // A listener that never accepts for port 65431 (the REST server then
  // hands its handler over), else "next" (it listens by itself). With
  // TVGUIADDRESS set, the one engine that claimed it (ClaimGuiAddress) gets
  // "next" for its own address too, so it serves that address.
  base::Result<base::ListenerPtr> GetGuiListener(const std::string& network, const std::string& address) override;
  void OnLocalFolderMissing(const DeviceID& local, const DeviceID& remote, const std::string& folder) override;
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override;
  void SetGuiHandler(const std::string& address, std::shared_ptr<appext::GuiHandler> handler) override;

  // --- The host's.

  // The URL's delivery queue, made (without room) on first use.
  std::shared_ptr<appext::ConnQueue> GetConns(const std::string& uri);
  // The REST handler record registered under the instance URL; "not ready".
  base::Result<std::shared_ptr<talvorine::api::GuiHandler>> GetGuiHandler(const std::string& uri);
  // Forgets the record of an engine instance that stopped: its handler
  // reaches parts of the stopped engine.
  void RemoveGuiHandler(const std::string& uri);
  // Offers conn on the URL's queue until the engine's listener takes it or
  // kHandOverLimit passes (ErrTimeout; the connection is left open), or ctx
  // ends (its error).
  base::Status Offer(const base::ContextPtr& ctx, const std::string& uri, appext::ConnPtr conn);
  // The hosting application instance of an engine instance; a later call
  // replaces the entry. The instance must outlive its registration.
  void PutApp(const std::string& uri, app::api::App* app);
  // Removes the entry only while it is still `app`.
  void RemoveApp(const std::string& uri, app::api::App* app);
  // The engine instance that serves TVGUIADDRESS, when that is set: the
  // first URL claimed; true for that one.
  bool ClaimGuiAddress(const std::string& uri);
  // Waits for the local hand-overs under way.
  void WaitHandOvers();
  // Confirms, for the engine instance at uri, that the engine device it
  // dials on another application device is configured as that device (its
  // device meta names it). With a check set, a remote dial it does not
  // confirm is refused ("target not confirmed"), so an engine identity that
  // discovery placed at another device is never dialled there. nullptr
  // removes the check.
  using DialCheck = std::function<bool(const DeviceID& target, const std::string& device)>;
  void SetDialCheck(const std::string& uri, DialCheck check);

 private:
  app::api::App* getApp(const std::string& uri);
  base::Result<base::ConnPtr> dialLocal(app::api::App& a, const DeviceID& target, const std::string& kind,
                                        const std::string& device, const std::string& index);
  void localAddServerConn(const std::string& uri, std::string peerID, base::ConnPtr end);

  base::Clock& clock_;
  std::unique_ptr<talvorine::sync::RWMutex> mu_;
  std::map<std::string, app::api::App*> apps_;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<appext::ConnQueue>> appConns_;          // guarded by mu_
  std::map<std::string, std::shared_ptr<talvorine::api::GuiHandler>> handlers_;  // guarded by mu_
  std::string guiOwner_;                                                          // guarded by mu_
  std::map<std::string, DialCheck> dialChecks_;                                   // guarded by mu_
  std::pair<base::ContextPtr, base::CancelFunc> life_;
  base::TaskGroup handOvers_;
};

// The process's manager, made and installed as the engine's Manager on
// first use; the hosting starts it before it makes any engine instance.
AppExtManager& Mgr();
void PutApp(const std::string& uri, app::api::App* app);
void RemoveApp(const std::string& uri, app::api::App* app);

}  // namespace quillora::zidov
