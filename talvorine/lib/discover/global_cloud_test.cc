// The global discovery client against the fake cloud's discovery server:
// real HTTPS with this device's certificate, the server's own self-signed
// certificate pinned by its ID, scripted answers.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/dialer/dialer.h"
#include "talvorine/lib/discover/global.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/fakecloud/client.h"

namespace talvorine::discover {
namespace {

using namespace std::chrono_literals;
namespace fc = quillora::tests::fakecloud;
namespace tt = quillora::tlsconn::testing;
using nlohmann::json;

// OpenSSL allocates the buffer because der starts out null, so it has to be released with
// OPENSSL_free. i2d_X509 returns a negative number on failure; without the clamp to 0 the cast to
// size_t would turn that into a huge length.
std::string DER(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return out;
}

// The device ID is computed from the certificate's DER bytes, so the PEM text has to be parsed and
// encoded again first. The BIO only reads over pem's memory and the parsed X509 does not depend on
// it, which is why the BIO can be freed before the certificate is used.
DeviceID IDOfPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  DeviceID id = protocol::NewDeviceID(DER(x));
  X509_free(x);
  return id;
}

// A fixed list in a fixed order: the announcement test compares the posted body as text, so a
// change here must be repeated in its expected JSON and in the looked-up addresses.
class Lister final : public AddressLister {
 public:
  std::vector<std::string> AllAddresses() override { return ExternalAddresses(); }
  std::vector<std::string> ExternalAddresses() override { return {"quil2://endpoint.me.0", "tcp://192.0.2.1:22000"}; }
};

// Requests travel over real sockets while announcement delays run on the manual clock. A test
// therefore waits for the loop to arm its timer before advancing; a timer armed after the advance
// would count from the later time.
class GlobalCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose free ports, so the real addresses are read back through
    // Addrs().
    auto c = fc::FakeCloud::Start({.args = {"-gdisc", "127.0.0.1:0", "-gdisc-plain", "127.0.0.1:0"}});
    ASSERT_TRUE(c) << c.error().Text();
    cloud = std::move(*c);
    dir = cloud->Id().dir + "/engine";
    std::filesystem::create_directories(dir);
    auto cert = tlsutil::NewCertificate(dir + "/cert.pem", dir + "/key.pem", "talvorine", 365);
    ASSERT_TRUE(cert) << cert.error().Text();
    myCert = *cert;
    myID = protocol::NewDeviceID(DER(myCert->leaf()));
    serverID = IDOfPEM(cloud->Id().gdisc_cert);
    // An id implies insecure, so the self-signed certificate is accepted here as long as its ID
    // matches.
    url = "https://" + cloud->Addrs().gdisc + "/?id=" + serverID.String();
  }
  // The context must be cancelled before the join, or the join would wait on a loop that has no
  // reason to end. stop is empty and task not joinable in tests that never call Serve.
  void TearDown() override {
    if (stop) stop();
    if (task.joinable()) task.join();
  }
  FinderServicePtr New(const std::string& u, GlobalOptions o = {}) {
    // Fills in only the clock; a caller's other options, such as queryDial, go through unchanged.
    if (!o.clock) o.clock = &clock;
    auto g = NewGlobal(u, myCert, std::make_shared<Lister>(), nullptr, o);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? *g : nullptr;
  }
  // The thread holds its own references to the finder and the context. Call this once per test:
  // assigning to task while it is still joinable would terminate the program.
  void Serve(FinderServicePtr f) {
    auto [c, cancel] = base::WithCancel(base::Background());
    stop = cancel;
    task = std::thread([f, c = c] { (void)f->Serve(c); });
  }
  // The next announcement the server records after `after`.
  base::Result<json> Posted(int64_t after) {
    return cloud->WaitRecord("gdisc", [after](const json& r) { return r["method"] == "POST" && r["seq"] > after; });
  }
  // Gives 0 both for an empty record list and for a failed fetch.
  int64_t LastSeq() {
    auto r = cloud->Records("gdisc");
    return r && !r->empty() ? r->back()["seq"].get<int64_t>() : 0;
  }
  void Script(const std::string& path, const json& answer) { ASSERT_TRUE(cloud->Script("gdisc", path, answer)); }

  std::unique_ptr<fc::FakeCloud> cloud;
  std::string dir, url;
  tlsconn::CertificatePtr myCert;
  DeviceID myID, serverID;
  base::ManualClock clock;
  base::CancelFunc stop;
  std::thread task;
};

TEST_F(GlobalCloud, AnnouncementStoresTheExternalAddressesUnderOurID) {
  auto g = New(url);
  EXPECT_EQ(g->Error()->Text(), "not announced");
  Serve(g);
  // The first announcement is due 5 s after the loop starts.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(5s);
  auto rec = Posted(0);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec)["device"], myID.String());
  EXPECT_EQ((*rec)["tls"], true);
  EXPECT_EQ((*rec)["body"], R"({"addresses":["quil2://endpoint.me.0","tcp://192.0.2.1:22000"]})");
  // The server records the request before the client has handled the answer. The timer armed again
  // marks the end of that step, so only then is Error() up to date.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  EXPECT_FALSE(g->Error()) << g->Error()->Text();
  // Anyone may look it up, also over the plain-HTTP port.
  auto other = New(url + "&noannounce");
  // Lookup needs no running loop: other is never served.
  auto addrs = other->Lookup(base::Background(), myID);
  ASSERT_TRUE(addrs) << addrs.error().Text();
  EXPECT_EQ(*addrs, (std::vector<std::string>{"quil2://endpoint.me.0", "tcp://192.0.2.1:22000"}));
  auto plain = New("http://" + cloud->Addrs().gdisc_plain + "/?insecure&noannounce");
  ASSERT_TRUE(plain->Lookup(base::Background(), myID));
  // An unknown device.
  auto none = other->Lookup(base::Background(), serverID);
  // serverID is a well-formed device ID that nobody announced, so the server has nothing for it.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "404 Not Found");
}

// On the manual clock the announcements fall at 5 s, at 605 s (Reannounce-After 600) and at 635 s
// (Retry-After 30).
TEST_F(GlobalCloud, ReannounceAfterAndRetryAfter) {
  Script("announce", {{"status", 204}, {"headers", {{"Reannounce-After", "600"}}}, {"once", true}});
  auto g = New(url);
  Serve(g);
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(5s);
  auto first = Posted(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  EXPECT_FALSE(g->Error());
  // Set before the clock moves, so that the announcement at 605 s meets it. As it is used once,
  // the attempt at 635 s succeeds again and clears the error.
  Script("announce", {{"status", 503}, {"headers", {{"Retry-After", "30"}}}, {"once", true}});
  clock.Advance(599s);
  EXPECT_EQ(LastSeq(), (*first)["seq"].get<int64_t>()) << "announced before 600 s";
  clock.Advance(1s);
  auto second = Posted((*first)["seq"]);
  ASSERT_TRUE(second);
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  ASSERT_TRUE(g->Error());
  EXPECT_EQ(g->Error()->Text(), "503 Service Unavailable");
  clock.Advance(30s);
  ASSERT_TRUE(Posted((*second)["seq"])) << "no new attempt after Retry-After";
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  EXPECT_FALSE(g->Error());
}

TEST_F(GlobalCloud, PinnedServerIdentity) {
  auto g = New(url + "&noannounce");
  Script("lookup", {{"status", 200}, {"body", R"({"addresses":["tcp://192.0.2.5:22000"]})"}});
  EXPECT_TRUE(g->Lookup(base::Background(), myID));
  // Another certificate, valid for the host: refused.
  ASSERT_TRUE(cloud->Settings({{"gdiscCert", "identity"}}));
  auto r = g->Lookup(base::Background(), myID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "security: incorrect device id");
  // An id over plain HTTP.
  auto plain = New("http://" + cloud->Addrs().gdisc_plain + "/?id=" + serverID.String() + "&noannounce");
  // The id implies insecure, so with noannounce the http URL passes the option checks; the refusal
  // comes only when the answer turns out not to have used TLS.
  auto p = plain->Lookup(base::Background(), myID);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "security: not TLS");
  // Without an id or "insecure", the self-signed certificate fails the
  // ordinary verification.
  ASSERT_TRUE(cloud->Settings({{"gdiscCert", "self"}}));
  auto strict = New("https://" + cloud->Addrs().gdisc + "/?noannounce");
  EXPECT_FALSE(strict->Lookup(base::Background(), myID));
}

TEST_F(GlobalCloud, FailedLookupsAndTheManagersCache) {
  auto g = New(url + "&noannounce");
  Script("lookup", {{"status", 503}, {"headers", {{"Retry-After", "120"}}}});
  auto r = g->Lookup(base::Background(), myID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "503 Service Unavailable");
  // The error itself carries the 120 s, which is how the manager below learns how long to remember
  // the failure.
  EXPECT_EQ(CacheForOf(r.error()), std::optional<base::Duration>(120s));
  Script("lookup", {{"status", 503}, {"headers", {{"Retry-After", "Tue, 15 Dec 2026 18:00:00 GMT"}}}});
  r = g->Lookup(base::Background(), myID);
  ASSERT_FALSE(r);
  // Only whole seconds are read from the header, so a date leaves the error without a cache time.
  EXPECT_FALSE(CacheForOf(r.error()));

  // Through the manager: a 503 with Retry-After 120 is not asked again for
  // 120 s; a 200 with a body that is not JSON for a minute.
  ManagerOptions mo;
  // The manager's cache and the finder share the test's clock, so Advance ages cached failures.
  mo.clock = &clock;
  mo.newGlobal = [this](const std::string& u, tlsconn::CertificatePtr, AddressListerPtr,
                        events::LoggerPtr) -> base::Result<FinderServicePtr> { return New(u); };
  auto m = NewManager(myID, nullptr, myCert, nullptr, nullptr, mo);
  config::Configuration c;
  c.Options.GlobalAnnEnabled = true;
  c.Options.RawGlobalAnnServers = {url + "&noannounce"};
  m->CommitConfiguration({}, c);
  // Counts at the server, which shows whether the manager really asked. The direct lookups above
  // are already in the records, hence the comparison with before.
  auto gets = [&] {
    auto recs = cloud->Records("gdisc");
    int n = 0;
    for (const auto& rec : *recs) n += rec["method"] == "GET";
    return n;
  };
  Script("lookup", {{"status", 503}, {"headers", {{"Retry-After", "120"}}}});
  int before = gets();
  // A failed server yields an empty list from the manager, not an error.
  EXPECT_TRUE(m->Lookup(base::Background(), myID)->empty());
  clock.Advance(119s);
  EXPECT_TRUE(m->Lookup(base::Background(), myID)->empty());
  EXPECT_EQ(gets(), before + 1);
  Script("lookup", {{"status", 200}, {"body", "this is not JSON"}});
  // 119 s + 2 s = 121 s, past the 120 s, so the next lookup asks again and meets the bad body. 59
  // s later that failure is still within its minute.
  clock.Advance(2s);
  EXPECT_TRUE(m->Lookup(base::Background(), myID)->empty());
  EXPECT_EQ(gets(), before + 2);
  clock.Advance(59s);
  EXPECT_TRUE(m->Lookup(base::Background(), myID)->empty());
  EXPECT_EQ(gets(), before + 2) << "a bad answer was not cached negatively";
}

TEST_F(GlobalCloud, AnswersAreBounded) {
  auto g = New(url + "&noannounce");
  // The body is well-formed JSON of 1048576 + 18 bytes, so the size limit, not the parser, must
  // reject it.
  Script("lookup", {{"status", 200}, {"body", "{\"addresses\":[\"" + std::string(kMaxAnswerBody, 'a') + "\"]}"}});
  auto r = g->Lookup(base::Background(), myID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "response body too large");
}

TEST_F(GlobalCloud, LookupsThroughMicrosocks) {
  if (!tt::HaveCommand("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup)";
  int port = tt::FreePort();
  tt::Process socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  std::string proxyAddr = "127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Up to 500 attempts with 20 ms between them give the proxy about 10 s to start listening.
  for (int i = 0; i < 500 && !up; ++i) {
    if (auto c = base::Dial("tcp", proxyAddr, 1s)) {
      (void)(*c)->Close();
      up = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(up) << "microsocks did not listen";
  dialer::Options o;
  // The lookup function replaces the process environment, so proxy variables set on the machine
  // running the test have no influence.
  o.proxy = dialer::ProxySelection::FromEnvironment([&](const char* n) -> std::string {
    return std::string(n) == "ALL_PROXY" ? "socks5://" + proxyAddr : "";
  });
  // With a fallback to direct connections the last lookup could succeed without the proxy, and the
  // test would prove nothing about the route.
  o.proxyFallbackOff = true;
  auto d = std::make_shared<dialer::Dialer>(std::move(o));
  GlobalOptions go;
  go.queryDial = [d](const base::ContextPtr& ctx, std::string_view n, std::string_view a) {
    return d->DialContext(ctx, n, a);
  };
  Script("lookup", {{"status", 200}, {"body", R"({"addresses":["tcp://192.0.2.5:22000"]})"}});
  auto g = New(url + "&noannounce", go);
  auto r = g->Lookup(base::Background(), myID);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"tcp://192.0.2.5:22000"});
  // The proxy carried it: with the proxy gone the lookup fails.
  socks.Kill();
  EXPECT_FALSE(g->Lookup(base::Background(), myID));
}

}  // namespace
}  // namespace talvorine::discover
