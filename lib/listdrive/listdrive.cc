/*
 * Turns the property lists printed by diskutil into disks, partitions and a short list of drives
 * with sizes. The text goes through DecodePlist into a PValue tree, from which DecodeNode and
 * DiskInfo fill plain records; LoadInfo joins the disk list with a further info query for each
 * disk and each mounted partition. ReadRootFs then keeps the mount points that the settings admit,
 * and ReadRootDrivesFrom measures and names them. Errors travel upwards as far as ReadRootFs,
 * which logs them and gives an empty list, so callers above it still get a bare root entry. These
 * functions work on the Settings passed in, not on the process-wide ones, and fill its empty hooks
 * themselves.
 */
#include "lib/listdrive/listdrive.h"

#include <pugixml.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "lib/base/quote.h"
#include "platform/diskutil/diskutil.h"

namespace quillora::listdrive {

using base::Fail;
using base::Result;

namespace {

// ---- property lists

struct PValue {
  // kind tells which of the members below holds the value; the others keep their defaults. Data
  // and date elements become kOther with their raw text, and a real also stays text, unparsed.
  enum Kind { kNone, kString, kInteger, kBool, kReal, kArray, kDict, kOther } kind = kNone;
  std::string text;
  int64_t integer = 0;
  bool boolean = false;
  struct Field;
  std::vector<PValue> items;  // array
  std::vector<Field> fields;  // dict, in the document's order
  const PValue* Get(std::string_view key) const;
};

// A pair would need PValue complete where PValue is still being defined.
struct PValue::Field {
  std::string key;
  PValue value;
};

// The first match wins when a dict repeats a key. The pointer leads into this value's own fields,
// so it dies with the tree or when the tree is assigned over.
const PValue* PValue::Get(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// Used in error texts only; kOther and kNone both read as "value".
const char* KindName(PValue::Kind k) {
  switch (k) {
    case PValue::kString: return "string";
    case PValue::kInteger: return "integer";
    case PValue::kBool: return "boolean";
    case PValue::kReal: return "real";
    case PValue::kArray: return "array";
    case PValue::kDict: return "dict";
    default: return "value";
  }
}

// Works recursively, one call for each element, and the first bad element fails the whole
// document. The limit bounds the recursion on the stack: the top value has depth 0, so depth 64
// still decodes and 65 fails.
Result<PValue> DecodeValue(const pugi::xml_node& n, int depth) {
  if (depth > 64) return Fail("plist: nested too deeply");
  PValue v;
  std::string_view name = n.name();
  if (name == "string" || name == "data" || name == "date") {
    v.kind = name == "string" ? PValue::kString : PValue::kOther;
    v.text = n.child_value();
  } else if (name == "integer") {
    v.kind = PValue::kInteger;
    std::string t = n.child_value();
    char* end = nullptr;
    errno = 0;
    v.integer = std::strtoll(t.c_str(), &end, 10);
    // All three tests are needed: an empty element parses as 0 without an error, "12a" stops at
    // the "a", and a number beyond 64 bits is clamped and shows only in errno, which is why errno
    // is cleared first.
    if (t.empty() || *end != '\0' || errno != 0) return Fail("plist: invalid integer " + base::Quote(t));
  } else if (name == "real") {
    v.kind = PValue::kReal;
    v.text = n.child_value();
  } else if (name == "true" || name == "false") {
    v.kind = PValue::kBool;
    v.boolean = name == "true";
  } else if (name == "array") {
    v.kind = PValue::kArray;
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      auto item = DecodeValue(c, depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
    }
  } else if (name == "dict") {
    v.kind = PValue::kDict;
    // Keys and values are siblings, so each round takes two elements: the key at c, then the next
    // element as its value.
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (std::string_view(c.name()) != "key") return Fail("plist: dict entry without key");
      std::string key = c.child_value();
      auto val = c.next_sibling();
      while (val && val.type() != pugi::node_element) val = val.next_sibling();
      if (!val) return Fail("plist: key " + base::Quote(key) + " without value");
      auto item = DecodeValue(val, depth + 1);
      if (!item) return item;
      v.fields.push_back({std::move(key), std::move(*item)});
      // Continues from the value, so that the loop's own step lands on the next key; otherwise the
      // value would be taken for a key and refused.
      c = val;
    }
  } else {
    return Fail("plist: unknown element " + base::Quote(name));
  }
  return v;
}

Result<PValue> DecodePlist(const std::string& text) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size());
  if (!res) return Fail(std::string("plist: invalid XML: ") + res.description());
  auto root = doc.child("plist");
  if (!root) return Fail("plist: no plist element");
  auto top = root.first_child();
  while (top && top.type() != pugi::node_element) top = top.next_sibling();
  if (!top) return Fail("plist: empty");
  return DecodeValue(top, 0);
}

// Field readers: an absent key leaves the default; a key of another kind
// fails as the decoding of a typed record would.
base::Status TypeError(std::string_view key, const PValue& v, std::string_view want) {
  return Fail(std::string("plist: cannot decode ") + KindName(v.kind) + " into " + std::string(want) + " field " +
              std::string(key));
}
// No kind is converted to another: a date under a text key is an error although its text was kept.
// On failure out is left as it was. Int and Bool below follow the same rule.
base::Status Str(const PValue& d, std::string_view key, std::string& out) {
  const PValue* v = d.Get(key);
  if (!v) return {};
  if (v->kind != PValue::kString) return TypeError(key, *v, "text");
  out = v->text;
  return {};
}
base::Status Int(const PValue& d, std::string_view key, int64_t& out) {
  const PValue* v = d.Get(key);
  if (!v) return {};
  if (v->kind != PValue::kInteger) return TypeError(key, *v, "integer");
  out = v->integer;
  return {};
}
base::Status Bool(const PValue& d, std::string_view key, bool& out) {
  const PValue* v = d.Get(key);
  if (!v) return {};
  if (v->kind != PValue::kBool) return TypeError(key, *v, "boolean");
  out = v->boolean;
  return {};
}

// One record serves for whole disks and for the partitions and volumes inside them, as the entries
// are read by the same keys.
struct Node {
  std::string Content, DeviceIdentifier, DiskUUID, VolumeName, VolumeUUID, MountPoint;
  int64_t Size = 0;
  std::vector<Node> Partitions, APFSVolumes;
};

Result<Node> DecodeNode(const PValue& d, int depth) {
  if (d.kind != PValue::kDict) return Fail(std::string("plist: cannot decode ") + KindName(d.kind) + " into a disk");
  Node n;
  // All the reads run before the loop looks at the first result, so with several bad fields the
  // first in this order is the one reported.
  for (auto st : {Str(d, "Content", n.Content), Str(d, "DeviceIdentifier", n.DeviceIdentifier),
                  Str(d, "DiskUUID", n.DiskUUID), Str(d, "VolumeName", n.VolumeName),
                  Str(d, "VolumeUUID", n.VolumeUUID), Str(d, "MountPoint", n.MountPoint), Int(d, "Size", n.Size)}) {
    if (!st) return Fail(st.error());
  }
  for (auto [key, out] : {std::pair{"Partitions", &n.Partitions}, std::pair{"APFSVolumes", &n.APFSVolumes}}) {
    const PValue* v = d.Get(key);
    if (!v) continue;
    if (v->kind != PValue::kArray) return Fail(TypeError(key, *v, "list").error());
    for (const auto& item : v->items) {
      auto child = DecodeNode(item, depth + 1);
      if (!child) return child;
      out->push_back(std::move(*child));
    }
  }
  return n;
}

struct InfoPlist {
  int64_t DeviceBlockSize = 0;
  std::string DeviceTreePath;
  bool Removable = false, SolidState = false, WritableVolume = false;
};

// Decoding errors are gathered in p, so that one place at the end adds the context. A list without
// AllDisksAndPartitions is no error and gives no disks.
Result<std::vector<Node>> DiskList(const Settings& s) {
  auto out = s.diskutil({"list", "-plist"});
  if (!out) {
    base::Error e = base::Wrap("diskutil list failed", out.error());
    std::fprintf(stderr, "%s\n", e.what());
    return Fail(e);
  }
  auto p = DecodePlist(*out);
  std::vector<Node> nodes;
  if (p && p->kind != PValue::kDict) p = Fail("plist: cannot decode " + std::string(KindName(p->kind)) + " into the disk list");
  if (p) {
    if (const PValue* all = p->Get("AllDisksAndPartitions")) {
      if (all->kind != PValue::kArray) {
        p = Fail(TypeError("AllDisksAndPartitions", *all, "list").error());
      } else {
        for (const auto& item : all->items) {
          auto n = DecodeNode(item, 0);
          if (!n) {
            // Assigning p destroys the tree that all points into, so the loop has to end here
            // before it reads another item.
            p = Fail(n.error());
            break;
          }
          nodes.push_back(std::move(*n));
        }
      }
    }
  }
  if (!p) return Fail(base::Wrap("diskutil list plist unmarshal failed", p.error()));
  return nodes;
}

// Keys missing from the answer keep the defaults of InfoPlist: a volume without WritableVolume
// counts as not writable, and LoadInfo then marks it read-only.
Result<InfoPlist> DiskInfo(const Settings& s, const std::string& id) {
  auto out = s.diskutil({"info", "-plist", id});
  if (!out) return Fail(base::Wrap("diskutil info for " + base::Quote(id) + " failed", out.error()));
  auto p = DecodePlist(*out);
  InfoPlist info;
  if (p && p->kind != PValue::kDict) p = Fail("plist: cannot decode " + std::string(KindName(p->kind)) + " into disk information");
  if (p) {
    // The reads are finished when the loop starts, and info holds copies, so replacing p inside
    // the loop leaves nothing pointing into the old tree.
    for (auto st : {Int(*p, "DeviceBlockSize", info.DeviceBlockSize), Str(*p, "DeviceTreePath", info.DeviceTreePath),
                    Bool(*p, "Removable", info.Removable), Bool(*p, "SolidState", info.SolidState),
                    Bool(*p, "WritableVolume", info.WritableVolume)}) {
      if (!st) {
        p = Fail(st.error());
        break;
      }
    }
  }
  if (!p) return Fail(base::Wrap("diskutil info plist unmarshal for " + base::Quote(id) + " failed", p.error()));
  return info;
}

std::string Q(int64_t v) { return base::Quote(std::to_string(v)); }

std::mutex settings_mu;
Settings& MutableSettings() {
  // Never deleted, so it remains usable by code that runs while the process exits.
  static Settings* s = new Settings;  // process-wide, set at start
  return *s;
}

// Replaces only the hooks that are empty, so filling settings twice changes nothing;
// ReadRootDrivesFrom relies on this when it hands its filled copy on to be filled again in
// LoadInfo.
Settings Filled(const Settings& in) {
  Settings s = in;
  if (!s.diskutil) s.diskutil = [](const std::vector<std::string>& a) { return platform::diskutil::Run(a); };
  if (!s.usage) {
    s.usage = [](const std::string& p) {
      FileSystemUsage u;
      // A failed measurement becomes all zeros, which ReadRootDrivesFrom drops, since a total of 0
      // is never above its minimum.
      if (auto st = u.Get(p); !st) return FileSystemUsage{};
      return u;
    };
  }
  if (!s.home) {
    s.home = [] {
      // An empty HOME counts as unset and falls through to the user database. If that has no
      // answer either, the empty result makes RootDrivesWithHome add no entry.
      if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
      return std::string();
    };
  }
  return s;
}

bool Listed(const std::string& mp, const Settings& s) {
  if (mp == "/") return true;
  for (const auto& place : s.volume_places) {
    // Compares plain text, so a place "/Volumes/" admits "/Volumes/usb". Empty places are passed
    // over because every path starts with an empty string, and one such entry would admit
    // everything.
    if (!place.empty() && mp.starts_with(place)) return true;
  }
  return false;
}

}  // namespace

const Settings& CurrentSettings() {
  std::lock_guard g(settings_mu);
  return MutableSettings();
}

void SetSettings(Settings s) {
  std::lock_guard g(settings_mu);
  MutableSettings() = std::move(s);
}

// Clears the old figures first, so a failure leaves zeros and not the numbers of an earlier path.
base::Status FileSystemUsage::Get(const std::string& path) {
  *this = FileSystemUsage{};
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return Fail(base::ErrnoError("statvfs", errno));
  // Sizes come out in units of 1024 bytes, by way of 512-byte sectors: with 4096-byte fragments
  // per is 8, and 1000 blocks give 1000 * 8 / 2 = 4000.
  uint64_t per = st.f_frsize / 512;
  Total = st.f_blocks * per / 2;
  Free = st.f_bfree * per / 2;
  // Avail leaves out blocks reserved for privileged users, so it can be below Free, and Used plus
  // Avail can be below Total.
  Avail = st.f_bavail * per / 2;
  Used = Total - Free;
  Files = st.f_files;
  FreeFiles = st.f_ffree;
  return {};
}

// All or nothing: one failed query or negative size discards the disks already gathered. Sizes in
// the result are bytes, unlike those of FileSystemUsage.
Result<Info> LoadInfo(const Settings& in) {
  Settings s = Filled(in);
  auto nodes = DiskList(s);
  if (!nodes) return Fail(nodes.error());
  Info info;
  for (const auto& n : *nodes) {
    // Must come before the cast to unsigned below, which would turn -1 into 18446744073709551615.
    if (n.Size < 0) return Fail("invalid size " + Q(n.Size) + " of disk " + base::Quote(n.DeviceIdentifier));
    auto di = DiskInfo(s, n.DeviceIdentifier);
    if (!di) return Fail(di.error());
    if (di->DeviceBlockSize < 0) {
      return Fail("invalid block size " + Q(di->DeviceBlockSize) + " of disk " + base::Quote(n.DeviceIdentifier));
    }
    auto d = std::make_shared<Disk>();
    d->Name = n.DeviceIdentifier;
    d->SizeBytes = static_cast<uint64_t>(n.Size);
    d->PhysicalBlockSizeBytes = static_cast<uint64_t>(di->DeviceBlockSize);
    d->DriveType = di->SolidState ? 4 : 1;
    d->StorageController = di->DeviceTreePath.ends_with("IONVMeController") ? 3 : 2;
    d->IsRemovable = di->Removable;
    // Only the direct children of a disk are looked at; anything nested deeper in the tree is not
    // listed.
    for (const auto* list : {&n.Partitions, &n.APFSVolumes}) {
      for (const auto& pn : *list) {
        // Unmounted entries are dropped before their size is checked and before diskutil is run
        // for them, so they cannot fail the load.
        if (pn.MountPoint.empty()) continue;
        if (pn.Size < 0) return Fail("invalid size " + Q(pn.Size) + " of partition " + base::Quote(pn.DeviceIdentifier));
        auto pi = DiskInfo(s, pn.DeviceIdentifier);
        if (!pi) return Fail(pi.error());
        auto p = std::make_shared<Partition>();
        // A plain pointer that does not keep the disk alive: a partition held on its own must not
        // use it after the disk is gone.
        p->ParentDisk = d.get();
        p->Name = pn.DeviceIdentifier;
        p->Label = pn.VolumeName;
        p->MountPoint = pn.MountPoint;
        p->SizeBytes = static_cast<uint64_t>(pn.Size);
        // Comparing the addresses tells which of the two lists is being walked; APFS volumes get a
        // fixed type in place of their Content.
        p->Type = list == &n.APFSVolumes ? "APFS Volume" : pn.Content;
        p->IsReadOnly = !pi->WritableVolume;
        p->UUID = pn.VolumeUUID;
        d->Partitions.push_back(p);
      }
    }
    info.TotalSizeBytes += d->SizeBytes;
    info.Disks.push_back(d);
    // Shares the same partition objects with the disk's own list, so a change through one list
    // shows in the other.
    for (const auto& p : d->Partitions) info.Partitions.push_back(p);
  }
  return info;
}

// A failure is printed and then looks to the caller just like a machine without drives.
std::vector<FileSystem> ReadRootFs(const Settings& s) {
  auto info = LoadInfo(s);
  if (!info) {
    std::fprintf(stderr, "load rootfs err=%s\n", info.error().what());
    return {};
  }
  std::vector<FileSystem> out;
  for (const auto& d : info->Disks) {
    for (const auto& p : d->Partitions) {
      if (!Listed(p->MountPoint, s)) continue;
      FileSystem f;
      f.DirName = p->MountPoint;
      f.DevName = "/dev/" + p->Name;
      f.SysTypeName = p->Type;
      out.push_back(std::move(f));
    }
  }
  return out;
}

Result<std::vector<DrivePath>> ReadRootDrivesFrom(uint64_t min_size, const Settings& in) {
  Settings s = Filled(in);
  std::vector<DrivePath> out;
  bool has_root = false;
  for (const auto& f : ReadRootFs(s)) {
    struct stat st;
    // lstat does not follow links, so a mount point that is now a symbolic link, a file or missing
    // is left out.
    if (lstat(f.DirName.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    FileSystemUsage u = s.usage(f.DirName);
    // min_size is in the unit of the usage hook, which is 1024 bytes for the default one. A drive
    // of exactly min_size is dropped too.
    if (u.Total <= min_size) continue;
    std::string name = std::filesystem::path(f.DirName).filename().string();
    if (f.DirName == "/") name = "root";
    // A trailing slash leaves the last component empty: for "/Volumes/USB/" the parent path is
    // "/Volumes/USB", which gives "USB".
    if (name.empty()) name = std::filesystem::path(f.DirName).parent_path().filename().string();
    if (name.empty() || name == ".") name = "curr";
    if (f.DirName == "/") has_root = true;
    out.push_back(DrivePath{name, f.DirName, f.DevName, f.SysTypeName, u.Total, u.Used});
  }
  // The root is listed even when it was not found, could not be measured or was too small. This
  // entry has no device and zero sizes, and comes last.
  if (!has_root) out.push_back(DrivePath{"root", "/", "", "", 0, 0});
  return out;
}

Result<std::vector<DrivePath>> ReadRootDrives(const Settings& s) { return ReadRootDrivesFrom(kMinDriveSize, s); }

Result<std::vector<DrivePath>> RootDrivesWithHome(const Settings& in) {
  Settings s = Filled(in);
  auto out = ReadRootDrives(s);
  if (!out) return out;
  // Added without device or sizes, even if the folder lies on a drive already in the list.
  if (std::string home = s.home(); !home.empty()) out->push_back(DrivePath{"home", home, "", "", 0, 0});
  return out;
}

// Sums in the unit of the usage hook. It starts from ReadRootDrives, so drives under the minimum
// size and the home entry do not count.
std::pair<uint64_t, uint64_t> CalcDiskUsage(const Settings& s) {
  uint64_t total = 0, used = 0;
  std::set<std::string> seen;
  auto drives = ReadRootDrives(s);
  if (!drives) return {0, 0};
  for (const auto& d : *drives) {
    // A device mounted at two places counts once, with the figures of its first entry. Entries
    // without a device skip this test; the only one here is the bare root, which adds 0.
    if (!d.Device.empty() && !seen.insert(d.Device).second) continue;
    total += d.Size;
    used += d.Used;
  }
  return {total, used};
}

}  // namespace quillora::listdrive
