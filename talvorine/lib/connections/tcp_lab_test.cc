// The TCP dialer in the network lab: the default port on both loopbacks of
// a namespace of its own (where 22000 is surely free), and the last bytes
// written before a close (a close reason) reaching the peer over a slow
// link although linger 0 resets the connection when it closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <tuple>

#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/netlab/netlab.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;
namespace netlab = quillora::tests::netlab;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/tcplab.XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The engine's TLS settings with a device certificate of its own.
TLSConfig DeviceTLS(const std::string& dir, const std::string& name) {
  auto cert = tlsutil::NewCertificate(dir + "/" + name + ".pem", dir + "/" + name + ".key", name, 2);
  EXPECT_TRUE(cert) << cert.error().Text();
  auto c = std::make_shared<tlsconn::Config>(tlsutil::SecureDefaultWithTLS12());
  c->min_version = tlsconn::kVersionTLS13;
  c->certificate = cert.value_or(nullptr);
  c->insecure_skip_verify = true;
  c->client_auth = tlsconn::ClientAuth::kRequireAnyClientCert;
  return c;
}

genericDialerPtr NewTCPDialer(const TLSConfig& tls) {
  config::OptionsConfiguration opts;
  return tcpDialerFactory().New(opts, tls);
}

// Accepts one connection and runs TLS as the server on it.
std::future<base::Result<internalConn>> AcceptTLS(const base::ListenerPtr& l, const TLSConfig& tls) {
  return std::async(std::launch::async, [l, tls]() -> base::Result<internalConn> {
    auto c = l->Accept();
    if (!c) return base::Fail(c.error());
    auto t = tlsconn::Server(*c, *tls);
    if (!t) return base::Fail(t.error());
    if (auto s = tlsTimedHandshake(**t); !s) return base::Fail(s.error());
    return newInternalConn(NewTLSConn(*t), connTypeTCPServer, 10);
  });
}

TEST(TCPDialerLab, DefaultPortOnBothLoopbacks) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("TCPDialerLab.DefaultPort");
  auto& h = lab.AddPublicHost("h");
  TempDir dir;
  TLSConfig tls = DeviceTLS(dir.path(), "device");
  for (auto [listen, url, transport] : {std::tuple{"127.0.0.1:22000", "tcp://127.0.0.1", "tcp4"},
                                        std::tuple{"[::1]:22000", "tcp6://[::1]", "tcp6"}}) {
    SCOPED_TRACE(url);
    auto l = h.Thread().Run([&] { return base::Listen("tcp", listen); });
    ASSERT_TRUE(l) << l.error().Text();
    auto in = AcceptTLS(*l, tls);
    auto uri = util::ParseURL(url);
    ASSERT_TRUE(uri);
    auto c = h.Thread().Run([&] { return NewTCPDialer(tls)->Dial(base::Background(), DeviceID(), *uri); });
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->RemoteAddr().address, listen);
    EXPECT_EQ(c->Type(), "tcp-client");
    EXPECT_EQ(c->Transport(), transport);
    auto s = in.get();
    ASSERT_TRUE(s) << s.error().Text();
    (void)c->Close();
    (void)s->Close();
    (void)(*l)->Close();
  }
}

TEST(TCPDialerLab, PeerReadsTheCloseReasonOverASlowLink) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("TCPDialerLab.CloseReason");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& a = lab.AddHost(gw, "a");
  auto& b = lab.AddHost(gw, "b");
  // 1 Mbit/s both ways on A's link.
  a.Uplink().SetRate(netlab::Dir::kUp, 1000);
  a.Uplink().SetRate(netlab::Dir::kDown, 1000);
  TempDir dir;
  TLSConfig tlsA = DeviceTLS(dir.path(), "a"), tlsB = DeviceTLS(dir.path(), "b");
  auto l = b.Thread().Run([] { return base::Listen("tcp", "0.0.0.0:0"); });
  ASSERT_TRUE(l) << l.error().Text();
  auto uri = util::ParseURL("tcp://" + b.Address() + ":" + base::SplitHostPort((*l)->ListenAddr().address)->second);
  ASSERT_TRUE(uri);
  auto dialer = NewTCPDialer(tlsA);

  // What was still queued behind the last message when the connection
  // closed: more than the first flight of a new connection takes.
  const std::string queued(20 * 1024, 'q');
  int heard = 0;
  const int runs = 100;
  for (int run = 0; run < runs; run++) {
    auto in = AcceptTLS(*l, tlsB);
    auto c = a.Thread().Run([&] { return dialer->Dial(base::Background(), DeviceID(), *uri); });
    ASSERT_TRUE(c) << "run " << run << ": " << c.error().Text();
    auto s = in.get();
    ASSERT_TRUE(s) << "run " << run << ": " << s.error().Text();
    const std::string reason = "\nclosing run " + std::to_string(run);
    ASSERT_TRUE(c->Write(queued + reason));
    // At once, as a connection closes after its close message.
    ASSERT_TRUE(c->Close());
    ASSERT_TRUE(s->SetDeadline(base::RealClock().Now() + 20s));
    auto got = base::ReadAll(*s);
    std::string text = got ? *got : std::string();
    if (text.ends_with(reason)) {
      heard++;
    } else {
      ADD_FAILURE() << "run " << run << ": B read " << text.size() << " bytes"
                    << (got ? "" : ", then " + got.error().Text());
    }
    (void)s->Close();
  }
  EXPECT_EQ(heard, runs);
  (void)(*l)->Close();
}

}  // namespace
}  // namespace talvorine::connections
