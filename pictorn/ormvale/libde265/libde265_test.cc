/*
 * Runs the decoder on pictures coded on the spot with x265 and on hand-made bytes, and checks the
 * planes, strides and samples that come back. The fixture gives a test a fresh decoder; header()
 * turns the parameter sets of a coded picture into the form Push takes, and DecodeImage then gets
 * the picture data. Tests that need x265 are skipped where it is not installed, so a run there
 * says nothing about real pictures.
 */
#include "pictorn/ormvale/libde265/libde265.h"

#include <gtest/gtest.h>

#include "pictorn/ormvale/libde265/pps.h"
#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale::libde265 {
namespace {

using testing::be32;

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto d = Decoder::NewDecoder({WithSafeEncoding(true)});
    // A failed assertion here keeps the test body from running, so the tests may use dec
    // unchecked.
    ASSERT_TRUE(d);
    dec = std::move(*d);
  }
  std::unique_ptr<Decoder> dec;
};

TEST_F(DecoderTest, PushChecksLengths) {
  EXPECT_EQ(dec->Push(std::string("\0\0", 2)).error().Text(), "Invalid NAL data");
  EXPECT_EQ(dec->Push(be32(2) + "ab" + std::string("\0\0\0", 3)).error().Text(), "Invalid NAL data");
  EXPECT_EQ(dec->Push(be32(100) + "abc").error().Text(), "Invalid NAL size: 100");
  EXPECT_TRUE(dec->Push(""));
}

TEST_F(DecoderTest, NothingDecodable) {
  EXPECT_EQ(dec->DecodeImage("").error().Text(), "No picture");
}

// The parameter sets of a coded picture, as a decoder configuration gives them.
std::string header(const testing::Coded& c) {
  std::string h;
  // The order matters: an SPS refers to its VPS, and a PPS to its SPS.
  for (const auto* v : {&c.vps, &c.sps, &c.pps})
    for (const auto& u : *v) h += be32(static_cast<uint32_t>(u.size())) + u;
  return h;
}

TEST_F(DecoderTest, Tiles) {
  if (!testing::HaveTool("x265")) GTEST_SKIP() << "x265 is not installed";
  std::string dir = testing::TempDir();
  struct Case {
    int csp, inBits, outBits;
    image::Subsample want;
    int chromaRows, chromaStride;
  } cases[] = {
      {420, 8, 8, image::Subsample::k420, 256, 256},   {444, 8, 8, image::Subsample::k444, 512, 512},
      {420, 16, 10, image::Subsample::k420, 256, 256}, {422, 16, 10, image::Subsample::k422, 512, 256},
      {444, 16, 10, image::Subsample::k444, 512, 512}, {420, 16, 12, image::Subsample::k420, 256, 256},
  };
  for (const auto& c : cases) {
    std::string name = std::to_string(c.csp) + " at " + std::to_string(c.outBits) + " bits";
    auto coded = testing::X265(testing::Pattern(512, 512, c.csp, 0, 0, c.inBits), dir, 18, c.outBits);
    ASSERT_TRUE(coded) << name;
    // Twice through the same decoder, with a reset between.
    for (int round = 0; round < 2; round++) {
      // From the second round on this drops the picture decoded before; the parameter sets are
      // then pushed again, ahead of the slices that need them.
      dec->Reset();
      ASSERT_TRUE(dec->Push(header(*coded)));
      auto p = dec->DecodeImage(coded->data);
      ASSERT_TRUE(p) << name << ": " << p.error().Text();
      EXPECT_EQ(p->Width, 512) << name;
      EXPECT_EQ(p->Height, 512) << name;
      EXPECT_EQ(p->Sub, c.want) << name;
      // Wider samples come out as bytes, in rows of the plane's width.
      if (c.outBits > 8) {
        EXPECT_EQ(p->YStride, 512) << name;
        EXPECT_EQ(p->CStride, c.chromaStride) << name;
      }
      EXPECT_EQ(static_cast<int>(p->Cb.size()) / p->CStride, c.chromaRows) << name;
      EXPECT_EQ(p->Cr.size(), p->Cb.size()) << name;
      // Close to the source's 8-bit samples, wherever the plane is read.
      for (auto [x, y] : {std::pair{100, 100}, std::pair{500, 20}, std::pair{30, 470}}) {
        int want = c.inBits == 16 ? testing::PatternY16(x, y) >> 8 : testing::PatternY(x, y);
        EXPECT_NEAR(static_cast<uint8_t>(p->Y[y * p->YStride + x]), want, 6) << name << " at " << x << "," << y;
      }
      // The last chroma sample stands for luma column 511 (510 when halved).
      int cx = image::YCbCr::ChromaWidth(512, c.want) - 1, cy = c.chromaRows - 1;
      int lx = c.csp == 444 ? cx : 2 * cx;
      // Expects 123 in both layouts, as 510 * 32 / 600 and 511 * 32 / 600 are both 27 in whole
      // numbers. Reading the last sample of the last row also shows that the plane reaches its
      // end.
      EXPECT_NEAR(static_cast<uint8_t>(p->Cb[cy * p->CStride + cx]), 96 + (lx * 32) / 600, 4) << name;
    }
  }
  testing::RemoveDir(dir);
}

TEST(SampleTo8Test, RoundsAndClamps) {
  // At 10 bits the function adds 2 and shifts by 2: 942 gives 236, while 1022 gives 256 and is
  // held to 255. At 16 bits 65535 + 128 no longer fits 16 bits, which is why the sum is taken in
  // 32.
  struct Case {
    uint16_t v;
    int bits;
    uint8_t want;
  } cases[] = {
      {0, 10, 0},      {1, 10, 0},      {2, 10, 1},       {4 * 235, 10, 235}, {4 * 235 + 1, 10, 235},
      {4 * 235 + 2, 10, 236}, {1022, 10, 255}, {1023, 10, 255}, {511, 9, 255},  {7, 12, 0},
      {8, 12, 1},      {4095, 12, 255}, {65535, 16, 255}, {0x1280, 16, 0x13}, {0x127f, 16, 0x12},
  };
  for (const auto& c : cases) EXPECT_EQ(SampleTo8(c.v, c.bits), c.want) << c.v << " at " << c.bits << " bits";
}

// The library's own threads change how a picture is decoded, not what.
TEST(WorkerThreadsTest, SamePicture) {
  if (!testing::HaveTool("x265")) GTEST_SKIP() << "x265 is not installed";
  Init();
  std::string dir = testing::TempDir();
  for (int bits : {8, 10}) {
    auto coded = testing::X265(testing::Pattern(1024, 576, 420, 0, 0, bits == 8 ? 8 : 16), dir, 22, bits);
    ASSERT_TRUE(coded);
    // Without wavefront rows or tiles the threads would have nothing to share, and the comparison
    // would pass without testing them.
    ASSERT_TRUE(ParallelDecodable(header(*coded))) << "x265 no longer writes wavefront rows by default";
    image::YCbCr pics[2];
    for (int i = 0; i < 2; i++) {
      auto d = Decoder::NewDecoder({WithSafeEncoding(true), WithWorkerThreads(i == 0 ? 0 : 4)});
      ASSERT_TRUE(d);
      ASSERT_TRUE((*d)->Push(header(*coded)));
      auto p = (*d)->DecodeImage(coded->data);
      ASSERT_TRUE(p) << p.error().Text();
      // The picture outlives its decoder, which is destroyed at the end of the iteration, so its
      // planes must be copies.
      pics[i] = std::move(*p);
    }
    // HEVC defines decoded samples exactly, so no tolerance is given.
    EXPECT_TRUE(pics[0].Y == pics[1].Y && pics[0].Cb == pics[1].Cb && pics[0].Cr == pics[1].Cr) << bits;
  }
  testing::RemoveDir(dir);
}

}  // namespace
}  // namespace pictorn::ormvale::libde265
