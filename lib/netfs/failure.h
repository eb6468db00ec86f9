// The test for network failures: whether an error means that the far end
// could not be reached or the link broke, so that the work is worth trying
// again later (copies, backups, thumbnail fetches).
#pragma once

#include <optional>

#include "lib/base/error.h"

namespace quillora::netfs {

// True when the innermost cause of err is the lazy creator's "not ready"
// error, or its text contains "network error", "broken pipe", "timeout",
// "can't assign requested address", "network is unreachable" or
// "connection reset by peer", in any ASCII case (the system's texts are
// capitalised). Only the innermost error's text counts.
bool IsNetworkFailed(const base::Error& err);
// False for no error.
bool IsNetworkFailed(const std::optional<base::Error>& err);

}  // namespace quillora::netfs
