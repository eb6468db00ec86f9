#include "lib/httpclient/client.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/stop.h"
#include "lib/httpserver/server.h"
#include "lib/tlsconn/testing_util.h"
#include "lib/tlsconn/tlsconn.h"
#include "tests/httpstub/httpstub.h"

namespace quillora::httpclient {
namespace {

using tests::httpstub::Reply;
using tests::httpstub::Server;

TEST(Client, GetPostHeadersAndStatus) {
  Server s([](const tests::httpstub::Request& r) {
    Reply out;
    if (r.target == "/missing") {
      out.status = 404;
      return out;
    }
    out.headers.Add("Set-Cookie", "a=1");
    out.headers.Add("Set-Cookie", "b=2");
    out.body = r.method + " " + r.target + " " + r.headers.Get("X-Test") + " " + r.body;
    return out;
  });
  Client c;
  Request req{"POST", s.URL() + "/echo", {}, "payload"};
  req.headers.Set("X-Test", "yes");
  auto r = c.Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /echo yes payload");
  EXPECT_EQ(*r->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  auto m = c.Get(s.URL() + "/missing");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
}

TEST(Client, BodyCapAndConnectFailure) {
  Server s([](const tests::httpstub::Request&) { return Reply{200, {}, std::string(10000, 'x')}; });
  Client c;
  auto r = c.Get(s.URL() + "/", 4096);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 4096u);
  auto l = base::Listen("tcp", "127.0.0.1:0");
  std::string dead = (*l)->ListenAddr().address;
  (*l)->Close();
  EXPECT_FALSE(c.Get("http://" + dead + "/"));
}

using namespace std::chrono_literals;

// "/set" sets the cookie sid=abc; every answer echoes the Cookie header the
// request carried.
Reply CookieEcho(const tests::httpstub::Request& r) {
  Reply out;
  if (r.target == "/set") out.headers.Add("Set-Cookie", "sid=abc; Path=/");
  out.body = "cookie=" + r.headers.Get("Cookie");
  return out;
}

// A jar shared by two clients carries a cookie one set to the other's
// requests; a client without the jar sends none.
TEST(Client, CookieJarSharedByClients) {
  Server s(CookieEcho);
  auto jar = std::make_shared<CookieJar>();
  Client a(Options{.cookies = jar}), b(Options{.cookies = jar}), none;
  ASSERT_TRUE(a.Get(s.URL() + "/set"));
  auto rb = b.Get(s.URL() + "/echo");
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "cookie=sid=abc");
  auto rn = none.Get(s.URL() + "/echo");
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->body, "cookie=");
}

// A client's pooled handle serves one request after another with the
// jar's cookies. Each request used to leave an unfreed list entry behind
// when its handle went back to the pool (LeakSanitizer reports it at the
// end of the test binary).
TEST(Client, PooledHandlesKeepTheJarsCookies) {
  Server s(CookieEcho);
  auto jar = std::make_shared<CookieJar>();
  Client a(Options{.cookies = jar});
  for (const char* path : {"/first", "/set"}) ASSERT_TRUE(a.Get(s.URL() + path)) << path;
  for (int i = 0; i < 3; i++) {
    auto r = a.Get(s.URL() + "/echo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "cookie=sid=abc") << "request " << i;
  }
}

// Redirects are followed within the allowed schemes; a redirect or a
// request to another scheme fails before anything is read.
TEST(Client, RedirectsAndSchemes) {
  Server s([](const tests::httpstub::Request& r) {
    Reply out;
    if (r.target == "/r") {
      out.status = 302;
      out.headers.Add("Location", "/final");
    } else if (r.target == "/to-file") {
      out.status = 302;
      out.headers.Add("Location", "file:///etc/passwd");
    } else {
      out.body = "at " + r.target;
    }
    return out;
  });
  Client c(Options{.follow_redirects = true, .protocols = "http,https"});
  auto r = c.Get(s.URL() + "/r");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "at /final");
  EXPECT_FALSE(c.Get(s.URL() + "/to-file"));
  auto f = c.Get("file:///etc/passwd");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text().find("root:"), std::string::npos);
  auto o = c.Open(Request{"GET", "file:///etc/passwd", {}, {}});
  EXPECT_FALSE(o);

  Client plain;
  auto p = plain.Get(s.URL() + "/r");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 302);
}

// HTTPS trusts exactly the store given: a server of a CA in the store is
// reached, one of another CA is not.
TEST(Client, RootsFromTheStoreGiven) {
  tlsconn::testing::Pki pki;
  ASSERT_TRUE(pki.MakeCa("ca") && pki.MakeCa("other"));
  ASSERT_TRUE(pki.MakeCert("srv", "ca", "localhost", "DNS:localhost,IP:127.0.0.1"));
  tlsconn::Config sc;
  sc.certificate = *tlsconn::LoadX509KeyPair(pki.Pem("srv"), pki.Key("srv"));
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->ListenAddr().address;
  httpserver::Server hs([](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("secure"); });
  hs.Start(tlsconn::NewListener(*l, *tlsconn::NewServerContext(sc)));

  auto trusting = tlsconn::CertPool::New();
  ASSERT_TRUE(trusting->AppendPEM(pki.Pem("ca")));
  auto other = tlsconn::CertPool::New();
  ASSERT_TRUE(other->AppendPEM(pki.Pem("other")));
  Client good(Options{.roots = trusting->store()});
  auto r = good.Get("https://" + addr + "/");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "secure");
  Client bad(Options{.roots = other->store()});
  EXPECT_FALSE(bad.Get("https://" + addr + "/"));
  (void)hs.Close();
}

// A server on loopback that answers one connection with head, then waits
// for the test before it sends tail (or never, when the test never lets it).
class SlowServer {
 public:
  SlowServer(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {
    listener_ = *base::Listen("tcp", "127.0.0.1:0");
    task_ = std::thread([this] {
      auto c = listener_->Accept();
      if (!c) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) return;
        in.append(buf, *n);
      }
      (void)(*c)->Write(head_);
      if (go_.WaitFor(10s)) (void)(*c)->Write(tail_);
      done_.WaitFor(10s);
      (void)(*c)->Close();
    });
  }
  ~SlowServer() {
    done_.Close();
    go_.Close();
    (void)listener_->Close();
    task_.join();
  }
  std::string URL() const { return "http://" + listener_->ListenAddr().address + "/"; }
  void Go() { go_.Close(); }

 private:
  std::string head_, tail_;
  base::ListenerPtr listener_;
  base::StopSignal go_, done_;
  std::thread task_;
};

// Open answers with the head while the body is still to come, and the body
// arrives as it is sent.
TEST(Client, OpenStreamsTheBody) {
  SlowServer s("HTTP/1.1 201 Created\r\nContent-Length: 10\r\nX-Part: one\r\n\r\nhello", "world");
  Client c;
  auto r = c.Open(Request{"GET", s.URL(), {}, {}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->status, 201);
  EXPECT_EQ((*r)->headers.Get("X-Part"), "one");
  char buf[16];
  auto n = (*r)->Body().Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  s.Go();
  // Reads smaller than what arrived at once keep the rest for the next.
  std::string rest;
  char small[3];
  while (true) {
    auto m = (*r)->Body().Read(small);
    ASSERT_TRUE(m) << m.error().Text();
    if (*m == 0) break;
    EXPECT_LE(*m, sizeof small);
    rest.append(small, *m);
  }
  EXPECT_EQ(rest, "world");
}

// A body that stops coming is cut at the request's time-out.
TEST(Client, TimeOutCutsAStalledBody) {
  SlowServer s("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "");
  Client c;
  Request req{"GET", s.URL(), {}, {}};
  req.timeout = 300ms;
  auto r = c.Open(req);
  ASSERT_TRUE(r) << r.error().Text();
  auto all = base::ReadAll((*r)->Body());
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(base::ErrTimeout())) << all.error().Text();
}

// A body read from a reader goes out with its length, or chunked when the
// length is unknown.
TEST(Client, RequestBodyFromAReader) {
  httpserver::Server hs([](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto b = base::ReadAll(r.Body());
    (void)w.Write(r.method + " " + std::to_string(r.content_length) + (r.chunked ? " chunked " : " ") +
                  (b ? *b : "?"));
  });
  auto l = base::Listen("tcp", "127.0.0.1:0");
  std::string url = "http://" + (*l)->ListenAddr().address + "/up";
  hs.Start(*l);
  Client c;
  std::string big(100000, 'z');
  for (int64_t len : {int64_t(100000), int64_t(-1)}) {
    Request req{"PUT", url, {}, {}};
    req.body_reader = std::make_shared<base::StringReader>(big);
    req.body_length = len;
    auto r = c.Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, len >= 0 ? "PUT 100000 " + big : "PUT -1 chunked " + big) << r->body.substr(0, 30);
  }
  (void)hs.Close();
}

// Requests one after another go on one connection, through Do and through
// Open alike (a body read to its end hands the connection on), also for a
// copy of the client; a body read from a reader takes a new connection.
TEST(Client, KeepsItsConnectionForTheNextRequest) {
  std::mutex mu;
  std::set<std::string> peers;
  httpserver::Server hs([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    {
      std::lock_guard g(mu);
      peers.insert(r.remote_addr);
    }
    (void)base::ReadAll(r.Body());
    (void)w.Write(std::string(100000, 'x'));
  });
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string url = "http://" + (*l)->ListenAddr().address + "/f";
  hs.Start(*l);
  auto seen = [&] {
    std::lock_guard g(mu);
    size_t n = peers.size();
    peers.clear();
    return n;
  };
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get(url);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body.size(), 100000u);
  }
  EXPECT_EQ(seen(), 1u) << "Do";
  for (int i = 0; i < 3; ++i) {
    auto r = c.Open(Request{"GET", url, {}, {}});
    ASSERT_TRUE(r) << r.error().Text();
    auto body = base::ReadAll((*r)->Body());
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->size(), 100000u);
  }
  EXPECT_EQ(seen(), 1u) << "Open";
  Client copy = c;
  ASSERT_TRUE(copy.Get(url));
  ASSERT_TRUE(c.Get(url));
  EXPECT_EQ(seen(), 1u) << "copy";
  for (int i = 0; i < 2; ++i) {
    Request up{"PUT", url, {}, {}};
    up.body_reader = std::make_shared<base::StringReader>("abc");
    up.body_length = 3;
    ASSERT_TRUE(c.Do(up));
  }
  EXPECT_EQ(seen(), 2u) << "body from a reader";
  (void)hs.Close();
}

TEST(Client, ConnectToSendsEveryConnectionToOneAddress) {
  Server s([](const tests::httpstub::Request& r) {
    Reply out;
    if (r.target == "/hop") {
      out.status = 302;
      out.headers.Set("Location", "http://elsewhere.invalid:9/end");
      return out;
    }
    out.body = r.headers.Get("Host") + " " + r.target;
    return out;
  });
  Options o;
  o.connect_to = s.Address();
  o.follow_redirects = true;
  Client c(o);
  // Neither name resolves: the connections go to the stub, the names stay.
  auto r = c.Get("http://edge.invalid:1/hop");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "elsewhere.invalid:9 /end");
}

TEST(Client, ParseURL) {
  auto u = ParseURL("HTTPS://[::1]:8443/a?b");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  auto f = ParseURL("file:///etc/passwd");
  EXPECT_FALSE(f);
  EXPECT_FALSE(ParseURL("/relative/only"));
  auto g = ParseURL("gopher://example.invalid/x");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->scheme, "gopher");
}

}  // namespace
}  // namespace quillora::httpclient
