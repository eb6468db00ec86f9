/*
 * Drives test devices through the ways a request can reach them and checks which router answers.
 * In the fixture tests B registers a handler first, A or a plain TCP connection sends the request,
 * and the values in the reply show what the handler received. PeerStream starts B's serving task
 * on first use and hands out streams of one shared session; TearDown closes that session before it
 * waits for the task. The tests without the fixture check key lookup and the replaceable hooks on
 * a single device.
 */
#include "tests/testdevice/testdevice.h"

#include <gtest/gtest.h>

#include <future>

#include "conn/header.h"
#include "conn/pack.h"
#include "lib/httpserver/wire.h"
#include "smux/session.h"

namespace quillora::tests::testdevice {
namespace {

using namespace std::chrono_literals;
using msg::Message;

constexpr base::Duration kBound = 10s;  // every wait of these tests fails after it
// 56 bytes long because the port test cuts it into pieces of 32, 8 and 16 bytes.
const std::string kServerKey(56, 's');

Message Msg(std::string action, std::string path, std::string from_user = "") {
  Message m;
  m.Action = std::move(action);
  m.Path = std::move(path);
  m.Version = std::string(api::kVersion);
  m.FromUser = std::move(from_user);
  return m;
}

// The error of a result, without its value.
template <typename T>
base::Status Drop(const base::Result<T>& r) {
  // Lets results with different value types sit in one table of plain statuses.
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

std::unique_ptr<TestDevice> Device(std::string id, api::DeviceType type = api::DeviceType::DeviceTypeUser) {
  Options o;
  o.device_id = std::move(id);
  o.device_type = type;
  auto d = TestDevice::New(o);
  EXPECT_TRUE(d) << d.error().Text();
  return std::move(*d);
}

// Two devices: A opens peer links and streams to B, which serves them.
class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Device("AAAA0001");
    b_ = Device("BBBB0002", api::DeviceType::DeviceTypeShare);
    // Only B has a server key here; the test that needs one on A sets it itself.
    b_->SetServerKey(kServerKey);
  }
  // Closes the link and both devices before waiting, so that ServeNatConn has lost its connection
  // by then. Tests that never call PeerStream leave link_ null and served_ invalid, and skip those
  // steps.
  void TearDown() override {
    if (link_) (void)link_->Close();
    (void)a_->Close();
    (void)b_->Close();
    if (served_.valid()) {
      // Only the end of the call is checked here; the status it returned is not read.
      ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "ServeNatConn did not end";
    }
  }

  // A's side of a peer link whose other end B serves with ServeNatConn.
  base::ConnPtr PeerStream() {
    // The first call builds the connection pair and the session; later calls reuse them and only
    // open one more stream.
    if (!link_) {
      auto [mine, theirs] = base::ConnPair();
      // The async policy is needed: a deferred task would not start until someone waited on it, so
      // B would not be serving when A sends. The lambda holds its own copy of the connection
      // pointer.
      served_ = std::async(std::launch::async,
                           [this, t = theirs] { return b_->ServeNatConn(base::Background(), t, nullptr, false); });
      auto s = smux::Session::Client(mine);
      EXPECT_TRUE(s);
      link_ = *s;
    }
    // Failures here use EXPECT because gtest's ASSERT macros need a function that returns void.
    // The deadline makes a missing reply fail the read after 10 seconds instead of blocking the
    // test.
    auto st = link_->Open();
    EXPECT_TRUE(st);
    (void)(*st)->SetDeadline(base::RealClock().Now() + kBound);
    return *st;
  }

  std::unique_ptr<TestDevice> a_, b_;
  std::shared_ptr<smux::Session> link_;
  // Valid only once PeerStream has started B's side.
  std::future<base::Status> served_;
};

TEST_F(TwoDevices, HttpOverAPeerStreamIsAnsweredByTheOthersRouter) {
  // Starts at -1 so that a handler that never ran differs from one that saw false (0) or true (1).
  // It is atomic because the handler runs outside the test's own thread.
  std::atomic<int> public_access{-1};
  httpserver::RouterGet(b_->GetHttpRouter(), "/api/device/whoami/",
                 [&](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
                   public_access = r.public_access ? 1 : 0;
                   (void)w.Write(b_->DeviceId());
                 });
  auto st = PeerStream();
  httpserver::Request req;
  req.method = "GET";
  req.target = "/api/device/whoami/";
  // The request travels on the stream already open, so this host is header text and is not
  // dialled.
  req.host = "127.0.0.1:8896";
  ASSERT_TRUE(httpserver::WriteRequest(*st, req));
  auto resp = httpserver::ReadResponse(st);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto body = base::ReadAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "BBBB0002");
  EXPECT_EQ(public_access.load(), 0) << "a peer's request must not count as public";
}

TEST_F(TwoDevices, MessageOnAPeerStreamReachesTheOthersP2PRouter) {
  b_->GetP2PRouter().Handle("POST", "/test/hello", [&](const base::ContextPtr&, const Message& m,
                                                       const base::ConnPtr& c, const msgrouter::Params&) {
    msg::EchoResponse resp;
    // Joins the sender from the message with the id of the answering device, so "user-1@BBBB0002"
    // proves both that the field crossed the stream and that B handled it.
    resp.Status = m.GetFromUser() + "@" + b_->DeviceId();
    // The pack status is kept so the connection can be closed after the reply and the handler can
    // still report a failed write.
    auto s = conn::PackConnMessage(*c, resp);
    (void)c->Close();
    return s;
  });
  auto st = PeerStream();
  ASSERT_TRUE(conn::PackConnMessage(*st, Msg("POST", "/test/hello", "user-1")));
  msg::EchoResponse resp;
  ASSERT_TRUE(conn::UnpackConnMessage(*st, resp));
  EXPECT_EQ(resp.Status, "user-1@BBBB0002");
}

TEST_F(TwoDevices, HeaderRequestOnThePortReachesTheMessageRouter) {
  b_->GetMsgRouter().Handle("POST", "/test/port", [](const base::ContextPtr&, const Message& m,
                                                    conn::MessageHeaderReader& r, const msgrouter::Params&) {
    msg::PingRequest req;
    // The request body is read through the header reader, while the reply goes straight to the
    // underlying connection. The client matches this by unpacking the reply from its raw
    // connection.
    if (auto s = r.ReadData(req); !s) return s;
    msg::EchoResponse resp;
    resp.Status = req.TargetDevice + "/" + m.GetFromUser();
    auto s = conn::PackConnMessage(*r.OrigConn(), resp);
    (void)r.OrigConn()->Close();
    return s;
  });
  // A writes the header under its own copy of the server key.
  a_->SetServerKey(kServerKey);
  // An empty token asks for the server key alone, with no user lookup.
  auto key = a_->GetUserKey("");
  ASSERT_TRUE(key);
  auto c = base::Dial("tcp", b_->PortAddr().String(), 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
  std::string_view k = key->server_key;
  // Bytes 0-31, 32-39 and 40-55 of the key go in as three separate arguments, using all 56. The
  // slices are views into key, which must stay alive while they are used.
  auto w = conn::MessageHeaderWriter::New(k.substr(0, 32), k.substr(32, 8), k.substr(40, 16), *c);
  ASSERT_TRUE(w);
  msg::PingRequest req;
  // A's id travels in the body and user-2 in the message, so the reply "AAAA0001/user-2" shows
  // that B recovered both parts.
  req.TargetDevice = a_->DeviceId();
  ASSERT_TRUE((*w)->WriteMessageData(Msg("POST", "/test/port", "user-2"), req));
  msg::EchoResponse resp;
  ASSERT_TRUE(conn::UnpackConnMessage(**c, resp));
  EXPECT_EQ(resp.Status, "AAAA0001/user-2");
}

TEST_F(TwoDevices, HttpOnThePortIsPublicAndTlsIsRefused) {
  std::atomic<int> public_access{-1};
  httpserver::RouterGet(b_->GetHttpRouter(), "/api/ping/",
                 [&](httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
                   public_access = r.public_access ? 1 : 0;
                   (void)w.Write("pong");
                 });
  auto c = base::Dial("tcp", b_->ApiAddr(), 5s);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
  ASSERT_TRUE((*c)->Write("GET /api/ping/ HTTP/1.1\r\nHost: b\r\n\r\n"));
  auto resp = httpserver::ReadResponse(*c);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(public_access.load(), 1);

  auto t = base::Dial("tcp", b_->ApiAddr(), 5s);
  ASSERT_TRUE(t);
  (void)(*t)->SetDeadline(base::RealClock().Now() + kBound);
  // The explicit length of 5 keeps the final zero byte, which would otherwise end the string
  // early. With the filler, 105 bytes are sent.
  ASSERT_TRUE((*t)->Write(std::string("\x16\x03\x01\x02\x00", 5) + std::string(100, 'x')));
  char b[16];
  auto n = (*t)->Read(b);
  // A successful read of 0 bytes means the other end closed without sending anything. A timeout or
  // another read error fails the assertion before the count is checked.
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u) << "a TLS hello got an answer";
}

TEST_F(TwoDevices, P2POverTcpServerReachesTheJoinedDevicesSystemRouter) {
  b_->GetSystemRouter().Handle("POST", "/transport/netinfo", [&](const base::ContextPtr&, const Message& m,
                                                                  const base::ConnPtr& c, const msgrouter::Params&) {
    msg::NetInfo info;
    (void)b_->GetLocalNetInfo(info);
    // Set after GetLocalNetInfo, so filling the record cannot overwrite it. The field serves only
    // to carry the sender back to the test.
    info.ExternalIpv4 = m.GetFromUser();
    auto s = conn::PackConnMessage(*c, info);
    (void)c->Close();
    return s;
  });
  // Not joined yet: nothing reaches B.
  auto none = a_->P2POverTcpServer("user-3", "BBBB0002", api::DeviceType::DeviceTypeShare,
                                   Msg("POST", "/transport/netinfo", "user-3"));
  EXPECT_FALSE(none);

  // The same call that failed above must now succeed, which ties the result to the join alone.
  TestDevice::Join(*a_, *b_);
  auto st = a_->P2POverTcpServer("user-3", "BBBB0002", api::DeviceType::DeviceTypeShare,
                                 Msg("POST", "/transport/netinfo", "user-3"));
  ASSERT_TRUE(st) << st.error().Text();
  (void)(*st)->SetDeadline(base::RealClock().Now() + kBound);
  msg::NetInfo info;
  ASSERT_TRUE(conn::UnpackConnMessage(**st, info));
  EXPECT_EQ(info.ExternalIpv4, "user-3");
  EXPECT_EQ(info.LocalIpv4, "127.0.0.1");
  // Takes the text after the last colon: an address ending in ":40123" gives "40123", to compare
  // with the reported port.
  EXPECT_EQ(std::to_string(info.LocalPort), b_->PortAddr().String().substr(b_->PortAddr().String().rfind(':') + 1));

  // A closed device leaves the join: the path fails instead of hanging.
  ASSERT_TRUE(b_->Close());
  // B is already closed here, so TearDown closes it a second time and ignores that result.
  EXPECT_FALSE(a_->P2POverTcpServer("user-3", "BBBB0002", api::DeviceType::DeviceTypeShare,
                                    Msg("POST", "/transport/netinfo", "user-3")));
}

TEST(TestDevice, GetUserKeyFollowsTheRegistrationRules) {
  auto d = Device("CCCC0003");
  const std::string trans(56, 't');
  struct Case {
    std::string name;
    std::string server_key;  // empty: no registration
    std::string token;
    const base::Error* err;  // nullptr: success
    std::string want_trans;
  };
  const Case cases[] = {
      {"no key, empty token", "", "", &ErrNetworkError(), ""},
      {"no key, user", "", "user-a", &ErrNetworkError(), ""},
      {"empty token gives the server key alone", kServerKey, "", nullptr, ""},
      {"unknown user", kServerKey, "user-x", &ErrDeviceUserNotFound(), ""},
      {"device user", kServerKey, "user-a", nullptr, trans},
  };
  // The user key is set before any row runs, so the second row shows that a missing server key is
  // reported even for a known user.
  d->SetUserKey("user-a", trans);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row replaces the server key on the same device, while the user key stays as set above.
    d->SetServerKey(c.server_key);
    auto k = d->GetUserKey(c.token);
    if (c.err) {
      ASSERT_FALSE(k);
      EXPECT_TRUE(k.error() == *c.err) << k.error().Text();
      continue;
    }
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(k->server_key, c.server_key);
    EXPECT_EQ(k->trans_key, c.want_trans);
  }
  // The server key from the last row is still in place and user-a worked there, so the failure
  // below comes from the removal.
  d->RemoveUser("user-a");
  EXPECT_FALSE(d->GetUserKey("user-a"));
}

TEST(TestDevice, UnsetHooksAnswerNotSupportedAndSetOnesAreCalled) {
  auto d = Device("DDDD0004");
  auto ctx = base::Background();
  msg::Message m;
  msg::EchoResponse body;
  // The calls run while this table is built, before any hook is assigned. Setting a hook earlier
  // would change what the rows record.
  const std::pair<const char*, base::Status> unsupported[] = {
      {"TlsRequest", d->TlsRequest(m, body, nullptr)},
      {"DiscRequestPeer", d->DiscRequestPeer(m, body, nullptr)},
      {"CompressJob", d->CompressJob(ctx, {"/a"}, "/b.zip", "/D/private/b.zip")},
      {"ResetServerPeer", d->ResetServerPeer()},
      {"DialPeer", Drop(d->DialPeer())},
      {"Rsync", Drop(d->Rsync(ctx, {"/a"}, "/b", "", "copy", "u", false))},
      {"FetchForwarders", Drop(d->FetchForwarders("u", msg::FetchForwarderRequest{}))},
  };
  for (const auto& [name, s] : unsupported) {
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().Is(api::ErrNotSupported())) << name;
  }
  // No loop check and no sharing service: nothing to refuse.
  EXPECT_TRUE(d->CheckLanLoop("192.168.1.2"));
  EXPECT_TRUE(d->SambaReload());
  // This lookup reports "not ready" rather than "not supported", so it stays out of the table.
  EXPECT_FALSE(d->GetServerPeer(0));
  EXPECT_TRUE(d->GetServerPeer(0).error() == utils::ErrNotReady());

  std::string seen;
  d->hooks.TlsRequest = [&](const msg::Message& req, const sdkbase::protowire::Record&, sdkbase::protowire::Record*) {
    // Keeping the path shows that the hook received the caller's message, not merely that it was
    // called.
    seen = req.GetPath();
    return base::Ok();
  };
  m.Path = "/device/update";
  EXPECT_TRUE(d->TlsRequest(m, body, nullptr));
  EXPECT_EQ(seen, "/device/update");
  // The expected path starts with the device id given to Device, so the two must change together.
  EXPECT_EQ(d->GetDownloadDir(), "/DDDD0004/cache/download");
  EXPECT_EQ(d->GetVersion(), "1.7.5");
}

}  // namespace
}  // namespace quillora::tests::testdevice
