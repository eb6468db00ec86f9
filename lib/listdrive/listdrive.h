// The drives of this computer with their size and usage, read from the
// platform's disk tool: the device's drive list, the drives to choose from
// when the computer is bound as a storage device, the status shown before
// binding and the disk totals reported to the cloud all come from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quillora::listdrive {

struct Disk;

struct Partition {
  Disk* ParentDisk = nullptr;  // the disk holding it
  std::string Name;      // identifier
  std::string Label;
  std::string MountPoint;
  uint64_t SizeBytes = 0;
  std::string Type;
  bool IsReadOnly = false;
  std::string UUID;
  std::string FilesystemLabel;
};

struct Disk {
  std::string Name;
  uint64_t SizeBytes = 0;
  uint64_t PhysicalBlockSizeBytes = 0;
  int DriveType = 0;  // 1 hard disk, 4 solid state
  bool IsRemovable = false;
  int StorageController = 0;  // 3 NVMe, else 2
  std::string BusPath;
  int NUMANodeID = -1;
  std::string Vendor, Model, SerialNumber, WWN;
  std::vector<std::shared_ptr<Partition>> Partitions;
};

struct Info {
  uint64_t TotalSizeBytes = 0;
  std::vector<std::shared_ptr<Disk>> Disks;
  std::vector<std::shared_ptr<Partition>> Partitions;
};

struct FileSystem {
  std::string DirName;
  std::string DevName;
  std::string TypeName;
  std::string SysTypeName;
  std::string Options;
  uint64_t Flags = 0;
};

// Sizes in units of 1024 bytes.
struct FileSystemUsage {
  uint64_t Total = 0, Used = 0, Free = 0, Avail = 0;
  uint64_t Files = 0, FreeFiles = 0;
  // Reads the usage of the file system holding path; on failure all stay 0.
  base::Status Get(const std::string& path);
};

struct DrivePath {
  std::string Name;
  std::string Path;
  std::string Device;
  std::string SysTypeName;
  uint64_t Size = 0;  // 1024-byte units
  uint64_t Used = 0;
};

// Drives smaller than this (1024-byte units) are not listed: 12 GiB.
inline constexpr uint64_t kMinDriveSize = 12582912;

struct Settings {
  // The places where this platform mounts external volumes; a volume is
  // listed when it is the root or mounted below one of them.
  std::vector<std::string> volume_places = {"/media/", "/mnt/"};
  // Runs the disk tool with its arguments; none: the platform's own.
  std::function<base::Result<std::string>(const std::vector<std::string>& args)> diskutil;
  // The usage of a mount point; none: FileSystemUsage::Get.
  std::function<FileSystemUsage(const std::string& path)> usage;
  // The user's home folder; none: $HOME, else the password database.
  std::function<std::string()> home;
};
// The process's settings (set once at program start).
const Settings& CurrentSettings();
void SetSettings(Settings s);

// Reads the disks through the disk tool.
base::Result<Info> LoadInfo(const Settings& s = CurrentSettings());

std::vector<FileSystem> ReadRootFs(const Settings& s = CurrentSettings());
// Always succeeds; the result type is the callers'.
base::Result<std::vector<DrivePath>> ReadRootDrivesFrom(uint64_t min_size, const Settings& s = CurrentSettings());
base::Result<std::vector<DrivePath>> ReadRootDrives(const Settings& s = CurrentSettings());
base::Result<std::vector<DrivePath>> RootDrivesWithHome(const Settings& s = CurrentSettings());
// Total and used, 1024-byte units, each device counted once.
std::pair<uint64_t, uint64_t> CalcDiskUsage(const Settings& s = CurrentSettings());

}  // namespace quillora::listdrive
