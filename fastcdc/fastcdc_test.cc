/*
 * Checks the chunker's cuts against fixed values, against general rules and against a second,
 * simple implementation. Most split tests go through Cut, which runs split and then Finalize on a
 * fresh engine-sized chunker and returns the chunks as offsets and lengths. PieceReader varies how
 * the bytes arrive, to show that cuts depend on content alone, and seeded generators make the data
 * the same on every run. The rest covers refused options, errors that end a split, and the order
 * of calls whose breach aborts the process.
 */
#include "fastcdc/fastcdc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "fastcdc/gear.h"

namespace quillora::fastcdc {
namespace {

struct Chunk {
  int64_t offset, length;
  bool operator==(const Chunk&) const = default;
};

// Delivers its bytes in pieces of pseudo-random sizes up to maxStep.
class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string_view d, size_t maxStep, uint32_t seed) : d_(d), max_(maxStep), g_(seed) {}
  base::Result<size_t> Read(std::span<char> b) override {
    // A maxStep of 0 fills the whole buffer; otherwise a read asks for 1 to max_ bytes. It returns
    // 0 only once the data is used up or b is empty, which matters because split takes 0 as the
    // end of the stream.
    size_t want = max_ == 0 ? b.size() : 1 + g_() % max_;
    size_t n = std::min({b.size(), want, d_.size() - pos_});
    std::memcpy(b.data(), d_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view d_;
  size_t max_;
  std::mt19937 g_;
  size_t pos_ = 0;
};

// The standard fixes the output of mt19937 for a given seed, so the boundaries pinned below hold
// with any standard library.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::unique_ptr<FastCDC> Engine(base::ContextPtr ctx = base::Background(), std::vector<Option> extra = {}) {
  std::vector<Option> o{WithChunksSize(kEngineMinSize, kEngineAvgSize, kEngineMaxSize)};
  // NewChunker applies options in order, so those in extra override the engine's sizes.
  o.insert(o.end(), extra.begin(), extra.end());
  auto c = NewChunker(std::move(ctx), o);
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

// Split then Finalize; which of the chunks came from Finalize is marked by
// the count of split chunks.
std::vector<Chunk> Cut(std::string_view data, size_t maxStep = 0, uint32_t seed = 1, size_t* fromSplit = nullptr,
                       std::vector<Option> extra = {}) {
  auto c = Engine(base::Background(), std::move(extra));
  std::vector<Chunk> out;
  // The bytes are compared inside the handler because their view is valid only until it returns;
  // just the offset and length are kept.
  auto h = [&](int64_t off, int64_t len, std::string_view bytes) -> base::Status {
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), len);
    EXPECT_EQ(bytes, data.substr(off, len));
    out.push_back({off, len});
    return base::Ok();
  };
  PieceReader r(data, maxStep, seed);
  EXPECT_TRUE(c->split(r, h));
  // Taken between the two calls, so any chunk beyond this count is the tail from Finalize.
  if (fromSplit) *fromSplit = out.size();
  EXPECT_TRUE(c->Finalize(h));
  return out;
}

TEST(GearTable, IsItsDocumentedDefinition) {
  EXPECT_EQ(gearTable, GenerateGearTable());
  EXPECT_EQ(gearTable[0], 0x5C95C078u);
  EXPECT_EQ(gearTable[3], 0x12842087u);
  EXPECT_EQ(gearTable[252], 0x56A368C7u);
  EXPECT_EQ(gearTable[255], 0x32E8EA7Eu);
  // Words below 2^32 keep the rolling hash below 2^33, since each step halves it before adding
  // one; the eight-byte blocks of GearScan count on that bound.
  for (uint64_t w : gearTable) EXPECT_LT(w, uint64_t{1} << 32);
}

TEST(NewChunker, RefusesBadSizesInOrder) {
  // Each row passes the checks that come before its own in NewChunker. The row with a maximum of
  // 98304 fails by equality: 98304 - 32768 is 65536, which is not above the average. The last row
  // meets all the size rules, but 60000 is not a power of two.
  struct Case {
    std::vector<Option> opts;
    std::string text;
    const base::Error* wraps;
  } cases[] = {
      {{WithChunksSize(63, 256, 1024)}, "the minimum chunks size must be at least 64: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(67108865, 268435456, 1073741824)}, "the minimum chunks size must be equal or lesser than 67108864: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(64, 255, 1024)}, "the average chunks size must be at least 256: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(64, 268435457, 1073741824)}, "the average chunks size must be equal or lesser than 268435456: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(64, 256, 1023)}, "the maximum chunks size must be at least 1024: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(64, 256, 1073741825)}, "the maximum chunks size must be equal or lesser than 1073741824: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(64, 256, 4096), WithBufferSize(4095)}, "the buffer size must be greater or equal than the maximum cutting point (4096): invalid buffer length", &ErrInvalidBufferLength()},
      {{WithChunksSize(512, 512, 4096)}, "the minimum chunks size must be smaller than the average: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(64, 4096, 4096)}, "the maximum chunks size must be bigger than the average: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(32768, 65536, 98304)}, "maximum - minimum chunks size must be bigger than the average chunk size: invalid chunks size", &ErrInvalidChunksSize()},
      {{WithChunksSize(32768, 60000, 163840)}, "avgSize should equal to 1<<bits", nullptr},
  };
  for (const auto& c : cases) {
    auto r = NewChunker(base::Background(), c.opts);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    if (c.wraps) {
      EXPECT_TRUE(r.error().Is(*c.wraps)) << c.text;
    } else {
      // This one error is built from its text alone and wraps neither sentinel.
      EXPECT_EQ(r.error().Unwrap(), nullptr);
    }
  }
  // The defaults pass the tightest rule, as 131072 - 32768 = 98304 is above 65536.
  EXPECT_TRUE(NewChunker(base::Background()));  // the package's defaults
  // A buffer that is not a multiple of the maximum is raised to one.
  EXPECT_TRUE(NewChunker(base::Background(), {WithChunksSize(64, 256, 4096), WithBufferSize(5000)}));
}

TEST(Split, EdgeStreams) {
  size_t fromSplit = 0;
  EXPECT_TRUE(Cut("", 0, 1, &fromSplit).empty());
  // 32768 is the minimum itself, and breakpoint finds no cut until there is more than that, so the
  // whole stream comes out as the tail.
  for (size_t n : {size_t{1}, size_t{32768}}) {
    std::string d = RandomBytes(n, 3);
    auto c = Cut(d, 0, 1, &fromSplit);
    EXPECT_EQ(fromSplit, 0u);
    EXPECT_EQ(c, (std::vector<Chunk>{{0, static_cast<int64_t>(n)}}));
  }
  // A constant byte never meets the cut test: maximum-size chunks, then the tail.
  std::string zeros(400000, '\0');
  auto c = Cut(zeros, 0, 1, &fromSplit);
  // The first fill holds 327680 bytes, but cutting stops once at most one maximum is left, so one
  // chunk comes out and 163840 bytes move to the front. The remaining 72320 join them, the second
  // maximum chunk is cut, and 72320 bytes wait for Finalize.
  EXPECT_EQ(c, (std::vector<Chunk>{{0, 163840}, {163840, 163840}, {327680, 72320}}));
  EXPECT_EQ(fromSplit, 2u);
}

TEST(Split, RandomStreamChunksAreBoundedContiguousAndComplete) {
  std::string d = RandomBytes(10 << 20, 11);
  auto c = Cut(d);
  ASSERT_GT(c.size(), 60u);
  int64_t next = 0;
  for (size_t i = 0; i < c.size(); i++) {
    EXPECT_EQ(c[i].offset, next);
    if (i + 1 < c.size()) {
      // The scan starts at the byte after the minimum and cuts behind the byte it tested, so the
      // shortest chunk is 32768 + 1. The last chunk is exempt because the tail may have any
      // length.
      EXPECT_GE(c[i].length, 32769);
      EXPECT_LE(c[i].length, 163840);
    }
    next += c[i].length;
  }
  EXPECT_EQ(next, static_cast<int64_t>(d.size()));
  // The chunks' mean lies near the minimum plus the average gap (about 64 KiB).
  double mean = static_cast<double>(d.size()) / static_cast<double>(c.size());
  // An average of 65536 is 2^16, so the mask in use has 15 bits and a random byte passes about
  // once in 32768. Added to the minimum of 32768, that puts the mean near 65536, well inside these
  // bounds.
  EXPECT_GT(mean, 50000);
  EXPECT_LT(mean, 90000);
}

// Pins the cut points of a seeded stream: peers of different builds must
// cut alike, so a change of table or algorithm has to show here.
TEST(Split, SeededStreamKeepsItsBoundaries) {
  std::string d = RandomBytes(1 << 20, 2024);
  auto c = Cut(d);
  std::vector<int64_t> ends;
  for (auto& ch : c) ends.push_back(ch.offset + ch.length);
  // The chunk from 751098 to 914938 is 163840 long, so a cut forced by the maximum is pinned along
  // with those chosen by the hash. The last value is the end of the stream, reached by the tail.
  std::vector<int64_t> want = {65289, 99913, 137326, 240640, 284099, 426250, 462292, 500449,
                               541367, 610797, 751098, 914938, 991940, 1043272, 1048576};
  EXPECT_EQ(ends, want);
}

TEST(Split, BoundariesIgnoreReadSizesBufferSizeAndRestarts) {
  std::string d = RandomBytes(3 << 20, 5);
  auto whole = Cut(d);
  // The steps range from far below the minimum chunk to above the 327680-byte buffer, so fills end
  // at many different points.
  for (size_t step : {size_t{1000}, size_t{70000}, size_t{400000}}) {
    EXPECT_EQ(Cut(d, step, static_cast<uint32_t>(step)), whole) << step;
  }
  // A buffer of five maximum chunks cuts more of them per fill and moves the leftover bytes at
  // other positions.
  EXPECT_EQ(Cut(d, 50000, 9, nullptr, {WithBufferSize(5 * kEngineMaxSize)}), whole);
  // Restarting at any boundary gives the same following boundaries.
  for (size_t k : {size_t{1}, whole.size() / 2, whole.size() - 2}) {
    // A new split counts offsets from 0, so base is added back before comparing.
    int64_t base = whole[k].offset;
    auto rest = Cut(std::string_view(d).substr(base), 33333, 4);
    ASSERT_EQ(rest.size(), whole.size() - k);
    for (size_t i = 0; i < rest.size(); i++) {
      EXPECT_EQ(rest[i].offset + base, whole[k + i].offset);
      EXPECT_EQ(rest[i].length, whole[k + i].length);
    }
  }
}

TEST(Split, AnInsertionMovesOnlyNearbyBoundaries) {
  std::string d = RandomBytes(4 << 20, 6);
  std::string e = d.substr(0, 2 << 20) + "inserted bytes" + d.substr(2 << 20);
  auto a = Cut(d), b = Cut(e);
  std::set<int64_t> endsA, endsB;
  for (auto& c : a) endsA.insert(c.offset + c.length);
  // Chunks that start behind the insertion have moved by its 14 bytes, which are taken off again.
  // A chunk that spans the insertion starts before it and keeps its raw end, so it may count as
  // different.
  for (auto& c : b) endsB.insert(c.offset + c.length - (c.offset >= (2 << 20) ? 14 : 0));
  size_t same = 0;
  for (auto x : endsA) same += endsB.count(x);
  // Up to two of the old boundaries may be lost around the insertion; the others must reappear.
  EXPECT_GE(same + 2, endsA.size());
}

// The cut rule written plainly, one byte at a time.
size_t PlainBreakpoint(std::string_view data, uint64_t minSize, uint64_t avgSize, uint64_t maxSize) {
  const size_t n = data.size();
  if (n <= minSize) return 0;
  const size_t limit = std::min<size_t>(n, maxSize);
  unsigned bits = 0;
  while ((uint64_t{1} << (bits + 1)) <= avgSize) bits++;
  // An average of 256 gives 8 bits, so maskS is 511 and maskL is 127: a cut before the centre is
  // about four times less likely than one after it.
  const uint64_t maskS = (uint64_t{1} << (bits + 1)) - 1, maskL = (uint64_t{1} << (bits - 1)) - 1;
  // With 64 and 256 the centre is 256 - (64 + 32) = 160, so the harder mask covers indexes 64 to
  // 159. With the engine's sizes it is 65536 - 49152 = 16384, below the minimum, and the first
  // loop never runs.
  const size_t center = avgSize - std::min<uint64_t>(avgSize, minSize + (minSize + 1) / 2);
  const size_t end1 = std::min(limit, center);
  uint64_t fp = 0;
  // The hash starts from zero at this point, so the first minSize bytes have no influence on where
  // the chunk ends.
  size_t i = minSize;
  for (; i < end1;) {
    fp = (fp >> 1) + gearTable[static_cast<uint8_t>(data[i])];
    i++;
    if ((fp & maskS) == 0) return i;
  }
  for (; i < limit;) {
    fp = (fp >> 1) + gearTable[static_cast<uint8_t>(data[i])];
    i++;
    if ((fp & maskL) == 0) return i;
  }
  // Running out of data before the maximum means undecided, not a cut; only a full maximum forces
  // one.
  return i == maxSize ? i : 0;
}

// The chunker tests eight positions per step; its cuts must be the plain
// rule's at every length, for the engine's sizes and for small sizes whose
// harder test (before the centre) is in use too.
TEST(Breakpoint, MatchesThePlainRule) {
  struct Sizes {
    uint64_t min, avg, max;
  } sizes[] = {{kEngineMinSize, kEngineAvgSize, kEngineMaxSize}, {64, 256, 1024}, {100, 512, 4096}};
  std::mt19937 g(77);
  for (const auto& sz : sizes) {
    auto c = NewChunker(base::Background(), {WithChunksSize(sz.min, sz.avg, sz.max)});
    ASSERT_TRUE(c);
    std::string data = RandomBytes(4 * sz.max, static_cast<uint32_t>(sz.max));
    // Low-entropy stretches make cuts rare and long scans common.
    for (size_t i = data.size() / 2; i < data.size() * 3 / 4; i++) data[i] = static_cast<char>(i % 3);
    int cuts = 0;
    for (int trial = 0; trial < 3000; trial++) {
      size_t from = g() % data.size();
      size_t len = g() % (data.size() - from + 1);
      // A third of the trials end 0 to 23 bytes past the minimum, which exercises the undecided
      // case and the switch between whole blocks of eight and single leftover bytes.
      if (trial % 3 == 0) len = std::min<size_t>(data.size() - from, sz.min + g() % 24);
      std::string_view v = std::string_view(data).substr(from, len);
      size_t want = PlainBreakpoint(v, sz.min, sz.avg, sz.max);
      ASSERT_EQ((*c)->breakpoint(v), want) << sz.max << " from " << from << " len " << len;
      // Counts only cuts that the hash chose before the data or the maximum ran out. Without
      // enough of them the comparison could pass on zeros and maximum-size chunks alone.
      cuts += want != 0 && want < std::min<size_t>(len, sz.max);
    }
    EXPECT_GT(cuts, 100) << sz.max;
  }
}

TEST(Split, ErrorsEndTheSplit) {
  std::string d = RandomBytes(1 << 20, 8);
  // The handler's error.
  {
    auto c = Engine();
    base::StringReader r(d);
    int calls = 0;
    auto s = c->split(r, [&](int64_t, int64_t, std::string_view) -> base::Status {
      return ++calls == 2 ? base::Fail("stop here") : base::Ok();
    });
    EXPECT_EQ(s.error().Text(), "stop here");
    // Stopping at two calls shows that no chunk is handed out after the handler has failed.
    EXPECT_EQ(calls, 2);
  }
  // A cancelled context: split and Finalize return its error, and the
  // chunker is reset.
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto c = Engine(ctx);
    base::StringReader r(d);
    int calls = 0;
    auto s = c->split(r, [&, cancel = cancel](int64_t, int64_t, std::string_view) -> base::Status {
      // split looks at the context only before filling its buffer, so the handler may still be
      // called for other chunks of the current fill after this.
      cancel();
      ++calls;
      return base::Ok();
    });
    EXPECT_TRUE(s.error().Is(base::ErrCanceled()));
    auto f = c->Finalize([&](int64_t, int64_t, std::string_view) -> base::Status {
      // Bytes are still buffered at this point, but Finalize tests the context first and drops
      // them.
      ADD_FAILURE() << "no tail after a cancel";
      return base::Ok();
    });
    EXPECT_TRUE(f.error().Is(base::ErrCanceled()));
  }
}

TEST(SplitDeathTest, CallOrderIsEnforced) {
  // The threadsafe style runs the binary again for the dying process instead of continuing from a
  // plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nop = [](int64_t, int64_t, std::string_view) -> base::Status { return base::Ok(); };
  // The first split succeeds but leaves its mark set, and only Finalize clears it, so the second
  // call aborts even with a new reader.
  EXPECT_DEATH(
      {
        auto c = Engine();
        base::StringReader r("abc");
        (void)c->split(r, nop);
        base::StringReader r2("abc");
        (void)c->split(r2, nop);
      },
      "split must not be call multiple time in regular mode, use stream mode instead");
  // A fresh chunker has no split behind it, so Finalize aborts before the handler could be called.
  EXPECT_DEATH(
      {
        auto c = Engine();
        (void)c->Finalize(nop);
      },
      "finalize most succeed a split, call split first");
}

}  // namespace
}  // namespace quillora::fastcdc
