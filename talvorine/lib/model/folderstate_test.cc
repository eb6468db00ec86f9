/*
 * Checks the state texts and drives one tracker on a hand-moved clock, reading each change back
 * from a subscription or from getState. The clock starts a quarter second past a whole second, so
 * the cut of the entry time shows in the numbers. Events queue in the subscription, so the steps
 * of a test build on the ones before.
 */
#include "talvorine/lib/model/folderstate.h"

#include <gtest/gtest.h>

#include "talvorine/lib/model/testutil_test.h"

namespace talvorine::model {
namespace {

using testing::Hub;
using testing::MapOf;
using testing::Next;
using testing::Text;

TEST(FolderState, Texts) {
  const std::pair<int, const char*> cases[] = {
      {0, "idle"},           {1, "scanning"}, {2, "scan-waiting"},  {3, "sync-waiting"}, {4, "sync-preparing"},
      {5, "syncing"},        {6, "cleaning"}, {7, "clean-waiting"}, {8, "error"},        {9, "unknown"},
      {-1, "unknown"},
  };
  // 9 and -1 lie just past the two ends of the table; the value is printed because the text alone
  // would not tell them apart.
  for (auto [v, text] : cases) EXPECT_EQ(String(static_cast<folderState>(v)), text) << v;
}

class StateTrackerTest : public ::testing::Test {
 protected:
  base::ManualClock clock{base::TimePoint(std::chrono::milliseconds(1700000000250))};
  Hub hub{clock};
  // Members are built in this order: the hub needs the clock, and the subscription is there before
  // the tracker can publish.
  events::SubscriptionPtr sub = hub.ev->Subscribe(events::StateChanged | events::Failure);
  stateTracker st{"f1", hub.ev, clock};
};

TEST_F(StateTrackerTest, FirstChangeHasNoDurationAndRepeatsPublishNothing) {
  st.setState(FolderScanning);
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  const auto& m = MapOf(*e);
  EXPECT_EQ(Text(m, "folder"), "f1");
  EXPECT_EQ(Text(m, "from"), "idle");
  EXPECT_EQ(Text(m, "to"), "scanning");
  EXPECT_FALSE(m.values.contains("duration"));
  auto [s, changed, err] = st.getState();
  EXPECT_EQ(s, FolderScanning);
  // Cut down to the second.
  EXPECT_EQ(changed, base::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(err);

  // Time passes before the repeat, so a repeat that moved the entry time would show both here and
  // in the later duration.
  clock.Advance(std::chrono::seconds(3));
  st.setState(FolderScanning);
  testing::ExpectNothingBefore(*hub.ev, *sub);
  EXPECT_EQ(std::get<1>(st.getState()), changed);

  st.setState(FolderIdle);
  e = Next(*sub);
  ASSERT_TRUE(e);
  // 3.25 s really passed; the cut start makes it count from the second.
  EXPECT_DOUBLE_EQ(std::get<double>(MapOf(*e).values.at("duration")), 3.25);
}

TEST_F(StateTrackerTest, SetErrorAlwaysPublishesAndStateKeepsError) {
  st.setError(std::nullopt);
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(Text(MapOf(*e), "from"), "idle");
  EXPECT_EQ(Text(MapOf(*e), "to"), "idle");
  EXPECT_FALSE(MapOf(*e).values.contains("error"));

  base::Error boom("boom");
  // The second round goes from "error" to "error" with an equal error and must publish all the
  // same.
  for (int i = 0; i < 2; i++) {
    st.setError(boom);
    e = Next(*sub);
    ASSERT_TRUE(e);
    EXPECT_EQ(Text(MapOf(*e), "to"), "error");
    EXPECT_EQ(Text(MapOf(*e), "error"), "boom");
  }

  // A state change keeps the error until it is cleared.
  st.setState(FolderScanning);
  auto [s, changed, err] = st.getState();
  EXPECT_EQ(s, FolderScanning);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, boom);
  // The events of this call and of the setState above stay unread; only the kept state matters
  // here.
  st.setError(std::nullopt);
  EXPECT_FALSE(std::get<2>(st.getState()));
}

TEST(StateTrackerDeath, ErrorStateOnlyThroughSetError) {
  // EXPECT_DEATH runs the call in a child process, so the stop does not end the test run.
  stateTracker st{"f", nullptr};
  EXPECT_DEATH(st.setState(FolderError), "must use setError");
}

}  // namespace
}  // namespace talvorine::model
