// The connect header that opens every connection from the link service to
// the application's proxy listener, and the listener's fixed reply.
//
//   offset  length  field
//   0       2       L, the header's total length, big-endian (in clear)
//   2       32      HMAC-SHA256 over bytes 0-1 and 34..L-1 (clear text)
//   34      4       sequence number, big-endian
//   38      L-38    destination in Sock5Addr form
//
// Bytes 2..L-1 are enciphered with AES-128-CFB (128-bit segments) from the
// same vector for every header. The keys are a per-session secret that the
// application makes at start and posts to the service ("headerSecret");
// it is kept in memory only and never written to a log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "parvane/common/info/info.h"

namespace parvane::proxy {

// The 56 bytes of key material: authentication key, cipher key, vector.
struct HeaderSecret {
  std::array<uint8_t, 24> auth{};
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> iv{};

  static constexpr size_t kSize = 56;
  // 112 lower-case hex digits: auth, key, iv in that order (the form posted
  // as "headerSecret").
  std::string Hex() const;
  bool operator==(const HeaderSecret&) const = default;
};
using HeaderSecretPtr = std::shared_ptr<const HeaderSecret>;

// A fresh random secret (the bridge makes one per session).
HeaderSecret NewHeaderSecret();
// Exactly 112 hex digits, either case; anything else fails with
// "invalid header secret" (the text never repeats the value).
quillora::base::Result<HeaderSecret> ParseHeaderSecret(std::string_view hex);

inline constexpr size_t kHeaderFixed = 38;        // length, tag and sequence number
inline constexpr size_t kMinHeaderLength = 45;    // an IPv4 destination
inline constexpr size_t kMaxHeaderLength = 514;   // what the reader's 512-byte buffer holds after L
inline constexpr size_t kReplyLength = 10;
// 05 00 00 01 00 00 00 00 08 43: version 5, success, IPv4 0.0.0.0, port 2115.
inline constexpr std::string_view kSock5Reply{"\x05\x00\x00\x01\x00\x00\x00\x00\x08\x43", kReplyLength};

// Writes the header for `addr` with sequence number `seq` into `out` and
// answers its length L (38 + the address's length). `out` must hold L bytes;
// an address that would make L exceed 514 bytes, or `out` too short, fails.
quillora::base::Result<size_t> EncodeSock5Request(std::span<char> out, const HeaderSecret& secret, uint32_t seq,
                                                  const common::info::Sock5Addr& addr);

// A header as the listener read it.
struct Sock5Request {
  uint16_t length = 0;    // L
  uint32_t seq = 0;
  std::string addr;       // bytes 38..L-1 (the Sock5Addr form)
  std::string host;       // by the type byte; empty for an unknown type
  std::string port;       // decimal
  // host:port, or [host]:port when the host holds a colon.
  std::string Destination() const;
};

// Reads and checks one header from `r` (the listener's side): L below 45 or
// above 514 fails with "header error" before any further byte is read; a
// tag that does not match fails with "check header failed"; a short read
// fails with the read's error. No order or replay check on the sequence
// number.
quillora::base::Result<Sock5Request> DecodeSock5Request(quillora::base::Reader& r, const HeaderSecret& secret);
// The same on a connection, with a read deadline 5 seconds ahead that stays
// in force (the caller clears it once the header is in).
quillora::base::Result<Sock5Request> ReadSock5Request(quillora::base::Conn& c, const HeaderSecret& secret);

}  // namespace parvane::proxy
