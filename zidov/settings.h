// The deployment settings of the folder-sync hosting, with defaults of our
// own: the one global announce server every engine instance uses, and how
// long an engine that stopped with an error waits before it is made again,
// and how many missing-folder notices are remembered.
#pragma once

#include <string>

#include "lib/base/clock.h"

namespace quillora::zidov {

struct Settings {
  // HTTPS on port 8443; the host is the deployment's.
  std::string announce_server =
      "https://discovery.quillora.invalid:8443/?id=XAZSY6K-7PQ5K5P-MMMUQZD-LUETLRV-ARBD6IT-HNI3LEV-DH5HN6L-3ZMH6AD";
  // An engine that stopped with an error (status 1) is made again at the
  // first use after this long.
  base::Duration retry_after_error = std::chrono::seconds(60);
  // The (folder, peer device) pairs kept of the peers' offers of folders
  // this device lacks; further offers are dropped until a load covers some.
  size_t max_pending_folders = 10000;
};

Settings GetSettings();
void SetSettings(Settings s);

}  // namespace quillora::zidov
