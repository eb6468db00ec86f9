#include "app/sharedport.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/sharedlisten.h"
#include "app/testing_util_test.h"
#include "conn/header.h"
#include "conn/pack.h"
#include "lib/httpclient/client.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::app {
namespace {

using sdkbase::message::Message;

const std::string kKey(56, 'k');

// A listener whose Accept waits until the test opens it, so that the
// connections made meanwhile are accepted with their first bytes there.
class GatedListener final : public base::Listener {
 public:
  explicit GatedListener(base::ListenerPtr l) : l_(std::move(l)) {}
  base::Result<base::ConnPtr> Accept() override {
    open_.Wait();
    return l_->Accept();
  }
  base::Status Close() override {
    open_.Close();
    return l_->Close();
  }
  base::Addr ListenAddr() const override { return l_->ListenAddr(); }
  void Open() { open_.Close(); }

 private:
  base::ListenerPtr l_;
  base::StopSignal open_;
};

// Polls cond until it holds, for kBound at most.
bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SharedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    router_.GET("/api/ping/", [this](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      public_access_ = r.public_access ? 1 : 0;
      (void)w.Write("pong");
    });
    msgs_.Handle("POST", "/test/msg",
                 [](const base::ContextPtr&, const Message& m, conn::MessageHeaderReader& r, const msgrouter::Params&) {
                   sdkbase::message::PingRequest req;
                   if (auto s = r.ReadData(req); !s) return s;
                   sdkbase::message::EchoResponse resp;
                   resp.Status = req.TargetAddr + "/" + m.GetFromUser();
                   auto s = conn::PackConnMessage(*r.OrigConn(), resp);
                   (void)r.OrigConn()->Close();
                   return s;
                 });
    msgs_.Handle("POST", "/test/hold",
                 [this](const base::ContextPtr&, const Message&, conn::MessageHeaderReader& r, const msgrouter::Params&) {
                   held_++;
                   released_.Wait();
                   (void)r.OrigConn()->Close();
                   return base::Ok();
                 });
    StartPort();
  }
  // A port in place of the one running; max_conns and header_wait zero:
  // the defaults.
  void StartPort(size_t max_conns = 0, base::ListenerPtr given = nullptr, base::Duration header_wait = {}) {
    if (port_) port_->Close();
    base::Result<base::ListenerPtr> l = given;
    if (!given) l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    SharedPortOptions o;
    o.http = router_.AsHandler();
    if (max_conns > 0) o.http_opts.max_conns = max_conns;
    if (header_wait > base::Duration::zero()) o.http_opts.read_header_timeout = header_wait;
    o.msg_router = &msgs_;
    o.server_key = [this] {
      std::lock_guard lk(mu_);
      return key_;
    };
    port_ = std::make_unique<SharedPort>(*l, std::move(o));
  }
  void TearDown() override {
    released_.Close();
    port_->Close();
  }

  base::ConnPtr Dial() {
    auto c = base::Dial("tcp", port_->Addr().String(), 5s);
    EXPECT_TRUE(c);
    (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
    return *c;
  }
  // Opens a connection and sends an own-protocol header for path, keyed
  // by key.
  base::Result<base::ConnPtr> SendHeader(const std::string& key, const std::string& path) {
    auto c = Dial();
    auto w = conn::MessageHeaderWriter::New(std::string_view(key).substr(0, 32), std::string_view(key).substr(32, 8),
                                            std::string_view(key).substr(40, 16), c);
    if (!w) return base::Fail(w.error());
    Message m;
    m.Action = "POST";
    m.Path = path;
    if (auto s = (*w)->WriteMessage(m, 0); !s) return base::Fail(s.error());
    return c;
  }
  // Sends one own-protocol request keyed by key, its first bytes pause
  // after connecting; the reply, or the error.
  base::Result<sdkbase::message::EchoResponse> Request(const std::string& key, base::Duration pause = {}) {
    auto c = Dial();
    std::this_thread::sleep_for(pause);
    auto w = conn::MessageHeaderWriter::New(std::string_view(key).substr(0, 32), std::string_view(key).substr(32, 8),
                                            std::string_view(key).substr(40, 16), c);
    if (!w) return base::Fail(w.error());
    Message m;
    m.Action = "POST";
    m.Path = "/test/msg";
    m.FromUser = "u9";
    sdkbase::message::PingRequest req;
    req.TargetAddr = "1.2.3.4:5";
    if (auto s = (*w)->WriteMessageData(m, req); !s) return base::Fail(s.error());
    sdkbase::message::EchoResponse resp;
    if (auto s = conn::UnpackConnMessage(*c, resp); !s) return base::Fail(s.error());
    return resp;
  }
  // True when the port closes c without answering.
  static bool ClosedUnanswered(const base::ConnPtr& c) {
    char b[16];
    auto n = c->Read(b);
    return n && *n == 0;
  }

  httpserver::Router router_;
  msgrouter::MsgRouter msgs_;
  std::mutex mu_;
  std::string key_ = kKey;  // guarded by mu_
  std::unique_ptr<SharedPort> port_;
  std::atomic<int> public_access_{-1};
  std::atomic<int> held_{0};
  base::StopSignal released_;
};

TEST_F(SharedPortTest, HttpIsServedWithPublicAccessOn) {
  httpclient::Client client(httpclient::Options{kBound});
  auto resp = client.Get("http://" + port_->Addr().String() + "/api/ping/");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "pong");
  EXPECT_EQ(public_access_.load(), 1);
}

TEST_F(SharedPortTest, OwnProtocolRequestIsRoutedUnderTheServerKey) {
  auto resp = Request(kKey);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, "1.2.3.4:5/u9");
}

TEST_F(SharedPortTest, OwnProtocolRequestsThatCannotBeReadAreClosedUnanswered) {
  // Another key: the header does not decipher.
  std::string other(56, 'x');
  EXPECT_FALSE(Request(other));
  EXPECT_NE(LogCapture::WaitFor({"read message header error=", "version not match"}), "");
  // No server key known yet.
  {
    std::lock_guard lk(mu_);
    key_.clear();
  }
  EXPECT_FALSE(Request(kKey));
  EXPECT_NE(LogCapture::WaitFor({"message conn refused, no server key"}), "");
}

TEST_F(SharedPortTest, TlsIsRefusedUntilEnabledThenHandedOverWithItsFirstBytes) {
  // A client hello record: type 22, version 3.1, then more than a header's
  // worth of bytes, as every real hello has.
  const std::string hello = std::string("\x16\x03\x01\x00\x3b", 5) + std::string(59, 'h');
  auto c = Dial();
  ASSERT_TRUE(c->Write(hello));
  EXPECT_TRUE(ClosedUnanswered(c));

  auto tls = port_->EnableTls();
  EXPECT_EQ(tls, port_->EnableTls());
  auto c2 = Dial();
  ASSERT_TRUE(c2->Write(hello));
  auto got = std::async(std::launch::async, [&] { return tls->Accept(); });
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  auto in = got.get();
  ASSERT_TRUE(in);
  (void)(*in)->SetReadDeadline(base::RealClock().Now() + kBound);
  std::string buf(hello.size(), '\0');
  ASSERT_TRUE(base::ReadFull(**in, buf));
  EXPECT_EQ(buf, hello);
  (void)(*in)->Close();
}

TEST_F(SharedPortTest, CloseWithClientsConnectedReturnsAndClosesThem) {
  // One client in the middle of classification, one kept-alive HTTP client.
  auto quiet = Dial();
  ASSERT_TRUE(quiet->Write("GE"));
  auto kept = Dial();
  ASSERT_TRUE(kept->Write("GET /api/ping/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  char b[256];
  ASSERT_TRUE(kept->Read(b));
  auto closed = std::async(std::launch::async, [this] { port_->Close(); });
  ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready) << "Close did not return";
  EXPECT_TRUE(ClosedUnanswered(quiet));
  auto n = kept->Read(b);
  EXPECT_TRUE(!n || *n == 0);
}

// Own-protocol connections (a peer's links and streams) may stay as long as
// the peer likes: they are served on a budget of their own, so that a peer
// holding all of them leaves the places where local callers' connections
// are classified free. One past that budget is closed unanswered.
TEST_F(SharedPortTest, HeldOwnProtocolConnectionsLeaveRoomForHttpCallers) {
  StartPort(2);
  std::vector<base::ConnPtr> held;
  for (int i = 0; i < 2; i++) {
    auto c = SendHeader(kKey, "/test/hold");
    ASSERT_TRUE(c) << c.error().Text();
    held.push_back(*c);
  }
  ASSERT_TRUE(Eventually([&] { return held_.load() == 2; })) << held_.load();
  auto third = SendHeader(kKey, "/test/hold");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(ClosedUnanswered(*third));
  // Both classifying places come free (once the tasks that handed the held
  // ones on have ended): two HTTP callers at once are served.
  auto both_served = [&] {
    auto a = Dial(), b = Dial();
    for (auto* c : {&a, &b}) {
      if (!(*c)->Write("GET /api/ping/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return false;
    }
    bool ok = true;
    for (auto* c : {&a, &b}) {
      std::string got;
      char buf[256];
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      ok = ok && got.starts_with("HTTP/1.1 200");
    }
    return ok;
  };
  EXPECT_TRUE(Eventually(both_served)) << "the held connections keep the places HTTP callers are classified in";
  EXPECT_EQ(held_.load(), 2);
  released_.Close();
  for (auto& c : held) EXPECT_TRUE(ClosedUnanswered(c));
  // Their places come back.
  EXPECT_TRUE(Eventually([&] { return bool(Request(kKey)); }));
}

// A connection whose bytes are there when it is accepted is served on the
// accepting task, which hands the accepting on first: handlers that hold
// their connections never stop the next one, and the message budget still
// refuses one past it there.
TEST_F(SharedPortTest, ConnectionsServedWhereAcceptedLeaveTheAcceptingToAnother) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto gated = std::make_shared<GatedListener>(*l);
  StartPort(2, gated);
  std::vector<base::ConnPtr> held;
  for (int i = 0; i < 3; i++) {
    auto c = SendHeader(kKey, "/test/hold");
    ASSERT_TRUE(c) << c.error().Text();
    held.push_back(*c);
  }
  gated->Open();
  ASSERT_TRUE(Eventually([&] { return held_.load() == 2; })) << "held: " << held_.load();
  EXPECT_TRUE(ClosedUnanswered(held[2])) << "one past the message budget was served";
  EXPECT_EQ(held_.load(), 2);
  released_.Close();
  for (int i = 0; i < 2; i++) EXPECT_TRUE(ClosedUnanswered(held[i]));
  // Their places come back, and the port still accepts.
  EXPECT_TRUE(Eventually([&] {
    auto r = Request(kKey);
    return r && r->Status == "1.2.3.4:5/u9";
  }));
}

// The program's own listener has the kernel hold a connection until its
// first bytes come: one that speaks after that wait is served all the same,
// and a silent one still reaches the port and is closed at its header
// deadline.
TEST_F(SharedPortTest, ItsOwnListenerServesLateSpeakersAndClosesSilentOnes) {
  auto l = ListenSharedPort("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  StartPort(0, *l, 2s);
  for (base::Duration pause : {base::Duration::zero(), base::Duration(1500ms)}) {
    auto r = Request(kKey, pause);
    ASSERT_TRUE(r) << "first bytes after " << pause.count() / 1000000 << " ms: " << r.error().Text();
    EXPECT_EQ(r->Status, "1.2.3.4:5/u9");
  }
  auto silent = Dial();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedUnanswered(silent)) << "a silent connection was not closed within " << kBound.count() / 1000000
                                        << " ms";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "closed before its header deadline";
}

}  // namespace
}  // namespace quillora::app
