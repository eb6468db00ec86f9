/*
 * Stores, lists and removes the records of devices and folders waiting for a decision, each as one
 * backend entry whose key comes from the keyer. Adding encodes the record and overwrites the entry
 * under the same key. Listing walks a key prefix, decodes keys and values into a map and deletes
 * what does not decode, so a listing can write to the database. Removal reports no failure to its
 * caller.
 */
#include "talvorine/lib/db/pending.h"

#include "lib/base/json.h"
#include "talvorine/lib/db/log.h"

namespace talvorine::db {

namespace {

// Makes binary keys printable for the log: the byte 0x1f becomes "1f". The loop takes unsigned
// char because a negative char would index before the digit table.
std::string HexKey(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace

std::string PendingFolder::MarshalJSON() const {
  quillora::base::JsonWriter w;
  w.BeginObject().Key("offeredBy").BeginObject();
  // Each record is already JSON text, so it goes in raw; as a string value it would be quoted a
  // second time. With no offers the inner object is empty.
  for (const auto& [dev, of] : OfferedBy) w.Key(dev.String()).Raw(of.MarshalJson());
  w.EndObject().EndObject();
  return w.Take();
}

base::Status PendingRecords::AddOrUpdatePendingDevice(const protocol::DeviceID& device, std::string_view name,
                                                      std::string_view address) {
  std::string key = keyer_.GeneratePendingDeviceKey("", device.View());
  ObservedDevice od;
  od.Time = config::Time::FromTimePoint(std::chrono::floor<std::chrono::seconds>(clock_.Now()),
                                        base::LocalOffset(clock_.Now()));
  od.Name = std::string(name);
  od.Address = std::string(address);
  // Encoding comes before the write, so a record that fails to encode leaves the earlier entry in
  // place.
  auto b = MarshalChecked(od);
  if (!b) return base::Fail(b.error());
  return db_->Put(key, *b);
}

void PendingRecords::RemovePendingDevice(const protocol::DeviceID& device) {
  std::string key = keyer_.GeneratePendingDeviceKey("", device.View());
  if (auto st = db_->Delete(key); !st) Log().Warnf("Failed to remove pending device entry: {}", st.error().Text());
}

base::Result<std::map<protocol::DeviceID, ObservedDevice>> PendingRecords::PendingDevices() {
  auto it = db_->NewPrefixIterator(std::string(1, static_cast<char>(KeyTypePendingDevice)));
  if (!it) return base::Fail(it.error());
  std::map<protocol::DeviceID, ObservedDevice> out;
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    auto dev = keyer_.DeviceFromPendingDeviceKey(key);
    // A bad key and a bad device ID both end up as a failed id, so the one test below covers them,
    // and the value is decoded only when id is good.
    base::Result<protocol::DeviceID> id = dev ? DeviceIDFromStored(*dev) : base::Fail(dev.error());
    ObservedDevice od;
    if (id && od.Unmarshal((*it)->Value())) {
      out[*id] = std::move(od);
      continue;
    }
    Log().Infof("Invalid pending device entry, deleting from database: {}", HexKey(key));
    // If the delete fails, the whole listing fails, including the entries already read.
    if (auto st = db_->Delete(key); !st) return base::Fail(st.error());
  }
  // The loop also ends when the iterator fails, so this check keeps a partial map from passing for
  // a complete one.
  if (auto st = (*it)->Error(); !st) return base::Fail(st.error());
  return out;
}

base::Status PendingRecords::AddOrUpdatePendingFolder(std::string_view folder, const ObservedFolder& of,
                                                      const protocol::DeviceID& device) {
  auto key = keyer_.GeneratePendingFolderKey("", device.View(), folder);
  if (!key) return base::Fail(key.error());
  auto b = MarshalChecked(of);
  if (!b) return base::Fail(b.error());
  return db_->Put(*key, *b);
}

void PendingRecords::RemovePendingFolderForDevice(std::string_view folder, const protocol::DeviceID& device) {
  auto key = keyer_.GeneratePendingFolderKey("", device.View(), folder);
  // Without a key there is nothing to delete; this case is not logged.
  if (!key) return;
  if (auto st = db_->Delete(*key); !st) Log().Warnf("Failed to remove pending folder entry: {}", st.error().Text());
}

void PendingRecords::RemovePendingFolder(std::string_view folder) {
  // In the key the device's number comes before the folder ID, so no prefix selects one folder
  // across devices: the walk covers every pending folder entry.
  auto it = db_->NewPrefixIterator(std::string(1, static_cast<char>(KeyTypePendingFolder)));
  if (!it) {
    Log().Infof("Could not iterate through pending folder entries: {}", it.error().Text());
    return;
  }
  while ((*it)->Next()) {
    std::string_view key = (*it)->Key();
    // Only an exact match of the folder part: a folder ID that begins
    // another one's leaves that one alone.
    auto id = keyer_.FolderFromPendingFolderKey(key);
    // A key that cannot be split is passed over here; the next listing that reaches it deletes it.
    if (!id || *id != folder) continue;
    // A failed delete does not stop the walk, so the other devices' entries are still removed.
    if (auto st = db_->Delete(key); !st) Log().Warnf("Failed to remove pending folder entry: {}", st.error().Text());
  }
}

base::Result<std::map<std::string, PendingFolder>> PendingRecords::PendingFolders() {
  return PendingFoldersForDevice(protocol::ZeroDeviceID());
}

base::Result<std::map<std::string, PendingFolder>> PendingRecords::PendingFoldersForDevice(
    const protocol::DeviceID& device) {
  std::string prefix(1, static_cast<char>(KeyTypePendingFolder));
  if (device != protocol::ZeroDeviceID()) {
    // With an empty folder ID the key ends after the device's number, which makes it the prefix of
    // all that device's entries.
    auto k = keyer_.GeneratePendingFolderKey("", device.View(), "");
    if (!k) return base::Fail(k.error());
    prefix = std::move(*k);
  }
  auto it = db_->NewPrefixIterator(prefix);
  if (!it) return base::Fail(it.error());
  std::map<std::string, PendingFolder> out;
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    auto dev = keyer_.DeviceFromPendingFolderKey(key);
    base::Result<protocol::DeviceID> id = dev ? DeviceIDFromStored(*dev) : base::Fail(ErrShortKey());
    auto folder = keyer_.FolderFromPendingFolderKey(key);
    ObservedFolder of;
    // An empty folder ID counts as unreadable too, and its entry is deleted like the others.
    if (id && folder && !folder->empty() && of.Unmarshal((*it)->Value())) {
      // The first offer of a folder creates its element and later ones join it: two devices
      // offering "x" give one folder with two entries in OfferedBy.
      out[std::string(*folder)].OfferedBy[*id] = std::move(of);
      continue;
    }
    Log().Infof("Invalid pending folder entry, deleting from database: {}", HexKey(key));
    if (auto st = db_->Delete(key); !st) return base::Fail(st.error());
  }
  if (auto st = (*it)->Error(); !st) return base::Fail(st.error());
  return out;
}

}  // namespace talvorine::db
