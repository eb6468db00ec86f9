#include "websock_bus/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "lib/tlsconn/testing_util.h"
#include "websock_bus/testing_util_test.h"

namespace quillora::websock_bus {
namespace {

// --- the frame format

TEST(BusFrames, ReadMessage) {
  using httpserver::MessageType;
  struct Row {
    std::string name;
    MessageType type;
    std::string data;
    std::string error;  // empty: parses
    std::string path, body;
  };
  std::vector<Row> rows = {
      {"ping control", MessageType::kPing, "", "", "/ping", ""},
      {"pong control", MessageType::kPong, "x", "", "/pong", ""},
      {"binary", MessageType::kBinary, "2\n{}", "msg type not matched", "", ""},
      {"no line feed", MessageType::kText, "{}", "msg format error", "", ""},
      {"line feed first", MessageType::kText, "\n{}", "msg format error", "", ""},
      {"negative length", MessageType::kText, "-1\n{}", "msg format error", "", ""},
      {"length past the frame", MessageType::kText, "3\n{}", "msg format error", "", ""},
      {"huge length", MessageType::kText, "9223372036854775807\n{}", "msg format error", "", ""},
      {"length not a number", MessageType::kText, "2x\n{}", "invalid header length", "", ""},
      {"length overflows", MessageType::kText, "99999999999999999999\n{}", "invalid header length", "", ""},
      {"header not an object", MessageType::kText, "5\n[1,2]", "?", "", ""},
      {"header not JSON", MessageType::kText, "2\n{x", "?", "", ""},
      {"empty header and body", MessageType::kText, "2\n{}", "", "", ""},
      {"header and body", MessageType::kText, "16\n{\"path\":\"/echo\"}body\nwith\nlines", "", "/echo",
       "body\nwith\nlines"},
      {"signed length", MessageType::kText, "+16\n{\"path\":\"/echo\"}b", "", "/echo", "b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = readMessage({r.type, r.data});
    if (r.error.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->header.Path, r.path);
      EXPECT_EQ(m->Body(), r.body);
    } else {
      ASSERT_FALSE(m);
      if (r.error != "?") {
        EXPECT_NE(m.error().Text().find(r.error), std::string::npos) << m.error().Text();
      }
    }
  }
}

TEST(BusFrames, PackAndPong) {
  EXPECT_EQ(PongFrame(), "16\n{\"path\":\"/pong\"}");
  Header h;
  h.Path = "/a<b>";
  h.ReqID = 7;
  h.RecvID = 9;
  h.FromApp = "app";
  h.From = "x";
  h.To = "y";
  h.ReplyCode = -1;
  h.Broadcast = true;
  h.Keys = {"k1", "k2"};
  std::string f = PackFrame(h, "body");
  auto m = readMessage({httpserver::MessageType::kText, f});
  ASSERT_TRUE(m);
  EXPECT_EQ(base::ToJson(m->header), base::ToJson(h));
  EXPECT_EQ(m->Body(), "body");
  // Empty fields stay out.
  EXPECT_EQ(PackFrame(Header{}, ""), "2\n{}");
}

// --- python clients through the test device's port

constexpr const char* kScript = R"PY(
import asyncio, json, sys, http.client, websockets

def frame(h, body=""):
    j = json.dumps(h, separators=(",", ":"))
    return "%d\n%s%s" % (len(j), j, body)

def parse(s):
    i = s.index("\n")
    n = int(s[:i])
    return json.loads(s[i + 1:i + 1 + n]), s[i + 1 + n:]

opened = []

# Registers; with sync, waits until the bus has the client (its pong).
async def client(url, app, name, cookie=False, sync=True):
    hdr = {"Cookie": "sessionid=sid-ok"} if cookie else {"SESSIONID": "sid-ok"}
    ws = await websockets.connect(url, extra_headers=hdr, ping_interval=None, close_timeout=2)
    opened.append(ws)
    await ws.send(frame({"fromApp": app}, json.dumps({"name": name})))
    if sync:
        await ws.send(frame({"path": "/ping"}))
        h, _ = parse(await asyncio.wait_for(ws.recv(), 5))
        assert h["path"] == "/pong"
    return ws

async def recv(ws, t=5):
    return parse(await asyncio.wait_for(ws.recv(), t))

async def main(addr, what):
    url = "ws://" + addr + "/api/websockbus/connect/"
    if what == "reqreply":
        alice = await client(url, "notes", "alice")
        bob = await client(url, "notes", "bob", cookie=True)
        await alice.send(frame({"path": "/echo", "fromId": 7, "to": "bob", "fromApp": "forged", "from": "mallory"}, "hi"))
        h, b = await recv(bob)
        print("bob got", json.dumps(h, sort_keys=True), b)
        await bob.send(frame({"path": "/echo", "fromId": 7, "reply": 1, "from": "alice", "to": "x"}, "ok"))
        h, b = await recv(alice)
        print("alice got", json.dumps(h, sort_keys=True), b)
    elif what == "broadcast":
        a1 = await client(url, "A", "a1")
        a2 = await client(url, "A", "a2")
        a3 = await client(url, "A", "a3")
        b1 = await client(url, "B", "b1")
        b2 = await client(url, "B", "b2")
        await a2.send(frame({"path": "/note", "broadcast": True}, "all"))
        for name, ws in (("a1", a1), ("a3", a3)):
            h, b = await recv(ws)
            print(name, "got", json.dumps(h, sort_keys=True), b)
        await b2.send(frame({"path": "/marker", "to": "b1"}))
        h, b = await recv(b1)
        print("b1 first", h["path"])
        try:
            h, b = await recv(a2, 0.5)
            print("a2 got", h)
        except asyncio.TimeoutError:
            print("a2 nothing")
    elif what == "ping":
        ws = await client(url, "A", "p", sync=False)
        await ws.send(frame({"path": "/ping"}))
        print(repr(await asyncio.wait_for(ws.recv(), 5)))
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 5)
        print("control pong")
    elif what == "nologin":
        for hdr in ({}, {"SESSIONID": "sid-bad"}):
            try:
                async with websockets.connect(url, extra_headers=hdr) as ws:
                    print("connected")
            except websockets.exceptions.InvalidStatusCode as e:
                print("refused", e.status_code)
        c = http.client.HTTPConnection(addr, timeout=5)
        c.request("GET", "/api/websockbus/connect/")
        r = c.getresponse()
        print(r.status, repr(r.read().decode()))
    elif what == "twice":
        first = await client(url, "A", "alice")
        second = await client(url, "A", "alice", sync=False)
        try:
            await asyncio.wait_for(second.recv(), 5)
            print("second open")
        except websockets.exceptions.ConnectionClosed:
            print("second closed")
        carol = await client(url, "A", "carol")
        await carol.send(frame({"path": "/hello", "to": "alice"}))
        h, b = await recv(first)
        print("first got", h["path"], h["from"])
    elif what == "silent":
        ws = await client(url, "A", "quiet")
        print("registered", flush=True)
        open(sys.argv[3], "w").close()
        try:
            await asyncio.wait_for(ws.recv(), 20)
            print("message")
        except websockets.exceptions.ConnectionClosed:
            print("closed")
    # Closed here, so that no connection waits for its close at exit.
    for ws in opened:
        await ws.close()

asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 30))
)PY";

class PythonBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tlsconn::testing::Run({"/usr/bin/python3", "-c", "import websockets"}) != 0) {
      GTEST_SKIP() << "python3-websockets is not installed";
    }
    std::ofstream(tmp_.Path("bus.py")) << kScript;
  }
  std::string Run(const std::string& addr, const std::string& what) {
    std::string out;
    int rc = tlsconn::testing::Run({"/usr/bin/python3", tmp_.Path("bus.py"), addr, what, Mark()}, &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  // The file the script makes once its client is registered and ponged.
  std::string Mark() { return tmp_.Path("registered"); }
  tlsconn::testing::Pki tmp_;  // a temporary folder
};

// A request reaches its target with the sender's application and name set
// by the bus (whatever the sender wrote); the reply reaches the requester
// with the replier's name in "to".
TEST_F(PythonBusTest, RequestAndReply) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  EXPECT_EQ(Run(f.addr, "reqreply"),
            "bob got {\"from\": \"alice\", \"fromApp\": \"notes\", \"fromId\": 7, \"path\": \"/echo\", \"to\": \"bob\"} "
            "hi\n"
            "alice got {\"from\": \"alice\", \"fromApp\": \"notes\", \"fromId\": 7, \"path\": \"/echo\", \"reply\": 1, "
            "\"to\": \"bob\"} ok\n");
  EXPECT_TRUE(f.lines->Has("newClient= bob err= <nil>"));
  EXPECT_TRUE(f.lines->Has("server side name= alice path= /echo reply= 0 err= <nil>"));
}

// A broadcast reaches every other client of the sender's application, each
// copy addressed to it, and nobody of another application.
TEST_F(PythonBusTest, BroadcastStaysInItsApplication) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  EXPECT_EQ(Run(f.addr, "broadcast"),
            "a1 got {\"broadcast\": true, \"from\": \"a2\", \"fromApp\": \"A\", \"path\": \"/note\", \"to\": \"a1\"} all\n"
            "a3 got {\"broadcast\": true, \"from\": \"a2\", \"fromApp\": \"A\", \"path\": \"/note\", \"to\": \"a3\"} all\n"
            "b1 first /marker\n"
            "a2 nothing\n");
}

// "/ping" is answered with the pong frame; control pings with control
// pongs.
TEST_F(PythonBusTest, Ping) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  EXPECT_EQ(Run(f.addr, "ping"), "'16\\n{\"path\":\"/pong\"}'\ncontrol pong\n");
}

// Without a valid session: 403 "not login".
TEST_F(PythonBusTest, NotLogin) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  EXPECT_EQ(Run(f.addr, "nologin"), "refused 403\nrefused 403\n403 'not login\\n'\n");
}

// A second connection under a taken name is closed; the first stays.
TEST_F(PythonBusTest, SecondRegistrationClosed) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  EXPECT_EQ(Run(f.addr, "twice"), "second closed\nfirst got /hello carol\n");
  EXPECT_TRUE(f.lines->Has("newClient= alice err= exists"));
}

// A client that sends nothing for 15 s of the bus's clock is dropped.
TEST_F(PythonBusTest, SilentClientDropped) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  size_t armed = f.clock.Pending();  // the sweep's ticker
  auto run = std::async(std::launch::async, [&] { return Run(f.addr, "silent"); });
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Mark()); }));
  // Its ping is answered: the next read waits with its 15 s limit.
  ASSERT_TRUE(Eventually([&] { return f.clock.Pending() == armed + 1; }));
  f.clock.Advance(14s);
  EXPECT_TRUE(peer.Registered("A:quiet"));
  f.clock.Advance(1s);
  ASSERT_EQ(run.wait_for(kBound + 20s), std::future_status::ready);
  EXPECT_EQ(run.get(), "registered\nclosed\n");
  EXPECT_TRUE(Eventually([&] { return !peer.Registered("A:quiet"); }));
}

// --- our own client on the manual clock

// A request to a client that registers 10 s later is delivered on its
// registration, and its sender gets no timeout reply.
TEST(Bus, LateDelivery) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  auto alice = BusClient::Dial(f.addr);
  ASSERT_TRUE(alice) << alice.error().Text();
  ASSERT_TRUE(alice->Register("A", "alice"));
  ASSERT_TRUE(alice->Send(Request("/late", 3, "bob"), "payload"));
  ASSERT_TRUE(Eventually([&] { return peer.Messages().size() == 1; }));
  EXPECT_TRUE(f.lines->Has("clientKey= A:bob not found"));
  f.clock.Advance(10s);
  ASSERT_TRUE(peer.Sync());
  auto bob = BusClient::Dial(f.addr);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->Register("A", "bob"));
  auto m = bob->Next();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->header.Path, "/late");
  EXPECT_EQ(m->header.From, "alice");
  EXPECT_EQ(m->Body(), "payload");
  // Past every sweep that could see it: no timeout reply.
  for (int i = 0; i < 4; ++i) {
    f.clock.Advance(5s);
    ASSERT_TRUE(peer.Sync());
  }
  EXPECT_TRUE(peer.Messages().empty());
  EXPECT_FALSE(alice->Next(200ms));
}

// Messages to nobody used to pile up for their 15 seconds without a bound:
// past the count or the bytes the bus keeps, the oldest are dropped, and a
// target that registers later gets the newest ones.
TEST(Bus, KeepsAtMostItsBounds) {
  BusOptions o;
  o.max_messages = 50;
  o.max_bytes = 40 << 10;
  BusFixture f(o);
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  auto alice = BusClient::Dial(f.addr);
  ASSERT_TRUE(alice) << alice.error().Text();
  ASSERT_TRUE(alice->Register("A", "alice"));
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(alice->Send(Request("/n", i, "bob"), "x"));
  ASSERT_TRUE(Eventually([&] {
    auto m = peer.Messages();
    return !m.empty() && m.back().header.ReqID == 200;
  }));
  auto kept = peer.Messages();
  EXPECT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().header.ReqID, 151);
  // Large bodies are bounded by their bytes.
  const std::string big(10 << 10, 'b');
  for (int i = 201; i <= 220; ++i) ASSERT_TRUE(alice->Send(Request("/big", i, "bob"), big));
  ASSERT_TRUE(Eventually([&] {
    auto m = peer.Messages();
    return !m.empty() && m.back().header.ReqID == 220;
  }));
  uint64_t bytes = 0;
  for (const auto& m : peer.Messages()) bytes += m.Body().size();
  EXPECT_LE(bytes, o.max_bytes);
  EXPECT_GE(peer.Messages().size(), 3u);
  auto bob = BusClient::Dial(f.addr);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->Register("A", "bob"));
  auto first = bob->Next();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->header.Path, "/big");
}

// A request nobody takes is answered 15 to 20 s after it was sent with the
// bus's timeout reply: same path, fromId, fromApp and from, a fresh recvId,
// to "AGENT", reply -1, no body. Replies, broadcasts and requests to
// "AGENT" get none.
TEST(Bus, TimeoutReply) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  auto alice = BusClient::Dial(f.addr);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(alice->Register("A", "alice"));
  f.clock.Advance(3s);  // off the sweep's beat
  ASSERT_TRUE(peer.Sync());
  Header reply_to_gone = Request("/r", 5, "");
  reply_to_gone.ReplyCode = 1;
  reply_to_gone.From = "gone";
  Header bc = Request("/b", 6, "");
  bc.Broadcast = true;
  ASSERT_TRUE(alice->Send(reply_to_gone));
  ASSERT_TRUE(alice->Send(bc));
  ASSERT_TRUE(alice->Send(Request("/agent", 8, std::string(kAgent))));
  Header req = Request("/lost", 42, "nobody");
  req.Keys = {"k"};
  ASSERT_TRUE(alice->Send(req, "body"));
  ASSERT_TRUE(Eventually([&] { return peer.Messages().size() == 3; }));  // the broadcast is not kept
  // Alice pings every 5 s, or the bus drops her for silence; what comes
  // before a pong is kept.
  std::vector<std::string> frames;
  auto ping = [&]() -> bool {
    if (!alice->Send(Request("/ping", 0, ""))) return false;
    for (;;) {
      auto fr = alice->NextFrame();
      if (!fr) return false;
      if (fr->data == PongFrame()) return true;
      frames.push_back(fr->data);
    }
  };
  int answered_at = -1;
  for (int s = 1; s <= 25 && answered_at < 0; ++s) {
    f.clock.Advance(1s);
    ASSERT_TRUE(peer.Sync());
    if (s % 5 == 0) {
      ASSERT_TRUE(ping()) << "second " << s;
    }
    for (const Message& m : peer.Messages()) {
      if (m.header.To == kAgent && m.header.ReplyCode == -1) answered_at = s;
    }
  }
  EXPECT_GT(answered_at, 15);
  EXPECT_LE(answered_at, 20);
  ASSERT_TRUE(ping());
  ASSERT_EQ(frames.size(), 1u);
  auto m = readMessage({httpserver::MessageType::kText, frames[0]});
  ASSERT_TRUE(m) << m.error().Text();
  Header want;
  want.Path = "/lost";
  want.ReqID = 42;
  want.RecvID = 1;
  want.FromApp = "A";
  want.From = "alice";
  want.To = "AGENT";
  want.ReplyCode = -1;
  EXPECT_EQ(frames[0], PackFrame(want, ""));
  EXPECT_EQ(frames[0],
            R"(92
{"path":"/lost","fromId":42,"recvId":1,"fromApp":"A","from":"alice","to":"AGENT","reply":-1})");
  EXPECT_TRUE(f.lines->Has("msg timeout path= /lost reqid= 42 sent= false to= nobody"));
  // Nothing else comes: the reply, the broadcast and the request to
  // "AGENT" have no timeout reply, nor has the timeout reply itself.
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(5s);
    ASSERT_TRUE(peer.Sync());
    ASSERT_TRUE(ping());
  }
  EXPECT_TRUE(peer.Messages().empty());
  EXPECT_EQ(frames.size(), 1u);
}

// A frame over the limit closes that client (close code 1009) and no
// other.
TEST(Bus, FrameLimit) {
  BusFixture f({.frame_limit = 1024});
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  auto big = BusClient::Dial(f.addr);
  auto alice = BusClient::Dial(f.addr);
  auto bob = BusClient::Dial(f.addr);
  ASSERT_TRUE(big && alice && bob);
  ASSERT_TRUE(big->Register("A", "big"));
  ASSERT_TRUE(alice->Register("A", "alice"));
  ASSERT_TRUE(bob->Register("A", "bob"));
  ASSERT_TRUE(Eventually([&] { return peer.Registered("A:big") && peer.Registered("A:bob"); }));
  ASSERT_TRUE(big->Send(Request("/x", 1, "bob"), std::string(2000, 'x')));
  auto closed = big->NextFrame();
  ASSERT_FALSE(closed);
  const httpserver::CloseStatus* cs = httpserver::AsClose(closed.error());
  ASSERT_NE(cs, nullptr) << closed.error().Text();
  EXPECT_EQ(cs->code, httpserver::kCloseMessageTooBig);
  EXPECT_TRUE(Eventually([&] { return !peer.Registered("A:big"); }));
  // Just under the limit still passes, between the others.
  std::string body(1024 - PackFrame(Request("/y", 2, "bob"), "").size(), 'y');
  ASSERT_TRUE(alice->Send(Request("/y", 2, "bob"), body));
  auto m = bob->Next();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Body(), body);
}

// The first frame must come within 5 s and register: a late one, a frame
// of another kind or without a name body closes the connection unanswered.
TEST(Bus, FirstFrame) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  struct Row {
    std::string name;
    std::function<void(BusClient&)> act;
  };
  size_t armed = f.clock.Pending();
  std::vector<Row> rows = {
      {"late",
       [&](BusClient&) {
         ASSERT_TRUE(Eventually([&] { return f.clock.Pending() > armed; }));
         f.clock.Advance(kFirstFrameWait);
       }},
      {"binary",
       [](BusClient& c) { ASSERT_TRUE(c.SendRaw("2\n{}{\"name\":\"n\"}", httpserver::MessageType::kBinary)); }},
      {"no body", [](BusClient& c) { ASSERT_TRUE(c.SendRaw("2\n{}")); }},
      {"format", [](BusClient& c) { ASSERT_TRUE(c.SendRaw("{\"name\":\"n\"}")); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = BusClient::Dial(f.addr);
    ASSERT_TRUE(c);
    r.act(*c);
    auto m = c->NextFrame();
    ASSERT_FALSE(m);
    EXPECT_FALSE(m.error().Timeout()) << m.error().Text();
  }
  ASSERT_TRUE(peer.Sync());
  EXPECT_FALSE(f.lines->Has("newClient="));
}

// --- the bus's own steps, over in-process connections

struct PipeClient {
  ClientPtr client;                  // the bus's side
  httpserver::WebsocketPtr remote;   // the client's side
};

PipeClient NewPipeClient(const std::string& app, const std::string& name) {
  auto [a, b] = base::ConnPair();
  auto server = std::make_shared<httpserver::Websocket>(a, true);
  auto client = std::make_shared<httpserver::Websocket>(b, false);
  return {std::make_shared<WebsocketClient>(app, name, server), client};
}

MessagePtr Msg(const std::string& path, const std::string& to, base::TimePoint t) {
  auto m = std::make_shared<Message>();
  m->header = Request(path, 1, to);
  m->header.FromApp = "A";
  m->header.From = "alice";
  m->lastTime = t;
  return m;
}

// A writer that cannot write gives its messages back unsent; a client that
// registers again under the name gets them, in order.
TEST(BusSteps, UnwrittenMessagesAfterReconnect) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  PipeClient bob = NewPipeClient("A", "bob");
  ASSERT_TRUE(peer.Register(bob.client));
  (void)bob.remote->Close();  // every write of the bus now fails
  for (const char* p : {"/1", "/2", "/3"}) ASSERT_TRUE(peer.Add(Msg(p, "bob", f.clock.Now())));
  peer.StartWriter(bob.client);
  ASSERT_TRUE(Eventually([&] {
    if (peer.Registered("A:bob")) return false;
    auto all = peer.Messages();
    return all.size() == 3 && std::none_of(all.begin(), all.end(), [](const Message& m) { return m.sent; });
  }));
  EXPECT_TRUE(f.lines->Has("got msgs= 3 name= bob"));

  f.clock.Advance(10s);
  PipeClient again = NewPipeClient("A", "bob");
  ASSERT_TRUE(peer.Register(again.client));
  peer.StartWriter(again.client);
  for (const char* p : {"/1", "/2", "/3"}) {
    (void)again.remote->SetReadDeadline(base::RealClock().Now() + kBound);
    auto fr = again.remote->ReadMessage();
    ASSERT_TRUE(fr) << fr.error().Text();
    auto m = readMessage(*fr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.Path, p);
  }
  peer.Disconnect(again.client);
}

// A connection whose writes fail once `ok` of them went through.
class FailingConn final : public base::ConnWrapper {
 public:
  FailingConn(base::ConnPtr c, int ok) : ConnWrapper(std::move(c)), ok_(ok) {}
  base::Result<size_t> Write(std::string_view d) override {
    if (ok_.fetch_sub(1) <= 0) return base::Fail("write refused");
    return conn_->Write(d);
  }

 private:
  std::atomic<int> ok_;
};

// A writer's frames go out gathered, in writes of about 16 KiB, in order; a
// write that fails gives back the messages it held and all after them,
// unsent, while those of the writes before stay sent.
TEST(BusSteps, GatheredWriteGivesBackFromTheFailedOne) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  auto [a, b] = base::ConnPair(1 << 20);
  auto batch = std::make_shared<WriteBatch>(std::make_shared<FailingConn>(a, 1));
  auto remote = std::make_shared<httpserver::Websocket>(b, false);
  auto bob = std::make_shared<WebsocketClient>("A", "bob", std::make_shared<httpserver::Websocket>(batch, true));
  bob->batch = batch;
  ASSERT_TRUE(peer.Register(bob));
  auto body = std::make_shared<const std::string>(10 << 10, 'x');
  for (int i = 1; i <= 5; ++i) {
    auto m = Msg("/" + std::to_string(i), "bob", f.clock.Now());
    m->data = body;
    ASSERT_TRUE(peer.Add(m));
  }
  peer.StartWriter(bob);  // one hand-over of all five: /1 and /2 fill the first write
  for (const char* p : {"/1", "/2"}) {
    (void)remote->SetReadDeadline(base::RealClock().Now() + kBound);
    auto fr = remote->ReadMessage();
    ASSERT_TRUE(fr) << fr.error().Text();
    auto m = readMessage(*fr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.Path, p);
    EXPECT_EQ(m->Body(), *body);
  }
  ASSERT_TRUE(Eventually([&] { return !peer.Registered("A:bob"); }));  // the failed writer ended its client
  std::vector<std::pair<std::string, bool>> got;
  for (const Message& m : peer.Messages()) got.emplace_back(m.header.Path, m.sent);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"/1", true}, {"/2", true}, {"/3", false}, {"/4", false}, {"/5", false}}));
  EXPECT_TRUE(f.lines->Has("got msgs= 5 name= bob"));
}

// A hand-over gives only the pending messages that were neither swept nor
// sent, in order, each once.
TEST(BusSteps, HandOverSkipsSweptAndSent) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  PipeClient bob = NewPipeClient("A", "bob");
  ASSERT_TRUE(peer.Register(bob.client));
  base::TimePoint now = f.clock.Now();
  auto old = Msg("/old", "bob", now - 20s);
  auto m2 = Msg("/2", "bob", now);
  auto m3 = Msg("/3", "bob", now - 30s);  // old, but behind a young one: kept
  auto m4 = Msg("/4", "bob", now);
  for (auto& m : {old, m2, m3, m4}) ASSERT_TRUE(peer.Add(m));
  peer.Sweep();
  ASSERT_TRUE(peer.OnTaskMarkSent(m2));
  auto got = peer.HandOver(bob.client);
  ASSERT_TRUE(got);
  std::vector<std::string> paths;
  for (auto& m : *got) paths.push_back(m->header.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/3", "/4"}));
  auto again = peer.HandOver(bob.client);
  EXPECT_FALSE(again);  // nothing pending: the queue closed empty
  peer.Disconnect(bob.client);
}

// A client's late steps act on that client only: the second disconnect of
// an old connection leaves a newer one under the same key registered, and
// its writer takes none of the newer one's messages.
TEST(BusSteps, OldConnectionLeavesTheNewOneAlone) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  PipeClient first = NewPipeClient("A", "bob");
  ASSERT_TRUE(peer.Register(first.client));
  peer.Disconnect(first.client);
  PipeClient second = NewPipeClient("A", "bob");
  ASSERT_TRUE(peer.Register(second.client));
  peer.Disconnect(first.client);  // the old one's other side ends too
  EXPECT_TRUE(peer.Registered("A:bob", second.client));
  ASSERT_TRUE(peer.Add(Msg("/for-second", "bob", f.clock.Now())));
  EXPECT_FALSE(peer.HandOver(first.client));
  auto got = peer.HandOver(second.client);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->header.Path, "/for-second");
  peer.Disconnect(second.client);
}

// Close ends the bus: connections close, later connections and messages
// are refused, and a second Close does nothing.
TEST(Bus, Close) {
  BusFixture f;
  ASSERT_TRUE(f.bus);
  auto peer = f.Peer();
  auto alice = BusClient::Dial(f.addr);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(alice->Register("A", "alice"));
  ASSERT_TRUE(Eventually([&] { return peer.Registered("A:alice"); }));
  ASSERT_TRUE(f.bus->Close());
  auto m = alice->NextFrame();
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().Timeout());
  EXPECT_FALSE(peer.Sync());
  auto late = BusClient::Dial(f.addr);
  if (late) {
    ASSERT_TRUE(late->Register("A", "late"));
    EXPECT_FALSE(late->NextFrame());
  }
  EXPECT_TRUE(f.bus->Close());
}

}  // namespace
}  // namespace quillora::websock_bus
