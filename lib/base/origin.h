// Where a request came from. The server that accepts a connection sets its
// origin once, on the context every request of that connection descends
// from; access checks read it back with OriginOf and never from header
// fields or text-keyed context values, which a caller could fake.
//
// A route handler reads it as base::OriginOf(r.ctx) (httpserver::Request's
// ctx), a message route as base::OriginOf(ctx).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/context.h"

namespace quillora::base {

enum class OriginKind : uint8_t {
  // No accepting server said where it came from (a call made inside the
  // program, a test); it gets no rights of its own.
  kUnknown = 0,
  // The local listener, from this computer: a loopback address or one of
  // this computer's own addresses.
  kLocal,
  // The local listener, from another host of the network.
  kLan,
  // A stream of a peer link; `user` is the user token the link was opened
  // for (its keys prove it).
  kPeer,
  // A stream that reached this device through a relay or another
  // component's forward without a link of its own (no user proven).
  kProxied,
};

struct Origin {
  OriginKind kind = OriginKind::kUnknown;
  // The remote address of the accepted connection ("127.0.0.1:53211"); for
  // peer streams whatever the stream reports.
  std::string remote;
  // kPeer: the link's user token; empty otherwise.
  std::string user;

  // A caller on this computer through the local listener.
  bool Local() const { return kind == OriginKind::kLocal; }
  // A caller through the local listener, from this computer or the LAN.
  bool Listener() const { return kind == OriginKind::kLocal || kind == OriginKind::kLan; }
  // A caller at the other end of a peer link or a relay.
  bool Remote() const { return kind == OriginKind::kPeer || kind == OriginKind::kProxied; }
};

// A child of parent carrying o; it hides any origin of parent's ancestors.
ContextPtr WithOrigin(const ContextPtr& parent, Origin o);
// The origin set on ctx or its nearest ancestor; the unknown origin when
// none (also for a null ctx).
const Origin& OriginOf(const ContextPtr& ctx);
// "local", "lan", "peer", "proxied", "unknown" (for logs).
std::string_view OriginName(OriginKind k);

}  // namespace quillora::base
