// Pending devices (tried to connect, not configured) and pending folders
// (offered by a configured device, not shared with it), kept straight in
// the backend: key type 17 and the device ID for a device, key type 16,
// the offering device's number and the folder ID for a folder. Listing
// deletes entries that cannot be read. The database handle offers these.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/keyer.h"
#include "talvorine/lib/db/structs.h"

namespace talvorine::db {

// One folder of a listing: who offered it, with what.
struct PendingFolder {
  std::map<protocol::DeviceID, ObservedFolder> OfferedBy;
  // {"offeredBy":{"<device ID>":{"time":...,"label":...,"receiveEncrypted":...}}}
  std::string MarshalJSON() const;
};

class PendingRecords {
 public:
  PendingRecords(backend::BackendPtr db, Keyer& keyer, base::Clock& clock = base::RealClock())
      : db_(std::move(db)), keyer_(keyer), clock_(clock) {}

  // Seen now (whole seconds); replaces an earlier record of the device.
  base::Status AddOrUpdatePendingDevice(const protocol::DeviceID& device, std::string_view name,
                                        std::string_view address);
  // A failure is logged, not returned.
  void RemovePendingDevice(const protocol::DeviceID& device);
  base::Result<std::map<protocol::DeviceID, ObservedDevice>> PendingDevices();
  base::Status AddOrUpdatePendingFolder(std::string_view folder, const ObservedFolder& of,
                                        const protocol::DeviceID& device);
  void RemovePendingFolderForDevice(std::string_view folder, const protocol::DeviceID& device);
  // Every device's entry of exactly this folder ID.
  void RemovePendingFolder(std::string_view folder);
  base::Result<std::map<std::string, PendingFolder>> PendingFolders();
  // ZeroDeviceID lists the folders of every device.
  base::Result<std::map<std::string, PendingFolder>> PendingFoldersForDevice(const protocol::DeviceID& device);

 private:
  backend::BackendPtr db_;
  Keyer& keyer_;
  base::Clock& clock_;
};

}  // namespace talvorine::db
