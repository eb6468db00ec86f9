/*
 * Exercises the header writer and reader against each other over an in-memory connection pair. The
 * tests write first and read afterwards on one thread, so the pair has to buffer what was sent.
 * Most take a fixed key seed, and some swap in a scripted random source or clock to reach redraws,
 * random failures and time-outs. The last test covers misuse that aborts the process, and so runs
 * its calls as death tests.
 */
#include "conn/header.h"

#include <gtest/gtest.h>

#include <random>

#include "conn/identify.h"
#include "conn/rand.h"
#include "conn/testing_util.h"

namespace quillora::conn {
namespace {

using testing::RawBody;
using testing::ReadN;
using testing::RecordingConn;

// The standard fixes the mt19937 sequence, so a seed gives the same 56-byte key on each run and a
// failure can be repeated.
std::string RandomKey(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string k(56, '\0');
  for (auto& c : k) c = static_cast<char>(rng());
  return k;
}

// Splits the key into 32, 8 and 16 bytes, the same cuts the reader makes, so both ends derive the
// same stream.
std::unique_ptr<MessageHeaderWriter> Writer(const std::string& key, base::ConnPtr c) {
  auto w = NewMessageHeaderWriter(std::string_view(key).substr(0, 32), std::string_view(key).substr(32, 8),
                                  std::string_view(key).substr(40, 16), std::move(c));
  EXPECT_TRUE(w);
  return std::move(*w);
}

struct Pair {
  Pair() { std::tie(a, b) = base::ConnPair(1 << 20); }
  base::ConnPtr a, b;
};

// Both headers are sent before anything is read, so the second one deciphers correctly only if the
// reader's stream has advanced over exactly the first header, message and data.
TEST(Header, RoundTripOfTwoHeadersWithData) {
  const std::string key = RandomKey(1);
  Pair p;
  auto w = Writer(key, p.a);
  ASSERT_TRUE(w->WriteMessage(RawBody("first message"), 5));
  ASSERT_EQ(*w->Write("hello"), 5u);
  ASSERT_TRUE(w->WriteMessageData(RawBody("second"), RawBody("body bytes")));

  auto r = NewMessageReader(key, p.b);
  RawBody m1;
  auto d1 = r->ReadMessage(m1);
  ASSERT_TRUE(d1) << d1.error().Text();
  EXPECT_EQ(m1.bytes, "first message");
  EXPECT_EQ(*d1, 5u);
  // The reader's copy is deciphered from the wire, so equality shows that both key streams start
  // aligned.
  EXPECT_EQ(r->RanBytes(), w->RanBytes());
  char buf[16];
  EXPECT_EQ(*r->Read(std::span<char>(buf, 3)), 3u);
  // 3 of the 5 announced bytes are gone. The next read offers 16 bytes of room but gets 2,
  // although the second header is already waiting.
  EXPECT_EQ(r->ReadDataLen(), 2);
  EXPECT_EQ(*r->Read(buf), 2u);  // never beyond the announced data
  EXPECT_EQ(*r->Read(buf), 0u);  // end of the data

  RawBody m2, body;
  // The announced length is the encoded body: "body bytes" has 10 characters.
  ASSERT_EQ(*r->ReadMessage(m2), 10u);
  EXPECT_EQ(m2.bytes, "second");
  EXPECT_EQ(r->RanBytes(), w->RanBytes());  // the same prefix in every header
  ASSERT_TRUE(r->ReadData(body));
  EXPECT_EQ(body.bytes, "body bytes");
}

TEST(Header, MessageEnvelopeAndRecordBody) {
  const std::string key = RandomKey(11);
  Pair p;
  auto w = Writer(key, p.a);
  sdkbase::message::Message msg, body;
  msg.RequestId = 7;
  msg.Action = "POST";
  msg.Path = "/device/usersession";
  msg.Version = "1.7.5";
  body.Path = "a body record";
  ASSERT_TRUE(w->WriteMessageData(msg, body));
  auto r = NewMessageReader(key, p.b);
  auto h = r->ReadMessage();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->msg, msg);
  // The overload for records encodes the body itself, so the announced length must equal the
  // body's own size.
  EXPECT_EQ(h->data_len, body.Size());
  sdkbase::message::Message got;
  ASSERT_TRUE(r->ReadData(got));
  EXPECT_EQ(got.Path, "a body record");
}

TEST(Header, EmptyDataAndWritesBeyondTheAnnouncedLength) {
  const std::string key = RandomKey(2);
  Pair p;
  auto w = Writer(key, p.a);
  ASSERT_TRUE(w->WriteMessage(RawBody("m"), 0));
  auto e = w->Write("x");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(base::ErrEOF()));
  ASSERT_TRUE(w->WriteMessage(RawBody("m"), 4));
  // 10 bytes are offered against 4 announced; the count falls to 0, and the next write gets EOF.
  EXPECT_EQ(*w->Write("0123456789"), 4u);  // 4 sent, no error
  EXPECT_TRUE(w->Write("more").error().Is(base::ErrEOF()));

  auto r = NewMessageReader(key, p.b);
  RawBody m, empty;
  ASSERT_EQ(*r->ReadMessage(m), 0u);
  char c;
  EXPECT_EQ(*r->Read(std::span<char>(&c, 1)), 0u);
  // With nothing announced no read takes place, and the body is decoded from an empty view.
  ASSERT_TRUE(r->ReadData(empty));
  EXPECT_EQ(empty.bytes, "");
  RawBody m2, data;
  ASSERT_EQ(*r->ReadMessage(m2), 4u);
  ASSERT_TRUE(r->ReadData(data));
  EXPECT_EQ(data.bytes, "0123");
}

TEST(Header, WrongKeyAndEmptyMessageAreRefused) {
  Pair p;
  auto w = Writer(RandomKey(3), p.a);
  ASSERT_TRUE(w->WriteMessage(RawBody("hello"), 0));
  RawBody m;
  // The seeds are fixed, so the noise from the wrong key is the same on each run and reliably
  // misses the version check.
  auto r = NewMessageReader(RandomKey(4), p.b)->ReadMessage(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "version not match");

  Pair q;
  const std::string key = RandomKey(5);
  auto w2 = Writer(key, q.a);
  // The writer accepts an empty message and sends length 0; it is the reader that refuses it.
  ASSERT_TRUE(w2->WriteMessage(RawBody(""), 0));
  auto r2 = NewMessageReader(key, q.b)->ReadMessage(m);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "header len illegal");
}

TEST(Header, LargestMessageFitsTheLengthField) {
  const std::string key = RandomKey(6);
  Pair p;
  auto w = Writer(key, p.a);
  // 65535 is 0xffff, the largest value of the 16-bit field. The distinct first byte would expose a
  // shifted message.
  std::string big(65535, 'm');
  big[0] = 'M';
  ASSERT_TRUE(w->WriteMessage(RawBody(big), 0));
  EXPECT_FALSE(w->WriteMessage(RawBody(big + "x"), 0));  // refused, not truncated
  RawBody m;
  ASSERT_TRUE(NewMessageReader(key, p.b)->ReadMessage(m));
  EXPECT_EQ(m.bytes, big);
}

TEST(Header, ReadDataRefusesAnAnnouncedLengthAboveTheCap) {
  const std::string key = RandomKey(7);
  Pair p;
  auto w = Writer(key, p.a);
  // The count is held in 64 bits, so 0xffffffff stays 4294967295 and does not turn into -1, the
  // mark for no header. No data follows, so the refusal has to come before any read.
  ASSERT_TRUE(w->WriteMessage(RawBody("m"), 0xffffffffu));
  auto r = NewMessageReader(key, p.b);
  RawBody m, body;
  ASSERT_EQ(*r->ReadMessage(m), 0xffffffffu);
  auto s = r->ReadData(body);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "data size max");
}

TEST(Header, ReadMessageSetsTenSecondDeadlinesAndClearsThem) {
  base::ManualClock clock(base::RealClock().Now());
  const std::string key = RandomKey(8);
  Pair p;
  auto rec = std::make_shared<RecordingConn>(p.b);
  auto w = Writer(key, p.a);
  ASSERT_TRUE(w->WriteMessage(RawBody("m"), 0));
  RawBody m;
  ASSERT_TRUE(NewMessageReader(key, rec, clock)->ReadMessage(m));
  // The manual clock stands still, so the deadlines for the head and the message are equal; the
  // zero time point is the final clearing.
  std::vector<base::TimePoint> want = {clock.Now() + std::chrono::seconds(10),
                                       clock.Now() + std::chrono::seconds(10), base::TimePoint{}};
  EXPECT_EQ(rec->read_deadlines, want);

  // A silent peer: the deadline passes and its time-out comes back as it is.
  // (The manual clock's time lies in the past of the pipe's real clock.)
  base::ManualClock past;
  Pair q;
  RawBody m2;
  auto r = NewMessageReader(key, q.b, past)->ReadMessage(m2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
}

// A random prefix has the top bit set and 1 in its third byte about once in 512 draws. Without
// redraws, 1000 rounds would thus be expected to hit an SSL 2 look-alike about twice.
TEST(Header, FirstBytesNeverLookLikeTlsOrHttp) {
  for (uint32_t i = 0; i < 1000; ++i) {
    const std::string key = RandomKey(100 + i);
    Pair p;
    auto w = Writer(key, p.a);
    ASSERT_TRUE(w->WriteMessage(RawBody("m"), 0));
    std::string first = ReadN(*p.b, 7);
    ASSERT_EQ(ClassifyBytes(first), kConnMsg) << i;
  }
}

// Forces draws that would encipher to each protocol's opening bytes and
// checks that the writer draws again.
TEST(Header, PrefixIsRedrawnWhileItWouldSniffAsAnotherProtocol) {
  const std::string key = RandomKey(9);
  // Built from the same key as the writer, so its peeked table is the one the writer will use.
  salsa20stream::Salsa20Stream probe(key.substr(0, 32), key.substr(32, 8), key.substr(40, 16), true);
  std::array<uint8_t, 32> t0;
  probe.PeekTable(t0);
  const std::string bad[] = {"GET / HTTP", std::string("\x16\x03\x01", 3), std::string("\x80\x2e\x01", 3),
                             "PROPFIND /"};
  for (const auto& opening : bad) {
    int draws = 0;
    SetRandSourceForTest([&](std::span<char> buf) -> base::Status {
      std::fill(buf.begin(), buf.end(), '\x5a');
      if (draws++ == 0) {
        // XOR undoes itself: a draw of opening ^ t0 enciphers to exactly the opening bytes. The
        // second draw is left as plain filler, which passes the check, hence the two draws
        // expected below.
        for (size_t i = 0; i < opening.size(); ++i) buf[i] = static_cast<char>(opening[i] ^ t0[i]);
      }
      return base::Ok();
    });
    Pair p;
    auto w = Writer(key, p.a);
    // The source refers to locals of this loop, so it must be removed before they go out of scope.
    SetRandSourceForTest(nullptr);
    EXPECT_EQ(draws, 2) << opening;
    ASSERT_TRUE(w->WriteMessage(RawBody("m"), 0));
    EXPECT_EQ(ClassifyBytes(ReadN(*p.b, 7)), kConnMsg);
  }
}

TEST(Header, FailingRandomSourceIsAnError) {
  SetRandSourceForTest([](std::span<char>) -> base::Status { return base::Fail("no entropy"); });
  const std::string key = RandomKey(10);
  Pair p;
  auto w = NewMessageHeaderWriter(key.substr(0, 32), key.substr(32, 8), key.substr(40, 16), p.a);
  // Restored before the assertions, since a failed ASSERT returns at once and would leave the
  // failing source in place for later tests.
  SetRandSourceForTest(nullptr);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "random prefix: no entropy");
}

TEST(Header, IsHttpConnTable) {
  for (std::string_view yes : {"GET /ab", "PUT /ab", "POST /a", "COPY /a", "MOVE /a", "LOCK /a", "HEAD /a",
                               "TRACE /", "MKCOL /", "PATCH /", "DELETE ", "CONNECT", "UNLOCK ", "PROPFIN",
                               "PROPPAT", "OPTIONS"}) {
    EXPECT_TRUE(IsHttpConn(yes)) << yes;
  }
  // Near misses: lower case, a missing space after the method, and names one letter short.
  for (std::string_view no : {"get / H", "GET/abc", "POST/ab", "PROPFI ", "OPTION ", "DELETE/", "CONNEC "}) {
    EXPECT_FALSE(IsHttpConn(no)) << no;
  }
}

}  // namespace
}  // namespace quillora::conn

namespace quillora::conn {
namespace {

TEST(HeaderDeathTest, DataBeforeAHeaderStopsTheProgram) {
  const std::string key(56, 'd');
  auto [a, b] = base::ConnPair();
  auto w = NewMessageHeaderWriter(key.substr(0, 32), key.substr(32, 8), key.substr(40, 16), a);
  ASSERT_TRUE(w);
  // The death test runs the call in a child process, so the abort does not end this one and the
  // reader can be checked next.
  EXPECT_DEATH((void)(*w)->Write("x"), "Message not write");
  auto r = NewMessageReader(key, b);
  char buf[4];
  EXPECT_DEATH((void)r->Read(buf), "small readDataLen");
}

}  // namespace
}  // namespace quillora::conn
