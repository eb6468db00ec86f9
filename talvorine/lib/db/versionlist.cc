/*
 * Keeps a file name's version list in order as device records change. Update takes the device out
 * with Pop and puts it back with Insert, which walks the entries from the front, joins an equal
 * version or asks ShouldInsertBefore whether the new record goes ahead of the entry. Only
 * concurrent versions of equal validity cost a read through the getter. The global entry is not
 * stored but found again by FindGlobal, so Update compares copies from before and after.
 */
#include "talvorine/lib/db/versionlist.h"

#include <fmt/format.h>

#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db {

std::optional<std::string_view> FirstDevice(const FileVersion& fv) {
  if (!fv.Devices.empty()) return std::string_view(fv.Devices.front());
  if (!fv.InvalidDevices.empty()) return std::string_view(fv.InvalidDevices.front());
  return std::nullopt;
}

FileVersion NewFileVersion(std::string_view device, const protocol::Vector& version, bool invalid, bool deleted) {
  FileVersion fv;
  fv.Version = version;
  fv.Deleted = deleted;
  if (invalid) {
    fv.InvalidDevices.emplace_back(device);
  } else {
    fv.Devices.emplace_back(device);
  }
  return fv;
}

int FindGlobal(const VersionList& vl) {
  for (size_t i = 0; i < vl.RawVersions.size(); i++) {
    if (!IsInvalid(vl.RawVersions[i])) return static_cast<int>(i);
  }
  return vl.RawVersions.empty() ? -1 : 0;
}

// The pointer leads into the list's vector and is stale after any insert or erase. Copy the entry
// if it is needed beyond that, as Update does.
const FileVersion* GetGlobal(const VersionList& vl) {
  int i = FindGlobal(vl);
  return i < 0 ? nullptr : &vl.RawVersions[static_cast<size_t>(i)];
}

// The first match is enough, since a device appears at most once in a list. index counts within
// Devices or InvalidDevices, whichever invalid says.
DevicePosition FindDevice(const VersionList& vl, std::string_view device) {
  for (size_t i = 0; i < vl.RawVersions.size(); i++) {
    const FileVersion& fv = vl.RawVersions[i];
    for (size_t j = 0; j < fv.Devices.size(); j++) {
      if (fv.Devices[j] == device) return {false, static_cast<int>(i), static_cast<int>(j), true};
    }
    for (size_t j = 0; j < fv.InvalidDevices.size(); j++) {
      if (fv.InvalidDevices[j] == device) return {true, static_cast<int>(i), static_cast<int>(j), true};
    }
  }
  return {};
}

const FileVersion* Get(const VersionList& vl, std::string_view device) {
  DevicePosition p = FindDevice(vl, device);
  return p.found ? &vl.RawVersions[static_cast<size_t>(p.entry)] : nullptr;
}

void PopDeviceAt(std::vector<std::string>& devices, size_t i) { devices.erase(devices.begin() + static_cast<long>(i)); }

void PopVersionAt(VersionList& vl, size_t i) { vl.RawVersions.erase(vl.RawVersions.begin() + static_cast<long>(i)); }

// i may equal the number of entries, which appends. The two erasing helpers above need an i that
// exists.
void InsertAt(VersionList& vl, size_t i, FileVersion fv) {
  vl.RawVersions.insert(vl.RawVersions.begin() + static_cast<long>(i), std::move(fv));
}

PopResult Pop(VersionList& vl, std::string_view device) {
  DevicePosition p = FindDevice(vl, device);
  if (!p.found) return {};
  // Found before anything is removed, while positions still agree with p.entry.
  int global = FindGlobal(vl);
  auto i = static_cast<size_t>(p.entry);
  FileVersion& fv = vl.RawVersions[i];
  if (DeviceCount(fv) == 1) {
    // Built before the erase, which ends the life of what fv refers to.
    PopResult r{std::move(fv), true, p.entry == global};
    PopVersionAt(vl, i);
    return r;
  }
  // A copy taken before the device goes, so removed still lists it.
  PopResult r{fv, true, false};
  PopDeviceAt(p.invalid ? fv.InvalidDevices : fv.Devices, static_cast<size_t>(p.index));
  // Read after the removal: true when the global entry has no valid device left.
  r.global_changed = p.entry == global && fv.Devices.empty();
  return r;
}

// ordering is that of the existing entry's version against the new one, so OrderLesser means the
// new record is newer and goes ahead. An existing entry that is newer keeps its place.
base::Result<bool> ShouldInsertBefore(protocol::Ordering ordering, std::string_view folder,
                                      const FileVersion& existing, const FileIntf& file, FileGetter& getter) {
  switch (ordering) {
    case protocol::OrderLesser:
      return true;
    case protocol::OrderConflictLowerFirst:
    case protocol::OrderConflictHigherFirst: {
      // Between concurrent versions validity decides first, then the
      // conflict rule against the entry's stored record.
      bool ex_invalid = IsInvalid(existing);
      if (ex_invalid != file.IsInvalid()) return ex_invalid;
      auto first = FirstDevice(existing);
      if (!first) return true;
      auto stored = getter.GetFile(folder, *first, file.FileName());
      if (!stored) return base::Fail(stored.error());
      // Without a stored record there is nothing to weigh the new one against, and the entry gives
      // way.
      if (!*stored) return true;
      return WinsConflict(file, FileRef(**stored));
    }
    default:
      return false;
  }
}

// The device must already be out of the list, or it would appear twice.
base::Status Insert(VersionList& vl, std::string_view folder, std::string_view device, const FileIntf& file,
                    FileGetter& getter) {
  const protocol::Vector& v = file.FileVersion();
  for (size_t i = 0; i < vl.RawVersions.size(); i++) {
    FileVersion& fv = vl.RawVersions[i];
    protocol::Ordering o = protocol::Compare(fv.Version, v);
    if (o == protocol::OrderEqual) {
      (file.IsInvalid() ? fv.InvalidDevices : fv.Devices).emplace_back(device);
      return base::Ok();
    }
    auto before = ShouldInsertBefore(o, folder, fv, file, getter);
    if (!before) return base::Fail(before.error());
    if (*before) {
      InsertAt(vl, i, NewFileVersion(device, v, file.IsInvalid(), file.IsDeleted()));
      return base::Ok();
    }
  }
  // No entry gave way, or the list is empty because Pop removed its only entry.
  vl.RawVersions.push_back(NewFileVersion(device, v, file.IsInvalid(), file.IsDeleted()));
  return base::Ok();
}

base::Result<UpdateResult> Update(VersionList& vl, std::string_view folder, std::string_view device,
                                  const FileIntf& file, FileGetter& getter) {
  UpdateResult r;
  if (Empty(vl)) {
    vl.RawVersions.push_back(NewFileVersion(device, file.FileVersion(), file.IsInvalid(), file.IsDeleted()));
    r.global = vl.RawVersions.front();
    r.global_changed = true;
    return r;
  }
  // A copy, because Pop and Insert shift or erase entries. The list is not empty here, so the
  // pointer is not null.
  r.old_global = *GetGlobal(vl);
  r.have_old_global = true;
  PopResult popped = Pop(vl, device);
  r.removed = std::move(popped.removed);
  r.have_removed = popped.found;
  if (auto st = Insert(vl, folder, device, file, getter); !st) return base::Fail(st.error());
  const FileVersion* g = GetGlobal(vl);
  r.global = *g;
  // Only validity and version count. A device joining or leaving an entry that stays global and
  // valid is no change.
  r.global_changed = !(IsInvalid(r.old_global) == IsInvalid(*g) && protocol::Equal(r.old_global.Version, g->Version));
  return r;
}

namespace {

// For an ID that starts with eight bytes 0x0a the text is BIFAUCQ.
std::string ShortIDs(const std::vector<std::string>& devices) {
  std::string s;
  for (size_t i = 0; i < devices.size(); i++) {
    if (i > 0) s += ", ";
    uint64_t id = 0;
    const std::string& d = devices[i];
    // The first 8 bytes as a big-endian number; a shorter ID reads as
    // zero-padded.
    for (size_t k = 0; k < 8; k++) id = (id << 8) | (k < d.size() ? static_cast<uint8_t>(d[k]) : 0);
    s += protocol::ShortIDString(id);
  }
  return s;
}

}  // namespace

std::string String(const VersionList& vl) {
  std::string s = "{";
  for (size_t i = 0; i < vl.RawVersions.size(); i++) {
    const FileVersion& fv = vl.RawVersions[i];
    if (i > 0) s += ", ";
    // Doubled braces print as one, so {{{}}} puts the device IDs in a single pair of braces.
    s += fmt::format("{{Version:{}, Deleted:{}, Devices:{{{}}}, Invalid:{{{}}}}}", protocol::String(fv.Version),
                     fv.Deleted, ShortIDs(fv.Devices), ShortIDs(fv.InvalidDevices));
  }
  return s + "}";
}

}  // namespace talvorine::db
