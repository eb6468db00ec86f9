// The system side of the tunnel: its address and route (rtnetlink) and the
// resolver entry that sends the private lookup domain to the DNS responder
// (systemd-resolved). Every failing step is logged as a warning and the
// next one still runs unless said otherwise; the texts are the service's
// own whatever the tool behind them.
#pragma once

#include <string>

#include "platform/resolver/resolver.h"

namespace parvane {

inline constexpr const char* kTunnelLocal = "10.255.0.1";
inline constexpr const char* kTunnelPeer = "10.255.0.2";

// Address 10.255.0.1 peer 10.255.0.2 and link up ("ifconfig failed,
// err="), the route 10.255.0.0/16 onto dev ("router add failed, err="),
// then setupResolver.
void setupIpAddress(const std::string& dev, const quillora::platform::resolver::Resolver& res);
// Without resolvectl: a warning, nothing else. When the link's domains hold
// the lookup domain already: nothing ("scutil dns failed, err=" when they
// cannot be read, and the entry is written anyway). Else the link's server
// and routing domain ("scutil write dns failed, err=", and stop), then the
// cache flush ("dscacheutil flush failed, err=").
void setupResolver(const std::string& dev, const quillora::platform::resolver::Resolver& res);
// Only when the link's domains hold the lookup domain: the link's settings
// are dropped and the caches flushed, with the same texts.
void removeIpAddress(const std::string& dev, const quillora::platform::resolver::Resolver& res);

// Whether resolvectl's domain listing holds `domain` as a routing or search
// domain.
bool HoldsDomain(std::string_view listing, std::string_view domain);

}  // namespace parvane
