// Wire format and package basics of group streams: data frames, the close
// notice, errors, the shared buffer pool and its counters, connDie.
#include "groupconn/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "groupconn/conndie.h"
#include "groupconn/errors.h"
#include "groupconn/manager.h"
#include "groupconn/pool.h"
#include "groupconn/stats.h"

namespace quillora::groupconn {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the
  // digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Frame, HeaderIsLittleEndian) {
  char b[kFrameHeaderSize];
  PutFrameHeader(b, FrameHeader{0x2000, 0x01020304, 0xA0B0C0D0});
  // The bytes of each field differ, so a swapped order shows up: size 0x2000 comes out as 00 20,
  // then four bytes of seq and four of ackEcho, lowest first.
  EXPECT_EQ(Hex(std::string_view(b, sizeof b)), "00 20 04 03 02 01 D0 C0 B0 A0");
  FrameHeader h = ParseFrameHeader(b);
  EXPECT_EQ(h.size, 8192);
  EXPECT_EQ(h.seq, 0x01020304u);
  // All four bytes of this value have their top bit set, which would expose sign extension while
  // parsing.
  EXPECT_EQ(h.ackEcho, 0xA0B0C0D0u);
}

TEST(Frame, EmptyStreamEndsWithNoticeOfSequenceOne) {
  // Reads as length 8 in two bytes, sequence 1 in four, echo 0 in four, then the notice bytes: 18
  // in total.
  EXPECT_EQ(Hex(CloseNoticeFrame(1)), "08 00 01 00 00 00 00 00 00 00 C5 59 CF 2E 1A BC 0A 93");
}

TEST(Frame, CloseNoticeIsEchoZeroWithExactlyTheEightBytes) {
  const std::string notice(reinterpret_cast<const char*>(kCloseNoticeBytes.data()), kCloseNoticeBytes.size());
  struct Case {
    const char* name;
    uint32_t echo;
    std::string payload;
    bool notice;
  } cases[] = {
      {"echo 0, the bytes", 0, notice, true},
      {"echo 5, the bytes: data", 5, notice, false},
      {"echo 0, seven of them", 0, notice.substr(0, 7), false},
      {"echo 0, the bytes and one more", 0, notice + "x", false},
      {"echo 0, last byte differs", 0, notice.substr(0, 7) + "\x94", false},
  };
  for (const auto& c : cases) {
    // The size is taken from the payload, so each case is a consistent frame and only the echo and
    // the payload decide. Sequence 7 is arbitrary, as IsCloseNotice does not look at it.
    FrameHeader h{static_cast<uint16_t>(c.payload.size()), 7, c.echo};
    EXPECT_EQ(IsCloseNotice(h, c.payload), c.notice) << c.name;
  }
}

TEST(Errors, TextsAndTimeout) {
  struct Case {
    const base::Error& e;
    const char* text;
  } cases[] = {
      {ErrDie(), "die"},
      {ErrConnDie(), "conn die"},
      {ErrWriteFull(), "write full"},
      {ErrInvalidConn(), "invalid conn"},
      {ErrDuplicateConn(), "duplicate conn"},
      {ErrNotSupported(), "not supported"},
      {ErrDialerOptionNotFound(), "dialer option not found"},
      {ErrBrokenPipe(), "broken pipe"},
      {ErrInvalidProtocolVersion(), "invalid protocol version"},
      {ErrTimeout(), "i/o timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Text(), c.text);
    // Just one row of the table is expected to be a time-out; every other error must be neither
    // Timeout nor Temporary.
    bool timeout = std::string(c.text) == "i/o timeout";
    EXPECT_EQ(c.e.Timeout(), timeout) << c.text;
    EXPECT_EQ(Temporary(c.e), timeout) << c.text;
  }
  // Wrapping has to keep the time-out property, because Temporary asks the error it is given and
  // does no unwrapping itself.
  EXPECT_TRUE(Temporary(base::Wrap("read", ErrTimeout())));
}

TEST(Members, OneToSixteen) {
  // Values on both sides of the valid range: 0 and 17 are the nearest that must be refused.
  for (int n : {-1, 0, 17, 32}) EXPECT_FALSE(ValidConnectionSize(n)) << n;
  for (int n : {1, 2, 16}) EXPECT_TRUE(ValidConnectionSize(n)) << n;
}

TEST(Stats, StartAtEightZeros) {
  // In a process of its own, so that no earlier test has counted anything.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit code: 0 if there are eight entries and each is the
  // text "0", otherwise 1.
  EXPECT_EXIT(
      {
        auto s = GetStats();
        bool ok = s.size() == 8;
        for (const auto& v : s) ok = ok && v == "0";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Pool, SidesCountTheirOwnBuffers) {
  // The counters belong to the whole process and other tests may have moved them, so only the
  // growth from this snapshot is checked.
  auto before = GetStats();
  Buffer s = TakeSenderBuffer();
  Buffer r = TakeReceiverBuffer();
  Buffer u = TakeSetupBuffer();
  // A sender buffer arrives at its full length, while for a receiver buffer only the capacity is
  // checked.
  EXPECT_EQ(s.size(), 8192u);
  EXPECT_EQ(r.capacity(), 8192u);
  ReturnSenderBuffer(std::move(s));
  ReturnReceiverBuffer(std::move(r));
  ReturnSetupBuffer(std::move(u));
  {
    auto p = PooledBuffer::Take(PoolSide::kReceiver);
    EXPECT_TRUE(p);
  }  // goes back when dropped
  auto after = GetStats();
  // The counters are reported as decimal text and must be parsed before they can be subtracted.
  auto grew = [&](int i) { return std::stoull(after[i]) - std::stoull(before[i]); };
  EXPECT_EQ(grew(0), 1u);
  EXPECT_EQ(grew(1), 1u);
  // Two rather than one: the receiver side is used once through TakeReceiverBuffer and once
  // through PooledBuffer, whose return happens at the end of its scope. Reading the second
  // snapshot inside that scope would miss it.
  EXPECT_EQ(grew(4), 2u);
  EXPECT_EQ(grew(5), 2u);
  EXPECT_EQ(grew(2) + grew(3) + grew(6) + grew(7), 0u);
}

TEST(PoolDeathTest, ReturningAnotherSizeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 4096 is half of the 8192 that the pool hands out; the process must end instead of accepting
  // the buffer.
  EXPECT_DEATH(ReturnReceiverBuffer(Buffer(4096)), "");
}

TEST(ConnDie, CloseClosesConnectionThenSignalOnce) {
  auto [a, b] = base::ConnPair();
  auto d = WithDie(a);
  EXPECT_FALSE(d->GetDieCh().Closed());
  EXPECT_TRUE(d->Close());
  // A repeated close also reports success, so callers need not track whether somebody closed
  // first.
  EXPECT_TRUE(d->Close());
  EXPECT_TRUE(d->GetDieCh().Closed());
  char c;
  // The end of the stream is a successful read of 0 bytes, not an error, hence the check of r
  // before its value.
  auto r = b->Read(std::span<char>(&c, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u) << "the peer sees the end";
  // Compares pointers: another wrapper would be a different object, so holders of the two could
  // watch different die signals.
  EXPECT_EQ(WithDie(d), d) << "a connection with a die signal is not wrapped again";
  EXPECT_EQ(WithDie(nullptr), nullptr);
}

// Counts the gathered writes that reach it and the pieces they carried.
class PiecesConn final : public base::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) override {
    // Counted before forwarding, so a gathered write that fails is included too.
    ++calls;
    pieces += bufs.size();
    return ConnWrapper::WriteBuffers(bufs);
  }
  int calls = 0;
  size_t pieces = 0;
};

TEST(ConnDie, GatheredWriteReachesTheConnectionUnjoined) {
  auto [a, b] = base::ConnPair();
  auto inner = std::make_shared<PiecesConn>(a);
  auto d = WithDie(inner);
  const std::string_view bufs[] = {"head", "payload", "tail"};
  // Sized for exactly 4 + 7 + 4 = 15 bytes, which is how much ReadFull waits for.
  std::string got(15, '\0');
  // Reading on a second thread keeps the write from depending on how much the pair can buffer. The
  // init capture gives the lambda its own copy of b, since C++17 does not allow capturing a
  // structured binding directly.
  std::thread reader([&, b = b] { (void)base::ReadFull(*b, got); });
  auto w = d->WriteBuffers(bufs);
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process. The join also makes it valid to read got here.
  reader.join();
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 15u);
  EXPECT_EQ(got, "headpayloadtail");
  // Joining the pieces first would show as one piece in a single call, or as no call at all if the
  // copy went through Write.
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(inner->pieces, 3u) << "the pieces were joined into a copy before the connection saw them";
}

}  // namespace
}  // namespace quillora::groupconn
