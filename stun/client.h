// The NAT type client: classifies the NAT in front of this computer with the
// classic test sequence (tests I, II and III against a STUN server that
// answers CHANGE-REQUEST from its other address and port) and reports the
// public address the server saw.
//
//   auto c = stun::NewClientWithConnection(conn::NewAESStunConn(sock));
//   c->SetServerAddr("stun.example:3478");
//   stun::Discovery d = c->Discover();   // d.type, d.host, d.err
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/logger/logger.h"
#include "stun/host.h"
#include "stun/packet.h"

namespace quillora::stun {

// The server asked when the client's server address is empty: a deployment
// setting, set once at program start.
inline constexpr std::string_view kDefaultServerAddr = "stun.public.quillora.invalid:3478";
std::string DefaultServerAddr();
void SetDefaultServerAddr(std::string_view addr);

inline constexpr std::string_view kSoftwareName = "StunClient";

enum NATType : int32_t {
  NATError = 0,                 // "Test failed"
  NATUnexpected = 1,            // "Unexpected response from the STUN server"
  NATNone = 2,                  // "Not behind a NAT"
  NATBlocked = 3,               // "UDP is blocked"
  NATFull = 4,                  // "Full cone NAT"
  NATSymmetric = 5,             // "Symmetric NAT"
  NATRestricted = 6,            // "Restricted NAT"
  NATPortRestricted = 7,        // "Port restricted NAT"
  NATSymmetricUDPFirewall = 8,  // "Symmetric UDP firewall"
};
std::string_view NATTypeText(NATType t);

// Texts of the server errors.
inline constexpr std::string_view kErrResponseAddr = "Server error: response IP/port";
inline constexpr std::string_view kErrNoChangedAddr = "Server error: no changed address.";
inline constexpr std::string_view kErrNoMappedAddr = "Server error: no mapped address.";
inline constexpr std::string_view kErrShortSend = "Error in sending data.";

// The client's lines, written to `out` (the process log unless set) only
// while their switch is on; both are off at first.
struct Logger {
  bool debug = false;  // the steps, targets and responses
  bool info = false;   // hex dumps of what is sent and received
  logger::Logger* out = nullptr;

  template <typename... Args>
  void Debugln(logger::LnFirst first, const Args&... rest) {
    if (debug) Out().Infoln(first, rest...);
  }
  template <typename... Args>
  void Infoln(logger::LnFirst first, const Args&... rest) {
    if (info) Out().Infoln(first, rest...);
  }
  logger::Logger& Out() { return out != nullptr ? *out : logger::Default(); }
};

// What Discover found: the type, the mapped address of the first response
// (none when there was none) and the error that ended the run, if any.
struct Discovery {
  NATType type = NATError;
  std::optional<Host> host;
  std::optional<base::Error> err;
};

class Client {
 public:
  // conn: the packet connection of every run; nullptr opens a fresh UDP
  // socket for each run and closes it after.
  explicit Client(base::PacketConnPtr conn);

  // host:port of the server; empty: the built-in default.
  void SetServerAddr(std::string addr) { serverAddr_ = std::move(addr); }
  const std::string& ServerAddr() const { return serverAddr_; }
  void SetSoftwareName(std::string name) { softwareName_ = std::move(name); }
  // The clock of the read deadlines (the real clock unless set).
  void SetClock(base::Clock& clock) { clock_ = &clock; }
  Logger& Log() { return logger_; }

  // Runs the test sequence. At most 9 sends and 9.5 s per transaction.
  Discovery Discover();

 private:
  Discovery test(base::PacketConn& conn, const Host& server);
  // One binding transaction: the response, none after the ninth silent
  // wait, or the error that ended it.
  base::Result<std::optional<Response>> transact(base::PacketConn& conn, const Host& to, bool change_ip,
                                                 bool change_port);

  std::string serverAddr_;
  std::string softwareName_ = std::string(kSoftwareName);
  base::PacketConnPtr conn_;
  Logger logger_;
  base::Clock* clock_ = &base::RealClock();
};

std::unique_ptr<Client> NewClient();
// Uses conn for every run, software name "StunClient", quiet logger.
std::unique_ptr<Client> NewClientWithConnection(base::PacketConnPtr conn);

}  // namespace quillora::stun
