/*
 * Checks the checksums against zlib's adler32, and the block search against offsets known from how
 * each input was built. The search tests feed Find through ChunkReader, which cuts the data into
 * short reads and can end in an error instead of a plain end. The Finder test uses one such reader
 * twice over, first for the scan and then for seeking back to the noted offsets, so the reader has
 * to outlive the finder.
 */
#include "talvorine/lib/weakhash/weakhash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "talvorine/lib/weakhash/adler32.h"

namespace talvorine::weakhash {
namespace {

// The standard fixes mt19937's sequence, so a seed gives the same bytes on each run and a failure
// can be repeated.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// zlib answers 1 for a null buffer whatever the start value, so an empty view passed here still
// needs a non-null pointer.
uint32_t ZlibAdler(uint32_t start, std::string_view d) {
  return uint32_t(adler32(start, reinterpret_cast<const Bytef*>(d.data()), uInt(d.size())));
}

TEST(Adler32, MatchesZlibAcrossLengthsAndStarts) {
  // Lengths around the vector width and the reduction interval, and
  // all-0xff data, which pushes every partial sum to its largest value.
  std::string ff(70000, '\xff');
  std::string rnd = Random(70000, 7);
  // Below 64 bytes Adler32Update stays scalar, so 63, 64 and 65 straddle the switch to AVX2. A
  // vector round covers 173 chunks, 5536 bytes: 5600 needs a second round of two chunks, while 65
  // leaves one byte to the scalar tail.
  for (size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 5551, 5552, 5553, 5600, 11104, 65536, 70000}) {
    // Both halves of a start value must be below 65521, as in a finished checksum; 0xfff0fff0 has
    // each at the maximum, 65520.
    for (uint32_t start : {1u, 0xfff0fff0u, 0x12345678u % (kAdlerMod << 16)}) {
      for (const std::string* d : {&ff, &rnd}) {
        std::string_view v(d->data(), n);
        EXPECT_EQ(Adler32Update(start, v), ZlibAdler(start, v)) << n << " " << start;
        EXPECT_EQ(Adler32UpdateScalar(start, v), ZlibAdler(start, v)) << n << " " << start;
      }
    }
  }
  // Continuing across arbitrary cuts gives the one-shot value.
  uint32_t a = 1;
  // The cuts grow 1, 4, 13, 40, 121 and so on, passing from the scalar to the vector path; substr
  // clips the last one to the 25719 bytes left.
  for (size_t pos = 0, cut = 1; pos < rnd.size(); pos += cut, cut = cut * 3 + 1) {
    a = Adler32Update(a, std::string_view(rnd).substr(pos, cut));
  }
  EXPECT_EQ(a, ZlibAdler(1, rnd));
}

TEST(RollingAdler32, EqualsDirectChecksumOfEveryWindow) {
  for (size_t window : {1, 7, 4096, 70000}) {
    std::string d = Random(window + 3000, uint32_t(window));
    // The long 0xff run takes the rolling b sum far beyond 32 bits, which tests that it is kept
    // exactly in 64.
    if (window == 70000) std::fill(d.begin() + 100, d.begin() + 60000, '\xff');
    RollingAdler32 r(window);
    r.Reset(std::string_view(d).substr(0, window));
    for (size_t off = 0;; ++off) {
      ASSERT_EQ(r.Sum32(), ZlibAdler(1, std::string_view(d).substr(off, window))) << window << "@" << off;
      // Leaving before Roll matters: after the last window, d[off + window] would be past the end.
      if (off + window == d.size()) break;
      r.Roll(uint8_t(d[off]), uint8_t(d[off + window]));
    }
  }
}

// A reader that hands out a few bytes at a time, then an error or the end.
class ChunkReader final : public base::ReadSeeker {
 public:
  ChunkReader(std::string d, size_t chunk, std::optional<base::Error> fail = std::nullopt)
      : d_(std::move(d)), chunk_(chunk), fail_(std::move(fail)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The error comes only once all data has been handed out, so the length of the data decides
    // where a scan fails.
    if (pos_ >= d_.size()) {
      if (fail_) return base::Fail(*fail_);
      return size_t(0);
    }
    size_t n = std::min({buf.size(), chunk_, d_.size() - pos_});
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Whence is ignored because Iterate seeks from the start only.
  base::Result<int64_t> Seek(int64_t off, base::Whence) override {
    if (seek_fail_) return base::Fail(*seek_fail_);
    pos_ = size_t(off);
    return off;
  }
  std::optional<base::Error> seek_fail_;

 private:
  std::string d_;
  size_t chunk_;
  std::optional<base::Error> fail_;
  size_t pos_ = 0;
};

TEST(Find, ShiftedBlocksAreFound) {
  constexpr size_t kBlock = 4096;
  std::string old = Random(8 * kBlock, 1);
  // The new version has 123 bytes inserted at the front and one block
  // changed: every other block of old sits in it at a shifted offset.
  std::string now = Random(123, 2) + old;
  std::vector<uint32_t> want;
  for (size_t i = 0; i < 8; ++i) want.push_back(Adler32(std::string_view(old).substr(i * kBlock, kBlock)));
  // Few wanted hashes, and many (which the scan tests another way).
  std::vector<uint32_t> many = want;
  std::mt19937 g(9);
  while (many.size() < 6000) many.push_back(g());
  for (const auto* list : {&want, &many}) {
    // Reads of 1000 do not divide 4096, so the scan has to split them where its ring wraps: the
    // fifth read after the first window goes in as 96 and then 904 bytes.
    ChunkReader r(now, 1000);
    auto t = Find(base::Background(), &r, *list, kBlock);
    ASSERT_TRUE(t) << t.error().Text();
    // A hash listed twice shares one entry, hence the count of distinct values.
    EXPECT_EQ(t->size(), std::set<uint32_t>(list->begin(), list->end()).size());
    for (size_t i = 0; i < 8; ++i) {
      ASSERT_EQ((*t)[want[i]].size(), 1u) << i;
      EXPECT_EQ((*t)[want[i]][0], int64_t(123 + i * kBlock));
    }
  }
}

// All 51 windows of zeros share one checksum, with low half 1 and high half 4096, so the cap of
// ten is what ends the list.
TEST(Find, ZerosKeepTheFirstTenOffsets) {
  std::string zeros(4096 + 50, '\0');
  uint32_t h = Adler32(std::string_view(zeros).substr(0, 4096));
  ChunkReader r(zeros, 77);
  auto t = Find(base::Background(), &r, {h, 12345}, 4096);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[h], (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // A wanted hash that never occurs still has its (empty) entry.
  ASSERT_TRUE(t->contains(12345));
  EXPECT_TRUE((*t)[12345].empty());
}

TEST(Find, EdgesOfInput) {
  std::string d = Random(100, 3);
  uint32_t whole = Adler32(d);
  struct Case {
    const char* what;
    std::string data;
    std::vector<uint32_t> want;
    size_t window;
    std::optional<std::vector<int64_t>> offsets;  // of `whole`; nullopt: empty table
  } cases[] = {
      {"shorter than a window", d.substr(0, 99), {whole}, 100, std::nullopt},
      {"exactly one window", d, {whole}, 100, std::vector<int64_t>{0}},
      {"no wanted hashes", d, {}, 100, std::nullopt},
      {"empty input", "", {whole}, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    ChunkReader r(c.data, 13);
    auto t = Find(base::Background(), &r, c.want, c.window);
    ASSERT_TRUE(t) << c.what;
    if (!c.offsets) {
      EXPECT_TRUE(t->empty()) << c.what;
    } else {
      EXPECT_EQ((*t)[whole], *c.offsets) << c.what;
    }
  }
  EXPECT_TRUE(Find(base::Background(), nullptr, {whole}, 100)->empty());
}

TEST(Find, ErrorsAndCancel) {
  std::string d = Random(10000, 4);
  base::Error boom("disk on fire");
  ChunkReader failing(d, 512, boom);
  auto t = Find(base::Background(), &failing, {1}, 100);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(boom));

  ChunkReader early(d.substr(0, 50), 512, boom);  // fails inside the first window
  ASSERT_FALSE(Find(base::Background(), &early, {1}, 100));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ChunkReader r(d, 512);
  // Find looks at the context only after filling its first window, so the data must be at least
  // 100 bytes long; shorter input would give an empty table instead of the error.
  auto c = Find(ctx, &r, {1}, 100);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled()));
}

TEST(Finder, IterateReadsEachCandidate) {
  std::string zeros(300, '\0');
  zeros[150] = 'x';
  uint32_t h = Adler32(std::string(100, '\0'));
  // Iterate issues a single Read per offset, so the chunk must be no smaller than the 100-byte
  // window.
  ChunkReader r(zeros, 1000);
  auto f = NewFinder(base::Background(), &r, 100, {h});
  ASSERT_TRUE(f);
  // Zero windows start at 0..50 and at 151..200; the first ten are kept.
  EXPECT_EQ((*f)->Offsets().at(h).size(), 10u);

  std::vector<int64_t> seen;
  std::string buf(100, '?');
  auto all = (*f)->Iterate(h, buf, [&](int64_t off) {
    EXPECT_EQ(buf, std::string(100, '\0')) << off;
    seen.push_back(off);
    return true;
  });
  ASSERT_TRUE(all);
  EXPECT_FALSE(*all);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  seen.clear();
  auto stopped = (*f)->Iterate(h, buf, [&](int64_t off) {
    seen.push_back(off);
    // Offset 2 is recorded before the false answer, so three offsets are seen and the fourth is
    // not read.
    return off < 2;
  });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));

  // Hash 0, a buffer of the wrong length and an unknown hash do nothing.
  int calls = 0;
  auto count = [&](int64_t) { return ++calls, true; };
  std::string short_buf(99, '\0');
  EXPECT_FALSE(*(*f)->Iterate(0, buf, count));
  EXPECT_FALSE(*(*f)->Iterate(h, short_buf, count));
  EXPECT_FALSE(*(*f)->Iterate(h + 1, buf, count));
  EXPECT_EQ(calls, 0);

  base::Error boom("seek failed");
  r.seek_fail_ = boom;
  auto failed = (*f)->Iterate(h, buf, count);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(boom));
}

}  // namespace
}  // namespace talvorine::weakhash
