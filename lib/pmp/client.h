// A NAT-PMP client for one gateway (RFC 6886, over libnatpmp) whose every
// exchange ends by a time-out: a gateway that has not answered by then
// gives an error whose text contains "Timed out".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/nat/address.h"

namespace quillora::pmp {

// Detail of the error of a gateway that refuses NAT-PMP (its port 5351 is
// closed).
struct NoGatewaySupport {};

class Client {
 public:
  // A client that talks to port 5351 of `gateway` (an IPv4 address).
  static base::Result<std::unique_ptr<Client>> New(const nat::IP& gateway, base::Duration timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The gateway's external address (4 bytes).
  base::Result<nat::IP> GetExternalAddress();
  // Asks for `external_port` (a suggestion) to be forwarded to
  // `internal_port` for `lifetime_seconds`; `protocol` "tcp" or "udp".
  // Answers the external port granted.
  base::Result<int> AddPortMapping(const std::string& protocol, int internal_port, int external_port,
                                   uint32_t lifetime_seconds);

 private:
  struct State;
  Client(std::unique_ptr<State> s, base::Duration timeout);
  std::mutex mu_;  // one exchange at a time
  std::unique_ptr<State> s_;
  const base::Duration timeout_;
};

}  // namespace quillora::pmp
