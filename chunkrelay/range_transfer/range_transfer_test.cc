/*
 * Runs Sender and Receiver against an in-memory bucket and temporary files, and checks upload
 * order, the limit on waiting objects, offsets, retry timing, failures and sealed blocks. The code
 * under test works on its own tasks, so the tests step in at points they can wait for: a change in
 * MemStorage, signalled through its condition variable, or timers armed on a ManualClock. Some
 * tests run both sides together with waitGone; others run one side and play the other by calling
 * Put or RemoveFile. The source bytes come from a fixed seed and the destination starts as zeros,
 * so written and unwritten ranges can be told apart.
 */
#include "chunkrelay/range_transfer/range_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstring>
#include <set>

#include "chunkrelay/reverse_range/reverse_range.h"
#include "lib/fs/basicfs.h"

namespace quillora::chunkrelay::range_transfer {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;

// A bucket in memory. It records the order of uploads, the most objects
// that waited at once, and every existence check. With waitGone, an
// existence check of a present object waits (a bounded real time) for it to
// go, and a download of a missing one for it to come, so that a sender and a receiver run together without moving a clock.
class MemStorage final : public r2::Storage {
 public:
  // The tests write this and gate without mu_, so both must be set before the sender or receiver
  // starts its task.
  bool waitGone = false;
  // Bytes handed out by a download before it blocks until Release.
  std::optional<int64_t> gate;

  void ChangeEndpointIP(const std::string&, base::Duration) override {}
  std::string EndpointHost() override { return "mem"; }
  std::pair<std::string, base::TimePoint> EndpointIP() override { return {}; }

  // The count goes up before any wait or failure, so a missing key counts as a try too. It wakes
  // nobody by itself; a test waiting on it is woken by the notify in body::Read.
  base::Result<r2::ReadCloserPtr> DownloadFile(const base::ContextPtr&, const std::string& key) override {
    std::unique_lock lk(mu_);
    ++downloads[key];
    // The wait lets go of mu_, which is what allows UploadFile to bring the object in. After 20 s
    // without it the download falls through to the not-found failure below.
    if (waitGone) cv_.wait_for(lk, 20s, [&] { return objects_.contains(key); });
    auto it = objects_.find(key);
    if (it == objects_.end()) return base::Fail(base::Wrap("get " + key, base::ErrNotExist()));
    // The stream gets its own copy of the bytes, so removing the object during a download does not
    // disturb the reader.
    return std::make_unique<body>(*this, it->second);
  }
  // The key is recorded before the error or the wait, so checks holds failed and still waiting
  // calls as well.
  base::Result<bool> IsExists(const std::string& key) override {
    std::unique_lock lk(mu_);
    checks.push_back(key);
    if (checkErr) return base::Fail(*checkErr);
    if (waitGone) cv_.wait_for(lk, 20s, [&] { return !objects_.contains(key); });
    return objects_.contains(key);
  }
  // Removing an absent key succeeds and is still listed in removed. Tests that wait for
  // removed.size() therefore count calls, not objects that were present.
  base::Status RemoveFile(const std::string& key) override {
    std::lock_guard lk(mu_);
    objects_.erase(key);
    removed.push_back(key);
    cv_.notify_all();
    return base::Ok();
  }
  base::Status UploadFile(const base::ContextPtr&, const std::string& key, base::Reader& r) override {
    // A body that cannot be rewound is refused, so the tests fail if the sender hands over a plain
    // forward reader.
    if (dynamic_cast<base::Seeker*>(&r) == nullptr) return base::Fail(std::string(r2::kNotSeekable));
    // The body is read before mu_ is taken, so a long read does not block the other side or the
    // test.
    auto data = base::ReadAll(r);
    if (!data) return base::Fail(data.error());
    std::lock_guard lk(mu_);
    ++uploadTries;
    // This notify serves the refused upload below, which returns before the second one; tests
    // waiting on uploadTries depend on it.
    cv_.notify_all();
    if (failUpload == key) return base::Fail("upload refused");
    objects_[key] = *data;
    uploads.push_back(key);
    // The peak is taken right after the insert, when the count is highest. Objects placed with Put
    // do not raise it.
    maxObjects = std::max(maxObjects, objects_.size());
    cv_.notify_all();
    return base::Ok();
  }

  void Put(const std::string& key, std::string data) {
    std::lock_guard lk(mu_);
    objects_[key] = std::move(data);
    cv_.notify_all();
  }
  bool Has(const std::string& key) {
    std::lock_guard lk(mu_);
    return objects_.contains(key);
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return objects_.size();
  }
  // Waits (bounded) until pred holds over the storage.
  bool WaitFor(const std::function<bool()>& pred) {
    // pred runs with mu_ held, so it may read the fields directly but must not call Has, Count,
    // Uploads or anything that reaches the bucket: the mutex is not recursive and the test would
    // hang.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return pred(); });
  }
  // Wakes readers blocked in body::Read; with the gate gone they run on to the end of their data.
  void Release() {
    std::lock_guard lk(mu_);
    gate.reset();
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can compare it while the sender's task goes
  // on appending.
  std::vector<std::string> Uploads() {
    std::lock_guard lk(mu_);
    return uploads;
  }

  std::vector<std::string> uploads, removed, checks;
  std::map<std::string, int> downloads;
  size_t maxObjects = 0;
  // Counts refused uploads too, unlike uploads, which lists only stored objects.
  int uploadTries = 0;
  // The full key of the one object whose upload is refused.
  std::string failUpload;
  std::optional<base::Error> checkErr;
  // A total over all downloads, not per object, and gate is measured against it. A gate can thus
  // lie in the second or third object.
  int64_t servedBytes = 0;

 private:
  // The stream of one download. It refers back to the storage for the lock, the gate and the byte
  // count, so the storage must outlive it.
  class body final : public r2::ReadCloser {
   public:
    body(MemStorage& s, std::string data) : s_(s), r_(std::move(data)) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      std::unique_lock lk(s_.mu_);
      s_.cv_.wait_for(lk, 20s, [&] { return !s_.gate || *s_.gate > s_.servedBytes; });
      // Cuts the request so that servedBytes lands exactly on the gate, a value tests can wait
      // for. With a gate of 197208 and 197108 bytes served, a 65536-byte request is cut to 100.
      if (s_.gate) buf = buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(*s_.gate - s_.servedBytes)));
      auto n = r_.Read(buf);
      if (n) s_.servedBytes += static_cast<int64_t>(*n);
      s_.cv_.notify_all();
      return n;
    }
    base::Status Close() override { return base::Ok(); }

   private:
    MemStorage& s_;
    base::StringReader r_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> objects_;
};

// The members are public because the free function SealedObjects and the case lambdas reach them
// through a plain RangeTransferTest reference, which protected access would not allow.
class RangeTransferTest : public ::testing::Test {
 public:
  // Tests that loop over cases call this again for a fresh directory and an empty bucket. clock_
  // is not renewed, so its time carries on from case to case.
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char tmpl[] = "/tmp/range-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    storage_ = std::make_shared<MemStorage>();
  }
  // Looping tests call this themselves and the framework calls it once more at the end; remove_all
  // on a path that is already gone does nothing.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A source file whose bytes differ from block to block and chunk to chunk.
  void MakeSource(int64_t size) {
    src_.resize(static_cast<size_t>(size));
    // The fixed seed makes two calls with the same size give the same bytes. The tampering test
    // seals its objects once and rebuilds the source for each case, so it depends on this.
    uint32_t x = 12345;
    for (auto& c : src_) {
      x = x * 1103515245 + 12345;
      // Takes bits 16 to 23 of the generator. Its lowest byte repeats every 256 steps, which would
      // make all 64 KiB blocks alike and hide a block written in the wrong place.
      c = static_cast<char>(x >> 16);
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before OpenSrc opens it.
    std::ofstream(dir_ + "/src", std::ios::binary) << src_;
  }
  fs::FilePtr OpenSrc() {
    int fd = open((dir_ + "/src").c_str(), O_RDONLY | O_CLOEXEC);
    // An EXPECT, since the ASSERT forms return without a value and do not compile in a function
    // that returns one.
    EXPECT_GE(fd, 0);
    return fs::FileFromFd(fd, dir_ + "/src");
  }
  fs::FilePtr OpenDst(int64_t size) {
    std::string p = dir_ + "/dst";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // Extending the truncated file fills it with zeros. Tests read zeros as a range the receiver
    // did not write.
    EXPECT_EQ(ftruncate(fd, size), 0);
    return fs::FileFromFd(fd, p);
  }
  std::string ReadDst() {
    std::ifstream f(dir_ + "/dst", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Chunk(int64_t k) {
    // The object body of whole chunk k: its blocks last first.
    std::string out;
    // A whole chunk is 64 blocks of 65536 bytes; their order is reversed but the bytes within each
    // stay in order. For k = 1 the first block appended starts at 4194304 + 63 * 65536 = 8323072.
    for (int64_t b = 63; b >= 0; --b) out += src_.substr(k * kChunkSize + b * 65536, 65536);
    return out;
  }

  std::string dir_;
  std::string src_;
  std::shared_ptr<MemStorage> storage_;
  base::ManualClock clock_;
};

// Polls a condition that another task makes true, for a bounded time.
bool WaitUntil(const std::function<bool()>& pred) {
  // 2000 rounds of 10 ms give up after about 20 s. pred runs without the storage lock, so unlike
  // MemStorage::WaitFor it may call DoneOffset(true), which asks the bucket.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A sender closed right after its last upload may still be finishing: Close
// then cancels it.
void ExpectClosedOrCanceled(const base::Status& s) {
  EXPECT_TRUE(s || s.error().Is(base::ErrCanceled())) << s.error().Text();
}

TEST(ChunkKey, JoinsAsACleanPath) {
  // Doubled and trailing slashes collapse and an empty prefix leaves no leading slash, so prefixes
  // that differ only in these give both devices the same key.
  EXPECT_EQ(ChunkKey("relay/7/", 3), "relay/7/3");
  EXPECT_EQ(ChunkKey("relay//7", 12), "relay/7/12");
  EXPECT_EQ(ChunkKey("", 0), "0");
}

TEST_F(RangeTransferTest, WholeFileMeetsInTheBucketWithAtMostFiveObjectsWaiting) {
  // objects is the size divided by the chunk size, rounded up: 2 * kChunkSize + 1 needs two whole
  // chunks and a partial one of a single byte, so 3.
  struct Case {
    int64_t size;
    size_t objects;
  } cases[] = {{9 * kChunkSize, 9}, {9 * kChunkSize + 12345, 10}, {3 * MiB, 1}, {2 * kChunkSize + 1, 3}};
  for (const auto& c : cases) {
    SetUp();
    MakeSource(c.size);
    storage_->waitGone = true;
    auto dst = OpenDst(c.size);
    // Atomic because the counters are called from the transfer tasks while this thread may read
    // them.
    std::atomic<int64_t> sent{0}, got{0};
    Sender s(OpenSrc(), storage_, "p/1", c.size, clock_);
    Receiver r(*dst, storage_, "p/1", c.size, clock_);
    ASSERT_TRUE(s.SendFile(base::Background(), c.size, [&](int64_t n) { sent += n; }));
    ASSERT_TRUE(r.ReceiveFile(base::Background(), c.size, [&](int64_t n) { got += n; }));
    // Removal is the receiver's last step for a chunk, after the write, so this count means that
    // every chunk is on disk.
    ASSERT_TRUE(storage_->WaitFor([&] { return storage_->removed.size() == c.objects; })) << c.size;
    // Chunk 0 (or the partial chunk) is written: reverse credits all of it.
    EXPECT_EQ(r.DoneOffset(), (std::pair<int64_t, int64_t>{std::min(c.size, kChunkSize), 0})) << c.size;
    auto rc = r.Close();
    EXPECT_TRUE(rc) << rc.error().Text();
    ExpectClosedOrCanceled(s.Close());
    EXPECT_TRUE(ReadDst() == src_) << "file differs, size " << c.size;
    EXPECT_EQ(sent.load(), c.size);
    EXPECT_EQ(got.load(), c.size);
    EXPECT_LE(storage_->maxObjects, 5u);
    EXPECT_EQ(storage_->Count(), 0u);
    // From the top down, the partial chunk first.
    auto ups = storage_->Uploads();
    ASSERT_EQ(ups.size(), c.objects);
    // With 10 objects the first upload is p/1/9 and the last p/1/0.
    for (size_t i = 0; i < ups.size(); ++i) EXPECT_EQ(ups[i], "p/1/" + std::to_string(c.objects - 1 - i));
    TearDown();
  }
}

TEST_F(RangeTransferTest, ResumedTransfersOnlyTheChunksBelowTheOffset) {
  MakeSource(6 * kChunkSize + 100);
  storage_->waitGone = true;
  auto dst = OpenDst(static_cast<int64_t>(src_.size()));
  Sender s(OpenSrc(), storage_, "q", static_cast<int64_t>(src_.size()), clock_);
  Receiver r(*dst, storage_, "q", static_cast<int64_t>(src_.size()), clock_);
  // The offset of 16777216 says that chunks 4 and 5 and the 100-byte chunk 6 are already held, so
  // the send begins at chunk 3.
  ASSERT_TRUE(s.SendFile(base::Background(), 4 * kChunkSize, nullptr));
  ASSERT_TRUE(r.ReceiveFile(base::Background(), 4 * kChunkSize, nullptr));
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->removed.size() == 4; }));
  EXPECT_TRUE(r.Close());
  ExpectClosedOrCanceled(s.Close());
  EXPECT_EQ(storage_->Uploads(), (std::vector<std::string>{"q/3", "q/2", "q/1", "q/0"}));
  // Only the first four chunks are compared; the rest of the destination was not sent and still
  // holds zeros.
  EXPECT_TRUE(ReadDst().substr(0, 4 * kChunkSize) == src_.substr(0, 4 * kChunkSize));
}

TEST_F(RangeTransferTest, ObjectsHoldTheReversedLayoutAndThePartialChunkInOrder) {
  MakeSource(kChunkSize + 1000);
  Sender s(OpenSrc(), storage_, "o", kChunkSize + 1000, clock_);
  ASSERT_TRUE(s.SendFile(base::Background(), kChunkSize + 1000, nullptr));
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->uploads.size() == 2; }));
  // No receiver runs here and a download does not remove the object, so the bodies can be
  // inspected as the sender stored them.
  auto b0 = storage_->DownloadFile(base::Background(), "o/0");
  auto b1 = storage_->DownloadFile(base::Background(), "o/1");
  ASSERT_TRUE(b0 && b1);
  EXPECT_TRUE(*base::ReadAll(**b0) == Chunk(0));
  EXPECT_EQ(*base::ReadAll(**b1), src_.substr(kChunkSize));
  ExpectClosedOrCanceled(s.Close());
}

TEST_F(RangeTransferTest, SmallFileSendsOnlyThePartialChunk) {
  MakeSource(3 * MiB);
  Sender s(OpenSrc(), storage_, "s", 3 * MiB, clock_);
  // Before the start nothing counts as taken, and the offset is the size.
  EXPECT_EQ(s.DoneOffset(false), 3 * MiB);
  ASSERT_TRUE(s.SendFile(base::Background(), 3 * MiB, nullptr));
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->uploads.size() == 1; }));
  EXPECT_EQ(s.DoneOffset(false), 3 * MiB);
  EXPECT_EQ(s.DoneOffset(true), 3 * MiB);  // still there
  // The test plays the receiver by removing the object.
  ASSERT_TRUE(storage_->RemoveFile("s/0"));
  // The inexact offset moves only when the watcher confirms a checkpoint, so it stays at the size
  // although the chunk is gone; the exact one asks the bucket.
  EXPECT_EQ(s.DoneOffset(false), 3 * MiB);
  // The task notes the upload just after the bucket took it.
  EXPECT_TRUE(WaitUntil([&] { return s.DoneOffset(true) == 0; }));
  ExpectClosedOrCanceled(s.Close());
  for (auto& k : storage_->checks) EXPECT_EQ(k, "s/0");  // only the exact offset asked; no checkpoint watched
}

TEST_F(RangeTransferTest, EmptyFileAndOffsetZeroMoveNothing) {
  MakeSource(0);
  auto dst = OpenDst(0);
  Sender s(OpenSrc(), storage_, "e", 0, clock_);
  Receiver r(*dst, storage_, "e", 0, clock_);
  EXPECT_EQ(s.DoneOffset(false), 0);
  EXPECT_EQ(r.DoneOffset(), (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_TRUE(s.SendFile(base::Background(), 0, nullptr));
  ASSERT_TRUE(r.ReceiveFile(base::Background(), 0, nullptr));
  EXPECT_TRUE(s.Close());
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(storage_->uploads.empty());
  EXPECT_TRUE(storage_->downloads.empty());

  // The second half covers offset 0 on a file that is not empty: the receiver holds everything, so
  // there is no chunk below the offset. A fresh bucket keeps the first half out of the check.
  SetUp();
  MakeSource(3 * kChunkSize);
  Sender s2(OpenSrc(), storage_, "z", 3 * kChunkSize, clock_);
  ASSERT_TRUE(s2.SendFile(base::Background(), 0, nullptr));
  EXPECT_TRUE(s2.Close());
  EXPECT_TRUE(storage_->uploads.empty());
}

TEST_F(RangeTransferTest, StartErrors) {
  MakeSource(2 * kChunkSize + 10);
  const int64_t size = 2 * kChunkSize + 10;
  auto dst = OpenDst(size);
  {
    Sender s(OpenSrc(), storage_, "x", size, clock_);
    // In order: not a multiple of the chunk size, one byte past a multiple, beyond the size, a
    // multiple but still above the size of 8388618, and a negative multiple.
    for (int64_t bad : {int64_t{5}, kChunkSize + 1, size + kChunkSize, 3 * kChunkSize, int64_t{-kChunkSize}}) {
      auto e = s.SendFile(base::Background(), bad, nullptr);
      ASSERT_FALSE(e) << bad;
      EXPECT_EQ(e.error().Text(), "invalid offset");
    }
    // A rejected offset must not mark the sender as started, or this call would fail after the
    // five bad ones.
    ASSERT_TRUE(s.SendFile(base::Background(), 0, nullptr));
    EXPECT_EQ(s.SendFile(base::Background(), 0, nullptr).error().Text(), "already started");
    EXPECT_TRUE(s.Close());
  }
  {
    Receiver r(*dst, storage_, "x", size, clock_);
    EXPECT_EQ(r.ReceiveFile(base::Background(), 7, nullptr).error().Text(), "invalid offset");
    ASSERT_TRUE(r.ReceiveFile(base::Background(), 0, nullptr));
    EXPECT_EQ(r.ReceiveFile(base::Background(), 0, nullptr).error().Text(), "already started");
    EXPECT_TRUE(r.Close());
  }
  // Closing without a start is reported as an error by both sides.
  Sender s(OpenSrc(), storage_, "x", size, clock_);
  EXPECT_EQ(s.Close().error().Text(), "sender not started");
  Receiver r(*dst, storage_, "x", size, clock_);
  EXPECT_EQ(r.Close().error().Text(), "receiver not started");
}

TEST_F(RangeTransferTest, LateChunkIsTriedAgainWithGrowingWaitsThenFails) {
  const int64_t size = 2 * kChunkSize;
  auto dst = OpenDst(size);
  Receiver r(*dst, storage_, "late", size, clock_);
  ASSERT_TRUE(r.ReceiveFile(base::Background(), size, nullptr));
  // The waits double until the last, which is 30 s and not 32. Five waits after the first try make
  // the six downloads checked below.
  for (int secs : {2, 4, 8, 16, 30}) {
    // The clock may move only once the receiver has armed its timer; time advanced earlier would
    // not count towards that wait.
    ASSERT_TRUE(clock_.WaitForTimers(1, 20s)) << "receiver never waited before the " << secs << " s try";
    // Stops 1 ms short so that the timer must still be pending, which pins the wait to its exact
    // length and not just to an upper bound.
    clock_.Advance(std::chrono::seconds(secs) - 1ms);
    EXPECT_EQ(clock_.Pending(), 1u) << "tried before " << secs << " s";
    clock_.Advance(1ms);
  }
  auto e = r.Close();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(base::ErrNotExist())) << e.error().Text();
  EXPECT_EQ(storage_->downloads["late/1"], 6);
}

TEST_F(RangeTransferTest, LateChunkArrivingDuringTheWaitsIsTaken) {
  MakeSource(kChunkSize);
  auto dst = OpenDst(kChunkSize);
  Receiver r(*dst, storage_, "l", kChunkSize, clock_);
  ASSERT_TRUE(r.ReceiveFile(base::Background(), kChunkSize, nullptr));
  ASSERT_TRUE(clock_.WaitForTimers(1, 20s));
  clock_.Advance(2s);
  // A new timer shows that the try after 2 s has already failed, so the object placed next can
  // only be found by the try after the 4 s wait.
  ASSERT_TRUE(clock_.WaitForTimers(1, 20s));
  storage_->Put("l/0", Chunk(0));
  clock_.Advance(4s);
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->removed.size() == 1; }));
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(ReadDst() == src_);
}

TEST_F(RangeTransferTest, SenderTimesOutWhenTheCheckpointChunkIsNotTaken) {
  const int64_t size = 6 * kChunkSize;
  MakeSource(size);
  Sender s(OpenSrc(), storage_, "t", size, clock_);
  ASSERT_TRUE(s.SendFile(base::Background(), size, nullptr));
  // Chunks 5..2 go up; at chunk 2 the sender waits for checkpoint 4, while
  // the watcher finds it present and backs off.
  ASSERT_TRUE(clock_.WaitForTimers(2, 20s));
  EXPECT_EQ(storage_->Uploads(), (std::vector<std::string>{"t/5", "t/4", "t/3", "t/2"}));
  // kCheckpointWait is 60 s. At 59 s the sender still holds back chunk 1; the next second ends the
  // wait and Close returns the timeout.
  clock_.Advance(59s);
  EXPECT_EQ(storage_->Uploads().size(), 4u);
  clock_.Advance(1s);
  auto e = s.Close();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "timeout");
}

TEST_F(RangeTransferTest, WatcherBacksOffUntilTheCheckpointGoes) {
  const int64_t size = 6 * kChunkSize;
  MakeSource(size);
  Sender s(OpenSrc(), storage_, "w", size, clock_);
  ASSERT_TRUE(s.SendFile(base::Background(), size, nullptr));
  ASSERT_TRUE(clock_.WaitForTimers(2, 20s));
  // The watcher asked at once; then after 2, 4, 8 seconds.
  auto checksOf = [&] { return std::count(storage_->checks.begin(), storage_->checks.end(), "w/4"); };
  EXPECT_EQ(checksOf(), 1);
  // Two pending timers mean that the watcher has checked again and re-armed while the sender still
  // waits. The steps add up to 14 s, and to 30 s with the 16 s below, so the 60 s checkpoint limit
  // is not reached.
  for (int secs : {2, 4, 8}) {
    clock_.Advance(std::chrono::seconds(secs));
    ASSERT_TRUE(clock_.WaitForTimers(2, 20s));
  }
  EXPECT_EQ(checksOf(), 4);
  // Time alone changes nothing: until checkpoint 4 is seen gone, the sender credits the receiver
  // with no bytes.
  EXPECT_EQ(s.DoneOffset(false), size);
  // The receiver takes chunks 5 and 4; the next check confirms and the
  // sender goes on.
  ASSERT_TRUE(storage_->RemoveFile("w/5"));
  ASSERT_TRUE(storage_->RemoveFile("w/4"));
  clock_.Advance(16s);
  // Chunk 1 is the next checkpoint; chunk 0 goes up without a wait.
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->uploads.size() == 6; }));
  // Chunk 4 is confirmed gone and chunks are taken from the top down, so everything from 4 *
  // kChunkSize on counts as held by the receiver.
  EXPECT_EQ(s.DoneOffset(false), 4 * kChunkSize);
  ExpectClosedOrCanceled(s.Close());
}

TEST_F(RangeTransferTest, ExactDoneOffsetFindsTheLowestTakenChunk) {
  const int64_t size = 3 * kChunkSize;
  MakeSource(size);
  Sender s(OpenSrc(), storage_, "d", size, clock_);
  ASSERT_TRUE(s.SendFile(base::Background(), size, nullptr));
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->uploads.size() == 3; }));
  ASSERT_TRUE(storage_->RemoveFile("d/2"));
  EXPECT_EQ(s.DoneOffset(false), size);
  // Chunk 2 is gone and chunk 1 is still present, so the lowest taken chunk begins at 2 *
  // kChunkSize = 8388608.
  EXPECT_EQ(s.DoneOffset(true), 2 * kChunkSize);
  ASSERT_TRUE(storage_->RemoveFile("d/1"));
  EXPECT_EQ(s.DoneOffset(true), 1 * kChunkSize);
  // A failing check stops at what is confirmed.
  storage_->checkErr = base::Error("bucket down");
  // Chunks 2 and 1 are gone, but with the bucket failing the sender cannot tell. It falls back to
  // the size, since an offset too high only costs repeated bytes while one too low would leave a
  // gap.
  EXPECT_EQ(s.DoneOffset(true), size);
  ExpectClosedOrCanceled(s.Close());
}

// Where the two copies meet, objects the receiver never took are still in
// the bucket when the engine closes the sender. They stay through Close
// (the exact done offset read after it must not count them as taken) and
// go with the sender; after a failed bucket request nothing is tried.
TEST_F(RangeTransferTest, UntakenObjectsGoWithTheSender) {
  const int64_t size = 6 * kChunkSize;
  // In the second case chunks 5 and 4 are stored and 3 is refused, which makes three tries. The
  // list is in ascending order because the loop below collects it that way.
  struct Case {
    std::string name, failUpload;
    std::vector<std::string> left;  // objects left once the sender is gone
  } cases[] = {{"untaken", "", {}}, {"bucket failed", "u/3", {"u/4", "u/5"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MakeSource(size);
    storage_->failUpload = c.failUpload;
    // Held by pointer so that the test decides when the destructor runs and can look at the bucket
    // before and after it.
    auto s = std::make_unique<Sender>(OpenSrc(), storage_, "u", size, clock_);
    ASSERT_TRUE(s->SendFile(base::Background(), size, nullptr));
    // Untaken: chunks 5..2 go up and the sender waits for checkpoint 4.
    ASSERT_TRUE(storage_->WaitFor([&] { return storage_->uploadTries == (c.failUpload.empty() ? 4 : 3); }));
    (void)s->Close();
    EXPECT_EQ(s->DoneOffset(true), size) << "an untaken object counted as taken after Close";
    s.reset();
    std::vector<std::string> left;
    for (int k = 0; k < 6; ++k) {
      if (storage_->Has("u/" + std::to_string(k))) left.push_back("u/" + std::to_string(k));
    }
    EXPECT_EQ(left, c.left);
    if (!c.failUpload.empty()) {
      EXPECT_TRUE(storage_->removed.empty());
    }
    TearDown();
  }
}

TEST_F(RangeTransferTest, UploadFailureEndsTheSend) {
  const int64_t size = 2 * kChunkSize;
  MakeSource(size);
  storage_->failUpload = "f/0";
  Sender s(OpenSrc(), storage_, "f", size, clock_);
  ASSERT_TRUE(s.SendFile(base::Background(), size, nullptr));
  // f/1 is stored and f/0 refused, which makes two tries. Waiting for uploads instead would stop
  // at one and time out.
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->uploadTries == 2; }));
  auto e = s.Close();
  ASSERT_FALSE(e);
  // Close passes on the failure that ended the task and does not replace it with a cancellation.
  EXPECT_EQ(e.error().Text(), "upload refused");
}

TEST_F(RangeTransferTest, ReceiverDoneOffsetCreditsTheWrittenTailOfTheChunkInProgress) {
  const int64_t size = 2 * kChunkSize + 500;
  MakeSource(size);
  auto dst = OpenDst(size);
  storage_->Put("r/2", src_.substr(2 * kChunkSize));
  storage_->Put("r/1", Chunk(1));
  storage_->Put("r/0", Chunk(0));
  // That is 500 + 196608 + 100 = 197208 bytes, which leaves the receiver stuck inside the fourth
  // block of chunk 1.
  storage_->gate = 500 + 3 * 65536 + 100;  // the partial chunk, three blocks of chunk 1 and a bit
  Receiver r(*dst, storage_, "r", size, clock_);
  EXPECT_EQ(r.DoneOffset(), (std::pair<int64_t, int64_t>{size, size}));
  ASSERT_TRUE(r.ReceiveFile(base::Background(), size, nullptr));
  // The receiver has a single block buffer, so having bytes of the fourth block means that the
  // three before it are already written.
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->servedBytes == *storage_->gate; }));
  // Blocks 63, 62 and 61 of chunk 1 are written; the fourth is not whole.
  auto [done, reverse] = r.DoneOffset();
  EXPECT_EQ(done, 2 * kChunkSize);
  // Blocks arrive last first, so the written tail of chunk 1 grows downwards: 8388608 - 196608 =
  // 8192000. done stays at the chunk's upper edge until the chunk is complete.
  EXPECT_EQ(reverse, 2 * kChunkSize - 3 * 65536);
  EXPECT_TRUE(ReadDst().substr(reverse) == src_.substr(reverse));
  storage_->Release();
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->removed.size() == 3; }));
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(ReadDst() == src_);
}

TEST_F(RangeTransferTest, BadObjectsFailTheirChunk) {
  // The 100000-byte object holds one whole block and 34464 bytes of the next, so it ends inside a
  // block. The partial chunks miss their size by one byte in either direction.
  struct Case {
    const char* name;
    int64_t size;
    std::function<std::string(RangeTransferTest&)> object;
  } cases[] = {
      {"cut whole chunk", kChunkSize, [](RangeTransferTest& t) { return t.Chunk(0).substr(0, 100000); }},
      {"short partial chunk", 1000, [](RangeTransferTest& t) { return t.src_.substr(0, 999); }},
      {"long partial chunk", 1000, [](RangeTransferTest& t) { return t.src_.substr(0, 1000) + "x"; }},
  };
  for (const auto& c : cases) {
    SetUp();
    MakeSource(c.size);
    auto dst = OpenDst(c.size);
    storage_->Put("b/0", c.object(*this));
    Receiver r(*dst, storage_, "b", c.size, clock_);
    ASSERT_TRUE(r.ReceiveFile(base::Background(), c.size, nullptr));
    ASSERT_TRUE(storage_->WaitFor([&] { return storage_->downloads["b/0"] == 1; }));
    EXPECT_FALSE(r.Close()) << c.name;
    // The sender reads a missing object as a chunk taken, so removing a failed one would report
    // bytes that were not accepted.
    EXPECT_TRUE(storage_->Has("b/0")) << c.name << ": a failed chunk's object must stay";
    EXPECT_EQ(r.DoneOffset().first, c.size) << c.name;
    TearDown();
  }
}

TEST_F(RangeTransferTest, SealedObjectsRoundTripAndHideTheBytes) {
  // 70000 is 65536 + 4464, two blocks with a tag each, so the sealed partial chunk takes 70032
  // bytes.
  const int64_t size = 3 * kChunkSize + 70000;  // the partial chunk: a whole block and a short one
  MakeSource(size);
  storage_->waitGone = true;
  const std::string key = NewRelayKey();
  auto dst = OpenDst(size);
  Sender s(OpenSrc(), storage_, "sealed", size, clock_, key);
  Receiver r(*dst, storage_, "sealed", size, clock_, key);
  std::atomic<int64_t> sent{0};
  ASSERT_TRUE(s.SendFile(base::Background(), size, [&](int64_t n) { sent += n; }));
  // The first object up: the partial chunk, sealed.
  ASSERT_TRUE(storage_->WaitFor([&] { return !storage_->uploads.empty(); }));
  // Fetched before the receiver starts, since the receiver would remove it.
  auto obj = storage_->DownloadFile(base::Background(), "sealed/3");
  ASSERT_TRUE(obj);
  std::string body = *base::ReadAll(**obj);
  EXPECT_EQ(static_cast<int64_t>(body.size()), SealedSize(70000));
  EXPECT_EQ(body.find(src_.substr(3 * kChunkSize, 64)), std::string::npos);
  ASSERT_TRUE(r.ReceiveFile(base::Background(), size, nullptr));
  ASSERT_TRUE(storage_->WaitFor([&] { return storage_->removed.size() == 4; }));
  EXPECT_TRUE(r.Close());
  ExpectClosedOrCanceled(s.Close());
  EXPECT_TRUE(ReadDst() == src_);
  // With a key the sender's counter reports sealed bytes, tags included: 3 * 4195328 + 70032 =
  // 12656016.
  EXPECT_EQ(sent.load(), SealedSize(kChunkSize) * 3 + SealedSize(70000));
}

// Sealed objects of chunks 0 and 1 of a 2-chunk file under key.
std::map<int64_t, std::string> SealedObjects(RangeTransferTest& t, const std::string& key) {
  std::map<int64_t, std::string> out;
  for (int64_t k = 0; k < 2; ++k) {
    sealedReader r([&t, k](std::span<char> b, int64_t off) -> base::Result<size_t> {
      // off counts from the start of the chunk. The limit keeps a read from running into the next
      // chunk and gives 0 at the chunk's end.
      size_t n = std::min<size_t>(b.size(), static_cast<size_t>(kChunkSize - off));
      std::memcpy(b.data(), t.src_.data() + k * kChunkSize + off, n);
      return n;
    }, kChunkSize, key, k, true);
    out[k] = *base::ReadAll(r);
  }
  return out;
}

TEST_F(RangeTransferTest, TamperedSealedObjectsNeverReachTheFile) {
  const int64_t size = 2 * kChunkSize;
  MakeSource(size);
  const std::string key = NewRelayKey();
  // Both sets seal the same plain bytes and differ only in the key, so a chunk from other can fail
  // for no reason but its key.
  auto good = SealedObjects(*this, key);
  auto other = SealedObjects(*this, NewRelayKey());
  struct Case {
    const char* name;
    std::function<std::string()> object1;  // what the bucket holds as chunk 1
    // Counted in object order, where block 0 is the last block of the chunk. The value 64 lies
    // past the final block: with one extra byte all 64 blocks open and are written, yet the chunk
    // must still fail.
    int64_t firstBadBlock;                 // the object block that must not open
  } cases[] = {
      {"flipped byte", [&] { auto o = good[1]; o[5 * kSealedBlock + 100] ^= 1; return o; }, 5},
      {"block of another chunk",
       [&] { auto o = good[1]; o.replace(2 * kSealedBlock, kSealedBlock, good[0].substr(2 * kSealedBlock, kSealedBlock)); return o; }, 2},
      {"blocks swapped within the chunk",
       [&] { auto o = good[1]; o.replace(0, kSealedBlock, good[1].substr(kSealedBlock, kSealedBlock)); return o; }, 0},
      {"chunk of another offer", [&] { return other[1]; }, 0},
      {"cut object", [&] { return good[1].substr(0, 7 * kSealedBlock + 9); }, 7},
      {"object too long", [&] { return good[1] + "x"; }, 64},
  };
  for (const auto& c : cases) {
    SetUp();
    MakeSource(size);
    auto dst = OpenDst(size);
    // Only the top chunk is stored; its failure ends the receive, so t/0 is not needed.
    storage_->Put("t/1", c.object1());
    Receiver r(*dst, storage_, "t", size, clock_, key);
    ASSERT_TRUE(r.ReceiveFile(base::Background(), size, nullptr));
    ASSERT_TRUE(storage_->WaitFor([&] { return storage_->downloads["t/1"] == 1; }));
    auto e = r.Close();
    EXPECT_FALSE(e) << c.name;
    EXPECT_TRUE(storage_->Has("t/1")) << c.name;
    // Blocks before the bad one opened and are in place; from the bad one
    // on, nothing was written.
    std::string d = ReadDst();
    for (int64_t i = 0; i < 64; ++i) {
      // Turns the object's order into the file's: object block 0 is plain block 63, object block
      // 63 is plain block 0.
      int64_t plainBlock = 63 - i;
      std::string got = d.substr(kChunkSize + plainBlock * kPlainBlock, kPlainBlock);
      if (i < c.firstBadBlock) {
        EXPECT_TRUE(got == src_.substr(kChunkSize + plainBlock * kPlainBlock, kPlainBlock)) << c.name << " block " << i;
      } else {
        // The destination began as zeros, so zeros here show that neither the bad block nor a
        // later one was written.
        EXPECT_TRUE(got == std::string(kPlainBlock, '\0')) << c.name << ": object block " << i << " reached the file";
      }
    }
    TearDown();
  }
}

TEST(Seal, BlocksBindTheirChunkAndBlock) {
  const std::string key = NewRelayKey();
  std::string sealed = SealBlock(key, 4, 7, "hello");
  EXPECT_EQ(sealed.size(), 5u + kTagSize);
  EXPECT_EQ(*OpenBlock(key, 4, 7, sealed), "hello");
  // The same bytes under another block number, chunk number or key must not open; this is what
  // catches moved and swapped blocks.
  EXPECT_FALSE(OpenBlock(key, 4, 8, sealed));
  EXPECT_FALSE(OpenBlock(key, 5, 7, sealed));
  EXPECT_FALSE(OpenBlock(NewRelayKey(), 4, 7, sealed));
  // Ten bytes are fewer than the 16-byte tag, so there is no room for even an empty block.
  EXPECT_FALSE(OpenBlock(key, 4, 7, sealed.substr(0, 10)));
  // A key of the wrong length gives the ordinary failure to open instead of an error of its own.
  EXPECT_EQ(OpenBlock("short", 4, 7, sealed).error().Text(), "sealed block does not open");
  // An empty chunk has no blocks and so no tag. One byte costs a full tag, 1 + 16 = 17, and a
  // whole chunk 64 tags, 1024 bytes.
  EXPECT_EQ(SealedSize(0), 0);
  EXPECT_EQ(SealedSize(1), 17);
  EXPECT_EQ(SealedSize(kChunkSize), kChunkSize + 64 * kTagSize);
}

TEST_F(RangeTransferTest, CloseCancelsAWaitingReceiver) {
  auto dst = OpenDst(kChunkSize);
  Receiver r(*dst, storage_, "c", kChunkSize, clock_);
  ASSERT_TRUE(r.ReceiveFile(base::Background(), kChunkSize, nullptr));
  // Makes sure that Close arrives during the retry wait. The clock is not advanced, so only the
  // cancellation can end that wait.
  ASSERT_TRUE(clock_.WaitForTimers(1, 20s));
  auto e = r.Close();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(base::ErrCanceled())) << e.error().Text();
}

}  // namespace
}  // namespace quillora::chunkrelay::range_transfer
