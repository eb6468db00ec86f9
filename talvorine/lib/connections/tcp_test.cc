// The TCP dialer against openssl s_server and silent peers on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/connections/transports.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;
namespace tt = quillora::tlsconn::testing;

// Makes one set of certificates for the whole suite and hands it to every test. A null pki_ means
// that openssl is missing, while ok_ tells whether making the certificates worked.
class TCPDialerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tt::HaveCommand("openssl")) return;
    pki_ = new tt::Pki();
    // The chain stops at the first failure, and the CA has to come first because it signs the
    // other two.
    ok_ = pki_->MakeCa("ca") && pki_->MakeCert("server", "ca", "server.test", "DNS:server.test") &&
          pki_->MakeCert("device", "ca", "device.test", "DNS:device.test");
  }
  static void TearDownTestSuite() {
    // Also correct when openssl was missing, since deleting a null pointer does nothing.
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // This check has to precede the one on ok_, which is false without openssl too; the other way
    // round, a missing tool would count as a failure instead of a skip.
    if (!pki_) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(ok_) << "making the test certificates failed in " << pki_->dir();
  }
  // The engine's client side: its own certificate, peers checked by digest
  // afterwards.
  static TLSConfig EngineTLS() {
    // Carries the device certificate because some servers here insist on one: s_server through
    // -Verify, the default-port test through kRequireAnyClientCert.
    auto c = std::make_shared<tlsconn::Config>();
    c->insecure_skip_verify = true;
    auto cert = tlsconn::LoadX509KeyPair(pki_->Pem("device"), pki_->Key("device"));
    EXPECT_TRUE(cert);
    c->certificate = *cert;
    return c;
  }
  static genericDialerPtr NewDialer() {
    config::OptionsConfiguration opts;
    opts.TrafficClass = 0;
    return tcpDialerFactory().New(opts, EngineTLS());
  }
  static tt::Pki* pki_;
  static bool ok_;
};
tt::Pki* TCPDialerTest::pki_ = nullptr;
bool TCPDialerTest::ok_ = false;

base::ContextPtr Background() { return base::Background(); }

TEST_F(TCPDialerTest, DialsOpenSSLServerWithItsCertificate) {
  struct Case {
    const char* scheme;
    const char* host;  // as s_server and the URL write it
    const char* transport;
  };
  const Case cases[] = {
      {"tcp4", "127.0.0.1", "tcp4"},
      {"tcp6", "[::1]", "tcp6"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.scheme);
    // Binding a free port on ::1 shows whether IPv6 loopback exists. Without it only this case is
    // left out; the tcp4 case has already run.
    if (std::string_view(k.host) == "[::1]" && !base::Listen("tcp", "[::1]:0")) {
      std::printf("IPv6 loopback is missing here: the %s case is skipped\n", k.scheme);
      continue;
    }
    int port = tt::FreePort();
    std::string hostport = std::string(k.host) + ":" + std::to_string(port);
    // One allowed suite makes the expected Crypto text certain, -Verify demands a client
    // certificate, and -naccept 1 lets the server end after a single connection.
    tt::Process server({"openssl", "s_server", "-accept", hostport, "-cert", pki_->Path("server.pem"), "-key",
                        pki_->Path("server.key"), "-naccept", "1", "-tls1_3", "-ciphersuites",
                        "TLS_AES_128_GCM_SHA256", "-Verify", "1"});
    // The server prints this once it is listening; a dial made earlier could be refused.
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.Output();
    auto uri = util::ParseURL(std::string(k.scheme) + "://" + hostport);
    ASSERT_TRUE(uri);
    auto c = NewDialer()->Dial(Background(), DeviceID(), *uri);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Type(), "tcp-client");
    EXPECT_EQ(c->Priority(), 10);
    EXPECT_EQ(c->Crypto(), "TLS1.3-TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(c->Transport(), k.transport);
    // Just the server's own certificate is expected, without the CA that signed it.
    EXPECT_EQ(c->ConnectionState().PeerCertificates.size(), 1u);
    ASSERT_TRUE(c->Write("hello from the engine\n"));
    // s_server prints the client's certificate subject and what it read.
    EXPECT_TRUE(server.WaitFor("hello from the engine")) << server.Output();
    // Looked for after the greeting has come through, when the handshake and the server's report
    // of it are over. The name proves that the dialer presented its certificate.
    EXPECT_NE(server.Output().find("device.test"), std::string::npos) << server.Output();
    (void)c->Close();
  }
}

TEST_F(TCPDialerTest, MissingPortMeansTheDefaultPort) {
  // Only when 22000 is free on this machine's loopback.
  auto l = base::Listen("tcp", "127.0.0.1:22000");
  // Another program may hold the port, which says nothing about the dialer, so this skips rather
  // than fails.
  if (!l) GTEST_SKIP() << "127.0.0.1:22000 is taken: " << l.error().Text();
  tlsconn::Config sc;
  auto cert = tlsconn::LoadX509KeyPair(pki_->Pem("server"), pki_->Key("server"));
  ASSERT_TRUE(cert);
  sc.certificate = *cert;
  sc.client_auth = tlsconn::ClientAuth::kRequireAnyClientCert;
  std::thread srv([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    auto t = tlsconn::Server(*c, sc);
    if (!t) return;
    (void)tlsTimedHandshake(**t);
    // The read blocks until the client closes, so the server keeps its end open while the test
    // looks at the connection.
    char b[1];
    (void)(*t)->Read(b);
    (void)(*t)->Close();
  });
  auto uri = util::ParseURL("tcp://127.0.0.1");
  ASSERT_TRUE(uri);
  auto c = NewDialer()->Dial(Background(), DeviceID(), *uri);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->RemoteAddr().address.ends_with(":22000")) << c->RemoteAddr().address;
  (void)c->Close();
  srv.join();
  (void)(*l)->Close();
}

// The peer accepts, so connecting succeeds and it is the handshake that runs out of time.
TEST_F(TCPDialerTest, SilentPeerFailsAtTheHandshakeLimitAndIsClosed) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Lives outside the thread so that the connection stays open after accepting. The main thread
  // touches it only after the join, which is why it needs no lock.
  base::ConnPtr silent;
  std::thread acceptor([&] {
    if (auto c = (*l)->Accept()) silent = *c;
  });
  auto uri = util::ParseURL("tcp://" + (*l)->ListenAddr().address);
  ASSERT_TRUE(uri);
  auto start = std::chrono::steady_clock::now();
  auto c = NewDialer()->Dial(Background(), DeviceID(), *uri);
  auto took = std::chrono::steady_clock::now() - start;
  acceptor.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Timeout()) << c.error().Text();
  // The bounds are loose around the limit: an error before 9 s would have another cause, and one
  // after 30 s would mean that no limit took effect.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
  // The dialer closed its end: the silent peer reads the end of the stream.
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->SetDeadline(base::RealClock().Now() + 10s));
  char buf[4096];
  bool ended = false;
  // The client's first handshake message may still be waiting, so several reads can be needed
  // before the end shows. Zero bytes or an error other than a timeout, such as a reset, counts as
  // closed.
  for (int i = 0; i < 100 && !ended; ++i) {
    auto n = silent->Read(buf);
    ended = !n || *n == 0;
    if (!n) {
      EXPECT_FALSE(n.error().Timeout()) << "the dialer left its connection open";
    }
  }
  EXPECT_TRUE(ended);
  (void)silent->Close();
  (void)(*l)->Close();
}

TEST_F(TCPDialerTest, RefusedTrafficClassStillConnects) {
  // On an IPv4 socket the IPv6 class is refused, so setting the class
  // fails on every dial of this test; the dial must go on regardless.
  config::OptionsConfiguration opts;
  // A class other than zero, unlike in NewDialer, gives the dialer something to set.
  opts.TrafficClass = 0x10;
  auto d = tcpDialerFactory().New(opts, EngineTLS());
  tlsconn::Config sc;
  auto cert = tlsconn::LoadX509KeyPair(pki_->Pem("server"), pki_->Key("server"));
  ASSERT_TRUE(cert);
  sc.certificate = *cert;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread srv([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    auto t = tlsconn::Server(*c, sc);
    if (!t) return;
    (void)tlsTimedHandshake(**t);
    (void)(*t)->Write("ok");
    // Waits for the client's close, so the server does not shut down before "ok" was read.
    char b[1];
    (void)(*t)->Read(b);
    (void)(*t)->Close();
  });
  auto uri = util::ParseURL("tcp://" + (*l)->ListenAddr().address);
  ASSERT_TRUE(uri);
  auto c = d->Dial(Background(), DeviceID(), *uri);
  ASSERT_TRUE(c) << c.error().Text();
  char b[2];
  // Reading both bytes shows that data flows after the refused setting, not merely that the
  // handshake passed.
  ASSERT_TRUE(base::ReadFull(*c, b));
  (void)c->Close();
  srv.join();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace talvorine::connections
