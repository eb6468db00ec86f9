// What the manual operations of the folder types (the send-only override,
// the receive-only and receive-encrypted reverts) share: they show
// "scanning" while they work, record what they change as a scan would, and
// a revert scans the paths it touched once it is over.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/model/folder.h"

namespace talvorine::model {

// Shows "scanning" from its making until it goes out of scope, then "idle".
class scanningWhileAlive {
 public:
  explicit scanningWhileAlive(folder& f) : f_(f) { f_.setState(FolderScanning); }
  ~scanningWhileAlive() { f_.setState(FolderIdle); }
  scanningWhileAlive(const scanningWhileAlive&) = delete;
  scanningWhileAlive& operator=(const scanningWhileAlive&) = delete;

 private:
  folder& f_;
};

// A batch whose flush records the local records the way a scan does.
inline db::FileInfoBatch scanningBatch(folder& f) {
  return db::FileInfoBatch([&f](const std::vector<protocol::FileInfo>& fs) {
    f.updateLocalsFromScanning(fs);
    return base::Ok();
  });
}

// Runs `work` inside the folder's loop and, right after it in the same
// turn, scans the paths it left in `scans`; returns once both ran or the
// runner ended.
inline void doInSyncThenScan(folder& f, const std::function<base::Status()>& work, std::vector<std::string>& scans) {
  (void)f.doInSync([&] {
    auto st = work();
    auto paths = std::exchange(scans, {});
    if (!paths.empty()) (void)f.scanSubdirs(std::move(paths));
    return st;
  });
}

}  // namespace talvorine::model
