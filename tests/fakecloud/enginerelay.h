// A relay server of our own for engine tests, on loopback: a protocol port
// (TLS, ALPN "bep-relay", its own P-384 certificate whose device ID tests
// put in ?id=), where devices join and ask for sessions, and a session port
// that pairs the two keys of a session and splices the two streams. It can
// ping on a schedule, refuse joins past a client cap and misbehave on
// purpose. A pool list server (HTTP or HTTPS) names relays. Tests link it
// as tests_fakecloud_enginerelay and run it in their own process.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/relay/protocol/protocol.h"

namespace quillora::tests::fakecloud::enginerelay {

namespace rp = talvorine::relay::protocol;
using talvorine::protocol::DeviceID;

struct Options {
  // The address both ports listen on and the relay's URL names (another
  // than loopback for a public host of the network lab: start the relay
  // from that host's task).
  std::string host = "127.0.0.1";
  // Joined clients beyond this many get RelayFull.
  int maxClients = 100;
  // Pings on joined connections this often (zero: never).
  base::Duration pingInterval{};
  // ALPN protocols the relay takes (empty: none, so the client's check
  // fails).
  std::vector<std::string> alpn = {"bep-relay"};
  // The address put in invitations (raw 4 or 16 bytes; empty: the client
  // fills in the relay's own).
  std::string invitationAddress;
  // Replaces the answer to a ConnectRequest when set.
  std::optional<rp::Message> connectAnswer;
  // Replaces the answer to a JoinRelayRequest when set.
  std::optional<rp::Message> joinAnswer;
  // Sent to each client right after it joined.
  std::vector<rp::Message> afterJoin;
};

class Relay {
 public:
  // Listens on the options' host (both ports); the certificate is made in dir.
  static base::Result<std::unique_ptr<Relay>> Start(const std::string& dir, Options opts = {});
  ~Relay();
  void Close();

  // relay://127.0.0.1:PORT/?id=DEVICE-ID (or without the id).
  std::string URL(bool withID = true) const;
  std::string ProtocolAddr() const { return proto_->ListenAddr().address; }
  std::string SessionAddr() const { return session_->ListenAddr().address; }
  const DeviceID& ID() const { return id_; }
  // Devices joined now.
  size_t Joined() const;
  // Waits until n devices are joined (false after `limit`).
  bool WaitJoined(size_t n, base::Duration limit = std::chrono::seconds(20)) const;
  // Pongs received so far.
  int Pongs() const;
  // Sends a message to a joined device.
  bool SendTo(const DeviceID& dev, const rp::Message& m);
  // Sessions spliced so far.
  int Sessions() const;
  // The host (no port) of every stream accepted on either port so far.
  std::vector<std::string> Sources() const;

 private:
  Relay(Options opts) : opts_(std::move(opts)) {}
  void AcceptProtocol();
  void ServeProtocol(base::ConnPtr raw);
  void AcceptSessions();
  void ServeSession(base::ConnPtr c);
  void Track(const base::ConnPtr& c);
  void NoteSource(const base::ConnPtr& c);

  Options opts_;
  DeviceID id_;
  tlsconn::ContextPtr tls_;
  base::ListenerPtr proto_, session_;
  base::TaskGroup tasks_;

  std::mutex wmu_;  // one writer at a time on the protocol connections
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<DeviceID, tlsconn::ConnPtr> joined_;  // guarded by mu_
  // Session keys waiting for their partner: key -> (partner key, stream).
  struct Pending {
    std::string partnerKey;
    base::ConnPtr conn;  // the stream that arrived with this key, if any
  };
  std::map<std::string, Pending> sessions_;  // guarded by mu_
  std::vector<base::ConnPtr> conns_;         // every stream, closed by Close; guarded by mu_
  int pongs_ = 0;                            // guarded by mu_
  int spliced_ = 0;                          // guarded by mu_
  std::vector<std::string> sources_;         // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// Serves one JSON body (with a status) to every GET, on 127.0.0.1: plain
// HTTP, or HTTPS with the certificate given.
class PoolServer {
 public:
  static base::Result<std::unique_ptr<PoolServer>> Start(int status, std::string body,
                                                         tlsconn::CertificatePtr cert = nullptr);
  ~PoolServer();
  std::string URL() const {
    return std::string(tls_ ? "dynamic+https://" : "dynamic+http://") + l_->ListenAddr().address + "/endpoint";
  }
  int Requests() const;

 private:
  PoolServer() = default;
  int status_ = 200;
  std::string body_;
  tlsconn::ContextPtr tls_;  // none: plain HTTP
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
  mutable std::mutex mu_;
  std::vector<base::ConnPtr> conns_;  // guarded by mu_
  int requests_ = 0;                  // guarded by mu_
};

}  // namespace quillora::tests::fakecloud::enginerelay
