/*
 * Fills a new multiplexer configuration on every call and returns it by value, so callers can
 * adjust their own copy.
 */
#include "app/api/profiles.h"

namespace quillora::app::api {

using namespace std::chrono_literals;

smux::Config PeerLinkConfig() {
  smux::Config c;
  c.KeepAliveInterval = 5s;
  c.KeepAliveTimeout = 30s;
  c.MaxFrameSize = 32768;
  // Twice MaxStreamBuffer, so one stream at its limit takes half the session's budget, 4194304 of
  // 8388608 bytes.
  c.MaxReceiveBuffer = 8388608;
  c.EnableStreamBuffer = true;
  c.MaxStreamBuffer = 4194304;
  c.BoostTimeout = 10s;
  c.MaxIdleTimeout = 30min;
  return c;
}

smux::Config ControlSessionConfig() {
  smux::Config c;
  c.KeepAliveInterval = 10s;
  c.KeepAliveTimeout = 60s;
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = 2097152;
  c.EnableStreamBuffer = true;
  c.MaxStreamBuffer = 1048576;
  c.BoostTimeout = 10s;
  c.MaxIdleTimeout = base::Duration::zero();
  return c;
}

}  // namespace quillora::app::api
