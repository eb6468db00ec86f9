#include "talvorine/lib/model/folder_summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/model/peers_test.h"

namespace talvorine::model::testing {
namespace {

// A served model (real clock) with folders "f" (shared with 2, 3 and 9),
// a paused "p" and a receive-only "ro"; the summary service runs on the
// manual clock over it.
class SummaryTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    raw.Devices.push_back(Device(9));
    raw.Folders.push_back(Folder("f", {2, 3, 9}));
    auto p = Folder("p");
    p.Paused = true;
    raw.Folders.push_back(p);
    auto ro = Folder("ro");
    ro.Type = config::FolderTypeReceiveOnly;
    raw.Folders.push_back(ro);
  }
  void TearDown() override {
    if (sserved.valid()) {
      scancel();
      if (sserved.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the summary service did not stop";
        std::abort();
      }
      (void)sserved.get();
    }
    svc.reset();
    PeerTest::TearDown();
  }
  void StartService() {
    // The folders' own first events are over and delivered before the
    // service listens.
    ASSERT_TRUE(m->ScanFolder("f"));
    ASSERT_TRUE(m->ScanFolder("ro"));
    {
      auto drain = hub.ev->Subscribe(events::Failure);
      hub.ev->Log(events::Failure, events::Map({{"marker", std::string("drain")}}));
      ASSERT_TRUE(drain->Poll(10s));
      drain->Unsubscribe();
    }
    sub = hub.ev->Subscribe(events::FolderSummary | events::FolderCompletion | events::Failure);
    svc = std::make_shared<folderSummaryService>(wrapper, m.get(), TestDev(1), hub.ev, clock);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    scancel = cancel;
    sserved = std::async(std::launch::async, [this, c = ctx] { return svc->Serve(c); });
    ASSERT_TRUE(svc->waitIdle(0));
    ASSERT_TRUE(svc->waitListening());
  }
  // One timed pass: waits for the calculator to wait on its timer, moves
  // the clock by d and waits for the pass to be over.
  void Pass(base::Duration d = 2s) {
    ASSERT_TRUE(clock.WaitForTimers(1, 10s));
    clock.Advance(d);
    ASSERT_TRUE(svc->waitIdle(++passes)) << "pass " << passes;
  }
  // The summary and completion events published so far, as
  // "summary <folder>" and "completion <folder> <device>".
  std::vector<std::string> Published() {
    hub.ev->Log(events::Failure, events::Map({{"marker", std::string("m")}}));
    std::vector<std::string> out;
    for (;;) {
      auto e = sub->Poll(10s);
      if (!e || e->Type == events::Failure) return out;
      if (e->Type == events::FolderCompletion) {
        const auto& d = MapOf(*e);
        out.push_back("completion " + Text(d, "folder") + " " + Text(d, "device"));
      } else {
        quillora::base::JsonWriter w;
        e->Data->WriteJSON(w);
        out.push_back("summary " + nlohmann::json::parse(w.str())["folder"].get<std::string>());
      }
    }
  }
  void StateChange(const std::string& folder, const std::string& from, const std::string& to) {
    hub.ev->Log(events::StateChanged, events::Map({{"folder", folder}, {"from", from}, {"to", to}}));
  }
  int64_t Int(const FolderSummary& s, const std::string& k) { return std::get<int64_t>(s.at(k)); }

  base::ManualClock clock;
  std::shared_ptr<folderSummaryService> svc;
  events::SubscriptionPtr sub;
  std::future<base::Status> sserved;
  base::CancelFunc scancel;
  uint64_t passes = 0;
};

TEST_F(SummaryTest, PassesOnlyWhileAClientPolls) {
  Start();
  StartService();
  // Marked by an index update; no client ever polled: no passes publish.
  hub.ev->Log(events::LocalIndexUpdated, events::Map({{"folder", std::string("f")}}));
  ASSERT_TRUE(Eventually([&] { return svc->pending().contains("f"); }));
  Pass();
  Pass();
  EXPECT_TRUE(Published().empty());

  // Yet the end of a sync is summarised at once.
  StateChange("f", "syncing", "idle");
  ASSERT_TRUE(Eventually([&] { return !svc->pending().contains("f"); })) << "the immediate summary takes it";
  ASSERT_TRUE(svc->waitIdle(passes));
  EXPECT_EQ(Published(), std::vector<std::string>{"summary f"});

  // Changes that are not the end of a sync: nothing at once.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"sync-waiting", "idle"},
                                                                          {"syncing", "scanning"}}) {
    StateChange("ro", from, to);
  }
  hub.ev->Log(events::LocalIndexUpdated, events::Map({{"folder", std::string("ro")}}));
  ASSERT_TRUE(Eventually([&] { return svc->pending().contains("ro"); }));
  EXPECT_TRUE(Published().empty());

  // A client polls: for 60 s the passes (every 2 s here, as a pass takes
  // no time on this clock) publish what is pending.
  svc->OnEventRequest();
  auto mark = [&] {
    ASSERT_FALSE(svc->pending().contains("ro"));
    hub.ev->Log(events::RemoteIndexUpdated, events::Map({{"folder", std::string("ro")}}));
    ASSERT_TRUE(Eventually([&] { return svc->pending().contains("ro"); }));
  };
  for (int at = 2; at <= 60; at += 2) {
    if (at >= 58) mark();  // pending already for the first pass
    Pass();
    auto want = (at == 2 || at >= 58) ? std::vector<std::string>{"summary ro"} : std::vector<std::string>{};
    EXPECT_EQ(Published(), want) << at << " s after the poll";
  }
  mark();
  Pass();
  EXPECT_TRUE(Published().empty()) << "62 s after the poll";
  EXPECT_TRUE(svc->pending().contains("ro")) << "stays pending";
  svc->OnEventRequest();
  Pass();
  EXPECT_EQ(Published(), std::vector<std::string>{"summary ro"});
}

TEST_F(SummaryTest, OneCompletionPerConnectedDeviceNeverTheLocalOne) {
  Start();
  ASSERT_TRUE(Connect(2));
  StartService();
  hub.ev->Log(events::LocalIndexUpdated, events::Map({{"folder", std::string("f")}}));
  ASSERT_TRUE(Eventually([&] { return svc->pending().contains("f"); }));
  StateChange("f", "syncing", "idle");
  ASSERT_TRUE(Eventually([&] { return !svc->pending().contains("f"); })) << "the immediate summary takes it";
  ASSERT_TRUE(svc->waitIdle(0));
  // Each summary of f comes with one completion, for device 2 alone.
  auto got = Published();
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_EQ(got[i], "summary f");
    ASSERT_LT(i + 1, got.size());
    EXPECT_EQ(got[i + 1], "completion f " + TestDev(2).String());
  }
}

TEST_F(SummaryTest, SummaryMaps) {
  raw.Folders[0].IgnoreDelete = true;
  Start();
  StartService();
  // The initial scan is over before records appear that disk lacks.
  ASSERT_TRUE(m->ScanFolder("f"));
  auto s = m->folderFileSet("f");
  ASSERT_TRUE(s);
  protocol::FileInfo a, gone;
  a.Name = "a";
  a.Size = 1000;
  a.Sequence = 1;
  a.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  gone.Name = "gone";
  gone.Deleted = true;
  gone.Sequence = 2;
  gone.Version.Counters.push_back(Ctr(TestDev(2).Short(), 2));
  s->Update(TestDev(2), {a, gone});
  protocol::FileInfo goneHere = gone;
  goneHere.Deleted = false;
  goneHere.Size = 3;
  goneHere.Version.Counters[0].Value = 1;
  s->Update(protocol::LocalViewDeviceID(), {goneHere});

  auto sum = svc->Summary("f");
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(Int(*sum, "globalFiles"), 1);
  EXPECT_EQ(Int(*sum, "globalDeleted"), 1);
  EXPECT_EQ(Int(*sum, "needFiles"), 1);
  EXPECT_EQ(Int(*sum, "needDeletes"), 0) << "IgnoreDelete zeroes the needed deletions";
  EXPECT_EQ(Int(*sum, "needBytes"), 1000);
  EXPECT_EQ(Int(*sum, "inSyncBytes"), 0);
  EXPECT_FALSE(sum->contains("receiveOnlyChangedFiles"));
  EXPECT_FALSE(std::get<bool>(sum->at("ignorePatterns")));
  EXPECT_EQ(std::get<std::string>(sum->at("state")), std::get<0>(m->State("f")));
  EXPECT_GT(Int(*sum, "version"), 0);
  EXPECT_EQ(Int(*sum, "version"), Int(*sum, "sequence"));
  // Completion still counts the deletion: 95 % would show with 0 bytes.
  auto comp = m->Completion(protocol::LocalViewDeviceID(), "f");
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->NeedDeletes, 1);

  // Bytes the puller already has count as done, never below 0.
  auto fsys = fs::NewBasicFilesystem(tmp.Join("pulled"));
  protocol::FileInfo big = a;
  big.Size = 4 * protocol::kDefaultBlockSize;
  for (int i = 0; i < 4; i++) {
    protocol::BlockInfo b;
    b.Offset = i * protocol::kDefaultBlockSize;
    b.Size = int32_t(protocol::kDefaultBlockSize);
    big.Blocks.push_back(b);
  }
  auto st = std::make_shared<sharedPullerState>(big, fsys, "f", ".tmp", big.Blocks, std::vector<int>{}, false, false,
                                                protocol::FileInfo{}, false, false);
  st->copyDone(big.Blocks[0]);
  m->progressEmitter()->Register(st);
  sum = svc->Summary("f");
  ASSERT_TRUE(sum);
  EXPECT_EQ(Int(*sum, "needBytes"), 0);
  EXPECT_EQ(Int(*sum, "inSyncBytes"), Int(*sum, "globalBytes"));
  m->progressEmitter()->Deregister(st);

  // Ignore lines: comments and blanks are no patterns.
  struct Case {
    std::vector<std::string> lines;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{{"", "// note"}, false}, {{"*.tmp"}, true}, {{}, false}}) {
    ASSERT_TRUE(m->SetIgnores("f", c.lines));
    sum = svc->Summary("f");
    ASSERT_TRUE(sum);
    EXPECT_EQ(std::get<bool>(sum->at("ignorePatterns")), c.want) << ::testing::PrintToString(c.lines);
  }

  // A paused folder: zeros, not an error.
  auto paused = svc->Summary("p");
  ASSERT_TRUE(paused) << paused.error().Text();
  for (const char* k : {"globalFiles", "localBytes", "needFiles", "errors", "version", "sequence"}) {
    EXPECT_EQ(Int(*paused, k), 0) << k;
  }
  EXPECT_EQ(std::get<std::string>(paused->at("state")), "");

  auto missing = svc->Summary("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such folder");

  auto ro = svc->Summary("ro");
  ASSERT_TRUE(ro) << ro.error().Text();
  for (const char* k : {"receiveOnlyChangedFiles", "receiveOnlyChangedDirectories", "receiveOnlyChangedSymlinks",
                        "receiveOnlyChangedDeletes", "receiveOnlyChangedBytes", "receiveOnlyTotalItems"}) {
    EXPECT_TRUE(ro->contains(k)) << k;
  }
}

}  // namespace
}  // namespace talvorine::model::testing
