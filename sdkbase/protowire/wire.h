// Wire primitives of the protobuf binary form shared by every generated
// record: varints, zigzag, fixed-width values, keys, skipping unknown fields
// and the decoder's error values. Encoding writes backwards (each Put*Back
// writes a value so that it ends at the given position and returns the new
// start), so that length prefixes are known when they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::sdkbase::protowire {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Deepest nesting of unknown groups that a skip accepts.
inline constexpr int kMaxGroupDepth = 64;

inline size_t VarintSize(uint64_t v) {
  return (static_cast<size_t>(64 - __builtin_clzll(v | 1)) + 6) / 7;
}
// Size of a length-delimited payload of n bytes with its length prefix.
inline size_t LenSize(size_t n) { return VarintSize(n) + n; }

inline uint64_t ZigZag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
inline uint64_t ZigZag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int32_t UnZigZag32(uint64_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}
inline int64_t UnZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

// --- encoding, backwards -------------------------------------------------

inline char* PutVarintBack(char* p, uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<char>(v);
    return p;
  }
  p -= VarintSize(v);
  char* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *q = static_cast<char>(v);
  return p;
}

inline char* PutBytesBack(char* p, std::string_view s) {
  p -= s.size();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}

// Payload, then its length: a complete length-delimited value without key.
inline char* PutLenBytesBack(char* p, std::string_view s) {
  return PutVarintBack(PutBytesBack(p, s), s.size());
}

inline char* PutFixed32Back(char* p, uint32_t v) {
  p -= 4;
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
  return p;
}
inline char* PutFixed64Back(char* p, uint64_t v) {
  p -= 8;
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
  return p;
}
inline uint64_t DoubleBits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  return u;
}
inline double BitsDouble(uint64_t u) {
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}
inline uint32_t FloatBits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}
inline float BitsFloat(uint32_t u) {
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// --- decoding -----------------------------------------------------------

// Results of ReadVarint and ReadLength.
enum VarintResult : int { kVarintOk = 0, kVarintEOF = 1, kVarintOverflow = 2, kBadLength = 3 };

// Reads the varint at d[i] of a message of l bytes. At most ten bytes are
// read; a tenth byte with the continuation bit still set is an overflow,
// found before the end of the data.
inline int ReadVarint(const char* d, size_t l, size_t& i, uint64_t& v) {
  if (i < l && static_cast<uint8_t>(d[i]) < 0x80) {
    v = static_cast<uint8_t>(d[i++]);
    return kVarintOk;
  }
  uint64_t r = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return kVarintOverflow;
    if (i >= l) return kVarintEOF;
    uint8_t b = static_cast<uint8_t>(d[i++]);
    r |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  v = r;
  return kVarintOk;
}

inline uint32_t LoadFixed32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
inline uint64_t LoadFixed64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// The decoder's errors, with their exact texts.
const base::Error& ErrIntOverflow();    // "proto: integer overflow"
const base::Error& ErrInvalidLength();  // "proto: negative length found during unmarshaling"
const base::Error& ErrGroupTooDeep();   // "proto: unknown groups nested too deeply"
base::Error VarintError(int result);    // ErrUnexpectedEOF or ErrIntOverflow
base::Error ErrIllegalWireType(uint32_t wire_type);
base::Error ErrEndGroup(std::string_view message);
base::Error ErrIllegalTag(std::string_view message, int32_t field, uint32_t wire_type);
base::Error ErrWrongWireType(uint32_t wire_type, std::string_view member);
base::Error ErrUnexpectedEOF();

// The error of a ReadVarint or ReadLength result (kept out of line: the
// decoders' fast paths only test the result).
[[gnu::cold]] base::Status CodeError(int result);

// ReadLen with its result as a code: kVarintOk, kVarintEOF (also for an end
// beyond l), kVarintOverflow or kBadLength.
inline int ReadLength(const char* d, size_t l, size_t& i, size_t& post) {
  uint64_t n;
  if (int r = ReadVarint(d, l, i, n)) return r;
  if (static_cast<int64_t>(n) < 0) return kBadLength;
  uint64_t end = static_cast<uint64_t>(i) + n;
  if (static_cast<int64_t>(end) < 0) return kBadLength;
  if (end > l) return kVarintEOF;
  post = static_cast<size_t>(end);
  return kVarintOk;
}

// Reads a length prefix at d[i] and checks where the value ends: a length
// that is negative as a signed 64-bit number, or an end that overflows, is
// ErrInvalidLength; an end beyond l is "unexpected EOF". On success the
// value is d[i, post) and i is left at its start.
inline base::Status ReadLen(const char* d, size_t l, size_t& i, size_t& post) {
  uint64_t n;
  if (int r = ReadVarint(d, l, i, n)) return base::Fail(VarintError(r));
  if (static_cast<int64_t>(n) < 0) return base::Fail(ErrInvalidLength());
  uint64_t end = static_cast<uint64_t>(i) + n;
  if (static_cast<int64_t>(end) < 0) return base::Fail(ErrInvalidLength());
  if (end > l) return base::Fail(ErrUnexpectedEOF());
  post = static_cast<size_t>(end);
  return {};
}

// Skips the field whose key is at d[i] of a message of l bytes; its end
// must not pass `limit` (l, or the end of a map entry). Groups are skipped
// whole, nested at most kMaxGroupDepth deep. On success i is past the field.
base::Status SkipField(const char* d, size_t l, size_t& i, size_t limit);

}  // namespace quillora::sdkbase::protowire
