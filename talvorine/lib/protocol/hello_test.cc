/*
 * Checks the greeting both ways: two ends exchanging over an in-memory pair, the exact bytes
 * written, and how ReadHello answers raw input. The raw cases go through Read, which also returns
 * the bytes ReadHello left behind, so they pin where reading stops as well as which error comes
 * back.
 */
#include "talvorine/lib/protocol/hello.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvorine::protocol {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

Hello Make(const std::string& name) {
  Hello h;
  h.DeviceName = name;
  h.ClientName = "zidov";
  h.ClientVersion = "v1.0";
  return h;
}

TEST(Hello, ExchangeOverPair) {
  auto [a, b] = base::ConnPair();
  base::Result<Hello> got_b;
  // Each side waits for the other's greeting after sending its own, so one of them needs its own
  // thread. The result got_b is read only after the join.
  std::thread t([&, b = b] { got_b = ExchangeHello(*b, HelloMessage(Make("b"))); });
  auto got_a = ExchangeHello(*a, HelloMessage(Make("a")));
  t.join();
  ASSERT_TRUE(got_a);
  ASSERT_TRUE(got_b);
  EXPECT_EQ(*got_a, Make("b"));
  EXPECT_EQ(*got_b, Make("a"));
}

TEST(Hello, OursWrittenBeforeRefusal) {
  auto [a, b] = base::ConnPair();
  // The refused magic is already waiting before the exchange starts. The explicit length 4 is
  // needed because the literal contains zero bytes, which would otherwise end the string early.
  ASSERT_TRUE(base::WriteAll(*b, std::string("\x00\x01\x00\x00", 4)));
  auto got = ExchangeHello(*a, HelloMessage(Make("a")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrOlderProtocol()));
  auto peer_view = ReadHello(*b);
  ASSERT_TRUE(peer_view);
  EXPECT_EQ(*peer_view, Make("a"));
}

TEST(Hello, FrameBytes) {
  auto [a, b] = base::ConnPair();
  Hello h;
  h.DeviceName = "x";
  ASSERT_TRUE(WriteHello(*a, HelloMessage(h)));
  // ReadAll needs the end of the stream to return.
  a->Close();
  auto all = base::ReadAll(*b);
  ASSERT_TRUE(all);
  // Four bytes of magic, the length 3, then the record: tag 0x0A (field 1, length-delimited),
  // length 1 and the one byte of the name.
  EXPECT_EQ(*all, Bytes({0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x03, 0x0A, 0x01, 'x'}));
}

// Feeds raw bytes to ReadHello; reports the result and what is left unread.
std::pair<base::Result<Hello>, std::string> Read(const std::string& in) {
  auto [a, b] = base::ConnPair();
  EXPECT_TRUE(base::WriteAll(*a, in));
  a->Close();
  auto h = ReadHello(*b);
  auto rest = base::ReadAll(*b);
  return {h, rest ? *rest : ""};
}

TEST(Hello, ReadCases) {
  std::string magic = Bytes({0x2E, 0xA7, 0xD9, 0x0B});
  {
    // A length of zero is valid and decodes to a record with its defaults.
    auto [h, rest] = Read(magic + Bytes({0, 0}));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, Hello());
  }
  {
    auto [h, rest] = Read(magic + Bytes({0x7F, 0xFF}) + std::string(32767, '\0'));
    EXPECT_FALSE(h);  // 32767 zero bytes are not a valid record, but the length is accepted
    EXPECT_EQ(h.error().Text(), "proto: Hello: illegal tag 0 (wire type 0)");
  }
  {
    // 0x8000 is 32768, one past the limit. The z stays unread because the refusal comes before the
    // body.
    auto [h, rest] = Read(magic + Bytes({0x80, 0x00, 'z'}));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "hello message too big");
    EXPECT_EQ(rest, "z");
  }
  for (auto m : {Bytes({0, 1, 0, 0}), Bytes({0, 1, 0, 1}), Bytes({0x9F, 0x79, 0xBC, 0x40})}) {
    auto [h, rest] = Read(m + "more");
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrOlderProtocol()));
    EXPECT_EQ(rest, "more");
  }
  {
    // The first four bytes, including the space, are taken as the magic, so the rest starts at the
    // slash.
    auto [h, rest] = Read("GET / HTTP/1.1");
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrUnknownProtocolVersion()));
    EXPECT_EQ(rest, "/ HTTP/1.1");
  }
  {
    auto [h, rest] = Read(Bytes({0x2E, 0xA7}));
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(base::ErrUnexpectedEOF()));
  }
  {
    // The low three bits of 0x04 are wire type 4, an end-group mark, which the record decoder
    // refuses.
    auto [h, rest] = Read(magic + Bytes({0, 2, 0x04, 0x00}));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "proto: Hello: wiretype end group for non-group");
  }
}

}  // namespace
}  // namespace talvorine::protocol
