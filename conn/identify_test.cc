/*
 * Checks how the first seven bytes decide a connection's kind, that they are replayed to the next
 * reader, and how the two listeners behave once closed. The byte-level cases use in-memory style
 * pairs from ConnPair, while others run curl, openssl or the message header writer over loopback.
 * Where a call may block, the other side runs on its own thread, which is joined before the test
 * ends.
 */
#include "conn/identify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "conn/header.h"
#include "conn/testing_util.h"

namespace quillora::conn {
namespace {

using testing::ReadN;

// Neighbouring rows differ by little: lower-case "get", 0x04 for 0x03 in the second byte, or 0x02
// for 0x01 in the third, each turns the kind into kConnMsg. PROPFIND has eight letters, so only
// "PROPFIN" is seen when it is classified.
TEST(Identify, KindTable) {
  struct Case {
    std::string bytes;
    ConnKind kind;
  } cases[] = {
      {"GET / HTTP/1.1", kConnHttp},
      {"OPTIONS * HTTP/1.1", kConnHttp},
      {"PROPFIND / HTTP/1.1", kConnHttp},
      {"get / HTTP/1.1", kConnMsg},
      {std::string("\x16\x03\x01\x02\x00\x01\x00", 7), kConnTls},
      {std::string("\x16\x04\x01\x02\x00\x01\x00", 7), kConnMsg},
      {std::string("\x80\x2e\x01\x00\x02\x00\x15", 7), kConnTls},
      {std::string("\x80\x2e\x02\x00\x02\x00\x15", 7), kConnMsg},
  };
  for (const auto& c : cases) {
    auto [a, b] = base::ConnPair();
    ASSERT_TRUE(a->Write(c.bytes));
    auto id = IdentifyConn(b);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->kind, c.kind) << c.bytes;
    // For "GET / HTTP/1.1" this joins 7 replayed bytes to 7 live ones; the binary rows are 7 bytes
    // long and come from the replay alone.
    EXPECT_EQ(ReadN(*id->conn, c.bytes.size()), c.bytes);  // the seven bytes are replayed
  }
}

// Six bytes and then the end is an unexpected EOF, one short of the seven needed, while an end
// before the first byte is a plain EOF.
TEST(Identify, ShortOrSilentClients) {
  auto [a, b] = base::ConnPair();
  ASSERT_TRUE(a->Write("GET / "));
  a->Close();
  auto id = IdentifyConn(b);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(base::ErrUnexpectedEOF()));

  auto [c, d] = base::ConnPair();
  c->Close();
  EXPECT_TRUE(IdentifyConn(d).error().Is(base::ErrEOF()));

  auto [e, f] = base::ConnPair();
  // A deadline already in the past makes the read time out without the test having to wait.
  ASSERT_TRUE(f->SetReadDeadline(base::RealClock().Now() - std::chrono::seconds(1)));  // the caller's deadline
  auto t = IdentifyConn(f);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Timeout());
}

TEST(Identify, ReplayThenLive) {
  auto [a, b] = base::ConnPair();
  ASSERT_TRUE(a->Write("POST /x HTTP/1.1\r\n"));
  auto id = IdentifyConn(b);
  ASSERT_TRUE(id);
  char buf[100];
  ASSERT_EQ(*id->conn->Read(std::span<char>(buf, 3)), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "POS");
  ASSERT_EQ(*id->conn->Read(buf), 4u);  // the rest of the replay, nothing live in the same call
  EXPECT_EQ(std::string_view(buf, 4), "T /x");
  // The replay is used up here, but an empty buffer returns 0 before the switch to live reading;
  // the next call makes that switch.
  EXPECT_EQ(*id->conn->Read(std::span<char>(buf, 0)), 0u);
  auto n = id->conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), " HTTP/1.1\r\n");

  auto [c, d] = base::ConnPair();
  ASSERT_TRUE(c->Write("0123456789"));
  auto id2 = IdentifyConn(d);
  ASSERT_TRUE(id2);
  // Ten bytes were written and the buffer holds 100, yet "789" is left for a later read.
  ASSERT_EQ(*id2->conn->Read(buf), 7u);  // a large read returns exactly the replay
  EXPECT_EQ(std::string_view(buf, 7), "0123456");
}

// Real clients on loopback: each connects to a fresh listener, and the
// server side classifies what it sends first.
class LoopbackClient {
 public:
  // The command must contain the text PORT, or replace throws. The listener is open before the
  // client starts, so the client finds its port ready, and system blocks until the client exits,
  // hence the thread.
  explicit LoopbackClient(const std::string& command_for_port) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = *l;
    auto [host, port] = *base::SplitHostPort(l_->ListenAddr().address);
    std::string cmd = command_for_port;
    cmd.replace(cmd.find("PORT"), 4, port);
    t_ = std::thread([cmd] { (void)std::system(cmd.c_str()); });
  }
  // The accepted connection closes before the join, since a client still waiting for an answer
  // would otherwise hold the thread up.
  ~LoopbackClient() {
    if (c_) c_->Close();
    t_.join();
    l_->Close();
  }
  base::Result<Identified> Identify() {
    auto c = l_->Accept();
    if (!c) return base::Fail(c.error());
    c_ = *c;
    // Bounds the wait for the first bytes and also the live reads a test makes afterwards.
    c_->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(30));
    return IdentifyConn(c_);
  }

 private:
  base::ListenerPtr l_;
  base::ConnPtr c_;
  std::thread t_;
};

TEST(Identify, CurlIsHttp) {
  LoopbackClient curl("curl -s -m 20 -o /dev/null http://127.0.0.1:PORT/index.html");
  auto id = curl.Identify();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->kind, kConnHttp);
  // Sixteen characters reach past the seven replayed bytes, so nine of them are read live.
  EXPECT_EQ(ReadN(*id->conn, 16), "GET /index.html ");
}

TEST(Identify, CurlWebDavMethodIsHttp) {
  LoopbackClient curl("curl -s -m 20 -o /dev/null -X PROPFIND http://127.0.0.1:PORT/");
  auto id = curl.Identify();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->kind, kConnHttp);
}

TEST(Identify, OpensslClientIsTls) {
  LoopbackClient tls("openssl s_client -connect 127.0.0.1:PORT </dev/null >/dev/null 2>&1");
  auto id = tls.Identify();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->kind, kConnTls);
}

TEST(Identify, OwnHeaderWriterIsTheMessageProtocol) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto d = base::Dial("tcp", (*l)->ListenAddr().address);
  ASSERT_TRUE(d);
  const std::string key(56, 'k');
  // The 56-byte key is cut into 32, 8 and 16 bytes for the writer; the reader below takes the same
  // key whole.
  auto w = NewMessageHeaderWriter(key.substr(0, 32), key.substr(32, 8), key.substr(40, 16), *d);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteMessage(testing::RawBody("route me"), 0));
  auto acc = (*l)->Accept();
  ASSERT_TRUE(acc);
  auto id = IdentifyConn(*acc);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind, kConnMsg);
  // The replayed bytes let the header reader start from byte 0.
  testing::RawBody m;
  ASSERT_TRUE(NewMessageReader(key, id->conn)->ReadMessage(m));
  EXPECT_EQ(m.bytes, "route me");
  (*d)->Close();
  (*acc)->Close();
  (*l)->Close();
}

TEST(MuxListener, HandsOverAndCloses) {
  auto ml = std::make_shared<MuxListener>(base::Addr{"tcp", "127.0.0.1:1"}, 0);
  EXPECT_EQ(ml->Addr().address, "127.0.0.1:1");
  auto [a, b] = base::ConnPair();
  // With capacity 0, PutConn returns only once an Accept takes the connection, so it needs a
  // thread of its own.
  std::thread put([&] { EXPECT_TRUE(ml->PutConn(a)); });
  auto got = ml->Accept();
  put.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), a.get());

  // Close wakes a waiting Accept and a waiting PutConn.
  std::thread acc([&] { EXPECT_TRUE(ml->Accept().error().Is(base::ErrEOF())); });
  // The thread may reach Accept before or after this close; ErrEOF is the answer in both orders.
  ASSERT_TRUE(ml->Close());
  acc.join();
  EXPECT_TRUE(ml->PutConn(b).error().Is(base::ErrEOF()));
  EXPECT_TRUE(ml->Accept().error().Is(base::ErrEOF()));
  EXPECT_EQ(ml->Close().error().Text(), "already die");

  // A hand-off nobody takes ends with the close (whichever comes first).
  auto ml2 = std::make_shared<MuxListener>(base::Addr{}, 0);
  std::thread put2([&] { EXPECT_TRUE(ml2->PutConn(b).error().Is(base::ErrEOF())); });
  ASSERT_TRUE(ml2->Close());
  put2.join();
}

TEST(ClosedListener, RemembersItsOwnersClose) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  ClosedListener cl(*l);
  EXPECT_FALSE(cl.IsClosed());
  EXPECT_EQ(cl.ListenAddr(), (*l)->ListenAddr());
  // Closes the socket shared with l as well, which is why the Accept below fails.
  ASSERT_TRUE(cl.Close());
  EXPECT_TRUE(cl.IsClosed());
  EXPECT_FALSE(cl.Accept());  // the real socket is closed
  EXPECT_EQ(cl.Close().error().Text(), "already die");
}

}  // namespace
}  // namespace quillora::conn
