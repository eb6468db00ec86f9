// The in-process picture decoders: pictures of each format made by the
// media tool decode to their size and colours, and pictures whose headers
// claim more pixels than the cap are refused by the cap's own check,
// before their pixels are allocated.
#include "httpcache/picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillora::httpcache {
namespace {

namespace sfs = std::filesystem;

bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A 64 by 48 picture from the media tool: the left half red, the right
// half blue, in the format the extension names.
std::string made(const std::string& dir, const std::string& ext, const std::string& extra = "") {
  const std::string out = dir + "/p" + ext;
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i 'color=c=red:s=32x48,format=rgb24[a];"
                          "color=c=blue:s=32x48,format=rgb24[b];[a][b]hstack' -frames:v 1 " +
                          extra + " '" + out + "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return readFile(out);
}

const uint8_t* pixel(const Picture& p, int x, int y) {
  return reinterpret_cast<const uint8_t*>(p.Pix.data()) + (static_cast<size_t>(y) * p.Width + x) * 4;
}

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
    dir_ = sfs::temp_directory_path() / ("picture-test-" + std::to_string(::getpid()));
    sfs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) sfs::remove_all(dir_, ec);
    SetMaxPicturePixels(int64_t{1} << 27);
  }
  std::string dir_;
};

struct formatCase {
  const char* ext;
  const char* extra;
  PictureFormat format;
  int tolerance;  // colour error allowed (lossy formats)
};

const formatCase kFormats[] = {
    {".jpg", "-q:v 2", PictureFormat::kJPEG, 40},
    {".png", "", PictureFormat::kPNG, 0},
    {".gif", "", PictureFormat::kGIF, 8},
    {".bmp", "", PictureFormat::kBMP, 0},
    {".bmp", "-pix_fmt pal8", PictureFormat::kBMP, 8},
    {".bmp", "-pix_fmt rgb555le", PictureFormat::kBMP, 8},
    {".bmp", "-pix_fmt bgra", PictureFormat::kBMP, 0},
    {".tif", "", PictureFormat::kTIFF, 0},
    {".tif", "-compression_algo deflate", PictureFormat::kTIFF, 0},
};

TEST_F(PictureTest, EachFormatDecodesToItsSizeAndColours) {
  for (const auto& c : kFormats) {
    SCOPED_TRACE(std::string(c.ext) + " " + c.extra);
    std::string data = made(dir_, c.ext, c.extra);
    ASSERT_FALSE(data.empty()) << "the media tool made no picture";
    EXPECT_EQ(SniffPicture(data), c.format);
    auto p = DecodePicture(data);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Width, 64);
    EXPECT_EQ(p->Height, 48);
    ASSERT_EQ(p->Pix.size(), 64u * 48 * 4);
    for (auto [x, y, r, b] : {std::tuple{2, 2, 255, 0}, {10, 40, 255, 0}, {60, 3, 0, 255}, {50, 45, 0, 255}}) {
      const uint8_t* px = pixel(*p, x, y);
      EXPECT_NEAR(px[0], r, c.tolerance) << "red at " << x << "," << y;
      EXPECT_NEAR(px[1], 0, c.tolerance) << "green at " << x << "," << y;
      EXPECT_NEAR(px[2], b, c.tolerance) << "blue at " << x << "," << y;
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST_F(PictureTest, TheCapRefusesEveryFormat) {
  SetMaxPicturePixels(64 * 48 - 1);
  for (const auto& c : kFormats) {
    SCOPED_TRACE(std::string(c.ext) + " " + c.extra);
    std::string data = made(dir_, c.ext, c.extra);
    ASSERT_FALSE(data.empty());
    auto p = DecodePicture(data);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find("exceeds the pixel limit"), std::string::npos) << p.error().Text();
  }
  SetMaxPicturePixels(64 * 48);
  EXPECT_TRUE(DecodePicture(made(dir_, ".png")));
}

uint32_t be32at(const std::string& d, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24 | static_cast<uint8_t>(d[at + 1]) << 16 |
         static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]);
}
void putBE(std::string& d, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; i++) d[at + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}
void putLE(std::string& d, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; i++) d[at + i] = static_cast<char>(v >> (8 * i));
}

// Small files whose headers claim 60000 by 60000 pixels (3.6 billion, 14
// GB as RGBA) against the default cap.
TEST_F(PictureTest, BombsOfEachFormatAreRefused) {
  std::vector<std::pair<std::string, std::string>> bombs;
  {  // JPEG: the frame header's height and width.
    std::string d = made(dir_, ".jpg");
    size_t sof = d.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    putBE(d, sof + 5, 60000, 2);
    putBE(d, sof + 7, 60000, 2);
    bombs.emplace_back("jpeg", d);
  }
  {  // PNG: the header chunk, its check sum made again.
    std::string d = made(dir_, ".png");
    ASSERT_EQ(d.substr(12, 4), "IHDR");
    putBE(d, 16, 60000, 4);
    putBE(d, 20, 60000, 4);
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(d.data() + 12), 17);
    putBE(d, 29, crc, 4);
    ASSERT_EQ(be32at(d, 29), crc);
    bombs.emplace_back("png", d);
  }
  {  // GIF: the logical screen.
    std::string d = made(dir_, ".gif");
    putLE(d, 6, 60000, 2);
    putLE(d, 8, 60000, 2);
    bombs.emplace_back("gif screen", d);
  }
  {  // BMP: the info header; no pixel data follows.
    std::string d = made(dir_, ".bmp");
    putLE(d, 18, 60000, 4);
    putLE(d, 22, 60000, 4);
    bombs.emplace_back("bmp", d);
  }
  {  // TIFF: the first directory's width and length entries.
    std::string d = made(dir_, ".tif");
    ASSERT_EQ(d.substr(0, 2), "II");
    auto le = [&](size_t at, int n) {
      uint32_t v = 0;
      for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(d[at + i]);
      return v;
    };
    const size_t ifd = le(4, 4);
    const int entries = static_cast<int>(le(ifd, 2));
    int patched = 0;
    for (int i = 0; i < entries; i++) {
      const size_t e = ifd + 2 + 12 * i;
      const uint32_t tag = le(e, 2), type = le(e + 2, 2);
      if (tag != 256 && tag != 257) continue;
      putLE(d, e + 8, 60000, type == 3 ? 2 : 4);
      patched++;
    }
    ASSERT_EQ(patched, 2);
    bombs.emplace_back("tiff", d);
  }
  for (const auto& [name, data] : bombs) {
    SCOPED_TRACE(name);
    auto p = DecodePicture(data);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find("exceeds the pixel limit"), std::string::npos) << p.error().Text();
  }
}

TEST(Picture, DamagedAndUnknownInputs) {
  struct {
    std::string name, data, error;
  } cases[] = {
      {"empty", "", "unsupported picture format"},
      {"text", "hello, world", "unsupported picture format"},
      {"jpeg marker only", "\xFF\xD8\xFF", "0x0"},
      {"png signature only", "\x89PNG\r\n\x1A\n", "png"},
      {"gif signature only", "GIF89a", "gif"},
      {"bmp header only", std::string("BM") + std::string(24, '\0'), "bmp"},
      {"tiff header only", std::string("II*\0", 4), "tiff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodePicture(c.data);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find(c.error), std::string::npos) << p.error().Text();
  }
}

// A top-down 4-bit BMP with a short colour table, built by hand: the
// colours come from the table, missing entries read as black, and rows
// run from the top.
TEST(Picture, HandMadeBmpTopDownWithShortColourTable) {
  std::string d = "BM" + std::string(12, '\0');
  std::string info(40, '\0');
  putLE(info, 0, 40, 4);
  putLE(info, 4, 3, 4);                                // width
  putLE(info, 8, static_cast<uint32_t>(-2), 4);        // height, top-down
  putLE(info, 12, 1, 2);                               // planes
  putLE(info, 14, 4, 2);                               // bits
  putLE(info, 32, 2, 4);                               // colours used
  d += info;
  d += std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8);  // red, blue (B,G,R,0)
  putLE(d, 10, static_cast<uint32_t>(d.size()), 4);
  d += std::string("\x01\x20\x00\x00", 4);  // row 0: red, blue, black (index 2)
  d += std::string("\x10\x10\x00\x00", 4);  // row 1: blue, red, blue
  auto p = DecodePicture(d);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->Width, 3);
  ASSERT_EQ(p->Height, 2);
  auto rgb = [&](int x, int y) {
    const uint8_t* q = pixel(*p, x, y);
    return std::tuple<int, int, int>{q[0], q[1], q[2]};
  };
  EXPECT_EQ(rgb(0, 0), std::make_tuple(255, 0, 0));
  EXPECT_EQ(rgb(1, 0), std::make_tuple(0, 0, 255));
  EXPECT_EQ(rgb(2, 0), std::make_tuple(0, 0, 0));
  EXPECT_EQ(rgb(0, 1), std::make_tuple(0, 0, 255));
  EXPECT_EQ(rgb(1, 1), std::make_tuple(255, 0, 0));
  EXPECT_EQ(rgb(2, 1), std::make_tuple(0, 0, 255));
  // The pixel rows must all be in the file.
  d.resize(d.size() - 1);
  auto short_data = DecodePicture(d);
  ASSERT_FALSE(short_data);
  EXPECT_NE(short_data.error().Text().find("shorter"), std::string::npos);
}

}  // namespace
}  // namespace quillora::httpcache
