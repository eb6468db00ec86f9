#include "lib/httpserver/server.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/conn.h"
#include "lib/httpserver/router.h"

namespace quillora::httpserver {
namespace {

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
  ~Running() {
    if (server) server->Close();
  }
};

// Sends raw bytes and reads until the server closes or `until` is seen.
std::string Exchange(const std::string& addr, const std::string& bytes, std::string_view until = {}) {
  auto c = base::Dial("tcp", addr);
  EXPECT_TRUE(c.has_value());
  (void)(*c)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE((*c)->Write(bytes).has_value());
  std::string got;
  char buf[4096];
  while (until.empty() || got.find(until) == std::string::npos) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (*c)->Close();
  return got;
}

TEST(ServerTest, AnswersARouteWithItsParameters) {
  Running s;
  s.router.GET("/hello/:name", [](ResponseWriter& w, Request& r, const Params& ps) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hi " + std::string(ps.ByName("name")) + " " + r.Query().Get("x"));
  });
  s.Start();
  std::string got = Exchange(s.addr, "GET /hello/bob?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 8\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhi bob 1")) << got;
}

}  // namespace
}  // namespace quillora::httpserver
