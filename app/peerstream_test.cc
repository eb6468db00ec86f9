#include "app/peerstream.h"

#include <gtest/gtest.h>

#include <future>

#include "app/testing_util_test.h"
#include "conn/pack.h"
#include "lib/httpserver/wire.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::app {
namespace {

using sdkbase::message::Message;

Message Msg(std::string action, std::string path) {
  Message m;
  m.Action = std::move(action);
  m.Path = std::move(path);
  m.Version = "1.7.5";
  return m;
}

// A server side with one HTTP route and one peer-to-peer route, and a link
// to it whose accepting side runs ServeNatConn on a task.
class PeerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    router_.GET("/api/ping/", [this](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      public_access_ = r.public_access ? 1 : 0;
      (void)w.Write("pong");
    });
    p2p_.Handle("POST", "/test/echo/:name",
                [](const base::ContextPtr&, const Message& m, const base::ConnPtr& c, const msgrouter::Params& p) {
                  // The rest of the stream follows the Message.
                  sdkbase::message::PingRequest req;
                  if (auto s = conn::UnpackConnMessage(*c, req); !s) return s;
                  sdkbase::message::EchoResponse resp;
                  resp.Status = std::string(p.ByName("name")) + ":" + req.TargetAddr + ":" + m.GetFromUser();
                  auto s = conn::PackConnMessage(*c, resp);
                  (void)c->Close();
                  return s;
                });
    srv_ = std::make_unique<PeerStreamServer>(p2p_, router_.AsHandler());
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    srv_->Close();
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "ServeNatConn did not end";
    }
  }

  // Dials the server: ServeNatConn runs over the other end.
  std::shared_ptr<smux::Session> Link() {
    auto [a, b] = base::ConnPair();
    served_ = std::async(std::launch::async,
                         [this, b] { return srv_->ServeNatConn(base::Background(), b, nullptr, false); });
    auto s = smux::Session::Client(a, PeerLinkConfig());
    EXPECT_TRUE(s);
    client_ = *s;
    return client_;
  }
  base::ConnPtr Stream() {
    auto st = client_->Open();
    EXPECT_TRUE(st);
    return *st;
  }

  httpserver::Router router_;
  msgrouter::MuxRouter p2p_;
  std::unique_ptr<PeerStreamServer> srv_;
  std::shared_ptr<smux::Session> client_;
  std::future<base::Status> served_;
  std::atomic<int> public_access_{-1};
};

TEST_F(PeerStreamTest, HttpRequestIsServedWithPublicAccessOff) {
  Link();
  auto st = Stream();
  httpserver::Request req;
  req.method = "GET";
  req.target = "/api/ping/";
  req.host = "127.0.0.1:8896";
  ASSERT_TRUE(httpserver::WriteRequest(*st, req));
  httpserver::MessageReader rd(st);
  auto resp = rd.ReadResponse();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto body = base::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "pong");
  EXPECT_EQ(public_access_.load(), 0);
  // The stream stays with the HTTP server: a second request on it is served.
  ASSERT_TRUE(httpserver::WriteRequest(*st, req));
  auto again = rd.ReadResponse();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, 200);
}

TEST_F(PeerStreamTest, MessageStreamGoesToThePeerRouterWithTheRestOfTheStream) {
  Link();
  auto st = Stream();
  Message m = Msg("POST", "/test/echo/alice");
  m.FromUser = "u1";
  sdkbase::message::PingRequest req;
  req.TargetAddr = "10.0.0.1:9";
  ASSERT_TRUE(conn::PackConnMessage(*st, m));
  ASSERT_TRUE(conn::PackConnMessage(*st, req));
  sdkbase::message::EchoResponse resp;
  ASSERT_TRUE(conn::UnpackConnMessage(*st, resp));
  EXPECT_EQ(resp.Status, "alice:10.0.0.1:9:u1");
}

TEST_F(PeerStreamTest, FailuresAreLoggedAndTheStreamClosed) {
  Link();
  struct Case {
    std::string name;
    std::string bytes;  // what the peer sends before it stops writing
    std::string line;   // the log line's text
    std::string cause;
  };
  Message unknown = Msg("POST", "/no/such/route");
  std::string framed(4 + unknown.Size(), '\0');
  ASSERT_TRUE(conn::PackMessage(framed, unknown));
  const Case cases[] = {
      // Three bytes, then the end of the stream: no kind can be told.
      {"short", "abc", "p2p router stream error=", "unexpected EOF"},
      // A length above 8 MiB.
      {"oversized", std::string("\xff\xff\xff\x7f", 4) + "0123456", "p2p router unpack message error=",
       "data size max"},
      // A well-formed Message that no route takes.
      {"unrouted", framed, "p2p router serve error=", "path not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Stream();
    ASSERT_TRUE(st->Write(c.bytes));
    (void)st->CloseWrite();
    EXPECT_NE(LogCapture::WaitFor({c.line, c.cause}), "");
    // Closed by the serving side: the peer reads the end of the stream.
    (void)st->SetReadDeadline(base::RealClock().Now() + kBound);
    char b[8];
    auto n = st->Read(b);
    EXPECT_TRUE(!n || *n == 0);
  }
}

TEST_F(PeerStreamTest, ServeNatConnThatCannotStartClosesTheConnection) {
  auto [a, b] = base::ConnPair();
  smux::Config bad = PeerLinkConfig();
  bad.MaxFrameSize = 0;
  auto s = srv_->ServeNatConn(base::Background(), b, &bad, false);
  EXPECT_FALSE(s);
  (void)a->SetReadDeadline(base::RealClock().Now() + kBound);
  char buf[4];
  auto n = a->Read(buf);
  EXPECT_TRUE(!n || *n == 0) << "the link was left open";
}

TEST_F(PeerStreamTest, ServeNatConnEndsWithTheAcceptErrorWhenTheLinkGoes) {
  auto session = Link();
  auto st = Stream();
  ASSERT_TRUE(conn::PackConnMessage(*st, Msg("POST", "/test/echo/x")));
  (void)session->Close();
  ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(served_.get());
}

TEST_F(PeerStreamTest, CloseEndsSessionsAndHandlersAndJoinsTheirTasks) {
  std::promise<void> entered;
  p2p_.Handle("POST", "/test/hold", [&](const base::ContextPtr&, const Message&, const base::ConnPtr& c,
                                         const msgrouter::Params&) -> base::Status {
    entered.set_value();
    char b[1];
    (void)c->Read(b);  // until the stream is closed
    return base::Ok();
  });
  Link();
  auto st = Stream();
  ASSERT_TRUE(conn::PackConnMessage(*st, Msg("POST", "/test/hold")));
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
  auto closed = std::async(std::launch::async, [this] { srv_->Close(); });
  ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready) << "Close did not return";
  ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready);
  // A link that comes after Close is not served.
  auto [a, b] = base::ConnPair();
  EXPECT_FALSE(srv_->ServeNatConn(base::Background(), b, nullptr, false));
}

}  // namespace
}  // namespace quillora::app
