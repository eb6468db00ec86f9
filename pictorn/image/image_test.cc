/*
 * Checks scaling and JPEG coding on small synthetic pictures whose pixels follow from a formula,
 * so expected values can be computed in place. The scaling tests compare output with positions
 * mapped back to the source, and the codec tests encode, decode and allow for lossy error.
 */
#include "pictorn/image/image.h"

#include <gtest/gtest.h>

namespace pictorn::image {
namespace {

// Red grows with the column and green with the row, so a channel value reveals where a pixel came
// from. Both sides must be at least 2, because the divisors are w - 1 and h - 1.
RGBA gradient(int w, int h) {
  RGBA p;
  p.Width = w;
  p.Height = h;
  p.Pix.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      char* px = &p.Pix[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = static_cast<char>(x * 255 / (w - 1));
      px[1] = static_cast<char>(y * 255 / (h - 1));
      px[2] = static_cast<char>((x * 7 + y * 13) % 256);
      px[3] = static_cast<char>(255);
    }
  }
  return p;
}

uint8_t at(const RGBA& p, int x, int y, int c) {
  return static_cast<uint8_t>(p.Pix[(static_cast<size_t>(y) * p.Width + x) * 4 + c]);
}

// At scale 1 each sample has weight 1 on its own pixel and 0 on the neighbours, so the bytes must
// match exactly.
TEST(FillTest, SameSizeIsIdentity) {
  RGBA src = gradient(37, 21);
  auto out = Fill(src, 37, 21);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Pix, src.Pix);
}

TEST(FillTest, LandscapeCutsEqualSideStrips) {
  // 400 by 300 filled to 100 by 100: scaled to 133 by 100, 16 columns cut
  // on the left and 17 on the right.
  RGBA src = gradient(400, 300);
  auto out = Fill(src, 100, 100);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Width, 100);
  ASSERT_EQ(out->Height, 100);
  double scale = 400.0 / 133;
  for (int x : {0, 10, 50, 99}) {
    // Maps an output centre back to a source column: x = 0 gives 16.5 * 3.008 - 0.5 = 49.12, a red
    // value of about 31.4.
    double srcX = (16 + x + 0.5) * scale - 0.5;
    EXPECT_NEAR(at(*out, x, 50, 0), srcX * 255 / 399, 2.0) << x;
  }
  // Vertically nothing is cut.
  EXPECT_NEAR(at(*out, 50, 0, 1), (0.5 * 3 - 0.5) * 255 / 299, 2.0);
  EXPECT_NEAR(at(*out, 50, 99, 1), (99.5 * 3 - 0.5) * 255 / 299, 2.0);
  EXPECT_EQ(at(*out, 3, 3, 3), 255);
}

TEST(FillTest, Sizes) {
  RGBA src = gradient(40, 30);
  auto neg = Fill(src, -5, 10);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Width, 0);
  EXPECT_EQ(neg->Height, 0);
  // Covering 120 by 10 scales the source to 120 by 90 and keeps the 10 middle rows.
  auto up = Fill(src, 120, 10);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Width, 120);
  EXPECT_EQ(up->Height, 10);
  EXPECT_EQ(Fill(src, 70000, 10).error().Text(), "fill size 70000x10 too large");
  EXPECT_EQ(Fill(src, 60000, 60000).error().Text(), "fill size 60000x60000 too large");
}

TEST(FillTest, LanczosRingsAtAnEdge) {
  // A hard edge upscaled with a support-3 Lanczos kernel overshoots on
  // both sides; a plain bilinear or box filter would not.
  RGBA src;
  src.Width = 8;
  src.Height = 1;
  for (int x = 0; x < 8; x++) src.Pix += x < 4 ? std::string("\x40\x40\x40\xff", 4) : std::string("\xc0\xc0\xc0\xff", 4);
  // The single source row is normalised to full weight vertically, so just the horizontal filter
  // shapes the result.
  auto out = Fill(src, 64, 8);
  ASSERT_TRUE(out);
  int lo = 255, hi = 0;
  for (int x = 0; x < 64; x++) {
    lo = std::min<int>(lo, at(*out, x, 0, 0));
    hi = std::max<int>(hi, at(*out, x, 0, 0));
  }
  EXPECT_LT(lo, 0x40);
  EXPECT_GT(hi, 0xc0);
}

TEST(JpegTest, RoundTripFromPlanes) {
  for (Subsample s : {Subsample::k420, Subsample::k422, Subsample::k444}) {
    // Odd sides exercise the rounded-up chroma and the repeated edges.
    YCbCr p = YCbCr::New(33, 17, s);
    for (int y = 0; y < 17; y++)
      for (int x = 0; x < 33; x++) p.Y[y * p.YStride + x] = static_cast<char>(x * 4);
    // Chroma 128 is neutral, so red and blue both decode to the luma, 20 * 4 = 80 at column 20.
    std::fill(p.Cb.begin(), p.Cb.end(), static_cast<char>(128));
    std::fill(p.Cr.begin(), p.Cr.end(), static_cast<char>(128));
    auto j = EncodeJPEG(p);
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(j->substr(0, 2), "\xFF\xD8");
    auto d = DecodeJPEG(*j);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Width, 33);
    EXPECT_EQ(d->Height, 17);
    EXPECT_NEAR(at(*d, 20, 8, 0), 80, 6);
    EXPECT_NEAR(at(*d, 20, 8, 2), 80, 6);
  }
}

TEST(JpegTest, Errors) {
  EXPECT_FALSE(EncodeJPEG(RGBA{}));
  EXPECT_FALSE(DecodeJPEG("not a jpeg"));
}

}  // namespace
}  // namespace pictorn::image
