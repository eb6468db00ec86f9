#include "conn/helpers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "conn/testing_util.h"
#include "lib/base/task_testing.h"

namespace quillora::conn {
namespace {

using testing::ReadN;
using testing::RecordingConn;

TEST(FragConn, SplitsTheFirstWriteWithAPause) {
  struct Case {
    size_t first;
    std::vector<size_t> pieces;
  } cases[] = {{64, {64}}, {65, {64, 1}}, {200, {64, 136}}};
  for (const auto& c : cases) {
    base::ManualClock clock;
    auto [a, b] = base::ConnPair(1 << 16);
    auto rec = std::make_shared<RecordingConn>(a);
    auto fc = NewFragConn(rec, clock);
    base::Result<size_t> n = 0;
    std::thread w([&] { n = fc->Write(std::string(c.first, 'f')); });
    clock.WaitForTimers(1);  // the writer is in its pause
    {
      std::lock_guard lk(rec->mu);
      ASSERT_EQ(rec->writes.size(), 1u);
      EXPECT_EQ(rec->writes[0].size(), 64u > c.first ? c.first : 64u);
    }
    clock.Advance(std::chrono::milliseconds(99));
    EXPECT_EQ(clock.Pending(), 1u);  // still pausing
    clock.Advance(std::chrono::milliseconds(1));
    w.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.first);
    std::vector<size_t> sizes;
    for (auto& s : rec->writes) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.pieces) << c.first;
    // Later writes go straight through, without a pause.
    ASSERT_TRUE(fc->Write(std::string(10, 's')));
    EXPECT_EQ(rec->writes.back().size(), 10u);
    EXPECT_EQ(clock.Pending(), 0u);
    EXPECT_EQ(ReadN(*b, c.first + 10), std::string(c.first, 'f') + std::string(10, 's'));
  }
}

TEST(TimeoutConn, RenewsTheReadDeadlineBeforeEveryRead) {
  base::ManualClock clock(base::RealClock().Now());
  auto [a, b] = base::ConnPair();
  auto rec = std::make_shared<RecordingConn>(b);
  auto tc = NewTimeoutConn(rec, std::chrono::seconds(30), clock);
  ASSERT_TRUE(a->Write("ab"));
  char c;
  ASSERT_TRUE(tc->Read(std::span<char>(&c, 1)));
  clock.Advance(std::chrono::seconds(29));
  ASSERT_TRUE(tc->Read(std::span<char>(&c, 1)));
  ASSERT_EQ(rec->read_deadlines.size(), 2u);
  EXPECT_EQ(rec->read_deadlines[0] + std::chrono::seconds(29), rec->read_deadlines[1]);
  EXPECT_EQ(rec->read_deadlines[1], clock.Now() + std::chrono::seconds(30));

  // A peer that stays silent past the time-out fails the read.
  base::ManualClock past;
  auto silent = NewTimeoutConn(a, std::chrono::seconds(30), past);
  auto r = silent->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
}

TEST(Proxy2Streams, JoinsTwoConnectionsUntilOneDirectionEnds) {
  auto [a, a_peer] = base::ConnPair();
  auto [b, b_peer] = base::ConnPair();
  ProxyTail tail;
  std::thread proxy([&] { tail = Proxy2Streams(a, b); });
  ASSERT_TRUE(a_peer->Write("to b"));
  EXPECT_EQ(ReadN(*b_peer, 4), "to b");
  ASSERT_TRUE(b_peer->Write("to a"));
  EXPECT_EQ(ReadN(*a_peer, 4), "to a");
  ASSERT_TRUE(a_peer->CloseWrite());  // a reaches end of stream: the call returns
  proxy.join();
  // The copy from b to a may still run; closing both ends it.
  ASSERT_TRUE(b_peer->Write("late"));
  EXPECT_EQ(ReadN(*a_peer, 4), "late");
  a->Close();
  b->Close();
  tail.Wait();
}

// Ended means read gives the end of stream or an error, never bytes.
bool Ended(base::Conn& c) {
  (void)c.SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(60));
  char b[8];
  auto n = c.Read(b);
  return !n || *n == 0;
}

// Bytes go both ways until one side ends or fails; then both connections
// are closed and the call returns.
TEST(ProxyBothWays, CopiesUntilEitherSideEndsThenClosesBoth) {
  enum class End { kAEnds, kBEnds, kAFails, kBFails };
  for (End e : {End::kAEnds, End::kBEnds, End::kAFails, End::kBFails}) {
    SCOPED_TRACE(static_cast<int>(e));
    auto [a, a_peer] = base::ConnPair();
    auto [b, b_peer] = base::ConnPair();
    auto done = std::async(std::launch::async, [a = a, b = b] { ProxyBothWays(a, b); });
    ASSERT_TRUE(a_peer->Write("to b"));
    EXPECT_EQ(ReadN(*b_peer, 4), "to b");
    ASSERT_TRUE(b_peer->Write("to a"));
    EXPECT_EQ(ReadN(*a_peer, 4), "to a");
    switch (e) {
      case End::kAEnds: ASSERT_TRUE(a_peer->CloseWrite()); break;
      case End::kBEnds: ASSERT_TRUE(b_peer->CloseWrite()); break;
      case End::kAFails: ASSERT_TRUE(a_peer->Close()); break;
      case End::kBFails: ASSERT_TRUE(b_peer->Close()); break;
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still copying";
    if (e != End::kAFails) {
      EXPECT_TRUE(Ended(*a_peer));
    }
    if (e != End::kBFails) {
      EXPECT_TRUE(Ended(*b_peer));
    }
    // Closed, not half-closed: nothing more goes either way.
    EXPECT_FALSE(a->Write("x"));
    EXPECT_FALSE(b->Write("x"));
  }
}

// Without a task for the copy back both connections are closed at once.
TEST(ProxyBothWays, ClosesBothWhenNoTaskStarts) {
  auto [a, a_peer] = base::ConnPair();
  auto [b, b_peer] = base::ConnPair();
  base::FailThreadStartsForTest(1);
  auto done = std::async(std::launch::async, [a = a, b = b] { ProxyBothWays(a, b); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "still copying";
  EXPECT_TRUE(Ended(*a_peer));
  EXPECT_TRUE(Ended(*b_peer));
}

}  // namespace
}  // namespace quillora::conn
