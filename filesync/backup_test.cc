/*
 * Exercises the mirror backup queue and the client registry against a scratch database, a
 * hand-moved clock and an application double that records notes, jobs and thumbnail fetches. A
 * path enters through UploadPath, waits in the database queue, is handed out by Next and Entry
 * inside a run, and ends in Done, which moves a success into the mirror's listings. A run has a
 * fixed call order: TryRun, rounds of Next, Entry and Done, NextRound until it returns false, then
 * EndRun. The later tests cover who may reach a mirror and where an interrupted thumbnail walk
 * picks up again.
 */
#include "filesync/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filesync/client.h"
#include "filesync/peer_test.h"
#include "filesync/testutil_test.h"
#include "lib/netfs/netfs.h"

namespace quillora::filesync {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Stands for the copied file that is passed to Done. Size and time carry the values the tests look
// for in the listing; the other getters return neutral values.
class Info final : public netfs::NetFileInfo {
 public:
  // Takes the time in seconds while the listings keep milliseconds, so 1700000000 here is expected
  // back as 1700000000000.
  Info(int64_t size, int64_t mod_s) : size_(size), mod_(std::chrono::seconds(mod_s)) {}
  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return false; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
  base::TimePoint ModTime() const override { return mod_; }
  netfs::FileMode Mode() const override { return {}; }
  std::string Name() const override { return ""; }
  std::string Path() const override { return ""; }
  bool Readonly() const override { return false; }
  int64_t Size() const override { return size_; }

 private:
  int64_t size_;
  base::TimePoint mod_;
};

// Tests vary the target alone, so two mirrors made from this differ in their registry key by
// target or by user token.
MirrorPath BTarget(std::string target) {
  MirrorPath mp;
  mp.DeviceId = "B";
  mp.Root = "main";
  mp.TargetPath = std::move(target);
  mp.IconVal = 2;
  return mp;
}

// Member order matters: the client keeps a reference to the clock and the backup is created with
// the application, so both are declared before client and b and are destroyed after them.
struct BRig {
  Scratch s;
  base::ManualClock clock;
  AppDouble app;
  std::unique_ptr<FileSyncClient> client;
  MirrorPathPtr mp;
  MirrorPathBackupPtr b;
  BRig(std::string token = "tok", std::string target = "t/") {
    client = std::make_unique<FileSyncClient>(s.db, s.cacher, clock);
    mp = client->CreateMirrorPath(token, BTarget(target)).first;
    auto made = client->CreateMirrorBackup(app, mp);
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor. b stays null on failure, which is why the tests open with
    // ASSERT_TRUE(r.b).
    EXPECT_TRUE(made);
    if (made) b = *made;
    // Without this wait a test could advance the clock before the ticker is listening, and its
    // first tick would depend on thread timing.
    EXPECT_TRUE(clock.WaitForTimers(1, 10s)) << "the backup's ticker never started";
  }
  ~BRig() {
    // Closing comes before Join, while the client, application and database still exist. The
    // result is dropped because a test may have closed the backup already, and a second Close
    // reports "already die".
    if (b) (void)b->Close();
    app.Join();
  }
  // Copies every entry of every round, as a copy job does; the targets.
  std::vector<std::string> RunJob(MirrorPathBackup& backup) {
    // Returns an empty list when TryRun refuses, without calling EndRun, since no run was started
    // that it could end.
    std::vector<std::string> copied;
    if (!backup.TryRun()) return copied;
    do {
      // Next drains the current round, and NextRound then tells whether paths arrived meanwhile.
      // Leaving out the outer loop would miss what was queued during the copying.
      while (backup.Next()) {
        auto e = backup.Entry();
        copied.push_back(e->Target());
        backup.Done(e, "", std::make_shared<Info>(5, 1700000000));
      }
    } while (backup.NextRound());
    backup.EndRun();
    return copied;
  }
  // Looks at the database itself rather than at FileCount, so it shows what has really been
  // written. The prefix is cut off: a key of QueuePrefix() followed by "d/b.jpg" comes out as
  // "d/b.jpg".
  std::vector<std::string> Queue(const MirrorPathBackup& backup) {
    std::vector<std::string> out;
    for (auto& [k, v] : s.All()) {
      if (k.starts_with(backup.QueuePrefix())) out.push_back(k.substr(backup.QueuePrefix().size()));
    }
    return out;
  }
};

TEST(MirrorBackup, RoundsCopyTheQueueAndEnterTheListings) {
  BRig r;
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->UploadPath("/home/u/pics/a.jpg", "a.jpg"));
  ASSERT_TRUE(r.b->UploadPath("/home/u/pics/a.jpg", "a.jpg"));  // counted once
  ASSERT_TRUE(r.b->UploadPath("/home/u/pics/d/b.jpg", "d/b.jpg"));
  EXPECT_EQ(r.b->FileCount(), 2);

  ASSERT_TRUE(r.b->TryRun());
  EXPECT_FALSE(r.b->TryRun()) << "a second job while one runs";
  EXPECT_TRUE(r.b->HasTask());
  // Queued during the round: left for the next one.
  ASSERT_TRUE(r.b->UploadPath("/home/u/pics/c.jpg", "c.jpg"));
  std::vector<std::string> first;
  while (r.b->Next()) {
    auto e = r.b->Entry();
    // The base is the source path without its target: "/home/u/pics/d/b.jpg" less "d/b.jpg" leaves
    // "/home/u/pics/", the same for both files of the round.
    EXPECT_EQ(e->FromBase(), "/home/u/pics/");
    EXPECT_EQ(e->ToRel(), "t/");
    first.push_back(e->Target());
    // A non-empty error text marks the copy as failed. The file info is passed in either case, so
    // it is the text that keeps d/b.jpg out of the listings.
    r.b->Done(e, e->Target() == "d/b.jpg" ? "disk full" : "", std::make_shared<Info>(5, 1700000000));
  }
  EXPECT_EQ(first, (std::vector<std::string>{"a.jpg", "d/b.jpg"}));
  ASSERT_TRUE(r.b->NextRound());
  ASSERT_TRUE(r.b->Next());
  EXPECT_EQ(r.b->Entry()->Target(), "c.jpg");
  r.b->Done(r.b->Entry(), "", std::make_shared<Info>(7, 1700000000));
  EXPECT_FALSE(r.b->Next());
  // The failed d/b.jpg is still queued at this point, yet it does not open another round. If it
  // did, a file that keeps failing would hold the run open for ever.
  EXPECT_FALSE(r.b->NextRound());
  r.b->EndRun();

  // The copies are in the mirror's listings at once; the failure stays queued.
  Listings l = Read(*r.mp);
  EXPECT_EQ(l.paths.size(), 2u);
  EXPECT_EQ(l.paths["a.jpg"], (std::pair<uint64_t, uint64_t>{5, 1700000000000}));
  EXPECT_TRUE(l.paths.contains("c.jpg"));
  EXPECT_EQ(r.Queue(*r.b), std::vector<std::string>{"d/b.jpg"});
  // After EndRun the marker key is still present and holds a single zero byte; "?" would mean that
  // the key is missing.
  EXPECT_EQ(r.s.db->Get(r.b->RunMarker()).value_or("?"), std::string(1, '\0'));
  EXPECT_FALSE(r.b->HasTask());
  // Declared after r, so the lock is released before the destructor of r closes the backup and
  // joins the application.
  std::lock_guard g(r.app.mu_);
  // One note per Done call, in call order: a.jpg, the failed d/b.jpg, then c.jpg. Failures are
  // reported as well as successes.
  ASSERT_EQ(r.app.notes.size(), 3u);
  EXPECT_EQ(r.app.notes[1].err, "disk full");
  EXPECT_EQ(r.app.notes[2].key, "c.jpg");
}

// Moves the clock in steps of 5 seconds and counts the jobs requested. The input is there from
// second 5, the first request comes at 10, the tick at 15 is held back, and the one at 20 requests
// again.
TEST(MirrorBackup, TickAndGateOnTheClock) {
  BRig r;
  ASSERT_TRUE(r.b);
  // The FileCount call has to come before the lock is taken and the counter read; it is what makes
  // the count stable after an Advance.
  auto jobs = [&] {
    (void)r.b->FileCount();  // every tick before it has been handled
    std::lock_guard g(r.app.mu_);
    return r.app.jobs;
  };
  r.clock.Advance(5s);
  EXPECT_EQ(jobs(), 0) << "idle: no job without input";
  ASSERT_TRUE(r.b->UploadPath("/x/a.jpg", "a.jpg"));
  r.clock.Advance(5s);
  EXPECT_EQ(jobs(), 1);
  r.clock.Advance(5s);
  EXPECT_EQ(jobs(), 1) << "within 8 seconds of the last request";
  // Now 10 seconds have passed since the first request, which is past the limit of 8, and a.jpg is
  // still waiting because no job has copied it.
  r.clock.Advance(5s);
  EXPECT_EQ(jobs(), 2);
  auto key = r.b->Cancel();
  ASSERT_TRUE(key);
  // Cancel hands back the key of the latest job, the second one requested, and the application
  // sees that same key in its cancelled list.
  EXPECT_EQ(*key, "job2");
  r.clock.Advance(10s);
  // a.jpg is still queued here, so it is the cancellation and not an empty queue that keeps the
  // timer from requesting a job.
  EXPECT_EQ(jobs(), 2) << "cancelled: the timer stays quiet";
  ASSERT_TRUE(r.b->UploadPath("/x/b.jpg", "b.jpg"));
  r.clock.Advance(5s);
  EXPECT_EQ(jobs(), 3) << "an input wakes it again";
  std::lock_guard g(r.app.mu_);
  EXPECT_EQ(r.app.cancelled, std::vector<std::string>{"job2"});
}

// Lets the application run a real copy job, so that queue, job and listings are tested together.
// The clock is never advanced, which leaves Flush as the one source of jobs.
TEST(MirrorBackup, JobsThroughTheApplication) {
  BRig r;
  ASSERT_TRUE(r.b);
  std::atomic<int> runs{0};
  std::vector<std::string> copied;
  std::mutex mu;
  r.app.run_job = [&](std::shared_ptr<app::api::FileBackup> fb) {
    auto got = r.RunJob(static_cast<MirrorPathBackup&>(*fb));
    // The callback may run on another thread than the test body, hence the mutex here; Join below
    // makes the later reads without it sound.
    std::lock_guard g(mu);
    copied.insert(copied.end(), got.begin(), got.end());
    ++runs;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.b->UploadPath("/x/f" + std::to_string(i) + ".jpg", "f" + std::to_string(i) + ".jpg"));
  ASSERT_TRUE(r.b->Flush());
  r.app.Join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(copied.size(), 20u);
  EXPECT_EQ(Read(*r.mp).paths.size(), 20u);
  EXPECT_TRUE(r.Queue(*r.b).empty());
}

// Covers refused inputs, then Stop, which empties the queue but leaves the backup usable, then
// Close, after which calls fail or count zero.
TEST(MirrorBackup, StopCloseAndInputsRefused) {
  BRig r;
  ASSERT_TRUE(r.b);
  for (std::string bad : {"", "/abs.jpg", "../a.jpg", "a/./b.jpg", "x/../a.jpg", "other.jpg"}) {
    // For most entries the source ends in the target, so the refusal is due to the target itself.
    // The "other.jpg" case turns this round: target "a.jpg" is fine, but "/x/other.jpg" does not
    // end in it.
    EXPECT_EQ(r.b->UploadPath("/x/" + (bad.empty() ? std::string("a.jpg") : bad), bad == "other.jpg" ? "a.jpg" : bad)
                  .error()
                  .Text(),
              "target input error")
        << bad;
  }
  ASSERT_TRUE(r.b->UploadPath("/x/a.jpg", "a.jpg"));
  ASSERT_TRUE(r.b->Flush());
  ASSERT_TRUE(r.b->Stop());
  EXPECT_EQ(r.b->FileCount(), 0);
  EXPECT_TRUE(r.Queue(*r.b).empty());
  ASSERT_TRUE(r.b->Close());
  EXPECT_EQ(r.b->Close().error().Text(), "already die");
  EXPECT_EQ(r.b->UploadPath("/x/a.jpg", "a.jpg").error().Text(), "die");
  EXPECT_FALSE(r.b->State());
  EXPECT_EQ(r.b->FileCount(), 0);
  // A closed backup is replaced by a new one.
  auto again = r.client->CreateMirrorBackup(r.app, r.mp);
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), r.b.get());
  // While the new backup is open, asking again returns the same object, so a mirror does not get
  // two open backups from one client.
  EXPECT_EQ(r.client->CreateMirrorBackup(r.app, r.mp)->get(), again->get());
  ASSERT_TRUE(r.client->RemoveMirrorBackup(r.mp->GetRemote(), *again));
  // The second removal finds nothing in the registry but still calls Close, and the error is the
  // one Close gives.
  EXPECT_EQ(r.client->RemoveMirrorBackup(r.mp->GetRemote(), *again).error().Text(), "already die");
}

// Ending the instance must close the backup without a Close call of its own: inputs, Flush and
// State are refused straight after.
TEST(MirrorBackup, TheInstanceEndClosesIt) {
  BRig r;
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->UploadPath("/x/a.jpg", "a.jpg"));
  r.app.die->Close();
  EXPECT_TRUE(r.b->IsClosed());
  EXPECT_EQ(r.b->UploadPath("/x/b.jpg", "b.jpg").error().Text(), "die");
  EXPECT_FALSE(r.b->Flush());
  EXPECT_FALSE(r.b->State());
}

// Removing the backup stands in for the end of a process. The new backup shares nothing with the
// old one but the database and the mirror, so its count of 2 must come from stored entries.
TEST(MirrorBackup, QueueLeftByAnEarlierProcess) {
  BRig r;
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->UploadPath("/x/a.jpg", "a.jpg"));
  ASSERT_TRUE(r.b->UploadPath("/x/b.jpg", "b.jpg"));
  ASSERT_TRUE(r.client->RemoveMirrorBackup(r.mp->GetRemote(), r.b));  // writes what is pending
  auto next = r.client->CreateMirrorBackup(r.app, r.mp);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->FileCount(), 2);
  ASSERT_TRUE((*next)->Flush());
  {
    std::lock_guard g(r.app.mu_);
    EXPECT_EQ(r.app.jobs, 1) << "Flush requests a job at once";
  }
  // Hands the new backup to the rig, whose destructor then closes it; the old one is closed
  // already.
  r.b = *next;
}

// Both backups keep their queues in one database, so each must see its own prefix and marker and
// must enter its copies in its own mirror.
TEST(MirrorBackup, BackupsOfTwoMirrorsKeepApart) {
  BRig r;
  ASSERT_TRUE(r.b);
  auto other = r.client->CreateMirrorPath("tok", BTarget("u/")).first;
  auto ob = r.client->CreateMirrorBackup(r.app, other);
  ASSERT_TRUE(ob);
  ASSERT_TRUE(r.b->UploadPath("/x/a.jpg", "a.jpg"));
  ASSERT_TRUE((*ob)->UploadPath("/y/b.jpg", "b.jpg"));
  EXPECT_EQ(r.RunJob(*r.b), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(r.RunJob(**ob), std::vector<std::string>{"b.jpg"});
  EXPECT_EQ(Read(*r.mp).paths.size(), 1u);
  EXPECT_TRUE(Read(*other).paths.contains("b.jpg"));
  EXPECT_NE(r.b->RunMarker(), (*ob)->RunMarker());
  (void)(*ob)->Close();
}

// With the database closed TryRun cannot complete its start. The state must then not stay at
// running, or later attempts would be refused as a second job.
TEST(MirrorBackup, AFailedStartLeavesNoJobRunning) {
  BRig r;
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->UploadPath("/x/a.jpg", "a.jpg"));
  ASSERT_TRUE(r.b->Flush());
  ASSERT_TRUE(r.s.db->Close());
  EXPECT_FALSE(r.b->TryRun());
  auto st = r.b->State();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Running());
}

// Checks that the user token is part of a mirror's identity, and that spellings of one target
// ("pics", "pics/", "/pics") lead to one record.
TEST(FileSyncClient, MirrorsBelongToTheirUser) {
  Scratch s;
  AppDouble app;
  FileSyncClient c(s.db, s.cacher);
  auto [mine, full] = c.CreateMirrorPath("alice", BTarget("pics"));
  EXPECT_TRUE(full);
  auto [same, again] = c.CreateMirrorPath("alice", BTarget("pics/"));
  EXPECT_EQ(same, mine);
  EXPECT_FALSE(again);
  EXPECT_EQ(s.cacher->adds.size(), 1u);
  EXPECT_EQ(s.cacher->adds.begin()->first, "B/imageonline/small/B/main/pics/");
  EXPECT_EQ(s.cacher->adds.begin()->second, 1);
  // The number is the hash of "B/main/pics", the path without a trailing slash, so it changes if
  // the joining of the parts does.
  EXPECT_EQ(s.cacher->dirs.begin()->second, "pics-3228079161");

  // Another user reaches none of it, and has a mirror of their own.
  for (auto t : {"pics", "pics/"}) {
    EXPECT_EQ(c.GetMirrorPath("bob", BTarget(t)).error().Text(), "mirror path not found");
    EXPECT_EQ(c.RemoveMirrorPath("bob", BTarget(t)).error().Text(), "mirror path not found");
  }
  {
    auto ops = SyncOps::New(s.db);
    ASSERT_TRUE(mine->AddPathFromLocal(**ops, "a.jpg", 1000, 1));
  }
  auto [bobs, bf] = c.CreateMirrorPath("bob", BTarget("pics"));
  EXPECT_NE(bobs, mine);
  EXPECT_TRUE(bf);
  // Alice's a.jpg was stored before Bob's mirror of the same device, root and target was made, and
  // it must not show up in his listing.
  EXPECT_TRUE(Read(*bobs).paths.empty());
  auto got = c.GetMirrorPath("alice", BTarget("/pics"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mine);

  auto removed = c.RemoveMirrorPath("alice", BTarget("pics"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE((*removed)->isRemoved());
  EXPECT_TRUE(Read(*mine).paths.empty());
  // The removed record is still held here, but the registry no longer knows its key, so no backup
  // can be attached to it.
  EXPECT_EQ(c.CreateMirrorBackup(app, mine).error().Text(), "mirror path not found");
  EXPECT_EQ(s.cacher->removes["B/imageonline/small/B/main/pics/"], 1);
}

// Three walks over one listing of six pictures and a text file: a full one, one failing on the
// network, and one failing for another reason.
TEST(FileSyncClient, ThumbnailWalk) {
  Scratch s;
  base::ManualClock clock;
  AppDouble app;
  FileSyncClient c(s.db, s.cacher, clock);
  auto mp = c.CreateMirrorPath("alice", BTarget("pics")).first;
  {
    auto ops = SyncOps::New(s.db);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(mp->AddPathFromLocal(**ops, "p" + std::to_string(i) + ".jpg", 1700000000000 + i * 1000, 1));
    }
    ASSERT_TRUE(mp->AddPathFromLocal(**ops, "notes.txt", 1700000000000, 1));
  }
  base::Queue<int64_t> progress(100);
  ASSERT_TRUE(c.SyncMirrorThumbnail(base::Background(), app, "alice", mp, false, &progress));
  EXPECT_TRUE(progress.Closed());
  {
    std::lock_guard g(app.mu_);
    ASSERT_EQ(app.thumbs.size(), 6u);
    EXPECT_EQ(app.thumbs[0], "main/pics/p0.jpg");
  }
  // Six fetches never reach the periodic save at 64, so this value comes from the save at the end
  // of the walk.
  EXPECT_EQ(mp->getThumbnailFrom(), TimePath("p5.jpg", 1700000000000 + 5000));

  // A network failure is tried three times, 5 seconds apart; four files
  // failing in a row end the walk.
  app.thumbs.clear();
  app.thumb_fail = [](std::string_view) { return base::Status(base::Fail("connection reset by peer")); };
  std::thread clockwork([&] {
    // Four files, each sleeping twice between its three attempts, make 4 * 2 = 8 sleeps to
    // release, and 4 * 3 = 12 fetches below.
    for (int i = 0; i < 8; ++i) {
      // Waits until the walk is really sleeping before time moves; an earlier Advance would leave
      // that sleep unreleased.
      if (!clock.WaitForTimers(1, 20s)) return;
      clock.Advance(5s);
    }
  });
  auto failed = c.SyncMirrorThumbnail(base::Background(), app, "alice", mp, true, nullptr);
  clockwork.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "connection reset by peer");
  EXPECT_EQ(app.thumbs.size(), 12u);
  EXPECT_EQ(mp->getThumbnailFrom(), TimePath("p5.jpg", 1700000000000 + 5000)) << "nothing fetched: kept";

  app.thumbs.clear();
  app.thumb_fail = [](std::string_view) { return base::Status(base::Fail("forbidden")); };
  ASSERT_FALSE(c.SyncMirrorThumbnail(base::Background(), app, "alice", mp, true, nullptr));
  EXPECT_EQ(app.thumbs.size(), 4u) << "no retry when the network is fine";
}

// The start point is stored at every 64th thumbnail: a process that stops in
// the middle of a walk leaves the last stored one to the next process,
// which walks again from that entry.
TEST(FileSyncClient, ThumbnailWalkResumesAtTheLastStoredPoint) {
  struct Case {
    int fetched;  // thumbnails fetched before the stop
    int resume;   // the entry the next process starts with
  };
  // The cases sit on both sides of the save points. Entries count from 0, so the 64th thumbnail is
  // entry 63 and the 128th is entry 127: 130 fetched resumes at 127, 127 fetched at 63, and 63
  // fetched at the beginning.
  for (const Case& c : {Case{130, 127}, Case{128, 127}, Case{127, 63}, Case{64, 63}, Case{63, 0}}) {
    SCOPED_TRACE(c.fetched);
    Scratch s;
    AppDouble app;
    FileSyncClient first(s.db, s.cacher);
    auto mp = first.CreateMirrorPath("alice", BTarget("pics")).first;
    auto name = [](int i) { return fmt::format("p{:03}.jpg", i); };
    auto timePath = [&](int i) { return TimePath(name(i), 1700000000000 + i * 1000); };
    {
      auto ops = SyncOps::New(s.db);
      for (int i = 0; i < 140; ++i) ASSERT_TRUE(mp->AddPathFromLocal(**ops, name(i), 1700000000000 + i * 1000, 1));
    }
    // The stop: at the fetch after the last one, this process is frozen
    // for good (the walk is cancelled afterwards and what it writes then no
    // longer counts) and a new process on the same database walks.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::optional<std::string> stored;
    AppDouble next;
    base::Status resumed = base::Fail("not run");
    int calls = 0;
    app.thumb_fail = [&](std::string_view) -> base::Status {
      if (++calls <= c.fetched) return base::Ok();
      // The second process runs inside this callback, once, while the first walk is held at its
      // fetch and has not yet made its closing save.
      if (!stored) {
        FileSyncClient restarted(s.db, s.cacher);
        auto again = restarted.CreateMirrorPath("alice", BTarget("pics")).first;
        stored = again->getThumbnailFrom();
        resumed = restarted.SyncMirrorThumbnail(base::Background(), next, "alice", again, false, nullptr);
        EXPECT_EQ(again->getThumbnailFrom(), timePath(139));
        // The first walk checks the context after this failed fetch and ends there, before four
        // failures in a row could end it.
        cancel();
      }
      return base::Fail("stopped");
    };
    ASSERT_FALSE(first.SyncMirrorThumbnail(ctx, app, "alice", mp, false, nullptr));
    ASSERT_TRUE(stored) << "the walk never reached the stop";
    EXPECT_EQ(*stored, c.fetched < 64 ? std::string() : timePath(c.resume));
    ASSERT_TRUE(resumed) << resumed.error().Text();
    // The stored entry is fetched again, so resuming at 127 gives 140 - 127 = 13 thumbnails, not
    // 12.
    ASSERT_EQ(next.thumbs.size(), static_cast<size_t>(140 - c.resume));
    EXPECT_EQ(next.thumbs.front(), "main/pics/" + name(c.resume));
  }
}

}  // namespace
}  // namespace quillora::filesync
