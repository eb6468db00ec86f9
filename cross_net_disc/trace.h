// The trace hook: the hops towards an address on the internet, from a
// function a platform installs. None is installed on this platform, so
// TracePath answers an empty list and HasTrace false.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"

namespace quillora::cross_net_disc {

struct TraceItem {
  int TTL = 0;
  std::string Host;
  bool operator==(const TraceItem&) const = default;
};

using TraceFunc =
    std::function<std::vector<TraceItem>(const base::ContextPtr& ctx, std::string_view target, int max_ttl)>;

// Installs the process-wide trace function (an empty one removes it).
void SetTraceFunc(TraceFunc fn);
// The installed function's list, or an empty one. Never fails.
std::vector<TraceItem> TracePath(const base::ContextPtr& ctx, std::string_view target, int max_ttl);
bool HasTrace();

// The trace target: a public DNS resolver's IPv4 address (a setting; by
// default "1.1.1.1").
std::string TraceTarget();
void SetTraceTarget(std::string target);

}  // namespace quillora::cross_net_disc
