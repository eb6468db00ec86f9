/*
 * Checks framing in both directions against an in-memory writer and reader. Most cases pack a
 * body, compare the raw bytes or the count of writes, then unpack the same bytes and compare the
 * result. The failure cases hand the reader a frame that is too long or cut off, or give the
 * writer a body that cannot be encoded.
 */
#include "conn/pack.h"

#include <gtest/gtest.h>

#include "conn/testing_util.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::conn {
namespace {

using testing::RawBody;

// Counts calls as well as bytes, since the output alone cannot tell one Write from a length and a
// body written apart.
class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    ++calls;
    out.append(d);
    return d.size();
  }
  std::string out;
  int calls = 0;
};

// Takes the length apart from the body so that the two can disagree, as in Frame(5, "abc").
std::string Frame(uint32_t len, std::string_view body = {}) {
  std::string s(4, '\0');
  PutLE32(s.data(), len);
  return s.append(body);
}

TEST(Pack, EmptyMessageIsFourZeroBytes) {
  StringWriter w;
  ASSERT_TRUE(PackConnMessage(w, RawBody()));
  EXPECT_EQ(w.out, std::string(4, '\0'));
  EXPECT_EQ(w.calls, 1);
  base::StringReader r(w.out);
  RawBody got;
  ASSERT_TRUE(UnpackConnMessage(r, got));
  EXPECT_EQ(got.bytes, "");
}

TEST(Pack, LengthsAtTheLimits) {
  // 1024 and 1025 lie on either side of the reader's switch to a second buffer; kMaxMessageSize
  // itself must still pass.
  for (uint32_t len : {1u, 1024u, 1025u, 8192u, 8193u, kMaxMessageSize}) {
    std::string body(len, 'x');
    // A last byte unlike the others makes a lost or shifted tail show up in the comparison.
    body[len - 1] = 'y';
    StringWriter w;
    ASSERT_TRUE(PackConnMessage(w, RawBody(body)));
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.out, Frame(len, body)) << len;
    base::StringReader r(w.out);
    RawBody got;
    auto s = UnpackConnMessage(r, got);
    ASSERT_TRUE(s) << len << ": " << s.error().Text();
    EXPECT_EQ(got.bytes, body) << len;
  }
}

TEST(Pack, OneAboveTheLimitIsRefusedBeforeTheBody) {
  base::StringReader r(Frame(kMaxMessageSize + 1, "body"));
  RawBody got;
  auto s = UnpackConnMessage(r, got);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "data size max");
  EXPECT_TRUE(s.error().Is(ErrDataSizeMax()));
  EXPECT_EQ(*r.Seek(0, base::Whence::kCurrent), 4);  // nothing past the length read
}

// An end before the first byte is a plain EOF; two of four length bytes, or three of five body
// bytes, are an unexpected one.
TEST(Pack, EndOfStreamInsideTheLength) {
  RawBody got;
  base::StringReader empty("");
  EXPECT_TRUE(UnpackConnMessage(empty, got).error().Is(base::ErrEOF()));
  base::StringReader two(std::string("\x05\x00", 2));
  EXPECT_TRUE(UnpackConnMessage(two, got).error().Is(base::ErrUnexpectedEOF()));
  base::StringReader shortbody(Frame(5, "abc"));
  EXPECT_TRUE(UnpackConnMessage(shortbody, got).error().Is(base::ErrUnexpectedEOF()));
}

TEST(Pack, TwoFramesInOneBuffer) {
  RawBody envelope("envelope"), body(std::string(2000, 'b'));
  std::string buf(4 + envelope.Size() + 4 + body.Size(), '\0');
  auto n1 = PackMessage(buf, envelope);
  ASSERT_TRUE(n1);
  // 4 length bytes and the 8 of "envelope"; the second frame starts at offset 12 and fills the
  // remaining 2004.
  EXPECT_EQ(*n1, 12u);
  auto n2 = PackMessage(std::span<char>(buf).subspan(*n1), body);
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n1 + *n2, buf.size());
  base::StringReader r(buf);
  RawBody a, b;
  ASSERT_TRUE(UnpackConnMessage(r, a));
  ASSERT_TRUE(UnpackConnMessage(r, b));
  EXPECT_EQ(a.bytes, envelope.bytes);
  EXPECT_EQ(b.bytes, body.bytes);
}

TEST(Pack, MessageEnvelopeRoundTrip) {
  sdkbase::message::Message m;
  m.RequestId = 42;
  m.Action = "PUT";
  m.Path = "/transport/echo";
  m.Extra["targetDevice"] = "d2";
  StringWriter w;
  ASSERT_TRUE(PackConnMessage(w, m));
  EXPECT_EQ(GetLE32(w.out.data()), m.Size());
  base::StringReader r(w.out);
  sdkbase::message::Message got;
  ASSERT_TRUE(UnpackConnMessage(r, got));
  EXPECT_EQ(got, m);
}

TEST(Pack, EncodingErrorWritesNothing) {
  RawBody bad("abc");
  bad.fail = true;
  StringWriter w;
  auto s = PackConnMessage(w, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "encode failed");
  EXPECT_EQ(w.calls, 0);
}

}  // namespace
}  // namespace quillora::conn
