// Inner pieces of the fake cloud shared by its source files: the sessions
// it keeps, the relays, the STUN responder and small helpers.
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "smux/session.h"
#include "tests/fakecloud/cloud.h"

namespace quillora::tests::fakecloud {

inline constexpr std::string_view kVersion = "1.7.5";

std::string ReadFile(const std::string& path);
// The next request id of the process-wide counter.
uint32_t NextRequestId();
// One length-prefixed message as raw bytes, and the reverse.
base::Result<std::string> ReadFrame(base::Conn& c, base::Duration timeout);
base::Status WriteFrame(base::Conn& c, std::string_view body);
// A wire record as JSON (for records and control answers).
json RecordJson(const sdkbase::protowire::Record& r);
std::string DeviceTokenOf(const UserRec& u, const DeviceRec& d);
// Passes bytes both ways until both directions ended (an end of stream is
// passed on as a half-close), then closes both connections.
void Splice(const base::ConnPtr& a, const base::ConnPtr& b);
// h, answering 400 when it throws.
httpserver::HandlerFunc Guarded(httpserver::HandlerFunc h);
// The IP text of a host:port address.
std::string HostOf(const std::string& addr);

struct Cloud::PeerSession {
  std::string device_id;
  int device_type = 1;
  std::string from_user;
  std::shared_ptr<smux::Session> mux;
  void Close() {
    if (mux) (void)mux->Close();
  }
};

// A user session the cloud asked a device to open, and once it is up, the
// multiplexer over the user's link and a port whose connections become
// streams on it.
struct Cloud::UserSession {
  uint32_t id = 0;
  std::string device_id, user, url;
  int idle = 0;
  enum State { kPending, kUp, kFailed } state = kPending;  // guarded by the cloud's lock
  std::shared_ptr<smux::Session> mux;
  base::ListenerPtr port;
  void Close() {
    if (mux) (void)mux->Close();
    if (port) (void)port->Close();
  }
  bool Dead() const { return state == kFailed || (mux && mux->IsClosed()); }
};

// An upload signal sent to a device: its connection to the relay, once it
// registered, is spliced to the first connection on `port`.
struct Cloud::Upload {
  std::string conn_id, device_id;
  int relay = 0;
  base::ListenerPtr port;
  base::ConnPtr device, test;  // guarded by the cloud's lock
};

class Cloud::Relay {
 public:
  Relay(Cloud* cloud, int index, base::ListenerPtr l) : cloud_(cloud), index_(index), l_(std::move(l)) {}
  std::string Addr() const { return l_->ListenAddr().address; }
  void Start();
  void Close();

 private:
  void Serve(base::ConnPtr c);
  Cloud* cloud_;
  const int index_;
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Registrations waiting for their partner, by the request without its
  // regist flag; guarded by mu_.
  std::map<std::string, base::ConnPtr> waiting_[2];
  std::vector<base::ConnPtr> held_;  // connections of a silent relay; guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

class Cloud::Stun {
 public:
  explicit Stun(Cloud* cloud) : cloud_(cloud) {}
  // Binds the four sockets; their addresses as JSON.
  base::Result<json> Start(const std::string& ip1, const std::string& ip2, int port1, int port2, bool plain,
                           const std::string& key);
  void Close();

 private:
  void Serve(int i);
  Cloud* cloud_;
  // Sockets by [ip index * 2 + port index].
  std::array<base::PacketConnPtr, 4> socks_;
  std::array<base::Addr, 4> addrs_;
  base::TaskGroup tasks_;
};

}  // namespace quillora::tests::fakecloud
