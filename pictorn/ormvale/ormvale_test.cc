/*
 * Builds HEIF files in memory from pictures encoded with x265, decodes them and checks sizes,
 * samples and exact error texts. Both fixtures encode their pictures once per suite into static
 * pointers; the tests only read these and wrap them in a new file for each case. Grids are
 * compared with their tiles decoded alone, with one encoding of the whole picture, and with
 * themselves decoded on other numbers of threads. Without x265 the pointers stay null and the
 * fixture tests skip, while the tests of the worker setting and of the grid description still run.
 */
#include "pictorn/ormvale/ormvale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale {
namespace {

namespace t = pictorn::testing;

// Tiles and a whole picture of the same pattern, encoded once for the suite.
class GridTest : public ::testing::Test {
 protected:
  // Returning early leaves every pointer null, which is what SetUp looks at to skip.
  static void SetUpTestSuite() {
    if (!t::HaveTool("x265")) return;
    dir = new std::string(t::TempDir());
    tiles = new std::vector<t::Coded>();
    // Row-major order, the order in which a grid lists its tiles. The offsets make the four tiles
    // continue one pattern, so together they cover 1024 by 1024 and contain the 1000 by 800 of the
    // whole picture.
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) tiles->push_back(*t::X265(t::Pattern(512, 512, 420, c * 512, r * 512), *dir));
    whole = new t::Coded(*t::X265(t::Pattern(1000, 800, 420), *dir));
    small = new t::Coded(*t::X265(t::Pattern(256, 256, 420), *dir));
    c444 = new t::Coded(*t::X265(t::Pattern(512, 512, 444), *dir));
  }
  static void TearDownTestSuite() {
    if (dir) t::RemoveDir(*dir);
  }
  // A skip here keeps the test body from running, so the bodies can dereference the suite's
  // pointers without checking them.
  void SetUp() override {
    if (tiles == nullptr) GTEST_SKIP() << "x265 is not installed";
  }
  static Result<image::YCbCr> decode(const std::string& file) {
    heif::StringReaderAt ra(file);
    return Decode(ra);
  }
  // Success gives an empty text, so a file that decodes against expectation fails the comparison
  // with its wanted message.
  static std::string err(const std::string& file) {
    auto p = decode(file);
    return p ? "" : p.error().Text();
  }
  static inline std::string* dir = nullptr;
  static inline std::vector<t::Coded>* tiles = nullptr;
  static inline t::Coded* whole = nullptr;
  static inline t::Coded* small = nullptr;
  static inline t::Coded* c444 = nullptr;
};

// The primary item is the coded picture itself, so no grid code runs. The second file shows that
// the subsampling comes from the stream and is not fixed at 4:2:0.
TEST_F(GridTest, SingleImage) {
  auto p = decode(t::SingleHeif(*whole, 1000, 800));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Width, 1000);
  EXPECT_EQ(p->Height, 800);
  EXPECT_EQ(p->Sub, image::Subsample::k420);
  auto q = decode(t::SingleHeif(*c444, 512, 512));
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Sub, image::Subsample::k444);
}

TEST_F(GridTest, GridMatchesWholePicture) {
  for (bool inIdat : {true, false}) {
    auto g = decode(t::GridHeif(*tiles, 2, 2, 1000, 800, inIdat));
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->Width, 1000);
    EXPECT_EQ(g->Height, 800);
    auto w = decode(t::SingleHeif(*whole, 1000, 800));
    ASSERT_TRUE(w);
    // The top-left 512 by 512 is the first tile, as decoded alone.
    auto first = decode(t::SingleHeif((*tiles)[0], 512, 512));
    ASSERT_TRUE(first);
    // Samples 14 rows, 0 to 481. These must be equal to the byte, since both sides decode the same
    // coded tile. Each side steps by its own stride, as the grid's rows are those of the wider
    // canvas.
    for (int y = 0; y < 512; y += 37) {
      ASSERT_EQ(g->Y.substr(y * g->YStride, 512), first->Y.substr(y * first->YStride, 512)) << y;
    }
    // The grid and the whole encoding agree up to coding noise.
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < 800; y++) {
      for (int x = 0; x < 1000; x++) {
        // Plain char may be signed, so the samples are cast before subtracting: 127 and 128 differ
        // by 1, but read as signed they would be 127 and -128, 255 apart.
        int d = std::abs(static_cast<uint8_t>(g->Y[y * g->YStride + x]) - static_cast<uint8_t>(w->Y[y * w->YStride + x]));
        sum += d;
        worst = std::max(worst, d);
      }
    }
    // The two sides were encoded separately and cannot match exactly. The mean bound catches a
    // general shift, the bound on the worst sample a local fault that 800000 samples would average
    // away.
    EXPECT_LT(sum / (1000 * 800), 2.0);
    EXPECT_LT(worst, 40);
    // At 4:2:0 the chroma planes of a 1000 by 800 picture hold 500 by 400 samples.
    for (int y = 0; y < 400; y += 13) {
      for (int x = 0; x < 500; x += 11) {
        EXPECT_NEAR(static_cast<uint8_t>(g->Cb[y * g->CStride + x]), static_cast<uint8_t>(w->Cb[y * w->CStride + x]), 4);
      }
    }
  }
}

TEST_F(GridTest, OneTileGrid) {
  auto g = decode(t::GridHeif({(*tiles)[0]}, 1, 1, 300, 200));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Width, 300);
  EXPECT_EQ(g->Height, 200);
}

// 5000 by 6000 is 30 million pixels, below kMaxCanvasPixels (134217728), so the declared size is
// accepted and the cut to the canvas is what gets tested.
TEST_F(GridTest, IspeLargerThanCanvasKeepsCanvas) {
  auto g = decode(t::GridHeif({(*tiles)[0]}, 1, 1, 5000, 6000));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Width, 512);
  EXPECT_EQ(g->Height, 512);
}

TEST_F(GridTest, Errors) {
  const auto& tile = (*tiles)[0];
  // Property numbers count from 1: the grid takes the third entry, its 512 by 512 extents, and the
  // tile the first, its decoder configuration.
  auto withGridData = [&](const std::string& data) {
    std::vector<t::ItemDef> items = {{1, "grid", data, true, {3}}, {10, "hvc1", tile.data, false, {1}}};
    return t::BuildHeif(1, items, {t::HvcC(tile), t::Ispe(1, 1), t::Ispe(512, 512)}, t::Iref(1, "dimg", {10}));
  };
  std::string fiveTiles = [&] {
    std::vector<t::ItemDef> items = {{1, "grid", t::GridData(2, 2, 1000, 800), true, {3}}};
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < 5; i++) {
      ids.push_back(10 + i);
      items.push_back({static_cast<uint16_t>(10 + i), "hvc1", tile.data, false, {1}});
    }
    return t::BuildHeif(1, items, {t::HvcC(tile), t::Ispe(1, 1), t::Ispe(1000, 800)}, t::Iref(1, "dimg", ids));
  }();
  // Tile 0 fixes the tile size at 512 by 512, so the 256 by 256 tile after it is the one refused.
  std::string mixedSizes = t::BuildHeif(
      1,
      {{1, "grid", t::GridData(1, 2, 700, 256), true, {3}},
       {10, "hvc1", tile.data, false, {1}},
       {11, "hvc1", small->data, false, {2}}},
      {t::HvcC(tile), t::HvcC(*small), t::Ispe(700, 256)}, t::Iref(1, "dimg", {10, 11}));
  // A primary item that is neither a grid nor "hvc1" is refused by its type before its data is
  // read. The same type inside a grid gets as far as reading the tile and gives another message.
  std::string av1 = t::BuildHeif(1, {{1, "av01", "x", false, {2}}}, {t::HvcC(tile), t::Ispe(4, 4)});
  std::string av1Tile = t::BuildHeif(1, {{1, "grid", t::GridData(1, 1, 4, 4), true, {2}}, {5, "av01", "x", false, {}}},
                                     {t::HvcC(tile), t::Ispe(4, 4)}, t::Iref(1, "dimg", {5}));
  std::string noIspe = t::BuildHeif(1, {{1, "hvc1", tile.data, false, {1}}}, {t::HvcC(tile)});
  // The extents are present here because they are checked first; without them the error would be
  // "No dimension".
  std::string noHvcC = t::BuildHeif(1, {{1, "hvc1", tile.data, false, {1}}}, {t::Ispe(512, 512)});
  std::string noDimg = t::BuildHeif(1, {{1, "grid", t::GridData(1, 1, 4, 4), true, {1}}}, {t::Ispe(4, 4)});
  // Ten bytes keep the 4-byte length of the first unit but only six bytes after it, so the length
  // points past the end.
  std::string brokenData = t::BuildHeif(1, {{1, "hvc1", tile.data.substr(0, 10), false, {1, 2}}},
                                        {t::HvcC(tile), t::Ispe(512, 512)});
  // A 255 by 255 grid naming one tile 65025 times: far beyond any photo.
  std::string huge =
      t::BuildHeif(1, {{1, "grid", t::GridData(255, 255, 4, 4), true, {3}}, {10, "hvc1", tile.data, false, {1}}},
                   {t::HvcC(tile), t::Ispe(1, 1), t::Ispe(4, 4)},
                   t::Iref(1, "dimg", std::vector<uint16_t>(255 * 255, 10)));
  const auto* b = reinterpret_cast<const uint8_t*>(tile.data.data());
  // The length the error message must name, read big-endian. Each byte is widened before the
  // shift, as a byte of 0x80 or more shifted by 24 would not fit an int.
  uint32_t firstLen = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  // The two size limits are reached separately. The huge grid declares only 4 by 4, so it fails
  // once tile 0 gives the canvas size, 65025 times 262144 pixels; the 100000 by 100000 image is
  // refused before decoding. The wide grid data has the flag for 4-byte sizes set, which needs 12
  // bytes, so its 8 pass the first length check and fail the second.
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"five tiles for 2x2", fiveTiles, "Tiles number not matched"},
      {"tile sizes differ", mixedSizes, "Inconsistent tile dimensions"},
      {"wide grid data of 8 bytes", withGridData(std::string("\0\x01\0\0", 4) + t::be32(512)), "invalid data"},
      {"short grid data", withGridData("abc"), "invalid data"},
      {"av1 primary", av1, "No grid"},
      {"av1 tile", av1Tile, "Unsupported item type: av01"},
      {"no ispe", noIspe, "No dimension"},
      {"no hvcC", noHvcC, "No hvcC"},
      {"no dimg", noDimg, "No dimg"},
      {"broken slice data", brokenData, "Invalid NAL size: " + std::to_string(firstLen)},
      {"huge canvas", huge, "grid of 255x255 tiles of 512x512 is too large"},
      {"huge declared size", t::SingleHeif(tile, 100000, 100000), "image of 100000x100000 is too large"},
      {"not a HEIF", std::string("\xFF\xD8\xFF\xE0", 4), "error reading \"ftyp\" box: unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.file), c.want) << c.name;
}

TEST_F(GridTest, ExifAndConfig) {
  std::string file = t::SingleHeif(*small, 256, 256, t::ExifBlock());
  // One reader serves both calls, since each opens its own heif::File over it.
  heif::StringReaderAt ra(file);
  auto e = ExtractExif(ra);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, t::ExifBlock());
  auto c = DecodeConfig(ra);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Width, 256);
  EXPECT_EQ(c->Height, 256);
}

// A rows by cols grid whose tile i is tiles[i], each with its own "hvcC";
// `data` replaces the coded data of some tiles, `ids` names other items.
std::string gridOf(int rows, int cols, const std::vector<const t::Coded*>& tiles, uint32_t w, uint32_t h,
                   const std::map<size_t, std::string>& data = {}, std::vector<uint16_t> ids = {}) {
  // The grid's extents are property 1, so the configuration of tile i is property i + 2.
  std::vector<std::string> props = {t::Ispe(w, h)};
  std::vector<t::ItemDef> items = {{1, "grid", t::GridData(rows, cols, w, h), true, {1}}};
  std::vector<uint16_t> made;
  for (size_t i = 0; i < tiles.size(); i++) {
    props.push_back(t::HvcC(*tiles[i]));
    auto id = static_cast<uint16_t>(10 + i);
    made.push_back(id);
    auto d = data.find(i);
    // The size is read after the push, which makes it the number of the configuration just added.
    // Replaced data keeps that configuration, so only the coded data is at fault.
    items.push_back({id, "hvc1", d == data.end() ? tiles[i]->data : d->second, false, {static_cast<int>(props.size())}});
  }
  // `ids` changes only what the grid refers to; the items keep their ids from 10 up, so an id
  // outside them names no item.
  return t::BuildHeif(1, items, props, t::Iref(1, "dimg", ids.empty() ? made : ids));
}

// Grids of 3 by 4 small tiles, at 8 and at 10 bits, and an odd tile.
class ParallelGridTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 3, kCols = 4, kW = 128, kH = 96;
  static void SetUpTestSuite() {
    if (!t::HaveTool("x265")) return;
    dir = new std::string(t::TempDir());
    tiles = new std::map<int, std::vector<t::Coded>>();
    // Decoded samples are 8 bits at either coded depth, so the same byte comparisons serve both.
    for (int bits : {8, 10}) {
      for (int r = 0; r < kRows; r++) {
        for (int c = 0; c < kCols; c++) {
          auto raw = t::Pattern(kW, kH, 420, c * kW, r * kH, bits == 8 ? 8 : 16);
          (*tiles)[bits].push_back(*t::X265(raw, *dir, 24, bits));
        }
      }
    }
    odd = new t::Coded(*t::X265(t::Pattern(64, 64, 420), *dir));
    big = new t::Coded(*t::X265(t::Pattern(768, 512, 420), *dir));
  }
  static void TearDownTestSuite() {
    if (dir) t::RemoveDir(*dir);
  }
  void SetUp() override {
    if (tiles == nullptr) GTEST_SKIP() << "x265 is not installed";
  }
  // The pointers go into the suite's vectors, which must not grow after SetUpTestSuite. Only
  // depths 8 and 10 are filled.
  static std::vector<const t::Coded*> tilesOf(int bits) {
    std::vector<const t::Coded*> out;
    for (const auto& c : (*tiles)[bits]) out.push_back(&c);
    return out;
  }
  // Passes the number of workers directly, so pools larger than the machine's processor count are
  // tested too.
  static Result<image::YCbCr> decode(const std::string& file, int workers) {
    heif::StringReaderAt ra(file);
    return DecodeAndScale(ra, 1, workers);
  }
  static inline std::string* dir = nullptr;
  static inline std::map<int, std::vector<t::Coded>>* tiles = nullptr;
  static inline t::Coded* odd = nullptr;
  static inline t::Coded* big = nullptr;  // slow to decode, then found odd
};

TEST_F(ParallelGridTest, SameBytesForAnyPool) {
  for (int bits : {8, 10}) {
    // A declared size that cuts into the last row and column.
    std::string file = gridOf(kRows, kCols, tilesOf(bits), kCols * kW - 20, kRows * kH - 10);
    auto seq = decode(file, 1);
    ASSERT_TRUE(seq) << seq.error().Text();
    EXPECT_EQ(seq->Width, kCols * kW - 20);
    EXPECT_EQ(seq->Height, kRows * kH - 10);
    // One worker puts every tile where decoding it alone says.
    for (int i = 0; i < kRows * kCols; i++) {
      int r = i / kCols, c = i % kCols;
      auto alone = decode(t::SingleHeif((*tiles)[bits][i], kW, kH), 1);
      ASSERT_TRUE(alone) << alone.error().Text();
      for (int y = 0; y < kH; y += 7) {
        // The cut to the declared size changes only Width and Height. Row 91 of the last tile row
        // is canvas row 2 * 96 + 91 = 283, past the height of 278 but still in the plane.
        ASSERT_EQ(seq->Y.substr((r * kH + y) * seq->YStride + c * kW, kW), alone->Y.substr(y * alone->YStride, kW))
            << bits << " bits, tile " << i << " row " << y;
      }
      for (int y = 0; y < kH / 2; y += 5) {
        ASSERT_EQ(seq->Cr.substr((r * kH / 2 + y) * seq->CStride + c * kW / 2, kW / 2),
                  alone->Cr.substr(y * alone->CStride, kW / 2))
            << bits << " bits, tile " << i << " chroma row " << y;
      }
    }
    // More workers than tiles, fewer, and a number that does not divide them.
    for (int workers : {2, 5, 12, 16}) {
      // Repeated because threads take the tiles in a different order from run to run. With 12
      // tiles, 16 workers become a pool of 12 with 16 / 12 = 1 thread for each decoder.
      for (int round = 0; round < 3; round++) {
        auto par = decode(file, workers);
        ASSERT_TRUE(par) << par.error().Text();
        EXPECT_EQ(par->Width, seq->Width);
        EXPECT_EQ(par->Height, seq->Height);
        EXPECT_EQ(par->YStride, seq->YStride);
        EXPECT_EQ(par->CStride, seq->CStride);
        // Compares whole planes, including the part outside the declared size.
        EXPECT_TRUE(par->Y == seq->Y && par->Cb == seq->Cb && par->Cr == seq->Cr)
            << bits << " bits, " << workers << " workers";
      }
    }
  }
}

// However the tiles are shared out, the failure is that of the first tile in
// order that fails, as when they are decoded one after the other.
TEST_F(ParallelGridTest, FirstFailureInTileOrder) {
  auto base = tilesOf(8);
  auto with = [&](std::map<size_t, const t::Coded*> replace) {
    auto v = base;
    for (auto [i, c] : replace) v[i] = c;
    return v;
  };
  // Announces a unit of 1000 bytes and holds two.
  std::string broken = t::be32(1000) + "xx";
  std::vector<uint16_t> unknownLast;
  for (uint16_t i = 0; i < kRows * kCols; i++) unknownLast.push_back(10 + i);
  unknownLast.back() = 99;
  // When tile 0 is the odd one, its 64 by 64 becomes the expected size, so tile 1, an ordinary
  // one, is the first to fail, ahead of the broken tile 4. When tile 0 is broken no canvas is ever
  // made, and workers waiting for it must be woken by the failure.
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"broken tile before an odd one", gridOf(kRows, kCols, with({{7, odd}}), 500, 280, {{2, broken}}),
       "Invalid NAL size: 1000"},
      {"odd tile before a broken one", gridOf(kRows, kCols, with({{1, odd}}), 500, 280, {{9, broken}}),
       "Inconsistent tile dimensions"},
      // With a pool, the broken tile fails long before the big one is found odd.
      {"slow odd tile before a broken one", gridOf(kRows, kCols, with({{1, big}}), 500, 280, {{9, broken}}),
       "Inconsistent tile dimensions"},
      {"first tile broken", gridOf(kRows, kCols, with({{5, odd}}), 500, 280, {{0, broken}, {3, broken}}),
       "Invalid NAL size: 1000"},
      {"first tile odd, a later one broken", gridOf(kRows, kCols, with({{0, odd}}), 500, 280, {{4, broken}}),
       "Inconsistent tile dimensions"},
      {"last tile unknown", gridOf(kRows, kCols, base, 500, 280, {}, unknownLast), "heif: unknown item"},
      {"undecodable last tile", gridOf(kRows, kCols, base, 500, 280, {{11, ""}}), "No picture"},
  };
  for (const auto& c : cases) {
    // One worker gives the order to match; twelve give each tile a worker, so later failures can
    // be recorded first and must then be replaced by an earlier tile's.
    for (int workers : {1, 2, 3, 12}) {
      for (int round = 0; round < 3; round++) {
        auto p = decode(c.file, workers);
        EXPECT_EQ(p ? "" : p.error().Text(), c.want) << c.name << ", " << workers << " workers";
      }
    }
  }
}

TEST(WorkersTest, SettingAgainstProcessors) {
  // May be 0 when the number is not known, hence the condition on the upper bound below.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  SetWorkers(1);
  EXPECT_EQ(Workers(), 1);
  SetWorkers(0);
  int all = Workers();
  EXPECT_GE(all, 1);
  if (cores > 0) {
    EXPECT_LE(all, cores);
  }
  // Negative settings act like 0, and a setting above the processor count is capped to it, so both
  // must give the same number.
  SetWorkers(-3);
  EXPECT_EQ(Workers(), all);
  SetWorkers(1 << 20);
  EXPECT_EQ(Workers(), all);
  // The setting is shared by the whole process, and Decode in other tests reads it.
  SetWorkers(kDefaultWorkers);
}

TEST(GridBoxTest, Layout) {
  // Rows and columns are stored minus one: bytes 1 and 2 mean 2 and 3. The sizes are big-endian,
  // 0x03e8 = 1000 and 0x0320 = 800. The explicit length is needed because the literal contains
  // zero bytes.
  auto g = newGridBox(std::string("\0\0\x01\x02\x03\xe8\x03\x20", 8));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rows, 2);
  EXPECT_EQ(g->columns, 3);
  EXPECT_EQ(g->width, 1000u);
  EXPECT_EQ(g->height, 800u);
  // The low bit of the second byte selects 4-byte sizes; 65536 and 131072 would not fit in two
  // bytes.
  auto w = newGridBox(std::string("\0\x01\0\0\0\x01\0\0\0\x02\0\0", 12));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 65536u);
  EXPECT_EQ(w->height, 131072u);
}

}  // namespace
}  // namespace pictorn::ormvale
