#include "pictorn/ormvale/libde265/pps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale::libde265 {
namespace {

using testing::be32;

// Writes the bits of a parameter set, most significant first.
class BitWriter {
 public:
  BitWriter& u(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) bits_.push_back((v >> i) & 1);
    return *this;
  }
  BitWriter& ue(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    u(0, len);
    for (int i = len; i >= 0; i--) bits_.push_back((x >> i) & 1);
    return *this;
  }
  BitWriter& se(int32_t v) { return ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
  // The payload with its stop bit, emulation-prevention bytes put in, after
  // a unit header of `type`, and the unit after its 4-byte length.
  std::string Unit(int type) {
    std::vector<int> b = bits_;
    b.push_back(1);
    while (b.size() % 8 != 0) b.push_back(0);
    std::string unit = {static_cast<char>(type << 1), 1};
    int zeros = 0;
    for (size_t i = 0; i < b.size(); i += 8) {
      int byte = 0;
      for (int k = 0; k < 8; k++) byte = byte << 1 | b[i + k];
      if (zeros >= 2 && byte <= 3) {
        unit += '\x03';
        zeros = 0;
      }
      unit += static_cast<char>(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return be32(static_cast<uint32_t>(unit.size())) + unit;
  }

 private:
  std::vector<int> bits_;
};

struct Fields {
  uint32_t refs = 0;  // default reference count of list 0, minus 1
  int32_t initQp = 0;
  bool qpDelta = false;
  uint32_t qpDepth = 0;
  bool tiles = false, wavefront = false;
};

BitWriter pps(const Fields& f) {
  BitWriter w;
  w.ue(0).ue(0);         // ids
  w.u(0, 1).u(0, 1);     // dependent slices, output flag
  w.u(0, 3);             // extra slice header bits
  w.u(1, 1).u(0, 1);     // sign data hiding, cabac init
  w.ue(f.refs).ue(0);    // reference counts
  w.se(f.initQp);        // initial QP
  w.u(0, 1).u(1, 1);     // constrained intra, transform skip
  w.u(f.qpDelta, 1);
  if (f.qpDelta) w.ue(f.qpDepth);
  w.se(-3).se(2);        // chroma QP offsets
  w.u(0, 1).u(1, 1).u(0, 1).u(0, 1);
  w.u(f.tiles, 1).u(f.wavefront, 1);
  w.u(0, 1).u(1, 1);     // what follows the flags is not read
  return w;
}

TEST(ParallelDecodableTest, Flags) {
  // 23 leading zeros in a row make three zero bytes, which need an
  // emulation-prevention byte that the reader must take out again.
  Fields escaped{.refs = (1u << 23) + 5, .wavefront = true};
  Fields escapedNone{.refs = (1u << 23) + 5};
  std::string sps = pps({.wavefront = true}).Unit(33);
  std::string full = pps({.tiles = true}).Unit(34);
  struct Case {
    std::string name, units;
    bool want;
  } cases[] = {
      {"neither", pps({}).Unit(34), false},
      {"tiles", full, true},
      {"wavefront", pps({.wavefront = true}).Unit(34), true},
      {"both", pps({.tiles = true, .wavefront = true}).Unit(34), true},
      {"QP delta depth before the flags", pps({.qpDelta = true, .qpDepth = 3, .wavefront = true}).Unit(34), true},
      {"QP delta depth, neither", pps({.initQp = -26, .qpDelta = true, .qpDepth = 3}).Unit(34), false},
      {"emulation prevention", pps(escaped).Unit(34), true},
      {"emulation prevention, neither", pps(escapedNone).Unit(34), false},
      {"only a sequence parameter set", sps, false},
      {"second of several units", sps + full, true},
      {"cut before the flags", be32(5) + full.substr(4, 5), false},
      {"length past the end", be32(200) + full.substr(4), false},
      {"empty", "", false},
      {"unit of one byte", be32(1) + "\x44", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParallelDecodable(c.units), c.want) << c.name;
}

TEST(ParallelDecodableTest, X265Streams) {
  if (!testing::HaveTool("x265")) GTEST_SKIP() << "x265 is not installed";
  std::string dir = testing::TempDir();
  for (bool wpp : {true, false}) {
    auto c = testing::X265(testing::Pattern(256, 256, 420), dir, 18, 8, wpp ? "--preset ultrafast --wpp" : "--preset ultrafast --no-wpp");
    ASSERT_TRUE(c);
    std::string units;
    for (const auto& u : c->pps) units += be32(static_cast<uint32_t>(u.size())) + u;
    EXPECT_EQ(ParallelDecodable(units), wpp);
  }
  testing::RemoveDir(dir);
}

}  // namespace
}  // namespace pictorn::ormvale::libde265
