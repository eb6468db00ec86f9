// internalConn and the timed handshake over real TLS connections, against
// openssl s_server.
#include <gtest/gtest.h>

#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/connections/structs.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;
namespace tt = quillora::tlsconn::testing;

// Makes the certificates once for all tests. There is no device certificate, as none of the
// servers here asks the client for one.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tt::HaveCommand("openssl")) return;
    pki_ = new tt::Pki();
    ok_ = pki_->MakeCa("ca") && pki_->MakeCert("server", "ca", "server.test", "DNS:server.test");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the check of ok_, which is also false when openssl is missing and would
    // turn the skip into a failure.
    if (!pki_) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(ok_) << "making the test certificates failed in " << pki_->dir();
  }
  static tlsconn::Config ClientConfig() {
    tlsconn::Config c;
    c.insecure_skip_verify = true;  // the service identifies peers by certificate digest
    c.server_name = "server.test";
    return c;
  }
  static tt::Pki* pki_;
  static bool ok_;
};
tt::Pki* TLSTest::pki_ = nullptr;
bool TLSTest::ok_ = false;

// Compares two independent accounts of the same handshake: the name that Crypto builds from the
// negotiated state, and the one that s_server prints. Each row allows a single suite, so the
// outcome is known beforehand.
TEST_F(TLSTest, CryptoNamesTheSuiteThePeerReports) {
  struct Case {
    std::vector<std::string> version_args;
    std::string crypto;
  } cases[] = {
      {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "TLS1.3-TLS_AES_256_GCM_SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "TLS1.2-TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "TLS1.2-TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"},
      {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"}, "TLS1.2-TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crypto);
    int port = tt::FreePort();
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", pki_->Path("server.pem"), "-key", pki_->Path("server.key"),
                                     "-naccept", "1"};
    args.insert(args.end(), c.version_args.begin(), c.version_args.end());
    tt::Process server(args);
    ASSERT_TRUE(server.WaitFor("ACCEPT")) << server.Output();
    // Connects directly instead of through the TCP dialer, so a failure here points to the
    // handshake or to internalConn.
    auto raw = base::Dial("tcp", "127.0.0.1:" + std::to_string(port), 10s);
    ASSERT_TRUE(raw.has_value()) << raw.error().Text();
    auto tc = tlsconn::Client(*raw, ClientConfig());
    ASSERT_TRUE(tc.has_value()) << tc.error().Text();
    // Must come before the checks below, because the handshake settles the version and suite that
    // Crypto names.
    ASSERT_TRUE(tlsTimedHandshake(**tc));
    internalConn ic = newInternalConn(NewTLSConn(*tc), connTypeTCPClient, 10);
    EXPECT_EQ(ic.Crypto(), c.crypto);
    EXPECT_EQ(ic.Transport(), "tcp4");
    EXPECT_TRUE(ic.String().ends_with("/tcp-client/" + c.crypto)) << ic.String();
    // s_server names the suite in its own words once the handshake is done.
    ASSERT_TRUE(ic.Write("x\n").has_value());
    // Element 2 is the suite as openssl spells it, after the version flag and the option name. For
    // TLS 1.2 the spellings differ: ECDHE-ECDSA-AES256-SHA is TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA
    // in Crypto. A new row has to keep this order of arguments.
    std::string own = c.version_args[2];
    EXPECT_TRUE(server.WaitFor("CIPHER is " + own)) << server.Output();
    (void)ic.Close();
  }
}

// The first half lets a handshake run into its limit, the second lets one succeed and then waits
// longer than the limit. Both use the same listener, so the first peer must be accepted before the
// second dial.
TEST_F(TLSTest, TimedHandshakeFailsOnASilentPeerAndClearsTheDeadline) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());

  // A peer that accepts and says nothing.
  base::ConnPtr silent;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (c) silent = *c;
  });
  auto raw = base::Dial("tcp", (*l)->ListenAddr().address, 10s);
  ASSERT_TRUE(raw.has_value());
  // After the join the accepted connection is stored and can be used here without a lock.
  acceptor.join();
  auto tc = tlsconn::Client(*raw, ClientConfig());
  ASSERT_TRUE(tc.has_value());
  // A short limit in place of the default keeps the test quick.
  auto s = tlsTimedHandshake(**tc, 200ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Timeout()) << s.error().Text();
  (void)(*tc)->Close();
  (void)silent->Close();

  // After a handshake that succeeded, reads wait past the handshake's limit.
  tlsconn::Config sc;
  auto cert = tlsconn::LoadX509KeyPair(pki_->Pem("server"), pki_->Key("server"));
  ASSERT_TRUE(cert.has_value());
  sc.certificate = *cert;
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    auto conn = tlsconn::Server(*c, sc);
    // The server's side is covered too: its write comes 600 ms later and would fail if the 300 ms
    // deadline were still set.
    if (!conn || !tlsTimedHandshake(**conn, 300ms)) return;
    std::this_thread::sleep_for(600ms);  // longer than the handshake's limit
    (void)(*conn)->Write("late");
    char buf[8];
    (void)(*conn)->Read(buf);  // until the client closes
    (void)(*conn)->Close();
  });
  raw = base::Dial("tcp", (*l)->ListenAddr().address, 10s);
  ASSERT_TRUE(raw.has_value());
  tc = tlsconn::Client(*raw, ClientConfig());
  ASSERT_TRUE(tc.has_value());
  ASSERT_TRUE(tlsTimedHandshake(**tc, 300ms));
  char buf[8];
  // The data arrives about 600 ms after the handshake. Had the handshake's 300 ms deadline stayed
  // on the connection, this read would time out halfway.
  auto n = (*tc)->Read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  // The expectation above does not end the test, so the value is read only if there is one.
  if (n) {
    EXPECT_EQ(std::string(buf, *n), "late");
  }
  (void)(*tc)->Close();
  server.join();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace talvorine::connections
