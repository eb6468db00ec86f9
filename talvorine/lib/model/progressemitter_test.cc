#include "talvorine/lib/model/progressemitter.h"

#include <gtest/gtest.h>

#include <future>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/model/fakeconn_test.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/model/testutil_test.h"

namespace talvorine::model::testing {
namespace {

using Updates = std::vector<protocol::FileDownloadProgressUpdate>;

// "append name [indexes]" or "forget name", one line per update.
std::vector<std::string> Describe(const Updates& l) {
  std::vector<std::string> out;
  for (const auto& u : l) {
    if (u.UpdateType == protocol::FileDownloadProgressUpdateTypeForget) {
      out.push_back("forget " + u.Name);
      continue;
    }
    std::string s = "append " + u.Name + " [";
    for (size_t i = 0; i < u.BlockIndexes.size(); i++) s += (i ? " " : "") + std::to_string(u.BlockIndexes[i]);
    out.push_back(s + "]");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An emitter on the manual clock with minBlocks 2 and a 3-second tick, a
// subscribed peer and the events it publishes.
class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raw = config::New(TestDev(1));
    raw.Options.ProgressUpdateIntervalS = 3;
    raw.Options.TempIndexMinBlocks = 2;
    wrapper = config::Wrap(tmp.Join("config.xml"), raw, TestDev(1), hub.ev);
    fsys = fs::NewBasicFilesystem(tmp.Join("f"));
    sub = hub.ev->Subscribe(events::DownloadProgress | events::Failure);
    pe = NewProgressEmitter(wrapper, hub.ev, clock);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    served = std::async(std::launch::async, [this, c = ctx] { return pe->Serve(c); });
    // The first tick, 1 ms after the start, finds nothing.
    Tick(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    cancel_();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    (void)served.get();
  }
  // A file of n blocks in folder "f"; its version counter is v.
  sharedPullerStatePtr State(const std::string& name, int n, uint64_t v = 1) {
    protocol::FileInfo f;
    f.Name = name;
    f.Size = int64_t(n) * protocol::kDefaultBlockSize;
    f.Version.Counters.push_back(Ctr(TestDev(2).Short(), v));
    for (int i = 0; i < n; i++) {
      protocol::BlockInfo b;
      b.Offset = int64_t(i) * protocol::kDefaultBlockSize;
      b.Size = int32_t(protocol::kDefaultBlockSize);
      f.Blocks.push_back(b);
    }
    return std::make_shared<sharedPullerState>(f, fsys, "f", ".tmp-" + name, f.Blocks, std::vector<int>{}, false,
                                               false, protocol::FileInfo{}, false, false, clock);
  }
  // Waits for the emitter's timer, moves the clock by d and waits for the
  // tick to be handled.
  void Tick(base::Duration d = std::chrono::seconds(3)) {
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the emitter's timer is not armed";
    clock.Advance(d);
    ASSERT_TRUE(pe->waitTicks(++ticks)) << "tick " << ticks << " was not handled";
  }
  // The DownloadProgress events since the last call: their folder -> names.
  std::vector<std::map<std::string, std::vector<std::string>>> Events() {
    hub.ev->Log(events::Failure, events::Map({{"marker", std::string("m")}}));
    std::vector<std::map<std::string, std::vector<std::string>>> out;
    for (;;) {
      auto e = sub->Poll(10s);
      if (!e || e->Type == events::Failure) return out;
      auto d = std::dynamic_pointer_cast<const downloadProgressEventData>(e->Data);
      std::map<std::string, std::vector<std::string>> m;
      for (const auto& [folder, files] : d->folders)
        for (const auto& [name, p] : files) m[folder].push_back(name);
      out.push_back(m);
    }
  }
  Updates Sent() {
    Updates all;
    for (auto& [folder, l] : conn->takeProgress()) {
      EXPECT_EQ(folder, "f");
      all.insert(all.end(), l.begin(), l.end());
    }
    return all;
  }

  TempDir tmp;
  base::ManualClock clock;
  Hub hub;
  config::Configuration raw;
  config::WrapperPtr wrapper;
  fs::FilesystemPtr fsys;
  events::SubscriptionPtr sub;
  ProgressEmitterPtr pe;
  std::future<base::Status> served;
  base::CancelFunc cancel_;
  uint64_t ticks = 0;
  std::shared_ptr<recordingConn> conn = std::make_shared<recordingConn>(TestDev(2));
};

TEST_F(EmitterTest, IntervalsFromTheConfiguration) {
  EXPECT_EQ(pe->interval(), std::chrono::seconds(3));
  EXPECT_EQ(pe->minBlocks(), 2);
  EXPECT_EQ(pe->BytesCompleted("f"), 0);
  struct Case {
    int64_t seconds;
    bool disabled;
    base::Duration interval;
  };
  for (const auto& c : std::vector<Case>{{0, true, 3s}, {-1, true, 3s}, {7, false, 7s}, {3, false, 3s}}) {
    auto to = raw;
    to.Options.ProgressUpdateIntervalS = c.seconds;
    EXPECT_TRUE(pe->CommitConfiguration(raw, to));
    EXPECT_EQ(pe->disabled(), c.disabled) << c.seconds;
    EXPECT_EQ(pe->interval(), c.interval) << c.seconds;
  }

  // A registration starts a tick 3 s later, not before.
  auto a = State("a", 1);
  pe->Register(a);
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(2999ms);
  EXPECT_EQ(clock.Pending(), 1u) << "no tick before 3 s";
  clock.Advance(1ms);
  ASSERT_TRUE(pe->waitTicks(++ticks));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["f"], std::vector<std::string>{"a"});
}

TEST_F(EmitterTest, PeerUpdatesFollowThePullers) {
  pe->temporaryIndexSubscribe(conn, {"f"});
  auto small = State("small", 2);  // exactly minBlocks: never announced
  auto big = State("big", 4);
  pe->Register(small);
  pe->Register(big);
  small->copyDone(small->file().Blocks[0]);

  // No block of big yet: nothing to tell, though the event lists both.
  Tick();
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["f"], (std::vector<std::string>{"big", "small"}));
  EXPECT_TRUE(Sent().empty());

  big->copyDone(big->file().Blocks[0]);
  big->pullDone(big->file().Blocks[2]);
  Tick();
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"append big [0 2]"});

  // Only what is new since the last message.
  big->pullDone(big->file().Blocks[1]);
  Tick();
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"append big [1]"});

  // Two quiet ticks: no event and nothing sent.
  EXPECT_EQ(Events().size(), 2u) << "the two ticks above";
  Tick();
  Tick();
  EXPECT_TRUE(Events().empty()) << "nothing changed";
  EXPECT_TRUE(Sent().empty());

  // A new puller for the name: forget the old version, then all indexes.
  clock.Advance(1s);
  auto big2 = State("big", 4, 2);
  big2->copyDone(big2->file().Blocks[3]);
  pe->Register(big2);
  Tick();
  auto upd = Sent();
  ASSERT_EQ(upd.size(), 2u);
  EXPECT_EQ(upd[0].UpdateType, protocol::FileDownloadProgressUpdateTypeForget);
  EXPECT_EQ(upd[0].Version.Counters[0].Value, 1u);
  EXPECT_EQ(upd[1].UpdateType, protocol::FileDownloadProgressUpdateTypeAppend);
  EXPECT_EQ(upd[1].BlockIndexes, decltype(upd[1].BlockIndexes){3});
  EXPECT_EQ(upd[1].BlockSize, int32_t(protocol::kDefaultBlockSize));
  EXPECT_GT(big2->Progress().BytesDone, 0);
  EXPECT_EQ(pe->BytesCompleted("f"), small->Progress().BytesDone + big2->Progress().BytesDone);

  // A finished file is forgotten at the next tick, which still runs with
  // nothing registered and then lets the timer rest.
  pe->Deregister(big2);
  pe->Deregister(small);
  Tick();
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"forget big"});
  (void)Events();
  EXPECT_EQ(clock.Pending(), 0u) << "idle until the next registration";
}

TEST_F(EmitterTest, DroppedSubscriptionsSendNothing) {
  pe->temporaryIndexSubscribe(conn, {"f"});
  auto big = State("big", 4);
  big->copyDone(big->file().Blocks[0]);
  pe->Register(big);
  Tick();
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"append big [0]"});

  // The peer no longer takes "f": what it was told is dropped silently.
  pe->temporaryIndexSubscribe(conn, {"g"});
  big->copyDone(big->file().Blocks[1]);
  Tick();
  EXPECT_TRUE(Sent().empty());
  // Taking "f" again starts from nothing: the full list.
  pe->temporaryIndexSubscribe(conn, {"f"});
  big->copyDone(big->file().Blocks[2]);
  Tick();
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"append big [0 1 2]"});

  // Unsubscribed: nothing more.
  pe->temporaryIndexUnsubscribe(conn);
  big->copyDone(big->file().Blocks[3]);
  Tick();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(EmitterTest, DisablingClearsThePeersUntilTheyResubscribe) {
  pe->temporaryIndexSubscribe(conn, {"f"});
  auto big = State("big", 4);
  big->copyDone(big->file().Blocks[0]);
  pe->Register(big);
  Tick();
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"append big [0]"});

  auto off = raw;
  off.Options.ProgressUpdateIntervalS = 0;
  pe->CommitConfiguration(raw, off);
  EXPECT_EQ(Describe(Sent()), std::vector<std::string>{"forget big"}) << "the peer forgets at once";
  pe->Register(big);  // skipped while disabled
  EXPECT_EQ(pe->BytesCompleted("f"), 0);

  pe->CommitConfiguration(off, raw);
  pe->Register(big);
  big->copyDone(big->file().Blocks[1]);
  Tick();
  EXPECT_EQ(Events().size(), 2u) << "the event of the first tick and of this one";
  EXPECT_TRUE(Sent().empty()) << "no peer message before its next subscription";
}

}  // namespace
}  // namespace talvorine::model::testing
