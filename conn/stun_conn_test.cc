/*
 * Sends datagrams between two loopback UDP sockets, through the cipher wrapper or through the bare
 * socket beneath it. Reading from the bare socket shows the wire form, and writing to it delivers
 * datagrams the wrapper would not produce.
 */
#include "conn/stun_conn.h"

#include <gtest/gtest.h>

namespace quillora::conn {
namespace {

// Port 0 lets the system pick a free port. The 30-second read deadline turns a lost datagram into
// a failure instead of a hang.
struct Udp {
  Udp() {
    auto p = base::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(p);
    pc = *p;
    pc->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  }
  ~Udp() { pc->Close(); }
  base::PacketConnPtr pc;
};

// The explicit length 8 keeps the zero bytes, at which a plain literal would end. With the 12
// characters behind it the message is 20 bytes.
const std::string kBindingRequest = std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + "0123456789ab";

TEST(CryptStunConn, RoundTripOverUdp) {
  Udp a, b;
  auto sa = NewAESStunConn(a.pc);
  auto sb = NewAESStunConn(b.pc);

  // On the wire: 28 bytes, the clear prefix, then the enciphered message.
  ASSERT_EQ(*sa->WriteTo(kBindingRequest, b.pc->LocalAddr()), 20u);
  char raw[64];
  auto pkt = b.pc->ReadFrom(raw);
  ASSERT_TRUE(pkt);
  ASSERT_EQ(pkt->size, 28u);
  EXPECT_EQ(raw[0], 0x01);
  EXPECT_EQ(std::string(raw + 4, 4), std::string("\x21\x12\xa4\x42", 4));
  auto cipher = kcp::NewAESBlockCrypt(std::span<const char>(kDefaultStunKey.data(), 16));
  ASSERT_TRUE(cipher);
  std::string want(20, '\0');
  (*cipher)->Encrypt(want, kBindingRequest);
  EXPECT_EQ(std::string(raw + 8, 20), want);

  // A peer with the same key reads the message back, and answers.
  ASSERT_TRUE(sa->WriteTo(kBindingRequest, b.pc->LocalAddr()));
  char buf[1024];
  // sb never saw the first datagram, which was read from the bare socket, so this also shows that
  // each datagram deciphers on its own.
  auto got = sb->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, got->size), kBindingRequest);
  EXPECT_EQ(got->from, a.pc->LocalAddr());
  ASSERT_TRUE(sb->WriteTo("answer", got->from));
  auto ans = sa->ReadFrom(buf);
  ASSERT_TRUE(ans);
  EXPECT_EQ(std::string(buf, ans->size), "answer");
}

TEST(CryptStunConn, LimitsAndShortDatagrams) {
  Udp a, b;
  auto sa = NewAESStunConn(a.pc);
  // Refused before anything is sent, so the next datagram to reach b is the 4088-byte one.
  EXPECT_EQ(sa->WriteTo(std::string(4089, 'x'), b.pc->LocalAddr()).error().Text(), "buffer overflow");
  EXPECT_EQ(*sa->WriteTo(std::string(4088, 'x'), b.pc->LocalAddr()), 4088u);
  auto sb = NewAESStunConn(b.pc);
  char buf[4088];
  auto big = sb->ReadFrom(buf);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size, 4088u);
  EXPECT_EQ(std::string(buf, 4088), std::string(4088, 'x'));

  ASSERT_TRUE(a.pc->WriteTo("short", b.pc->LocalAddr()));  // 5 bytes, below the prefix
  auto s = sb->ReadFrom(buf);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 0u);

  // A peer with another key deciphers garbage.
  auto other = NewAESStunConn(a.pc, "0123456789abcdef");
  ASSERT_TRUE(other->WriteTo(kBindingRequest, b.pc->LocalAddr()));
  auto g = sb->ReadFrom(buf);
  ASSERT_TRUE(g);
  EXPECT_NE(std::string(buf, g->size), kBindingRequest);
}

}  // namespace
}  // namespace quillora::conn
