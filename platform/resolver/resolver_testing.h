// A stand-in resolvectl for tests: it records every call (one line each in
// "<path>.calls") and keeps the link's routing domain in `state`, so that
// "resolvectl domain <dev>" lists what an earlier call set, as
// systemd-resolved would; "revert" forgets it; "flush-caches" fails while
// the file `state` + ".noflush" exists.
#pragma once

#include <string>

#include "platform/service/service_testing.h"

namespace quillora::platform::resolver::testing {

inline void WriteResolvectlStandIn(const std::string& path, const std::string& state) {
  service::testing::WriteRecorder(
      path, "case \"$1\" in\n"
            "domain) if [ $# -ge 3 ]; then echo \"$3\" > \"" + state + "\"; else echo \"Link 9 ($2): $(cat \"" + state +
                "\" 2>/dev/null)\"; fi ;;\n"
                "revert) rm -f \"" + state + "\" ;;\n"
                "flush-caches) [ -e \"" + state + ".noflush\" ] && { echo 'Failed to flush caches' >&2; exit 1; } ;;\n"
                "esac\nexit 0\n");
}

}  // namespace quillora::platform::resolver::testing
