#include "pictorn/ormvale/libde265/libde265.h"

#include <gtest/gtest.h>

#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale::libde265 {
namespace {

using testing::be32;

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto d = Decoder::NewDecoder({WithSafeEncoding(true)});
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

TEST_F(DecoderTest, Tiles) {
  if (!testing::HaveTool("x265")) GTEST_SKIP() << "x265 is not installed";
  std::string dir = testing::TempDir();
  struct Case {
    bool c444;
    image::Subsample want;
    int chromaRows;
  } cases[] = {{false, image::Subsample::k420, 256}, {true, image::Subsample::k444, 512}};
  for (const auto& c : cases) {
    auto coded = testing::X265(testing::Pattern(512, 512, c.c444), dir);
    ASSERT_TRUE(coded);
    std::string header;
    for (const auto* v : {&coded->vps, &coded->sps, &coded->pps})
      for (const auto& u : *v) header += be32(static_cast<uint32_t>(u.size())) + u;
    // Twice through the same decoder, with a reset between.
    for (int round = 0; round < 2; round++) {
      dec->Reset();
      ASSERT_TRUE(dec->Push(header));
      auto p = dec->DecodeImage(coded->data);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->Width, 512);
      EXPECT_EQ(p->Height, 512);
      EXPECT_EQ(p->Sub, c.want);
      EXPECT_EQ(static_cast<int>(p->Cb.size()) / p->CStride, c.chromaRows);
      // Close to the source's first luma samples.
      EXPECT_NEAR(static_cast<uint8_t>(p->Y[100 * p->YStride + 100]), testing::PatternY(100, 100), 6);
    }
  }
  testing::RemoveDir(dir);
}

}  // namespace
}  // namespace pictorn::ormvale::libde265
