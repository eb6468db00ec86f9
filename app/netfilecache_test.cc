// The file cache and its items over a device double that holds one file in
// memory and counts its range and digest requests, on the manual clock.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/api/errors.h"
#include "app/netfilecache.h"

namespace quillora::app {
namespace filecache_test {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
constexpr int64_t MiB = 1 << 20;

// Lower-case digits matter because FakeOpener hands this string out as RangeInfo::digest, and a
// chunk counts only when that text agrees with the digest of its local file.
std::string Sha256Hex(std::string_view d) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The same seed gives the same bytes, so a test can rebuild the contents it expects. The
// arithmetic wraps at 32 bits by design, and the top byte is used because the low bits of such a
// generator repeat after few steps, which could hide a read from the wrong offset.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class stringReader final : public netfs::ReadCloser {
 public:
  explicit stringReader(std::string d) : d_(std::move(d)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // off_ never passes the end of d_, so the subtraction cannot wrap. At the end n is 0, which
    // the reading loops take as the end of the range.
    size_t n = std::min(buf.size(), d_.size() - off_);
    std::memcpy(buf.data(), d_.data() + off_, n);
    off_ += n;
    return n;
  }
  base::Status Close() override { return {}; }

 private:
  std::string d_;
  size_t off_ = 0;
};

// The device's file.
class FakeOpener final : public FileRangeOpener {
 public:
  std::string data;
  base::TimePoint mtime = base::TimePoint(std::chrono::seconds(1000));
  // Atomic because the cache asks for digests on its verifier task while the test thread opens
  // ranges and reads the counts.
  std::atomic<int> opens{0};
  std::atomic<int> infos{0};
  bool zeroSize = false;
  // Runs before each digest is answered (set before the first read).
  std::function<void(int)> beforeInfo;

  // Every request is counted, also one that fails, and the hook gets its number starting at 1. The
  // length is cut at the end of the data: for a file of 10 MiB, a request for 4 MiB at 8 MiB
  // yields the digest of the last 2 MiB.
  base::Result<RangeInfo> GetRangeInfo(const base::ContextPtr&, int64_t off, int64_t len) override {
    const int k = ++infos;
    if (beforeInfo) beforeInfo(k);
    if (zeroSize) return base::Fail(api::ErrNotSupported());
    len = std::min<int64_t>(len, static_cast<int64_t>(data.size()) - off);
    return RangeInfo{mtime, static_cast<int64_t>(data.size()), Sha256Hex(std::string_view(data).substr(off, len))};
  }
  base::Result<netfs::ReadCloserPtr> OpenRangeRemote(const base::ContextPtr&, int64_t off, int64_t len) override {
    ++opens;
    // substr copies the bytes, so a reader that is already open keeps its contents when a test
    // replaces data.
    return netfs::ReadCloserPtr(new stringReader(data.substr(off, len)));
  }
};

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
    // them, and the name it made is then read back from t.
    std::string t = (fsys::temp_directory_path() / "netfilecache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    // A period is one week of 604800 s, and its number is written in hexadecimal into the name of
    // the top folder.
    auto c = NetFileCache::New(root_, "webdav-%x", "DEV", 604800, clock_);
    ASSERT_TRUE(c) << c.error().Text();
    cache_ = *c;
    op_ = std::make_shared<FakeOpener>();
  }
  void TearDown() override {
    // The cache goes first: its destructor joins the verifier task, which could otherwise still be
    // using chunk files while the folder is deleted.
    cache_.reset();
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }
  // Reads one range to its end and then waits for the verifier, so that the counters and the cache
  // size are settled when the caller checks them. A range longer than 4 MiB is refused, which is
  // why whole files go through ReadAllOf.
  std::string Read(const std::string& path, int64_t off, int64_t len, FileRangeOpenerPtr op = nullptr) {
    auto r = cache_->OpenRange(base::Background(), op ? op : op_, path, off, len);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = (*r)->Read(std::span<char>(buf, sizeof buf));
      EXPECT_TRUE(n) << n.error().Text();
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_TRUE((*r)->Close());
    // Completed chunks are checked on the cache's own task.
    EXPECT_TRUE(cache_->WaitVerified(30s)) << "chunks still unchecked after 30 s";
    return out;
  }
  // Reads the whole file in ranges of 2 MiB as the ranged reader does.
  std::string ReadAllOf(const std::string& path) {
    std::string out;
    const int64_t size = static_cast<int64_t>(op_->data.size());
    for (int64_t off = 0; off < size; off += 2 * MiB) out += Read(path, off, std::min(2 * MiB, size - off));
    return out;
  }
  // The path depends on the period the clock is in at the call. A test that advances the clock
  // must take the old path beforehand.
  std::string Chunk(const std::string& path, int i) { return cache_->getFilePath(clock_.Now(), path, i, 0); }

  // Declared before cache_ because the cache keeps a reference to this clock, and members are
  // destroyed in reverse order.
  base::ManualClock clock_;
  std::string root_;
  std::shared_ptr<NetFileCache> cache_;
  std::shared_ptr<FakeOpener> op_;
};

TEST_F(FileCacheTest, APeriodOfZeroIsRefused) {
  EXPECT_FALSE(NetFileCache::New(root_, "webdav-%x", "DEV", 0, clock_));
  EXPECT_FALSE(NetFileCache::New(root_, "webdav-%x", "DEV", -1, clock_));
}

TEST_F(FileCacheTest, ASecondPassReadsOnlyLocalFilesWithPrivateModes) {
  op_->data = Pattern(12 * MiB, 1);
  EXPECT_EQ(ReadAllOf("/r/f.bin"), op_->data);
  // 12 MiB in ranges of 2 MiB make six requests; no range crosses a chunk end, so none is split.
  EXPECT_EQ(op_->opens.load(), 6);
  EXPECT_EQ(cache_->GetCacheSize(), 12 * MiB);
  const int opens = op_->opens.load();
  EXPECT_EQ(Sha256Hex(ReadAllOf("/r/f.bin")), Sha256Hex(op_->data));
  EXPECT_EQ(op_->opens.load(), opens);
  // The layout and its modes.
  const std::string c0 = Chunk("/r/f.bin", 0);
  EXPECT_NE(c0.find("/webdav-" + [&] {
              char b[32];
              // With the clock at 1700000000 s, the division by 604800 gives 2810, so the folder
              // expected is webdav-afa.
              std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(1700000000 / 604800));
              return std::string(b);
            }() + "/DEV/"),
            std::string::npos)
      << c0;
  EXPECT_TRUE(c0.ends_with("/f.bin/0.syn")) << c0;
  struct stat st{};
  ASSERT_EQ(::stat(c0.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4 * MiB);
  // Climbs from the folder of the chunk file to the last one below root_. The root itself is left
  // out since mkdtemp made it, not the cache.
  for (std::string d = fsys::path(c0).parent_path(); d.size() > root_.size(); d = fsys::path(d).parent_path()) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

// The digests of a completed chunk (its file's and the device's) are taken
// on the cache's task: the read that completed the chunk ends at once, and
// the chunk counts once the device has answered.
TEST_F(FileCacheTest, AReadDoesNotWaitForTheDigestsOfTheChunkItCompleted) {
  op_->data = Pattern(8 * MiB, 5);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The first digest (of the item's start) is answered; later ones wait.
  op_->beforeInfo = [open](int k) {
    // The wait has a limit so that the verifier task ends, and the cache can be destroyed, even if
    // the gate were never opened.
    if (k > 1) (void)open.wait_for(60s);
  };
  auto read = std::async(std::launch::async, [&] {
    auto r = cache_->OpenRange(base::Background(), op_, "f", 0, 4 * MiB);
    if (!r) return std::string();
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = (*r)->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    (void)(*r)->Close();
    return out;
  });
  // This limit is shorter than the 60 s of the gate. A read that did wait for the digest would
  // therefore still be blocked here and be noticed, instead of slipping through when the gate
  // times out.
  const bool ended = read.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the read waits for the device's digest";
  // The chunk is complete but its digest is held back by the gate, so none of its bytes count yet.
  EXPECT_EQ(cache_->GetCacheSize(), 0);
  // Opened whether or not the read has ended: the future of std::async blocks in its destructor
  // until the task is done.
  gate.set_value();
  if (ended) {
    EXPECT_TRUE(read.get() == op_->data.substr(0, 4 * MiB));
  }
  ASSERT_TRUE(cache_->WaitVerified(30s)) << "the chunk was never checked";
  EXPECT_EQ(cache_->GetCacheSize(), 4 * MiB);
  // One request when the item was opened and one for the completed chunk 0.
  EXPECT_EQ(op_->infos.load(), 2);
}

TEST_F(FileCacheTest, RangesAcrossAChunkEndUseTwoReaders) {
  op_->data = Pattern(8 * MiB, 2);
  // The range from 3 to 5 MiB is split at 4 MiB: the first half belongs to chunk 0 and the second
  // to chunk 1, each with its own request to the device.
  EXPECT_EQ(Read("p", 3 * MiB, 2 * MiB), op_->data.substr(3 * MiB, 2 * MiB));
  EXPECT_EQ(op_->opens.load(), 2);
  // One byte more than a chunk is refused, even though the range starts at a chunk boundary.
  EXPECT_FALSE(cache_->OpenRange(base::Background(), op_, "p", 0, 4 * MiB + 1));
}

TEST_F(FileCacheTest, OnlyTheFirst256MiBAreCached) {
  // A file of 300 MiB whose bytes are never read here: ranges beyond 256 MiB
  // go to the device, the item has 64 chunks.
  class BigOpener final : public FileRangeOpener {
   public:
    std::atomic<int> opens{0};
    base::Result<RangeInfo> GetRangeInfo(const base::ContextPtr&, int64_t, int64_t) override {
      // "x" can equal no SHA-256 digest, so no chunk could become verified through this opener.
      return RangeInfo{{}, 300 * MiB, "x"};
    }
    base::Result<netfs::ReadCloserPtr> OpenRangeRemote(const base::ContextPtr&, int64_t, int64_t len) override {
      ++opens;
      return netfs::ReadCloserPtr(new stringReader(std::string(len, 'z')));
    }
  };
  auto big = std::make_shared<BigOpener>();
  EXPECT_EQ(Read("big", 260 * MiB, MiB, big), std::string(MiB, 'z'));
  EXPECT_EQ(Read("big", 255 * MiB, 2 * MiB, big).size(), static_cast<size_t>(2 * MiB));  // crosses the end
  // Chunk 63 covers 252 to 256 MiB. The range from 255 to 257 MiB touches it but ends outside the
  // cached part, so the whole range goes to the device in one request and leaves no chunk file.
  EXPECT_FALSE(fsys::exists(Chunk("big", 63)));
  EXPECT_EQ(Read("big", 252 * MiB, 2 * MiB, big).size(), static_cast<size_t>(2 * MiB));
  EXPECT_EQ(big->opens.load(), 3);
  EXPECT_FALSE(fsys::exists(Chunk("big", 64)));
  EXPECT_TRUE(fsys::exists(Chunk("big", 63))) << "the range inside the cached part goes through chunk 63";
}

TEST_F(FileCacheTest, AChunkFileChangedAfterVerificationIsFetchedAgain) {
  op_->data = Pattern(12 * MiB, 3);
  ASSERT_EQ(ReadAllOf("f"), op_->data);
  const int opens = op_->opens.load();
  // Without the pause, a rewrite could fall on the same file system timestamp as the verified
  // file, and the chunk would still look unchanged.
  std::this_thread::sleep_for(50ms);  // a later modification time
  fsys::remove(Chunk("f", 0));
  {
    // Opened for reading and writing, the file is not truncated. It stays 4 MiB long, so only its
    // modification time gives the change away.
    std::fstream f(Chunk("f", 1), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f << "garbage";
  }
  fsys::resize_file(Chunk("f", 2), MiB);
  // Deleted, rewritten, cut short: each range from the device, never zeros.
  int64_t at = 0;
  for (int i = 0; i < 3; ++i, at += 4 * MiB) {
    EXPECT_EQ(Read("f", at, 2 * MiB), op_->data.substr(at, 2 * MiB)) << i;
    // Each pass adds exactly one request, which shows that the damage to one chunk is found when
    // that chunk is read.
    EXPECT_EQ(op_->opens.load(), opens + i + 1) << i;
  }
  // All three chunks lost their verified state, and only 2 of the 4 MiB of each were fetched
  // again, so none is complete.
  EXPECT_EQ(cache_->GetCacheSize(), 0);
}

TEST_F(FileCacheTest, AChunkOfTheLastPeriodIsCarriedOver) {
  op_->data = Pattern(4 * MiB, 4);
  ASSERT_EQ(ReadAllOf("f"), op_->data);
  const std::string before = Chunk("f", 0);
  const int opens = op_->opens.load();
  // A step of exactly one period moves the clock to the next period number from any starting
  // point, so the files written so far lie in the previous period.
  clock_.Advance(std::chrono::seconds(604800));
  EXPECT_EQ(ReadAllOf("f"), op_->data);
  EXPECT_EQ(op_->opens.load(), opens);
  // The chunk file is moved, not copied: nothing stays behind in the old folder.
  EXPECT_FALSE(fsys::exists(before));
  EXPECT_TRUE(fsys::exists(Chunk("f", 0)));
  // A new cache (another run) adopts the files after checking them.
  auto again = NetFileCache::New(root_, "webdav-%x", "DEV", 604800, clock_);
  ASSERT_TRUE(again);
  cache_ = *again;
  const int infos = op_->infos.load();
  EXPECT_EQ(ReadAllOf("f"), op_->data);
  EXPECT_EQ(op_->opens.load(), opens);
  // The file is a single chunk, so one digest serves both to open the item and to accept the chunk
  // file found on disk.
  EXPECT_EQ(op_->infos.load(), infos + 1);
  EXPECT_EQ(cache_->GetCacheSize(), 4 * MiB);
}

TEST_F(FileCacheTest, EvictionInTheMiddleOfARangeLeavesNoGap) {
  op_->data = Pattern(8 * MiB, 5);
  ASSERT_EQ(ReadAllOf("f"), op_->data);
  const int opens = op_->opens.load();
  auto r = cache_->OpenRange(base::Background(), op_, "f", MiB, 2 * MiB);
  ASSERT_TRUE(r);
  std::string got(MiB / 2, '\0');
  ASSERT_EQ(*(*r)->Read(std::span<char>(got.data(), got.size())), got.size());
  // Even with 0 bytes to free, at least one item is evicted, here the one being read.
  cache_->RemoveCache(0);
  EXPECT_EQ(cache_->ItemCount(), 0u);
  EXPECT_EQ(cache_->GetCacheSize(), 0);
  char buf[70000];
  for (;;) {
    auto n = (*r)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (void)(*r)->Close();
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(std::string_view(op_->data).substr(MiB, 2 * MiB)));
  // The first half MiB came from the chunk file. The remaining 1.5 MiB take a single request that
  // continues where the local read stopped.
  EXPECT_EQ(op_->opens.load(), opens + 1);
  EXPECT_FALSE(fsys::exists(Chunk("f", 0)));
}

TEST_F(FileCacheTest, AChangeReportedInTheMiddleOfARangeLeavesNoGap) {
  op_->data = Pattern(8 * MiB, 12);
  ASSERT_EQ(ReadAllOf("f"), op_->data);
  const int opens = op_->opens.load();
  auto r = cache_->OpenRange(base::Background(), op_, "f", 3 * MiB, 2 * MiB);
  ASSERT_TRUE(r);
  std::string got(MiB / 3, '\0');
  ASSERT_EQ(*(*r)->Read(std::span<char>(got.data(), got.size())), got.size());
  // The reported size differs from the 8 MiB known to the item, which closes it although the time
  // is the same. The device double keeps its old data, so the expected bytes do not change.
  ASSERT_TRUE(cache_->ReloadPath("f", 9 * MiB, op_->mtime));
  EXPECT_EQ(cache_->ItemCount(), 0u);
  char buf[100000];
  for (;;) {
    auto n = (*r)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (void)(*r)->Close();
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(std::string_view(op_->data).substr(3 * MiB, 2 * MiB)));
  // One request covers what is left up to 4 MiB in chunk 0, the other the part from 4 to 5 MiB in
  // chunk 1, which was verified before the change but no longer serves the open reader.
  EXPECT_EQ(op_->opens.load(), opens + 2) << "the rest of each chunk's part from the device";
}

TEST_F(FileCacheTest, ReloadPathClosesAChangedFile) {
  op_->data = Pattern(12 * MiB, 6);
  ASSERT_EQ(ReadAllOf("f"), op_->data);
  // Same size and time: nothing.
  ASSERT_TRUE(cache_->ReloadPath("f", 12 * MiB, op_->mtime));
  EXPECT_EQ(cache_->ItemCount(), 1u);
  // Same size, new time, chunks intact: kept.
  ASSERT_TRUE(cache_->ReloadPath("f", 12 * MiB, op_->mtime + 1s));
  EXPECT_EQ(cache_->ItemCount(), 1u);
  // Same size, new time, a chunk rewritten: closed.
  {
    std::fstream f(Chunk("f", 2), std::ios::in | std::ios::out | std::ios::binary);
    f << "x";
  }
  ASSERT_TRUE(cache_->ReloadPath("f", 12 * MiB, op_->mtime + 2s));
  EXPECT_EQ(cache_->ItemCount(), 0u);
  // Another size: chunks beyond the new size are deleted.
  op_->data = Pattern(12 * MiB, 6);
  ASSERT_EQ(ReadAllOf("f"), op_->data);
  // The new end at 5 MiB lies inside chunk 1, so chunks 0 and 1 keep their files, while chunk 2
  // starts at 8 MiB and goes.
  ASSERT_TRUE(cache_->ReloadPath("f", 5 * MiB, op_->mtime));
  EXPECT_EQ(cache_->ItemCount(), 0u);
  EXPECT_TRUE(fsys::exists(Chunk("f", 0)));
  EXPECT_TRUE(fsys::exists(Chunk("f", 1)));
  EXPECT_FALSE(fsys::exists(Chunk("f", 2)));
}

TEST_F(FileCacheTest, EvictionTakesTheLeastRecentlyUsedFirst) {
  cache_->RemoveCache(100);  // empty: nothing
  op_->data = Pattern(4 * MiB, 7);
  for (const char* p : {"a", "b", "c", "d"}) {
    ASSERT_EQ(Read(p, 0, MiB).size(), static_cast<size_t>(MiB));  // nothing verified yet
    // Gives every item its own access time; with equal times the order of eviction would not be
    // determined.
    clock_.Advance(1s);
  }
  ASSERT_EQ(ReadAllOf("b"), op_->data);  // b holds 4 MiB now, used after c
  clock_.Advance(1s);
  (void)Read("c", 0, 10);
  EXPECT_EQ(cache_->GetCacheSize(), 4 * MiB);
  // Up to and including the first item with bytes: a, d, b.
  cache_->RemoveCache(1);
  EXPECT_EQ(cache_->ItemCount(), 1u);
  EXPECT_EQ(cache_->GetCacheSize(), 0);
  EXPECT_FALSE(fsys::exists(Chunk("b", 0)));
  // Exactly the least recently used one.
  cache_->RemoveCache(0);
  EXPECT_EQ(cache_->ItemCount(), 0u);
}

TEST_F(FileCacheTest, IntervalsCompleteAChunkInAnyOrder) {
  op_->data = Pattern(4 * MiB, 8);
  // The item is created outside the cache, and addFinishedOffset only merges and reports. No chunk
  // is queued for the verifier here.
  auto item = std::make_shared<FileCacheItem>("g", op_);
  ASSERT_TRUE(item->init(base::Background(), *cache_));
  // The intervals arrive as 1 to 2 MiB, then 0 to 1, which join to 0 to 2. The repeated one
  // changes nothing, and 2 to 4 closes the chunk. Only that last call reports it complete.
  EXPECT_FALSE(item->addFinishedOffset(0, MiB, 2 * MiB).first);
  EXPECT_FALSE(item->addFinishedOffset(0, 0, MiB).first);
  EXPECT_FALSE(item->addFinishedOffset(0, 0, MiB).first);
  auto [done, n] = item->addFinishedOffset(0, 2 * MiB, 4 * MiB);
  EXPECT_TRUE(done);
  EXPECT_EQ(n, 4 * MiB);
}

TEST_F(FileCacheTest, AnUploadFillsTheChunkFilesItPasses) {
  const std::string up = Pattern(10 * MiB, 9);
  // The file had 8 MiB before, and the upload is longer: chunk 2, beyond the old end, must be
  // filled as well.
  auto w = cache_->Override("u", 8 * MiB);
  ASSERT_TRUE(w);
  // Blocks that cross chunk ends.
  for (size_t off = 0; off < up.size(); off += 3 * MiB + 7) {
    auto n = (*w)->Write(std::string_view(up).substr(off, 3 * MiB + 7));
    ASSERT_TRUE(n);
  }
  ASSERT_TRUE((*w)->Close());
  auto read = [](const std::string& p, size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  };
  EXPECT_EQ(read(Chunk("u", 0), 4 * MiB), up.substr(0, 4 * MiB));
  EXPECT_EQ(read(Chunk("u", 1), 4 * MiB), up.substr(4 * MiB, 4 * MiB));
  EXPECT_EQ(read(Chunk("u", 2), 2 * MiB), up.substr(8 * MiB, 2 * MiB));
  // Those files count only once an item verifies them.
  op_->data = up;
  const int opens = op_->opens.load();
  EXPECT_EQ(Read("u", 0, 2 * MiB), up.substr(0, 2 * MiB));
  // The uploaded bytes are accepted by digest before the range is served, so even the first read
  // needs no request for data.
  EXPECT_EQ(op_->opens.load(), opens);

  // A small upload deletes chunk 0.
  auto small = cache_->Override("u", 3 * MiB);
  ASSERT_TRUE(small);
  ASSERT_TRUE((*small)->Write("abc"));
  ASSERT_TRUE((*small)->Close());
  EXPECT_FALSE(fsys::exists(Chunk("u", 0)));
}

TEST_F(FileCacheTest, ADeviceWithoutDigestsIsReadDirectly) {
  op_->data = Pattern(4 * MiB, 10);
  op_->zeroSize = true;
  EXPECT_EQ(Read("f", 0, MiB), op_->data.substr(0, MiB));
  // An item that cannot get a digest is not kept; the range is still served, straight from the
  // device.
  EXPECT_EQ(cache_->ItemCount(), 0u);
}

TEST_F(FileCacheTest, RenameMovesTheChunks) {
  op_->data = Pattern(4 * MiB, 11);
  ASSERT_EQ(ReadAllOf("old"), op_->data);
  // The new path has another folder and another last component, so the chunk file changes its
  // place on disk as well as the key of its item.
  ASSERT_TRUE(cache_->Rename("old", "dir/new"));
  EXPECT_FALSE(fsys::exists(Chunk("old", 0)));
  EXPECT_TRUE(fsys::exists(Chunk("dir/new", 0)));
  const int opens = op_->opens.load();
  EXPECT_EQ(ReadAllOf("dir/new"), op_->data);
  // The bytes under the new name come from the moved file; digest requests are not counted here.
  EXPECT_EQ(op_->opens.load(), opens);
}

}  // namespace filecache_test
}  // namespace quillora::app
