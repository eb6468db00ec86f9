// Named values under a fixed key prefix: integers (8 bytes big-endian),
// points in time (the binary time form, 15 or 16 bytes), strings, bytes and
// booleans (one byte, 0x00 for true). The stored key is the prefix followed
// directly by the name. Each operation is one backend call; nothing is
// cached. Also the store of the modification-time layer of a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/fs/layers.h"

namespace talvorine::db {

namespace base = quillora::base;

template <typename T>
struct Found {
  T value{};
  bool found = false;
};

// "Time.MarshalBinary: unexpected zone offset": a zone offset the binary
// time form cannot hold.
const base::Error& ErrZoneOffset();

class NamespacedKV final : public fs::MtimeDatabase {
 public:
  NamespacedKV(backend::BackendPtr db, std::string prefix) : db_(std::move(db)), prefix_(std::move(prefix)) {}

  base::Status PutInt64(std::string_view name, int64_t v);
  // A stored value shorter than 8 bytes is an error; longer, its first 8.
  base::Result<Found<int64_t>> Int64(std::string_view name);
  // A zone offset whose whole minutes are -1 or outside 16 bits cannot be
  // stored: ErrZoneOffset, and nothing is stored.
  base::Status PutTime(std::string_view name, const fs::ZonedTime& t);
  // The time in the local zone.
  base::Status PutTime(std::string_view name, base::TimePoint t);
  // A stored value that is not a binary time is an error.
  base::Result<Found<fs::ZonedTime>> Time(std::string_view name);
  base::Status PutString(std::string_view name, std::string_view v);
  base::Result<Found<std::string>> String(std::string_view name);
  base::Status PutBool(std::string_view name, bool v);
  // True exactly when the first byte is 0x00; an empty value is an error.
  base::Result<Found<bool>> Bool(std::string_view name);

  // Bytes as stored; nullopt when the name has none.
  base::Result<std::optional<std::string>> Bytes(const std::string& name) override;
  base::Status PutBytes(const std::string& name, std::string_view v) override;
  base::Status Delete(const std::string& name) override;
  base::Result<std::optional<KeyValues>> DirBytes(const std::string& dir) override;

  const std::string& Prefix() const { return prefix_; }

 private:
  // The stored bytes, nullopt when not found.
  base::Result<std::optional<std::string>> GetRaw(std::string_view name);
  std::string Key(std::string_view name) const;

  backend::BackendPtr db_;
  std::string prefix_;
};

NamespacedKV NewNamespacedKV(backend::BackendPtr db, std::string prefix);
// The byte 0x0A: schema versions, the last indirection GC, the engine
// version of the last start.
NamespacedKV NewMiscDataNamespace(backend::BackendPtr db);
// The byte 0x03 and the device ID text.
NamespacedKV NewDeviceStatisticsNamespace(backend::BackendPtr db, std::string_view device);
// The byte 0x04 and the folder ID.
NamespacedKV NewFolderStatisticsNamespace(backend::BackendPtr db, std::string_view folder);

}  // namespace talvorine::db
