// The key layout of the engine database. Every key opens with its type
// byte; folders and devices appear in file-related keys as their 4-byte
// numbers in the folder and device indexes (big-endian); a file name is the
// folder-relative name in NFC, always last and without a terminator; a
// sequence number is 8 bytes big-endian. These layouts are an on-disk
// format that later builds read.
//
// Key building takes a buffer and returns the key in it, reusing its
// storage: passing the previous key back in makes a loop over many keys
// free of allocations. Taking keys apart never changes the indexes; the
// results share storage with the key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/db/smallindex.h"

namespace talvorine::db {

enum KeyType : uint8_t {
  KeyTypeDevice = 0,            // folder, device, name: the device's file record
  KeyTypeGlobal = 1,            // folder, name: the name's VersionList
  KeyTypeBlock = 2,             // folder, block hash, name: the block's index in the file
  KeyTypeDeviceStatistic = 3,   // device ID text, name: a named value
  KeyTypeFolderStatistic = 4,   // folder ID, name: a named value
  KeyTypeVirtualMtime = 5,      // folder, file name: the file's MtimeMapping
  KeyTypeFolderIdx = 6,         // number, 4 zero bytes: the folder ID
  KeyTypeDeviceIdx = 7,         // number, 4 zero bytes: the device ID
  KeyTypeIndexID = 8,           // device, folder: the index ID
  KeyTypeFolderMeta = 9,        // folder: the CountsSet
  KeyTypeMiscData = 10,         // name: a named value
  KeyTypeSequence = 11,         // folder, sequence: the device file key
  KeyTypeNeed = 12,             // folder, name: empty
  KeyTypeBlockList = 13,        // blocks hash: the BlockList
  KeyTypeBlockListMap = 14,     // folder, blocks hash, name: empty
  KeyTypeVersion = 15,          // version hash: the Vector
  KeyTypePendingFolder = 16,    // device, folder ID: the ObservedFolder
  KeyTypePendingDevice = 17,    // device ID: the ObservedDevice
};

inline constexpr size_t kKeyPrefixLength = 1;
inline constexpr size_t kKeyFolderLength = 4;
inline constexpr size_t kKeyDeviceLength = 4;
inline constexpr size_t kKeySequenceLength = 8;
inline constexpr size_t kKeyHashLength = 32;

// A key that came out of the store is shorter than its type's layout.
const base::Error& ErrShortKey();  // "key too short for its type"

// The type-0 key: "folder, device, name".
struct DeviceFileKey {
  std::string b;
  std::string_view WithoutNameAndDevice() const { return std::string_view(b).substr(0, 5); }
  std::string_view WithoutName() const { return std::string_view(b).substr(0, 9); }
};
struct GlobalVersionKey {
  std::string b;
  std::string_view WithoutName() const { return std::string_view(b).substr(0, 5); }
};
struct BlockMapKey {
  std::string b;
  std::string_view WithoutHashAndName() const { return std::string_view(b).substr(0, 5); }
};
struct BlockListMapKey {
  std::string b;
  std::string_view WithoutHashAndName() const { return std::string_view(b).substr(0, 5); }
};
struct NeedFileKey {
  std::string b;
  std::string_view WithoutName() const { return std::string_view(b).substr(0, 5); }
};
struct SequenceKey {
  std::string b;
  std::string_view WithoutSequence() const { return std::string_view(b).substr(0, 5); }
};
struct BlockListKey {
  std::string b;
  std::string_view Hash() const { return std::string_view(b).substr(1); }
};
struct VersionKey {
  std::string b;
  std::string_view Hash() const { return std::string_view(b).substr(1); }
};

// Builds and takes apart keys. Folder and device arguments are the folder
// ID text and the 32 bytes of a device ID; building a key that holds a
// folder or device number gives a new folder or device its number (stored
// at once), and the only error is that store's. An empty name gives the
// sub-key that ends before the name.
class Keyer {
 public:
  virtual ~Keyer() = default;

  // The device of a type-0 key, when the device index knows its number.
  virtual std::optional<std::string> DeviceFromDeviceFileKey(std::string_view key) = 0;
  virtual base::Result<std::string_view> DeviceFromPendingDeviceKey(std::string_view key) = 0;
  virtual std::optional<std::string> DeviceFromPendingFolderKey(std::string_view key) = 0;
  virtual std::optional<std::string> FolderFromDeviceFileKey(std::string_view key) = 0;
  virtual std::optional<std::string> FolderFromIndexIDKey(std::string_view key) = 0;
  virtual base::Result<std::string_view> FolderFromPendingFolderKey(std::string_view key) = 0;
  virtual BlockListKey GenerateBlockListKey(std::string buf, std::string_view hash) = 0;
  virtual base::Result<BlockListMapKey> GenerateBlockListMapKey(std::string buf, std::string_view folder,
                                                                std::string_view hash, std::string_view name) = 0;
  virtual base::Result<BlockMapKey> GenerateBlockMapKey(std::string buf, std::string_view folder,
                                                        std::string_view hash, std::string_view name) = 0;
  virtual base::Result<DeviceFileKey> GenerateDeviceFileKey(std::string buf, std::string_view folder,
                                                            std::string_view device, std::string_view name) = 0;
  virtual base::Result<std::string> GenerateFolderMetaKey(std::string buf, std::string_view folder) = 0;
  virtual base::Result<GlobalVersionKey> GenerateGlobalVersionKey(std::string buf, std::string_view folder,
                                                                  std::string_view name) = 0;
  // Device number before folder number, unlike the type-0 key.
  virtual base::Result<std::string> GenerateIndexIDKey(std::string buf, std::string_view device,
                                                       std::string_view folder) = 0;
  virtual base::Result<std::string> GenerateMtimesKey(std::string buf, std::string_view folder) = 0;
  virtual base::Result<NeedFileKey> GenerateNeedFileKey(std::string buf, std::string_view folder,
                                                        std::string_view name) = 0;
  virtual std::string GeneratePendingDeviceKey(std::string buf, std::string_view device) = 0;
  virtual base::Result<std::string> GeneratePendingFolderKey(std::string buf, std::string_view device,
                                                             std::string_view folder) = 0;
  virtual base::Result<SequenceKey> GenerateSequenceKey(std::string buf, std::string_view folder, int64_t seq) = 0;
  virtual VersionKey GenerateVersionKey(std::string buf, std::string_view hash) = 0;
  virtual base::Result<std::string_view> NameFromBlockListMapKey(std::string_view key) = 0;
  virtual base::Result<std::string_view> NameFromBlockMapKey(std::string_view key) = 0;
  virtual base::Result<std::string_view> NameFromDeviceFileKey(std::string_view key) = 0;
  virtual base::Result<std::string_view> NameFromGlobalVersionKey(std::string_view key) = 0;
  virtual base::Result<int64_t> SequenceFromSequenceKey(std::string_view key) = 0;
};

// The keyer over the folder index (prefix 6) and the device index
// (prefix 7).
class DefaultKeyer final : public Keyer {
 public:
  DefaultKeyer(SmallIndex& folder_idx, SmallIndex& device_idx) : folder_idx_(folder_idx), device_idx_(device_idx) {}

  std::optional<std::string> DeviceFromDeviceFileKey(std::string_view key) override;
  base::Result<std::string_view> DeviceFromPendingDeviceKey(std::string_view key) override;
  std::optional<std::string> DeviceFromPendingFolderKey(std::string_view key) override;
  std::optional<std::string> FolderFromDeviceFileKey(std::string_view key) override;
  std::optional<std::string> FolderFromIndexIDKey(std::string_view key) override;
  base::Result<std::string_view> FolderFromPendingFolderKey(std::string_view key) override;
  BlockListKey GenerateBlockListKey(std::string buf, std::string_view hash) override;
  base::Result<BlockListMapKey> GenerateBlockListMapKey(std::string buf, std::string_view folder,
                                                        std::string_view hash, std::string_view name) override;
  base::Result<BlockMapKey> GenerateBlockMapKey(std::string buf, std::string_view folder, std::string_view hash,
                                                std::string_view name) override;
  base::Result<DeviceFileKey> GenerateDeviceFileKey(std::string buf, std::string_view folder,
                                                    std::string_view device, std::string_view name) override;
  base::Result<std::string> GenerateFolderMetaKey(std::string buf, std::string_view folder) override;
  base::Result<GlobalVersionKey> GenerateGlobalVersionKey(std::string buf, std::string_view folder,
                                                          std::string_view name) override;
  base::Result<std::string> GenerateIndexIDKey(std::string buf, std::string_view device,
                                               std::string_view folder) override;
  base::Result<std::string> GenerateMtimesKey(std::string buf, std::string_view folder) override;
  base::Result<NeedFileKey> GenerateNeedFileKey(std::string buf, std::string_view folder,
                                                std::string_view name) override;
  std::string GeneratePendingDeviceKey(std::string buf, std::string_view device) override;
  base::Result<std::string> GeneratePendingFolderKey(std::string buf, std::string_view device,
                                                     std::string_view folder) override;
  base::Result<SequenceKey> GenerateSequenceKey(std::string buf, std::string_view folder, int64_t seq) override;
  VersionKey GenerateVersionKey(std::string buf, std::string_view hash) override;
  base::Result<std::string_view> NameFromBlockListMapKey(std::string_view key) override;
  base::Result<std::string_view> NameFromBlockMapKey(std::string_view key) override;
  base::Result<std::string_view> NameFromDeviceFileKey(std::string_view key) override;
  base::Result<std::string_view> NameFromGlobalVersionKey(std::string_view key) override;
  base::Result<int64_t> SequenceFromSequenceKey(std::string_view key) override;

 private:
  SmallIndex& folder_idx_;
  SmallIndex& device_idx_;
};

}  // namespace talvorine::db
