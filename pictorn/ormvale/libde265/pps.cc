#include "pictorn/ormvale/libde265/pps.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pictorn::ormvale::libde265 {

namespace {

constexpr int kPpsUnitType = 34;

// The payload of a unit without its two header bytes and with the
// emulation-prevention bytes (the 03 of 00 00 03) taken out.
std::string payload(std::string_view unit) {
  std::string out;
  out.reserve(unit.size());
  int zeros = 0;
  for (size_t i = 2; i < unit.size(); i++) {
    auto b = static_cast<uint8_t>(unit[i]);
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out += static_cast<char>(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads bits most significant first; a read past the end gives nothing.
class Bits {
 public:
  explicit Bits(std::string_view d) : d_(d) {}
  std::optional<uint32_t> u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      if (pos_ >= d_.size() * 8) return std::nullopt;
      v = v << 1 | ((static_cast<uint8_t>(d_[pos_ / 8]) >> (7 - pos_ % 8)) & 1);
      pos_++;
    }
    return v;
  }
  // Exp-Golomb code; the values of a parameter set fit 32 bits.
  std::optional<uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      auto b = u(1);
      if (!b) return std::nullopt;
      if (*b == 1) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = u(zeros);
    if (!rest) return std::nullopt;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Reads a parameter set up to its tile and wavefront flags.
bool ppsAllowsParallel(std::string_view rbsp) {
  Bits b(rbsp);
  // Fields in their order up to the two flags; a signed Exp-Golomb value
  // has the length of an unsigned one.
  enum Kind { kUe, kFlag, kBits3, kQpDelta };
  const Kind fields[] = {
      kUe,    kUe,    // parameter set id, sequence parameter set id
      kFlag,  kFlag,  // dependent slice segments, output flag present
      kBits3,         // extra slice header bits
      kFlag,  kFlag,  // sign data hiding, cabac init present
      kUe,    kUe,    // default reference counts of both lists
      kUe,            // initial QP (signed)
      kFlag,  kFlag,  // constrained intra prediction, transform skip
      kQpDelta,       // cu QP delta enabled, then its depth when set
      kUe,    kUe,    // Cb and Cr QP offsets (signed)
      kFlag,  kFlag,  kFlag, kFlag,  // slice chroma QP offsets, weighted prediction, bi-prediction, bypass
  };
  for (Kind k : fields) {
    std::optional<uint32_t> v;
    switch (k) {
      case kUe: v = b.ue(); break;
      case kFlag: v = b.u(1); break;
      case kBits3: v = b.u(3); break;
      case kQpDelta:
        v = b.u(1);
        if (v && *v == 1) v = b.ue();
        break;
    }
    if (!v) return false;
  }
  auto tiles = b.u(1);
  auto wavefront = b.u(1);
  return tiles && wavefront && (*tiles == 1 || *wavefront == 1);
}

}  // namespace

bool ParallelDecodable(std::string_view units) {
  size_t off = 0;
  while (units.size() - off >= 4) {
    auto* p = reinterpret_cast<const uint8_t*>(units.data() + off);
    uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    off += 4;
    if (n > units.size() - off) return false;
    std::string_view unit = units.substr(off, n);
    off += n;
    if (unit.size() >= 2 && ((static_cast<uint8_t>(unit[0]) >> 1) & 0x3f) == kPpsUnitType &&
        ppsAllowsParallel(payload(unit))) {
      return true;
    }
  }
  return false;
}

}  // namespace pictorn::ormvale::libde265
