/*
 * Tests the checksum, the Writer and the Reader of the framing format. Encode and DecodeAll do the
 * shared work: the one collects the Writer's output through StringWriter, the other feeds framed
 * bytes to a Reader through DribbleReader and gathers what comes back. Input step and buffer size
 * vary, to reach both the refilling of the input buffer and the two ways decoded data leaves the
 * Reader. The last test exchanges files with python3-snappy, where a mistake shared by our encoder
 * and decoder would show.
 */
#include "lib/snappyframe/snappyframe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "lib/snappyframe/crc32c.h"

namespace quillora::snappyframe {
namespace {

// Keeps the bytes twice: joined in data for decoding, and call by call in writes, so that a test
// can count the writes that reached the output.
class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    writes.emplace_back(d);
    data.append(d);
    return d.size();
  }
  std::string data;
  std::vector<std::string> writes;
};

// Hands out its bytes a few at a time, as a network stream does.
class DribbleReader final : public base::Reader {
 public:
  DribbleReader(std::string d, size_t step) : d_(std::move(d)), step_(step) {}
  base::Result<size_t> Read(std::span<char> b) override {
    // At the end of d_ this gives 0, which Reader takes as the end of the input.
    size_t n = std::min({b.size(), step_, d_.size() - pos_});
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string d_;
  size_t step_;
  size_t pos_ = 0;
};

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each run
// and a failure can be repeated.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// The lines differ only in their number, which lets Snappy find long matches; the last line is cut
// to give exactly n bytes.
std::string TextBytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "entry " + std::to_string(i) + " /Users/someone/Documents/file.txt\n";
  s.resize(n);
  return s;
}

// Reads with a buffer of bufSize bytes: blocks that fit are decoded into it
// directly, larger ones are handed out in pieces.
base::Result<std::string> DecodeAll(const std::string& framed, size_t step = SIZE_MAX, size_t bufSize = 7000) {
  DribbleReader in(framed, step);
  Reader r(in);
  std::string out;
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return base::Fail(n.error());
    // Zero means the end only because buf is not empty, so bufSize must be at least 1.
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string Encode(std::string_view data, size_t piece = SIZE_MAX) {
  StringWriter sw;
  Writer w(sw);
  // With the default piece a single Write takes everything: substr clips at the end and off
  // becomes SIZE_MAX, which stops the loop. Empty data causes no Write at all, so the identifier
  // then comes from Close.
  for (size_t off = 0; off < data.size(); off += piece) EXPECT_TRUE(w.Write(data.substr(off, piece)));
  EXPECT_TRUE(w.Close());
  return sw.data;
}

TEST(Crc32c, KnownValueAndHardwareAgreesWithTable) {
  // This is the well-known check value of CRC-32C, so the two implementations are not just
  // compared with each other.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32cTable("123456789"), 0xE3069283u);
  // These 36987 bytes are three rounds of the three-lane loop, 12288 bytes each, and a tail of
  // 123.
  std::string data = RandomBytes(3 * 4096 * 3 + 123, 7);
  // Lengths and offsets around the lane size and the 8-byte steps.
  for (size_t off : {0, 1, 5}) {
    // On the lane path 12288 is exactly one round, 12289 leaves one byte over, and 24593 takes two
    // rounds, two 8-byte steps and one single byte. Shorter lengths never enter the lanes.
    for (size_t len : {0, 1, 7, 8, 9, 4095, 12288, 12289, 24576 + 17, 36000}) {
      std::string_view v = std::string_view(data).substr(off, len);
      EXPECT_EQ(Crc32c(v), Crc32cTable(v)) << off << " " << len;
    }
  }
  // Continuing a CRC equals computing it at once.
  EXPECT_EQ(Crc32c(std::string_view(data).substr(100), Crc32c(std::string_view(data).substr(0, 100))), Crc32c(data));
}

TEST(SnappyFrame, RoundTripsAcrossBlockSizesAndReadSteps) {
  for (size_t n : {size_t{0}, size_t{1}, kMaxBlock - 1, kMaxBlock, kMaxBlock + 1, size_t{200000}}) {
    for (bool text : {true, false}) {
      std::string data = text ? TextBytes(n) : RandomBytes(n, static_cast<uint32_t>(n));
      // Pieces of 50000 bytes give blocks of uneven size: 65537 bytes become blocks of 50000 and
      // 15537.
      std::string framed = Encode(data, 50000);
      ASSERT_TRUE(framed.starts_with(kStreamIdentifier));
      for (size_t step : {size_t{1}, size_t{3}, SIZE_MAX}) {
        if (step == 1 && n > kMaxBlock) continue;  // slow and adds nothing
        // A 50000-byte block does not fit 7000 bytes and is handed out from block_ in pieces; with
        // kMaxBlock each block is decoded in place.
        for (size_t bufSize : {size_t{7000}, kMaxBlock}) {
          auto back = DecodeAll(framed, step, bufSize);
          ASSERT_TRUE(back) << back.error().Text();
          EXPECT_EQ(*back, data) << n << " " << text << " " << step << " " << bufSize;
        }
      }
    }
  }
}

TEST(SnappyFrame, EveryWriteLeavesAsCompleteChunksInOneWrite) {
  StringWriter sw;
  Writer w(sw);
  std::string all;
  for (std::string piece : {std::string("hello"), TextBytes(70000), std::string("x")}) {
    ASSERT_TRUE(w.Write(piece));
    all += piece;
    // What was written so far decodes to everything written so far.
    auto back = DecodeAll(sw.data);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, all);
  }
  // The middle piece needs two blocks, of 65536 and 4464 bytes, yet counts as one write. Close is
  // not called, since Write leaves nothing pending.
  EXPECT_EQ(sw.writes.size(), 3u);
  EXPECT_EQ(std::count(sw.data.begin(), sw.data.end(), '\xff') >= 1, true);
  // Text compresses, random bytes go uncompressed.
  EXPECT_LT(Encode(TextBytes(65536)).size(), 30000u);
  std::string rnd = Encode(RandomBytes(1000, 1));
  EXPECT_EQ(rnd[kStreamIdentifier.size()], '\x01');
}

TEST(SnappyFrame, DecoderRefusesBrokenStreams) {
  std::string good = Encode(TextBytes(1000));
  std::string body = good.substr(kStreamIdentifier.size());
  std::string badCrc = good;
  // Offset 4 lies just past the chunk's type and length, so the flipped bit is in the stored
  // checksum and the compressed data stays intact.
  badCrc[kStreamIdentifier.size() + 4] ^= 1;
  std::string rawChunk = Encode(RandomBytes(100, 3));
  std::string badRaw = rawChunk;
  // The last byte belongs to the raw payload, so here the data changes and the stored checksum
  // does not.
  badRaw.back() ^= 1;
  struct Case {
    const char* name;
    std::string input;
    const base::Error* want;  // nullptr: unexpected EOF
  } cases[] = {
      {"no identifier", body, &ErrInvalidHeader()},
      {"identifier with a wrong text", std::string("\xff\x06\x00\x00sNaPpZ", 10) + body, &ErrInvalidHeader()},
      {"cut inside a chunk", good.substr(0, good.size() - 3), nullptr},
      {"cut inside a header", good + std::string("\x00\x10", 2), nullptr},
      {"checksum of compressed data", badCrc, &ErrChecksum()},
      {"checksum of raw data", badRaw, &ErrChecksum()},
      {"reserved unskippable type", std::string(kStreamIdentifier) + std::string("\x02\x01\x00\x00" "z", 5), &ErrUnsupported()},
      {"data chunk without checksum", std::string(kStreamIdentifier) + std::string("\x01\x02\x00\x00" "zz", 6), &ErrCorrupt()},
      {"data chunk beyond a block", std::string(kStreamIdentifier) + std::string("\x01\xff\xff\x0f", 4), &ErrCorrupt()},
      {"garbage compressed data", std::string(kStreamIdentifier) + std::string("\x00\x08\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff", 12), &ErrCorrupt()},
  };
  for (const auto& c : cases) {
    // Ten bytes send the decoded data through block_, kMaxBlock sends it directly to the caller,
    // so a bad checksum is met on both paths.
    for (size_t bufSize : {size_t{10}, kMaxBlock}) {
      auto r = DecodeAll(c.input, SIZE_MAX, bufSize);
      ASSERT_FALSE(r) << c.name;
      if (c.want == nullptr) {
        EXPECT_TRUE(r.error().Is(base::ErrUnexpectedEOF())) << c.name << ": " << r.error().Text();
      } else {
        EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Text();
      }
    }
  }
}

TEST(SnappyFrame, SkipsPaddingSkippableChunksAndRepeatedIdentifiers) {
  std::string a = Encode("first part ");
  std::string b = Encode("second part");
  // The lengths are given because the literals contain zero bytes, where a plain conversion would
  // stop. The "ab" stands apart since a and b would otherwise be read as further hex digits.
  std::string padded = a + std::string("\xfe\x03\x00\x00\x00\x00\x00", 7) + std::string("\x80\x02\x00\x00" "ab", 6) + b;
  // Two bytes per read split each 4-byte header, so Fill has to gather it from several reads.
  auto r = DecodeAll(padded, 2);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "first part second part");
  // An empty stream is the identifier alone; empty input reads as the end,
  // but ReadHeader wants the identifier.
  EXPECT_EQ(Encode(""), std::string(kStreamIdentifier));
  EXPECT_EQ(*DecodeAll(""), "");
  DribbleReader empty("", 1);
  Reader r2(empty);
  EXPECT_TRUE(r2.ReadHeader().error().Is(base::ErrUnexpectedEOF()));
}

// Our framing against python3-snappy's, both ways.
class PythonSnappy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import snappy' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-snappy is not installed (scripts/setup installs it)";
    }
    char tmpl[] = "/tmp/snappyframe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The temporary stream is closed before the function returns, so the Python process finds the
  // whole file.
  static void WriteFile(const std::string& p, const std::string& d) { std::ofstream(p, std::ios::binary) << d; }
  static std::string ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Runs python3-snappy's framing on in and writes out. Debian's build of
  // its CRC-32C helper fails on this Python ("PY_SSIZE_T_CLEAN macro must
  // be defined"), so the script puts a plain Python CRC-32C in its place;
  // the framing code is theirs.
  int Python(const std::string& op, const std::string& in, const std::string& out) {
    WriteFile(dir_ + "/run.py",
              "import sys, snappy, snappy.snappy as s\n"
              "T = []\n"
              "for i in range(256):\n"
              "    c = i\n"
              "    for _ in range(8):\n"
              "        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1\n"
              "    T.append(c)\n"
              "def crc32c(data):\n"
              "    c = 0xFFFFFFFF\n"
              "    for b in bytes(data):\n"
              "        c = T[(c ^ b) & 0xFF] ^ (c >> 8)\n"
              "    return c ^ 0xFFFFFFFF\n"
              "try:\n"
              "    s._crc32c(b'x')\n"
              "except SystemError:\n"
              "    s._crc32c = crc32c\n"
              "getattr(snappy, sys.argv[1])(open(sys.argv[2], 'rb'), open(sys.argv[3], 'wb'))\n");
    // The paths reach the shell unquoted and must be free of blanks and shell characters; the test
    // passes plain names under dir_.
    std::string cmd = "/usr/bin/python3 " + dir_ + "/run.py " + op + " " + in + " " + out;
    return std::system(cmd.c_str());
  }
  std::string dir_;
};

TEST_F(PythonSnappy, TheirStreamsDecodeAndOursDecodeThere) {
  // Text followed by random bytes makes our encoder produce both compressed and raw chunks.
  std::string data = TextBytes(150000) + RandomBytes(70000, 9);
  WriteFile(dir_ + "/plain", data);
  ASSERT_EQ(Python("stream_compress", dir_ + "/plain", dir_ + "/theirs"), 0);
  auto back = DecodeAll(ReadFile(dir_ + "/theirs"), 1000);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing inside EXPECT_TRUE keeps 220000 partly binary bytes out of a failure message.
  EXPECT_TRUE(*back == data);

  // Each Write of 12288 bytes becomes one chunk, so the other side gets 18 chunks smaller than a
  // full block.
  WriteFile(dir_ + "/ours", Encode(data, 12288));
  ASSERT_EQ(Python("stream_decompress", dir_ + "/ours", dir_ + "/back"), 0);
  EXPECT_TRUE(ReadFile(dir_ + "/back") == data);
}

}  // namespace
}  // namespace quillora::snappyframe
