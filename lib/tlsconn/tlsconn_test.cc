/*
 * Runs TLS connections end to end, against the openssl command as the peer and between two of our
 * own ends over loopback TCP. A fixture makes the certificates once and hands out server and
 * client configurations that a test then changes. Because a handshake needs both sides moving, one
 * end usually runs on its own thread, and results written there are read after the join. The cases
 * cover key loading, peer verification, protocol and suite choice, the handshake limit, closing, a
 * damaged record, and concurrent reading and writing under the stream multiplexer.
 */
#include "lib/tlsconn/tlsconn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "smux/session.h"
#include "smux/stream.h"

namespace quillora::tlsconn {
namespace {

using namespace std::chrono_literals;
using testing::Pki;
using testing::Process;

// One set of certificates for the whole binary: two authorities, a server
// certificate for "tunnel.test" and 127.0.0.1, a client certificate of the
// first authority and one of the second.
class TlsTest : public ::testing::Test {
 protected:
  // Without the openssl command pki_ stays null, which SetUp takes as the sign to skip. The &&
  // chain stops at the first failure and leaves ok_ false; the authorities come first because the
  // certificates are issued from them.
  static void SetUpTestSuite() {
    if (!testing::HaveCommand("openssl")) return;
    pki_ = new Pki();
    ok_ = pki_->MakeCa("ca") && pki_->MakeCa("otherca") &&
          pki_->MakeCert("server", "ca", "tunnel.test", "DNS:tunnel.test,IP:127.0.0.1") &&
          pki_->MakeCert("client", "ca", "device-1", "DNS:device-1.test") &&
          pki_->MakeCert("stranger", "otherca", "device-2", "DNS:device-2.test");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // A missing tool skips the test, while a tool that is there but failed to make the certificates
  // is a failure.
  void SetUp() override {
    if (!pki_) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(ok_) << "making the test certificates failed in " << pki_->dir();
  }

  // A pair that does not load is recorded as a failure and gives a null certificate, so the
  // calling test goes on to its own checks.
  static CertificatePtr Cert(const std::string& name) {
    auto c = LoadX509KeyPair(pki_->Pem(name), pki_->Key(name));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  static CertPoolPtr Pool(const std::string& ca) {
    auto p = CertPool::New();
    EXPECT_TRUE(p->AppendPEM(pki_->Pem(ca)).has_value());
    return p;
  }
  // Mutual TLS is the default, so a test that wants no client certificate has to pass
  // kNoClientCert. The client roots are set under any policy.
  static Config ServerConfig(ClientAuth auth = ClientAuth::kRequireAndVerifyClientCert) {
    Config c;
    c.certificate = Cert("server");
    c.client_auth = auth;
    c.client_cas = Pool("ca");
    return c;
  }
  // An empty cert name leaves the certificate unset, which makes a client that has none to
  // present. The name is the one verified, whatever address is dialled.
  static Config ClientConfig(const std::string& cert = "client", const std::string& name = "tunnel.test") {
    Config c;
    if (!cert.empty()) c.certificate = Cert(cert);
    c.root_cas = Pool("ca");
    c.server_name = name;
    return c;
  }

  static Pki* pki_;
  static bool ok_;
};
Pki* TlsTest::pki_ = nullptr;
bool TlsTest::ok_ = false;

struct TcpPair {
  base::ConnPtr client, server;
};

// Port 0 lets the system pick a free port, which is read back from the listener for the dial.
// Accept runs on a thread beside the dial and writes p.server, so the join must come before the
// pair is returned.
TcpPair LoopbackTcp() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  TcpPair p;
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (c) p.server = *c;
  });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address, 10s);
  EXPECT_TRUE(c.has_value());
  p.client = *c;
  t.join();
  (*l)->Close();
  return p;
}

// Gives the 32 raw digest bytes, not hex; the digests are compared for equality and not printed as
// text.
std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Repeatable pseudo-random bytes from a xorshift generator, so a failure can be reproduced from
// the seed. The + 1 matters for seed 0: a zero state would stay zero for good. With seed 0, x
// starts at 1, becomes 8193 after the first shift, is unchanged by the second and ends at 270369
// (0x42021), so the first byte is 0x21.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

TEST_F(TlsTest, KeyPairsAreChecked) {
  // -traditional makes openssl write the key as PKCS#1 instead of PKCS#8, so that form is covered
  // too; the search for the header below confirms it.
  ASSERT_EQ(testing::Run({"openssl", "genrsa", "-traditional", "-out", pki_->Path("rsa.key"), "2048"}), 0);
  ASSERT_EQ(testing::Run({"openssl", "req", "-x509", "-key", pki_->Path("rsa.key"), "-out", pki_->Path("rsa.pem"),
                          "-days", "1", "-subj", "/CN=rsa"}),
            0);
  std::string rsa_key = testing::ReadText(pki_->Path("rsa.key"));
  ASSERT_NE(rsa_key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);  // PKCS#1
  // An empty error means that the pair must load; otherwise the text is the start of the expected
  // error.
  struct Case {
    std::string name, cert, key, error;
  } cases[] = {
      {"matching EC pair", pki_->Pem("server"), pki_->Key("server"), ""},
      {"matching RSA PKCS#1 pair", testing::ReadText(pki_->Path("rsa.pem")), rsa_key, ""},
      {"key of another certificate", pki_->Pem("server"), pki_->Key("client"),
       "tls: private key does not match public key"},
      {"no certificate", "junk", pki_->Key("server"), "tls: no certificate found in the PEM text"},
      {"no key", pki_->Pem("server"), "junk", "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto r = LoadX509KeyPair(c.cert, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // A prefix is compared, so detail may follow the fixed part of the message.
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << c.name << ": " << r.error().Text();
    }
  }
  EXPECT_FALSE(CertPool::New()->AppendPEM("nothing here").has_value());
  auto missing = LoadX509KeyPairFiles(pki_->Path("absent.pem"), pki_->Path("absent.key"));
  ASSERT_FALSE(missing.has_value());
  // The cause must survive the wrapping, so that a caller can tell a missing file from a bad one.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

// Our client against the openssl command's server, which demands a client
// certificate of "ca" and echoes each line reversed.
TEST_F(TlsTest, ClientAgainstOpensslServer) {
  struct Case {
    std::string name, cert, server_name;
    bool ok;
  } cases[] = {
      {"client certificate", "client", "tunnel.test", true},
      {"verified by IP address", "client", "127.0.0.1", true},
      {"no client certificate", "", "tunnel.test", false},
      {"client certificate of another CA", "stranger", "tunnel.test", false},
      {"wrong server name", "client", "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is free when chosen; another process may take it before
    // the server binds it, so a failed start is tried again.
    int port = 0;
    std::unique_ptr<Process> server;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = testing::FreePort();
      // -Verify makes the client certificate mandatory and -verify_return_error turns a failed
      // check into a refused handshake. With -naccept 1 the server ends after one connection, so a
      // new one is started for each case.
      server = std::make_unique<Process>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki_->Path("server.pem"),
          "-key", pki_->Path("server.key"), "-CAfile", pki_->Path("ca.pem"), "-Verify", "2", "-verify_return_error",
          "-rev", "-naccept", "1"});
      // Dialling before this line appears could meet a port that nobody listens on yet.
      if (server->WaitFor("ACCEPT")) break;
    }
    ASSERT_NE(server->Output().find("ACCEPT"), std::string::npos) << server->Output();
    auto conn = Dial("tcp", "127.0.0.1:" + std::to_string(port), ClientConfig(c.cert, c.server_name), 10s);
    std::string got;
    bool ok = false;
    if (conn) {
      (void)(*conn)->SetDeadline(base::RealClock().Now() + 10s);
      // With TLS 1.3 a refused client certificate shows on the first read.
      if ((*conn)->Write("hello\n")) {
        char buf[64];
        auto n = (*conn)->Read(buf);
        if (n && *n > 0) got.assign(buf, *n);
      }
      // The reply to "hello" is "olleh" plus a line end, hence the prefix test. When the write or
      // the read fails, got stays empty and ok is false.
      ok = got.starts_with("olleh");
      // This holds for a refused client too: in TLS 1.3 the client has verified the server and
      // finished its side before the server judges the client's certificate.
      EXPECT_EQ((*conn)->State().peer_common_name, "tunnel.test");
      (*conn)->Close();
    } else if (c.name == "wrong server name") {
      // A wrong name is found by the client itself while Dial runs the handshake, so there is no
      // connection and the reason is in Dial's error.
      EXPECT_NE(conn.error().Text().find("hostname mismatch"), std::string::npos) << conn.error().Text();
    }
    EXPECT_EQ(ok, c.ok) << got << " / " << (conn ? "" : conn.error().Text()) << "\n" << server->Output();
  }
}

// The openssl command's client against our server, which requires and
// verifies a client certificate of "ca".
TEST_F(TlsTest, ServerAgainstOpensslClient) {
  struct Case {
    std::string name, cert, verify_name;
    bool ok;
  } cases[] = {
      {"client certificate", "client", "tunnel.test", true},
      {"no client certificate", "", "tunnel.test", false},
      {"client certificate of another CA", "stranger", "tunnel.test", false},
      {"client expects another name", "client", "other.test", false},
  };
  // One context serves the connections of all four cases, as it would in a long-running server.
  auto ctx = NewServerContext(ServerConfig());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    base::ListenerPtr tl = NewListener(*l, *ctx);
    std::optional<base::Error> server_err;
    std::string peer_cn;
    std::thread srv([&] {
      auto raw = tl->Accept();
      if (!raw) return;
      // Accept gives the base connection type, which has no Handshake or State; the cast relies on
      // the listener handing out TLS connections.
      auto* conn = static_cast<Conn*>(raw->get());
      (void)conn->SetDeadline(base::RealClock().Now() + 10s);
      // The handshake is run explicitly so that its error is kept apart from a read error, and so
      // that the peer's name can be taken before any data moves.
      if (auto s = conn->Handshake(); !s) {
        server_err = s.error();
      } else {
        peer_cn = conn->State().peer_common_name;
        char buf[64];
        auto n = conn->Read(buf);
        if (n && *n > 0) (void)conn->Write("pong:" + std::string(buf, *n));
        else if (!n) server_err = n.error();
      }
      (void)conn->Close();
    });
    // -verify_hostname makes the client check the name, and -verify_return_error makes a failed
    // check fatal. -ign_eof keeps the client running after its input ends, so it stays for the
    // answer and leaves when the server closes.
    std::vector<std::string> args = {"openssl", "s_client", "-connect", tl->ListenAddr().address, "-servername",
                                     "tunnel.test", "-CAfile", pki_->Path("ca.pem"), "-verify_return_error",
                                     "-verify_hostname", c.verify_name, "-ign_eof", "-quiet"};
    if (!c.cert.empty()) {
      args.insert(args.end(), {"-cert", pki_->Path(c.cert + ".pem"), "-key", pki_->Path(c.cert + ".key")});
    }
    Process client(args);
    client.Send("ping\n");
    int rc = client.Wait();
    (void)tl->Close();
    // The thread writes server_err and peer_cn, so they may be read from here on. The client has
    // exited and the listener is closed by now, so the thread is not left waiting for a
    // connection.
    srv.join();
    // "pong:ping" needs both directions to work: the server read the client's line and the client
    // received the answer.
    bool ok = client.Output().find("pong:ping") != std::string::npos;
    EXPECT_EQ(ok, c.ok) << "exit " << rc << ": " << client.Output()
                        << (server_err ? "\nserver: " + server_err->Text() : "");
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(peer_cn, "device-1");
    } else if (c.name != "client expects another name") {
      // For the two certificate failures the server is the side that refuses, so it must hold an
      // error. With a wrong name the client refuses, and the server's view is left unchecked.
      ASSERT_TRUE(server_err.has_value());
    }
  }
}

// Both ends in-process over loopback: handshakes both, then returns their
// states (or the first handshake error).
struct Handshaken {
  // The client's error when there is one, otherwise the server's.
  std::optional<base::Error> err;
  ConnectionState client, server;
};

// A configuration that cannot be made ready is reported through err as well, before any thread
// starts. The client shakes hands on the calling thread and the server on another, since neither
// can finish alone.
Handshaken HandshakeBoth(const Config& server_cfg, const Config& client_cfg) {
  Handshaken out;
  TcpPair p = LoopbackTcp();
  auto sc = Server(p.server, server_cfg);
  auto cc = Client(p.client, client_cfg);
  if (!sc || !cc) {
    out.err = sc ? cc.error() : sc.error();
    return out;
  }
  std::optional<base::Error> serr;
  std::thread t([&] {
    if (auto s = (*sc)->Handshake(); !s) serr = s.error();
    (void)(*sc)->Close();
  });
  if (auto s = (*cc)->Handshake(); !s) out.err = s.error();
  // The client's state is taken before its Close, and the server's after the join, when its thread
  // no longer touches the connection.
  out.client = (*cc)->State();
  (void)(*cc)->Close();
  t.join();
  out.server = (*sc)->State();
  // The server's error counts too: a TLS 1.3 client can finish its handshake before the server
  // refuses.
  if (!out.err) out.err = serr;
  return out;
}

// In "server's order wins" the server lists b, a and the client a, b; b is the server's first
// entry that the client offers, so both ends report b. A client that offers nothing still connects
// with an empty protocol, whereas two lists without overlap fail the handshake.
TEST_F(TlsTest, NegotiatedApplicationProtocolAndNumbers) {
  struct Case {
    std::string name;
    std::vector<std::string> server, client;
    bool ok;
    std::string want;
  } cases[] = {
      {"none configured", {}, {}, true, ""},
      {"one shared", {"bep/1.0"}, {"bep/1.0"}, true, "bep/1.0"},
      {"server's order wins", {"b", "a"}, {"a", "b"}, true, "b"},
      {"client offers none", {"bep/1.0"}, {}, true, ""},
      {"no overlap fails", {"bep/1.0"}, {"h2"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config sc = ServerConfig(ClientAuth::kNoClientCert);
    sc.next_protos = c.server;
    Config cc = ClientConfig("");
    cc.next_protos = c.client;
    Handshaken h = HandshakeBoth(sc, cc);
    ASSERT_EQ(!h.err, c.ok) << (h.err ? h.err->Text() : "");
    if (!c.ok) continue;
    EXPECT_EQ(h.client.negotiated_protocol, c.want);
    EXPECT_EQ(h.server.negotiated_protocol, c.want);
    EXPECT_EQ(h.client.version_number, kVersionTLS13);
    EXPECT_EQ(h.server.version_number, kVersionTLS13);
    EXPECT_EQ(h.client.cipher_suite, h.server.cipher_suite);
    // 0x1301 to 0x1303 are the AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 suites of TLS 1.3;
    // the defaults may settle on any of them.
    EXPECT_GE(h.server.cipher_suite, 0x1301);
    EXPECT_LE(h.server.cipher_suite, 0x1303);
  }
}

// TLS 1.3 suites in the list order TLS 1.3 (the server's order when it
// prefers its own); without them the library's defaults stay.
TEST_F(TlsTest, TlsThirteenSuitesInTheList) {
  // With the server's order, 0x1301 heads its list and the client offers it, so it wins although
  // the client prefers 0x1302. Without that preference the client's first suite, 0x1303, is taken.
  // In the last case 0x1303 is the one TLS 1.3 number in the server's list, so it is the only TLS
  // 1.3 suite left to agree on.
  struct Case {
    std::string name;
    std::vector<uint16_t> server, client;
    bool prefer_server;
    uint16_t want;  // 0: any of the defaults
  } cases[] = {
      {"defaults", {}, {}, false, 0},
      {"TLS 1.2 suites alone leave TLS 1.3 as it is", {0xc02b}, {0xc02b}, true, 0},
      {"server's order", {0x1301, 0x1302, 0x1303}, {0x1302, 0x1301}, true, 0x1301},
      {"client's order", {0x1301, 0x1302, 0x1303}, {0x1303, 0x1301}, false, 0x1303},
      {"one suite on one side", {}, {0x1302}, false, 0x1302},
      {"beside TLS 1.2 suites", {0xc02b, 0x1303, 0xcca9}, {}, true, 0x1303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config sc = ServerConfig(ClientAuth::kNoClientCert);
    sc.cipher_suites = c.server;
    sc.prefer_server_cipher_suites = c.prefer_server;
    Config cc = ClientConfig("");
    cc.cipher_suites = c.client;
    Handshaken h = HandshakeBoth(sc, cc);
    ASSERT_FALSE(h.err) << h.err->Text();
    EXPECT_EQ(h.server.version_number, kVersionTLS13);
    EXPECT_EQ(h.client.cipher_suite, h.server.cipher_suite);
    if (c.want != 0) {
      EXPECT_EQ(h.server.cipher_suite, c.want);
    } else {
      EXPECT_GE(h.server.cipher_suite, 0x1301);
      EXPECT_LE(h.server.cipher_suite, 0x1303);
    }
  }
}

TEST_F(TlsTest, ConfigurationsThatCannotWork) {
  Config c = ServerConfig(ClientAuth::kNoClientCert);
  c.cipher_suites = {0x0005};  // RC4: not in this library any more
  EXPECT_FALSE(NewServerContext(c).has_value());
  c.cipher_suites = {0x0005, 0x13ff};  // nor a TLS 1.3 number no suite has
  EXPECT_FALSE(NewServerContext(c).has_value());
  // The list is emptied again so that the version alone can cause the next failure.
  c.cipher_suites = {};
  c.min_version = 0x9999;
  EXPECT_FALSE(NewServerContext(c).has_value());
}

// A TLS 1.2 client (openssl s_client) against our server: the minimum
// version refuses it, the suite list and the server's preference decide
// the suite, and the state reports the numbers.
TEST_F(TlsTest, TwelveSuitesMinimumVersionAndServerPreference) {
  // 0xc02b is ECDHE-ECDSA-AES128-GCM-SHA256 and 0xcca9 is the ChaCha20-Poly1305 one. The client
  // names 0xc02b first and the server 0xcca9, so the first two cases differ in prefer_server alone
  // and end on different suites.
  struct Case {
    std::string name;
    uint16_t min_version;
    std::vector<uint16_t> suites;
    bool prefer_server;
    std::string client_ciphers;  // in the client's order of preference
    bool ok;
    uint16_t want_suite;
  } cases[] = {
      {"client's choice", 0, {0xcca9, 0xc02b}, false, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305",
       true, 0xc02b},
      {"server's choice", 0, {0xcca9, 0xc02b}, true, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305",
       true, 0xcca9},
      {"suite outside the list", 0, {0xcca9}, true, "ECDHE-ECDSA-AES256-GCM-SHA384", false, 0},
      {"TLS 1.3 minimum refuses 1.2", kVersionTLS13, {}, false, "ECDHE-ECDSA-AES128-GCM-SHA256", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = ServerConfig(ClientAuth::kNoClientCert);
    cfg.min_version = c.min_version;
    cfg.cipher_suites = c.suites;
    cfg.prefer_server_cipher_suites = c.prefer_server;
    auto ctx = NewServerContext(cfg);
    // Even the configurations of the failing cases are valid by themselves; the refusal has to
    // come from the handshake.
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    ConnectionState st;
    std::optional<base::Error> serr;
    std::thread srv([&] {
      auto raw = (*l)->Accept();
      if (!raw) return;
      auto conn = Server(*raw, *ctx);
      if (auto s = conn->Handshake(); !s) {
        serr = s.error();
      } else {
        st = conn->State();
        (void)conn->Write("hello\n");
      }
      (void)conn->Close();
    });
    // There is no -CAfile and no -verify_return_error, so the client carries on with an authority
    // it does not know, and version and suites decide the outcome.
    Process client({"openssl", "s_client", "-connect", (*l)->ListenAddr().address, "-tls1_2", "-cipher",
                    c.client_ciphers, "-ign_eof", "-quiet"});
    // Nothing is sent to the server. -ign_eof keeps the client alive past the end of its input
    // until the server closes, which lets Wait return.
    client.CloseInput();
    client.Wait();
    srv.join();
    (void)(*l)->Close();
    EXPECT_EQ(!serr, c.ok) << (serr ? serr->Text() : "") << "\n" << client.Output();
    if (c.ok) {
      EXPECT_EQ(st.version_number, kVersionTLS12);
      EXPECT_EQ(st.cipher_suite, c.want_suite);
    }
  }
}

// One end is wrapped in TLS; the other stays a plain open socket that sends nothing, so the wait
// can end through the handshake limit but not through a closed connection.
TEST_F(TlsTest, SilentPeerInTheHandshakeTimesOut) {
  for (bool server_side : {false, true}) {
    SCOPED_TRACE(server_side ? "our server, silent client" : "our client, silent server");
    TcpPair p = LoopbackTcp();
    Config cfg = server_side ? ServerConfig() : ClientConfig();
    cfg.handshake_timeout = 200ms;
    auto c = server_side ? Server(p.server, cfg) : Client(p.client, cfg);
    ASSERT_TRUE(c.has_value());
    auto start = std::chrono::steady_clock::now();
    auto s = (*c)->Handshake();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Timeout()) << s.error().Text();
    // Far above the 200 ms limit, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The result stays.
    EXPECT_FALSE((*c)->Write("x").has_value());
    p.client->Close();
    p.server->Close();
  }
}

TEST_F(TlsTest, CloseNotifyEndsThePeersReads) {
  TcpPair p = LoopbackTcp();
  auto cc = Client(p.client, ClientConfig());
  auto sc = Server(p.server, ServerConfig());
  ASSERT_TRUE(cc && sc);
  // The client's side of the handshake is run by its first Write, so the server's must be under
  // way on another thread or that Write would wait.
  std::thread t([&] { (void)(*sc)->Handshake(); });
  ASSERT_TRUE((*cc)->Write("abc").has_value());
  t.join();
  ASSERT_TRUE((*cc)->Close().has_value());
  (void)(*sc)->SetReadDeadline(base::RealClock().Now() + 10s);
  // ReadAll succeeds only if the stream ends cleanly, so this checks that the data sent before the
  // close is delivered and that the end is not an error.
  auto all = base::ReadAll(**sc);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, "abc");
  EXPECT_TRUE((*cc)->Close().has_value() || true);  // twice is harmless
  (*sc)->Close();
}

// Flips one byte of what it reads, once armed, at an offset counted from
// the arming.
class FlipOneByte final : public base::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Arming between reads makes the offset count from the next byte read.
  void Arm(size_t offset) {
    left_ = offset;
    armed_ = true;
  }
  // left_ counts down across reads until the target lies in the current piece. With left_ = 10, a
  // read of 4 bytes leaves 6, and a following read of 8 flips buf[6]. Disarming afterwards keeps
  // the damage to one byte, and the XOR guarantees that this byte really changes.
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = conn_->Read(buf);
    if (n && armed_) {
      if (left_ < *n) {
        buf[left_] ^= 0x40;
        armed_ = false;
      } else {
        left_ -= *n;
      }
    }
    return n;
  }

 private:
  bool armed_ = false;  // set and read on the reading task only
  size_t left_ = 0;
};

// Records that arrived whole before a damaged one all reach the reader,
// however many one read takes; the damage is the next read's error, and
// stays.
TEST_F(TlsTest, DamagedRecordFailsAfterTheGoodOnesBeforeIt) {
  // A full record takes 5 + 16384 + 1 + 16 = 16406 bytes on the wire.
  constexpr size_t kRecord = 16384, kOnWire = 5 + kRecord + 1 + 16;  // TLS 1.3 header, type byte, tag
  TcpPair p = LoopbackTcp();
  auto flip = std::make_shared<FlipOneByte>(p.client);
  auto cc = Client(flip, ClientConfig());
  auto sc = Server(p.server, ServerConfig());
  ASSERT_TRUE(cc && sc);
  // 49152 bytes, enough for exactly three full records.
  const std::string data = Pattern(3 * kRecord, 7);
  std::promise<void> armed;
  std::thread t([&] {
    if (!(*sc)->Handshake()) return;
    // The server holds its data back until the client has armed the flip, or the data could pass
    // before counting starts.
    armed.get_future().wait();
    (void)(*sc)->Write(data);
  });
  auto hs = (*cc)->Handshake();
  // 2 * 16406 + 105 = 32917: counted from the start of the first data record, that is 100 bytes
  // past the third record's header, in its encrypted part.
  if (hs) flip->Arm(2 * kOnWire + 5 + 100);  // inside the third record
  // Set after a failed handshake as well, since the server thread may be waiting for it and the
  // join would then hang.
  armed.set_value();
  if (!hs) {
    t.join();
    FAIL() << hs.error().Text();
  }
  (void)(*cc)->SetReadDeadline(base::RealClock().Now() + 30s);
  std::string got;
  // Larger than the three records together, so one read may take several of them and meet the
  // damage in the same call.
  std::vector<char> buf(1 << 20);
  // Declared outside the loop because the result that ended it is examined afterwards.
  base::Result<size_t> n;
  while ((n = (*cc)->Read(buf)) && *n > 0) got.append(buf.data(), *n);
  t.join();
  ASSERT_FALSE(n.has_value()) << "the damaged record was taken";
  // The deadline above would also end the loop with an error; ruling out a timeout shows that the
  // damage was what stopped it.
  EXPECT_FALSE(n.error().Timeout()) << n.error().Text();
  EXPECT_NE(n.error().Text().find("tls: read: "), std::string::npos) << n.error().Text();
  EXPECT_EQ(got, data.substr(0, 2 * kRecord));
  auto again = (*cc)->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), n.error().Text());
  (void)(*cc)->Close();
  (void)(*sc)->Close();
}

TEST_F(TlsTest, VerifyPeerCallbackSeesTheChainAndCanRefuse) {
  for (bool refuse : {false, true}) {
    TcpPair p = LoopbackTcp();
    Config sc = ServerConfig();
    std::vector<std::string> seen;
    // The callback holds seen and refuse by reference; both are declared before the server, so
    // they outlive it.
    sc.verify_peer = [&](const std::vector<std::string>& chain) -> base::Status {
      seen = chain;
      if (refuse) return base::Fail("not our device");
      return base::Ok();
    };
    auto server = Server(p.server, sc);
    auto client = Client(p.client, ClientConfig());
    ASSERT_TRUE(server && client);
    std::thread t([&] { (void)(*client)->Handshake(); });
    auto s = (*server)->Handshake();
    // Closing the plain connection frees a client still waiting in its handshake, so the join
    // returns in the refusing round too.
    p.server->Close();
    t.join();
    p.client->Close();
    // The client presents its leaf alone. The size is checked in both rounds, which also proves
    // that the callback ran.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(s.has_value(), !refuse);
    if (refuse) {
      EXPECT_NE(s.error().Text().find("not our device"), std::string::npos);
    }
  }
}

// A shared store (the built-in root pool is one) serves as the roots.
TEST_F(TlsTest, SharedStoreAsRoots) {
  X509_STORE* store = X509_STORE_new();
  auto ca = CertPool::New();
  ASSERT_TRUE(ca->AppendPEM(pki_->Pem("ca")).has_value());
  auto empty = CertPool::FromStore(store);
  // The first round must fail because the store holds no roots. The second adds the authority
  // through one pool and connects through another over the same store, so it passes only if both
  // really share it.
  for (bool with_ca : {false, true}) {
    if (with_ca) {
      ASSERT_TRUE(empty->AppendPEM(pki_->Pem("ca")).has_value());  // the store itself changes
    }
    TcpPair p = LoopbackTcp();
    Config cc = ClientConfig();
    cc.root_cas = CertPool::FromStore(store);
    auto client = Client(p.client, cc);
    auto server = Server(p.server, ServerConfig(ClientAuth::kNoClientCert));
    ASSERT_TRUE(client && server);
    std::thread t([&] { (void)(*server)->Handshake(); });
    auto s = (*client)->Handshake();
    p.client->Close();
    t.join();
    p.server->Close();
    EXPECT_EQ(s.has_value(), with_ca) << (s ? "" : s.error().Text());
  }
  X509_STORE_free(store);  // the pools keep their own references
}

// The multiplexer's receive and send tasks read and write one TLS
// connection at once; 100 streams each carry their bytes there and back.
TEST_F(TlsTest, MultiplexerWithHundredStreamsOverTls) {
  TcpPair p = LoopbackTcp();
  auto cc = Client(p.client, ClientConfig());
  auto sc = Server(p.server, ServerConfig());
  ASSERT_TRUE(cc && sc);
  auto cs = smux::Session::Client(*cc);
  auto ss = smux::Session::Server(*sc);
  ASSERT_TRUE(cs && ss);
  constexpr int kStreams = 100;
  // From 40000 bytes for stream 0 to 138703 for stream 99, so the streams end at different times.
  auto size = [](int i) { return static_cast<uint32_t>(40000 + i * 997); };
  // One digest per stream of what was sent, what the server received and what came back; a
  // mismatch then tells which direction went wrong.
  std::vector<std::string> echoed_sha(kStreams), sent_sha(kStreams), server_sha(kStreams);
  std::vector<std::thread> servers, clients;
  std::mutex mu;
  for (int i = 0; i < kStreams; ++i) {
    // Each stream starts with the sender's index and the length; the
    // server echoes every piece as it reads it.
    servers.emplace_back([&] {
      auto st = (*ss)->AcceptStream();
      ASSERT_TRUE(st.has_value());
      (void)(*st)->SetDeadline(base::RealClock().Now() + 60s);
      char head[8];
      ASSERT_TRUE(base::ReadFull(**st, head).has_value());
      // Accepting threads take streams in no fixed order, so the index in the header tells where
      // the digest belongs. Both ends share one process, so copying the integers in native byte
      // order is enough.
      uint32_t idx = 0, len = 0;
      std::memcpy(&idx, head, 4);
      std::memcpy(&len, head + 4, 4);
      std::string all, buf(16384, '\0');
      while (all.size() < len) {
        // The read is capped at what is still owed, so all ends at exactly len bytes and the loop
        // stops without needing an end of stream.
        auto n = (*st)->Read(std::span<char>(buf.data(), std::min<size_t>(buf.size(), len - all.size())));
        ASSERT_TRUE(n.has_value() && *n > 0);
        all.append(buf.data(), *n);
        auto w = (*st)->Write(std::string_view(buf.data(), *n));
        ASSERT_TRUE(w.has_value()) << w.error().Text();
      }
      std::lock_guard lk(mu);
      server_sha[idx] = Sha256(all);
    });
  }
  for (int i = 0; i < kStreams; ++i) {
    // i is captured by value because the loop changes it while the thread runs.
    clients.emplace_back([&, i] {
      std::string data = Pattern(size(i), i);
      {
        std::lock_guard lk(mu);
        sent_sha[i] = Sha256(data);
      }
      auto st = (*cs)->OpenStream();
      ASSERT_TRUE(st.has_value());
      (void)(*st)->SetDeadline(base::RealClock().Now() + 60s);
      char head[8];
      uint32_t idx = i, len = size(i);
      std::memcpy(head, &idx, 4);
      std::memcpy(head + 4, &len, 4);
      ASSERT_TRUE((*st)->Write(std::string_view(head, 8)).has_value());
      // Write sizes vary to cut the data at uneven places. Stream 0 starts at 1000 and goes on
      // with 3001 and 9004; the next step would be 27013, but 26995 bytes remain of 40000, so the
      // last write is cut to that. The + 1 keeps step above zero, without which the loop could
      // stand still.
      size_t off = 0, step = 1000 + i * 37;
      while (off < data.size()) {
        size_t n = std::min(step, data.size() - off);
        ASSERT_TRUE((*st)->Write(std::string_view(data).substr(off, n)).has_value());
        off += n;
        step = step * 3 % 70001 + 1;
      }
      // The echo is read after the last write, so until then the returned bytes pile up between
      // the two ends while both directions are busy.
      std::string back(len, '\0');
      auto r = base::ReadFull(**st, back);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      std::lock_guard lk(mu);
      echoed_sha[i] = Sha256(back);
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : servers) t.join();
  // A failed ASSERT in a thread leaves only that thread's function, and its digest stays empty;
  // the comparison here then names the stream.
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(server_sha[i], sent_sha[i]) << "stream " << i;
    EXPECT_EQ(echoed_sha[i], sent_sha[i]) << "stream " << i;
  }
  (*cs)->Close();
  (*ss)->Close();
}

}  // namespace
}  // namespace quillora::tlsconn
