// What a terminal session is asked for: the token of the terminal page
// (target host and port, optional password and user name) and the check
// that keeps sessions off the device's own loopback services.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::mttyd {

// "参数不正确": a token of too few fields.
const base::Error& ErrBadToken();
// "addrs is illegal": a target on the device itself.
const base::Error& ErrIllegalAddr();

struct TerminalToken {
  std::string host;
  int port = 0;
  std::string password;
  std::string user;
};

// Web-safe base64 of "<x>_<host with - for .>_<port>[_...]:<>:<>:<password>:<user>[:...]".
// A decoding error and a port that is not a decimal number come back with
// their own texts; too few fields or parts fail with ErrBadToken.
base::Result<TerminalToken> DecodeToken(std::string_view token);

// Refuses (ErrIllegalAddr) an address ("host:port" or a host) that names
// this device: "localhost" and names ending ".localhost" in any case,
// 127.0.0.0/8 in any notation inet_aton takes (127.1, 0x7f.1, 2130706433),
// ::1, IPv4-mapped loopback, 0.0.0.0 and ::; also any address in which
// "127?0?0?1" (? any character) or, lower-cased, "localhost" appears.
base::Status CheckTarget(std::string_view addr);

}  // namespace quillora::mttyd
