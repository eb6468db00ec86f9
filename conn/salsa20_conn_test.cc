/*
 * The tests run enciphered connections over pipe pairs, and over loopback TCP where half-close
 * matters. The far end is either a peer built from the same key pieces, which shows that the
 * streams agree, or the raw pipe, which shows the exact wire bytes. Each direction is one
 * continuous cipher stream, so both ends must handle the same bytes in the same order, and the
 * sequence of writes and reads is part of every exchange. The PlainConn tests add the byte limit
 * after which data passes through raw.
 */
#include "conn/salsa20_conn.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "conn/header.h"
#include "conn/rand.h"
#include "conn/testing_util.h"

namespace quillora::conn {
namespace {

using testing::RawBody;
using testing::ReadN;

// The fixed seed gives the same 56 bytes on every run. K, N and S point into this string, so it
// has to stay defined above them: objects in one source file are initialised in order of
// definition.
const std::string kKey = [] {
  std::mt19937 rng(42);
  std::string k(56, '\0');
  for (auto& c : k) c = static_cast<char>(rng());
  return k;
}();
// The three views split the key with no gap: bytes 0-31, 32-39 and 40-55, and 32 + 8 + 16 = 56.
const std::string_view K = std::string_view(kKey).substr(0, 32);
const std::string_view N = std::string_view(kKey).substr(32, 8);
const std::string_view S = std::string_view(kKey).substr(40, 16);

TEST(Salsa20Conn, FirstWriteCarriesThePrefix) {
  auto [a, b] = base::ConnPair();
  auto ca = NewSalsa20Conn(a, K, N, S);
  EXPECT_EQ(*ca->Write(""), 0u);  // an empty write sends nothing, not even the prefix
  ASSERT_EQ(*ca->Write("x"), 1u);
  std::string wire = ReadN(*b, 33);
  // ReadN returns an error text when it fails, so the length is checked before 33 bytes are
  // deciphered from the string.
  ASSERT_EQ(wire.size(), 33u);
  // The peer's stream deciphers the 33 bytes to a prefix and "x".
  salsa20stream::Salsa20Stream dec(K, N, S, false);
  std::string plain(33, '\0');
  // Deciphering has to start at the first wire byte. The prefix uses up 32 bytes of the key
  // stream, so "x" was enciphered at offset 32.
  dec.XORKeyStream(plain.data(), wire.data(), 33);
  EXPECT_EQ(plain[32], 'x');
}

TEST(Salsa20Conn, PeersExchangeDataInAnySplit) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto ca = NewSalsa20Conn(a, K, N, S);
  auto cb = NewSalsa20Conn(b, K, N, S);
  char empty[1];
  EXPECT_EQ(*cb->Read(std::span<char>(empty, 0)), 0u);  // an empty read consumes nothing
  std::string msg(100, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i);
  ASSERT_EQ(*ca->Write(msg), 100u);
  char buf[10];
  // The first read consumes the 32-byte prefix out of sight and returns data only. The other 90
  // bytes then continue from the same stream position.
  ASSERT_EQ(*cb->Read(buf), 10u);
  EXPECT_EQ(std::string_view(buf, 10), msg.substr(0, 10));
  EXPECT_EQ(ReadN(*cb, 90), msg.substr(10));
  // Larger than a scratch buffer, both ways.
  std::string big(100000, 'q');
  big[99999] = 'z';
  // This is the first write from cb, so this direction carries a prefix of its own. The write ends
  // before anything reads the other side, so the pipe has to hold all of it.
  ASSERT_EQ(*cb->Write(big), big.size());
  EXPECT_EQ(ReadN(*ca, big.size()), big);
}

// A gather write enciphers its pieces in order, the first one after the
// prefix, and keeps the two streams in step with single writes.
TEST(Salsa20Conn, WriteBuffersEnciphersThePiecesInOrder) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto ca = NewSalsa20Conn(a, K, N, S);
  auto cb = NewSalsa20Conn(b, K, N, S);
  std::string big(300000, '\0');
  // 13 is odd, so the pattern repeats only every 256 bytes, and a piece shifted by less than that
  // shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  const std::vector<std::vector<std::string_view>> writes = {
      {"he", "", "ader"},                          // the first one carries the prefix
      {"x"},                                       // a single piece
      {std::string_view(big).substr(0, 40000), "|", std::string_view(big).substr(40000, 9)},
      {std::string_view(big)},                     // larger than the kept scratch
      {"", ""},                                    // nothing
      {"tail", "end"},
  };
  std::string want;
  // The writer has its own thread, so reading overlaps with the writes. The pieces are views into
  // `big` and literals, which stay alive until the join below.
  std::thread w([&] {
    for (const auto& pieces : writes) {
      size_t n = 0;
      for (auto p : pieces) n += p.size();
      auto r = ca->WriteBuffers(pieces);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, n);
    }
  });
  for (const auto& pieces : writes) {
    for (auto p : pieces) want += p;
  }
  // One read covers all six writes: 6 + 1 + 40010 + 300000 + 0 + 7 = 340024 bytes. A piece out of
  // order, or a stream out of step after the empty write, would spoil everything behind it.
  EXPECT_EQ(ReadN(*cb, want.size()), want);
  w.join();
}

TEST(Salsa20Conn, AfterAHeaderExchangeNoPrefixIsSent) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto w = NewMessageHeaderWriter(K, N, S, a);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteMessage(RawBody("hi"), 0));
  // The reader takes the whole 56-byte key, the writer its three pieces. After the message,
  // RanBytes on both sides holds the prefix that this exchange used.
  auto r = NewMessageReader(kKey, b);
  RawBody m;
  ASSERT_TRUE(r->ReadMessage(m));
  // Requester and server both continue with the requester's key and the prefix.
  auto client = NewSalsa20Conn(a, K, N, S, (*w)->RanBytes());
  auto server = NewSalsa20Conn(b, K, N, S, r->RanBytes());
  // A second server connection over the same pipe end, with streams of its own. Only the size of
  // its write is looked at, and nothing deciphers it.
  auto rec = std::make_shared<testing::RecordingConn>(b);
  auto server_rec = NewSalsa20Conn(rec, K, N, S, r->RanBytes());
  ASSERT_TRUE(client->Write("ping"));
  EXPECT_EQ(ReadN(*server, 4), "ping");
  ASSERT_TRUE(server->Write("pong"));
  char buf[8];
  ASSERT_EQ(*client->Read(buf), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "pong");
  // Nothing but the data goes on the wire.
  ASSERT_TRUE(server_rec->Write("12345"));
  // A prefix would make this first write 37 bytes instead of 5.
  EXPECT_EQ(rec->writes.at(0).size(), 5u);
}

TEST(Salsa20Conn, FailingRandomSourceFailsTheFirstWrite) {
  auto [a, b] = base::ConnPair();
  auto ca = NewSalsa20Conn(a, K, N, S);
  SetRandSourceForTest([](std::span<char>) -> base::Status { return base::Fail("no entropy"); });
  auto n = ca->Write("data");
  // Reset before the assertions, because a failing ASSERT leaves the test at once and later tests
  // would inherit the failing source.
  SetRandSourceForTest(nullptr);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "random prefix: no entropy");
}

TEST(Salsa20Conn, ShortPrefixIsUnexpectedEnd) {
  auto [a, b] = base::ConnPair();
  auto cb = NewSalsa20Conn(b, K, N, S);
  // The stream ends 12 bytes short of the 32-byte prefix. That must be an error and not an
  // ordinary end of stream, which reads as 0 bytes.
  ASSERT_TRUE(a->Write(std::string(20, 'p')));
  ASSERT_TRUE(a->Close());
  char buf[10];
  auto r = cb->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrUnexpectedEOF()));
}

// CloseWrite is not overridden here, so the base class decides the answer. The other methods only
// have to succeed.
class NoHalfClose final : public base::Conn {
 public:
  base::Result<size_t> Read(std::span<char>) override { return 0; }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
};

TEST(Salsa20Conn, CloseWrite) {
  auto c = NewSalsa20Conn(std::make_shared<NoHalfClose>(), K, N, S);
  auto s = c->CloseWrite();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "not suported");

  // Over TCP it half-closes: the peer reads end of stream and can still write.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto d = base::Dial("tcp", (*l)->ListenAddr().address);
  ASSERT_TRUE(d);
  auto acc = (*l)->Accept();
  ASSERT_TRUE(acc);
  auto client = NewSalsa20Conn(*d, K, N, S);
  auto server = NewSalsa20Conn(*acc, K, N, S);
  ASSERT_TRUE(client->Write("bye"));
  ASSERT_TRUE(client->CloseWrite());
  EXPECT_EQ(ReadN(*server, 3), "bye");
  char buf[4];
  // The three data bytes are already read, so what is left is the end of stream: 0 bytes and no
  // error.
  EXPECT_EQ(*server->Read(buf), 0u);
  ASSERT_TRUE(server->Write("ok"));
  EXPECT_EQ(ReadN(*client, 2), "ok");
  (*d)->Close();
  (*acc)->Close();
  (*l)->Close();
}

// Both layers share one raw connection, so the enciphered bytes and the raw ones after them travel
// in order on the same wire.
std::shared_ptr<PlainConn> Plain(base::ConnPtr raw, uint64_t total) {
  return std::make_shared<PlainConn>(raw, NewSalsa20Conn(raw, K, N, S), total);
}

TEST(PlainConn, EnciphersOnlyTheFirstTotalBytes) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto pa = Plain(a, 100);
  std::string data(150, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  // One write crosses the limit: 100 bytes go through the cipher and 50 go raw. The result counts
  // data only, without the 32-byte prefix.
  ASSERT_EQ(*pa->Write(data), 150u);
  ASSERT_EQ(*pa->Write("tail"), 4u);  // raw from here on
  // On the wire: prefix + 100 enciphered bytes, then 50 + 4 raw bytes.
  std::string wire = ReadN(*b, 32 + 154);
  EXPECT_NE(wire.substr(32, 100), data.substr(0, 100));
  EXPECT_EQ(wire.substr(132), data.substr(100) + "tail");

  // Reading: a 150-byte buffer at the start gets at most the 100 enciphered bytes.
  auto [c, d] = base::ConnPair(1 << 20);
  auto pc = Plain(c, 100);
  auto pd = Plain(d, 100);
  ASSERT_TRUE(pc->Write(data));
  char buf[150];
  size_t got = 0;
  // A read may return less than asked, hence the loop. None may run past byte 100, where the bytes
  // stop being enciphered.
  while (got < 100) {
    auto n = pd->Read(std::span<char>(buf + got, 150 - got));
    ASSERT_TRUE(n);
    got += *n;
    ASSERT_LE(got, 100u);
  }
  EXPECT_EQ(std::string_view(buf, 100), data.substr(0, 100));
  EXPECT_EQ(ReadN(*pd, 50), data.substr(100));
}

TEST(PlainConn, TotalZeroIsTheRawConnection) {
  auto [a, b] = base::ConnPair();
  auto pa = Plain(a, 0);
  // With no allowance the cipher layer is not used, so not even a prefix reaches the wire.
  ASSERT_TRUE(pa->Write("plain"));
  EXPECT_EQ(ReadN(*b, 5), "plain");
  ASSERT_TRUE(b->Write("back"));
  EXPECT_EQ(ReadN(*pa, 4), "back");
  EXPECT_EQ(pa->HasReadFrom(), nullptr);  // the pipe offers no bulk copy
}

// A raw connection that offers bulk copies and records what it was given.
class BulkConn final : public base::Conn, public ReaderFrom {
 public:
  explicit BulkConn(base::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<char> b) override { return c_->Read(b); }
  base::Result<size_t> Write(std::string_view d) override { return c_->Write(d); }
  base::Result<uint64_t> ReadFrom(base::Reader& r) override {
    // Copies into the wrapped connection until the source ends, as UINT64_MAX sets no practical
    // limit. `bulk` therefore counts what came through ReadFrom and nothing sent by Write.
    auto all = CopyN(*c_, r, UINT64_MAX);
    if (all) bulk += *all;
    return all;
  }
  base::Status Close() override { return c_->Close(); }
  base::Addr LocalAddr() const override { return c_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  uint64_t bulk = 0;

 private:
  base::ConnPtr c_;
};

TEST(PlainConn, BulkCopyEnciphersTheAllowanceThenHandsOverTheRest) {
  auto [a, b] = base::ConnPair(1 << 20);
  auto raw = std::make_shared<BulkConn>(a);
  auto pa = Plain(raw, 100);
  ASSERT_TRUE(pa->Write(std::string(30, 'w')));  // 70 enciphered bytes left
  ReaderFrom* rf = pa->HasReadFrom();
  ASSERT_NE(rf, nullptr);
  std::string src(200, 's');
  base::StringReader r(src);
  EXPECT_EQ(*rf->ReadFrom(r), 200u);
  // 70 of the 200 bytes use up the allowance through the cipher, and the raw connection's bulk
  // copy gets the other 130.
  EXPECT_EQ(raw->bulk, 130u);
  auto pb = Plain(b, 100);
  EXPECT_EQ(ReadN(*pb, 230), std::string(30, 'w') + src);
}

}  // namespace
}  // namespace quillora::conn
