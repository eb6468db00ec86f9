// Two application instances in two processes on the fake cloud, linked by
// the real peer transport: the client A in this process, the storage B in
// the `appnode` program. A's forwarding of local API requests to B, B's
// device-token check, and connections through B with DialProxy; with root,
// B in a network namespace of its own (the lab), reaching for A what A
// cannot reach itself. 8 MiB through each proxied connection by default,
// 64 MiB with QUILLORA_LONG=1.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/api/transport.h"
#include "app/api/user.h"
#include "app/proxy.h"
#include "lib/httpclient/client.h"
#include "tests/appnode/node.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"

namespace quillora::tests::appnode {
namespace {

namespace api = app::api;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr base::Duration kBound = 20s;

std::string TempDir(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// Reduced by default; the full 64 MiB with QUILLORA_LONG=1.
size_t ProxyBytes() { return std::getenv("QUILLORA_LONG") ? (size_t{64} << 20) : (size_t{8} << 20); }

// Writes size pseudo-random bytes through c on one task while reading what
// comes back on another until as many came; the SHA-256 of both sides. The
// writer does not half-close: on a peer stream the peer's end of writing
// ends the stream both ways.
struct Echoed {
  std::string sent, got;
  size_t got_bytes = 0;
  std::string end;  // why the reading ended early, or empty
};
Echoed EchoThrough(const base::ConnPtr& c, size_t size) {
  Echoed out;
  (void)c->SetDeadline(base::RealClock().Now() + 120s);
  EVP_MD_CTX* in = EVP_MD_CTX_new();
  EVP_DigestInit_ex(in, EVP_sha256(), nullptr);
  std::thread reader([&] {
    std::vector<char> buf(256 * 1024);
    while (out.got_bytes < size) {
      auto n = c->Read(buf);
      if (!n) out.end = n.error().Text();
      if (!n || *n == 0) break;
      EVP_DigestUpdate(in, buf.data(), *n);
      out.got_bytes += *n;
    }
  });
  EVP_MD_CTX* sent = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sent, EVP_sha256(), nullptr);
  std::string chunk(1 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t done = 0; done < size; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    EVP_DigestUpdate(sent, chunk.data(), chunk.size());
    if (!base::WriteAll(*c, chunk)) break;
  }
  reader.join();
  (void)c->Close();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(sent, md, &n);
  out.sent.assign(reinterpret_cast<char*>(md), n);
  EVP_DigestFinal_ex(in, md, &n);
  out.got.assign(reinterpret_cast<char*>(md), n);
  EVP_MD_CTX_free(in);
  EVP_MD_CTX_free(sent);
  return out;
}

// What a stream gives back after "ping" within the bound: the bytes read
// before it ended, at most four.
std::string AfterPing(const base::ConnPtr& c) {
  (void)c->SetDeadline(base::RealClock().Now() + kBound);
  (void)c->Write("ping");
  std::string got;
  char buf[256];
  for (;;) {
    auto n = c->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    got.append(buf, *n);
    if (got.size() >= 4) break;
  }
  (void)c->Close();
  return got;
}

// The pair of pair.h with an HTTP client.
struct Two {
  std::unique_ptr<Pair> pair;
  Node* a = nullptr;
  NodeProcess* b = nullptr;
  httpclient::Client http{httpclient::Options{.timeout = kBound}};

  void Start() {
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair = std::move(*p);
    a = pair->a.get();
    b = pair->b.get();
  }
  std::string AUrl(const std::string& path) const { return pair->AUrl(path); }
  std::string BUrl(const std::string& path) const { return pair->BUrl(path); }
  base::Result<httpclient::Response> Get(const std::string& url, base::Headers h) const {
    return http.Do(httpclient::Request{"GET", url, std::move(h), {}});
  }
};

TEST(AppNode, ForwardingToAnotherProcess) {
  Two p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  base::Headers h;
  h.Set("SESSIONID", kPairSession);
  h.Set("Cookie", "sessionid=" + kPairSession + "; theme=dark");

  // Answered by B, which sees the device token A made and no session.
  auto r = p.Get(p.AUrl("/api/appnode/headers/?deviceId=" + kPairStorage), h);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->status, 200) << r->body << "\n" << p.b->program->Output();
  json j = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r->body;
  EXPECT_EQ(j["device"], kPairStorage);
  EXPECT_EQ(j["user"], kPairUser);
  EXPECT_NE(j["deviceToken"], "");
  EXPECT_EQ(j["requestDevice"], kPairClient);
  EXPECT_EQ(j["sessionId"], "");
  EXPECT_EQ(j["cookie"], "theme=dark");
  EXPECT_EQ(j["innerForward"], "1");
  EXPECT_NE(j["targetDevice"], "");
  // Only a transfer from a drive names a source device.
  EXPECT_EQ(j["sourceDevice"], "");

  // A big answer comes through whole; a HEAD gets the length alone.
  const size_t big = (3 << 20) + 7;
  auto got_big = p.Get(p.AUrl("/api/appnode/big/?size=" + std::to_string(big) + "&deviceId=" + kPairStorage), h);
  ASSERT_TRUE(got_big) << got_big.error().Text();
  ASSERT_EQ(got_big->body.size(), big);
  size_t wrong = 0;
  for (size_t i = 0; i < big; ++i) wrong += got_big->body[i] != PatternByte(i);
  EXPECT_EQ(wrong, 0u);
  auto head = p.http.Do(httpclient::Request{
      "HEAD", p.AUrl("/api/appnode/big/?size=1000&deviceId=" + kPairStorage), h, {}});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "1000");
  EXPECT_EQ(head->body, "");

  // Without deviceId A answers itself.
  auto self = p.Get(p.AUrl("/api/appnode/headers/"), h);
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(json::parse(self->body, nullptr, false).value("device", ""), kPairClient) << self->body;

  // The forwarding count: up to 5 on arrival is forwarded, more is refused.
  struct Case {
    std::string in;
    int status;
    std::string want;  // innerForward B saw, or the error text
  };
  for (const Case& c : std::vector<Case>{{"4", 200, "5"}, {"5", 200, "6"}, {"6", 200, "too many inner forward"},
                                         {"x", 200, "too many inner forward"}}) {
    base::Headers hc = h;
    hc.Set("INNERFORWARD", c.in);
    auto got = p.Get(p.AUrl("/api/appnode/headers/?deviceId=" + kPairStorage), hc);
    ASSERT_TRUE(got) << got.error().Text();
    json g = json::parse(got->body, nullptr, false);
    ASSERT_TRUE(g.is_object()) << got->body;
    if (g.contains("device")) {
      EXPECT_EQ(g["innerForward"], c.want) << c.in;
    } else {
      EXPECT_EQ(g.value("error", ""), c.want) << c.in << ": " << got->body;
    }
  }

  // Straight to B: a good device token is taken, a bad one refused; no
  // session, no forwarding.
  auto token = p.a->app->GetUserService()->GetDeviceToken(kPairSession, kPairStorage);
  ASSERT_TRUE(token) << token.error().Text();
  base::Headers good;
  good.Set("DEVICETOKEN", *token);
  auto ok = p.Get(p.BUrl("/api/appnode/headers/"), good);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(json::parse(ok->body, nullptr, false).value("user", ""), kPairUser) << ok->body;
  base::Headers bad;
  bad.Set("DEVICETOKEN", "bad-token");
  auto refused = p.Get(p.BUrl("/api/appnode/headers/"), bad);
  ASSERT_TRUE(refused) << refused.error().Text();
  json e = json::parse(refused->body, nullptr, false);
  EXPECT_EQ(e.value("error", ""), "deviceToken not found") << refused->body;
  EXPECT_EQ(e.value("success", 0), -403) << refused->body;
  // A device token is never forwarded.
  auto fwd_token = p.Get(p.BUrl("/api/appnode/headers/?deviceId=" + kPairClient), good);
  ASSERT_TRUE(fwd_token);
  EXPECT_FALSE(json::parse(fwd_token->body, nullptr, false).contains("device")) << fwd_token->body;
}

// B's echo server listens on B's own loopback, where B's local listener
// would take a caller for a local one: B refuses to dial there for a peer
// (the lab test below carries bytes to a target B alone reaches).
TEST(AppNode, DialProxyThroughAnotherProcess) {
  Two p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  auto ctx = base::Background();
  auto c = p.a->app->DialProxy(ctx, api::DeviceType::DeviceTypeShare, kPairStorage, kPairUser, "tcp", p.b->echo);
  if (c) {
    EXPECT_EQ(AfterPing(*c), "") << "B dialled its own loopback for a peer";
  }

  // Refused at B: its own addresses (its API port included), another user
  // than the link's, and a unix socket that is there to be reached.
  std::string sock_dir = TempDir("appnode-sock");
  auto unix_echo = EchoServer::Start("unix:" + sock_dir + "/echo.sock");
  ASSERT_TRUE(unix_echo) << unix_echo.error().Text();
  struct Case {
    std::string name, user, network, address, want;
  };
  const std::string port = p.b->echo.substr(p.b->echo.rfind(':') + 1);
  for (const Case& k : std::vector<Case>{{"own loopback", kPairUser, "tcp", p.b->echo, ""},
                                         {"localhost", kPairUser, "tcp", "localhost:" + port, ""},
                                         {"unspecified", kPairUser, "tcp", "0.0.0.0:" + port, ""},
                                         {"foreign user", "u-other", "tcp", p.b->echo, ""},
                                         {"unix target", kPairUser, "unix", sock_dir + "/echo.sock", ""},
                                         {"empty network", kPairUser, "", p.b->echo, ""}}) {
    auto s = p.a->app->GetTransport()->OpenStream(ctx, kPairUser, kPairStorage, api::DeviceType::DeviceTypeShare,
                                                  api::kAllPaths);
    ASSERT_TRUE(s) << k.name << ": " << s.error().Text();
    ASSERT_TRUE(app::WriteProxyRequest(*s, api::kVersion, k.user, k.network, k.address)) << k.name;
    EXPECT_EQ(AfterPing(*s), k.want) << k.name;
  }
  EXPECT_EQ((*unix_echo)->Accepts(), 0);
  unix_echo->reset();
  std::filesystem::remove_all(sock_dir);
}

}  // namespace
}  // namespace quillora::tests::appnode

namespace quillora::tests::appnode {
namespace {

// B in a network namespace of its own, the cloud and A in namespaces of
// theirs on the lab's public switch, and an echo server on the cloud's host
// that A's own rules keep it from reaching: B reaches it for A. B's own
// loopback is not a target a peer may name.
TEST(AppNodeLab, DialProxyReachesWhatOnlyTheOtherReaches) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("AppNodeLab.DialProxyReachesWhatOnlyTheOtherReaches");
  auto& pub = lab.AddPublicHost("cloud");
  auto& ha = lab.AddPublicHost("a");
  auto& hb = lab.AddPublicHost("b");
  // A route out, so that each device finds its outbound address.
  for (netlab::Host* h : {&pub, &ha, &hb}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
  std::string id_dir = TempDir("appnode-lab-id");
  auto id = fakecloud::MakeIdentity(id_dir + "/cloud");
  ASSERT_TRUE(id) << id.error().Text();
  auto device_dir = UseDeviceIdentity(*id);
  ASSERT_TRUE(device_dir) << device_dir.error().Text();
  std::string ip = pub.Address();
  std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .identity = *id,
       .seed = PairSeed(),
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);
  auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", cloud->Addrs().ApiUrl(), "-identity",
                             *device_dir, "-listen", "0.0.0.0:0", "-interface", "", "-echo", "127.0.0.1:0"},
                            &hb);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_NE((*b)->program->Output().find("\"peer\":\"ok\""), std::string::npos) << (*b)->program->Output();

  std::unique_ptr<Node> a;
  ha.Thread().Run([&] {
    auto n = Node::Start({.device_id = kPairClient, .server = cloud->Addrs().ApiUrl(), .listen = "0.0.0.0:0", .interface = ""});
    ASSERT_TRUE(n) << n.error().Text();
    a = std::move(*n);
    auto login = a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    ASSERT_TRUE(login) << login.error().Text();
  });
  ASSERT_TRUE(a);
  auto far_echo = pub.Thread().Run([&] { return EchoServer::Start(ip + ":0"); });
  ASSERT_TRUE(far_echo) << far_echo.error().Text();
  const std::string target = (*far_echo)->Addr();
  const std::string port = target.substr(target.rfind(':') + 1);
  ha.Iptables({"-A", "OUTPUT", "-d", ip, "-p", "tcp", "--dport", port, "-j", "REJECT"});
  // Not from A's namespace.
  auto direct = ha.Thread().Run([&] { return base::Dial("tcp", target, 2s); });
  EXPECT_FALSE(direct) << "A reaches the echo server itself";
  auto own = ha.Thread().Run([&] {
    return a->app->DialProxy(base::Background(), api::DeviceType::DeviceTypeShare, kPairStorage, kPairUser, "tcp",
                             (*b)->echo);
  });
  if (own) {
    EXPECT_EQ(AfterPing(*own), "") << "B dialled its own loopback for a peer";
  }

  auto c = ha.Thread().Run([&] {
    return a->app->DialProxy(base::Background(), api::DeviceType::DeviceTypeShare, kPairStorage, kPairUser, "tcp",
                             target);
  });
  ASSERT_TRUE(c) << c.error().Text() << "\n" << (*b)->program->Output();
  Echoed e = EchoThrough(*c, ProxyBytes());
  EXPECT_EQ(e.got_bytes, ProxyBytes()) << e.end;
  EXPECT_EQ(e.got, e.sent);
  a.reset();
  b->reset();
  pub.Thread().Run([&] { far_echo->reset(); });
  cloud->Stop();
  std::filesystem::remove_all(id_dir);
}

}  // namespace
}  // namespace quillora::tests::appnode
