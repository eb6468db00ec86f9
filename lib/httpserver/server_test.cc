#include "lib/httpserver/server.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "lib/base/budgetsettings.h"
#include "lib/base/conn.h"
#include "lib/httpserver/filebody.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/wire.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::httpserver {
namespace {

using namespace std::chrono_literals;
using tlsconn::testing::Process;

// A server on a loopback port with the router as its handler.
struct Running {
  Router router;
  std::unique_ptr<Server> server;
  std::string addr;
  void Start(ServerOptions opts = {}, ConnOptions conn = {}) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->ListenAddr().address;
    server = std::make_unique<Server>(router.AsHandler(), opts);
    server->Start(*l, std::move(conn));
  }
  std::string Url(const std::string& path) const { return "http://" + addr + path; }
  ~Running() {
    if (server) server->Close();
  }
};

base::ConnPtr Connect(const std::string& addr) {
  auto c = base::Dial("tcp", addr, 10s);
  EXPECT_TRUE(c.has_value());
  (void)(*c)->SetDeadline(base::RealClock().Now() + 20s);
  return *c;
}

// Sends raw bytes and reads until the server closes or `until` is seen.
std::string Exchange(const std::string& addr, const std::string& bytes, std::string_view until = {}) {
  auto c = Connect(addr);
  EXPECT_TRUE(c->Write(bytes).has_value());
  std::string got;
  char buf[4096];
  while (until.empty() || got.find(until) == std::string::npos) {
    auto n = c->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  c->Close();
  return got;
}

// One row of a table of bodies served on a kept-alive connection: the
// request's method and path, the length the handler declares ("-": none,
// so chunked), and what a GET must bring, or that its body is cut short.
struct BodyCase {
  std::string method, path, length;
  std::string want;          // the whole body of a GET
  bool short_body = false;   // the body ends early, and the connection with it
};

// Sends every row's request at once on one connection, then reads the
// answers in order: each is a 200; a HEAD answer carries the declared
// length and no body; a short body ends the connection, and so the table;
// any other body is exactly `want`, chunked when no length was declared.
void CheckPipelinedBodies(const std::string& addr, const std::vector<BodyCase>& cases) {
  std::string reqs;
  for (const BodyCase& c : cases) reqs += fmt::format("{} {} HTTP/1.1\r\nHost: a\r\n\r\n", c.method, c.path);
  auto conn = Connect(addr);
  ASSERT_TRUE(conn->Write(reqs).has_value());
  MessageReader rd(conn);
  for (const BodyCase& c : cases) {
    const std::string what = c.method + " " + c.path;
    auto resp = rd.ReadResponse(c.method);
    ASSERT_TRUE(resp.has_value()) << what << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200) << what;
    auto body = base::ReadAll(*resp->body);
    if (c.method == "HEAD") {
      EXPECT_EQ(resp->header.Get("Content-Length"), c.length) << what;
      EXPECT_EQ(body.value_or("x"), "") << what;
      continue;
    }
    if (c.short_body) {
      ASSERT_FALSE(body.has_value()) << what;
      EXPECT_FALSE(rd.ReadResponse().has_value()) << what;
      return;
    }
    ASSERT_TRUE(body.has_value()) << what << ": " << body.error().Text();
    EXPECT_EQ(resp->chunked, c.length == "-") << what;
    ASSERT_EQ(body->size(), c.want.size()) << what;
    EXPECT_TRUE(*body == c.want) << what;
  }
}

std::string Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = tlsconn::testing::Run(argv, &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

std::string Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tlsconn::testing::HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
  }
};

void EchoRoutes(Router& router) {
  auto echo = [](ResponseWriter& w, Request& r, const Params& ps) {
    auto body = base::ReadAll(r.Body());
    std::string q;
    for (const auto& [k, vs] : r.Query()) {
      for (const auto& v : vs) q += k + "=" + v + ";";
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.method + " id=" + std::string(ps.ByName("id")) + " rest=" + std::string(ps.ByName("rest")) +
                  " q=" + q + " body=" + (body ? *body : "ERR"));
  };
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) router.Handle(m, "/item/:id/*rest", echo);
}

TEST_F(CurlTest, MethodsAndParameters) {
  Running s;
  EchoRoutes(s.router);
  s.Start();
  struct Case {
    std::vector<std::string> args;
    std::string path, want;
  } cases[] = {
      {{}, "/item/7/a/b?x=1&y=two%20words&x=3", "GET id=7 rest=/a/b q=x=1;x=3;y=two words; body="},
      {{"-X", "POST", "--data-binary", "payload"}, "/item/8/", "POST id=8 rest=/ q= body=payload"},
      {{"-X", "PUT", "--data-binary", "put body"}, "/item/9/x", "PUT id=9 rest=/x q= body=put body"},
      {{"-X", "DELETE"}, "/item/%E4%B8%AD/f%20g", "DELETE id=\xE4\xB8\xAD rest=/f g q= body="},
      {{"-X", "PATCH", "--data-binary", "p"}, "/item/1/z?k=", "PATCH id=1 rest=/z q=k=; body=p"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(s.Url(c.path));
    EXPECT_EQ(Curl(args), c.want);
  }
}

TEST_F(CurlTest, HeadAnswersLikeGetWithoutBody) {
  Running s;
  RouterGet(s.router, "/doc", [](ResponseWriter& w, Request&, const Params&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(std::string(1000, 'd'));
  });
  s.Start();
  std::string head = Curl({"-I", s.Url("/doc")});
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  EXPECT_NE(head.find("Content-Length: 1000"), std::string::npos) << head;
  // On one connection a HEAD reply carries no body, so the next reply parses.
  std::string got = Exchange(s.addr,
                             "HEAD /doc HTTP/1.1\r\nHost: a\r\n\r\nGET /doc HTTP/1.1\r\nHost: a\r\nConnection: "
                             "close\r\n\r\n");
  size_t second = got.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_TRUE(got.substr(0, second).ends_with("\r\n\r\n")) << got;
  EXPECT_TRUE(got.ends_with(std::string(1000, 'd')));
}

TEST_F(CurlTest, ChunkedBodiesBothWays) {
  Running s;
  s.router.POST("/sum", [](ResponseWriter& w, Request& r, const Params&) {
    auto body = base::ReadAll(r.Body());
    (void)w.Write(fmt::format("{} {} {}", r.chunked ? "chunked" : "plain", body ? body->size() : 0,
                              body ? Hex(*body) : "ERR"));
  });
  s.router.GET("/stream", [](ResponseWriter& w, Request&, const Params&) {
    for (int i = 0; i < 5; ++i) {
      (void)w.Write(std::string(10000, static_cast<char>('a' + i)));
      (void)w.Flush();
    }
  });
  s.Start();
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('A' + i % 26));
  tlsconn::testing::Pki tmp;
  std::ofstream(tmp.Path("body")) << data;
  std::string got = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + tmp.Path("body"), s.Url("/sum")});
  EXPECT_EQ(got, "chunked 300000 " + Hex(data));
  std::string streamed = Curl({"-D", tmp.Path("headers"), s.Url("/stream")});
  EXPECT_EQ(streamed.size(), 50000u);
  EXPECT_EQ(streamed.substr(40000), std::string(10000, 'e'));
  EXPECT_NE(tlsconn::testing::ReadText(tmp.Path("headers")).find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST_F(CurlTest, HundredRequestsOnOneKeptAliveConnection) {
  std::mutex mu;
  std::set<std::string> peers;  // guarded by mu
  Running s;
  s.router.GET("/n/:i", [&](ResponseWriter& w, Request& r, const Params& ps) {
    {
      std::lock_guard lk(mu);
      peers.insert(r.remote_addr);
    }
    (void)w.Write(std::string(ps.ByName("i")) + ",");
  });
  s.Start();
  std::vector<std::string> args;
  std::string want;
  for (int i = 0; i < 100; ++i) {
    args.push_back(s.Url("/n/" + std::to_string(i)));
    want += std::to_string(i) + ",";
  }
  EXPECT_EQ(Curl(args), want);
  std::lock_guard lk(mu);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(ServerTest, HundredPipelinedRequestsAnsweredInOrder) {
  Running s;
  s.router.POST("/p/:i", [](ResponseWriter& w, Request& r, const Params& ps) {
    auto body = base::ReadAll(r.Body());
    (void)w.Write(std::string(ps.ByName("i")) + ":" + (body ? *body : "ERR"));
  });
  s.Start();
  std::string reqs;
  for (int i = 0; i < 100; ++i) {
    std::string body(i, 'x');
    reqs += fmt::format("POST /p/{} HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n{}\r\n{}", i, body.size(),
                        i == 99 ? "Connection: close\r\n" : "", body);
  }
  auto c = Connect(s.addr);
  ASSERT_TRUE(c->Write(reqs).has_value());
  MessageReader rd(c);
  for (int i = 0; i < 100; ++i) {
    auto resp = rd.ReadResponse("POST");
    ASSERT_TRUE(resp.has_value()) << i << ": " << resp.error().Text();
    auto body = base::ReadAll(*resp->body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, std::to_string(i) + ":" + std::string(i, 'x'));
  }
  EXPECT_FALSE(rd.ReadResponse().has_value());  // closed after the last
}

// A body taken from an open file goes out as the bytes Write would have
// sent, around what the handler writes itself, on a kept-alive connection;
// a body without a length is refused before a byte (the handler writes it
// instead), and a file that ends early ends the connection.
TEST(ServerTest, FileBodiesGoOutAsWritten) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  char name[] = "/tmp/qhttp-filebody-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  Running s;
  // "/f/:off/:n/:length": "pre", n file bytes from off, "post", under a
  // declared length (none when "-").
  s.router.GET("/f/:off/:n/:length", [fd, &data](ResponseWriter& w, Request&, const Params& ps) {
    const int64_t off = std::stoll(std::string(ps.ByName("off"))), n = std::stoll(std::string(ps.ByName("n")));
    if (ps.ByName("length") != "-") w.Header().Set("Content-Length", std::string(ps.ByName("length")));
    auto* fw = dynamic_cast<FileBodyWriter*>(&w);
    ASSERT_NE(fw, nullptr);
    (void)w.Write("pre");
    if (auto s = fw->WriteFile(fd, off, n); !s) {
      if (s.error() != base::ErrNotSupported()) return;
      EXPECT_EQ(ps.ByName("length"), "-");
      EXPECT_EQ(w.Written(), 3u);
      (void)w.Write(data.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    }
    (void)w.Write("post");
  });
  s.router.HEAD("/f/:off/:n/:length", [fd](ResponseWriter& w, Request&, const Params& ps) {
    w.Header().Set("Content-Length", std::string(ps.ByName("length")));
    auto* fw = dynamic_cast<FileBodyWriter*>(&w);
    ASSERT_NE(fw, nullptr);
    EXPECT_TRUE(fw->WriteFile(fd, 0, std::stoll(std::string(ps.ByName("n")))));
    EXPECT_FALSE(fw->WriteFile(fd, 0, 1));  // past the declared length
  });
  s.Start();

  struct Case {
    std::string method;
    int64_t off, n;
    std::string length;
  };
  const int64_t size = static_cast<int64_t>(data.size());
  const Case cases[] = {
      {"GET", 0, size, std::to_string(size + 7)},
      {"GET", 1000, 300000, "300007"},
      {"HEAD", 0, 5000, "5000"},
      {"GET", size - 20000, 20000, "20007"},
      {"GET", 5, 70000, "-"},  // chunked
      {"GET", 0, 0, "7"},
      {"GET", size - 100, 200, "207"},  // the file ends 100 bytes early
  };
  std::vector<BodyCase> rows;
  for (const Case& c : cases) {
    const int64_t have = std::min(c.n, size - c.off);
    // Short: the bytes the file had, then the end of the connection.
    rows.push_back({c.method, fmt::format("/f/{}/{}/{}", c.off, c.n, c.length), c.length,
                    "pre" + data.substr(c.off, have) + "post", have < c.n});
  }
  CheckPipelinedBodies(s.addr, rows);
}

// Body bytes taken from another socket go out as written, between what the
// handler writes itself, on a kept-alive connection; a body without a
// length is refused before a byte (the handler copies instead), HEAD reads
// nothing from the source, and a source that ends early ends the
// connection.
TEST(ServerTest, SocketBodiesGoOutAsWritten) {
  std::string data((1 << 20) + 77, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  Running s;
  // "/s/:n/:have/:length": "pre", "first-" and n bytes of a socket that
  // carries only the first `have` of them, "post", under a declared length
  // (none when "-").
  auto serve = [&data](ResponseWriter& w, Request& r, const Params& ps) {
    const size_t n = std::stoul(std::string(ps.ByName("n"))), have = std::stoul(std::string(ps.ByName("have")));
    if (ps.ByName("length") != "-") w.Header().Set("Content-Length", std::string(ps.ByName("length")));
    auto* cw = dynamic_cast<ConnBodyWriter*>(&w);
    ASSERT_NE(cw, nullptr);
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto src = base::Dial("tcp", (*l)->ListenAddr().address, 10s);
    ASSERT_TRUE(src.has_value());
    auto far = (*l)->Accept();
    ASSERT_TRUE(far.has_value());
    (void)(*src)->SetDeadline(base::RealClock().Now() + 20s);
    std::thread feeder([&, c = *far] {
      if (r.method != "HEAD") (void)base::WriteAll(*c, std::string_view(data).substr(0, have));
      c->Close();
    });
    (void)w.Write("pre");
    if (auto st = cw->WriteFromConn("first-", **src, n); !st && st.error().Is(base::ErrNotSupported())) {
      EXPECT_EQ(ps.ByName("length"), "-");
      EXPECT_EQ(w.Written(), 3u);
      (void)w.Write("first-");
      auto rest = base::ReadAll(**src);
      ASSERT_TRUE(rest.has_value());
      (void)w.Write(*rest);
    }
    (void)w.Write("post");
    feeder.join();
    (*src)->Close();
  };
  s.router.GET("/s/:n/:have/:length", serve);
  s.router.HEAD("/s/:n/:have/:length", serve);
  s.Start();

  struct Case {
    std::string method;
    size_t n, have;
    std::string length;
  };
  const size_t size = data.size();
  const Case cases[] = {
      {"GET", size, size, std::to_string(size + 13)},
      {"HEAD", size, size, std::to_string(size + 13)},
      {"GET", 5000, 5000, "-"},  // chunked
      {"GET", 0, 0, "13"},
      {"GET", 300000, 1000, "300013"},  // the source ends early
  };
  std::vector<BodyCase> rows;
  for (const Case& c : cases) {
    // Short: the bytes the source had, then the end of the connection.
    rows.push_back({c.method, fmt::format("/s/{}/{}/{}", c.n, c.have, c.length), c.length,
                    "prefirst-" + data.substr(0, c.n) + "post", c.have < c.n});
  }
  CheckPipelinedBodies(s.addr, rows);
}

TEST(ServerTest, HijackReadsThePipelinedBytesFirst) {
  Running s;
  std::promise<std::string> seen;
  s.router.GET("/take", [&](ResponseWriter& w, Request&, const Params&) {
    auto c = w.Hijack();
    ASSERT_TRUE(c.has_value());
    std::string got(15, '\0');
    (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
    ASSERT_TRUE(base::ReadFull(**c, got).has_value());
    (void)(*c)->Write("raw:" + got);
    seen.set_value(got);
    (*c)->Close();
    EXPECT_FALSE(w.Write("late").has_value());
  });
  s.Start();
  std::string got = Exchange(s.addr, "GET /take HTTP/1.1\r\nHost: a\r\n\r\nPIPELINED-BYTES");
  EXPECT_EQ(got, "raw:PIPELINED-BYTES");
  EXPECT_EQ(seen.get_future().get(), "PIPELINED-BYTES");
  EXPECT_EQ(s.server->ActiveConns(), 0u);  // closing the taken connection leaves the set
}

TEST(ServerTest, RouterMisses) {
  Running s;
  s.router.GET("/dir/", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("dir"); });
  s.router.POST("/file", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("file"); });
  s.router.PUT("/file", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("file"); });
  s.router.GET("/a/b", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ab"); });
  s.Start();
  struct Case {
    std::string request, status, header;
  } cases[] = {
      {"GET /dir?x=1", "301", "Location: /dir/?x=1"},
      {"POST /file/", "308", "Location: /file"},
      {"GET //a/./c/../b", "301", "Location: /a/b"},
      {"GET /file", "405", "Allow: POST, PUT, OPTIONS"},
      {"OPTIONS /file", "200", "Allow: POST, PUT, OPTIONS"},
      {"GET /nothing", "404", "Content-Type: text/plain; charset=utf-8"},
      {"GET /a/b", "200", "Content-Length: 2"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(s.addr, c.request + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.request << "\n" << got;
    EXPECT_NE(got.find(c.header + "\r\n"), std::string::npos) << c.request << "\n" << got;
  }
}

// With redirect_fixed_case a path that differs only in letter case (also
// uncleaned, or without its trailing slash) is sent to the route's spelling;
// parameters keep the request's spelling. Off by default.
TEST(ServerTest, RouterCaseRedirects) {
  Running s;
  s.router.redirect_fixed_case = true;
  auto ok = [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); };
  s.router.POST("/api/echo/ping/", ok);
  s.router.GET("/user/:name/Files", ok);
  s.router.GET("/src/*path", ok);
  s.Start();
  struct Case {
    std::string request, status, header;
  } cases[] = {
      {"POST /API/Echo/Ping/", "308", "Location: /api/echo/ping/"},
      {"POST /api/ECHO/ping", "308", "Location: /api/echo/ping/"},
      {"POST //Api/./echo/x/../ping", "308", "Location: /api/echo/ping/"},
      {"GET /USER/Ann/files", "301", "Location: /user/Ann/Files"},
      {"GET /SRC/A/b", "301", "Location: /src/A/b"},
      {"GET /user//files", "404", "Content-Type: text/plain; charset=utf-8"},
      {"GET /API/echo/ping/", "404", "Content-Type: text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(s.addr, c.request + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.request << "\n" << got;
    EXPECT_NE(got.find(c.header + "\r\n"), std::string::npos) << c.request << "\n" << got;
  }
}

TEST(ServerTest, LimitsAndMalformedRequests) {
  Running s;
  ServerOptions opts;
  opts.limits.max_header_bytes = 2048;
  opts.limits.max_body_bytes = 1000;
  std::atomic<int> body_code{0};
  s.router.POST("/up", [&](ResponseWriter& w, Request& r, const Params&) {
    auto b = base::ReadAll(r.Body());
    body_code = b ? 0 : ReadErrorCode(b.error());
    Error(w, "refused", body_code.load());
  });
  s.Start(opts);
  struct Case {
    std::string name, bytes, status;
  } cases[] = {
      {"header over the limit", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(3000, 'x') + "\r\n\r\n", "431"},
      {"declared body over the limit", "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n", "413"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "400"},
      {"no host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"bad chunk size", "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "400"},
      {"both length and chunked", "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(s.addr, c.bytes);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << "\n" << got;
  }
  // A chunked body that grows past the limit fails the handler's read.
  std::string big(1500, 'b');
  std::string got = Exchange(s.addr, "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5dc\r\n" + big +
                                         "\r\n0\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_EQ(body_code.load(), 413);
}

// A client that sends no request (or no next request) is dropped.
TEST(ServerTest, SilentClientsAreDropped) {
  Running s;
  s.router.GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
  ServerOptions opts;
  opts.read_header_timeout = 100ms;
  opts.idle_timeout = 100ms;
  s.Start(opts);
  for (bool first_request : {false, true}) {
    auto c = Connect(s.addr);
    if (first_request) {
      ASSERT_TRUE(c->Write("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
      MessageReader rd(c);
      ASSERT_TRUE(rd.ReadResponse().has_value());
    }
    char buf[64];
    auto n = c->Read(buf);  // the connection's own deadline is 20 s
    EXPECT_TRUE(n.has_value() && *n == 0) << (n ? "data" : n.error().Text());
    c->Close();
  }
}

// A field past the 64 KiB the field store holds used to throw out of the
// reader and end the process. Every such request is answered 431 and the
// server goes on serving.
TEST(ServerTest, OversizedFieldsAnswer431AndTheServerStays) {
  Running s;
  s.router.GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
  s.router.POST("/up", [](ResponseWriter& w, Request& r, const Params&) {
    auto b = base::ReadAll(r.Body());
    if (!b) {
      Error(w, "refused", ReadErrorCode(b.error()));
      return;
    }
    (void)w.Write("read");
  });
  s.Start();  // the default limits: a header block of 1 MiB
  const std::string big(70 << 10, 'v');
  struct Case {
    std::string name, bytes, status;
  } cases[] = {
      {"value of 70 KiB", "GET /ok HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", "431"},
      {"name of 70 KiB", "GET /ok HTTP/1.1\r\nHost: a\r\n" + big + ": 1\r\n\r\n", "431"},
      {"field of nearly 1 MiB",
       "GET /ok HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1 << 20) - 100, 'v') + "\r\n\r\n", "431"},
      {"trailer of 70 KiB",
       "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n",
       "431"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(s.addr, c.bytes);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << "\n" << got.substr(0, 200);
    EXPECT_EQ(Exchange(s.addr, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").substr(0, 12),
              "HTTP/1.1 200")
        << "after " << c.name;
  }
}

// Each listener serves a bounded number of connections at once: one past
// it is answered 503, and the places come back as connections end.
TEST(ServerTest, ConnectionsPastTheListenersBudgetGet503) {
  Running s;
  s.router.GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
  ServerOptions opts;
  opts.max_conns = 2;
  s.Start(opts);
  auto a = Connect(s.addr), b = Connect(s.addr);
  ASSERT_TRUE(a->Write("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(b->Write("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (auto* c : {&a, &b}) {
    MessageReader rd(*c);
    ASSERT_TRUE(rd.ReadResponse().has_value());
  }
  EXPECT_TRUE(Exchange(s.addr, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n").starts_with("HTTP/1.1 503")) << "third";
  a->Close();
  b->Close();
  std::string got;
  for (int i = 0; i < 400 && !got.starts_with("HTTP/1.1 200"); ++i) {
    std::this_thread::sleep_for(10ms);
    got = Exchange(s.addr, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

// The header deadline counts the whole header: a client that trickles it a
// byte at a time is cut when it passes, and a server whose owner set no
// deadlines still has them.
TEST(ServerTest, HeaderDeadlineCountsTheWholeHeader) {
  ServerOptions defaults;
  EXPECT_EQ(defaults.read_header_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults.idle_timeout, std::chrono::seconds(60));
  Running s;
  s.router.GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  s.Start(opts);
  auto c = Connect(s.addr);
  std::string req = "GET /ok HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : req) {
    if (!c->Write(std::string_view(&ch, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() - start > 3s) break;
  }
  if (!cut) {
    char buf[64];
    auto n = c->Read(buf);
    cut = !n || *n == 0;
  }
  EXPECT_TRUE(cut) << "a header trickled over 4 s was still being read";
}

// A program's budget record (read from its environment at start) is what a
// server built afterwards keeps to, whether its owner left the options as
// made or zeroed them: a silent client is dropped at the record's header
// deadline and one connection past its listener budget is answered 503.
TEST(ServerTest, TheBudgetRecordSetsTheDefaults) {
  const base::BudgetSettings before = base::Budgets();
  base::BudgetSettings b;
  b.read_header_timeout = 200ms;
  b.idle_timeout = 200ms;
  b.listener_conns = 1;
  base::SetBudgets(b);
  ServerOptions made_after;
  ServerOptions zeroed;
  zeroed.read_header_timeout = {};
  zeroed.idle_timeout = {};
  zeroed.max_conns = 0;
  base::SetBudgets(before);  // what a server keeps is what it read
  for (const auto& [name, opts] : {std::pair{"made after", made_after}, std::pair{"zeroed", zeroed}}) {
    if (std::string_view(name) == "zeroed") base::SetBudgets(b);
    Running s;
    s.router.GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
    s.Start(opts);
    base::SetBudgets(before);
    // Two silent clients: one is served until the header deadline drops
    // it, the other is past the budget of one.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> got;
    for (auto& c : {Connect(s.addr), Connect(s.addr)}) {
      std::string all;
      char buf[256];
      for (;;) {
        auto n = c->Read(buf);  // the connection's own deadline is 20 s
        if (!n || *n == 0) break;
        all.append(buf, *n);
      }
      got.push_back(all.substr(0, 12));
      c->Close();
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"", "HTTP/1.1 503"})) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << name << ": dropped at the 10-s default, not 200 ms";
  }
}

// 1,000 half-sent requests on a server with its default limits: each holds
// a task only until the header deadline, and a well-behaved client is
// served meanwhile.
TEST(ServerTest, HalfSentRequestsDoNotStopTheServer) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2200) GTEST_SKIP() << "needs 2,200 open files, the limit is " << rl.rlim_cur;
  Running s;
  s.router.GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
  s.Start();
  std::vector<base::ConnPtr> half;
  for (int i = 0; i < 1000; ++i) {
    auto c = Connect(s.addr);
    ASSERT_TRUE(c->Write("GET /ok HTTP/1.1\r\nHost: a\r\nX-Never: ends"));
    half.push_back(c);
  }
  EXPECT_TRUE(Exchange(s.addr, "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  // The header deadline (10 s) ends them all.
  for (auto& c : half) {
    char buf[64];
    auto n = c->Read(buf);  // the connection's own deadline is 20 s
    EXPECT_TRUE(n.has_value() && *n == 0) << (n ? "data" : n.error().Text());
    c->Close();
  }
  for (int i = 0; i < 500 && s.server->ActiveConns() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->ActiveConns(), 0u);
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Running s;
  s.router.POST("/up", [](ResponseWriter& w, Request& r, const Params&) {
    auto b = base::ReadAll(r.Body());
    (void)w.Write(b ? *b : "ERR");
  });
  s.Start();
  auto c = Connect(s.addr);
  ASSERT_TRUE(c->Write("POST /up HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string got(25, '\0');
  ASSERT_TRUE(base::ReadFull(*c, got).has_value());
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Write("data"));
  MessageReader rd(c);
  auto resp = rd.ReadResponse("POST");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*base::ReadAll(*resp->body), "data");
}

// A stream handed over by another component: the caller's values and the
// public-access flag reach the handler; request and reply go through the
// stream forms.
TEST(ServerTest, ServeConnCarriesTheCallersContext) {
  Router router;
  router.GET("/ctx", [](ResponseWriter& w, Request& r, const Params&) {
    r.values.Set("ADDED", std::string("by handler"));
    (void)w.Write(fmt::format("public={} target={} added={} canceled={} origin={}", r.public_access,
                              r.values.Text("TARGETDEVICE"), r.values.Text("ADDED"), r.ctx->Err().has_value(),
                              base::OriginName(base::OriginOf(r.ctx).kind)));
  });
  Server server(router.AsHandler());
  auto [a, b] = base::ConnPair();
  for (bool pub : {false, true}) {
    ConnOptions opts;
    opts.public_access = pub;
    opts.values.Set("TARGETDEVICE", std::string("dev-1"));
    // The origin is asked of the connection once and set under every
    // request; a request value of the same name changes nothing.
    opts.origin = [pub](const base::Conn&) {
      return base::Origin{pub ? base::OriginKind::kLan : base::OriginKind::kPeer, {}, {}};
    };
    opts.values.Set("quillora.origin", base::Origin{base::OriginKind::kLocal, {}, {}});
    auto [sa, sb] = base::ConnPair();
    std::thread t([&, sb = sb, opts] { (void)server.ServeConn(sb, opts); });
    Request req;
    req.method = "GET";
    req.path = "/ctx";
    req.host = "peer";
    ASSERT_TRUE(WriteRequest(*sa, req).has_value());
    MessageReader rd(sa);
    auto resp = rd.ReadResponse();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(*base::ReadAll(*resp->body),
              fmt::format("public={} target=dev-1 added=by handler canceled=false origin={}", pub,
                          pub ? "lan" : "peer"));
    sa->Close();
    t.join();
  }
  a->Close();
  b->Close();
}

TEST(ServerTest, CloseWithClientsConnectedJoinsEveryTask) {
  auto router = std::make_unique<Router>();
  std::atomic<int> entered{0};
  router->POST("/slow", [&](ResponseWriter& w, Request& r, const Params&) {
    ++entered;
    auto b = base::ReadAll(r.Body());  // the client never sends it all
    (void)w.Write(b ? "done" : "cut");
  });
  router->GET("/take", [&](ResponseWriter& w, Request&, const Params&) {
    auto c = w.Hijack();
    ASSERT_TRUE(c.has_value());
    ++entered;
    char buf[16];
    (void)(*c)->Read(buf);  // waits until the server closes it
    (*c)->Close();
  });
  router->GET("/ok", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("ok"); });
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->ListenAddr().address;
  auto server = std::make_unique<Server>(router->AsHandler());
  server->Start(*l);
  std::vector<base::ConnPtr> clients;
  for (int i = 0; i < 5; ++i) {  // idle kept-alive connections
    auto c = Connect(addr);
    ASSERT_TRUE(c->Write("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
    MessageReader rd(c);
    ASSERT_TRUE(rd.ReadResponse().has_value());
    clients.push_back(c);
  }
  auto slow = Connect(addr);
  ASSERT_TRUE(slow->Write("POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc"));
  auto taken = Connect(addr);
  ASSERT_TRUE(taken->Write("GET /take HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 2000 && entered.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered.load(), 2);
  EXPECT_EQ(server->ActiveConns(), 7u);
  auto closed = std::async(std::launch::async, [&] { return server->Close(); });
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << "Close did not join the connection tasks";
  EXPECT_EQ(server->ActiveConns(), 0u);
  for (auto& c : clients) {
    char buf[8];
    auto n = c->Read(buf);
    EXPECT_TRUE(!n || *n == 0);
  }
  EXPECT_FALSE(server->Serve(*base::Listen("tcp", "127.0.0.1:0")).has_value());
  EXPECT_TRUE(server->Close().has_value());  // twice
}

}  // namespace
}  // namespace quillora::httpserver
