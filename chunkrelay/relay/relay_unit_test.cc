// The relay's parts on the manual clock: manager and runner, the file
// downloader, the fetcher and the uploader.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "chunkrelay/relay/relay.h"
#include "chunkrelay/relay/sealing.h"
#include "chunkrelay/relay/testing_pair.h"

namespace quillora::chunkrelay::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Pair;
using testing::Pattern;
using testing::TestPath;
using testing::CS;

// Reads until a read returns 0 bytes and leaves closing the reader to the caller, so a test can
// check the result of Close itself.
std::string Drain(types::ReadCloser& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A reader device whose sender is absent unless the test connects it; the
// ranger is driven directly.
struct Reader {
  // The manual clock goes into the pair, so pauses and timeouts in the relay pass only when a test
  // advances it.
  explicit Reader(int64_t size, bool connected = false) : p(clock) {
    data = Pattern(size);
    p.world.AddFile("/f.bin", data);
    if (!connected) p.readerSuper.peer = nullptr;
    // Keeps the range opener that the manager hands to the host. It is the FileRanger itself,
    // which the cast below recovers so that tests can ask for exact ranges without the host's own
    // reading in between.
    p.readerSuper.captureOpener = true;
    auto o = p.readerMgr->CreateFileDownloader(base::Background(), std::make_shared<TestPath>("/f.bin"), std::nullopt,
                                               rangeMax);
    EXPECT_TRUE(o) << o.error().Text();
    file = std::move(o->file);
    ranger = std::dynamic_pointer_cast<FileRanger>(p.readerSuper.opener);
  }
  // Runs before the members are destroyed, so the file is closed while the pair still exists. The
  // check is for the test that closes and resets the file itself.
  ~Reader() {
    if (file) (void)file->Close();
  }
  // Asks without renew, so looking at the current downloader does not replace it; the start of 0
  // has no effect on a downloader that is already there.
  std::shared_ptr<FileDownloader> Current() {
    auto d = ranger->getDownloader(base::Background(), 0, false);
    EXPECT_TRUE(d);
    return *d;
  }
  // Goes through the ranger, which may put a new downloader in place when the range lies outside
  // the window. A test that holds an earlier downloader should compare it with Current afterwards.
  std::string Read(int64_t start, int64_t length) {
    auto r = ranger->OpenRange(base::Background(), start, length);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    std::string got = Drain(**r);
    EXPECT_TRUE((*r)->Close());
    return got;
  }
  // Runs fn on the loop of the current downloader and waits for it. The state needs no lock there,
  // but fn must not wait for that same loop, or neither would go on.
  void Inspect(std::function<void(FileDownloader::State&)> fn) {
    ASSERT_TRUE(Current()->Inspect(base::Background(), std::move(fn)));
  }
  // A sealed object of chunk n, as the sender would upload it for d.
  void PutObject(const std::shared_ptr<FileDownloader>& d, int64_t n) {
    // The chunk is read from the sender's own copy and sealed under the key derived from the
    // downloader's seal key and the file's info, with the chunk number. With any of these
    // different, the fetcher would not accept the object.
    auto local = p.senderSuper.ChunkFromLocalFile(base::Background(), TestPath("/f.bin"), n);
    ASSERT_TRUE(local);
    auto key = FileSealKey(d->sealKey(), ranger->fileInfo());
    ASSERT_TRUE(key);
    ASSERT_TRUE(p.senderSuper.UploadToStorage(base::Background(), ObjectKey(d, n),
                                              SealedChunkBody(std::move(local->reader), *key, n)));
  }
  std::string ObjectKey(const std::shared_ptr<FileDownloader>& d, int64_t n) {
    // The key includes the ranger's id, the downloader's id and the tick, so an object stored for
    // one downloader is not found by the one that replaces it.
    return *types::ChunkKey({ranger->id(), d->id(), ranger->tick()}, n, "f.bin", ranger->fileInfo().Hash1);
  }
  DataFromDownloader Tell(const std::shared_ptr<FileDownloader>& d, DataFromUploader m) {
    // The manager looks the downloader up by these three numbers, so d must still be the current
    // one; a message for a replaced downloader is refused.
    auto r = p.readerMgr->RequestFromUploader(base::Background(), {ranger->id(), d->id(), ranger->tick()}, m);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : DataFromDownloader{};
  }
  // The first relay chunk of the window at or after n.
  int64_t RelayChunkFrom(int64_t n) {
    // Stays -1 when no chunk matches, which callers check before using it. Tests ask for a relay
    // chunk instead of fixing its number, because the balance decides which chunks go through the
    // bucket.
    int64_t found = -1;
    Inspect([&](FileDownloader::State& s) {
      for (auto& c : s.chunks.All()) {
        if (c->assignTo == kRelay && c->chunkID >= n && found < 0) found = c->chunkID;
      }
    });
    return found;
  }

  // Declared before p, which is constructed with it: members are made in this order and destroyed
  // in reverse, so the clock outlives the pair.
  base::ManualClock clock;
  int64_t rangeMax = 0;
  Pair p;
  std::string data;
  types::RemoteFilePtr file;
  std::shared_ptr<FileRanger> ranger;
};

// ---- manager and runner

TEST(DownloadManager, SameDeviceAlwaysLandsOnTheSameWorker) {
  EXPECT_EQ(Fnv1(""), 2166136261u);
  // FNV-1 multiplies first and then mixes the byte in. FNV-1a does it the other way round and
  // gives another value for the same letter, so this line tells the two apart.
  EXPECT_EQ(Fnv1("a"), 0x050c5d7eu);
  // Not started: the worker number is the hash modulo the number of workers and is known without
  // any of them running.
  auto runner = std::make_shared<DownloadRunner>(3);
  testing::World w;
  testing::Super s(w, "x");
  DownloadManager a("a", runner, &s), b("a", runner, &s);
  // The remainder here is 2, so the device with the id "a" belongs to the last of the three
  // workers.
  EXPECT_EQ(a.remoteHashID(), 0x050c5d7eu % 3);
  EXPECT_EQ(a.remoteHashID(), b.remoteHashID());
}

TEST(DownloadManager, RelaysOnlyFilesOf12MiBAndMoreWithAKeyableHash) {
  Pair p;
  p.world.AddFile("/ok", std::string(12582912, 'a'));
  // One byte under 12 MiB (12 * 1048576 = 12582912), so this file and the one above sit on the two
  // sides of the limit.
  p.world.AddFile("/small", std::string(12582911, 'a'));
  // Large enough, but its identity hash has only five characters, which is too short to build a
  // chunk key from.
  p.world.AddFile("/shorthash", std::string(12582912, 'a'), "abc12");
  auto open = [&](const char* path) {
    return p.readerMgr->CreateFileDownloader(base::Background(), std::make_shared<TestPath>(path), std::nullopt, 0);
  };
  auto ok = open("/ok");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->file->Close());
  auto small = open("/small");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "size is small");
  EXPECT_FALSE(open("/shorthash"));
  EXPECT_FALSE(open("/missing"));
  // The accepted file has been closed and the three refused opens must not have left a ranger
  // behind.
  EXPECT_EQ(p.readerMgr->Rangers(), 0u);
}

TEST(DownloadManager, RangeMaximumOfZeroOrPastTheEndIsTheFileSize) {
  // No maximum, one far past the end, and 13 MiB, which lies inside the 16 MiB file and is
  // therefore kept as given.
  for (int64_t max : {int64_t{0}, int64_t{1} << 40, 13 * (int64_t{1} << 20)}) {
    base::ManualClock clock;
    Pair p(clock);
    p.world.AddFile("/f", Pattern(4 * CS));
    p.readerSuper.captureOpener = true;
    auto o = p.readerMgr->CreateFileDownloader(base::Background(), std::make_shared<TestPath>("/f"), std::nullopt, max);
    ASSERT_TRUE(o);
    auto ranger = std::dynamic_pointer_cast<FileRanger>(p.readerSuper.opener);
    EXPECT_EQ(ranger->rangeMax(), max == 13 << 20 ? max : 4 * CS);
    // The start at 14 MiB is inside the file but past the 13 MiB maximum, so only that case
    // refuses it; in the other two the maximum has become the file size.
    auto beyond = ranger->OpenRangeRemote(base::Background(), 14 << 20, 100);
    if (max == 13 << 20) {
      ASSERT_FALSE(beyond);
      EXPECT_EQ(beyond.error().Text(), "range out of max");
    } else {
      EXPECT_TRUE(beyond);
    }
    EXPECT_TRUE(o->file->Close());
  }
}

TEST(DownloadManager, MessageForAStaleDownloaderIsNotFound) {
  Reader r(8 * CS);
  // A first read gives the ranger a current downloader, which the messages below need as a target.
  r.Read(0, 1000);
  auto d = r.Current();
  auto stale = r.p.readerMgr->RequestFromUploader(base::Background(), {r.ranger->id(), d->id() + 1, r.ranger->tick()},
                                                  DataFromUploader{});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(base::ErrNotExist()));
  // Ids are counters that begin again with each manager, so ids alone could match a file opened
  // under an earlier one. The tick has to match as well.
  auto otherTick = r.p.readerMgr->RequestFromUploader(
      base::Background(), {r.ranger->id(), d->id(), r.ranger->tick() + 1}, DataFromUploader{});
  EXPECT_FALSE(otherTick);
  EXPECT_TRUE(r.p.readerMgr->RequestFromUploader(base::Background(), {r.ranger->id(), d->id(), r.ranger->tick()},
                                                 DataFromUploader{}));
}

TEST(DownloadManager, OneUploaderPerDownloaderStartedOnce) {
  base::ManualClock clock;
  Pair p(clock);
  p.world.AddFile("/f", Pattern(4 * CS));
  DataFromDownloader m;
  m.FileInfo = p.world.infos["/f"];
  m.SealKey = NewSealKey();
  auto path = std::make_shared<TestPath>("/f");
  auto a = p.senderMgr->CreateChunkUploader(base::Background(), {1, 1, 5}, path, m);
  // The same three numbers name the same downloader, so the second call returns the uploader made
  // by the first instead of one that would upload the same chunks again.
  auto b = p.senderMgr->CreateChunkUploader(base::Background(), {1, 1, 5}, path, m);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(p.senderMgr->Uploaders(), 1u);
  // The manager has already started it. A second start would run two more loops on the same state,
  // so it is refused with an error.
  auto again = (*a)->start(base::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "uploader already started");
  // Without the downloader's key no uploader is made.
  m.SealKey = "";
  // The downloader's id differs from the one above, so this call needs a new uploader and cannot
  // be answered with the existing one.
  EXPECT_FALSE(p.senderMgr->CreateChunkUploader(base::Background(), {1, 2, 5}, path, m));
}

TEST(DownloadRunner, AfterCloseNothingRuns) {
  auto runner = std::make_shared<DownloadRunner>(3);
  runner->Start(base::Background());
  std::atomic<int> ran{0};
  // Success means that a worker has taken the function, and a function once taken is run even if
  // Close follows at once.
  ASSERT_TRUE(runner->Submit(0, base::Background(), [&](const base::ContextPtr&) { ++ran; }));
  ASSERT_TRUE(runner->Close());
  auto st = runner->Submit(1, base::Background(), [&](const base::ContextPtr&) { ++ran; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  // Exactly one: the function taken before Close ran, and the refused one did not.
  EXPECT_EQ(ran.load(), 1);
  // A caller whose context ended gets its own error.
  auto r2 = std::make_shared<DownloadRunner>(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // This runner was not started, so no worker can take the function and the caller's ended context
  // is what makes Submit return.
  auto st2 = r2->Submit(0, ctx, [&](const base::ContextPtr&) { ++ran; });
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(base::ErrCanceled()));
}

// ---- file downloader

TEST(FileDownloader, FirstReadPlacesTheFirstCycleAndIsOneDirectReader) {
  Reader r(20 * CS);
  // The first 2 MiB lie within chunk 0, which is read directly.
  auto rd = r.ranger->OpenRange(base::Background(), 0, 2 << 20);
  ASSERT_TRUE(rd);
  // One direct range needs no list of parts, so the reader comes back as it is.
  EXPECT_EQ(dynamic_cast<RangeListReader*>(rd->get()), nullptr);
  EXPECT_TRUE(Drain(**rd) == r.data.substr(0, 2 << 20));
  ASSERT_TRUE((*rd)->Close());
  r.Inspect([](FileDownloader::State& s) {
    // The first read places one cycle of four chunks, 0 to 3, and the next one to be assigned is
    // chunk 4.
    EXPECT_EQ(s.chunks.Size(), 4);
    EXPECT_EQ(s.chunks.assignFrom(), 4);
  });
}

TEST(FileDownloader, ReadAcrossTwoChunksMeetsTheChunkFileOfTheSecond) {
  Reader r(20 * CS);
  r.Read(0, 1000);
  r.Read(CS, 1000);  // the window now holds 8 chunks
  auto d = r.Current();
  // Searched from chunk 1 on, because the range below begins in the chunk before n and chunk 0 has
  // none.
  int64_t n = r.RelayChunkFrom(1);
  ASSERT_GT(n, 0);
  // Chunk n arrived whole through the bucket.
  std::string whole = r.data.substr(n * CS, CS);
  std::atomic<int> open{0};
  r.Inspect([&](FileDownloader::State& s) {
    auto c = s.chunks.Find(n);
    // The chunk file is put in place by hand on the loop, with the whole chunk written from offset
    // 0, so the test needs neither an object nor the fetcher.
    c->appender = std::make_shared<ChunkAppender>(std::make_unique<testing::TempFile>(open));
    ASSERT_TRUE(c->appender->WriteAt(whole, 0));
  });
  {
    std::lock_guard g(r.p.readerSuper.rmu);
    // Forgets the direct ranges of the two reads above, so that the list checked at the end holds
    // only those of the read under test.
    r.p.readerSuper.ranges.clear();
  }
  auto rd = r.ranger->OpenRange(base::Background(), n * CS - 1024, 2 << 20);
  ASSERT_TRUE(rd);
  EXPECT_NE(dynamic_cast<RangeListReader*>(rd->get()), nullptr);
  // The range takes 1024 bytes from the end of chunk n - 1 and the other 2096128 from the chunk
  // file; the comparison shows that the two parts join without a gap or an overlap.
  EXPECT_TRUE(Drain(**rd) == r.data.substr(n * CS - 1024, 2 << 20));
  ASSERT_TRUE((*rd)->Close());
  std::lock_guard g(r.p.readerSuper.rmu);
  // Only the last 1 KiB of chunk n - 1 was read directly.
  EXPECT_EQ(r.p.readerSuper.ranges, (std::vector<std::pair<int64_t, int64_t>>{{n * CS - 1024, 1024}}));
}

TEST(FileDownloader, ReadFarOutsideTheWindowStartsANewDownloader) {
  Reader r(44 * CS);
  r.Read(0, 1000);
  auto first = r.Current()->id();
  EXPECT_TRUE(r.Read(40 * CS, 3000) == r.data.substr(40 * CS, 3000));
  EXPECT_NE(r.Current()->id(), first);
  // The replacement's window begins at the chunk of its first read, so nothing before chunk 40 is
  // placed or uploaded for it.
  r.Inspect([](FileDownloader::State& s) { EXPECT_EQ(s.chunks.Head()->chunkID, 40); });
}

TEST(FileDownloader, ReadsMayStepBackOneChunkBehindTheLastRead) {
  for (int64_t back : {int64_t{5}, int64_t{4}}) {
    Reader r(20 * CS);
    r.Read(0, 1000);
    r.Read(CS, 1000);
    r.Read(6 * CS, 1000);
    auto id = r.Current()->id();
    // Reading chunk 6 drops what lies more than one chunk behind and leaves chunk 5 as the head. A
    // step back to 5 is thus still served, while one to 4 needs a new downloader.
    r.Inspect([](FileDownloader::State& s) { EXPECT_EQ(s.chunks.Head()->chunkID, 5); });
    EXPECT_TRUE(r.Read(back * CS + 10, 100) == r.data.substr(back * CS + 10, 100));
    if (back == 5) {
      EXPECT_EQ(r.Current()->id(), id);
    } else {
      EXPECT_NE(r.Current()->id(), id);
    }
  }
}

// The host reads one range ahead: the range being read and the one after
// it may both find their downloader ended. The first to renew it makes the
// replacement; the other takes that one instead of ending it, and the
// replacement serves both ranges whichever comes first.
TEST(FileDownloader, TwoRangesFindingTheDownloaderEndedShareOneReplacement) {
  for (bool aheadFirst : {false, true}) {
    Reader r(20 * CS);
    r.Read(0, 1000);
    // Held for the whole round: it is passed on as a plain pointer to tell old from new, and while
    // it lives no replacement can be created at the same address.
    auto gone = r.Current();
    gone->Cancel();
    const int64_t here = 2 << 20, ahead = 4 << 20;  // chunks 0 and 1
    auto first = r.ranger->getDownloader(base::Background(), aheadFirst ? ahead : here, true, gone.get());
    ASSERT_TRUE(first) << first.error().Text();
    // Names the same ended downloader as the first call. The current one is no longer that one, so
    // it is returned as it is, although renew is set.
    auto second = r.ranger->getDownloader(base::Background(), aheadFirst ? here : ahead, true, gone.get());
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->get(), first->get()) << "the second renewal replaced the first's downloader";
    // Both ranges are read in the order in which they asked, so in one round a downloader made for
    // chunk 1 must also serve chunk 0 behind it.
    for (int64_t at : aheadFirst ? std::vector<int64_t>{ahead, here} : std::vector<int64_t>{here, ahead}) {
      auto rd = (*first)->OpenRange(base::Background(), at, 2 << 20);
      ASSERT_TRUE(rd) << at << ": " << rd.error().Text();
      EXPECT_TRUE(Drain(**rd) == r.data.substr(at, 2 << 20)) << at;
      ASSERT_TRUE((*rd)->Close());
    }
    EXPECT_EQ(r.Current().get(), first->get());
    // Through the ranger: the range behind the one ahead keeps the
    // downloader the one ahead made.
    r.Current()->Cancel();
    // With the current downloader ended, this read at chunk 2 makes a new one. The next read, in
    // the second half of chunk 1, is one chunk behind and must find that same one.
    EXPECT_TRUE(r.Read(ahead + CS, 2 << 20) == r.data.substr(ahead + CS, 2 << 20));
    auto made = r.Current();
    EXPECT_TRUE(r.Read(ahead + (2 << 20), 2 << 20) == r.data.substr(ahead + (2 << 20), 2 << 20));
    EXPECT_EQ(r.Current().get(), made.get()) << "a read one chunk behind the first replaced the downloader";
  }
}

TEST(FileDownloader, ReadsAreCutAtTheFileEndAndRefusedOutsideIt) {
  Reader r(4 * CS + 100);
  // Of the 1000 bytes asked for, only 50 are left before the end, and the range is shortened
  // instead of refused.
  EXPECT_EQ(r.Read(4 * CS + 50, 1000).size(), 50u);
  // The start equals the file size, the first offset with nothing to read, so it is an error and
  // not an empty range.
  auto past = r.ranger->OpenRange(base::Background(), 4 * CS + 100, 10);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "start exceeds file size");
  EXPECT_EQ(r.ranger->OpenRange(base::Background(), 0, 0).error().Text(), "length must be positive");
  // A whole chunk is the longest range that is served; one byte more is refused.
  EXPECT_EQ(r.ranger->OpenRange(base::Background(), 0, CS + 1).error().Text(), "length exceeds chunk size");
}

TEST(FileDownloader, SpeedsDefaultTo1MiBAndTheSlowerRelaySideCounts) {
  Reader r(16 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  r.Inspect([&](FileDownloader::State& s) {
    // Nothing has been measured yet. Both speeds must be above 0, so each stands at 1 MiB per
    // second until a real value arrives.
    EXPECT_EQ(d->getSpeeds(), (std::array<int64_t, 2>{1048576, 1048576}));
    s.normalSpeed = 5000000, s.downloadSpeed = 8000000, s.uploadSpeed = 3000000;
    // The relay is as fast as the slower of its two halves: download at 8000000 and upload at
    // 3000000 give 3000000.
    EXPECT_EQ(d->getSpeeds(), (std::array<int64_t, 2>{5000000, 3000000}));
    s.uploadSpeed = 9000000;
    // With the upload raised to 9000000 the download is the slower half, so the relay speed is now
    // 8000000.
    EXPECT_EQ(d->getSpeeds(), (std::array<int64_t, 2>{5000000, 8000000}));
  });
}

TEST(FileDownloader, UploadedChunksAboveTheKnownOnesAreQueuedAndOutOfFileOnesDropped) {
  Reader r(16 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  // Pretends that reports up to chunk 7 have been handled, so of the two chunks below only 8 is
  // new.
  r.Inspect([](FileDownloader::State& s) { s.uploadedMax = 7; });
  DataFromUploader m;
  m.Dones = {7, 8};
  m.UploadSpeed = 1234;
  r.Tell(d, m);
  // Whole chunks here are 0 to 15. A negative number, the first one past the end and a huge one
  // must all be dropped.
  m.Dones = {-3, 16, 1 << 30};  // no such whole chunks in a 16-chunk file
  r.Tell(d, m);
  r.Inspect([](FileDownloader::State& s) {
    EXPECT_EQ(s.uploadedChunks.GetDatas(), std::vector<int64_t>{8});
    // The dropped numbers must not raise this mark: at 1 << 30, every real report that follows
    // would be taken for a late one.
    EXPECT_EQ(s.uploadedMax, 8);
    EXPECT_EQ(s.uploadSpeed, 1234);
  });
}

TEST(FileDownloader, LateReportsRemoveObjectsNoFetchWillTakeAndQueueChunksStillWaiting) {
  // Reports below the highest one seen (out of order, or sent again).
  enum Outcome { kRemoved, kKeptQueued, kFetched };
  struct Case {
    std::string name;
    bool relayChunk;  // a chunk that waits for the bucket, else one read directly
    bool queued;      // already queued by an earlier report
    Outcome want;
    bool fullQueue = false;  // the queue holds 32 others (a fetcher stuck or gone)
  };
  // A late report has three outcomes: the object is removed when the chunk is read directly or the
  // queue has no place, it stays when the chunk is already queued, and the chunk is queued and
  // fetched when it still waits.
  for (const Case& c : {Case{"read directly", false, false, kRemoved}, Case{"sent again", true, true, kKeptQueued},
                        Case{"still waiting", true, false, kFetched},
                        Case{"still waiting, queue full", true, false, kRemoved, true}}) {
    SCOPED_TRACE(c.name);
    Reader r(20 * CS);
    r.Read(0, 10);
    auto d = r.Current();
    // Chunk 0 was taken by the first read and comes directly, so it stands for a chunk that no
    // fetch will take.
    const int64_t n = c.relayChunk ? r.RelayChunkFrom(0) : 0;
    ASSERT_GE(n, 0);
    r.PutObject(d, n);
    r.Inspect([&](FileDownloader::State& s) {
      // The highest report seen is set one above n, which makes the report of n below a late one.
      s.uploadedMax = n + 1;
      // Goes straight into the queue without waking the fetcher, so the chunk is still there when
      // the report arrives.
      if (c.queued) s.uploadedChunks.Enqueue(n);
      // Fills the remaining places with numbers far outside the 20-chunk file, so that none of
      // them can be mistaken for chunk n.
      for (int64_t i = 0; c.fullQueue && !s.uploadedChunks.IsFull(); ++i) s.uploadedChunks.Enqueue(1000 + i);
    });
    DataFromUploader m;
    m.Dones = {n};
    r.Tell(d, m);
    switch (c.want) {
      case kRemoved:
        EXPECT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; })) << "the object stayed";
        break;
      case kKeptQueued:
        // The list must hold n once, not twice, and the object must stay, since the queued fetch
        // still needs it.
        r.Inspect([&](FileDownloader::State& s) { EXPECT_EQ(s.uploadedChunks.GetDatas(), std::vector<int64_t>{n}); });
        EXPECT_EQ(r.p.world.Objects(), 1u);
        break;
      case kFetched:
        // Queued, then fetched into its chunk file; the object goes.
        EXPECT_TRUE(Eventually([&] {
          bool fetched = false;
          r.Inspect([&](FileDownloader::State& s) {
            // The chunk may be missing from the window, so it is checked before its chunk file;
            // the chunk file is the sign that a fetch has begun.
            auto ch = s.chunks.Find(n);
            fetched = ch && ch->appender;
          });
          return fetched;
        })) << "never fetched";
        EXPECT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; })) << "the object stayed";
        EXPECT_EQ(r.Read(n * CS, CS), r.data.substr(n * CS, CS));
        break;
    }
  }
}

TEST(FileDownloader, ReportOfAChunkFetchedEarlierRemovesItsObjectStoredAgain) {
  // A sender's uploader made afresh uploads a chunk once more after the
  // reader fetched it and removed its object.
  Reader r(20 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  const int64_t n = r.RelayChunkFrom(0);
  ASSERT_GE(n, 0);
  r.PutObject(d, n);
  DataFromUploader m;
  m.Dones = {n};
  r.Tell(d, m);
  ASSERT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; })) << "never fetched";
  // The fetcher has asked again: its fetch of n is over.
  ASSERT_TRUE(Eventually([&] {
    bool idle = false;
    // The last fetched chunk is noted when the fetcher asks for more. Waiting for it keeps the
    // second object from being taken for part of the first fetch.
    r.Inspect([&](FileDownloader::State& s) { idle = s.lastFetchedChunk == n; });
    return idle;
  }));
  r.PutObject(d, n);
  // The same report again: n is not above the highest one seen and no longer waits for the bucket,
  // so its object is removed and not fetched.
  r.Tell(d, m);
  EXPECT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; })) << "the object stored again stayed";
}

TEST(FileDownloader, ChunksWhoseFetchBeganAreNotAskedForAgain) {
  // An uploader made afresh uploads what the reader's message lists: a chunk
  // already fetched would be stored again for nothing.
  Reader r(20 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  const int64_t n = r.RelayChunkFrom(0);
  ASSERT_GE(n, 0);
  // A second relay chunk that no report names, so that the answer below can be checked for what it
  // must still contain.
  const int64_t next = r.RelayChunkFrom(n + 1);
  ASSERT_GT(next, n);
  // Before any fetch, the lowest waiting chunk heads the list. This shows that n was asked for at
  // first and that its later absence comes from the fetch.
  ASSERT_TRUE(r.Tell(d, DataFromUploader{}).PendingChunks.front() == n);
  r.PutObject(d, n);
  DataFromUploader m;
  m.Dones = {n};
  r.Tell(d, m);
  ASSERT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; })) << "never fetched";
  auto a = r.Tell(d, DataFromUploader{});
  EXPECT_EQ(std::count(a.PendingChunks.begin(), a.PendingChunks.end(), n), 0) << "a fetched chunk asked for again";
  EXPECT_EQ(std::count(a.PendingChunks.begin(), a.PendingChunks.end(), next), 1) << "a waiting chunk left out";
  // The other relay chunk still waits for the bucket, so the reader cannot declare itself
  // finished.
  EXPECT_FALSE(a.Finished);
  EXPECT_EQ(r.Read(n * CS, CS), r.data.substr(n * CS, CS));
}

TEST(FileDownloader, OnlyTheFirstMessageIsNewCreatedAndEveryOneCarriesTheKey) {
  Reader r(16 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  // The first message went out at once; its answer is lost, so more follow.
  ASSERT_TRUE(Eventually([&] { return !r.p.readerSuper.ToUploader().empty(); }));
  r.Tell(d, DataFromUploader{});
  auto sent = r.p.readerSuper.ToUploader();
  ASSERT_GE(sent.size(), 1u);
  // NewCreated belongs to the first message alone, while the seal key is repeated in all of them,
  // because an uploader can be made from a later message when the first one was lost.
  EXPECT_TRUE(sent[0].NewCreated);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].NewCreated);
  for (auto& m : sent) EXPECT_EQ(m.SealKey, d->sealKey());
  auto answer = r.Tell(d, DataFromUploader{});
  EXPECT_FALSE(answer.NewCreated);
}

TEST(FileDownloader, FinishedOnlyOnceEveryChunkIsAssignedAndNoneWaitsForTheBucket) {
  Reader r(3 * CS);  // chunks 0 and 1 direct, 2 relay
  r.Read(0, 10);
  auto d = r.Current();
  auto a = r.Tell(d, DataFromUploader{});
  // The three chunks are all placed at once, and the relay chunk 2 is the only one still wanted
  // from the sender.
  EXPECT_EQ(a.PendingChunks, std::vector<int64_t>{2});
  EXPECT_FALSE(a.Finished);
  // Reading chunk 2 before its object has arrived turns it into a direct chunk. With that nothing
  // is pending and nothing is left to assign.
  r.Read(2 * CS, 10);
  a = r.Tell(d, DataFromUploader{});
  EXPECT_TRUE(a.PendingChunks.empty());
  EXPECT_TRUE(a.Finished);
  // In a file of 24 chunks the first read places only the first cycle, so there are later chunks
  // to assign as well as one that waits.
  Reader big(24 * CS);
  big.Read(0, 10);
  a = big.Tell(big.Current(), DataFromUploader{});
  EXPECT_FALSE(a.Finished);
  EXPECT_FALSE(a.PendingChunks.empty());
}

TEST(FileDownloader, ClosingTheFileClosesItsRangerAndRemovesUnfetchedObjects) {
  Reader r(20 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  int64_t n = r.RelayChunkFrom(0);
  ASSERT_GE(n, 0);
  r.PutObject(d, n);  // uploaded but never fetched (not reported)
  ASSERT_EQ(r.p.world.Objects(), 1u);
  ASSERT_TRUE(r.file->Close());
  // Reset so that the fixture's destructor does not close the file a second time. The ranger is
  // still held by the fixture and can be asked once more below.
  r.file.reset();
  EXPECT_EQ(r.p.readerMgr->Rangers(), 0u);
  // The reader was not told of this object, so it has to remove what its relay chunks may have in
  // the bucket, not only what was reported.
  EXPECT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; }));
  auto again = r.ranger->OpenRange(base::Background(), 0, 10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "closed");
}

// ---- fetcher

TEST(ChunkFetcher, WaitsAndAsksTheSenderWhileNothingIsUploaded) {
  Reader r(20 * CS);
  r.Read(0, 10);
  // With nothing reported the fetcher has no chunk to take, and the downloader sends its first
  // message to ask the sender for some.
  ASSERT_TRUE(Eventually([&] { return !r.p.readerSuper.ToUploader().empty(); }));
  EXPECT_EQ(r.p.world.fetched.load(), 0);
}

TEST(ChunkFetcher, FetchesAReportedRelayChunkIntoANewChunkFile) {
  Reader r(20 * CS);
  r.Read(0, 10);
  auto d = r.Current();
  int64_t n = r.RelayChunkFrom(0);
  r.PutObject(d, n);
  DataFromUploader m;
  m.Dones = {n};
  r.Tell(d, m);
  // The fetch counter alone could be seen while the object is still being removed, so both
  // conditions are awaited together.
  ASSERT_TRUE(Eventually([&] { return r.p.world.fetched.load() == 1 && r.p.world.Objects() == 0; }));
  r.Inspect([&](FileDownloader::State& s) {
    EXPECT_TRUE(s.uploadedChunks.IsEmpty());
    auto c = s.chunks.Find(n);
    ASSERT_TRUE(c && c->appender);
    EXPECT_EQ(c->appender->getReverseSaved(), std::make_pair(int64_t{0}, false));
  });
  // The chunk is now read from the chunk file alone.
  {
    std::lock_guard g(r.p.readerSuper.rmu);
    // Only direct ranges asked for from here on count, and the next read is expected to need none.
    r.p.readerSuper.ranges.clear();
  }
  EXPECT_TRUE(r.Read(n * CS + 5, 1000) == r.data.substr(n * CS + 5, 1000));
  std::lock_guard g(r.p.readerSuper.rmu);
  EXPECT_TRUE(r.p.readerSuper.ranges.empty());
}

// Fetch failures give the chunk back to direct reading and end the fetcher.
TEST(ChunkFetcher, FailedFetchesGiveTheChunkBackAfterThreeAttempts) {
  // Each case prepares the object, or leaves it out, and gives the number of download attempts
  // expected and of the pauses that the test has to step through.
  struct Case {
    const char* name;
    std::function<void(Reader&, const std::shared_ptr<FileDownloader>&, int64_t)> object;
    int attempts;
    int pauses;
  } cases[] = {
      {"missing", [](Reader&, const std::shared_ptr<FileDownloader>&, int64_t) {}, 3, 3},
      {"100 KiB",
       [](Reader& r, const std::shared_ptr<FileDownloader>& d, int64_t n) {
         r.PutObject(d, n);
         std::lock_guard g(r.p.world.mu);
         // Cut to 102400 bytes under the right key. A short object may be a transfer cut off on
         // the way, so it is tried three times like a missing one.
         r.p.world.bucket[r.ObjectKey(d, n)].resize(102400);
       },
       3, 3},
      {"sealed under another key",
       [](Reader& r, const std::shared_ptr<FileDownloader>& d, int64_t n) {
         auto local = r.p.senderSuper.ChunkFromLocalFile(base::Background(), TestPath("/f.bin"), n);
         // The object has the right name and size but is sealed under a fresh key. Fetching the
         // same bytes again cannot help, so one attempt is enough and there is no pause.
         auto key = FileSealKey(NewSealKey(), r.ranger->fileInfo());
         ASSERT_TRUE(r.p.senderSuper.UploadToStorage(base::Background(), r.ObjectKey(d, n),
                                                     SealedChunkBody(std::move(local->reader), *key, n)));
       },
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(20 * CS);
    r.Read(0, 10);
    auto d = r.Current();
    int64_t n = r.RelayChunkFrom(0);
    c.object(r, d, n);
    std::atomic<int> attempts{0};
    r.p.readerSuper.onDownload = [&](const std::string&) {
      ++attempts;
      return base::Ok();
    };
    DataFromUploader m;
    m.Dones = {n};
    r.Tell(d, m);
    for (int i = 0; i < c.pauses; ++i) {
      // Goes one attempt at a time: the next one can begin only after the clock has been advanced
      // below.
      ASSERT_TRUE(Eventually([&] { return attempts.load() == i + 1; }));
      // The fetcher pauses 1 s on the clock after each failure.
      ASSERT_TRUE(r.clock.WaitForTimers(1, 60s));
      r.clock.Advance(1s);
    }
    bool given = false;
    ASSERT_TRUE(Eventually([&] {
      r.Inspect([&](FileDownloader::State& s) { given = s.chunks.Find(n)->assignTo == kDirect; });
      return given;
    }));
    EXPECT_EQ(attempts.load(), c.attempts);
    // No chunk file may stay with the chunk, or reads would look for bytes in it that never
    // arrived.
    r.Inspect([&](FileDownloader::State& s) { EXPECT_FALSE(s.chunks.Find(n)->appender); });
    // Read directly, and right.
    EXPECT_TRUE(r.Read(n * CS, 4096) == r.data.substr(n * CS, 4096));
    EXPECT_TRUE(Eventually([&] { return r.p.world.Objects() == 0; }));
  }
}

TEST(ChunkFetcher, ReadPassingTheChunkBeingFetchedCancelsTheFetch) {
  Reader r(24 * CS);
  r.Read(0, 10);
  r.Read(CS, 10);
  auto d = r.Current();
  int64_t n = r.RelayChunkFrom(0);
  r.PutObject(d, n);
  base::StopSignal entered, release;
  // Holds the download open, so the read below passes the chunk while its fetch is surely under
  // way.
  r.p.readerSuper.onDownload = [&](const std::string&) {
    entered.Close();
    release.Wait();
    return base::Ok();
  };
  DataFromUploader m;
  m.Dones = {n};
  r.Tell(d, m);
  ASSERT_TRUE(entered.WaitFor(60s));
  // The window keeps one chunk behind the read, so reading n + 2 makes n + 1 the head and drops
  // chunk n.
  r.Read((n + 2) * CS, 10);  // chunk n leaves the window
  release.Close();
  std::string key = r.ObjectKey(d, n);
  ASSERT_TRUE(Eventually([&] {
    // Looks for the removal itself. That the object is gone from the bucket does not show by whom
    // or under which key it was removed.
    auto rm = r.p.readerSuper.Removed();
    return std::find(rm.begin(), rm.end(), key) != rm.end();
  }));
  EXPECT_EQ(r.p.world.Objects(), 0u);
  EXPECT_TRUE(Eventually([&] { return r.p.world.openTemp.load() == 0; }));
}

TEST(ChunkFetcher, FetchHandedOutAsTheDownloaderEndsHasItsObjectRemoved) {
  // The downloader ends (a seek elsewhere) while its loop hands the fetcher
  // a chunk: the fetcher has stopped waiting and never takes the fetch.
  for (bool readWaits : {false, true}) {
    SCOPED_TRACE(readWaits ? "a read passing the chunk waits behind" : "nothing else waits");
    Reader r(20 * CS);
    r.Read(0, 10);
    auto d = r.Current();
    const int64_t n = r.RelayChunkFrom(0);
    ASSERT_GE(n, 0);
    r.PutObject(d, n);
    base::StopSignal entered, release;
    // Making the chunk file happens on the loop while it answers the fetcher, so holding it here
    // stops the loop after it chose the chunk and before the answer is handed over.
    r.p.readerSuper.onCreateTemp = [&](int64_t) {
      entered.Close();
      release.Wait();
      return base::Ok();
    };
    DataFromUploader m;
    m.Dones = {n};
    r.Tell(d, m);  // the sender knows the reader has it now: the object is the reader's
    ASSERT_TRUE(entered.WaitFor(60s)) << "the fetch was never handed out";
    std::thread read;
    if (readWaits) {
      // Messages on their way settle first (the loop and the fetcher are left).
      ASSERT_TRUE(Eventually([&] { return r.p.readerMgr->Tasks() == 2; })) << r.p.readerMgr->Tasks() << " tasks";
      // Counted before the read starts, so that one more request shows the read to be in the
      // mailbox behind the held loop.
      const size_t before = d->Waiting();
      // Needs its own thread, because the call waits for the loop, which is held. It must return
      // an error once the downloader has ended and not wait on.
      read = std::thread([&] { EXPECT_FALSE(d->OpenRange(base::Background(), (n + 2) * CS, 10)); });
      ASSERT_TRUE(Eventually([&] { return d->Waiting() == before + 1; })) << "the read never reached the loop";
    }
    d->Cancel();
    // Only the loop, held while it makes the chunk file, is left.
    ASSERT_TRUE(Eventually([&] { return r.p.readerMgr->Tasks() == 1; })) << r.p.readerMgr->Tasks() << " tasks";
    // Released only after the fetcher's task has ended, which makes certain that nobody is left to
    // take the answer.
    release.Close();
    ASSERT_TRUE(Eventually([&] { return r.p.readerMgr->Tasks() == 0; })) << r.p.readerMgr->Tasks() << " tasks";
    if (read.joinable()) read.join();
    // With no task running nothing can remove the object later, so it is checked at once.
    EXPECT_EQ(r.p.world.Objects(), 0u) << "the object of the fetch nobody took stayed";
    EXPECT_EQ(r.p.world.openTemp.load(), 0);
  }
}

// ---- uploader

struct Sender {
  explicit Sender(int64_t chunks) : p(clock) {
    p.world.AddFile("/f", Pattern(chunks * CS));
    // Without a peer the uploader's own messages reach no reader, so the test plays the reader and
    // decides what is acknowledged.
    p.senderSuper.peer = nullptr;
    first.FileInfo = p.world.infos["/f"];
    first.SealKey = NewSealKey();
  }
  std::shared_ptr<ChunkUploader> Make(DataFromDownloader m) {
    // The file's info and the seal key are filled in here and in Say, so tests set only the fields
    // they are about and can pass an empty message.
    m.FileInfo = first.FileInfo;
    m.SealKey = first.SealKey;
    auto up = p.senderMgr->CreateChunkUploader(base::Background(), u, std::make_shared<TestPath>("/f"), m);
    EXPECT_TRUE(up) << up.error().Text();
    // The manager makes and starts the uploader, then the same message is put to it. After Make
    // returns, the control loop has handled the pending chunks of that message.
    auto a = (*up)->ResponseRemote(base::Background(), m);
    EXPECT_TRUE(a) << a.error().Text();
    return *up;
  }
  DataFromUploader Say(const std::shared_ptr<ChunkUploader>& up, DataFromDownloader m) {
    m.FileInfo = first.FileInfo;
    m.SealKey = first.SealKey;
    // The answer names the chunks done and not yet acknowledged. Asking is also news from the
    // reader and restarts the uploader's 60 s wait, which matters to tests that advance the clock.
    auto a = up->ResponseRemote(base::Background(), m);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : DataFromUploader{};
  }
  std::string Key(int64_t n) { return *types::ChunkKey(u, n, "f", first.FileInfo.Hash1); }

  base::ManualClock clock;
  Pair p;
  DataFromDownloader first;
  DownloaderUnique u{1, 1, 1700000000};
};

TEST(ChunkUploader, UploadsPendingChunksInOrderAndReportsThemUntilAcknowledged) {
  Sender s(16);
  DataFromDownloader m;
  m.PendingChunks = {4, 6, 8};
  auto up = s.Make(m);
  ASSERT_TRUE(Eventually([&] { return s.p.world.uploaded.load() == 3; }));
  EXPECT_EQ(s.p.senderSuper.Uploads(), (std::vector<std::string>{s.Key(4), s.Key(6), s.Key(8)}));
  // Asked repeatedly, because the upload counter can reach 3 before the control loop has heard
  // that the last chunk is done.
  ASSERT_TRUE(Eventually([&] { return s.Say(up, {}).Dones == std::vector<int64_t>{4, 6, 8}; }));
  DataFromDownloader ack;
  // Acknowledges everything up to and including chunk 6, so 4 and 6 leave the list and only 8 is
  // named again.
  ack.DoneFrom = 6;
  EXPECT_EQ(s.Say(up, ack).Dones, std::vector<int64_t>{8});
}

TEST(ChunkUploader, ReaderPassingTheChunkBeingUploadedStopsTheUploader) {
  // With the reads at 6 the chunk is still wanted and its upload goes on; at 7 they are past it
  // and the upload is cancelled.
  for (int64_t readDone : {int64_t{6}, int64_t{7}}) {
    Sender s(16);
    base::StopSignal entered, release;
    s.p.senderSuper.onUpload = [&](const base::ContextPtr& ctx, const std::string&) -> base::Status {
      entered.Close();
      // Closed by whichever comes first, the end of the upload's context or the test's release,
      // since a thread can wait for only one signal.
      base::StopSignal either;
      uint64_t a = ctx->Done().OnClose([&] { either.Close(); });
      uint64_t b = release.OnClose([&] { either.Close(); });
      either.Wait();
      // Both callbacks refer to the local signal, so they are taken off before it goes out of
      // scope.
      ctx->Done().RemoveOnClose(a);
      release.RemoveOnClose(b);
      if (ctx->Done().Closed()) return base::Fail(base::ErrCanceled());
      return base::Ok();
    };
    DataFromDownloader m;
    m.PendingChunks = {6};
    auto up = s.Make(m);
    ASSERT_TRUE(entered.WaitFor(60s));
    DataFromDownloader passed;
    passed.ReadDone = readDone;
    s.Say(up, passed);
    if (readDone == 7) {
      ASSERT_TRUE(up->ended().WaitFor(60s));
      EXPECT_EQ(s.p.senderMgr->Uploaders(), 0u);
      // The put was cancelled before it stored anything, so the counter must stay at 0.
      EXPECT_EQ(s.p.world.uploaded.load(), 0);
    } else {
      release.Close();
      ASSERT_TRUE(Eventually([&] { return s.p.world.uploaded.load() == 1; }));
      EXPECT_FALSE(up->ended().Closed());
    }
  }
}

TEST(ChunkUploader, ObjectAPutStoresAfterItsRemovalWasAskedIsRemovedToo) {
  // A server that has a put's whole body stores it even when the client
  // gives up on the answer, and may do so after a removal sent at once.
  Sender s(16);
  base::StopSignal entered, release;
  struct Joined {
    std::thread t;
    // Joins even when an assertion leaves the test early, since destroying a thread that is still
    // joinable ends the whole program. It is declared after s, so the thread is finished before
    // the objects it uses are destroyed.
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } late;
  s.p.senderSuper.onWhole = [&](const base::ContextPtr& ctx, const std::string& key,
                                const std::string& object) -> base::Status {
    entered.Close();
    base::StopSignal either;
    uint64_t a = ctx->Done().OnClose([&] { either.Close(); });
    uint64_t b = release.OnClose([&] { either.Close(); });
    either.Wait();
    ctx->Done().RemoveOnClose(a);
    release.RemoveOnClose(b);
    if (!ctx->Done().Closed()) return base::Ok();
    // The client went: the store lands after its removal.
    late.t = std::thread([&s, key, object] {
      Eventually([&] {
        auto rm = s.p.senderSuper.Removed();
        return std::find(rm.begin(), rm.end(), key) != rm.end();
      });
      std::lock_guard g(s.p.world.mu);
      s.p.world.bucket[key] = object;
    });
    return base::Fail(base::ErrCanceled());
  };
  DataFromDownloader m;
  m.PendingChunks = {6};
  auto up = s.Make(m);
  ASSERT_TRUE(entered.WaitFor(60s));
  DataFromDownloader passed;
  passed.ReadDone = 7;  // the chunk is not wanted any more
  s.Say(up, passed);
  release.Close();
  ASSERT_TRUE(up->ended().WaitFor(60s));
  // The late store must be over before the objects are counted, or the count could be 0 simply
  // because it had not happened yet.
  if (late.t.joinable()) late.t.join();
  EXPECT_EQ(s.p.world.Objects(), 0u) << "the object stored last stayed";
  auto rm = s.p.senderSuper.Removed();
  EXPECT_NE(std::find(rm.begin(), rm.end(), s.Key(6)), rm.end());
}

TEST(ChunkUploader, ChunkTheReaderPassedBeforeHearingOfItIsRemoved) {
  Sender s(16);
  // The uploader's first message is held, so the message that would name
  // chunk 6 is not sent while it is under way.
  base::StopSignal message, release;
  s.p.senderSuper.onToDownloader = [&](const DataFromUploader&) {
    message.Close();
    release.Wait();
    return base::Ok();
  };
  base::StopSignal uploading8;
  s.p.senderSuper.onUpload = [&](const base::ContextPtr&, const std::string& key) {
    // Only chunk 8 is held. The uploader asks for it after chunk 6 is stored, so its arrival here
    // shows that 6 is in the bucket.
    if (key == s.Key(8)) {
      uploading8.Close();
      release.Wait();
    }
    return base::Ok();
  };
  DataFromDownloader m;
  m.PendingChunks = {6, 8};
  auto up = s.Make(m);
  ASSERT_TRUE(message.WaitFor(60s));
  ASSERT_TRUE(uploading8.WaitFor(60s));  // 6 is stored and waits to be named
  DataFromDownloader passed;
  passed.ReadDone = 7;  // the reads went past 6 without hearing of it
  s.Say(up, passed);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard g(s.p.world.mu);
    return s.p.world.bucket.count(s.Key(6)) == 0;
  })) << "an object no reader will hear of stayed";
  // Lets the held message and upload finish; their tasks are joined when the sender's manager
  // closes and would otherwise keep it waiting.
  release.Close();
}

TEST(ChunkUploader, ChunkNamedOnlyInALostAnswerIsRemovedOnceThePassingReaderCannotFetchIt) {
  // Chunk 6 is named only in an answer to the reader; the uploader's own
  // messages never get through. Whether the reader heard of it shows in its
  // later messages (the highest chunk it saw reported); if not, the uploader
  // removes the object itself, once the reads are past the reader's window
  // or when it ends.
  struct Case {
    std::string name;
    int64_t doneFrom, readDone;
    bool removedAtOnce, removedAtEnd;
  };
  // A DoneFrom of 6 proves that the reader heard of the chunk. Without that proof, reads at 7 may
  // still belong to a reader that can fetch it, so removal waits for the end, while reads at 9 are
  // past its window.
  for (const Case& c : {Case{"heard of it", 6, 7, false, false}, Case{"lost, passed just now", 0, 7, false, true},
                        Case{"lost, passed the window", 0, 9, true, true}}) {
    SCOPED_TRACE(c.name);
    Sender s(16);
    base::StopSignal release;
    s.p.senderSuper.onToDownloader = [&](const DataFromUploader&) -> base::Status {
      (void)release.WaitFor(120s);
      return base::Fail("message lost");
    };
    DataFromDownloader m;
    m.PendingChunks = {6};
    auto up = s.Make(m);
    ASSERT_TRUE(Eventually([&] { return s.p.world.uploaded.load() == 1; }));
    // The chunk is now named in an answer, which proves nothing yet: only a later message can show
    // whether the reader received it.
    ASSERT_TRUE(Eventually([&] { return s.Say(up, {}).Dones == std::vector<int64_t>{6}; }));  // the answer is lost
    DataFromDownloader later;
    later.DoneFrom = c.doneFrom;
    later.ReadDone = c.readDone;
    // Empty in all three cases: the chunk is either acknowledged by DoneFrom or passed by the
    // reads, so it is not named again.
    EXPECT_TRUE(s.Say(up, later).Dones.empty());
    auto stored = [&] {
      std::lock_guard g(s.p.world.mu);
      return s.p.world.bucket.count(s.Key(6)) != 0;
    };
    if (c.removedAtOnce) {
      EXPECT_TRUE(Eventually([&] { return !stored(); })) << "an object no fetch can take stayed";
    } else {
      EXPECT_TRUE(stored()) << "an object the reader may still fetch went";
    }
    DataFromDownloader fin;
    fin.DoneFrom = c.doneFrom;
    fin.ReadDone = c.readDone;
    // Finished ends the uploader, which then removes the objects that the reader is not known to
    // have heard of.
    fin.Finished = true;
    s.Say(up, fin);
    ASSERT_TRUE(up->ended().WaitFor(60s));
    // When the reader heard of the chunk the object stays even at the end, because removing it is
    // then the reader's part.
    EXPECT_EQ(stored(), !c.removedAtEnd);
    release.Close();
  }
}

TEST(ChunkUploader, ChunkPassedUnheardIsNotTakenAsKnownWhenALaterOneIsHeardOf) {
  // Chunk 6 is named only in a lost answer and the reads pass it, so later
  // reports leave it out. That the reader then heard of chunk 8 says
  // nothing of 6: its object is still the uploader's to remove.
  Sender s(16);
  base::StopSignal release, hold8;
  s.p.senderSuper.onToDownloader = [&](const DataFromUploader&) -> base::Status {
    (void)release.WaitFor(120s);
    return base::Fail("message lost");
  };
  s.p.senderSuper.onUpload = [&](const base::ContextPtr&, const std::string& key) {
    // Keeps chunk 8 out of the bucket until chunk 6 has been passed, so that the two are named in
    // different answers.
    if (key == s.Key(8)) (void)hold8.WaitFor(120s);
    return base::Ok();
  };
  DataFromDownloader m;
  m.PendingChunks = {6, 8};
  auto up = s.Make(m);
  ASSERT_TRUE(Eventually([&] { return s.p.world.uploaded.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return s.Say(up, {}).Dones == std::vector<int64_t>{6}; }));  // the answer is lost
  DataFromDownloader passed;
  // Passes chunk 6 by reading alone, with no DoneFrom, so it is acknowledged without proof that
  // the reader knew of it.
  passed.ReadDone = 7;
  EXPECT_TRUE(s.Say(up, passed).Dones.empty());
  hold8.Close();
  ASSERT_TRUE(Eventually([&] { return s.p.world.uploaded.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return s.Say(up, passed).Dones == std::vector<int64_t>{8}; }));  // heard of
  DataFromDownloader fin;
  // Proves that the reader heard of chunk 8. Taken as proof for all lower numbers it would cover 6
  // too, and the object of 6 would be left to a reader that knows nothing of it.
  fin.DoneFrom = 8;
  fin.ReadDone = 7;
  fin.Finished = true;
  s.Say(up, fin);
  ASSERT_TRUE(up->ended().WaitFor(60s));
  std::lock_guard g(s.p.world.mu);
  EXPECT_EQ(s.p.world.bucket.count(s.Key(6)), 0u) << "the object of the chunk the reader never heard of stayed";
  EXPECT_EQ(s.p.world.bucket.count(s.Key(8)), 1u) << "the reader's object went";
  release.Close();
}

TEST(ChunkUploader, FinishedWithNothingPendingEndsBothLoopsAndLeavesTheManager) {
  Sender s(16);
  auto up = s.Make({});
  // Finished with no chunk pending leaves the upload loop nothing to do, so both loops end without
  // the clock being moved.
  DataFromDownloader fin;
  fin.Finished = true;
  s.Say(up, fin);
  ASSERT_TRUE(up->ended().WaitFor(60s));
  EXPECT_EQ(s.p.senderMgr->Uploaders(), 0u);
  EXPECT_TRUE(up->dieCh().Closed());
}

TEST(ChunkUploader, PendingChunksPastThe32PlacesOrOutsideTheFileAreDropped) {
  Sender s(40);
  base::StopSignal release;
  s.p.senderSuper.onUpload = [&](const base::ContextPtr&, const std::string&) {
    release.Wait();
    return base::Ok();
  };
  DataFromDownloader m;
  m.PendingChunks = {-1};
  // These are 33 valid chunks for 32 places, so chunk 33 finds the queue full and is dropped.
  for (int i = 1; i <= 33; ++i) m.PendingChunks.push_back(i);
  m.PendingChunks.push_back(40);  // not a whole chunk of the file
  // Make returns once the message has been answered, so the whole list has been queued or dropped
  // while the first upload is still held and no place can become free in between.
  auto up = s.Make(m);
  release.Close();
  ASSERT_TRUE(Eventually([&] { return s.p.world.uploaded.load() == 32; }));
  auto ups = s.p.senderSuper.Uploads();
  EXPECT_EQ(ups.front(), s.Key(1));
  EXPECT_EQ(ups.back(), s.Key(32));
  // Nothing more comes.
  DataFromDownloader fin;
  fin.Finished = true;
  s.Say(up, fin);
  ASSERT_TRUE(up->ended().WaitFor(60s));
  // Counted after both loops have ended, so a 33rd upload can no longer follow.
  EXPECT_EQ(s.p.world.uploaded.load(), 32);
}

TEST(ChunkUploader, SixtySecondsWithoutTheReaderStopIt) {
  Sender s(16);
  // The reader never answers the uploader's own question: an answer is news
  // too, and one landing between the clock's steps would move the wait.
  base::StopSignal release;
  s.p.senderSuper.onToDownloader = [&](const DataFromUploader&) {
    (void)release.WaitFor(120s);
    return base::Ok();
  };
  auto up = s.Make({});
  // One second short of the limit, so the uploader must still be running.
  s.clock.Advance(59s);
  EXPECT_FALSE(up->ended().Closed());
  s.Say(up, {});  // news restarts the wait
  s.clock.Advance(59s);
  EXPECT_FALSE(up->ended().Closed());
  // The second 59 s and this second make the 60 s since the last news. Counted from the start, 119
  // s have passed, so the message in between did restart the wait.
  s.clock.Advance(1s);
  ASSERT_TRUE(up->ended().WaitFor(60s));
  EXPECT_EQ(up->endReason(), "closed");
  // An uploader that has ended must refuse a message and not leave the caller waiting for a loop
  // that no longer runs.
  auto late = up->ResponseRemote(base::Background(), s.first);
  EXPECT_FALSE(late);
  release.Close();
}

TEST(ChunkUploader, ChangedLocalFileFailsTwiceThenStops) {
  Sender s(16);
  {
    std::lock_guard g(s.p.world.mu);
    // One more byte than the reader's info says, so the chunk read from the local file does not
    // match the size expected and is not uploaded.
    s.p.world.files["/f"] += "x";
  }
  DataFromDownloader m;
  m.PendingChunks = {3};
  auto up = s.Make(m);
  ASSERT_TRUE(s.clock.WaitForTimers(2, 60s));  // the silence timer and the 3 s retry pause
  // Ends the retry pause but stays far below the 60 s of silence, so the stop that follows comes
  // from the second failed attempt.
  s.clock.Advance(3s);
  ASSERT_TRUE(up->ended().WaitFor(60s));
  EXPECT_NE(up->endReason().find("chunk size mismatch"), std::string::npos) << up->endReason();
  EXPECT_EQ(s.p.world.uploaded.load(), 0);
}

TEST(ChunkUploader, ReaderErrorStopsTheUploaderAndItsWaitingCaller) {
  Sender s(16);
  auto up = s.Make({});
  DataFromDownloader bad;
  // An error in the reader's message ends the control loop, and this message is itself waiting for
  // an answer from that loop.
  bad.ErrStr = "downloader gone";
  auto a = up->ResponseRemote(base::Background(), bad);
  ASSERT_FALSE(a);
  // The waiting caller learns only that the uploader is closed; the text that the reader sent is
  // kept as the end reason checked below.
  EXPECT_EQ(a.error().Text(), "closed");
  ASSERT_TRUE(up->ended().WaitFor(60s));
  EXPECT_EQ(up->endReason(), "downloader gone");
}

}  // namespace
}  // namespace quillora::chunkrelay::relay
