// Extension jobs: callbacks and backup rounds over the in-memory file
// system.
#include "easyrsync/extjob.h"

#include <gtest/gtest.h>

#include "tests/memnetfs/copytest.h"

namespace quillora::tests::memnetfs {
namespace {

using easyrsync::JobOf;

// Target and ToRel give the same relative path, so an entry keeps its place below the destination:
// "d/b" is read from base/d/b and arrives as backup/d/b.
class item final : public app::api::FileBackupItem {
 public:
  item(std::string base, std::string target) : base_(std::move(base)), target_(std::move(target)) {}
  std::string FromBase() override { return base_; }
  std::string Target() override { return target_; }
  std::string ToRel() override { return target_; }

 private:
  std::string base_, target_;
};

// Rounds of entries; records every outcome.
class fakeIter final : public app::api::FileSyncJobIterator {
 public:
  fakeIter(std::vector<std::vector<std::string>> rounds, bool refuse = false) : rounds_(std::move(rounds)), refuse_(refuse) {}
  // Outcomes are keyed by target, so a second report for the same target replaces the first. Of
  // the info only its presence is kept.
  void Done(const app::api::FileBackupItemPtr& e, std::string_view err, app::api::NetFileInfoPtr info) override {
    std::lock_guard g(mu_);
    done[e->Target()] = {std::string(err), info != nullptr};
  }
  void EndRun() override { ended = true; }
  // Needs a Next that returned true in the current round. Next has already moved pos_ past the
  // entry, so the current one sits at pos_ - 1; at pos_ 0 that index would wrap round.
  app::api::FileBackupItemPtr Entry() override {
    std::lock_guard g(mu_);
    return std::make_shared<item>("/base", rounds_[round_][pos_ - 1]);
  }
  int64_t FileCount() override { return 1; }
  // The round is checked before it is used as an index, so a call after the last round gives false
  // instead of reading past rounds_.
  bool Next() override {
    std::lock_guard g(mu_);
    if (round_ >= rounds_.size() || pos_ >= rounds_[round_].size()) return false;
    pos_++;
    return true;
  }
  // Round 0 is current from the start, so this is called only after its entries are used up. With
  // two rounds it returns true once, then false.
  bool NextRound() override {
    std::lock_guard g(mu_);
    round_++;
    pos_ = 0;
    return round_ < rounds_.size();
  }
  bool TryRun() override { return !refuse_; }

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, bool>> done;  // guarded by mu_
  // Atomic because the tests read it without taking mu_.
  std::atomic<bool> ended{false};

 private:
  std::vector<std::vector<std::string>> rounds_;
  size_t round_ = 0, pos_ = 0;  // guarded by mu_
  bool refuse_;
};

// The key also names the children: entry "a" of job "bk" runs as "bk/a", which is how a test
// cancels one child.
easyrsync::ExtandJobPtr backup(const std::shared_ptr<fakeIter>& it, const Side& from, const Side& to,
                               base::Clock& clock, const std::string& key) {
  auto in = std::make_shared<easyrsync::ExtandFileSyncInput>(
      it, easyrsync::filesyncNet{from.fs(), to.fs(), "/backup"}, std::nullopt, clock);
  return easyrsync::NewExtandJob("copy", JobInfoOf(key), in);
}

TEST(ExtandJob, Callback) {
  Manager m;
  auto job = easyrsync::NewExtandJob(
      "compress", JobInfoOf("cb"),
      std::make_shared<easyrsync::ExtandJobCallbackInput>(
          [](const base::ContextPtr&, easyrsync::ExtandJob& j, easyrsync::RsyncTaskManager&) -> base::Status {
            // Both values are set before the callback fails, and the checks below expect them to
            // survive the failure.
            j.UpdateProgress(40);
            j.UpdateDirTransfer(7);
            return base::Fail("archive broken");
          }));
  auto err = RunJob(*m.mgr, JobOf(job));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "archive broken");
  auto info = job->GetInfo();
  EXPECT_FALSE(info.IsDir);
  EXPECT_EQ(info.Progress, 40);
  EXPECT_EQ(info.DirTransfer, 7);
  EXPECT_EQ(info.CopySubAction, "compress");
}

TEST(ExtandFileSyncInput, RoundsAndOutcomes) {
  base::ManualClock clock;
  Manager m;
  Side from = Side::Mem(), to = Side::Mem();
  from.put("base/a", "a");
  from.put("base/d/b", "b");
  from.put("base/c", "c");
  // Refused: at once, no error, progress 0.
  auto refused = std::make_shared<fakeIter>(std::vector<std::vector<std::string>>{{"a"}}, true);
  // The iterator does hold an entry, so progress 0 comes from the refusal and not from a lack of
  // work.
  auto j0 = backup(refused, from, to, clock, "refused");
  EXPECT_FALSE(RunJob(*m.mgr, JobOf(j0)));
  EXPECT_EQ(j0->Progress(), 0);
  // A run that TryRun refused was never begun, so it must not be ended either.
  EXPECT_FALSE(refused->ended);
  // No entries: progress 100.
  auto empty = std::make_shared<fakeIter>(std::vector<std::vector<std::string>>{{}});
  auto j1 = backup(empty, from, to, clock, "empty");
  EXPECT_FALSE(RunJob(*m.mgr, JobOf(j1)));
  EXPECT_EQ(j1->Progress(), 100);
  EXPECT_TRUE(empty->ended);
  // Two rounds, one entry gone.
  auto it = std::make_shared<fakeIter>(std::vector<std::vector<std::string>>{{"a", "gone", "d/b"}, {"c"}});
  auto j2 = backup(it, from, to, clock, "rounds");
  EXPECT_FALSE(RunJob(*m.mgr, JobOf(j2)));
  EXPECT_EQ(j2->Progress(), 100);
  EXPECT_EQ(to.get("backup/a"), "a");
  EXPECT_EQ(to.get("backup/d/b"), "b");
  EXPECT_EQ(to.get("backup/c"), "c");
  // The flag matters here: operator[] makes an empty text and false for a target never reported,
  // and only a real success has true.
  EXPECT_EQ(it->done["a"], std::make_pair(std::string(), true));
  EXPECT_NE(it->done["gone"].first.find("no such file"), std::string::npos) << it->done["gone"].first;
  EXPECT_FALSE(it->done["gone"].second);
  auto sent = j2->FileSent();
  // Entries are counted, not bytes: "a", "gone" and "d/b" in the first round and "c" in the second
  // make 4, the failed one included.
  EXPECT_EQ(sent.sent, 4);
  EXPECT_EQ(sent.total, 4);
  EXPECT_TRUE(j2->GetInfo().IsDir);
  EXPECT_TRUE(it->ended);
}

TEST(ExtandFileSyncInput, UnreachableDestination) {
  base::ManualClock clock;
  Manager m;
  Side from = Side::Mem(), to = Side::Mem();
  from.put("base/a", "a");
  to.mem()->Inject("upload", "backup/a", base::Error("dial tcp: connect: network is unreachable"));
  auto it = std::make_shared<fakeIter>(std::vector<std::vector<std::string>>{{"a"}});
  auto job = backup(it, from, to, clock, "unreachable");
  ASSERT_TRUE(m.mgr->AddJob(JobOf(job)));
  // Each of the three attempts is followed by a pause, the last one too. The job closes only after
  // the third pause has been advanced past, and no fourth upload is made.
  for (int attempt = 1; attempt <= 3; attempt++) {
    // Polls for up to 10 seconds (2000 times 5 ms) until the worker has set its timer; the clock
    // must not be advanced before that.
    for (int i = 0; i < 2000 && clock.Pending() == 0; i++) usleep(5000);
    ASSERT_GT(clock.Pending(), 0u) << "no pause after attempt " << attempt;
    EXPECT_EQ(to.mem()->Calls("upload"), attempt);
    EXPECT_FALSE(JobOf(job)->Closed().Closed());
    clock.Advance(easyrsync::ExtandFileSyncInput::kNetworkPause);
  }
  ASSERT_TRUE(JobOf(job)->Closed().WaitFor(std::chrono::seconds(30)));
  auto err = JobOf(job)->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "dial tcp: connect: network is unreachable");
  EXPECT_EQ(to.mem()->Calls("upload"), 3);
  // The network failure ends the whole job, so the entry gets no outcome of its own.
  EXPECT_TRUE(it->done.empty());
}

TEST(ExtandFileSyncInput, ChildCancelledByTheUser) {
  base::ManualClock clock;
  Manager m;
  Side from = Side::Mem(), to = Side::Mem();
  from.put("base/a", "a");
  from.put("base/b", "b");
  base::StopSignal held, release;
  // Holds the open of base/a until the cancel has been issued, so the child is surely still
  // running then. The bounded wait keeps a failed test from hanging.
  from.mem()->SetOpenHook([&](const std::string& p) {
    if (p == "base/a") {
      held.Close();
      release.WaitFor(std::chrono::seconds(30));
    }
  });
  auto it = std::make_shared<fakeIter>(std::vector<std::vector<std::string>>{{"a", "b"}});
  auto job = backup(it, from, to, clock, "bk");
  ASSERT_TRUE(m.mgr->AddJob(JobOf(job)));
  ASSERT_TRUE(held.WaitFor(std::chrono::seconds(30)));
  ASSERT_TRUE(m.mgr->CancelJob("bk/a", true));
  release.Close();
  ASSERT_TRUE(JobOf(job)->Closed().WaitFor(std::chrono::seconds(30)));
  // Cancelling one child leaves the job itself without an error; the cancelled entry is reported
  // as an outcome and the other is still copied.
  EXPECT_FALSE(JobOf(job)->Err());
  EXPECT_EQ(job->Progress(), 100);
  std::lock_guard g(it->mu_);
  EXPECT_EQ(it->done["a"], std::make_pair(std::string("task stopped"), false));
  EXPECT_EQ(it->done["b"], std::make_pair(std::string(), true));
  EXPECT_EQ(to.get("backup/b"), "b");
}

}  // namespace
}  // namespace quillora::tests::memnetfs
