// The receive-encrypted folder: it stores the encrypted data of peers that
// do not trust this device, and never announces what appeared here on its
// own. Revert deletes every such item.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talvorine/lib/model/folder_sendrecv.h"

namespace talvorine::model {

class receiveEncryptedFolder final : public sendReceiveFolder {
 public:
  using sendReceiveFolder::sendReceiveFolder;
  // Runs inside the loop; returns once it ran or the runner ended.
  void Revert() override;
  base::Status revert();

 private:
  void revertHandleDirs(std::vector<std::string> dirs, db::Snapshot& snap);
  std::vector<std::string> revertScans_;  // only the loop task
};

void registerReceiveEncryptedFolder();

}  // namespace talvorine::model
