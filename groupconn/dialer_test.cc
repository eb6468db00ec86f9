#include "groupconn/dialer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "groupconn/errors.h"
#include "groupconn/listener.h"
#include "groupconn/receiver.h"
#include "groupconn/sender.h"
#include "groupconn/setup.h"
#include "groupconn/testing.h"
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

// Opens member connections as in-process pairs; the far end of each is
// served by serve on a task of its own (a group listener, or a script).
class pipeDialer final : public streamDialer {
 public:
  explicit pipeDialer(std::function<void(base::ConnPtr)> serve) : serve_(std::move(serve)) {}
  ~pipeDialer() override { tasks_.Wait(); }

  base::Result<MemberStream> OpenStream(uint32_t connId, int peerType, const GroupConnRequest&,
                                       const GroupConnProperty& property) override {
    {
      std::lock_guard lk(mu_);
      opened_.push_back({connId, peerType, property.ConnType});
    }
    auto [near, far] = base::ConnPair(1 << 20);
    tasks_.Go([this, far] { serve_(far); });
    return MemberStream{near, 4};
  }
  struct Open {
    uint32_t connId;
    int peerType;
    int32_t connType;
  };
  std::vector<Open> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  void Wait() { tasks_.Wait(); }

 private:
  const std::function<void(base::ConnPtr)> serve_;
  std::mutex mu_;
  std::vector<Open> opened_;  // guarded by mu_
  base::TaskGroup tasks_;
};

GroupConnProperty Prop(int32_t t) {
  GroupConnProperty p;
  p.ConnType = t;
  return p;
}

// An option set as the transport builds it: c1 members of types t1 from
// the dialer, c2 of types t2 back.
void SetOptions(GroupConnDialer& d, int key, std::vector<int32_t> t1, std::vector<int32_t> t2, int64_t bucket = 2 << 20) {
  auto sender = [&](const std::vector<int32_t>& t) {
    GroupSenderOptions o;
    o.ConnectionSize = static_cast<int>(t.size());
    o.WriteBucket = bucket;
    o.FastResentCount = 64;
    o.FastResentTimeout = 1500;
    for (auto x : t) o.ConnProperties.push_back(Prop(x));
    return o;
  };
  auto receiver = [&](const std::vector<int32_t>& t) {
    GroupReceiverOptions o;
    o.ConnectionSize = static_cast<int>(t.size());
    o.SeqFeatureMax = static_cast<int>((bucket + bucket / 4) / 8192);
    o.SeqMustRecv = 32;
    for (auto x : t) o.ConnProperties.push_back(Prop(x));
    return o;
  };
  d.SetupDialerOption(key, {sender(t1), sender(t2)}, {receiver(t1), receiver(t2)});
}

// A dialer against a real group listener over in-process pairs.
class DialerTest : public ::testing::Test {
 protected:
  ~DialerTest() override {
    (void)dialer_->Close();
    lis_->Shutdown();
    inner_->Wait();
  }

  GroupConnListenerPtr lis_ = NewGroupListener(std::make_shared<nullListener>());
  std::shared_ptr<pipeDialer> inner_ =
      std::make_shared<pipeDialer>([l = lis_](base::ConnPtr c) { l->GotNewConn(std::move(c)); });
  GroupConnDialerPtr dialer_ = NewGroupDialer(inner_, base::RealClock(), std::make_shared<testing::FixedRand>());
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string ReadAll(base::Conn& c, size_t n) {
  std::string got;
  std::string buf(64 << 10, '\0');
  while (got.size() < n) {
    auto r = c.Read(buf);
    if (!r || *r == 0) break;
    got.append(buf.data(), *r);
  }
  return got;
}

TEST_F(DialerTest, GroupStreamCarriesBothDirectionsAndDialsItsStandbyMembers) {
  SetOptions(*dialer_, 6, {4, 4}, {0});
  SetOptions(*dialer_, 7, {0}, {4, 4});
  for (int key : {6, 7}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(dialer_->UseGroupConn(key));
    auto c = dialer_->OpenStream(key);
    ASSERT_TRUE(c) << c.error().Text();
    auto acc = lis_->Accept();
    ASSERT_TRUE(acc) << acc.error().Text();

    const std::string up = Pattern(3 << 20, key), down = Pattern(1 << 20, key + 10);
    base::TaskGroup t;
    std::string gotUp;
    t.Go([&] { gotUp = ReadAll(**acc, up.size()); });
    ASSERT_TRUE((*c)->Write(up));
    ASSERT_TRUE((*acc)->Write(down));
    EXPECT_TRUE(ReadAll(**c, down.size()) == down);
    t.Wait();
    EXPECT_TRUE(gotUp == up);

    // The direction of two members dialled its member 1 once the stream stood.
    EXPECT_TRUE(Eventually([&] {
      for (auto& o : inner_->Opened()) {
        if (o.connId == 1) return true;
      }
      return false;
    }));
    // The end whose writing half is the group sender closes first: its
    // close waits for every frame to be acknowledged, then ends the stream.
    auto& first = key == 6 ? *c : *acc;
    auto& second = key == 6 ? *acc : *c;
    auto st = first->Close();
    EXPECT_TRUE(st) << st.error().Text();
    (void)second->Close();
    EXPECT_TRUE(Eventually([&] { return dialer_->StreamCount() == 0; }));
  }
}

TEST_F(DialerTest, LastWordsOfTheListenerAreReadAfterTheSendingHalfEnded) {
  SetOptions(*dialer_, 6, {4, 4}, {0});
  auto c = dialer_->OpenStream(6);
  ASSERT_TRUE(c) << c.error().Text();
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  // The listener answers and closes: the dialer's sending half ends with
  // it and the dialer forgets the stream.
  ASSERT_TRUE((*acc)->Write("bye"));
  (void)(*acc)->Close();
  ASSERT_TRUE(Eventually([&] { return dialer_->StreamCount() == 0; }));
  // What came on the one-member direction before the end is still read.
  char buf[8];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string_view(buf, *n), "bye");
  (void)(*c)->Close();
}

TEST_F(DialerTest, OneMemberSetsMakeTheDialerTheCloser) {
  SetOptions(*dialer_, 0, {1}, {1});
  EXPECT_FALSE(dialer_->UseGroupConn(0));
  auto c = dialer_->OpenStream(0);
  ASSERT_TRUE(c) << c.error().Text();
  auto rw = std::dynamic_pointer_cast<RWConn>(*c);
  ASSERT_TRUE(rw);
  // Both halves are the member connections themselves.
  EXPECT_FALSE(std::dynamic_pointer_cast<GroupSender>(rw->WriteHalf()));
  EXPECT_FALSE(std::dynamic_pointer_cast<GroupReceiver>(rw->ReadHalf()));
  EXPECT_EQ(dialer_->StreamCount(), 1u);
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ(dialer_->StreamCount(), 0u);
  // No standby member was ever dialled.
  for (auto& o : inner_->Opened()) EXPECT_EQ(o.connId, 0u);
}

TEST_F(DialerTest, UnknownKeyOpensNothingAndClosedDialerSaysDie) {
  auto c = dialer_->OpenStream(3);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dialer option not found");
  EXPECT_TRUE(inner_->Opened().empty());
  EXPECT_FALSE(dialer_->UseGroupConn(3));

  // The initial connection is the call's: closed on the refusal.
  auto [near, far] = base::ConnPair();
  EXPECT_FALSE(dialer_->OpenWithInitialConn(3, 4, near));
  char b;
  auto r = far->Read({&b, 1});
  EXPECT_TRUE(!r || *r == 0);

  // Close closes the halves of the open streams; later opens say "die".
  SetOptions(*dialer_, 6, {4, 4}, {0});
  auto open = dialer_->OpenStream(6);
  ASSERT_TRUE(open) << open.error().Text();
  auto acc = lis_->Accept();
  ASSERT_TRUE(acc);
  ASSERT_TRUE(dialer_->Close());
  EXPECT_EQ(dialer_->StreamCount(), 0u);
  auto rd = (*open)->Read({&b, 1});
  EXPECT_TRUE(!rd || *rd == 0);
  auto again = dialer_->OpenStream(6);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "die");
  auto standby = dialer_->OpenStandbyStream(1, 1, 2, 4, true, Prop(4));
  ASSERT_FALSE(standby);
  EXPECT_EQ(standby.error().Text(), "die");
}

// A listening side that records every request and answers it with answer(request).
class scriptedSide {
 public:
  explicit scriptedSide(std::function<std::string(const GroupConnRequest&)> answer) : answer_(std::move(answer)) {}
  void Serve(base::ConnPtr c) {
    GroupConnRequest req;
    if (!ReadSetupMessage(*c, req)) {
      (void)c->Close();
      return;
    }
    {
      std::lock_guard lk(mu_);
      reqs_.push_back(req);
    }
    GroupConnResponse resp;
    resp.Err = answer_(req);
    (void)WriteSetupMessage(*c, resp);
    if (resp.Err != "OK") (void)c->Close();
    std::lock_guard lk(mu_);
    conns_.push_back(c);
  }
  std::vector<GroupConnRequest> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  ~scriptedSide() {
    for (auto& c : conns_) (void)c->Close();
  }

 private:
  const std::function<std::string(const GroupConnRequest&)> answer_;
  std::mutex mu_;
  std::vector<GroupConnRequest> reqs_;  // guarded by mu_
  std::vector<base::ConnPtr> conns_;    // guarded by mu_
};

TEST(DialerScriptTest, RequestsIdsAndGenerations) {
  auto side = std::make_shared<scriptedSide>([](const GroupConnRequest&) { return "OK"; });
  auto inner = std::make_shared<pipeDialer>([side](base::ConnPtr c) { side->Serve(std::move(c)); });
  {
    auto d = NewGroupDialer(inner);
    SetOptions(*d, 7, {0}, {4, 4});
    auto c = d->OpenStream(7);
    ASSERT_TRUE(c) << c.error().Text();
    // The main members (a standby member of the receiving half may follow).
    std::vector<GroupConnRequest> reqs;
    for (auto& q : side->Requests()) {
      if (q.ConnId == 0) reqs.push_back(q);
    }
    ASSERT_EQ(reqs.size(), 2u);
    // The first stream id lies in 1..10000 and the two mains carry generations 1 and 2.
    EXPECT_GE(reqs[0].StreamId, 1u);
    EXPECT_LE(reqs[0].StreamId, 10000u);
    EXPECT_EQ(reqs[0].StreamId, reqs[1].StreamId);
    EXPECT_EQ(reqs[0].Unique + reqs[1].Unique, 3u);
    for (auto& q : reqs) {
      EXPECT_EQ(q.ConnId, 0u);
      if (q.Sender) {
        // Receiver direction, two members: the listener's sending half's options.
        EXPECT_EQ(q.ConnSize, 2);
        ASSERT_TRUE(q.SenderOption);
        EXPECT_EQ(q.SenderOption->WriteBucket, 2 << 20);
        EXPECT_EQ(q.SenderOption->FastResentCount, 64);
        EXPECT_EQ(q.SenderOption->FastResentTimeout, 1500);
        ASSERT_EQ(q.SenderOption->Props.size(), 2u);
        EXPECT_EQ(q.SenderOption->Props[1].ConnType, 4);
      } else {
        // Sender direction, one member: an empty option block.
        EXPECT_EQ(q.ConnSize, 1);
        ASSERT_TRUE(q.ReceiverOption);
        EXPECT_EQ(q.ReceiverOption->SeqFeatureMax, 0);
      }
    }
    (void)(*c)->Close();
    (void)d->Close();
  }
  inner->Wait();

  // With the generator drawing 0 the ids are 1, 2, ...
  auto d = NewGroupDialer(inner, base::RealClock(), std::make_shared<testing::FixedRand>());
  SetOptions(*d, 0, {1}, {1});
  for (uint32_t want : {1u, 2u}) {
    auto c = d->OpenStream(0);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::dynamic_pointer_cast<RWConn>(*c)->StreamId(), want);
    (void)(*c)->Close();
  }
  (void)d->Close();
  inner->Wait();
}

TEST(DialerScriptTest, RefusalsReachTheCaller) {
  // Standby members are refused with a text of the listener's own.
  const std::string text = "no room for member 1 here";
  auto side = std::make_shared<scriptedSide>([&](const GroupConnRequest& q) {
    if (q.ConnId != 0) return text;
    return std::string(q.Sender ? "OK" : "invalid conn");
  });
  auto inner = std::make_shared<pipeDialer>([side](base::ConnPtr c) { side->Serve(std::move(c)); });
  auto d = NewGroupDialer(inner);
  auto s = d->OpenStandbyStream(99, 1, 2, 4, true, Prop(4));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), text);
  auto opened = inner->Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].connId, 1u);
  EXPECT_EQ(opened[0].peerType, 4);  // the half's peer type
  EXPECT_EQ(opened[0].connType, 4);
  // A standby of a sending half asks the listener for a receiving one.
  ASSERT_EQ(side->Requests().size(), 1u);
  EXPECT_FALSE(side->Requests()[0].Sender);

  // A refused main member fails the open with "broken pipe".
  SetOptions(*d, 6, {4, 4}, {0});
  auto c = d->OpenStream(6);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "broken pipe");
  EXPECT_EQ(d->StreamCount(), 0u);
  (void)d->Close();
  inner->Wait();
}

}  // namespace
}  // namespace quillora::groupconn
