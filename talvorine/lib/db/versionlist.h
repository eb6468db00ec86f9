// Global version lists: for every file name of a folder, which devices hold
// which version, ordered so that the entry that wins among all devices
// comes first. The first entry that a device holds as a valid record is the
// global version; when every entry is invalid the first entry is, and it is
// itself invalid. A device appears at most once in a list, and an entry
// whose last device leaves is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/db/fileintf.h"
#include "talvorine/lib/db/structs.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db {

// The one read that ordering needs: a device's stored record of a name
// (nullopt when there is none). Read transactions offer it.
class FileGetter {
 public:
  virtual ~FileGetter() = default;
  virtual base::Result<std::optional<protocol::FileInfo>> GetFile(std::string_view folder, std::string_view device,
                                                                  std::string_view name) = 0;
};

// ---- FileVersion ----

// An entry only invalid devices hold.
inline bool IsInvalid(const FileVersion& fv) { return fv.Devices.empty(); }
inline size_t DeviceCount(const FileVersion& fv) { return fv.Devices.size() + fv.InvalidDevices.size(); }
// The first valid device, else the first invalid one; nullopt when none.
std::optional<std::string_view> FirstDevice(const FileVersion& fv);
// An entry whose only member is device: in InvalidDevices when invalid.
FileVersion NewFileVersion(std::string_view device, const protocol::Vector& version, bool invalid, bool deleted);

// ---- VersionList ----

inline bool Empty(const VersionList& vl) { return vl.RawVersions.empty(); }
// Position of the global entry; -1 for an empty list.
int FindGlobal(const VersionList& vl);
// The global entry; null only for an empty list.
const FileVersion* GetGlobal(const VersionList& vl);

struct DevicePosition {
  bool invalid = false;  // in InvalidDevices
  int entry = -1;        // position of the entry
  int index = -1;        // position in that entry's device list
  bool found = false;
};
DevicePosition FindDevice(const VersionList& vl, std::string_view device);
// The entry that holds device, in either list; null when none does.
const FileVersion* Get(const VersionList& vl, std::string_view device);

struct PopResult {
  FileVersion removed;  // the entry that held the device, as it was before
  bool found = false;
  bool global_changed = false;
};
// Removes device from the list.
PopResult Pop(VersionList& vl, std::string_view device);

struct UpdateResult {
  FileVersion global;      // the new global entry
  FileVersion old_global;  // a copy of the global entry before (empty when the list was empty)
  FileVersion removed;     // the entry that held the device before
  bool have_old_global = false;
  bool have_removed = false;
  bool global_changed = false;
};
// Puts device's new record into the list at the place the ordering rule
// gives, after taking the device out. The ordering of concurrent versions
// of equal validity reads the stored record of the entry's first device
// through getter; its error ends the update (the list may then have lost
// the device: the caller drops it).
base::Result<UpdateResult> Update(VersionList& vl, std::string_view folder, std::string_view device,
                                  const FileIntf& file, FileGetter& getter);

// The steps of Update, for the tests and the maintenance code.
base::Status Insert(VersionList& vl, std::string_view folder, std::string_view device, const FileIntf& file,
                    FileGetter& getter);
base::Result<bool> ShouldInsertBefore(protocol::Ordering ordering, std::string_view folder,
                                      const FileVersion& existing, const FileIntf& file, FileGetter& getter);
void InsertAt(VersionList& vl, size_t i, FileVersion fv);
void PopVersionAt(VersionList& vl, size_t i);
void PopDeviceAt(std::vector<std::string>& devices, size_t i);

// "{{Version:..., Deleted:..., Devices:{short IDs}, Invalid:{short IDs}}, ...}".
std::string String(const VersionList& vl);

}  // namespace talvorine::db
