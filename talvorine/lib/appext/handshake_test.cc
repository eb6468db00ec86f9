// GetDeviceID over the states of real TLS handshakes: the peer is its one
// certificate's digest whatever the host would say.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/conn.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace talvorine::appext {
namespace {

namespace fsys = std::filesystem;
namespace tlsconn = quillora::tlsconn;

// A host that names every connection the same device.
class namingManager final : public Manager {
 public:
  explicit namingManager(DeviceID id) : id_(id) {}
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string&, const DeviceID&,
                                   const util::URL&) override {
    return base::Fail("no dialling here");
  }
  base::Result<DeviceID> GetDeviceID(const TLSConnectionState&) override { return id_; }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(ErrNext());
  }
  void OnLocalFolderMissing(const DeviceID&, const DeviceID&, const std::string&) override {}
  // Null is enough, as GetDeviceID asks for no queue.
  std::shared_ptr<ConnQueue> ServerConns(const std::string&) override { return nullptr; }
  void SetGuiHandler(const std::string&, std::shared_ptr<GuiHandler>) override {}

 private:
  DeviceID id_;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The PEM text is kept beside the loaded certificate so that a chain can be built by joining
// texts.
struct Pair {
  tlsconn::CertificatePtr cert;
  std::string certPEM, keyPEM;
};

// The name forms both file names, so pairs in one directory need different names.
Pair MakePair(const std::string& dir, const std::string& name) {
  auto c = tlsutil::NewCertificate(dir + "/" + name + ".crt", dir + "/" + name + ".key", name, 30);
  EXPECT_TRUE(c.has_value());
  return {*c, ReadFile(dir + "/" + name + ".crt"), ReadFile(dir + "/" + name + ".key")};
}

// The server's view of a handshake with a client presenting `clientCert`
// (none when null) and sending `serverName`.
TLSConnectionState ServerSideState(const Pair& server, tlsconn::CertificatePtr clientCert,
                                   const std::string& serverName) {
  // Port 0 lets the system pick a free port, which the client reads back through ListenAddr.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  tlsconn::Config sc;
  sc.certificate = server.cert;
  // Asks for a client certificate without insisting on one, so the handshake of a client with none
  // still completes and its empty list reaches GetDeviceID.
  sc.client_auth = tlsconn::ClientAuth::kRequestClientCert;
  sc.next_protos = {"bep/1.0"};
  tlsconn::Config cc;
  cc.certificate = clientCert;
  // The server's certificate is freshly generated and no root is configured here, so the usual
  // verification could not succeed.
  cc.insecure_skip_verify = true;
  cc.server_name = serverName;
  cc.next_protos = {"bep/1.0"};
  auto sctx = tlsconn::NewServerContext(sc);
  auto cctx = tlsconn::NewClientContext(cc);
  EXPECT_TRUE(sctx.has_value() && cctx.has_value());

  // Runs on its own thread because Accept and Handshake block this one until the client acts. It
  // captures locals by reference, so it must be joined before they go out of scope.
  std::thread client([&] {
    auto raw = base::Dial("tcp", (*l)->ListenAddr().String(), std::chrono::seconds(10));
    if (!raw) return;
    auto tc = std::make_shared<tlsconn::Conn>(*raw, *cctx, false);
    (void)tc->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
    // In TLS 1.3 the client's handshake can return before the server has processed the client
    // certificate. The read keeps the client's end open meanwhile, and the deadline bounds the
    // wait.
    if (tc->Handshake()) {
      char b[1];
      (void)tc->Read(b);  // until the server closes
    }
    (void)tc->Close();
  });
  auto raw = (*l)->Accept();
  EXPECT_TRUE(raw.has_value());
  auto tc = std::make_shared<tlsconn::Conn>(*raw, *sctx, true);
  (void)tc->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
  auto hs = tc->Handshake();
  EXPECT_TRUE(hs.has_value()) << hs.error().Text();
  tlsconn::ConnectionState st = tc->State();
  (void)tc->Close();
  // Must follow the server's close: the client's read waits for it, so joining first would block
  // until the deadline.
  client.join();
  (void)(*l)->Close();

  // The engine reads a state type of its own, so the fields are carried over one by one; the
  // certificates keep their order.
  TLSConnectionState out;
  out.HandshakeComplete = st.handshake_complete;
  out.Version = st.version_number;
  out.CipherSuite = st.cipher_suite;
  out.PeerCertificates = st.peer_certificates;
  out.ServerName = st.server_name;
  out.NegotiatedProtocol = st.negotiated_protocol;
  return out;
}

TEST(GetDeviceID, StatesOfRealHandshakes) {
  // mkdtemp overwrites the six X in place, so it needs a writable buffer.
  std::string tmpl = (fsys::temp_directory_path() / "tvhs-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const Pair server = MakePair(dir, "server"), client = MakePair(dir, "client"), extra = MakePair(dir, "extra");
  // The client's certificate followed by a second one: a chain of two.
  auto chained = tlsconn::LoadX509KeyPair(client.certPEM + extra.certPEM, client.keyPEM);
  ASSERT_TRUE(chained.has_value()) << chained.error().Text();

  // This ID serves both as the server name the client sends and as the manager's answer. A result
  // equal to it would show that the certificate had been passed over.
  std::array<uint8_t, DeviceID::kLen> named{};
  named.fill(9);
  const DeviceID hostAnswer{named};

  struct Case {
    const char* name;
    tlsconn::CertificatePtr clientCert;
    size_t certs;  // peer certificates the server saw
    bool wantID;
  };
  const std::vector<Case> cases = {
      {"no client certificate", nullptr, 0, false},
      {"one client certificate", client.cert, 1, true},
      {"two client certificates", *chained, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One handshake serves both manager settings, since GetDeviceID only reads the state.
    const TLSConnectionState st = ServerSideState(server, c.clientCert, hostAnswer.String());
    ASSERT_TRUE(st.HandshakeComplete);
    EXPECT_EQ(st.NegotiatedProtocol, "bep/1.0");
    ASSERT_EQ(st.PeerCertificates.size(), c.certs);
    for (bool withManager : {false, true}) {
      SCOPED_TRACE(withManager ? "manager installed" : "no manager");
      SetMgr(withManager ? std::make_shared<namingManager>(hostAnswer) : nullptr);
      auto got = GetDeviceID(st);
      // Cleared before the checks, because a failing ASSERT leaves the test at once and would keep
      // the manager installed for later ones.
      SetMgr(nullptr);
      if (c.wantID) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_EQ(*got, protocol::NewDeviceID(st.PeerCertificates[0]));
        EXPECT_NE(*got, hostAnswer);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), "got peer  certificate list of length !=1");
        // Checked by identity too, as callers can tell this error apart without its text.
        EXPECT_TRUE(got.error().Is(ErrPeerCertificateCount()));
      }
    }
  }
  std::error_code ec;
  // The overload with an error code does not throw for a failed removal, so cleanup cannot fail
  // the test.
  fsys::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvorine::appext
