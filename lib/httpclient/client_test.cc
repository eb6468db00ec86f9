#include "lib/httpclient/client.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillora::httpclient
