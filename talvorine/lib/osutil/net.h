// Network helpers of the engine: local networks and TCP connection time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace talvorine::osutil {

namespace base = quillora::base;

// The IP networks of all local interfaces, as "address/prefix-length".
base::Result<std::vector<std::string>> GetLans();

struct Ping {
  base::Duration elapsed{};
  std::optional<base::Error> err;  // the dial's failure; the time is kept either way
};
// Time to open (and at once close) a TCP connection to host:port; gives up
// after 1 second or at the context's deadline, whichever comes first.
Ping TCPPing(const base::ContextPtr& ctx, const std::string& address, base::Clock& clock = base::RealClock());
// TCPPing of the URL's host and port as written.
Ping GetLatencyForURL(const base::ContextPtr& ctx, const std::string& url);

}  // namespace talvorine::osutil
