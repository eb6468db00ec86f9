// Two engine instances that reach each other only through a relay on
// loopback: the listener joins it, the dialer asks it for a session.
#include "talvorine/lib/connections/relay.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/connections/transports.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/fakecloud/enginerelay.h"
#include "tests/fakemodel/fakemodel.h"

namespace talvorine::connections {
namespace {

using namespace std::chrono_literals;
using quillora::tests::fakemodel::FakeModel;
namespace er = quillora::tests::fakecloud::enginerelay;

// Holds the relay's files and the generated certificates, and deletes them with everything below
// when the test ends.
class RelayTempDir {
 public:
  RelayTempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/relaytransport.XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~RelayTempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An engine instance's identity and TLS settings.
struct RelayIdentity {
  DeviceID id;
  TLSConfig tls;
};

// Creates a certificate and derives the device ID from it, so that the ID the peer is configured
// with matches what the handshake presents.
RelayIdentity MakeIdentity(const std::string& dir, const std::string& name) {
  auto cert = tlsutil::NewCertificate(dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem", name, 2);
  EXPECT_TRUE(cert) << cert.error().Text();
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  int n = i2d_X509((*cert)->leaf(), &der);
  RelayIdentity out;
  out.id = protocol::NewDeviceID(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  auto tls = std::make_shared<tlsconn::Config>(tlsutil::SecureDefaultWithTLS12());
  tls->certificate = *cert;
  tls->insecure_skip_verify = true;  // peers are identified by certificate digest
  // Both sides must present a certificate, since the server side also has to learn the device ID
  // of the client.
  tls->client_auth = tlsconn::ClientAuth::kRequireAnyClientCert;
  tls->next_protos = {"bep/1.0"};
  out.tls = tls;
  return out;
}

// One engine instance's connection service with the fake model.
class RelayNode {
 public:
  // Completes the given configuration with the node's own device and enabled relays, then starts
  // the event logger, the configuration and the connection service, each on its own thread under
  // one shared context.
  RelayNode(const RelayIdentity& me, config::Configuration c) : id(me.id), ev(events::NewLogger()) {
    config::DeviceConfiguration self;
    self.DeviceID = me.id;
    c.Devices.push_back(self);
    c.Version = config::CurrentVersion;
    c.Options.RelaysEnabled = true;
    c.Options.ReconnectIntervalS = 60;
    cfg = config::Wrap("/nonexistent/config.xml", c, me.id, ev);
    model.SetConfig(cfg);
    ServiceOptions opts;
    // Returns each host name unchanged, so this hook does no lookup.
    opts.resolve = [](const std::string& h) -> std::optional<std::string> { return h; };
    svc = NewService(cfg, me.id, model, me.tls, nullptr, "bep/1.0", "talvorine", ev, std::move(opts));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    evServed_ = std::async(std::launch::async, [this, ctx = ctx] { return ev->Serve(ctx); });
    cfgServed_ = std::async(std::launch::async, [this, ctx = ctx] { return cfg->Serve(ctx); });
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return svc->Serve(ctx); });
  }
  ~RelayNode() { Stop(); }
  // Ends all three services and reports whether the connection service stopped within 30 s.
  // Clearing the cancel function makes a second call, such as the one from the destructor, return
  // at once.
  bool Stop() {
    if (!cancel_) return true;
    cancel_();
    cancel_ = nullptr;
    bool ok = served_.wait_for(30s) == std::future_status::ready;
    cfgServed_.wait();
    evServed_.wait();
    // Connections are closed only after the service has been given time to stop.
    model.CloseAll();
    return ok;
  }

  DeviceID id;
  events::LoggerPtr ev;
  config::WrapperPtr cfg;
  FakeModel model;
  // Declared after the model and the configuration it was built with, so it is destroyed before
  // them.
  std::unique_ptr<Service> svc;

 private:
  base::CancelFunc cancel_;
  std::future<base::Status> served_, cfgServed_, evServed_;
};

config::DeviceConfiguration Peer(const DeviceID& id, std::vector<std::string> addrs) {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  d.Addresses.assign(addrs.begin(), addrs.end());
  return d;
}

// Follows a connection through its whole life: B waits at the relay, A dials through it, a block
// is fetched, and B then leaves when relays are switched off.
TEST(RelayTransport, TwoRelayOnlyInstancesConnect) {
  RelayTempDir dir;
  auto relay = er::Relay::Start(dir.path());
  ASSERT_TRUE(relay) << relay.error().Text();
  RelayIdentity ia = MakeIdentity(dir.path(), "a"), ib = MakeIdentity(dir.path(), "b");

  config::Configuration ca, cb;
  // Marking the empty list as present keeps it from counting as an unset option.
  ca.Options.RawListenAddresses.SetPresent();  // A listens nowhere
  ca.Devices.push_back(Peer(ib.id, {(*relay)->URL()}));
  cb.Options.RawListenAddresses.assign({(*relay)->URL()});
  cb.Options.RawListenAddresses.SetPresent();
  // B knows no address for A, so the connection can only come from A's dial.
  cb.Devices.push_back(Peer(ia.id, {}));
  RelayNode b(ib, cb);
  // A is started only after this, so that its first session request can already find B at the
  // relay.
  ASSERT_TRUE((*relay)->WaitJoined(1)) << "B's listener did not join the relay";
  RelayNode a(ia, ca);

  ASSERT_TRUE(a.model.WaitConnected(ib.id, true));
  ASSERT_TRUE(b.model.WaitConnected(ia.id, true));
  auto [conn, ok] = a.model.Connection(ib.id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(conn->Type(), "relay-client");
  EXPECT_EQ(conn->Priority(), 200);
  auto [bconn, bok] = b.model.Connection(ia.id);
  ASSERT_TRUE(bok);
  EXPECT_EQ(bconn->Type(), "relay-server");
  EXPECT_EQ(bconn->Priority(), 200);
  // Both ends share one relay session, so the two connections checked above count once.
  EXPECT_EQ((*relay)->Sessions(), 1);

  // A block fetch through the relay.
  ASSERT_TRUE(b.model.Store("f", "x", 0, "relayed block"));
  // The size 13 is the length of "relayed block", so the whole content is requested.
  auto data = conn->Request(base::Background(), "f", "x", 0, 0, 13, "", 0, false);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "relayed block");

  // B's listener reports the relay as its address.
  auto st = b.svc->ListenerStatus();
  ASSERT_TRUE(st.contains((*relay)->URL()));

  // Relays switched off: B's listener leaves the relay.
  auto w = b.cfg->Modify([](config::Configuration& c) { c.Options.RelaysEnabled = false; });
  ASSERT_TRUE(w);
  (*w)->Wait();
  // The listener winds down after the configuration change has been applied, so its departure is
  // polled for with a limit.
  auto until = std::chrono::steady_clock::now() + 30s;
  while ((*relay)->Joined() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*relay)->Joined(), 0u) << "the relay listener kept running with relays off";

  EXPECT_TRUE(a.Stop());
  EXPECT_TRUE(b.Stop());
}

// Client creation fails before any client is stored, so the error must come from the service's own
// record and the address lists stay empty.
TEST(RelayTransport, ListenerWithoutClientReportsTheErrorAndNoAddress) {
  auto u = util::ParseURL("relay://127.0.0.1:1/?id=bogus");
  ASSERT_TRUE(u);
  // Changed after parsing, so that the URL is otherwise a well-formed relay address and only the
  // scheme is refused.
  u->Scheme = "tcp";  // no relay client for this scheme
  IncomingQueue q(0);
  auto ev = events::NewLogger();
  config::Configuration c;
  auto cfg = config::Wrap("/nonexistent/config.xml", c, DeviceID(), ev);
  relayListenerFactory f;
  relayListener l(*u, cfg, nullptr, &q, &f);
  auto s = l.Serve(base::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unsupported scheme: tcp");
  ASSERT_TRUE(l.Error());
  EXPECT_EQ(l.Error()->Text(), "unsupported scheme: tcp");
  EXPECT_TRUE(l.WANAddresses().empty());
  EXPECT_TRUE(l.LANAddresses().empty());
  EXPECT_EQ(l.NATType(), "unknown");
}

// A manual clock drives the 10 s quiet period, so the test can check both sides of that limit
// without waiting for it. The relay traffic itself still runs in real time.
TEST(RelayTransport, ListenerReportsItsRelayAfterQuietTimeAndClearsOnStop) {
  RelayTempDir dir;
  auto relay = er::Relay::Start(dir.path());
  ASSERT_TRUE(relay) << relay.error().Text();
  RelayIdentity me = MakeIdentity(dir.path(), "l");
  base::ManualClock clock;
  relay::client::Environment env = relay::client::DefaultEnvironment();
  env.clock = &clock;
  auto u = util::ParseURL((*relay)->URL());
  ASSERT_TRUE(u);
  IncomingQueue q(0);
  auto ev = events::NewLogger();
  config::Configuration c;
  auto cfg = config::Wrap("/nonexistent/config.xml", c, me.id, ev);
  relayListenerFactory f;
  relayListener l(*u, cfg, me.tls, &q, &f, env);
  std::mutex mu;
  std::vector<std::vector<util::URL>> seen;  // guarded by mu
  // The callback is triggered by the listener's own tasks while the test reads the list, hence the
  // mutex.
  l.OnAddressesChanged([&](const ListenerAddresses& a) {
    std::lock_guard g(mu);
    seen.push_back(a.WANAddresses);
  });
  auto count = [&] {
    std::lock_guard g(mu);
    return seen.size();
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskGroup t;
  base::Status result;
  t.Go([&, ctx = ctx] { result = l.Serve(ctx); });
  ASSERT_TRUE((*relay)->WaitJoined(1));
  // The client's 120-s silence timer and the listener's 10-s wait.
  ASSERT_TRUE(clock.WaitForTimers(2, 20s));
  // The address is available to a direct query as soon as the relay is joined, even though the
  // callback has not been told yet.
  EXPECT_EQ(l.WANAddresses().size(), 1u);
  EXPECT_EQ(l.LANAddresses().size(), 1u);
  EXPECT_EQ(count(), 0u) << "nothing is reported before 10 s without an invitation";
  // Ends the first quiet period. Together with the later step the clock moves 20 s, well below the
  // client's 120 s timer, which therefore never fires.
  clock.Advance(10s);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (count() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count(), 1u);
  {
    std::lock_guard g(mu);
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0].String(), (*relay)->URL());
  }
  // The same address again is not reported again.
  ASSERT_TRUE(clock.WaitForTimers(2, 20s));
  // The second wait also times out, but the address equals the last one announced, so the listener
  // stays silent.
  clock.Advance(10s);
  // The absence of a report cannot be waited for, so the listener gets a short real pause in which
  // a repeated one would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 1u);
  cancel();
  t.Wait();
  // The second report is the withdrawal made at the end of the listener's run.
  ASSERT_EQ(count(), 2u);
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(seen[1].empty()) << "a stopped listener reports no addresses";
  }
  // The client's own result is passed on, so a cancelled relay listener ends with an error where
  // the quil2 listener ends without one.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrCanceled()));
}

// The process's engine dialer reads ALL_PROXY once, so the proxied case
// runs in a child process of this test binary (the test below) whose
// environment names a microsocks that binds its outgoing side to
// 127.0.0.2: the relay sees that address on every stream that came
// through the proxy.
constexpr const char* kProxyChild = "TALVORINE_RELAY_PROXY_SOURCE";

TEST(RelayTransportChild, BothEndsReachTheRelayThroughTheProxy) {
  const char* via = std::getenv(kProxyChild);
  if (via == nullptr) GTEST_SKIP() << "runs only as the child of RelayTransport.DialThroughASocksProxy";
  // The parent looks for this text to know that the test body really ran.
  std::printf("child through %s\n", via);
  RelayTempDir dir;
  auto relay = er::Relay::Start(dir.path());
  ASSERT_TRUE(relay) << relay.error().Text();
  RelayIdentity ia = MakeIdentity(dir.path(), "a"), ib = MakeIdentity(dir.path(), "b");
  config::Configuration ca, cb;
  ca.Options.RawListenAddresses.SetPresent();
  ca.Devices.push_back(Peer(ib.id, {(*relay)->URL()}));
  cb.Options.RawListenAddresses.assign({(*relay)->URL()});
  cb.Options.RawListenAddresses.SetPresent();
  cb.Devices.push_back(Peer(ia.id, {}));
  RelayNode b(ib, cb);
  ASSERT_TRUE((*relay)->WaitJoined(1)) << "B's listener did not join the relay";
  RelayNode a(ia, ca);
  ASSERT_TRUE(a.model.WaitConnected(ib.id, true));
  ASSERT_TRUE(b.model.WaitConnected(ia.id, true));
  auto [conn, ok] = a.model.Connection(ib.id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(conn->Type(), "relay-client");
  ASSERT_TRUE(b.model.Store("f", "x", 0, "proxied block"));
  auto data = conn->Request(base::Background(), "f", "x", 0, 0, 13, "", 0, false);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "proxied block");
  // B's join, A's session request and both session streams.
  auto sources = (*relay)->Sources();
  // More than four are allowed, because a retry opens further streams.
  EXPECT_GE(sources.size(), 4u);
  // A stream that bypassed the proxy would carry a source address other than the one the proxy was
  // told to bind.
  for (const auto& s : sources) EXPECT_EQ(s, via) << "a stream reached the relay without the proxy";
  EXPECT_TRUE(a.Stop());
  EXPECT_TRUE(b.Stop());
}

// Starts the proxy, waits until it accepts connections, and runs this binary again with the proxy
// in its environment. The verdict comes from the child's exit code and its output.
TEST(RelayTransport, DialThroughASocksProxy) {
  namespace tt = quillora::tlsconn::testing;
  if (!tt::HaveCommand("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup)";
  int port = tt::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  tt::Process proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.2"});
  auto until = std::chrono::steady_clock::now() + 10s;
  bool up = false;
  // The process needs a moment before it listens, so connecting is retried for up to 10 s.
  while (!up && std::chrono::steady_clock::now() < until) {
    if (auto c = base::Dial("tcp", addr, 1s)) {
      (void)(*c)->Close();
      up = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(up) << "microsocks did not start: " << proxy.Output();
  std::vector<std::string> argv = {"env"};
  // Removes inherited proxy variables, so that settings of the machine running the test cannot
  // compete with the one given below or exempt the loopback address.
  for (const char* v : {"all_proxy", "NO_PROXY", "no_proxy"}) argv.insert(argv.end(), {"-u", v});
  // The link is resolved here, in the parent, because inside the started process /proc/self/exe
  // would name the env program instead of this test binary.
  argv.insert(argv.end(), {std::string(kProxyChild) + "=127.0.0.2", "ALL_PROXY=socks5://" + addr,
                           "ALL_PROXY_NO_FALLBACK=1", std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=RelayTransportChild.*"});
  std::string out;
  int rc = tt::Run(argv, &out);
  EXPECT_EQ(rc, 0) << out;
  // An exit code of 0 is not proof enough: a filter that matches nothing, or a child that skips
  // its test, also succeeds. This check and the next rule those cases out.
  EXPECT_NE(out.find("child through 127.0.0.2"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

}  // namespace
}  // namespace talvorine::connections
