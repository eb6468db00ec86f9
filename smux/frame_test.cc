#include "smux/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillora::smux {
namespace {

// Hands out its bytes at most `step` at a time, as a connection may.
class Trickle final : public base::Conn {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::string data_;
  size_t step_, off_ = 0;
};

std::string Frame(uint8_t cmd, uint32_t sid, std::string_view payload) {
  char h[kHeaderSize];
  EncodeHeader(Header{kVersion, cmd, static_cast<uint16_t>(payload.size()), sid}, h);
  return std::string(h, kHeaderSize) + std::string(payload);
}

// Payloads read straight into the caller's memory, with room past them for
// the next header, whatever pieces the connection hands out: every header
// and payload comes out whole and in order, and a frame cut short is an
// unexpected end.
TEST(FrameInputTest, HeadersAndPayloadsInAnyPieces) {
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::vector<std::string> payloads = {"", big, "x", std::string(5000, 'm'), big.substr(3), ""};
  std::string wire;
  for (size_t i = 0; i < payloads.size(); ++i) wire += Frame(payloads[i].empty() ? cmdNOP : cmdPSH, i, payloads[i]);
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    Trickle c(wire, step);
    FrameInput in(c);
    for (size_t i = 0; i < payloads.size(); ++i) {
      Header h;
      ASSERT_TRUE(in.ReadHeader(&h).has_value());
      EXPECT_EQ(h.sid, i);
      ASSERT_EQ(h.length, payloads[i].size());
      // A skipped payload on every third frame, the rest read into a block
      // with spare room.
      if (i % 3 == 2) {
        ASSERT_TRUE(in.Skip(h.length).has_value());
        continue;
      }
      std::string dst(h.length + kHeaderSize, '\0');
      ASSERT_TRUE(in.ReadPayload(dst.data(), h.length, kHeaderSize).has_value());
      EXPECT_TRUE(dst.substr(0, h.length) == payloads[i]) << "frame " << i;
    }
    Header h;
    auto end = in.ReadHeader(&h);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(base::ErrEOF()));
  }
  // Cut inside a header, inside a payload.
  for (size_t cut : {size_t{3}, kHeaderSize + 100}) {
    Trickle c(Frame(cmdPSH, 1, big).substr(0, cut), 4096);
    FrameInput in(c);
    Header h;
    auto s = in.ReadHeader(&h);
    if (s) {
      std::string dst(h.length, '\0');
      s = in.ReadPayload(dst.data(), h.length, 0);
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(base::ErrUnexpectedEOF())) << s.error().Text();
  }
  // Another version.
  std::string bad = Frame(cmdSYN, 1, "");
  bad[0] = 2;
  Trickle c(bad, 64);
  FrameInput in(c);
  Header h;
  auto s = in.ReadHeader(&h);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "invalid protocol version");
}

}  // namespace
}  // namespace quillora::smux
