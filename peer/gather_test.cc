/*
 * Checks candidate gathering against a faked interface list and a STUN responder on loopback, so
 * results do not depend on the machine's network. The responder's mode selects a proper answer or
 * one kind of bad one. The tests cover the full list with its priorities, the fallback to host
 * addresses, the errors of the query itself, and the failures that must come before anything is
 * asked or exchanged.
 */
#include "peer/gather.h"

#include <gtest/gtest.h>

#include "peer/engine.h"
#include "peer/testing.h"
#include "router/router.h"

namespace quillora::peer {
namespace {

using testing::StunResponder;

base::PacketConnPtr Listen(const char* addr) {
  auto s = base::ListenPacket("udp4", addr);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return *s;
}

// The interface addresses the gathering sees, whatever this machine has.
class GatherTest : public ::testing::Test {
 protected:
  // One private IPv4 and one IPv6 address, so that both kinds of host candidate show up in the
  // results.
  void SetUp() override { testing::UseInterfaces({"192.168.1.20", "2001:db8::20"}); }
  void TearDown() override { router::SetSourcesForTest({}); }
};

TEST_F(GatherTest, HostAndReflexiveCandidatesWithTheirPriorities) {
  StunResponder stun(Listen("127.0.0.1:0"), StunResponder::Mode::kAnswer,
                     stun::UDPAddr{*nat::IP::Parse("203.0.113.7"), 40000, ""});
  auto sock = Listen("0.0.0.0:0");
  int port = stun::ParseUDPAddr(sock->LocalAddr().address)->Port;
  auto got = GatherCandidates(sock, stun.Address());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The first entry is a private address and gets 0x100000000. The others get their index in the
  // list times 0x10000, so the guess at index 3 has 0x30000.
  std::vector<std::string> want = {
      "0x100000000 192.168.1.20:" + std::to_string(port),
      "0x10000 [2001:db8::20]:" + std::to_string(port),
      "0x20000 203.0.113.7:40000",
      "0x30000 203.0.113.7:" + std::to_string(port),
  };
  std::vector<std::string> texts;
  for (const auto& c : *got) {
    texts.push_back(c.String());
    EXPECT_FALSE(c.Range);
  }
  EXPECT_EQ(texts, want);
}

TEST_F(GatherTest, WithoutAnAnswerOnlyHostCandidates) {
  // In each of these modes the query fails, and gathering must drop that error and still succeed
  // with the two interface addresses.
  for (auto mode : {StunResponder::Mode::kWrongTid, StunResponder::Mode::kError, StunResponder::Mode::kGarbage,
                    StunResponder::Mode::kPlain}) {
    StunResponder stun(Listen("127.0.0.1:0"), mode);
    // A new socket for each mode, so no reply left over from the previous round can be read.
    auto sock = Listen("0.0.0.0:0");
    auto got = GatherCandidates(sock, stun.Address());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u) << static_cast<int>(mode);
    EXPECT_EQ((*got)[0].Addr.IP.String(), "192.168.1.20");
    EXPECT_EQ((*got)[1].Addr.IP.String(), "2001:db8::20");
  }
}

TEST_F(GatherTest, ReflexiveFailures) {
  auto sock = Listen("0.0.0.0:0");
  // Without a port the server text is refused before anything is sent.
  auto no_port = getReflexive(sock, "127.0.0.1");
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(), "Couldn't resolve STUN server");

  struct Case {
    StunResponder::Mode mode;
    const char* want;  // a part of the error text
  } cases[] = {
      {StunResponder::Mode::kWrongTid, "No address provided by STUN server"},
      {StunResponder::Mode::kError, "No address provided by STUN server"},
      {StunResponder::Mode::kGarbage, "Malformed STUN packet"},
  };
  for (const auto& c : cases) {
    // The same socket serves all cases, so each failed query must leave it fit for the next one.
    StunResponder stun(Listen("127.0.0.1:0"), c.mode);
    auto r = getReflexive(sock, stun.Address());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }

  // The answer as the service sees us; the query's deadline is gone after it.
  StunResponder stun(Listen("127.0.0.1:0"));
  auto r = getReflexive(sock, stun.Address());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->String(), "127.0.0.1:" + std::to_string(stun::ParseUDPAddr(sock->LocalAddr().address)->Port));
}

TEST_F(GatherTest, LoopbackSocketsAreRefused) {
  auto sock = Listen("127.0.0.1:0");
  // No responder is needed at this address, because the refusal comes before the query.
  auto got = GatherCandidates(sock, "127.0.0.1:3478");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "Connecting over loopback not supported");

  // These flags show that a loopback socket is refused before the peer is involved, so the other
  // side is not left in a half-done exchange.
  bool exchanged = false, synced = false;
  auto link = ConnectSockOpt(
      sock,
      [&](std::string_view) {
        exchanged = true;
        return std::string("null");
      },
      [&](bool) {
        synced = true;
        return base::Ok();
      },
      true, 5, Config{});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Text(), "Connecting over loopback not supported");
  EXPECT_FALSE(exchanged);
  EXPECT_FALSE(synced);
}

TEST_F(GatherTest, FailingInterfaceListFailsGathering) {
  router::Sources s;
  s.interface_addrs = [] { return base::Result<std::vector<router::InterfaceAddr>>(base::Fail("no interfaces")); };
  router::SetSourcesForTest(s);
  // The interface list is read before the STUN service is asked, so the server address plays no
  // part here.
  auto got = GatherCandidates(Listen("0.0.0.0:0"), "127.0.0.1:1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "no interfaces");
}

}  // namespace
}  // namespace quillora::peer
