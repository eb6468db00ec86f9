// Multiplexer profiles of the peer links, shared by the side that makes a
// link (the peer transport) and the side that serves it (the application),
// and of the cloud's control session (the device and the test cloud).
#pragma once

#include "smux/session.h"

namespace quillora::app::api {

// Direct, reverse and UDP peer links: keep-alive every 5 s, dead after 30 s,
// frames of 32 KiB, an 8 MiB session and 4 MiB per-stream receive budget,
// boost 10 s, idle after 30 minutes.
smux::Config PeerLinkConfig();

// The cloud's control session, which user sessions share with another idle
// time-out: keep-alive every 10 s, dead after 60 s, frames of 32 KiB, a
// 2 MiB session and 1 MiB per-stream receive budget, boost 10 s, no idle
// time-out.
smux::Config ControlSessionConfig();

}  // namespace quillora::app::api
