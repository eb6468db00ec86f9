/*
 * Builds the database's keys as byte strings and takes them apart again. A building method first
 * gets the folder or device numbers its layout needs, then sizes the buffer to the exact key
 * length and writes the parts from left to right. The reading methods use the same fixed offsets,
 * so a layout change has to be made on both sides and in the sub-key lengths of the key structs.
 * They check a key's length but not its type byte, so the caller must pass a key of the right
 * type.
 */
#include "talvorine/lib/db/keyer.h"

#include <algorithm>
#include <cstring>

namespace talvorine::db {

// A function-local static is built on the first call, so the error can be used whatever order
// other statics are initialized in.
const base::Error& ErrShortKey() {
  static const base::Error e("key too short for its type");
  return e;
}

namespace {

// buf resized to n bytes, its storage kept when it is large enough.
std::string Sized(std::string buf, size_t n) {
  if (buf.capacity() < n) {
    // Swapping in a fresh string avoids copying old bytes that are about to be overwritten.
    std::string fresh;
    fresh.reserve(n);
    buf.swap(fresh);
  }
  // Bytes of the previous key remain in a reused buffer, so callers must write all n bytes.
  buf.resize(n);
  return buf;
}

// Returns the position after the number, so calls can be chained. The high byte goes first, which
// makes byte order equal number order: 258 is written as 00 00 01 02.
char* PutBE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) *p++ = static_cast<char>(v >> (24 - 8 * i));
  return p;
}

uint32_t GetBE32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Without the cast to uint8_t, a byte of 0x80 or more would be negative where char is signed and
  // would overwrite the higher bytes with ones. The length is not checked here; callers do that
  // first.
  for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

char* Put(char* p, std::string_view s) {
  // memcpy must not be given a null pointer even for zero bytes, and an empty view can hold one.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// A 32-byte slot holding a hash: a longer hash is cut, a shorter one
// padded with zeros.
char* PutHash(char* p, std::string_view h) {
  size_t n = std::min(h.size(), kKeyHashLength);
  std::memcpy(p, h.data(), n);
  // The zeros also cover what a reused buffer still holds, and they keep the name at a fixed
  // offset: a 20-byte hash is followed by 12 zeros.
  std::memset(p + n, 0, kKeyHashLength - n);
  return p + kKeyHashLength;
}

base::Result<std::string_view> Tail(std::string_view key, size_t from) {
  // A key of exactly this length is valid and gives an empty rest. A shorter one must be caught
  // here because substr would throw.
  if (key.size() < from) return base::Fail(ErrShortKey());
  return key.substr(from);
}

}  // namespace

base::Result<DeviceFileKey> DefaultKeyer::GenerateDeviceFileKey(std::string buf, std::string_view folder,
                                                                std::string_view device, std::string_view name) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  // The folder's number has been obtained by now, so a folder that is new keeps its number even if
  // this step fails.
  auto d = device_idx_.ID(device);
  if (!d) return base::Fail(d.error());
  // 9 is the type byte plus two 4-byte numbers. Folder 1, device 2 and name "a" give 00, 00000001,
  // 00000002, 61 in hex, ten bytes. The name must not point into the string moved in as buf, whose
  // storage is overwritten or released here before the name is copied.
  DeviceFileKey k{Sized(std::move(buf), 9 + name.size())};
  char* p = k.b.data();
  *p++ = static_cast<char>(KeyTypeDevice);
  p = PutBE32(p, *f);
  p = PutBE32(p, *d);
  Put(p, name);
  return k;
}

base::Result<std::string_view> DefaultKeyer::NameFromDeviceFileKey(std::string_view key) { return Tail(key, 9); }

std::optional<std::string> DefaultKeyer::DeviceFromDeviceFileKey(std::string_view key) {
  // Both a short key and a number missing from the index end as nullopt, so the caller cannot tell
  // them apart.
  if (key.size() < 9) return std::nullopt;
  return device_idx_.Val(GetBE32(key, 5));
}

std::optional<std::string> DefaultKeyer::FolderFromDeviceFileKey(std::string_view key) {
  // Five bytes are enough, so this also works on a sub-key that ends after the folder number.
  if (key.size() < 5) return std::nullopt;
  return folder_idx_.Val(GetBE32(key, 1));
}

base::Result<GlobalVersionKey> DefaultKeyer::GenerateGlobalVersionKey(std::string buf, std::string_view folder,
                                                                      std::string_view name) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  GlobalVersionKey k{Sized(std::move(buf), 5 + name.size())};
  char* p = k.b.data();
  *p++ = static_cast<char>(KeyTypeGlobal);
  p = PutBE32(p, *f);
  Put(p, name);
  return k;
}

base::Result<std::string_view> DefaultKeyer::NameFromGlobalVersionKey(std::string_view key) { return Tail(key, 5); }

base::Result<BlockMapKey> DefaultKeyer::GenerateBlockMapKey(std::string buf, std::string_view folder,
                                                            std::string_view hash, std::string_view name) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  // 37 is the type byte, the 4-byte folder number and the 32-byte hash slot. With the slot fixed,
  // all names for one hash lie next to each other in key order.
  BlockMapKey k{Sized(std::move(buf), 37 + name.size())};
  char* p = k.b.data();
  *p++ = static_cast<char>(KeyTypeBlock);
  p = PutBE32(p, *f);
  p = PutHash(p, hash);
  Put(p, name);
  return k;
}

base::Result<std::string_view> DefaultKeyer::NameFromBlockMapKey(std::string_view key) { return Tail(key, 37); }

// Same layout as the block map key; the type byte keeps the two key spaces apart.
base::Result<BlockListMapKey> DefaultKeyer::GenerateBlockListMapKey(std::string buf, std::string_view folder,
                                                                    std::string_view hash, std::string_view name) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  BlockListMapKey k{Sized(std::move(buf), 37 + name.size())};
  char* p = k.b.data();
  *p++ = static_cast<char>(KeyTypeBlockListMap);
  p = PutBE32(p, *f);
  p = PutHash(p, hash);
  Put(p, name);
  return k;
}

base::Result<std::string_view> DefaultKeyer::NameFromBlockListMapKey(std::string_view key) { return Tail(key, 37); }

// The result ends before the file name, so it is the prefix of the folder's entries and not a
// complete key.
base::Result<std::string> DefaultKeyer::GenerateMtimesKey(std::string buf, std::string_view folder) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  std::string k = Sized(std::move(buf), 5);
  k[0] = static_cast<char>(KeyTypeVirtualMtime);
  PutBE32(k.data() + 1, *f);
  return k;
}

base::Result<std::string> DefaultKeyer::GenerateFolderMetaKey(std::string buf, std::string_view folder) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  std::string k = Sized(std::move(buf), 5);
  k[0] = static_cast<char>(KeyTypeFolderMeta);
  PutBE32(k.data() + 1, *f);
  return k;
}

base::Result<std::string> DefaultKeyer::GenerateIndexIDKey(std::string buf, std::string_view device,
                                                           std::string_view folder) {
  auto d = device_idx_.ID(device);
  if (!d) return base::Fail(d.error());
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  std::string k = Sized(std::move(buf), 9);
  k[0] = static_cast<char>(KeyTypeIndexID);
  // The inner call writes the device at bytes 1 to 4 and returns the position of byte 5, where the
  // folder goes.
  PutBE32(PutBE32(k.data() + 1, *d), *f);
  return k;
}

std::optional<std::string> DefaultKeyer::FolderFromIndexIDKey(std::string_view key) {
  // The folder number comes second in this layout, so all 9 bytes must be there before reading at
  // offset 5.
  if (key.size() < 9) return std::nullopt;
  return folder_idx_.Val(GetBE32(key, 5));
}

base::Result<SequenceKey> DefaultKeyer::GenerateSequenceKey(std::string buf, std::string_view folder, int64_t seq) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  SequenceKey k{Sized(std::move(buf), 13)};
  char* p = k.b.data();
  *p++ = static_cast<char>(KeyTypeSequence);
  p = PutBE32(p, *f);
  // Shifting is done on the unsigned value. For sequences from 0 up, byte order is then number
  // order, so a range read runs in sequence order; a negative one would sort after them.
  auto u = static_cast<uint64_t>(seq);
  for (int i = 0; i < 8; i++) *p++ = static_cast<char>(u >> (56 - 8 * i));
  return k;
}

base::Result<int64_t> DefaultKeyer::SequenceFromSequenceKey(std::string_view key) {
  // The eight bytes at offsets 5 to 12 are read back in the order they were written; further bytes
  // are ignored.
  if (key.size() < 13) return base::Fail(ErrShortKey());
  uint64_t v = 0;
  for (size_t i = 5; i < 13; i++) v = (v << 8) | static_cast<uint8_t>(key[i]);
  return static_cast<int64_t>(v);
}

base::Result<NeedFileKey> DefaultKeyer::GenerateNeedFileKey(std::string buf, std::string_view folder,
                                                            std::string_view name) {
  auto f = folder_idx_.ID(folder);
  if (!f) return base::Fail(f.error());
  NeedFileKey k{Sized(std::move(buf), 5 + name.size())};
  char* p = k.b.data();
  *p++ = static_cast<char>(KeyTypeNeed);
  p = PutBE32(p, *f);
  Put(p, name);
  return k;
}

// No index number is involved, so this cannot fail and returns the key directly. The hash is
// stored at its own length, without the cutting or padding of the 32-byte slot.
BlockListKey DefaultKeyer::GenerateBlockListKey(std::string buf, std::string_view hash) {
  BlockListKey k{Sized(std::move(buf), 1 + hash.size())};
  k.b[0] = static_cast<char>(KeyTypeBlockList);
  Put(k.b.data() + 1, hash);
  return k;
}

VersionKey DefaultKeyer::GenerateVersionKey(std::string buf, std::string_view hash) {
  VersionKey k{Sized(std::move(buf), 1 + hash.size())};
  k.b[0] = static_cast<char>(KeyTypeVersion);
  Put(k.b.data() + 1, hash);
  return k;
}

// Only the device is turned into a number. The folder ID is stored as text, so a pending folder
// gets no number in the folder index.
base::Result<std::string> DefaultKeyer::GeneratePendingFolderKey(std::string buf, std::string_view device,
                                                                 std::string_view folder) {
  auto d = device_idx_.ID(device);
  if (!d) return base::Fail(d.error());
  std::string k = Sized(std::move(buf), 5 + folder.size());
  k[0] = static_cast<char>(KeyTypePendingFolder);
  Put(PutBE32(k.data() + 1, *d), folder);
  return k;
}

std::optional<std::string> DefaultKeyer::DeviceFromPendingFolderKey(std::string_view key) {
  if (key.size() < 5) return std::nullopt;
  return device_idx_.Val(GetBE32(key, 1));
}

base::Result<std::string_view> DefaultKeyer::FolderFromPendingFolderKey(std::string_view key) { return Tail(key, 5); }

// The device ID is written in full, so a pending device is not given a number in the device index.
std::string DefaultKeyer::GeneratePendingDeviceKey(std::string buf, std::string_view device) {
  std::string k = Sized(std::move(buf), 1 + device.size());
  k[0] = static_cast<char>(KeyTypePendingDevice);
  Put(k.data() + 1, device);
  return k;
}

base::Result<std::string_view> DefaultKeyer::DeviceFromPendingDeviceKey(std::string_view key) { return Tail(key, 1); }

}  // namespace talvorine::db
