// The device's registration with the cloud and the control session that
// follows it: one TLS connection to the cloud's peer server with the
// built-in client identity, one registration exchange, then a stream
// multiplexer on which the cloud opens streams and this device serves them.
#pragma once

#include <string_view>

#include "app/api/app.h"
#include "lib/base/clock.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::device {

namespace api = app::api;

struct ServerPeerOptions {
  // Bounds the TLS handshake and the registration's write.
  base::Duration write_timeout = std::chrono::seconds(10);
  // Bounds the wait for the registration's answer.
  base::Duration read_timeout = std::chrono::seconds(30);
};

// Registers this device (auth_code: the user's session identifier, or the
// storage's serial; from_user: the user's UUID, or empty) and starts the
// control session. Errors: those of the TLS configuration and of
// App::DialPeer, I/O errors, "data size max", and for a refused
// registration "token error" (StateChanged "tokenerror" published first),
// the device-deleted scope error (StateChanged "devicedeleted" first),
// "multiple progress", "server error" or "server error=<code>"; a server
// key under 56 bytes is refused. Every failure closes the connection.
base::Result<api::ServerPeerPtr> NewServerPeer(api::App& app, std::string_view auth_code, std::string_view device_id,
                                               std::string_view from_user, api::DeviceType device_type,
                                               const ServerPeerOptions& opts = {});

}  // namespace quillora::device
