/*
 * Exercises the relay client end to end against a fake relay and a fake pool server on real
 * sockets, with the clock, the dialer or the latency probe replaced where a test has to steer
 * them. The fixture makes two device certificates, and the device ids that the relay routes by are
 * derived from them. A long-running client is served on a background task, and the test first
 * waits for the relay to report the join before sending it anything. What the client does next
 * happens on other threads, so the tests poll with a deadline instead of reading counters once.
 * Runs that should fail by themselves are served on the test's own thread under a timeout.
 */
#include "talvorine/lib/relay/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <openssl/x509.h>
#include <set>
#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/dialer/dialer.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/fakecloud/enginerelay.h"

namespace talvorine::relay::client {
namespace {

using namespace std::chrono_literals;
namespace er = quillora::tests::fakecloud::enginerelay;
namespace rp = relay::protocol;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template must be a writable array; path_ takes
    // a copy before the array goes out of scope.
    char t[] = "/tmp/relayclient.XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Holds two identities: cert_ is usually the client that joins the relay, cert2_ the other device
// or a stranger. The directory with their key files lasts until the fixture is destroyed, which is
// after the relays and clients local to a test body are gone.
class RelayClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests may use both certificates
  // without checking them.
  void SetUp() override {
    auto c = tlsutil::NewCertificate(dir_.path() + "/cert.pem", dir_.path() + "/key.pem", "device", 2);
    ASSERT_TRUE(c) << c.error().Text();
    cert_ = *c;
    auto c2 = tlsutil::NewCertificate(dir_.path() + "/cert2.pem", dir_.path() + "/key2.pem", "device2", 2);
    ASSERT_TRUE(c2) << c2.error().Text();
    cert2_ = *c2;
  }
  // ASSERT macros only work in functions returning void, so a failed start is recorded with EXPECT
  // and gives null; callers must check the pointer with ASSERT_TRUE before using it.
  std::unique_ptr<er::Relay> StartRelay(er::Options o = {}) {
    auto r = er::Relay::Start(dir_.path(), std::move(o));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
  // On a parse failure the test is marked failed and goes on with a default URL, for the same
  // reason: a function with a return value cannot use ASSERT.
  static util::URL U(const std::string& s) {
    auto u = util::ParseURL(s);
    EXPECT_TRUE(u) << s;
    return u.value_or(util::URL{});
  }
  // The device id is computed from the certificate's DER form. Given a null pointer, i2d_X509
  // allocates the buffer itself and leaves freeing it to the caller, which must wait until the id
  // has been made.
  static talvorine::protocol::DeviceID IDOf(const tlsconn::CertificatePtr& c) {
    unsigned char* der = nullptr;
    int n = i2d_X509(c->leaf(), &der);
    auto id = talvorine::protocol::NewDeviceID(std::string_view(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
    return id;
  }

  TempDir dir_;
  tlsconn::CertificatePtr cert_, cert2_;
};

// Runs a client's Serve on a task; Stop ends it and gives its result.
class Running {
 public:
  // The task starts last, once the client and context it reads are in place. It stores the result
  // before closing done_, so whoever has seen done_ closed can read result_.
  explicit Running(RelayClientPtr c) : c_(std::move(c)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    t_.Go([this] {
      result_ = c_->Serve(ctx_);
      done_.Close();
    });
  }
  ~Running() { Stop(); }
  // Cancels first and then waits, since a healthy Serve would otherwise not return. The destructor
  // calls this again after an explicit Stop, so it has to stay repeatable.
  base::Status Stop() {
    cancel_();
    t_.Wait();
    return result_;
  }
  bool WaitDone(base::Duration d = 20s) { return done_.WaitFor(d); }
  // Takes no lock: read it only after WaitDone has returned true or Stop has returned, otherwise
  // it races with the task.
  base::Status Result() const { return result_; }
  const base::ContextPtr& Ctx() const { return ctx_; }

 private:
  RelayClientPtr c_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::StopSignal done_;
  base::Status result_;
  base::TaskGroup t_;
};

TEST_F(RelayClientTest, JoinsAnswersPingsAndHandsOutInvitationsWithTheRelayAddress) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto c = NewClient(U(relay->URL()), cert_, 10s);
  ASSERT_TRUE(c) << c.error().Text();
  Running run(*c);
  ASSERT_TRUE(relay->WaitJoined(1)) << ((*c)->Error() ? (*c)->Error()->Text() : "");
  ASSERT_TRUE(relay->SendTo(IDOf(cert_), rp::Ping{}));
  // SendTo does not wait for the client's answer, so the pong counter is polled for up to 20 s of
  // real time.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (relay->Pongs() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay->Pongs(), 1);

  // An unspecified address becomes the relay's own IP, 16 bytes.
  for (std::string addr : {std::string(), std::string(4, '\0'), std::string(16, '\0')}) {
    ASSERT_TRUE(relay->SendTo(IDOf(cert_), rp::SessionInvitation{std::string(32, 'f'), "k", addr, 22067, true}));
    auto inv = (*c)->Invitations().ReceiveFor(20s);
    ASSERT_TRUE(inv) << inv.error().Text();
    EXPECT_EQ(inv->Address, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16));
    EXPECT_EQ(inv->AddressString(), "127.0.0.1:22067");
    EXPECT_TRUE(inv->ServerSocket);
  }
  // A given address is kept.
  ASSERT_TRUE(relay->SendTo(IDOf(cert_), rp::SessionInvitation{"", "k", std::string("\x0a\0\0\x01", 4), 1, false}));
  auto inv = (*c)->Invitations().ReceiveFor(20s);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->AddressString(), "10.0.0.1:1");
  EXPECT_EQ((*c)->URI()->String(), relay->URL());
  auto s = run.Stop();
  // A stopped run does not count as success: Serve reports the cancellation as its error, and
  // callers can recognise it by kind.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrCanceled())) << s.error().Text();
}

TEST_F(RelayClientTest, SilenceOf120SecondsEndsTheRunPingsKeepIt) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  base::ManualClock clock;
  Environment env = DefaultEnvironment();
  env.clock = &clock;
  auto c = NewClient(U(relay->URL()), cert_, 10s, env);
  ASSERT_TRUE(c);
  Running run(*c);
  ASSERT_TRUE(relay->WaitJoined(1));
  // The client must have set its timer before the clock moves. An earlier Advance would be lost on
  // it, and the silence would be counted from a later moment than the test assumes.
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  // Three rounds of 119 s add up to 357 s, far beyond the 120 s limit, so the client can only
  // survive if a ping restarts the count. Waiting for the pong in each round ensures the ping has
  // been handled before time moves on.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(119s);
    int before = relay->Pongs();
    ASSERT_TRUE(relay->SendTo(IDOf(cert_), rp::Ping{}));
    auto until = std::chrono::steady_clock::now() + 20s;
    while (relay->Pongs() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(relay->Pongs(), before + 1);
  }
  EXPECT_FALSE(run.WaitDone(50ms)) << "pings keep the client joined";
  // With no further ping, 119 s of silence is still allowed and one more second reaches exactly
  // 120 s, which ends the run. The 50 ms waits are real time and give a client that stops too
  // early a chance to show it.
  clock.Advance(119s);
  EXPECT_FALSE(run.WaitDone(50ms));
  clock.Advance(1s);
  ASSERT_TRUE(run.WaitDone());
  ASSERT_FALSE(run.Result());
  EXPECT_EQ(run.Result().error().Text(), "timed out");
  EXPECT_EQ((*c)->Error()->Text(), "timed out");
}

// Each case sets up a relay that refuses or breaks the protocol at a certain stage, and compares
// the complete error text that Serve returns.
TEST_F(RelayClientTest, JoinRefusalsAndMisbehaviour) {
  struct Case {
    const char* name;
    er::Options opts;
    bool withID;
    std::string want;
  };
  std::vector<Case> cases;
  // With room for no clients at all, the very first join is turned away.
  cases.push_back({"full at join", er::Options{.maxClients = 0}, true, "relay full"});
  cases.push_back({"refused with a code", er::Options{.joinAnswer = rp::Message{rp::Response{3, "go away"}}}, true,
                   "incorrect response code 3: go away"});
  cases.push_back({"wrong answer", er::Options{.joinAnswer = rp::Message{rp::Pong{}}}, true,
                   "protocol error: expecting response got {}"});
  cases.push_back({"full while joined", er::Options{.afterJoin = {rp::RelayFull{}}}, true, "relay full"});
  // Code 0 means success as an answer to a join, but once joined a response has no place in the
  // exchange, so even this one ends the run. The text shows the message's fields as {code
  // message}.
  cases.push_back({"unexpected message while joined", er::Options{.afterJoin = {rp::Message{rp::Response{0, "x"}}}},
                   true, "protocol error: unexpected message {0 x}"});
  // Fails during the TLS stage, before a join request could matter: the handshake itself completes
  // but no protocol was agreed.
  cases.push_back({"no ALPN agreed", er::Options{.alpn = {}}, false, "protocol negotiation error"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = StartRelay(c.opts);
    ASSERT_TRUE(relay);
    auto cl = NewClient(U(relay->URL(c.withID)), cert_, 10s);
    ASSERT_TRUE(cl);
    // Bounds a client that wrongly stays joined. Serve would then return the context's error, and
    // the text comparison would fail instead of the test hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto s = (*cl)->Serve(ctx);
    cancel();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST_F(RelayClientTest, IdentityCheckOfTheRelay) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // The local variable shares its name with the namespace alias, yet base:: below still works,
  // because a name before :: is looked up only among namespaces, types and templates.
  std::string base = "relay://" + relay->ProtocolAddr() + "/";
  std::string other = IDOf(cert2_).String();
  struct Case {
    std::string query;
    std::string wantPrefix;  // empty: joins
  };
  const Case cases[] = {
      {"", ""},
      {"?id=" + relay->ID().String(), ""},
      {"?id=" + other, "relay id does not match. Expected " + other + " got " + relay->ID().String()},
      {"?id=not-an-id", "relay address contains invalid verification id: "},
      // A broken escape is not taken as "no id".
      {"?id=%zz", "relay address contains invalid verification id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto cl = NewClient(U(base + c.query), cert_, 10s);
    ASSERT_TRUE(cl);
    if (c.wantPrefix.empty()) {
      Running run(*cl);
      ASSERT_TRUE(relay->WaitJoined(1)) << ((*cl)->Error() ? (*cl)->Error()->Text() : "");
      (void)run.Stop();
      // The relay has to notice the departure before the next case starts. Otherwise that case's
      // WaitJoined(1) could be satisfied by the client just stopped and prove nothing.
      auto until = std::chrono::steady_clock::now() + 20s;
      while (relay->Joined() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      continue;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto s = (*cl)->Serve(ctx);
    cancel();
    ASSERT_FALSE(s);
    // Only the start is compared, as an invalid id adds the parser's own explanation after the
    // prefix.
    EXPECT_TRUE(s.error().Text().starts_with(c.wantPrefix)) << s.error().Text();
  }
}

TEST_F(RelayClientTest, SessionBetweenTwoDevicesThroughTheRelay) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // The listening side: joined, waiting for invitations.
  auto listener = NewClient(U(relay->URL()), cert_, 10s);
  ASSERT_TRUE(listener);
  Running run(*listener);
  ASSERT_TRUE(relay->WaitJoined(1));

  // The dialling side asks for a session with the listener's device.
  auto inv = GetInvitationFromRelay(base::Background(), U(relay->URL()), IDOf(cert_), cert2_, 10s);
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_FALSE(inv->ServerSocket);
  // From names the other end of the session: the caller's invitation carries the listener's id and
  // the listener's carries the caller's. ServerSocket differs likewise, true only on the
  // listener's side.
  EXPECT_EQ(inv->From, std::string(IDOf(cert_).View()));
  auto theirs = (*listener)->Invitations().ReceiveFor(20s);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->ServerSocket);
  EXPECT_EQ(theirs->From, std::string(IDOf(cert2_).View()));

  std::optional<base::Result<base::ConnPtr>> other;
  base::TaskGroup t;
  // Both ends join at the same time, so neither depends on the other having finished first. The
  // result is written by the task and may be read only after t.Wait(); the optional is there
  // because it has no value until then.
  t.Go([&] { other = JoinSession(base::Background(), *theirs); });
  auto mine = JoinSession(base::Background(), *inv);
  t.Wait();
  ASSERT_TRUE(mine) << mine.error().Text();
  ASSERT_TRUE(other && *other) << (other ? other->error().Text() : "");
  ASSERT_TRUE((*mine)->Write("over the relay"));
  char buf[14];
  // The two stars reach the connection pointer through the optional and the result, a third the
  // connection itself. The deadline turns lost bytes into a failed read rather than a hang.
  ASSERT_TRUE((**other)->SetDeadline(base::RealClock().Now() + 10s));
  ASSERT_TRUE(base::ReadFull(***other, buf));
  EXPECT_EQ(std::string_view(buf, 14), "over the relay");
  (void)(*mine)->Close();
  (void)(**other)->Close();

  // A session key nobody issued is refused.
  rp::SessionInvitation bogus = *inv;
  bogus.Key = "nobody issued this";
  auto refused = JoinSession(base::Background(), bogus);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "incorrect response code 1: no such session");
}

TEST_F(RelayClientTest, InvitationRequestErrors) {
  {
    // Success code still an error: a relay must answer with an invitation.
    auto relay = StartRelay(er::Options{.connectAnswer = rp::Message{rp::Response{0, "fine"}}});
    ASSERT_TRUE(relay);
    auto inv = GetInvitationFromRelay(base::Background(), U(relay->URL()), IDOf(cert2_), cert_, 10s);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().Text(), "incorrect response code 0: fine");
    // The error also carries its code as a typed value, so callers can tell answers apart without
    // parsing the text.
    const auto* d = inv.error().template As<incorrectResponseCode>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->code, 0);
  }
  {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    // The relay is up but the device behind cert2_ has not joined it, hence code 1.
    auto inv = GetInvitationFromRelay(base::Background(), U(relay->URL()), IDOf(cert2_), cert_, 10s);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().Text(), "incorrect response code 1: not found");
    auto bad = GetInvitationFromRelay(base::Background(), U("tcp://127.0.0.1:1"), IDOf(cert2_), cert_, 10s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "unsupported relay scheme: tcp");
  }
  // The same bad scheme is worded differently here than in the invitation request above:
  // "unsupported scheme" against "unsupported relay scheme".
  auto nc = NewClient(U("tcp://127.0.0.1:1"), cert_, 10s);
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().Text(), "unsupported scheme: tcp");
}

TEST_F(RelayClientTest, JoinSessionDialsIPv6InBrackets) {
  std::vector<std::string> dialled;
  Environment env = DefaultEnvironment();
  // Records the address and then fails, which ends JoinSession right after the dial; the test
  // needs no network and expects both calls to fail. The view is copied into a string because it
  // may not outlive the call.
  env.dial = [&](const base::ContextPtr&, std::string_view, std::string_view a) -> base::Result<base::ConnPtr> {
    dialled.emplace_back(a);
    return base::Fail("not dialled in this test");
  };
  rp::SessionInvitation inv{"", "k", std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 22067, false};
  EXPECT_FALSE(JoinSession(base::Background(), inv, env));
  // An IPv4-mapped address: c0 00 02 01 after ff ff is 192.0.2.1. It must be dialled in dotted
  // form without brackets, whereas the true IPv6 address before it needs them to separate the
  // port.
  inv.Address = std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\0\x02\x01", 16);
  EXPECT_FALSE(JoinSession(base::Background(), inv, env));
  EXPECT_EQ(dialled, (std::vector<std::string>{"[fe80::1]:22067", "192.0.2.1:22067"}));
}

TEST_F(RelayClientTest, PoolOrderFollowsLatencyBands) {
  // In bands of 50 ms, 10 and 49 fall into band 0, 50 starts band 1, and 120 and 149 share band 2.
  // The failed probe counts as an hour, which puts c far behind the others.
  std::map<std::string, base::Result<base::Duration>> lat = {
      {"relay://a:1", 120ms}, {"relay://b:1", 10ms}, {"relay://c:1", base::Fail("unreachable")},
      {"relay://d:1", 49ms},  {"relay://e:1", 50ms}, {"relay://f:1", 149ms},
  };
  Environment env = DefaultEnvironment();
  env.latency = [&](const base::ContextPtr&, const std::string& u) { return lat.at(u); };
  std::vector<std::string> addrs;
  for (auto& [k, _] : lat) addrs.push_back(k);
  // The order within a band is random, so the check is repeated, and the two-member bands are
  // compared as sets while the single ones have a fixed position.
  for (int i = 0; i < 20; ++i) {
    auto got = relayAddressesOrder(base::Background(), addrs, env);
    ASSERT_EQ(got.size(), 6u);
    // Bands: [b d] [e] [a f] [c].
    std::set<std::string> first(got.begin(), got.begin() + 2), third(got.begin() + 3, got.begin() + 5);
    EXPECT_EQ(first, (std::set<std::string>{"relay://b:1", "relay://d:1"}));
    EXPECT_EQ(got[2], "relay://e:1");
    EXPECT_EQ(third, (std::set<std::string>{"relay://a:1", "relay://f:1"}));
    EXPECT_EQ(got[5], "relay://c:1");
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(relayAddressesOrder(ctx, addrs, env).empty());
}

TEST_F(RelayClientTest, DynamicClientJoinsAListedRelayOrEndsWithoutOne) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  {
    // An error status whose body is valid JSON but lists no relays: the run has to end after a
    // single request rather than keep asking.
    auto pool = er::PoolServer::Start(500, R"({"other": 1})");
    ASSERT_TRUE(pool);
    auto c = NewClient(U((*pool)->URL()), cert_, 10s);
    ASSERT_TRUE(c);
    // Before Serve has picked a relay there is no URL to show, and the latency reads as an hour,
    // the same figure an unreachable relay gets.
    EXPECT_EQ((*c)->Latency(), 1h);
    EXPECT_FALSE((*c)->URI());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto s = (*c)->Serve(ctx);
    cancel();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "could not find a connectable relay");
    EXPECT_EQ((*pool)->Requests(), 1);
  }
  {
    // Member names in any case; a dead relay first in the list.
    int dead = 0;
    {
      // Listening on port 0 lets the system pick a free port. The listener goes away at the end of
      // the block, leaving a port number at which a dial should be refused.
      auto l = base::Listen("tcp", "127.0.0.1:0");
      ASSERT_TRUE(l);
      dead = std::stoi(base::SplitHostPort((*l)->ListenAddr().address)->second);
    }
    // The raw strings end at the first )" so the quotes around each URL belong to the JSON. The
    // second entry spells its member "URL", and the unknown member "x" must be ignored.
    std::string body = R"({"relays": [{"url": "relay://127.0.0.1:)" + std::to_string(dead) + R"("}, {"URL": ")" +
                       relay->URL() + R"("}], "x": []})";
    auto pool = er::PoolServer::Start(200, body);
    ASSERT_TRUE(pool);
    auto c = NewClient(U((*pool)->URL()), cert_, 10s);
    ASSERT_TRUE(c);
    Running run(*c);
    ASSERT_TRUE(relay->WaitJoined(1));
    // The relay can count the join before the client has published its current URL, so being
    // joined does not yet mean that URI() has a value.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!(*c)->URI() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE((*c)->URI());
    EXPECT_EQ((*c)->URI()->String(), relay->URL());
    EXPECT_TRUE((*c)->String().find(relay->URL()) != std::string::npos) << (*c)->String();
    (void)run.Stop();
  }
}

// The pool list over HTTPS is checked against the system's roots, which
// the process reads once: a list served under a certificate they do not
// know is refused; a child process of this test binary whose
// SSL_CERT_FILE names the issuer reads the same kind of list and joins
// the relay it names (the test below).
constexpr const char* kPoolChildDir = "TALVORINE_POOL_CHILD_DIR";

// The URL is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string PoolBody(const std::string& relayURL) { return R"({"relays": [{"url": ")" + relayURL + R"("}]})"; }

// A suite name of its own lets the parent select just this test with a gtest filter, while the
// fixture stays the same.
class RelayClientPoolChild : public RelayClientTest {};

TEST_F(RelayClientPoolChild, JoinsTheRelayAnHTTPSListNames) {
  const char* dir = std::getenv(kPoolChildDir);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of RelayClientTest.PoolListOverHTTPSIsChecked";
  // The parent searches the output for this line as proof that the test went past the skip above.
  std::printf("child trusting %s/ca.pem\n", dir);
  // The parent created this key pair in its own directory, signed by the ca.pem that SSL_CERT_FILE
  // points to.
  auto cert = tlsconn::LoadX509KeyPairFiles(std::string(dir) + "/pool.pem", std::string(dir) + "/pool.key");
  ASSERT_TRUE(cert) << cert.error().Text();
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto pool = er::PoolServer::Start(200, PoolBody(relay->URL()), *cert);
  ASSERT_TRUE(pool) << pool.error().Text();
  ASSERT_TRUE((*pool)->URL().starts_with("dynamic+https://"));
  auto c = NewClient(U((*pool)->URL()), cert_, 10s);
  ASSERT_TRUE(c);
  Running run(*c);
  ASSERT_TRUE(relay->WaitJoined(1)) << "the listed relay was not joined";
  EXPECT_EQ((*pool)->Requests(), 1);
  (void)run.Stop();
}

TEST_F(RelayClientTest, PoolListOverHTTPSIsChecked) {
  namespace tt = quillora::tlsconn::testing;
  if (!tt::HaveCommand("openssl")) GTEST_SKIP() << "the openssl command is not installed";
  tt::Pki pki;
  ASSERT_TRUE(pki.MakeCa("ca") && pki.MakeCert("pool", "ca", "127.0.0.1", "IP:127.0.0.1"));
  auto cert = tlsconn::LoadX509KeyPair(pki.Pem("pool"), pki.Key("pool"));
  ASSERT_TRUE(cert) << cert.error().Text();
  {
    // This process does not know the test's issuer, so the list must be refused during the TLS
    // handshake and the relay it names must see no client.
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    auto pool = er::PoolServer::Start(200, PoolBody(relay->URL()), *cert);
    ASSERT_TRUE(pool) << pool.error().Text();
    auto c = NewClient(U((*pool)->URL()), cert_, 10s);
    ASSERT_TRUE(c);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    auto s = (*c)->Serve(ctx);
    cancel();
    ASSERT_FALSE(s) << "a list under an unknown issuer was read";
    EXPECT_NE(s.error().Text().find("certificate verify failed"), std::string::npos) << s.error().Text();
    EXPECT_EQ(relay->Joined(), 0u);
  }
  // Runs the child through env, which wants its -u options first, then the assignments, then the
  // command. Removing the proxy variables keeps the child's fetch from being sent to a proxy
  // instead of the local pool server.
  std::vector<std::string> argv = {"env"};
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) argv.insert(argv.end(), {"-u", v});
  // The link is resolved here because /proc/self/exe passed on as it stands would name the env
  // program by the time it is opened.
  argv.insert(argv.end(), {"SSL_CERT_FILE=" + pki.Path("ca.pem"), std::string(kPoolChildDir) + "=" + pki.dir(),
                           std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=RelayClientPoolChild.*"});
  std::string out;
  int rc = tt::Run(argv, &out);
  // Exit code 0 is not enough, since gtest also returns it for a skipped test; the two output
  // checks rule that out.
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("child trusting"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

TEST_F(RelayClientTest, SessionThroughASocksProxy) {
  if (!quillora::tlsconn::testing::HaveCommand("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  int port = quillora::tlsconn::testing::FreePort();
  quillora::tlsconn::testing::Process proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  std::string proxyAddr = "127.0.0.1:" + std::to_string(port);
  auto until = std::chrono::steady_clock::now() + 10s;
  bool up = false;
  // The proxy is a separate process that needs a moment to start listening, so connections are
  // tried until one succeeds or 10 s have passed.
  while (!up && std::chrono::steady_clock::now() < until) {
    if (auto c = base::Dial("tcp", proxyAddr, 1s)) {
      (void)(*c)->Close();
      up = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(up) << "microsocks did not start";
  dialer::Options o;
  // The settings come from a lookup function, so the proxy is chosen without changing the
  // environment of the test process.
  o.proxy = dialer::ProxySelection::FromEnvironment([&](const char* n) {
    return std::string(n) == "ALL_PROXY" ? "socks5://" + proxyAddr : std::string();
  });
  o.proxyFallbackOff = true;  // only the proxy may carry it
  dialer::Dialer d(std::move(o));
  Environment env = DefaultEnvironment();
  // The dialer is captured by reference and must outlive the clients using env. Declaring it
  // before them ensures this, as locals are destroyed in reverse order and Running stops its task
  // first.
  env.dial = [&](const base::ContextPtr& ctx, std::string_view n, std::string_view a) {
    return d.DialContext(ctx, n, a);
  };

  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  auto listener = NewClient(U(relay->URL()), cert_, 10s, env);
  ASSERT_TRUE(listener);
  Running run(*listener);
  ASSERT_TRUE(relay->WaitJoined(1));
  auto inv = GetInvitationFromRelay(base::Background(), U(relay->URL()), IDOf(cert_), cert2_, 10s, env);
  ASSERT_TRUE(inv) << inv.error().Text();
  auto theirs = (*listener)->Invitations().ReceiveFor(20s);
  ASSERT_TRUE(theirs);
  std::optional<base::Result<base::ConnPtr>> other;
  base::TaskGroup t;
  t.Go([&] { other = JoinSession(base::Background(), *theirs, env); });
  auto mine = JoinSession(base::Background(), *inv, env);
  t.Wait();
  ASSERT_TRUE(mine) << mine.error().Text();
  ASSERT_TRUE(other && *other);
  // The relay dialer sets its socket options on the proxied stream: they
  // reach the socket to the proxy.
  EXPECT_NE(dynamic_cast<dialer::dialerConn*>(mine->get()), nullptr);
  auto s = dialer::SetTCPOptions(**mine);
  EXPECT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*mine)->Write("via socks"));
  char buf[9];
  ASSERT_TRUE((**other)->SetDeadline(base::RealClock().Now() + 10s));
  ASSERT_TRUE(base::ReadFull(***other, buf));
  EXPECT_EQ(std::string_view(buf, 9), "via socks");
  (void)(*mine)->Close();
  (void)(**other)->Close();
}

// Needs no relay or certificates, hence no fixture. Member names match in any case, unknown
// members are ignored, and a missing or null list is empty. An entry without a URL is kept as an
// empty string, while a value of the wrong type fails the whole list.
TEST(RelayPoolList, Decoding) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"Relays":[{"URL":"relay://a:1"},{"url":"relay://b:2","extra":1}]})", {"relay://a:1", "relay://b:2"}, true},
      {R"({})", {}, true},
      {R"({"relays":null})", {}, true},
      {R"({"relays":[{}]})", {""}, true},
      {R"([1,2])", {}, false},
      {R"({"relays":"x"})", {}, false},
      {R"({"relays":[{"url":5}]})", {}, false},
      {"not json", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parseDynamicAnnouncement(c.body);
    // Compares success itself first; the expected list only means something for the cases that
    // decode.
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace talvorine::relay::client
