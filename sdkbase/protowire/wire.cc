#include "sdkbase/protowire/wire.h"

#include <fmt/format.h>

namespace quillora::sdkbase::protowire {

const base::Error& ErrIntOverflow() {
  static const base::Error e("proto: integer overflow");
  return e;
}

const base::Error& ErrInvalidLength() {
  static const base::Error e("proto: negative length found during unmarshaling");
  return e;
}

const base::Error& ErrGroupTooDeep() {
  static const base::Error e("proto: unknown groups nested too deeply");
  return e;
}

base::Error ErrUnexpectedEOF() { return base::ErrUnexpectedEOF(); }

base::Error VarintError(int result) {
  return result == kVarintOverflow ? ErrIntOverflow() : base::ErrUnexpectedEOF();
}

base::Status CodeError(int result) {
  if (result == kBadLength) return base::Fail(ErrInvalidLength());
  return base::Fail(VarintError(result));
}

base::Error ErrIllegalWireType(uint32_t wire_type) {
  return base::Error(fmt::format("proto: illegal wireType {}", wire_type));
}

base::Error ErrEndGroup(std::string_view message) {
  return base::Error(fmt::format("proto: {}: wiretype end group for non-group", message));
}

base::Error ErrIllegalTag(std::string_view message, int32_t field, uint32_t wire_type) {
  return base::Error(fmt::format("proto: {}: illegal tag {} (wire type {})", message, field, wire_type));
}

base::Error ErrWrongWireType(uint32_t wire_type, std::string_view member) {
  return base::Error(fmt::format("proto: wrong wireType = {} for field {}", wire_type, member));
}

base::Status SkipField(const char* d, size_t l, size_t& i, size_t limit) {
  // Positions are signed so that lengths near 2^63 show as overflow, the
  // way the length check of ReadLen does.
  int64_t pos = static_cast<int64_t>(i);
  int depth = 0;
  for (;;) {
    if (pos < 0) return base::Fail(ErrInvalidLength());
    size_t p = static_cast<size_t>(pos);
    uint64_t key;
    if (int r = ReadVarint(d, l, p, key)) return base::Fail(VarintError(r));
    uint32_t wt = static_cast<uint32_t>(key & 7);
    switch (wt) {
      case kVarint: {
        uint64_t v;
        if (int r = ReadVarint(d, l, p, v)) return base::Fail(VarintError(r));
        pos = static_cast<int64_t>(p);
        break;
      }
      case kFixed64:
        pos = static_cast<int64_t>(p) + 8;
        break;
      case kBytes: {
        uint64_t n;
        if (int r = ReadVarint(d, l, p, n)) return base::Fail(VarintError(r));
        if (static_cast<int64_t>(n) < 0) return base::Fail(ErrInvalidLength());
        pos = static_cast<int64_t>(static_cast<uint64_t>(p) + n);
        if (pos < 0) return base::Fail(ErrInvalidLength());
        break;
      }
      case kStartGroup:
        if (++depth > kMaxGroupDepth) return base::Fail(ErrGroupTooDeep());
        pos = static_cast<int64_t>(p);
        break;
      case kEndGroup:
        // An end key closes the innermost open group whatever its number;
        // on its own it is a field of just its key.
        if (depth > 0) depth--;
        pos = static_cast<int64_t>(p);
        break;
      case kFixed32:
        pos = static_cast<int64_t>(p) + 4;
        break;
      default:
        return base::Fail(ErrIllegalWireType(wt));
    }
    if (depth == 0) break;
  }
  if (static_cast<uint64_t>(pos) > limit) return base::Fail(ErrUnexpectedEOF());
  i = static_cast<size_t>(pos);
  return {};
}

}  // namespace quillora::sdkbase::protowire
