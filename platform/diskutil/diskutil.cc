/*
 * Builds property-list XML from sysfs files and the mount table, reading everything afresh on each
 * Run and keeping nothing between calls. Load makes two passes: block devices with their
 * partitions first, then mounts whose device number the first pass did not see. The two sources
 * are joined on the "major:minor" text, which sysfs and Dev write alike. List and Info only render
 * the loaded disks through Plist, apart from the free space that Info asks of StatOf. Absent or
 * unparsable sysfs values become defaults instead of errors, so a failed result comes from
 * unsupported arguments or an unknown identifier.
 */
#include "platform/diskutil/diskutil.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quillora::platform::diskutil {
namespace {

// A file that can't be opened reads as an empty string, which ReadInt turns into its default. The
// trailing newline of sysfs files has to go because Load uses the text of "dev" as a lookup key.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Text that is not a number, or is out of range, makes stoll throw and gives dflt; digits followed
// by other text still yield the leading number.
int64_t ReadInt(const std::string& path, int64_t dflt) {
  std::string s = ReadText(path);
  if (s.empty()) return dflt;
  try {
    return std::stoll(s);
  } catch (...) {
    return dflt;
  }
}

// "\040" and the like of the mount table.
std::string Unoctal(std::string_view s) {
  std::string out;
  // A single pass, so a decoded backslash does not start a new escape: "\134040" becomes a
  // backslash followed by "040".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this is 0*64 + 4*8 + 0 = 32, a space.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// File systems that hold no user data.
bool Pseudo(const std::string& t) {
  // Checked only for mounts that lie on no listed block device. tmpfs is left out of the set on
  // purpose of the listing: such a mount gets a disk of its own.
  static const std::set<std::string> kinds = {
      "proc",   "sysfs",     "cgroup",      "cgroup2", "devpts",  "mqueue",     "debugfs",  "tracefs",
      "securityfs", "pstore", "bpf",        "configfs", "fusectl", "hugetlbfs", "autofs",   "binfmt_misc",
      "nsfs",   "devtmpfs",  "efivarfs",    "selinuxfs", "rpc_pipefs", "ramfs",  "squashfs"};
  return kinds.count(t) > 0;
}

// A volume that is not mounted keeps mount_point and fs_type empty; the renderers test mount_point
// to tell the two cases apart.
struct Volume {
  std::string id;
  int64_t size = 0;
  std::string mount_point;
  std::string fs_type;
  bool read_only = false;
};

struct Disk {
  std::string id;
  int64_t size = 0;
  bool removable = false;
  bool solid_state = false;
  int64_t block_size = 512;
  std::string content;
  std::vector<Volume> volumes;
};

std::string Dev(int major, int minor) { return std::to_string(major) + ":" + std::to_string(minor); }

// Gives zeros for an unmounted volume and for a failed query, so callers can't tell these from an
// empty file system. A statfs function in src takes the place of the system call.
FsStat StatOf(const Sources& src, const std::string& mp) {
  if (mp.empty()) return {};
  if (src.statfs) {
    auto r = src.statfs(mp);
    return r ? *r : FsStat{};
  }
  struct statvfs st;
  if (statvfs(mp.c_str(), &st) != 0) return {};
  // Block counts are in units of f_frsize. The cast comes before the multiplication so that the
  // product is computed in 64 bits even where the counts are narrower.
  return FsStat{static_cast<uint64_t>(st.f_blocks) * st.f_frsize, static_cast<uint64_t>(st.f_bfree) * st.f_frsize};
}

std::vector<Disk> Load(const Sources& src) {
  std::vector<Mount> mounts = ParseMountInfo(ReadText(src.mountinfo) + "\n");
  // The mount of each device: the first one of the whole file system.
  std::map<std::string, const Mount*> by_dev;
  // The map points into mounts, which must not grow or be reordered afterwards. If a bind mount
  // with root "/sub" comes first and a mount of the same device with root "/" follows, the second
  // replaces it; a later "/" mount does not replace an earlier one.
  for (const auto& m : mounts) {
    auto& slot = by_dev[Dev(m.major, m.minor)];
    if (!slot || (slot->root != "/" && m.root == "/")) slot = &m;
  }
  auto volume = [&](const std::string& id, const std::string& dev, int64_t size) {
    Volume v{id, size, "", "", false};
    if (auto it = by_dev.find(dev); it != by_dev.end()) {
      v.mount_point = it->second->mount_point;
      v.fs_type = it->second->fs_type;
      v.read_only = it->second->read_only;
    }
    return v;
  };

  std::vector<Disk> disks;
  std::set<std::string> seen_devs;
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  // With ec given, a directory that can't be opened yields no entries instead of an exception, and
  // the mounts alone are listed.
  for (const auto& e : std::filesystem::directory_iterator(src.sys_block, ec)) names.push_back(e.path());
  // Directory order is unspecified; sorting keeps the output stable between runs.
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    Disk d;
    d.id = p.filename().string();
    // sysfs counts sizes in 512-byte sectors whatever the device's logical block size: 41943040
    // sectors are 21474836480 bytes, or 20 GiB. block_size below is therefore not used for this.
    d.size = ReadInt((p / "size").string(), 0) * 512;
    // Skips devices without a medium or backing file, such as unused loop devices, before their
    // number enters seen_devs.
    if (d.size <= 0) continue;
    d.removable = ReadInt((p / "removable").string(), 0) == 1;
    // A missing "rotational" file counts as 1, so an unknown disk is not called solid state.
    d.solid_state = ReadInt((p / "queue/rotational").string(), 1) == 0;
    d.block_size = ReadInt((p / "queue/logical_block_size").string(), 512);
    std::string dev = ReadText((p / "dev").string());
    seen_devs.insert(dev);
    std::vector<std::filesystem::path> parts;
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
      // The "partition" file tells partition directories from the others below a disk, such as
      // "queue".
      if (std::filesystem::exists(e.path() / "partition")) parts.push_back(e.path());
    }
    std::sort(parts.begin(), parts.end());
    for (const auto& pp : parts) {
      std::string pdev = ReadText((pp / "dev").string());
      // Recorded even when the partition is not mounted; the second pass leaves out every device
      // number found here.
      seen_devs.insert(pdev);
      d.volumes.push_back(volume(pp.filename().string(), pdev, ReadInt((pp / "size").string(), 0) * 512));
    }
    d.content = parts.empty() ? "" : "partition_scheme";
    // A file system made on the whole disk is that disk's one volume.
    if (by_dev.count(dev)) d.volumes.push_back(volume(d.id, dev, d.size));
    disks.push_back(std::move(d));
  }
  std::set<std::string> done;
  for (const auto& m : mounts) {
    std::string dev = Dev(m.major, m.minor);
    // done limits a device mounted in several places to one disk.
    if (seen_devs.count(dev) || done.count(dev) || Pseudo(m.fs_type) || m.fs_type.empty()) continue;
    done.insert(dev);
    // The first loop made an entry for each mount, so this lookup finds a non-null pointer. It may
    // be a different mount from m, as whole-file-system mounts are preferred.
    const Mount& first = *by_dev[dev];
    Disk d;
    // Device 0:45 becomes disk "vfs0_45" with volume "vfs0_45s1".
    d.id = "vfs" + std::to_string(m.major) + "_" + std::to_string(m.minor);
    d.size = static_cast<int64_t>(StatOf(src, first.mount_point).total);
    d.solid_state = true;
    Volume v{d.id + "s1", d.size, first.mount_point, first.fs_type, first.read_only};
    d.volumes.push_back(v);
    disks.push_back(std::move(d));
  }
  return disks;
}

// Quotes pass unchanged, which is enough because the values go into element text and not into
// attributes.
std::string Esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Appends elements in call order without checking nesting, so the caller must balance each <dict>
// and <array>. Raw does not escape: text from outside has to go through Esc first, as Key and Str
// do. Done adds only the closing plist tag.
class Plist {
 public:
  Plist() { s_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"; }
  Plist& Key(std::string_view k) { return Raw("<key>" + Esc(k) + "</key>"); }
  Plist& Str(std::string_view k, std::string_view v) { return Key(k).Raw("<string>" + Esc(v) + "</string>"); }
  Plist& Int(std::string_view k, int64_t v) { return Key(k).Raw("<integer>" + std::to_string(v) + "</integer>"); }
  Plist& Bool(std::string_view k, bool v) { return Key(k).Raw(v ? "<true/>" : "<false/>"); }
  Plist& Raw(std::string_view x) {
    s_ += x;
    s_ += "\n";
    return *this;
  }
  std::string Done() { return s_ + "</plist>\n"; }

 private:
  std::string s_;
};

void VolumeNode(Plist& p, const Volume& v) {
  p.Raw("<dict>").Str("Content", v.fs_type).Str("DeviceIdentifier", v.id);
  if (!v.mount_point.empty()) p.Str("MountPoint", v.mount_point);
  // The name is the last component of the mount point: "/media/My Disk" gives "My Disk", while "/"
  // and an unmounted volume give an empty name.
  p.Int("Size", v.size).Str("VolumeName", std::filesystem::path(v.mount_point).filename().string());
  p.Raw("</dict>");
}

std::string List(const std::vector<Disk>& disks) {
  Plist p;
  p.Raw("<dict>").Key("AllDisks").Raw("<array>");
  for (const auto& d : disks) {
    p.Raw("<string>" + Esc(d.id) + "</string>");
    for (const auto& v : d.volumes) {
      // A file system on the whole disk shares the disk's identifier, which is already in the
      // array.
      if (v.id != d.id) p.Raw("<string>" + Esc(v.id) + "</string>");
    }
  }
  p.Raw("</array>").Key("AllDisksAndPartitions").Raw("<array>");
  for (const auto& d : disks) {
    p.Raw("<dict>").Str("Content", d.content).Str("DeviceIdentifier", d.id);
    p.Key("Partitions").Raw("<array>");
    for (const auto& v : d.volumes) VolumeNode(p, v);
    p.Raw("</array>").Int("Size", d.size).Raw("</dict>");
  }
  p.Raw("</array>").Key("VolumesFromDisks").Raw("<array>");
  for (const auto& d : disks) {
    for (const auto& v : d.volumes) {
      if (!v.mount_point.empty()) p.Raw("<string>" + Esc(std::filesystem::path(v.mount_point).filename().string()) + "</string>");
    }
  }
  p.Raw("</array>").Key("WholeDisks").Raw("<array>");
  for (const auto& d : disks) p.Raw("<string>" + Esc(d.id) + "</string>");
  p.Raw("</array>").Raw("</dict>");
  return p.Done();
}

base::Result<std::string> Info(const std::vector<Disk>& disks, const std::string& id, const Sources& src) {
  for (const auto& d : disks) {
    const Volume* vol = nullptr;
    for (const auto& v : d.volumes) {
      if (v.id == id) vol = &v;
    }
    if (d.id != id && !vol) continue;
    // A disk whose only volume is itself is described as a volume, so its mount and free space
    // appear. With partitions beside that volume, or with no volume of this identifier, it is
    // described as a whole disk.
    bool whole = d.id == id && (!vol || d.volumes.size() > 1);
    Plist p;
    p.Raw("<dict>");
    p.Str("Content", vol ? vol->fs_type : d.content);
    p.Int("DeviceBlockSize", d.block_size);
    p.Str("DeviceIdentifier", id).Str("DeviceNode", "/dev/" + id);
    // Tests the parent disk's name, so a partition gets the same path as its disk.
    p.Str("DeviceTreePath", d.id.starts_with("nvme") ? "IODeviceTree:/PCI0/IONVMeController" : "IODeviceTree:/PCI0");
    p.Bool("Internal", !d.removable);
    p.Str("ParentWholeDisk", d.id);
    p.Bool("Removable", d.removable).Bool("RemovableMedia", d.removable);
    p.Bool("SolidState", d.solid_state);
    p.Bool("WholeDisk", whole);
    if (vol && !whole) {
      FsStat st = StatOf(src, vol->mount_point);
      p.Str("FilesystemType", vol->fs_type);
      p.Int("FreeSpace", static_cast<int64_t>(st.free));
      if (!vol->mount_point.empty()) p.Str("MountPoint", vol->mount_point);
      p.Int("Size", vol->size).Int("TotalSize", vol->size);
      p.Str("VolumeName", std::filesystem::path(vol->mount_point).filename().string());
      p.Bool("WritableVolume", !vol->mount_point.empty() && !vol->read_only);
    } else {
      p.Int("Size", d.size).Int("TotalSize", d.size);
      p.Bool("WritableVolume", false);
    }
    p.Raw("</dict>");
    return p.Done();
  }
  return base::Fail("Could not find disk: " + id);
}

}  // namespace

std::vector<Mount> ParseMountInfo(const std::string& text) {
  std::vector<Mount> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    auto dash = std::find(f.begin(), f.end(), "-");
    // The shortest usable line has six fields up to the mount options, then the dash, type and
    // source. The dash is searched for because the number of optional fields before it varies;
    // when it is absent the distance is 0 and the line is dropped.
    if (f.size() < 6 || std::distance(dash, f.end()) < 3) continue;
    Mount m;
    auto colon = f[2].find(':');
    if (colon == std::string::npos) continue;
    try {
      m.major = std::stoi(f[2].substr(0, colon));
      m.minor = std::stoi(f[2].substr(colon + 1));
    } catch (...) {
      continue;
    }
    m.root = Unoctal(f[3]);
    m.mount_point = Unoctal(f[4]);
    // The added commas make the search match a whole option: "ro,relatime" matches,
    // "rw,errors=remount-ro" does not. These are the options of this mount, not the super-options
    // after the dash.
    std::string opts = "," + f[5] + ",";
    m.read_only = opts.find(",ro,") != std::string::npos;
    m.fs_type = *(dash + 1);
    m.source = Unoctal(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::string> Run(const std::vector<std::string>& args, const Sources& src) {
  if (args.size() == 2 && args[0] == "list" && args[1] == "-plist") return List(Load(src));
  if (args.size() == 3 && args[0] == "info" && args[1] == "-plist") return Info(Load(src), args[2], src);
  return base::Fail("diskutil: unsupported arguments");
}

}  // namespace quillora::platform::diskutil
