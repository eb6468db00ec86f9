// The one seam between the engine and the application that hosts it. The
// engine never names the host's types: the host installs one Manager for
// the whole process before any engine instance starts, and the engine
// dials peers, takes incoming peer connections, identifies them, gets its
// GUI listener and hands its REST handler over through the package
// functions below, never through a Manager directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/queue.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/util/url.h"

namespace quillora::httpserver {
class ResponseWriter;
struct Request;
}  // namespace quillora::httpserver

namespace talvorine::appext {

namespace base = quillora::base;
using protocol::DeviceID;

// The TLS state of a connection as the engine reads it. Connections of the
// host's transport have no handshake and no certificates; the host puts the
// text form of the far engine instance's device ID in the server name.
struct TLSConnectionState {
  bool HandshakeComplete = false;
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  std::vector<std::string> PeerCertificates;  // DER, leaf first
  std::string ServerName;
  std::string NegotiatedProtocol;
};

// A connection handed between the host and the engine.
class Conn : public base::Conn {
 public:
  virtual TLSConnectionState ConnectionState() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// The host's delivery queue of one listen URL: a hand-over without buffer,
// kept open for the life of the process.
using ConnQueue = base::Queue<ConnPtr>;

// The REST server's request handler, the outermost layer of its chain; the
// host calls it on its own tasks, concurrently.
using HttpHandler = std::function<void(quillora::httpserver::ResponseWriter&, quillora::httpserver::Request&)>;

// What the REST server hands the host when the host serves its listener.
class GuiHandler {
 public:
  virtual ~GuiHandler() = default;
  // Recent local and remote change events (the folder is not used).
  virtual std::vector<events::Event> GetDiskEvents(const std::string& folder) = 0;
  virtual HttpHandler GetHttpHandle() = 0;
};

// The host's side. Called concurrently from many tasks of several engine
// instances; an implementation must be safe for that.
class Manager {
 public:
  virtual ~Manager() = default;
  // A connected byte stream to the engine instance named by uri, whose
  // device ID should be target; `from` is the dialling instance's own
  // listen URL. The context bounds the wait.
  virtual base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from,
                                           const DeviceID& target, const util::URL& uri) = 0;
  // The far engine instance of one of the host's connections.
  virtual base::Result<DeviceID> GetDeviceID(const TLSConnectionState& state) = 0;
  // A listener the host serves the REST handler on, or ErrNext.
  virtual base::Result<base::ListenerPtr> GetGuiListener(const std::string& network, const std::string& address) = 0;
  virtual void OnLocalFolderMissing(const DeviceID& local, const DeviceID& remote, const std::string& folder) = 0;
  // The delivery queue of a listen URL (its text form).
  virtual std::shared_ptr<ConnQueue> ServerConns(const std::string& uri) = 0;
  virtual void SetGuiHandler(const std::string& address, std::shared_ptr<GuiHandler> handler) = 0;
};

// "next": GetGuiListener's way of declining; compare by identity.
const base::Error& ErrNext();

// "got peer  certificate list of length !=1"
const base::Error& ErrPeerCertificateCount();

// Installs the host's manager. Called once while the process starts,
// before any engine instance exists; never replaced afterwards.
void SetMgr(std::shared_ptr<Manager> m);
// The installed manager; nullptr before SetMgr.
Manager* InstalledManager();

// The Manager's calls, forwarded to the installed manager without a check
// of their own.
base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const DeviceID& target,
                                 const util::URL& uri);
base::Result<base::ListenerPtr> GetGuiListener(const std::string& network, const std::string& address);
void OnLocalFolderMissing(const DeviceID& local, const DeviceID& remote, const std::string& folder);
std::shared_ptr<ConnQueue> ServerConns(const std::string& uri);
void SetGuiHandler(const std::string& address, std::shared_ptr<GuiHandler> handler);

// The device ID of a new connection: the digest of the single peer
// certificate of a completed TLS handshake; for a connection without one,
// the installed manager's answer; with no manager, the certificate rule.
base::Result<DeviceID> GetDeviceID(const TLSConnectionState& state);

}  // namespace talvorine::appext
