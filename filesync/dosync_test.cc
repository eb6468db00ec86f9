// Listing syncs against the device service that serves mirrors, over a
// stream pair, on a real folder tree that changes between syncs; and
// against peers that break off or send records this side cannot place.
#include <gtest/gtest.h>

#include <thread>

#include "easyrsync/syncpath.h"
#include "filesync/client.h"
#include "filesync/peer_test.h"
#include "filesync/testutil_test.h"
#include "sdkbase/message/objstream.h"

namespace quillora::filesync {
namespace {

using namespace testing;

MirrorPath Target(std::string target = "") {
  MirrorPath mp;
  mp.DeviceId = "B";
  mp.Root = "main";
  mp.TargetPath = std::move(target);
  mp.IconVal = 2;  // images
  return mp;
}

struct Rig {
  Scratch s;
  std::unique_ptr<device::testing::Local> peer = device::testing::NewLocal();
  std::unique_ptr<Tree> tree;
  AppDouble app;
  std::unique_ptr<FileSyncClient> client;
  explicit Rig(uint32_t seed) {
    if (!peer) return;
    tree = std::make_unique<Tree>(peer->P("tree"), seed);
    EXPECT_TRUE(peer->service->DeviceUserSetup(
        device::testing::DeviceUserRec(1, "u1", {device::testing::RootRec("main", tree->root)}), nullptr));
    app.peer = peer.get();
    client = std::make_unique<FileSyncClient>(s.db, s.cacher);
  }
  // Through the rig's client, or through another one (a new process's).
  base::Result<SyncCounts> Sync(const MirrorPathPtr& mp, std::vector<int64_t>* seen = nullptr,
                                FileSyncClient* via = nullptr) {
    base::Queue<int64_t> progress(100000);
    auto r = (via ? via : client.get())->SyncMirrorPath(base::Background(), app, mp, false, &progress);
    while (auto v = progress.TryReceive()) {
      if (seen) seen->push_back(*v);
    }
    EXPECT_TRUE(progress.Closed());
    return r;
  }
};

TEST(MirrorSync, FollowsAChangingTree) {
  Rig r(92);
  ASSERT_TRUE(r.peer);
  r.tree->AddRandom(300);
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  EXPECT_TRUE(full);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      r.tree->ChangeRandom(0.2);
      r.tree->AddRandom(30);
    }
    std::vector<int64_t> seen;
    auto got = r.Sync(mp, &seen);
    ASSERT_TRUE(got) << got.error().Text();
    auto want = r.tree->Images();
    ExpectListing(*mp, want);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), static_cast<int64_t>(want.size()));
    EXPECT_TRUE(mp->getValid());
    // The next request offers this listing as its base.
    EXPECT_GT(mp->cacheTick(), 0);
  }
  // The state survives the record: a new client finds the total.
  FileSyncClient again(r.s.db, r.s.cacher);
  auto [mp2, full2] = again.CreateMirrorPath("tok", Target());
  EXPECT_FALSE(full2);
  EXPECT_EQ(mp2->TotalCount(), mp->TotalCount());
  ASSERT_GE(r.app.requests.size(), 2u);
  EXPECT_EQ(r.app.requests[0].ModTime, 0u);
  EXPECT_GT(r.app.requests.back().ModTime, 0u);
}

TEST(MirrorSync, EmptyFolderEmptiesBothListings) {
  Rig r(1);
  ASSERT_TRUE(r.peer);
  r.tree->Put("sub/a.jpg", 3, r.tree->Day(0));
  r.tree->Put("b.jpg", 3, r.tree->Day(1));
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target("sub"));
  auto got = r.Sync(mp);
  ASSERT_TRUE(got) << got.error().Text();
  ExpectListing(*mp, {{"a.jpg", {3, static_cast<uint64_t>(r.tree->Day(0)) * 1000}}});
  std::filesystem::remove(r.tree->root + "/sub/a.jpg");
  got = r.Sync(mp);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->dropped, 1);
  ExpectListing(*mp, {});
  EXPECT_EQ(mp->TotalCount(), 0);
}

TEST(MirrorSync, MovedFileLeavesItsOldDayOnlyWhenEmpty) {
  Rig r(2);
  ASSERT_TRUE(r.peer);
  const int64_t day0 = r.tree->Day(0) + 3600, day3 = r.tree->Day(3) + 3600;
  r.tree->Put("x.jpg", 1, day0);
  r.tree->Put("y.jpg", 1, day0 + 60);
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  ASSERT_TRUE(r.Sync(mp));
  r.tree->Touch("x.jpg", day3);
  ASSERT_TRUE(r.Sync(mp));
  ExpectListing(*mp, r.tree->Images());  // day 0 stays for y.jpg
  r.tree->Touch("y.jpg", day3 + 5);
  auto got = r.Sync(mp);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stored, 1);
  EXPECT_EQ(got->dropped, 1);
  ExpectListing(*mp, r.tree->Images());  // day 0, and its month and year when unused, are gone
}

TEST(MirrorSync, ProgressEvery256Records) {
  Rig r(3);
  ASSERT_TRUE(r.peer);
  for (int i = 0; i < 600; ++i) r.tree->Put("p" + std::to_string(1000 + i) + ".jpg", 1, r.tree->Day(0));
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  std::vector<int64_t> seen;
  ASSERT_TRUE(r.Sync(mp, &seen));
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 256, 512, 600}));
}

TEST(MirrorSync, TwoSyncsOfOneMirrorRunOneAfterTheOther) {
  Rig r(4);
  ASSERT_TRUE(r.peer);
  r.tree->AddRandom(200);
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  base::Result<SyncCounts> a = base::Fail("not run"), b = base::Fail("not run");
  std::thread t1([&] { a = r.Sync(mp); });
  std::thread t2([&] { b = r.Sync(mp); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // One stored everything, the other found nothing to change.
  EXPECT_EQ(a->stored + b->stored, static_cast<int64_t>(r.tree->Images().size()));
  ExpectListing(*mp, r.tree->Images());
}

// Cut answers: the listing before the sync, B's files now, and what stays.
TEST(MirrorSync, CutAnswersRemoveNothingUnseen) {
  Rig r(5);
  ASSERT_TRUE(r.peer);
  r.tree->AddRandom(250);
  // The listing an earlier sync left (B as it was), then B changes.
  auto before = r.tree->Images();
  r.tree->ChangeRandom(0.3);
  r.tree->AddRandom(40);
  auto now = r.tree->Images();

  // The whole answer's size without a base, to spread the cuts over it.
  auto [probe, pf] = r.client->CreateMirrorPath("probe", Target());
  ASSERT_TRUE(r.Sync(probe));
  const size_t whole = r.app.answer_bytes.load();
  ASSERT_GT(whole, 100u);

  std::mt19937 rng(50);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::string tok = "cut" + std::to_string(i);
    auto [mp, full] = r.client->CreateMirrorPath(tok, Target());
    {
      auto ops = SyncOps::New(r.s.db);
      for (auto& [p, st] : before) ASSERT_TRUE(mp->AddPathFromLocal(**ops, p, st.second, st.first));
    }
    auto outside = r.s.All();
    std::erase_if(outside, [&](auto& kv) { return kv.first.find(mp->Key()) != std::string::npos; });

    r.app.cut = std::uniform_int_distribution<size_t>(0, whole)(rng);
    auto got = r.Sync(mp);
    r.app.cut.reset();
    Listings l = Read(*mp);
    for (auto& [p, st] : before) {
      if (now.contains(p)) {
        EXPECT_TRUE(l.paths.contains(p)) << p << " gone after a cut";
      }
    }
    for (auto& [p, st] : l.paths) EXPECT_TRUE(before.contains(p) || now.contains(p)) << p;
    for (auto& [tp, key] : l.times) {
      ASSERT_TRUE(l.paths.contains(key)) << tp;
      EXPECT_EQ(TimePath(key, static_cast<int64_t>(l.paths[key].second)), tp);
    }
    if (!got) {
      EXPECT_EQ(mp->TotalCount(), static_cast<int64_t>(before.size()));
    }
    auto after = r.s.All();
    std::erase_if(after, [&](auto& kv) { return kv.first.find(mp->Key()) != std::string::npos; });
    EXPECT_EQ(after, outside) << "a key outside the mirror changed";

    auto repaired = r.Sync(mp);
    ASSERT_TRUE(repaired) << repaired.error().Text();
    ExpectListing(*mp, now);
    ASSERT_TRUE(r.client->RemoveMirrorPath(tok, Target()));
  }
}

// A peer that answers with records of its own making.
base::Status ServeRecords(const std::vector<msg::MirrorTransferFile>& files, base::ConnPtr s) {
  msg::MirrorPathMessage head;
  head.ModTime = 1700000000000;
  if (auto w = conn::PackConnMessage(*s, head); !w) return w;
  std::string listing;
  for (const auto& f : files) {
    listing += f.Marshal();
    listing += msg::kObjectDelimiter;
  }
  base::StringReader rd(listing);
  return easyrsync::CdcSyncPathResponse(base::Background(), rd, s);
}

msg::MirrorTransferFile Rec(std::string path, uint64_t size = 1) {
  msg::MirrorTransferFile f;
  f.Path = std::move(path);
  f.FileSize = size;
  f.ModTime = 1700000000000;
  return f;
}

TEST(MirrorSync, HostileRecordsEndTheMergeKeepingWhatFollows) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // sent; "b" and "d" exist here before
  };
  const std::string end(easyrsync::kTranFiEndPath);
  std::vector<Case> cases = {
      {"out of order", {"a", "c", "b2"}},
      {"climbing", {"a", "../x"}},
      {"absolute", {"a", "/etc/x"}},
      {"nul", {"a", std::string("a\0z", 3)}},
      {"dot", {"a", "./q"}},
      {"end midway", {"a", end, "e"}},
      {"separator", {"a", "a\x01\xff" "5q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(6);
    ASSERT_TRUE(r.peer);
    auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
    {
      auto ops = SyncOps::New(r.s.db);
      ASSERT_TRUE(mp->AddPathFromLocal(**ops, "b", 1700000000000, 1));
      ASSERT_TRUE(mp->AddPathFromLocal(**ops, "d", 1700000000000, 1));
    }
    mp->saveTotal(2);
    std::vector<msg::MirrorTransferFile> files;
    for (auto& p : c.paths) files.push_back(Rec(p));
    r.app.serve = [files](const msg::MirrorPathRequest&, base::ConnPtr s) { return ServeRecords(files, s); };
    auto got = r.Sync(mp);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "listing record not allowed");
    Listings l = Read(*mp);
    EXPECT_TRUE(l.paths.contains("a"));
    EXPECT_TRUE(l.paths.contains("b") || std::string(c.name) == "out of order");
    EXPECT_TRUE(l.paths.contains("d"));
    for (auto& [p, st] : l.paths) EXPECT_TRUE(listingPathAllowed(p)) << p;
    EXPECT_EQ(mp->TotalCount(), 2);
    // A complete answer repairs it.
    r.app.serve = [](const msg::MirrorPathRequest&, base::ConnPtr s) {
      return ServeRecords({Rec("a"), Rec("d")}, s);
    };
    auto ok = r.Sync(mp);
    ASSERT_TRUE(ok) << ok.error().Text();
    ExpectListing(*mp, {{"a", {1, 1700000000000}}, {"d", {1, 1700000000000}}});
  }
}

// The records of a cached listing file: path -> size, time.
std::map<std::string, std::pair<uint64_t, uint64_t>> CachedListing(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  std::string_view rest(data);
  for (;;) {
    auto step = msg::ScanMirrorTransferFile(rest, true);
    if (step.token) {
      msg::MirrorTransferFile f;
      EXPECT_TRUE(f.Unmarshal(*step.token));
      out[f.Path] = {f.FileSize, f.ModTime};
    }
    if (step.advance == 0) break;
    rest.remove_prefix(step.advance);
  }
  return out;
}

std::string FileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A merge that fails after the listing started to flow keeps as cached
// listing the base it offered: the earlier cached listing, or the one a new
// process rebuilt from its path listing. The base stays valid for the next
// delta but carries no time, since the listings no longer match any
// listing the other device stamped.
TEST(MirrorSync, AFailedMergeKeepsTheBaseItOfferedAsTheCache) {
  struct Case {
    const char* name;
    bool new_process;  // no valid cached listing: the base is rebuilt
  };
  for (const Case& c : {Case{"cached base", false}, Case{"rebuilt base", true}}) {
    SCOPED_TRACE(c.name);
    Rig r(10);
    ASSERT_TRUE(r.peer);
    r.tree->AddRandom(80);
    auto [first, full] = r.client->CreateMirrorPath("tok", Target());
    ASSERT_TRUE(r.Sync(first));
    const auto base = Read(*first).paths;
    MirrorPathPtr mp = first;
    std::unique_ptr<FileSyncClient> restarted;
    if (c.new_process) {
      restarted = std::make_unique<FileSyncClient>(r.s.db, r.s.cacher);
      mp = restarted->CreateMirrorPath("tok", Target()).first;
      ASSERT_FALSE(mp->getValid());
      ASSERT_TRUE(std::filesystem::remove(mp->cachePath()));
    }
    const std::string cached_before = c.new_process ? std::string() : FileBytes(mp->cachePath());

    r.app.serve = [](const msg::MirrorPathRequest&, base::ConnPtr s) {
      return ServeRecords({Rec("a"), Rec("c"), Rec("b")}, s);
    };
    auto got = r.Sync(mp, nullptr, restarted.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "listing record not allowed");
    EXPECT_TRUE(mp->getValid());
    EXPECT_EQ(CachedListing(mp->cachePath()), base);
    if (!c.new_process) {
      EXPECT_EQ(FileBytes(mp->cachePath()), cached_before);
    }
    EXPECT_EQ(mp->cacheTick(), 0) << "the kept base claims a time";

    // The next complete sync starts from that base and repairs the listings.
    r.app.serve = nullptr;
    r.tree->ChangeRandom(0.1);
    auto repaired = r.Sync(mp, nullptr, restarted.get());
    ASSERT_TRUE(repaired) << repaired.error().Text();
    EXPECT_EQ(r.app.requests.back().ModTime, 0u);
    ExpectListing(*mp, r.tree->Images());
    EXPECT_GT(mp->cacheTick(), 0);
  }
}

// A process killed in the middle of a merge may have written the removal
// of a day's last file without the removal of the day (and of its month and
// year). The next process's first sync finds such entries and removes them.
TEST(MirrorSync, DayEntriesEmptiedByAStoppedSyncGoWithTheNextProcess) {
  Rig r(11);
  ASSERT_TRUE(r.peer);
  r.tree->AddRandom(60);
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  ASSERT_TRUE(r.Sync(mp));
  {
    // What the stopped merge left: entries with nothing below them, one
    // day in a month still in use as well.
    auto ops = SyncOps::New(r.s.db);
    SyncFi dir;
    dir.Mode = kModeDir;
    const std::string used_month = Read(*mp).dirs.rbegin()->substr(0, 8);
    const std::vector<std::string> left = {"2001/", "2001/02/", "2001/02/03/", "2001/02/04/", used_month + "31/"};
    for (const std::string& d : left) {
      ASSERT_TRUE(mp->TimeFs().AddPath(**ops, d, dir));
    }
    ASSERT_TRUE((*ops)->Close());
  }
  ASSERT_EQ(Read(*mp).dirs.count("2001/02/03/"), 1u);
  FileSyncClient next(r.s.db, r.s.cacher);
  auto again = next.CreateMirrorPath("tok", Target()).first;
  auto got = r.Sync(again, nullptr, &next);
  ASSERT_TRUE(got) << got.error().Text();
  ExpectListing(*again, r.tree->Images());
}

TEST(MirrorSync, DelimiterInANameOnTheOtherDeviceStopsTheListingUnfinished) {
  Rig r(7);
  ASSERT_TRUE(r.peer);
  r.tree->Put("a.jpg", 1, r.tree->Day(0));
  r.tree->Put("m.jpg", 1, r.tree->Day(0));
  r.tree->Put("z.jpg", 1, r.tree->Day(0));
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  ASSERT_TRUE(r.Sync(mp));
  r.tree->Put(std::string("b_>-\n.jpg"), 1, r.tree->Day(0));
  std::filesystem::remove(r.tree->root + "/m.jpg");
  auto got = r.Sync(mp);
  ASSERT_FALSE(got);
  Listings l = Read(*mp);
  EXPECT_TRUE(l.paths.contains("z.jpg")) << "removed after the break";
  EXPECT_EQ(mp->TotalCount(), 3);
  std::filesystem::remove(r.tree->root + "/b_>-\n.jpg");
  ASSERT_TRUE(r.Sync(mp));
  ExpectListing(*mp, r.tree->Images());
}

TEST(MirrorSync, FailuresBeforeTheListing) {
  Rig r(8);
  ASSERT_TRUE(r.peer);
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target("nothere"));
  auto got = r.Sync(mp);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrNotExist()));

  auto [same, f2] = r.client->CreateMirrorPath("tok", Target());
  same->saveTotal(42);
  r.app.fetch_error = base::Error("already the same");
  std::vector<int64_t> seen;
  auto ok = r.Sync(same, &seen);
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, std::vector<int64_t>{42});

  r.s.cacher->off = true;
  r.app.fetch_error.reset();
  auto nocache = r.Sync(same);
  ASSERT_FALSE(nocache);
  EXPECT_EQ(nocache.error().Text(), "cache failed");
  r.s.cacher->off = false;

  ASSERT_TRUE(r.client->RemoveMirrorPath("tok", Target()));
  const size_t asked = r.app.requests.size();
  auto removed = r.Sync(same);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(), "mirror path removed");
  EXPECT_EQ(r.app.requests.size(), asked);
}

TEST(MirrorSync, TemporaryAndCachedFilesAreOwnerOnly) {
  Rig r(9);
  ASSERT_TRUE(r.peer);
  r.tree->AddRandom(20);
  auto [mp, full] = r.client->CreateMirrorPath("tok", Target());
  ASSERT_TRUE(r.Sync(mp));
  struct stat st {};
  ASSERT_EQ(::stat(mp->cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing temporary is left beside it.
  auto dir = std::filesystem::path(mp->cachePath()).parent_path();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace quillora::filesync
