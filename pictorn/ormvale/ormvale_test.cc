#include "pictorn/ormvale/ormvale.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale {
namespace {

namespace t = pictorn::testing;

// Tiles and a whole picture of the same pattern, encoded once for the suite.
class GridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!t::HaveTool("x265")) return;
    dir = new std::string(t::TempDir());
    tiles = new std::vector<t::Coded>();
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) tiles->push_back(*t::X265(t::Pattern(512, 512, false, c * 512, r * 512), *dir));
    whole = new t::Coded(*t::X265(t::Pattern(1000, 800, false), *dir));
    small = new t::Coded(*t::X265(t::Pattern(256, 256, false), *dir));
    c444 = new t::Coded(*t::X265(t::Pattern(512, 512, true), *dir));
  }
  static void TearDownTestSuite() {
    if (dir) t::RemoveDir(*dir);
  }
  void SetUp() override {
    if (tiles == nullptr) GTEST_SKIP() << "x265 is not installed";
  }
  static Result<image::YCbCr> decode(const std::string& file) {
    heif::StringReaderAt ra(file);
    return Decode(ra);
  }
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
    for (int y = 0; y < 512; y += 37) {
      ASSERT_EQ(g->Y.substr(y * g->YStride, 512), first->Y.substr(y * first->YStride, 512)) << y;
    }
    // The grid and the whole encoding agree up to coding noise.
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < 800; y++) {
      for (int x = 0; x < 1000; x++) {
        int d = std::abs(static_cast<uint8_t>(g->Y[y * g->YStride + x]) - static_cast<uint8_t>(w->Y[y * w->YStride + x]));
        sum += d;
        worst = std::max(worst, d);
      }
    }
    EXPECT_LT(sum / (1000 * 800), 2.0);
    EXPECT_LT(worst, 40);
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

TEST_F(GridTest, IspeLargerThanCanvasKeepsCanvas) {
  auto g = decode(t::GridHeif({(*tiles)[0]}, 1, 1, 5000, 6000));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Width, 512);
  EXPECT_EQ(g->Height, 512);
}

TEST_F(GridTest, Errors) {
  const auto& tile = (*tiles)[0];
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
  std::string mixedSizes = t::BuildHeif(
      1,
      {{1, "grid", t::GridData(1, 2, 700, 256), true, {3}},
       {10, "hvc1", tile.data, false, {1}},
       {11, "hvc1", small->data, false, {2}}},
      {t::HvcC(tile), t::HvcC(*small), t::Ispe(700, 256)}, t::Iref(1, "dimg", {10, 11}));
  std::string av1 = t::BuildHeif(1, {{1, "av01", "x", false, {2}}}, {t::HvcC(tile), t::Ispe(4, 4)});
  std::string av1Tile = t::BuildHeif(1, {{1, "grid", t::GridData(1, 1, 4, 4), true, {2}}, {5, "av01", "x", false, {}}},
                                     {t::HvcC(tile), t::Ispe(4, 4)}, t::Iref(1, "dimg", {5}));
  std::string noIspe = t::BuildHeif(1, {{1, "hvc1", tile.data, false, {1}}}, {t::HvcC(tile)});
  std::string noHvcC = t::BuildHeif(1, {{1, "hvc1", tile.data, false, {1}}}, {t::Ispe(512, 512)});
  std::string noDimg = t::BuildHeif(1, {{1, "grid", t::GridData(1, 1, 4, 4), true, {1}}}, {t::Ispe(4, 4)});
  std::string brokenData = t::BuildHeif(1, {{1, "hvc1", tile.data.substr(0, 10), false, {1, 2}}},
                                        {t::HvcC(tile), t::Ispe(512, 512)});
  // A 255 by 255 grid naming one tile 65025 times: far beyond any photo.
  std::string huge =
      t::BuildHeif(1, {{1, "grid", t::GridData(255, 255, 4, 4), true, {3}}, {10, "hvc1", tile.data, false, {1}}},
                   {t::HvcC(tile), t::Ispe(1, 1), t::Ispe(4, 4)},
                   t::Iref(1, "dimg", std::vector<uint16_t>(255 * 255, 10)));
  const auto* b = reinterpret_cast<const uint8_t*>(tile.data.data());
  uint32_t firstLen = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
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
  heif::StringReaderAt ra(file);
  auto e = ExtractExif(ra);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, t::ExifBlock());
  auto c = DecodeConfig(ra);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Width, 256);
  EXPECT_EQ(c->Height, 256);
}

TEST(GridBoxTest, Layout) {
  auto g = newGridBox(std::string("\0\0\x01\x02\x03\xe8\x03\x20", 8));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rows, 2);
  EXPECT_EQ(g->columns, 3);
  EXPECT_EQ(g->width, 1000u);
  EXPECT_EQ(g->height, 800u);
  auto w = newGridBox(std::string("\0\x01\0\0\0\x01\0\0\0\x02\0\0", 12));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 65536u);
  EXPECT_EQ(w->height, 131072u);
}

}  // namespace
}  // namespace pictorn::ormvale
