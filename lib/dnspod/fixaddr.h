// Host names of the servers the application dials (relays, the STUN service,
// the cloud peer) become "ip:port" texts here before they are dialled.
//
// For now FixAddr hands its input back unchanged, so names go through the
// system resolver of whoever dials them; the HTTP DNS lookups with their
// cache will answer here once they land, and callers need not change.
#pragma once

#include <string>
#include <string_view>

namespace quillora::dnspod {

// "host:port" to "ip:port"; never fails: the input comes back unchanged
// when it is no host:port text, when its host is an IP address already, or
// when the name cannot be resolved.
std::string FixAddr(std::string_view addr);

}  // namespace quillora::dnspod
