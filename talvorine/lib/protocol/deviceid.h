// Device identifiers (32 bytes from the certificate, with a checked base32
// text form), their 64-bit short form, and index identifiers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace talvorine::protocol {

namespace base = quillora::base;

// The first 8 bytes of a device ID, big-endian.
using ShortID = uint64_t;
// The random identity of one device's index of one folder.
using IndexID = uint64_t;

class DeviceID {
 public:
  static constexpr size_t kLen = 32;

  constexpr DeviceID() = default;
  explicit constexpr DeviceID(const std::array<uint8_t, kLen>& b) : b_(b) {}

  const std::array<uint8_t, kLen>& Bytes() const { return b_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(b_.data()), kLen}; }

  // The grouped text form "XXXXXXX-XXXXXXX-..." (8 groups of 7), empty for
  // the zero ID.
  std::string String() const;
  std::string GoString() const { return String(); }
  std::string MarshalText() const { return String(); }
  // Parses the text form; the ID is written only on success.
  base::Status UnmarshalText(std::string_view text);

  ShortID Short() const;
  int Compare(const DeviceID& o) const;
  bool Equals(const DeviceID& o) const { return b_ == o.b_; }

  static constexpr size_t ProtoSize() { return kLen; }
  // Copies the 32 bytes into dst; "destination too short" below 32 bytes.
  base::Result<size_t> MarshalTo(char* dst, size_t len) const;
  // Takes the first 32 bytes; fewer give "%q: not enough data".
  base::Status Unmarshal(std::string_view b);

  friend bool operator==(const DeviceID&, const DeviceID&) = default;
  friend auto operator<=>(const DeviceID&, const DeviceID&) = default;

 private:
  std::array<uint8_t, kLen> b_{};
};

// SHA-256 of a certificate's DER bytes.
DeviceID NewDeviceID(std::string_view cert_der);
base::Result<DeviceID> DeviceIDFromString(std::string_view s);
base::Result<DeviceID> DeviceIDFromBytes(std::string_view b);

const DeviceID& ZeroDeviceID();
const DeviceID& LocalViewDeviceID();
const DeviceID& GlobalViewDeviceID();

// First 7 base32 characters of the 8 big-endian bytes; empty for 0.
std::string ShortIDString(ShortID id);

IndexID NewIndexID();
// "0x" and 16 upper-case hex digits.
std::string IndexIDString(IndexID id);
// The database's 8-byte big-endian form.
std::string MarshalIndexID(IndexID id);
base::Result<IndexID> UnmarshalIndexID(std::string_view b);

// The check character of a base32 text (factor 1 on the leftmost
// character, alternating).
base::Result<char> Luhn32(std::string_view s);

// Codec hooks for the generated records: a device ID field is always
// written, as its 32 bytes.
inline size_t QpbSize(const DeviceID&) { return DeviceID::kLen; }
char* QpbEncodeBack(char* p, const DeviceID& id);
base::Status QpbDecode(DeviceID& id, const char* d, size_t l);
inline std::string QpbBytes(const DeviceID& id) { return std::string(id.View()); }
// In JSON a device ID is its text form.
inline std::string QpbText(const DeviceID& id) { return id.String(); }
inline base::Status QpbParseText(DeviceID& id, std::string_view text) { return id.UnmarshalText(text); }

}  // namespace talvorine::protocol
