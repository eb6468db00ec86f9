#include "app/peerstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "app/testing_util_test.h"
#include "conn/pack.h"
#include "lib/base/budgetsettings.h"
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

// What one link's peer can hold: a stream that sends half a request's
// header, one left idle after a served request and one that never speaks
// each end at their deadline. While the link's budget of streams is held,
// one more is closed unanswered; a place given back serves the next.
TEST_F(PeerStreamTest, HeldStreamsEndAtTheirDeadlinesAndOnePastTheLinksBudgetIsClosed) {
  httpserver::ServerOptions o;
  o.read_header_timeout = 300ms;
  o.idle_timeout = 300ms;
  constexpr size_t kLinkStreams = 4;
  srv_ = std::make_unique<PeerStreamServer>(p2p_, router_.AsHandler(), o, httpserver::ConnOptions{}, kLinkStreams);
  Link();
  // True when the serving side ended the stream; false when it was still
  // open after the bound. What it answered before goes to got.
  auto ended = [](const base::ConnPtr& st, std::string* got = nullptr) {
    (void)st->SetReadDeadline(base::RealClock().Now() + kBound);
    char b[256];
    for (;;) {
      auto n = st->Read(b);
      if (!n) return !n.error().Is(base::ErrTimeout());
      if (*n == 0) return true;
      if (got) got->append(b, *n);
    }
  };
  httpserver::Request ping;
  ping.method = "GET";
  ping.target = "/api/ping/";
  ping.host = "127.0.0.1:8896";
  auto served = [&](const base::ConnPtr& st) {
    (void)st->SetDeadline(base::RealClock().Now() + kBound);
    if (!httpserver::WriteRequest(*st, ping)) return false;
    httpserver::MessageReader rd(st);
    auto resp = rd.ReadResponse();
    return resp && resp->status == 200;
  };

  auto half = Stream();
  ASSERT_TRUE(half->Write("GET /api/ping/ HTTP/1.1\r\nHost: peer\r\nX-Slow: "));
  EXPECT_TRUE(ended(half)) << "a half-sent header held its stream";
  auto idle = Stream();
  ASSERT_TRUE(served(idle));
  EXPECT_TRUE(ended(idle)) << "a kept-alive stream was never let go";
  auto silent = Stream();
  EXPECT_TRUE(ended(silent)) << "a silent stream held its task";

  // The link's budget, held by handlers that wait for their streams' end.
  std::atomic<int> holding{0};
  p2p_.Handle("POST", "/test/hold", [&](const base::ContextPtr&, const Message&, const base::ConnPtr& c,
                                         const msgrouter::Params&) -> base::Status {
    holding++;
    char b[1];
    (void)c->Read(b);
    holding--;
    return base::Ok();
  });
  // The streams above end on our side a moment before their tasks give
  // their places back, so a stream may still be refused here: it is then
  // closed unanswered, and another one takes its place.
  std::vector<base::ConnPtr> held;
  auto until = std::chrono::steady_clock::now() + kBound;
  while (held.size() < kLinkStreams && std::chrono::steady_clock::now() < until) {
    auto st = Stream();
    ASSERT_TRUE(conn::PackConnMessage(*st, Msg("POST", "/test/hold")));
    const int want = static_cast<int>(held.size()) + 1;
    for (;;) {
      if (holding.load() == want) {
        held.push_back(st);
        break;
      }
      (void)st->SetReadDeadline(base::RealClock().Now() + 10ms);
      char b[1];
      auto n = st->Read(b);
      if ((n && *n == 0) || (!n && !n.error().Is(base::ErrTimeout()))) break;  // refused
      if (std::chrono::steady_clock::now() > until) break;
    }
  }
  ASSERT_EQ(holding.load(), static_cast<int>(kLinkStreams));
  auto refused = Stream();
  (void)httpserver::WriteRequest(*refused, ping);
  std::string answer;
  EXPECT_TRUE(ended(refused, &answer)) << "a stream past the link's budget was kept";
  EXPECT_EQ(answer, "") << "a stream past the link's budget was served";
  // One place given back: the next stream is served.
  (void)held.front()->Close();
  bool again = false;
  until = std::chrono::steady_clock::now() + kBound;
  while (!again && std::chrono::steady_clock::now() < until) {
    auto st = Stream();
    again = served(st);
    (void)st->Close();
  }
  EXPECT_TRUE(again) << "a freed place served nobody";
  for (auto& h : held) (void)h->Close();
}

// A server whose owner set no deadlines keeps the process's own: a stream
// that sends half an HTTP header, half a message of the own protocol, or
// nothing after a served request is let go at the budget record's
// deadlines instead of holding its task for as long as the peer likes.
TEST_F(PeerStreamTest, StreamsEndAtTheRecordsDeadlinesWhenTheOwnerSetNone) {
  struct Restore {
    base::BudgetSettings before = base::Budgets();
    ~Restore() { base::SetBudgets(before); }
  } restore;
  base::BudgetSettings b;
  b.read_header_timeout = 300ms;
  b.idle_timeout = 300ms;
  base::SetBudgets(b);
  srv_ = std::make_unique<PeerStreamServer>(p2p_, router_.AsHandler());
  Link();
  // True when the serving side ended the stream; false when it was still
  // open after the bound.
  auto ended = [](const base::ConnPtr& st) {
    (void)st->SetReadDeadline(base::RealClock().Now() + kBound);
    char buf[256];
    for (;;) {
      auto n = st->Read(buf);
      if (!n) return !n.error().Is(base::ErrTimeout());
      if (*n == 0) return true;
    }
  };
  struct Case {
    std::string name, bytes;
    bool served_first;
  } cases[] = {
      {"half an HTTP header", "GET /api/ping/ HTTP/1.1\r\nHost: peer\r\nX-Slow: ", false},
      // A frame announcing 100 bytes of which 6 come.
      {"half a message", std::string("\x64\x00\x00\x00" "abcdef", 10), false},
      {"a kept-alive stream left idle", "", true},
  };
  for (const auto& c : cases) {
    auto st = Stream();
    if (c.served_first) {
      (void)st->SetDeadline(base::RealClock().Now() + kBound);
      httpserver::Request ping;
      ping.method = "GET";
      ping.target = "/api/ping/";
      ping.host = "127.0.0.1:8896";
      ASSERT_TRUE(httpserver::WriteRequest(*st, ping)) << c.name;
      httpserver::MessageReader rd(st);
      auto resp = rd.ReadResponse();
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
      ASSERT_EQ(resp->status, 200) << c.name;
      ASSERT_TRUE(base::ReadAll(*resp->body)) << c.name;
    } else {
      ASSERT_TRUE(st->Write(c.bytes)) << c.name;
    }
    EXPECT_TRUE(ended(st)) << c.name << " held its stream";
    (void)st->Close();
  }
}

long OwnThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  }
  return -1;
}

// 5,000 silent streams over one peer link: at most the link's budget of
// them holds a task, every other one is closed unanswered at once, and a
// caller on another link is served meanwhile.
TEST_F(PeerStreamTest, FiveThousandSilentStreamsOverOneLink) {
  constexpr size_t kLinkStreams = 512;
  constexpr int kStreams = 5000;
  srv_ = std::make_unique<PeerStreamServer>(p2p_, router_.AsHandler(), httpserver::ServerOptions{},
                                            httpserver::ConnOptions{}, kLinkStreams);
  const long threads0 = OwnThreads();
  ASSERT_GT(threads0, 0);
  Link();
  std::vector<base::ConnPtr> streams;
  streams.reserve(kStreams);
  long most = threads0;
  for (int i = 0; i < kStreams; i++) {
    auto st = client_->Open();
    ASSERT_TRUE(st) << i << ": " << st.error().Text();
    streams.push_back(*st);
    if (i % 500 == 0) most = std::max(most, OwnThreads());
  }
  // Every stream past the budget ends without a byte; the ones served are
  // still held (their header deadline is the default 10 s).
  size_t ended = 0;
  for (const auto& st : streams) {
    (void)st->SetReadDeadline(base::RealClock().Now() + 1ms);
    char c;
    auto n = st->Read(std::span<char>(&c, 1));
    if (n ? *n == 0 : !n.error().Is(base::ErrTimeout())) ended++;
  }
  most = std::max(most, OwnThreads());
  // Streams closed at once are seen closed once their FIN arrives; wait
  // for the last of them, bounded.
  auto until = std::chrono::steady_clock::now() + kBound;
  while (ended < kStreams - kLinkStreams && std::chrono::steady_clock::now() < until) {
    ended = 0;
    for (const auto& st : streams) {
      (void)st->SetReadDeadline(base::RealClock().Now() + 1ms);
      char c;
      auto n = st->Read(std::span<char>(&c, 1));
      if (n ? *n == 0 : !n.error().Is(base::ErrTimeout())) ended++;
    }
  }
  EXPECT_GE(ended, size_t{kStreams - kLinkStreams}) << "streams past the link's budget were kept";
  // A second link (another peer) is served while the first holds its all.
  auto [a, b] = base::ConnPair();
  auto second = std::async(std::launch::async,
                           [this, b] { return srv_->ServeNatConn(base::Background(), b, nullptr, false); });
  {
    auto other = smux::Session::Client(a, PeerLinkConfig());
    ASSERT_TRUE(other);
    auto st = (*other)->Open();
    ASSERT_TRUE(st);
    (void)(*st)->SetDeadline(base::RealClock().Now() + kBound);
    httpserver::Request ping;
    ping.method = "GET";
    ping.target = "/api/ping/";
    ping.host = "127.0.0.1:8896";
    ASSERT_TRUE(httpserver::WriteRequest(**st, ping));
    httpserver::MessageReader rd(*st);
    auto resp = rd.ReadResponse();
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    most = std::max(most, OwnThreads());
    (void)(*other)->Close();
  }
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  // The link's tasks and the sessions' own, nowhere near one per stream.
  EXPECT_LE(most, threads0 + static_cast<long>(kLinkStreams) + 32) << "threads before: " << threads0;
  for (auto& st : streams) (void)st->Close();
}

}  // namespace
}  // namespace quillora::app
