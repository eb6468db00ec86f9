/*
 * Tests the listener over real loopback sockets with the openssl and curl commands as clients, and
 * the read-ahead connection over an in-memory style pair. The fixture makes a fresh certificate in
 * a temporary directory and builds the server context from it, and each listener test opens its
 * own listener on top. The cases cover a TLS client, a plain one, one that closes without sending,
 * and silent ones beside a talking one.
 */
#include "talvorine/lib/tlsutil/downgrading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace talvorine::tlsutil {
namespace {

using namespace std::chrono_literals;
namespace tt = quillora::tlsconn::testing;

class DowngradingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs; dir_ is then empty and
    // nothing is removed.
    if (!tt::HaveCommand("openssl")) GTEST_SKIP() << "the openssl command is not installed";
    char tmpl[] = "/tmp/tvdown-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto cert = NewCertificate(dir_ + "/cert.pem", dir_ + "/key.pem", "device", 1);
    ASSERT_TRUE(cert.has_value());
    tlsconn::Config cfg;
    cfg.certificate = *cert;
    auto ctx = tlsconn::NewServerContext(cfg);
    ASSERT_TRUE(ctx.has_value());
    ctx_ = *ctx;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<DowngradingListener> Listen(DowngradingOptions opts = {}) {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide;
    // clients read the real one from ListenAddr.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    return std::make_shared<DowngradingListener>(*l, ctx_, opts);
  }
  std::string dir_;
  tlsconn::ContextPtr ctx_;
};

TEST_F(DowngradingTest, TLSClientGetsTLS) {
  auto l = Listen();
  std::string got;
  // The server side needs its own thread because the handshake happens inside its first Read,
  // while the client runs from the test's thread. A failed ASSERT in the lambda leaves only the
  // lambda, so join still returns.
  std::thread srv([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c.has_value());
    // The type is checked before any read, as the choice of wrapper is already made when Accept
    // returns.
    ASSERT_NE(dynamic_cast<tlsconn::Conn*>(c->get()), nullptr) << "a TLS client gets a TLS connection";
    char buf[64];
    auto n = (*c)->Read(buf);
    if (n) got.assign(buf, *n);
    (void)(*c)->Write("pong\n");
    (void)(*c)->Close();
  });
  tt::Process client({"openssl", "s_client", "-connect", l->ListenAddr().address, "-quiet", "-ign_eof"});
  client.Send("ping\n");
  EXPECT_TRUE(client.WaitFor("pong")) << client.Output();
  srv.join();
  EXPECT_EQ(got, "ping\n");
  (void)l->Close();
}

TEST_F(DowngradingTest, PlainHTTPClientIsServedPlainFirstByteAlone) {
  if (!tt::HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
  auto l = Listen();
  std::string first, rest;
  std::thread srv([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(dynamic_cast<tlsconn::Conn*>(c->get()), nullptr);
    char buf[4096];
    auto n = (*c)->Read(buf);
    if (n) first.assign(buf, *n);
    // The first read gives a single byte, so the rest of the request is gathered until the blank
    // line that ends the headers. End of stream or an error also stops the loop.
    while (rest.find("\r\n\r\n") == std::string::npos) {
      n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      rest.append(buf, *n);
    }
    (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    (void)(*c)->Close();
  });
  std::string out;
  EXPECT_EQ(tt::Run({"curl", "-s", "-m", "10", "http://" + l->ListenAddr().address + "/x"}, &out), 0);
  srv.join();
  EXPECT_EQ(out, "ok");
  // "GET /x" arrives as "G" from the held byte and "ET /x" from the socket, which shows that
  // nothing is lost or doubled at the seam.
  EXPECT_EQ(first, "G");
  EXPECT_TRUE(rest.starts_with("ET /x HTTP/1.1\r\n")) << rest;
  (void)l->Close();
}

TEST_F(DowngradingTest, ConnectAndCloseIsPlainAtEndOfStream) {
  auto l = Listen();
  {
    auto c = base::Dial("tcp", l->ListenAddr().address, 10s);
    ASSERT_TRUE(c.has_value());
    (void)(*c)->Close();
  }
  // The unwrapped call exposes the error that Accept hides, together with the connection it
  // belongs to.
  auto a = l->AcceptNoWrapTLS();
  ASSERT_TRUE(a.err.has_value());
  EXPECT_EQ(*a.err, errSocketKindUnknown());
  ASSERT_TRUE(a.conn);
  char buf[8];
  auto n = a.conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  // The connection is still usable after the decision: its read reports end of stream as zero
  // bytes, not as an error.
  EXPECT_EQ(*n, 0u);

  // Accept serves such a connection as plain, without error.
  auto c = base::Dial("tcp", l->ListenAddr().address, 10s);
  ASSERT_TRUE(c.has_value());
  (void)(*c)->Close();
  auto got = l->Accept();
  ASSERT_TRUE(got.has_value());
  // No byte was read, so there is none to give back and the connection comes without the
  // read-ahead wrapper.
  EXPECT_EQ(dynamic_cast<UnionedConnection*>(got->get()), nullptr);
  (void)l->Close();
}

TEST_F(DowngradingTest, SilentClientsDelayOnlyThemselves) {
  DowngradingOptions opts;
  opts.first_byte_wait = 60s;  // the silent ones stay undecided for the whole test
  auto l = Listen(opts);
  std::vector<base::ConnPtr> silent;
  // Ten silent clients stay well below the default of 64 slots, so a slot is left for the talker.
  // Each costs the accept task about 2 ms before it moves to its own task.
  for (int i = 0; i < 10; i++) {
    auto c = base::Dial("tcp", l->ListenAddr().address, 10s);
    ASSERT_TRUE(c.has_value());
    silent.push_back(*c);
  }
  auto talker = base::Dial("tcp", l->ListenAddr().address, 10s);
  ASSERT_TRUE(talker.has_value());
  ASSERT_TRUE((*talker)->Write("hello"));
  auto c = l->Accept();
  ASSERT_TRUE(c.has_value());
  // The addresses match only if the talker, who connected last, was handed out ahead of the ten
  // before it.
  EXPECT_EQ((*c)->RemoteAddr().address, (*talker)->LocalAddr().address);
  char buf[8];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "h");
  n = (*c)->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ello");
  // Closing the listener ends the waits of the silent ones.
  auto start = std::chrono::steady_clock::now();
  (void)l->Close();
  // The silent reads have a limit of 60 s, so finishing within 30 s means that Close cut them
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (auto& s : silent) (void)s->Close();
}

TEST(UnionedConnection, EmptyReadKeepsTheByte) {
  auto [a, b] = base::ConnPair();
  UnionedConnection u('X', a);
  char none[1];
  // A zero-length read must report zero bytes and leave 'X' in place for the next read.
  auto n = u.Read(std::span<char>(none, 0));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(b->Write("yz"));
  char buf[8];
  n = u.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "X");
  // With the byte given back, reads go straight to the pair and deliver what b wrote.
  n = u.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "yz");
}

}  // namespace
}  // namespace talvorine::tlsutil
