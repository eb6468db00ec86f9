/*
 * Checks websocket connections against three kinds of peer: a Python client library, the client
 * handshake of the same library, and raw bytes written by hand. The first two, and the raw upgrade
 * requests, talk over TCP to an echo server that each test starts for itself on a free local port.
 * The frame-level tests skip HTTP and build Websocket objects directly on the two ends of a
 * ConnPair, so they can see or forge exact bytes. Most of these write first and read afterwards on
 * one thread; one test uses separate reading and writing threads.
 */
#include "lib/httpserver/websocket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::httpserver {
namespace {

using namespace std::chrono_literals;

// An echo server of websocket messages with a read limit of 1024 bytes.
struct EchoServer {
  Router router;
  std::unique_ptr<Server> server;
  std::string addr;
  Upgrader up;
  // The three values are the read buffer, the write buffer and the read limit. A message of 1025
  // bytes or more is therefore refused by default, and tests that echo larger ones must pass their
  // own options.
  explicit EchoServer(WebsocketOptions opts = {1024, 1024, 1024}) {
    up.options = opts;
    // The handler keeps a pointer to this object, so an EchoServer has to stay where it was built
    // while its server runs.
    router.GET("/ws", [this](ResponseWriter& w, Request& r, const Params&) {
      auto ws = up.Upgrade(w, r);
      // Upgrade has already answered a refused request with its HTTP error, so nothing more is
      // written here.
      if (!ws) return;
      while (true) {
        auto m = (*ws)->ReadMessage();
        // Ends the loop on the peer's close as well as on a broken frame or a message over the
        // limit; in each case ReadMessage has no further message to give.
        if (!m) break;
        if (!(*ws)->WriteMessage(m->type, m->data)) break;
      }
      (*ws)->Close();
    });
    // Port 0 lets the system pick a free port, so the address is known only after Listen and is
    // read back from the listener.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr = (*l)->ListenAddr().address;
    server = std::make_unique<Server>(router.AsHandler());
    server->Start(*l);
  }
  // The server is closed before the members are destroyed, because the handler reaches up through
  // this.
  ~EchoServer() { server->Close(); }
};

constexpr const char* kClientScript = R"(
import asyncio, sys, websockets
async def main(url, what):
    if what == "text":
        async with websockets.connect(url) as ws:
            await ws.send("hello \u4e2d")
            print("echo:" + await ws.recv())
            pong = await ws.ping(b"p1")
            await asyncio.wait_for(pong, 5)
            print("pong ok")
            await ws.send(b"\x00\x01bin")
            print("binary:" + repr(await ws.recv()))
    elif what == "origin":
        try:
            async with websockets.connect(url, origin="http://evil.test") as ws:
                print("connected")
        except websockets.exceptions.InvalidStatusCode as e:
            print("refused:%d" % e.status_code)
    elif what == "same-origin":
        host = url.split("/")[2]
        async with websockets.connect(url, origin="http://" + host) as ws:
            await ws.send("ok")
            print("echo:" + await ws.recv())
    elif what == "big":
        async with websockets.connect(url) as ws:
            await ws.send("x" * 5000)
            try:
                await asyncio.wait_for(ws.recv(), 5)
                print("no close")
            except websockets.exceptions.ConnectionClosed as e:
                print("closed:%d" % (e.rcvd.code if e.rcvd else -1))
asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 20))
)";

class PythonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also skips the test body, so machines without the Python module do
    // not report failures.
    if (tlsconn::testing::Run({"/usr/bin/python3", "-c", "import websockets"}) != 0) {
      GTEST_SKIP() << "python3-websockets is not installed";
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(tmp_.Path("client.py")) << kClientScript;
  }
  std::string Run(const std::string& addr, const std::string& what) {
    std::string out;
    int rc = tlsconn::testing::Run({"/usr/bin/python3", tmp_.Path("client.py"), "ws://" + addr + "/ws", what}, &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  tlsconn::testing::Pki tmp_;  // a temporary folder
};

TEST_F(PythonClientTest, TextBinaryAndPingAnswered) {
  EchoServer s;
  // The three bytes are the UTF-8 form of U+4E2D. The binary reply is Python's repr, so its
  // backslashes are printed characters and are doubled here.
  EXPECT_EQ(Run(s.addr, "text"), "echo:hello \xE4\xB8\xAD\npong ok\nbinary:b'\\x00\\x01bin'\n");
}

TEST_F(PythonClientTest, ForeignOriginRefused) {
  EchoServer s;
  EXPECT_EQ(Run(s.addr, "origin"), "refused:403\n");
  // The script takes host and port out of the URL for its Origin, so this shows that the 403 above
  // comes from the differing host and not from the mere presence of the field.
  EXPECT_EQ(Run(s.addr, "same-origin"), "echo:ok\n");
}

TEST_F(PythonClientTest, OversizedMessageCloses) {
  EchoServer s;
  // The script sends 5000 bytes against the limit of 1024. It would print -1 if the connection
  // dropped without a close frame, so this also proves that the frame arrived.
  EXPECT_EQ(Run(s.addr, "big"), "closed:1009\n");
}

// Connects and performs the handshake at /ws. The deadline is one point in time 20 seconds ahead,
// shared by all later reads and writes, so a silent server fails the test instead of hanging it.
base::Result<WebsocketPtr> Dial(const std::string& addr, const base::Headers& extra = {},
                                WebsocketOptions opts = {}) {
  auto c = base::Dial("tcp", addr, 10s);
  if (!c) return std::unexpected(c.error());
  (void)(*c)->SetDeadline(base::RealClock().Now() + 20s);
  return ClientHandshake(*c, addr, "/ws", extra, opts);
}

TEST(WebsocketTest, FragmentsControlFramesAndClose) {
  EchoServer s(WebsocketOptions{4096, 1000, 0});  // the server's frames carry 1000 bytes
  auto ws = Dial(s.addr);
  ASSERT_TRUE(ws.has_value()) << ws.error().Text();
  std::string big(5000, 'f');
  // The client's default write buffer of 16384 bytes holds this message in one frame, while the
  // echo of 5000 bytes needs several; ReadMessage has to join them again.
  ASSERT_TRUE((*ws)->WriteMessage(MessageType::kBinary, big).has_value());
  auto m = (*ws)->ReadMessage();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, big);
  // A pong answers our ping; reported on request.
  (*ws)->SetReportControl(true);
  // The server's ReadMessage answers the ping inside its own loop and does not return it, so the
  // handler never echoes it and the pong is the next thing to arrive.
  ASSERT_TRUE((*ws)->WriteControl(MessageType::kPing, "are you there").has_value());
  m = (*ws)->ReadMessage();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, MessageType::kPong);
  EXPECT_EQ(m->data, "are you there");
  // Our close comes back with its code.
  ASSERT_TRUE((*ws)->WriteClose(4000, "bye").has_value());
  // Sending a close ends only the writing side. Reading must still work afterwards, because the
  // peer's answering close is yet to come.
  EXPECT_FALSE((*ws)->WriteMessage(MessageType::kText, "after").has_value());
  auto end = (*ws)->ReadMessage();
  ASSERT_FALSE(end.has_value());
  const CloseStatus* cs = AsClose(end.error());
  ASSERT_NE(cs, nullptr) << end.error().Text();
  EXPECT_EQ(cs->code, 4000);
  (*ws)->Close();
}

// Sends upgrade requests as plain text, each with one thing wrong, over a fresh connection per
// case so that one refusal cannot affect the next.
TEST(WebsocketTest, RefusedUpgrades) {
  EchoServer s;
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"not an upgrade", "GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"wrong version",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "400"},
      {"bad key",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "13\r\nSec-WebSocket-Key: short\r\n\r\n",
       "400"},
      {"foreign origin",
       "GET /ws HTTP/1.1\r\nHost: a\r\nOrigin: http://b\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "403"},
  };
  for (const auto& c : cases) {
    auto conn = base::Dial("tcp", s.addr, 10s);
    ASSERT_TRUE(conn.has_value());
    (void)(*conn)->SetDeadline(base::RealClock().Now() + 20s);
    ASSERT_TRUE((*conn)->Write(c.request).has_value());
    // A refusal is an ordinary HTTP response, so the usual message reader can parse it.
    MessageReader rd(*conn);
    auto resp = rd.ReadResponse();
    ASSERT_TRUE(resp.has_value()) << c.name;
    EXPECT_EQ(resp->status, std::stoi(c.status)) << c.name;
    (*conn)->Close();
  }
}

// Frames a client must not send end the connection with a protocol error.
TEST(WebsocketTest, UnmaskedClientFrameIsAProtocolError) {
  auto [a, b] = base::ConnPair();
  Websocket server(b, true);
  // 0x81 is a final text frame; 0x02 is a length of two with the mask bit clear, which a server
  // must reject.
  ASSERT_TRUE(a->Write(std::string("\x81\x02hi", 4)).has_value());  // text "hi", no mask
  auto m = server.ReadMessage();
  ASSERT_FALSE(m.has_value());
  char buf[16];
  auto n = a->Read(buf);
  ASSERT_TRUE(n.has_value());
  // Two head bytes and a two-byte code are the least a close with a code can have. Server frames
  // carry no mask, so the code starts right at the third byte, high byte first: 0x03 0xEA is 1002.
  ASSERT_GE(*n, 4u);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x88);  // close
  EXPECT_EQ((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]), kCloseProtocolError);
  a->Close();
  b->Close();
}

// A read task and a write task on one connection, as the message bus and
// the proxy use it.
TEST(WebsocketTest, ReaderAndWriterOnTwoTasks) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto server = std::make_shared<Websocket>(b, true);
  auto client = std::make_shared<Websocket>(a, false);
  constexpr int kCount = 500;
  // A failed ASSERT inside a thread's lambda leaves only that lambda, not the test.
  std::thread server_writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(server->WriteMessage(MessageType::kText, std::to_string(i)));
  });
  std::thread client_writer([&] {
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(client->WriteMessage(MessageType::kText, "c" + std::to_string(i)));
      // Sends ten pings, at 0, 50 and so on up to 450, so the server's reading side must write
      // pongs while server_writer is writing texts.
      if (i % 50 == 0) {
        ASSERT_TRUE(client->WriteControl(MessageType::kPing, "p"));
      }
    }
  });
  std::thread client_reader([&] {
    for (int i = 0; i < kCount; ++i) {
      // Pongs are taken in without being returned, as report_control is off, so exactly kCount
      // reads see the numbers in order.
      auto m = client->ReadMessage();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->data, std::to_string(i));
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = server->ReadMessage();  // answers the pings while the writer writes
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, "c" + std::to_string(i));
  }
  server_writer.join();
  client_writer.join();
  client_reader.join();
  a->Close();
  b->Close();
}


// Several messages in one write arrive as the same messages, a long one in
// frames; nothing more goes out after a close.
TEST(WebsocketTest, WriteMessagesSendsThemInOrder) {
  // One thread writes over 40000 bytes before it reads anything, so the pair has to take them all
  // without a reader.
  auto [a, b] = base::ConnPair(1 << 20);
  Websocket client(a, false);
  Websocket server(b, true);
  // With the default write buffer the long message splits into 16384, 16384 and 7232 bytes. The
  // empty one must still arrive as a message of its own.
  const std::vector<WebsocketMessage> msgs = {
      {MessageType::kText, "first"},
      {MessageType::kBinary, std::string(40000, '\x7f')},  // three frames of 16 KiB at most
      {MessageType::kText, ""},
  };
  ASSERT_TRUE(client.WriteMessages(msgs));
  for (const auto& want : msgs) {
    auto m = server.ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->type, want.type);
    EXPECT_EQ(m->data, want.data);
  }
  // Only text and binary are accepted here. The refusal leaves the connection usable, as the close
  // that follows still goes out.
  EXPECT_FALSE(client.WriteMessages(std::vector<WebsocketMessage>{{MessageType::kPing, "p"}}));
  ASSERT_TRUE(client.WriteClose(kCloseNormal, ""));
  EXPECT_FALSE(client.WriteMessages(msgs));
  a->Close();
  b->Close();
}

// What is already read decides whether the next message can be read without
// waiting: only a whole data or close frame that ends its message counts.
TEST(WebsocketTest, MessageBufferedOnlyForAWholeFinalFrame) {
  const std::string big(256, 'b');
  // Literals are split where text such as "abc" follows an escape, since its letters would be read
  // as hex digits. Explicit lengths keep zero bytes: the last case is 2 head bytes, 8 length bytes
  // and 3 of payload, 13 in all.
  struct Case {
    const char* name;
    std::string tail;  // bytes behind a first message already read
    bool buffered;
  } cases[] = {
      {"nothing", "", false},
      {"one byte of a head", "\x82", false},
      {"part of a payload", std::string("\x82\x03" "ab"), false},
      {"a whole binary frame", std::string("\x82\x03" "abc"), true},
      {"a frame that does not end its message", std::string("\x02\x03" "abc"), false},
      {"a ping", std::string("\x89\x00", 2), false},
      {"a close", std::string("\x88\x02\x03\xe8"), true},
      {"16-bit length, whole", std::string("\x82\x7e\x01\x00", 4) + big, true},
      {"16-bit length, one byte short", std::string("\x82\x7e\x01\x00", 4) + big.substr(1), false},
      {"64-bit length, whole", std::string("\x81\x7f\0\0\0\0\0\0\0\x03" "abc", 13), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = base::ConnPair();
    Websocket client(b, false);
    (void)b->SetReadDeadline(std::chrono::system_clock::now() + 10s);
    // Both parts go out in one write, so that reading "x" also brings the tail into the client's
    // buffer, which is all MessageBuffered looks at.
    ASSERT_TRUE(a->Write(std::string("\x81\x01x") + c.tail));  // text "x", then the tail
    auto first = client.ReadMessage();
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->data, "x");
    EXPECT_EQ(client.MessageBuffered(), c.buffered);
    if (c.buffered) {
      // Comes back without another byte from the peer.
      auto next = client.ReadMessage();
      // A buffered close makes the next read fail at once instead of returning a message; that
      // counts as not having to wait.
      if (c.tail[0] == '\x88') {
        ASSERT_FALSE(next);
        ASSERT_NE(AsClose(next.error()), nullptr) << next.error().Text();
      } else {
        ASSERT_TRUE(next) << next.error().Text();
      }
    }
    a->Close();
    b->Close();
  }
}


// Masked frames as the protocol defines them, byte by byte: the server
// unmasks what a client masked (the first case is the protocol's own
// example, "Hello"), and a client's frames unmask to what it wrote.
TEST(WebsocketTest, MaskingMatchesTheByteByByteRule) {
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  auto masked = [&](std::string_view payload) {
    std::string f = "\x81";
    // The high bit marks the frame as masked and the low seven bits hold the length, so "Hello"
    // gives 0x85.
    f.push_back(static_cast<char>(0x80 | payload.size()));  // payloads under 126 bytes
    f.append(reinterpret_cast<const char*>(key), 4);
    // The key repeats every four bytes: 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth byte 'o' uses
    // 0x37 again, giving 0x58.
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
  };
  EXPECT_EQ(masked("Hello"), std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"));
  // Covers an empty payload, one shorter than the key, whole multiples of eight, lengths with a
  // remainder, and 125, the largest that fits the one-byte length.
  for (size_t n : {0, 3, 8, 13, 16, 21, 125}) {
    SCOPED_TRACE(n);
    std::string payload;
    for (size_t i = 0; i < n; ++i) payload.push_back(static_cast<char>('a' + i % 26));
    auto [a, b] = base::ConnPair();
    Websocket server(b, true);
    ASSERT_TRUE(a->Write(masked(payload)));
    auto m = server.ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->data, payload);

    Websocket client(a, false);
    ASSERT_TRUE(client.WriteMessage(MessageType::kText, payload));
    // Head, key and payload: for n = 21 that is 27 bytes. They are read from b directly, past the
    // server object, to see them still masked.
    std::string raw(2 + 4 + n, '\0');
    size_t got = 0;
    while (got < raw.size()) {
      auto r = b->Read(std::span<char>(raw.data() + got, raw.size() - got));
      // A read may return only part of the frame, and zero means the end of the stream, which
      // would otherwise loop forever.
      ASSERT_TRUE(r && *r > 0);
      got += *r;
    }
    ASSERT_EQ(static_cast<uint8_t>(raw[1]), 0x80 | n);
    std::string plain;
    // The client chooses its own key, so the test takes it from bytes 2 to 5 and unmasks the
    // payload from byte 6 on, rather than expecting fixed bytes.
    for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>(raw[6 + i] ^ raw[2 + i % 4]));
    EXPECT_EQ(plain, payload);
    a->Close();
    b->Close();
  }
}

}  // namespace
}  // namespace quillora::httpserver
