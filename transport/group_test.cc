// Group streams between two test devices whose links stand for LAN and
// relay links: every stream of a link is an in-process pair whose far end
// the other device serves as a peer stream of the link's user.
#include "transport/group.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "conn/pack.h"
#include "groupconn/rwconn.h"
#include "groupconn/setup.h"
#include "lib/logger/logger.h"
#include "sdkbase/message/request.h"
#include "transport/log.h"
#include "transport/group_util_test.h"

namespace quillora::transport {
namespace {

constexpr std::string_view kA = "AAAA0001";
constexpr std::string_view kB = "BBBB0002";
constexpr int64_t kBigMemory = 8ll << 30;

// The codes of "group disable code=" lines, in order.
class DecisionLog {
 public:
  static DecisionLog& Get() {
    static DecisionLog* l = [] {
      auto* d = new DecisionLog;
      (void)logger::SwitchDefault(logger::Discard());
      (void)Log();  // the facility first, then its debug output
      logger::Default().SetDebug("transport", true);
      logger::Default().AddHandler(logger::LevelDebug, [d](logger::LogLevel, const std::string& line) {
        static constexpr std::string_view kMark = "group disable code=";
        auto at = line.find(kMark);
        if (at == line.npos) return;
        std::lock_guard lk(d->mu_);
        d->codes_.push_back(std::atoi(line.c_str() + at + kMark.size()));
      });
      return d;
    }();
    return *l;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    codes_.clear();
  }
  std::vector<int> Codes() {
    std::lock_guard lk(mu_);
    return codes_;
  }

 private:
  std::mutex mu_;
  std::vector<int> codes_;
};

// A link that stands for a real one of peer type peerType.
class LoopLink final : public PeerDialer {
 public:
  LoopLink(TestDevice& far, std::string user, int peerType, base::TimePoint shake)
      : far_(far), user_(std::move(user)), peer_type_(peerType), shake_(shake) {}
  ~LoopLink() override {
    (void)Close();
    tasks_.Wait();
  }
  base::Status Close() override {
    if (die_.Close()) {
      std::lock_guard lk(mu_);
      for (auto& c : ends_) (void)c->Close();
    }
    return base::Ok();
  }
  const base::StopSignal& GetDieCh() override { return die_; }
  msg::TransportPeerInfo Info() override {
    return {"127.0.0.1:1", "10.0.0." + std::to_string(peer_type_) + ":8896", !die_.Closed(), peer_type_};
  }
  bool IsClosed() override { return die_.Closed(); }
  base::Result<base::ConnPtr> OpenStream(api::TransportControl) override {
    auto [mine, theirs] = base::ConnPair(1 << 20);
    {
      std::lock_guard lk(mu_);
      if (die_.Closed()) return base::Fail(base::ErrClosed());
      ends_.push_back(mine);
      ends_.push_back(theirs);
    }
    ++opens;
    tasks_.Go([this, s = theirs] { far_.ServeNatStream(api::WithLinkUser(base::Background(), user_), s, false); });
    return mine;
  }
  int PeerType() const override { return peer_type_; }
  base::TimePoint ShakeTime() const override { return shake_; }

  std::atomic<int> opens{0};

 private:
  TestDevice& far_;
  const std::string user_;
  const int peer_type_;
  const base::TimePoint shake_;
  base::StopSignal die_;
  std::mutex mu_;
  std::vector<base::ConnPtr> ends_;  // guarded by mu_
  base::TaskGroup tasks_;
};

struct Facts {
  std::string versionB = "1.3.2";
  int64_t memoryA = kBigMemory, memoryB = kBigMemory;
  bool lan = false;  // a LAN link instead of the relays
  Options b;         // B's transport options
};

class GroupTest : public TwoDeviceTest {
 protected:
  void Start(Facts f) {
    facts_ = std::move(f);
    a_ = NewDevice(std::string(kA));
    b_ = NewDevice(std::string(kB));
    ASSERT_TRUE(a_ && b_);
    a_->hooks.GetLocalNetInfo = [this](msg::NetInfo& n) {
      n.LocalIpv4 = "127.0.0.1";
      n.Version = std::string(api::kVersion);
      n.MemoryTotal = facts_.memoryA;
      return base::Ok();
    };
    b_->hooks.GetLocalNetInfo = [this](msg::NetInfo& n) {
      n.LocalIpv4 = "127.0.0.1";
      n.Version = facts_.versionB;
      n.MemoryTotal = facts_.memoryB;
      return base::Ok();
    };
    AddTestRoutes(*b_);
    AddSourceRoute(*b_);
    TestDevice::Join(*a_, *b_);
    Options o;
    o.paths = Paths();
    o.relay_order = [this] { return relay2_first_.load(); };
    ta_ = NewTransport(*a_, o);
    tb_ = NewTransport(*b_, facts_.b);
  }

  void TearDown() override {
    // B first: its listeners hold member streams of A's links.
    if (tb_) (void)tb_->Close();
    CloseDevices();
  }

  PathTable Paths() {
    PathTable t;
    for (int bit = 0; bit < 7; ++bit) {
      t.direct[bit] = [this, bit](TransportClient& c, const base::ContextPtr&, const HandshakerPtr&, int peerType,
                                  base::TimePoint shake, const PathResultPtr& out) {
        if (bit == 0 && facts_.lan) c.OfferLink(out, Link(peerType, shake));
        out->Close();
      };
    }
    t.relays = [this](TransportClient& c, const base::ContextPtr&, const HandshakerPtr&, base::TimePoint shake,
                      const PathResultPtr& r1, const PathResultPtr& r2) {
      for (auto [box, type] : {std::pair{r1, api::kPeerForwarder0}, std::pair{r2, api::kPeerForwarder1}}) {
        if (!box) continue;
        if (!facts_.lan) c.OfferLink(box, Link(type, shake));
        box->Close();
      }
    };
    return t;
  }

  std::shared_ptr<LoopLink> Link(int type, base::TimePoint shake) {
    auto l = std::make_shared<LoopLink>(*b_, kUser, type, shake);
    std::lock_guard lk(mu_);
    links_[type] = l;
    return l;
  }
  std::shared_ptr<LoopLink> LinkOf(int type) {
    std::lock_guard lk(mu_);
    return links_[type].lock();
  }

  base::Result<api::PeerStream> OpenGroup(api::GroupConnDirection d) {
    return ta_->OpenGroupStream(base::Background(), kUser, kB, api::DeviceType::DeviceTypeUser, d, 1);
  }
  TransportClientPtr Client() { return ta_->CreateClient(kUser, kB, api::DeviceType::DeviceTypeUser); }

  // Makes both relay links (a race over the relays), so that later opens
  // find them.
  void BothRelays() {
    auto s = ta_->OpenStream2(base::Background(), kUser, kB, api::DeviceType::DeviceTypeUser, 0x180, 0);
    ASSERT_TRUE(s) << s.error().Text();
    (void)s->conn->Close();
    ASSERT_TRUE(Eventually([&] { return Client()->Peer(4) && Client()->Peer(5); }));
  }

  // A member request of device deviceId over a link of linkUser to B: the
  // answer, or "<closed>".
  std::string Member(const std::string& linkUser, const std::string& deviceId, const groupconn::GroupConnRequest& req) {
    auto [mine, theirs] = base::ConnPair();
    std::thread serve([&, s = theirs] { b_->ServeNatStream(api::WithLinkUser(base::Background(), linkUser), s, false); });
    msg::Message m = msg::PrepareMessage(std::string(api::kVersion), std::string(kGroupConnPath), "POST", kUser);
    if (!deviceId.empty()) m.Extra["deviceId"] = deviceId;
    std::string out = "<closed>";
    if (conn::PackConnMessage(*mine, m) && groupconn::WriteSetupMessage(*mine, req)) {
      groupconn::GroupConnResponse resp;
      if (groupconn::ReadSetupMessage(*mine, resp)) out = resp.Err;
    }
    (void)mine->Close();
    serve.join();
    return out;
  }

  Facts facts_;
  std::atomic<bool> relay2_first_{false};
  std::mutex mu_;
  std::map<int, std::weak_ptr<LoopLink>> links_;  // guarded by mu_
};

groupconn::GroupConnRequest Standby(uint32_t streamId) {
  groupconn::GroupConnRequest r;
  r.StreamId = streamId;
  r.ConnId = 1;
  r.ConnSize = 2;
  r.Sender = false;
  r.Unique = 1000;
  return r;
}

bool IsGroup(const api::PeerStream& s) { return std::dynamic_pointer_cast<groupconn::RWConn>(s.conn) != nullptr; }

TEST(GroupDecisionTest, CodesInOrder) {
  msg::NetInfo ok, old, bad, low;
  ok.Version = "1.3.2";
  ok.MemoryTotal = kGroupMinMemory;
  old = ok;
  old.Version = "1.3.1";
  bad = ok;
  bad.Version = "one.three";
  low = ok;
  low.MemoryTotal = kGroupMinMemory - 1;
  struct Case {
    int peer;
    const msg::NetInfo *local, *remote;
    int direction;
    GroupDecision want;
  } cases[] = {
      {0, &ok, &ok, 0, kGroupDirectLink},   {3, &ok, &ok, 0, kGroupDirectLink},
      {4, nullptr, nullptr, 0, kGroupNoHandshake}, {5, &ok, &bad, 0, kGroupBadVersion},
      {4, &ok, &old, 0, kGroupOldVersion},  {4, &ok, &low, 0, kGroupLowMemory},
      {4, &low, &ok, 0, kGroupLowMemory},   {4, &ok, &ok, 2, kGroupNoDirection},
      {5, &ok, &ok, 1, kGroupOpen},         {4, &old, &ok, 0, kGroupOpen},
      // Checked in order: the link before the version, memory before the direction.
      {2, nullptr, nullptr, 2, kGroupDirectLink}, {4, &ok, &low, 2, kGroupLowMemory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideGroup(c.peer, c.local, c.remote, c.direction), c.want)
        << "peer " << c.peer << " direction " << c.direction;
  }
}

TEST(GroupMaskTest, MemberMasks) {
  struct Case {
    int32_t type;
    uint32_t connId;
    int mainPeer;
    api::AccessType want;
  } cases[] = {
      {4, 1, api::kPeerForwarder0, 0x57F}, {4, 1, api::kPeerForwarder1, 0x4FF}, {4, 0, api::kPeerForwarder0, 0x1FF},
      {3, 1, api::kPeerUdp, 0x5BF},        {3, 1, api::kPeerForwarder0, 0x440}, {1, 1, 0, 0x403},
      {2, 0, 0, 0x43F},                    {0, 1, 0, 0x1FF},                     {9, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupMemberMask(c.type, c.connId, c.mainPeer), c.want) << c.type << "/" << c.connId << "/" << c.mainPeer;
  }
}

TEST(GroupOptionTest, RowsAsTheDialerStoresThem) {
  GroupOptionRow r = setupGroupOption(2, 1, 2097152, {4, 4}, {0});
  EXPECT_EQ(r.senders[0].ConnectionSize, 2);
  EXPECT_EQ(r.senders[0].WriteBucket, 2097152);
  EXPECT_EQ(r.senders[0].FastResentCount, 64);
  EXPECT_EQ(r.senders[0].FastResentTimeout, 1500);
  ASSERT_EQ(r.senders[0].ConnProperties.size(), 2u);
  EXPECT_EQ(r.senders[0].ConnProperties[1].ConnType, 4);
  EXPECT_EQ(r.senders[1].ConnectionSize, 1);
  EXPECT_EQ(r.receivers[0].SeqFeatureMax, 320);  // (2 MiB + 512 KiB) / 8192
  EXPECT_EQ(r.receivers[0].SeqMustRecv, 32);
  EXPECT_EQ(setupGroupOption(1, 1, 4194304, {1}, {1}).receivers[1].SeqFeatureMax, 640);
  EXPECT_EQ(setupGroupOption(1, 1, 3145728, {2}, {0}).receivers[1].SeqFeatureMax, 480);
}

struct DecisionCase {
  const char* name;
  Facts facts;
  int direction;
  int code;
};

class GroupDecisionTableTest : public GroupTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(GroupDecisionTableTest, Decides) {
  const DecisionCase& c = GetParam();
  Start(c.facts);
  // The first open of all paths races only the direct ones when they fail
  // at once: the relays are made beforehand.
  if (!c.facts.lan) BothRelays();
  DecisionLog::Get().Clear();
  auto s = OpenGroup(c.direction);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(DecisionLog::Get().Codes(), std::vector<int>{c.code});
  EXPECT_EQ(IsGroup(*s), c.code == 0);
  // Grouped or not, the stream carries a request.
  auto t = SinkStream(s->conn, 1 << 20, 3);
  EXPECT_EQ(t.error, "");
  EXPECT_TRUE(t.answered == t.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GroupDecisionTableTest,
    ::testing::Values(DecisionCase{"lan", Facts{.lan = true}, 0, 7},
                      DecisionCase{"old_target", Facts{.versionB = "1.3.1"}, 0, 4},
                      DecisionCase{"unparsed_version", Facts{.versionB = "v-next"}, 0, 3},
                      DecisionCase{"small_target", Facts{.memoryB = 1048575999}, 0, 5},
                      DecisionCase{"small_self", Facts{.memoryA = 1000}, 1, 5},
                      DecisionCase{"no_direction", Facts{}, 2, 6},
                      DecisionCase{"no_row", Facts{}, 3, 8},
                      DecisionCase{"grouped_sending", Facts{}, 0, 0},
                      DecisionCase{"grouped_receiving", Facts{.versionB = "1.3.9"}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GroupTest, SecondMemberAvoidsTheMainRelay) {
  Start({});
  BothRelays();
  for (bool relay2First : {false, true}) {
    SCOPED_TRACE(relay2First);
    relay2_first_ = relay2First;
    const int mainType = relay2First ? api::kPeerForwarder1 : api::kPeerForwarder0;
    const int otherType = relay2First ? api::kPeerForwarder0 : api::kPeerForwarder1;
    auto main = LinkOf(mainType), other = LinkOf(otherType);
    ASSERT_TRUE(main && other);
    const int mainBefore = main->opens, otherBefore = other->opens;
    auto s = OpenGroup(0);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(IsGroup(*s));
    EXPECT_EQ(s->peer_type, mainType);
    // Both main members go over the main relay, member 1 over the other.
    EXPECT_EQ(main->opens - mainBefore, 2);
    EXPECT_TRUE(Eventually([&] { return other->opens - otherBefore == 1; }));
    // All members of A's stream went to one listener.
    EXPECT_EQ(tb_->GroupListenerCount(), 1u);
    auto t = SinkStream(s->conn, 4 << 20, 9);
    EXPECT_EQ(t.error, "");
    EXPECT_TRUE(t.answered == t.sent);
    EXPECT_EQ(main->opens - mainBefore, 2);
  }
}

TEST_F(GroupTest, ReceivingGroupStreamCarriesTheBulk) {
  Start({});
  BothRelays();
  auto s = OpenGroup(1);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(IsGroup(*s));
  auto t = SourceStream(s->conn, 6 << 20, 77);
  EXPECT_EQ(t.error, "");
  EXPECT_TRUE(t.answered == t.sent);
  (void)s->conn->Close();
}

TEST_F(GroupTest, ListenersPerLinkUserAndDevice) {
  Start({});
  BothRelays();
  auto s = OpenGroup(0);
  ASSERT_TRUE(s) << s.error().Text();
  auto rw = std::dynamic_pointer_cast<groupconn::RWConn>(s->conn);
  ASSERT_TRUE(rw);
  ASSERT_TRUE(Eventually([&] { return tb_->GroupListenerCount() == 1; }));

  // Without a device id nothing is made and the member is closed.
  EXPECT_EQ(Member(kUser, "", Standby(rw->StreamId())), "<closed>");
  EXPECT_EQ(tb_->GroupListenerCount(), 1u);
  // Another device gets a listener of its own, where A's stream is unknown
  // (it ends with the refused member).
  EXPECT_EQ(Member(kUser, "CCCC0003", Standby(rw->StreamId())), "invalid conn");
  EXPECT_EQ(tb_->GroupListenerCount(), 1u);
  // A member over another user's link that names A finds none of user-one's streams.
  EXPECT_EQ(Member("user-two", std::string(kA), Standby(rw->StreamId())), "invalid conn");
  EXPECT_EQ(tb_->GroupListenerCount(), 1u);
  // Over user-one's link the same request reaches the stream.
  EXPECT_EQ(Member(kUser, std::string(kA), Standby(rw->StreamId())), "OK");
  EXPECT_EQ(tb_->GroupListenerCount(), 1u);
  (void)s->conn->Close();
}

groupconn::GroupConnRequest LoneMain(uint32_t streamId) {
  groupconn::GroupConnRequest r;
  r.StreamId = streamId;
  r.ConnSize = 1;
  r.Sender = true;
  return r;
}

// Each member naming a new device used to leave a listener (and its two
// tasks) until the transport closed. A listener ends with its last member:
// at once when it never held a stream, when the stream it held is closed,
// or when a half waited the pending time for the other in vain. No more
// than the limit are held at once.
TEST_F(GroupTest, ListenersEndWithTheirLastMemberAndTheirNumberIsBounded) {
  base::ManualClock clock;
  Facts f;
  f.b.clock = &clock;
  f.b.max_group_listeners = 20;
  Start(f);
  // Refused members: nothing is held once they are answered.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Member(kUser, fmt::format("DEV{:05d}", i), Standby(7)), "invalid conn");
    EXPECT_EQ(tb_->GroupListenerCount(), 0u) << i;
  }
  // Halves waiting for their other half hold their listeners.
  std::vector<std::string> answers(20);
  std::vector<std::thread> waiters;
  const size_t timers = clock.Pending();
  for (int i = 0; i < 20; ++i) {
    waiters.emplace_back([&, i] { answers[i] = Member(kUser, fmt::format("DEV{:05d}", i), LoneMain(5)); });
  }
  const bool armed = Eventually([&] { return clock.Pending() >= timers + 20; });
  EXPECT_TRUE(armed) << "the halves' pending timers";
  EXPECT_EQ(tb_->GroupListenerCount(), 20u);
  EXPECT_EQ(Member(kUser, "DEV-ONE-MORE", Standby(7)), "<closed>") << "past the limit";
  // A member of a device that has one finds it.
  EXPECT_EQ(Member(kUser, "DEV00003", Standby(5)), "invalid conn");
  EXPECT_EQ(tb_->GroupListenerCount(), 20u);
  clock.Advance(groupconn::kPendingTimeout);
  if (!armed) clock.Advance(groupconn::kPendingTimeout);
  for (auto& t : waiters) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "i/o timeout");
  // Each waiter's listener ended before its request returned.
  EXPECT_EQ(tb_->GroupListenerCount(), 0u);
  EXPECT_EQ(Member(kUser, "DEV00001", Standby(7)), "invalid conn") << "a fresh listener answers";
  (void)tb_->Close();  // before its clock goes
}

TEST_F(GroupTest, ListenerEndsWhenItsLastStreamCloses) {
  Start({});
  BothRelays();
  auto s1 = OpenGroup(0);
  auto s2 = OpenGroup(1);
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(IsGroup(*s1) && IsGroup(*s2));
  auto t = SinkStream(s1->conn, 1 << 20, 5);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(tb_->GroupListenerCount(), 1u);
  (void)s1->conn->Close();
  // The other stream still holds it.
  auto u = SourceStream(s2->conn, 1 << 20, 6);  // closes s2 when done
  EXPECT_EQ(u.error, "");
  ASSERT_TRUE(Eventually([&] { return tb_->GroupListenerCount() == 0; }));
  // The device opens another: a fresh listener takes it.
  auto s3 = OpenGroup(0);
  ASSERT_TRUE(s3);
  ASSERT_TRUE(IsGroup(*s3));
  t = SinkStream(s3->conn, 1 << 20, 7);
  EXPECT_EQ(t.error, "");
  (void)s3->conn->Close();
}

// A member that comes just as the listener's last member leaves is served
// by the live listener or a new one, never by one that has been ended.
TEST_F(GroupTest, MemberArrivingAsTheLastLeavesIsServed) {
  base::ManualClock clock;
  Facts f;
  f.b.clock = &clock;
  Start(f);
  for (int i = 0; i < 100; ++i) {
    const size_t timers = clock.Pending();
    std::string lone;
    std::thread waiter([&] { lone = Member(kUser, "DEV1", LoneMain(100 + i)); });
    const bool armed = Eventually([&] { return clock.Pending() > timers; });
    EXPECT_TRUE(armed) << i;
    std::string next;
    std::thread late([&] { next = Member(kUser, "DEV1", Standby(100 + i)); });
    clock.Advance(groupconn::kPendingTimeout);
    if (!armed) clock.Advance(groupconn::kPendingTimeout);
    waiter.join();
    late.join();
    EXPECT_EQ(lone, "i/o timeout") << i;
    EXPECT_EQ(next, "invalid conn") << i;
    EXPECT_EQ(tb_->GroupListenerCount(), 0u) << i;
  }
  (void)tb_->Close();
}

// A listener serves its streams on tasks drawn from a budget of its own;
// a stream past it is closed unserved while the served one is held.
TEST_F(GroupTest, StreamsPastTheListenersBudgetAreClosed) {
  Facts f;
  f.b.link_streams = 1;
  Start(f);
  // Shared with the handler, which may outlive a failed test's body.
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<base::StopSignal>();
  struct Release {
    base::StopSignal& s;
    ~Release() { s.Close(); }
  } release_at_end{*release};
  b_->GetP2PRouter().Handle("POST", "/test/hold",
                            [entered, release](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& c,
                                               const msgrouter::Params&) -> base::Status {
                              (*entered)++;
                              (void)release->WaitFor(kBound);
                              (void)c->Write("held");
                              return c->Close();
                            });
  BothRelays();
  auto held = OpenGroup(0);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE(IsGroup(*held));
  ASSERT_TRUE(conn::PackConnMessage(*held->conn, TestMsg("/test/hold")));
  ASSERT_TRUE(Eventually([&] { return entered->load() == 1; }));

  // The stream past the budget is closed as soon as it is joined: its
  // opener sees that while it still sets up the other direction ("broken
  // pipe") or on its first read.
  auto over = OpenGroup(0);
  if (over) {
    ASSERT_TRUE(IsGroup(*over));
    (void)conn::PackConnMessage(*over->conn, TestMsg("/test/hold"));  // may find it closed already
    (void)over->conn->SetReadDeadline(Soon());
    char buf[8];
    auto r = over->conn->Read(buf);
    if (r) {
      EXPECT_EQ(*r, 0u) << "answered past the budget";
    } else {
      EXPECT_FALSE(r.error().Timeout()) << "never closed";
    }
    (void)over->conn->Close();
  } else {
    EXPECT_EQ(over.error().Text(), "broken pipe");
  }
  EXPECT_EQ(entered->load(), 1);

  release->Close();
  (void)held->conn->SetReadDeadline(Soon());
  std::string got(4, '\0');
  EXPECT_TRUE(base::ReadFull(*held->conn, std::span<char>(got.data(), got.size())));
  EXPECT_EQ(got, "held");
  (void)held->conn->Close();
}

TEST_F(GroupTest, CloseStopsTheListeners) {
  Start({});
  // A lone main member waits in its listener for the other direction.
  groupconn::GroupConnRequest lone;
  lone.StreamId = 5;
  lone.ConnSize = 1;
  lone.Sender = true;
  std::string answer;
  std::thread t([&] { answer = Member(kUser, std::string(kA), lone); });
  ASSERT_TRUE(Eventually([&] { return tb_->GroupListenerCount() == 1; }));
  ASSERT_TRUE(tb_->Close());
  t.join();
  // Closed unanswered, where a listener left running would have answered
  // "i/o timeout" after its 15 s.
  EXPECT_EQ(answer, "<closed>");
}

}  // namespace
}  // namespace quillora::transport
