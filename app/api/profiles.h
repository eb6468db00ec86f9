// Multiplexer profiles of the peer links, shared by the side that makes a
// link (the peer transport) and the side that serves it (the application).
#pragma once

#include "smux/session.h"

namespace quillora::app::api {

// Direct, reverse and UDP peer links: keep-alive every 5 s, dead after 30 s,
// frames of 32 KiB, an 8 MiB session and 4 MiB per-stream receive budget,
// boost 10 s, idle after 30 minutes.
smux::Config PeerLinkConfig();

}  // namespace quillora::app::api
