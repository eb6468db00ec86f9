#include "groupconn/listener.h"

#include <gtest/gtest.h>

#include <string>

#include "groupconn/errors.h"
#include "groupconn/receiver.h"
#include "groupconn/setup.h"
#include "groupconn/testing.h"
#include "lib/base/clock.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"

namespace quillora::groupconn {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

class nullListener final : public streamListener {
 public:
  base::Addr Addr() override { return base::Addr{"pipe", "pipe"}; }
  base::Status Close() override { return base::Ok(); }
};

// A main member request: sender says which half the listener makes.
GroupConnRequest Main(uint32_t streamId, bool sender, int connSize = 1) {
  GroupConnRequest r;
  r.StreamId = streamId;
  r.ConnId = 0;
  r.ConnSize = connSize;
  r.Sender = sender;
  if (connSize > 1 && sender) {
    auto& o = r.SenderOption.emplace();
    o.WriteBucket = 2 << 20;
    o.FastResentCount = 64;
    o.FastResentTimeout = 1500;
  }
  if (connSize > 1 && !sender) {
    auto& o = r.ReceiverOption.emplace();
    o.SeqFeatureMax = 320;
    o.SeqMustRecv = 32;
  }
  return r;
}

GroupConnRequest Standby(uint32_t streamId, bool sender, uint32_t connId, int connSize) {
  GroupConnRequest r;
  r.StreamId = streamId;
  r.ConnId = connId;
  r.ConnSize = connSize;
  r.Sender = sender;
  r.Unique = 7;
  return r;
}

class ListenerTest : public ::testing::Test {
 protected:
  ~ListenerTest() override {
    lis_->Shutdown();
    tasks_.Wait();
  }

  // A member connection arriving with req; GotNewConn serves it on a task
  // of its own. Returns the dialing end. A listener that was shut down may
  // close the member before its request is written (served: false).
  base::ConnPtr Arrive(const GroupConnRequest& req, bool served = true) {
    auto [near, far] = base::ConnPair();
    tasks_.Go([l = lis_, far] { l->GotNewConn(far); });
    const bool written = WriteSetupMessage(*near, req).has_value();
    if (served) {
      EXPECT_TRUE(written);
    }
    return near;
  }

  // The listener's answer on a member, or how the read failed.
  static std::string Answer(base::Conn& c) {
    GroupConnResponse resp;
    if (auto st = ReadSetupMessage(c, resp); !st) return "<no answer: " + st.error().Text() + ">";
    return resp.Err;
  }
  std::string Refusal(const GroupConnRequest& req) { return Answer(*Arrive(req)); }

  // Nothing has come on c yet (checked for a short real-time while).
  static bool NoAnswerYet(base::Conn& c) {
    (void)c.SetReadDeadline(base::RealClock().Now() + 50ms);
    char b;
    auto r = c.Read({&b, 1});
    (void)c.SetReadDeadline(base::TimePoint{});
    return !r && r.error().Is(base::ErrTimeout());
  }

  // The listener closed its end: the read ends (at the end of the stream
  // or with an error) without data.
  static bool ClosedByListener(base::Conn& c) {
    char b;
    auto r = c.Read({&b, 1});
    return !r || *r == 0;
  }

  // Waits until the loop has armed the pending timer (the raw halves of
  // these tests arm none of their own).
  void WaitPendingTimer() { ASSERT_TRUE(Eventually([&] { return clock_.Pending() >= 1; })); }

  // Both main members of a one-member stream; returns their ends after
  // both were answered "OK".
  std::pair<base::ConnPtr, base::ConnPtr> Join(uint32_t id) {
    auto s = Arrive(Main(id, false));
    auto r = Arrive(Main(id, true));
    EXPECT_EQ(Answer(*s), "OK");
    EXPECT_EQ(Answer(*r), "OK");
    return {s, r};
  }

  // The listener tells each time its last stream left.
  bool EmptiedOnce() {
    auto e = emptied_.ReceiveFor(10s);
    return e.has_value();
  }
  bool NotEmptied() { return !emptied_.TryReceive().has_value(); }

  base::ManualClock clock_;
  base::Queue<bool> emptied_{64};
  GroupConnListenerPtr lis_ = NewGroupListener(std::make_shared<nullListener>(), clock_,
                                               [this] { (void)emptied_.TrySend(true); });
  base::TaskGroup tasks_;
};

TEST_F(ListenerTest, MainMembersThreeSecondsApartAreAnsweredTogetherAndAcceptedOnce) {
  auto s = Arrive(Main(41, false));
  WaitPendingTimer();
  EXPECT_TRUE(NoAnswerYet(*s));
  clock_.Advance(3s);
  EXPECT_TRUE(NoAnswerYet(*s));
  auto r = Arrive(Main(41, true));
  EXPECT_EQ(Answer(*r), "OK");
  EXPECT_EQ(Answer(*s), "OK");

  auto acc = lis_->Accept();
  ASSERT_TRUE(acc) << acc.error().Text();
  // The accepted stream reads the sender direction and writes the other.
  ASSERT_TRUE(s->Write("to listener"));
  char buf[32];
  auto n = (*acc)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "to listener");
  ASSERT_TRUE((*acc)->Write("to dialer"));
  n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "to dialer");

  // The next accepted stream is the next one joined: none was put twice.
  Join(42);
  auto next = lis_->Accept();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::dynamic_pointer_cast<RWConn>(*next)->StreamId(), 42u);
}

TEST_F(ListenerTest, LoneMainMemberTimesOutAndItsIdIsUnknownAgain) {
  auto s = Arrive(Main(5, true));
  WaitPendingTimer();
  clock_.Advance(14s);
  EXPECT_TRUE(NoAnswerYet(*s));
  clock_.Advance(1s);
  EXPECT_EQ(Answer(*s), "i/o timeout");
  EXPECT_TRUE(ClosedByListener(*s));
  EXPECT_EQ(Refusal(Standby(5, true, 1, 2)), "invalid conn");
  // A new stream of that id joins as any other.
  Join(5);
}

TEST_F(ListenerTest, MainRequestAfterTheWindowClosedIsDuplicate) {
  auto [s, r] = Join(9);
  WaitPendingTimer();
  clock_.Advance(20s);
  EXPECT_EQ(Refusal(Main(9, true)), "duplicate conn");
  EXPECT_EQ(Refusal(Main(9, false)), "duplicate conn");
  // The joined stream is undisturbed.
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  ASSERT_TRUE(s->Write("x"));
  char b;
  EXPECT_TRUE((*acc)->Read({&b, 1}));
}

TEST_F(ListenerTest, RefusalsAnswerTheTextAndTheListenerServesOn) {
  struct Case {
    const char* name;
    GroupConnRequest req;
    std::string want;
  };
  GroupConnRequest noSenderOpts = Main(1, true, 2);
  noSenderOpts.SenderOption.reset();
  GroupConnRequest noReceiverOpts = Main(1, false, 2);
  noReceiverOpts.ReceiverOption.reset();
  GroupConnRequest rawWithId = Main(1, true);
  rawWithId.ConnId = 3;
  GroupConnRequest zero = Main(1, false);
  zero.ConnSize = 0;
  GroupConnRequest over = Main(1, false, 17);
  GroupConnRequest negative = Main(1, true);
  negative.ConnSize = -2;
  const Case cases[] = {
      {"standby before any main member", Standby(1, false, 1, 2), "invalid conn"},
      {"standby of a sending half before any", Standby(1, true, 1, 2), "invalid conn"},
      {"connSize 0", zero, "invalid conn"},
      {"connSize 17", over, "invalid conn"},
      {"negative connSize", negative, "invalid conn"},
      {"sending main of two without options", noSenderOpts, "invalid conn"},
      {"receiving main of two without options", noReceiverOpts, "invalid conn"},
      {"one member with connId 3", rawWithId, "invalid conn"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.req), c.want) << c.name;
  // None of them left a stream behind or stopped the loop.
  auto [s, r] = Join(1);
  EXPECT_TRUE(lis_->Accept());
}

TEST_F(ListenerTest, SecondRequestForAWaitingOrJoinedHalfIsDuplicateAndLeavesTheStream) {
  auto s = Arrive(Main(3, false));
  WaitPendingTimer();
  EXPECT_EQ(Refusal(Main(3, false)), "duplicate conn");
  EXPECT_TRUE(NoAnswerYet(*s));  // the waiter is still waiting
  auto r = Arrive(Main(3, true));
  EXPECT_EQ(Answer(*r), "OK");
  EXPECT_EQ(Answer(*s), "OK");
  // Joined, window still open.
  EXPECT_EQ(Refusal(Main(3, true)), "duplicate conn");
  EXPECT_EQ(Refusal(Main(3, false)), "duplicate conn");
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  ASSERT_TRUE((*acc)->Write("still"));
  char buf[8];
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "still");
}

TEST_F(ListenerTest, StandbyJoinsAGroupHalfOnlyAndAfterTheWindow) {
  // Sender direction of two members: the listener's half is a receiver.
  auto s = Arrive(Main(8, false, 2));
  auto r = Arrive(Main(8, true));
  ASSERT_EQ(Answer(*s), "OK");
  ASSERT_EQ(Answer(*r), "OK");
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  EXPECT_TRUE(std::dynamic_pointer_cast<GroupReceiver>(std::dynamic_pointer_cast<RWConn>(*acc)->ReadHalf()));
  auto standby = Arrive(Standby(8, false, 1, 2));
  EXPECT_EQ(Answer(*standby), "OK");
  // The receiver direction's half is the member itself: no standby joins it.
  EXPECT_EQ(Refusal(Standby(8, true, 1, 2)), "invalid conn");
}

TEST_F(ListenerTest, WaiterWhoseStreamWasClosedIsStillAnswered) {
  auto s = Arrive(Main(20, true));
  WaitPendingTimer();
  // Its half ends (and closes the stream) while it waits for the other.
  lis_->CloseStreamFrom(20, true);
  clock_.Advance(15s);
  EXPECT_EQ(Answer(*s), "i/o timeout");
  Join(20);
}

TEST_F(ListenerTest, ClosingTheAcceptedStreamForgetsIt) {
  auto [s, r] = Join(12);
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  ASSERT_TRUE((*acc)->Close());
  // The id is free at once: a new stream of it waits and joins.
  Join(12);
  EXPECT_TRUE(lis_->Accept());
}

TEST_F(ListenerTest, ShutdownAnswersWaitersByClosingAndAcceptSaysDie) {
  auto s = Arrive(Main(77, true));
  WaitPendingTimer();
  lis_->Shutdown();
  EXPECT_TRUE(ClosedByListener(*s));
  auto acc = lis_->Accept();
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Text(), "die");
  // Members arriving later are closed unanswered.
  auto late = Arrive(Main(78, true), false);
  EXPECT_TRUE(ClosedByListener(*late));
  lis_->Shutdown();  // twice is harmless
}

// An owner ends a listener once nothing is held: it learns when the last
// stream leaves, and a stream counts from before its members are answered.
TEST_F(ListenerTest, TellsWhenTheLastStreamLeaves) {
  EXPECT_TRUE(lis_->Empty());
  lis_->Reserve();
  EXPECT_FALSE(lis_->Empty()) << "a member is being placed";
  lis_->Release();
  EXPECT_TRUE(lis_->Empty());

  // Refused members leave nothing and tell nothing.
  EXPECT_EQ(Refusal(Standby(1, false, 1, 2)), "invalid conn");
  EXPECT_TRUE(lis_->Empty());

  // Held from the moment the answers go out, until the last one is closed.
  Join(1);
  EXPECT_FALSE(lis_->Empty());
  Join(2);
  auto a1 = lis_->Accept(), a2 = lis_->Accept();
  ASSERT_TRUE(a1 && a2);
  ASSERT_TRUE((*a1)->Close());
  EXPECT_FALSE(lis_->Empty());
  ASSERT_TRUE((*a2)->Close());
  EXPECT_TRUE(EmptiedOnce());
  EXPECT_TRUE(lis_->Empty());
  EXPECT_TRUE(NotEmptied()) << "told once";
  // The joined streams' windows close (their pending timer is done).
  clock_.Advance(kPendingTimeout);
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() == 0; }));

  // A half whose other half never comes leaves at the end of the pending time.
  auto lone = Arrive(Main(3, true));
  WaitPendingTimer();
  EXPECT_FALSE(lis_->Empty());
  clock_.Advance(kPendingTimeout);
  EXPECT_EQ(Answer(*lone), "i/o timeout");
  EXPECT_TRUE(EmptiedOnce());
  EXPECT_TRUE(lis_->Empty());

  // A group half that ends closes its stream through the listener.
  auto s = Arrive(Main(4, false, 2));
  auto r = Arrive(Main(4, true));
  ASSERT_EQ(Answer(*s), "OK");
  ASSERT_EQ(Answer(*r), "OK");
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  auto half = std::dynamic_pointer_cast<RWConn>(*acc)->ReadHalf();
  ASSERT_TRUE(half);
  (void)half->Close();
  EXPECT_TRUE(EmptiedOnce());
  (void)(*acc)->Close();
}

TEST_F(ListenerTest, ListenerNeverDialsStandbyMembers) {
  EXPECT_FALSE(lis_->IsDialer());
  EXPECT_FALSE(lis_->CheckConnProperty(0, {}));
  auto r = lis_->OpenStandbyStream(1, 1, 2, 0, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid conn");
}

}  // namespace
}  // namespace quillora::groupconn
