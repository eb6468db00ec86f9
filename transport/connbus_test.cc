/*
 * Runs the rendezvous on a manual clock, so expiry is stepped instead of waited for. Pending also
 * serves as a barrier: its answer comes from the bus thread after all earlier mail. Refusal,
 * expiry and shutdown all reach a waiter as a closed queue, so the tests check for that error and
 * a mere timeout does not pass.
 */
#include "transport/connbus.h"

#include <gtest/gtest.h>

#include <set>

#include "conn/identify.h"

namespace quillora::transport {
namespace {

using namespace std::chrono_literals;

// Whether the far end of a pair was closed: its partner reads the end.
bool ClosedAtFarEnd(const base::ConnPtr& partner) {
  (void)partner->SetReadDeadline(base::RealClock().Now() + 5s);
  char b[1];
  auto r = partner->Read(b);
  // A timeout means the connection is still open; another error counts as closed.
  if (!r) return !r.error().Timeout();
  return *r == 0;
}

TEST(ConnBus, DeliversTheConnectionThenEnds) {
  base::ManualClock clock;
  ConnBus bus(clock);
  std::string id = NewV4UUID();
  auto q = bus.Register(id);
  ASSERT_TRUE(q.has_value());
  auto [mine, theirs] = base::ConnPair();
  bus.Notify(id, mine);
  auto got = (*q)->ReceiveFor(5s);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, mine);
  auto end = (*q)->ReceiveFor(5s);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrClosed())) << "the queue ends after its one connection";
  // The clock never moved, so delivery itself removed the id, not a sweep.
  EXPECT_EQ(bus.Pending(), 0u);
}

TEST(ConnBus, DuplicateIdIsRefusedAndTheFirstStillReceives) {
  base::ManualClock clock;
  ConnBus bus(clock);
  std::string id = NewV4UUID();
  auto first = bus.Register(id);
  auto second = bus.Register(id);
  // Both calls succeed because Register returns before the bus thread sees the duplicate; the
  // refusal shows only in the second queue.
  ASSERT_TRUE(first && second);
  auto refused = (*second)->ReceiveFor(5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::ErrClosed())) << "the newcomer is closed at once";
  auto [mine, theirs] = base::ConnPair();
  bus.Notify(id, mine);
  auto got = (*first)->ReceiveFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, mine);
}

TEST(ConnBus, IdExpiresBetweenTenAndFifteenSeconds) {
  base::ManualClock clock;
  ConnBus bus(clock);
  std::string id = NewV4UUID();
  auto q = bus.Register(id);
  ASSERT_TRUE(q.has_value());
  // Waits until the bus thread has stamped the registration. If the clock moved first, the id
  // would be stamped later and outlive the sweep at 15 s.
  ASSERT_EQ(bus.Pending(), 1u);
  clock.Advance(10s);  // sweeps at 5 s and 10 s: not older than 10 s yet
  // Holds even if the thread handles the 5 s tick late: the clock then reads at most 10 s, so the
  // cutoff is not past the registration time.
  EXPECT_EQ(bus.Pending(), 1u);
  EXPECT_FALSE((*q)->Closed());
  clock.Advance(5s);  // the sweep at 15 s removes it
  auto end = (*q)->ReceiveFor(5s);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrClosed()));
  EXPECT_EQ(bus.Pending(), 0u);

  // A connection that comes late is closed.
  auto [late, partner] = base::ConnPair();
  bus.Notify(id, late);
  EXPECT_TRUE(ClosedAtFarEnd(partner));
}

TEST(ConnBus, UnknownIdIsClosed) {
  base::ManualClock clock;
  ConnBus bus(clock);
  auto [c, partner] = base::ConnPair();
  bus.Notify(NewV4UUID(), c);
  EXPECT_TRUE(ClosedAtFarEnd(partner));
}

TEST(ConnBus, CloseEndsWaitersAndRefusesLaterUse) {
  base::ManualClock clock;
  ConnBus bus(clock);
  auto q = bus.Register(NewV4UUID());
  ASSERT_TRUE(q.has_value());
  // Makes sure the id is pending before Close, so the cleanup after the loop ends this waiter, not
  // Abandon.
  ASSERT_EQ(bus.Pending(), 1u);
  bus.Close();
  auto end = (*q)->ReceiveFor(5s);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrClosed()));
  auto again = bus.Register(NewV4UUID());
  // Unlike a duplicate, a closed bus gives an error and no queue.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(conn::ErrAlreadyDie()));
  auto [c, partner] = base::ConnPair();
  bus.Notify(NewV4UUID(), c);
  EXPECT_TRUE(ClosedAtFarEnd(partner));
  bus.Close();  // twice is harmless
}

TEST(ConnBus, IdsAreRandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewV4UUID();
    EXPECT_TRUE(IsV4UUID(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
  // The strings without a note fail on length (0, 7, 32 and 37 characters), except the last, which
  // has 36 but ends in g, not a hexadecimal digit.
  for (std::string_view bad : {"", "proxy-1", "123e4567-e89b-12d3-a456-426614174000",  // version 1
                               "123e4567-e89b-42d3-c456-426614174000",                  // variant 110
                               "123E4567-E89B-42D3-A456-426614174000",                  // upper case
                               "123e4567e89b42d3a456426614174000", "123e4567-e89b-42d3-a456-4266141740000",
                               "123e4567-e89b-42d3-a456-42661417400g"}) {
    EXPECT_FALSE(IsV4UUID(bad)) << bad;
  }
  // Differs from the variant 110 string above only at index 19, a instead of c, so that digit
  // alone decides.
  EXPECT_TRUE(IsV4UUID("123e4567-e89b-42d3-a456-426614174000"));
}

}  // namespace
}  // namespace quillora::transport
