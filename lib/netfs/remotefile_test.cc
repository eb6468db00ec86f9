#include "lib/netfs/remotefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "lib/base/conn.h"

namespace quillora::netfs {
namespace {

using namespace std::chrono_literals;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

constexpr auto kWait = 30s;  // bound of every wait on the reader's tasks

// Serves ranges of an in-memory file and records what was asked. A range
// whose index is in `fail_at` fails to open; with `block` set every read
// waits for its request to be canceled; `short_by` cuts every range short.
// The open of the range at `hang_off` waits for its request to be
// canceled. Every open moves `clock` (when set) by `open_takes`: the time
// the source takes to answer. With `overlap` set, a body from the second range on (but the
// file's last) gives no byte before the range after it was asked for.
class MemOpener : public RangeOpener {
 public:
  explicit MemOpener(std::string data) : data_(std::move(data)) {}

  struct Range {
    int64_t off, len;
    bool operator==(const Range&) const = default;
  };

  base::Result<ReadCloserPtr> OpenRange(const base::ContextPtr& ctx, int64_t off, int64_t len) override {
    Peak(peak_opens, ++opens_in_flight);
    if (clock) clock->Advance(open_takes);
    struct Done {
      MemOpener* o;
      ~Done() { --o->opens_in_flight; }
    } done{this};
    size_t idx;
    {
      std::lock_guard g(mu_);
      ranges_.push_back({off, len});
      idx = ranges_.size() - 1;
    }
    asked_.notify_all();
    if (idx == fail_at) return base::Fail("range refused");
    if (off == hang_off) {
      hung.set_value();
      if (!ctx->Done().WaitFor(kWait)) return base::Fail("the open asked for ahead was never canceled");
      return base::Fail(*ctx->Err());
    }
    EXPECT_GE(off, 0);
    EXPECT_LE(off + len, static_cast<int64_t>(data_.size()));
    std::string part = data_.substr(static_cast<size_t>(off), static_cast<size_t>(len - short_by));
    bool wait_next = overlap && idx >= 1 && off + len < static_cast<int64_t>(data_.size());
    return std::make_unique<Body>(this, ctx, std::move(part), wait_next ? off + len : -1);
  }
  std::vector<Range> Ranges() {
    std::lock_guard g(mu_);
    return ranges_;
  }
  // The ranges by offset: a range asked for ahead may be asked for just
  // before the one it follows.
  std::vector<Range> SortedRanges() {
    auto r = Ranges();
    std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.off < b.off; });
    return r;
  }

  size_t fail_at = SIZE_MAX;
  int64_t hang_off = -1;
  int64_t short_by = 0;
  bool block = false;
  bool overlap = false;
  std::promise<void> hung;  // set when the open at hang_off starts waiting
  std::atomic<int> opens_in_flight{0};
  base::ManualClock* clock = nullptr;
  base::Duration open_takes{};
  // The most opens and bodies open at one time.
  std::atomic<int> peak_opens{0};
  std::atomic<int> peak_bodies{0};
  static void Peak(std::atomic<int>& peak, int now) {
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
  }
  std::promise<void> blocked;  // set when a read starts waiting
  std::atomic<int> open_bodies{0};
  std::atomic<bool> signaled{false};
  // Bodies closed before they answered their end (a transfer cut short).
  std::atomic<int> closed_unfinished{0};

 private:
  class Body : public ReadCloser {
   public:
    Body(MemOpener* o, base::ContextPtr ctx, std::string data, int64_t next)
        : o_(o), ctx_(std::move(ctx)), r_(std::move(data)), next_(next) {
      Peak(o_->peak_bodies, ++o_->open_bodies);
    }
    ~Body() override { --o_->open_bodies; }
    base::Result<size_t> Read(std::span<char> buf) override {
      if (next_ >= 0) {
        std::unique_lock lk(o_->mu_);
        auto asked = [&] {
          return std::any_of(o_->ranges_.begin(), o_->ranges_.end(), [&](const Range& r) { return r.off == next_; });
        };
        if (!o_->asked_.wait_for(lk, kWait, asked)) {
          return base::Fail("the range at " + std::to_string(next_) + " was not asked for while the one before it was read");
        }
        next_ = -1;
      }
      if (o_->block) {
        if (!o_->signaled.exchange(true)) o_->blocked.set_value();
        ctx_->Done().Wait();
        return base::Fail(*ctx_->Err());
      }
      auto n = r_.Read(buf);
      if (n && *n == 0) ended_ = true;
      return n;
    }
    base::Status Close() override {
      if (!ended_) ++o_->closed_unfinished;
      return base::Ok();
    }

   private:
    MemOpener* o_;
    base::ContextPtr ctx_;
    base::StringReader r_;
    int64_t next_;  // where the range to wait for before the first byte starts; -1: none
    bool ended_ = false;
  };

  std::string data_;
  std::mutex mu_;
  std::condition_variable asked_;  // a range was asked for
  std::vector<Range> ranges_;
};

std::string ReadAll(RemoteFile& f, size_t chunk = 100000) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = f.Read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    if (!n || *n == 0) return out;
    out.append(buf, 0, *n);
  }
}

constexpr int64_t MiB = 1 << 20;

template <typename T>
base::Status Drop(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

TEST(RemoteFile, EmptyFileOpensNoRange) {
  auto op = std::make_shared<MemOpener>("");
  RemoteFile f(op, 0);
  char b[16];
  auto n = f.Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(op->Ranges().empty());
}

TEST(RemoteFile, SequentialReadOpensTwoMiBRanges) {
  std::string data = Pattern(5 * MiB);
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  EXPECT_EQ(ReadAll(f), data);
  std::vector<MemOpener::Range> want = {{0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, 1 * MiB}};
  EXPECT_EQ(op->SortedRanges(), want);
  // Every range was read to its end before it was closed (an HTTP source
  // keeps its connection only for a transfer that ended).
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(op->open_bodies.load(), 0);
  EXPECT_EQ(op->closed_unfinished.load(), 0);
}

// From the second range on, each range is asked for while the one before
// it is read; the opener holds every such body until the next range was
// asked for, so a reader that waited would fail here rather than pass slowly.
TEST(RemoteFile, SequentialReadAsksForTheNextRangeWhileReading) {
  std::string data = Pattern(9 * MiB + 5);
  for (bool copy : {false, true}) {
    base::ManualClock clock;
    auto op = std::make_shared<MemOpener>(data);
    op->overlap = true;
    op->clock = &clock;
    op->open_takes = 40ms;  // a distant source
    RemoteFile f(op, static_cast<int64_t>(data.size()), clock);
    if (copy) {
      struct : base::Writer {
        base::Result<size_t> Write(std::string_view d) override {
          s.append(d);
          return d.size();
        }
        std::string s;
      } w;
      auto n = f.WriteTo(w);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_TRUE(w.s == data) << "copy of " << w.s.size() << " bytes";
    } else {
      EXPECT_TRUE(ReadAll(f) == data);
    }
    std::vector<MemOpener::Range> want = {
        {0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, 2 * MiB}, {6 * MiB, 2 * MiB}, {8 * MiB, MiB + 5}};
    EXPECT_EQ(op->SortedRanges(), want) << (copy ? "copy" : "read");
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(op->open_bodies.load(), 0);
    EXPECT_EQ(op->closed_unfinished.load(), 0);
    EXPECT_EQ(op->opens_in_flight.load(), 0);
  }
}

// A source that answers at once gets one request at a time: a range asked
// for ahead would only wait unread.
TEST(RemoteFile, FastSourceIsAskedForOneRangeAtATime) {
  std::string data = Pattern(9 * MiB + 5);
  base::ManualClock clock;  // never moves: every answer comes at once
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()), clock);
  EXPECT_TRUE(ReadAll(f) == data);
  std::vector<MemOpener::Range> want = {
      {0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, 2 * MiB}, {6 * MiB, 2 * MiB}, {8 * MiB, MiB + 5}};
  EXPECT_EQ(op->Ranges(), want);
  EXPECT_EQ(op->peak_opens.load(), 1);
  EXPECT_EQ(op->peak_bodies.load(), 1);
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(op->closed_unfinished.load(), 0);
}

// A move or a close while the next range is still being asked for cancels
// that request and waits for it: the bytes are those of the new place, and
// no open, body or task of the old reader is left.
TEST(RemoteFile, MoveOrCloseWhileTheNextRangeIsAskedFor) {
  std::string data = Pattern(12 * MiB);
  const size_t head = 2 * MiB + 10;  // reaches into the second range
  struct Case {
    const char* name;
    std::function<void(RemoteFile&, MemOpener&)> act;
  } cases[] = {
      {"seek back",
       [&](RemoteFile& f, MemOpener& op) {
         ASSERT_TRUE(f.Seek(100, base::Whence::kStart));
         std::string b(1000, '\0');
         ASSERT_EQ(f.Read(b).value(), b.size());
         EXPECT_EQ(b, data.substr(100, b.size()));
         EXPECT_EQ(op.opens_in_flight.load(), 0);
         EXPECT_TRUE(ReadAll(f) == data.substr(1100));
       }},
      {"seek ahead",
       [&](RemoteFile& f, MemOpener& op) {
         const int64_t at = 7 * MiB + 3;
         ASSERT_TRUE(f.Seek(at, base::Whence::kStart));
         std::string b(1000, '\0');
         ASSERT_EQ(f.Read(b).value(), b.size());
         EXPECT_EQ(b, data.substr(at, b.size()));
         EXPECT_EQ(op.opens_in_flight.load(), 0);
         EXPECT_TRUE(ReadAll(f) == data.substr(at + 1000));
       }},
      {"read at",
       [&](RemoteFile& f, MemOpener& op) {
         std::string b(70000, '\0');
         ASSERT_EQ(f.ReadAt(b, 9 * MiB).value(), b.size());
         EXPECT_EQ(b, data.substr(9 * MiB, b.size()));
         EXPECT_EQ(op.opens_in_flight.load(), 0);
         EXPECT_TRUE(ReadAll(f) == data.substr(head));
       }},
      {"close",
       [&](RemoteFile& f, MemOpener& op) {
         auto closed = std::async(std::launch::async, [&] { return f.Close(); });
         ASSERT_EQ(closed.wait_for(kWait), std::future_status::ready) << "Close did not end the open asked for ahead";
         EXPECT_TRUE(closed.get());
         EXPECT_EQ(op.opens_in_flight.load(), 0);
         EXPECT_EQ(op.open_bodies.load(), 0);
         char b[8];
         EXPECT_EQ(f.Read(b).error().Text(), "already closed");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto op = std::make_shared<MemOpener>(data);
    op->clock = &clock;
    op->open_takes = 40ms;
    op->hang_off = 4 * MiB;  // asked for ahead while the second range is read
    auto hung = op->hung.get_future();
    RemoteFile f(op, static_cast<int64_t>(data.size()), clock);
    std::string b(head, '\0');
    auto n = base::ReadFull(f, b);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_TRUE(b == data.substr(0, head));
    ASSERT_EQ(hung.wait_for(kWait), std::future_status::ready) << "the third range was never asked for";
    c.act(f, *op);
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(op->opens_in_flight.load(), 0);
    EXPECT_EQ(op->open_bodies.load(), 0);
  }
}

TEST(AsyncReader, SoftStartBufferSizes) {
  std::string data = Pattern(4 * MiB);
  auto op = std::make_shared<MemOpener>(data);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = AsyncReader::New(std::make_unique<RangeReader>(ctx, 4 * MiB, 0, op), 8);
  ASSERT_TRUE(a);
  std::string buf(2 * MiB, '\0');
  std::vector<size_t> got;
  for (int i = 0; i < 10; ++i) {
    auto n = (*a)->Read(buf);
    ASSERT_TRUE(n);
    got.push_back(*n);
  }
  std::vector<size_t> want = {4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 1048576};
  EXPECT_EQ(got, want);
  EXPECT_TRUE((*a)->Close());
  cancel();
}

TEST(AsyncReader, RefusesBadArguments) {
  auto a = AsyncReader::New(nullptr, 8);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "nil reader supplied");
  auto op = std::make_shared<MemOpener>("x");
  auto b = AsyncReader::New(std::make_unique<RangeReader>(base::Background(), 1, 0, op), 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "number of buffers too small");
}

TEST(RemoteFile, PositionEdges) {
  std::string data = Pattern(3000);
  struct Case {
    const char* name;
    std::function<base::Status(RemoteFile&)> op;
    std::string err;  // "" for success
  } cases[] = {
      {"seek to size", [](RemoteFile& f) { return Drop(f.Seek(3000, base::Whence::kStart)); }, ""},
      {"seek past size", [](RemoteFile& f) { return Drop(f.Seek(3001, base::Whence::kStart)); },
       "offset error"},
      {"seek negative", [](RemoteFile& f) { return Drop(f.Seek(-1, base::Whence::kStart)); },
       "offset error"},
      {"seek from end", [](RemoteFile& f) { return Drop(f.Seek(-10, base::Whence::kEnd)); }, ""},
      {"read at past size",
       [](RemoteFile& f) {
         char b[4];
         return Drop(f.ReadAt(b, 3001));
       },
       "offset error"},
      {"read at negative",
       [](RemoteFile& f) {
         char b[4];
         return Drop(f.ReadAt(b, -5));
       },
       "offset error"},
  };
  for (auto& c : cases) {
    auto op = std::make_shared<MemOpener>(data);
    RemoteFile f(op, 3000);
    auto st = c.op(f);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.err) << c.name;
      // A refused position leaves the sequential position where it was
      // and opens nothing.
      EXPECT_TRUE(op->Ranges().empty()) << c.name;
      EXPECT_EQ(ReadAll(f), data) << c.name;
    }
  }
}

TEST(RemoteFile, SeekToSizeReadsEnd) {
  auto op = std::make_shared<MemOpener>(Pattern(3000));
  RemoteFile f(op, 3000);
  ASSERT_EQ(f.Seek(0, base::Whence::kEnd).value(), 3000);
  char b[8];
  EXPECT_EQ(f.Read(b).value(), 0u);
  std::span<char> empty;
  EXPECT_EQ(f.Read(empty).value(), 0u);
}

TEST(RemoteFile, ReadAtKeepsSequentialPosition) {
  std::string data = Pattern(5 * MiB + 123);
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  std::string buf(1000, '\0');
  ASSERT_EQ(f.Read(buf).value(), 1000u);
  EXPECT_EQ(buf, data.substr(0, 1000));
  std::string at(70000, '\0');
  ASSERT_EQ(f.ReadAt(at, 4 * MiB).value(), at.size());
  EXPECT_EQ(at, data.substr(4 * MiB, at.size()));
  ASSERT_EQ(f.Read(buf).value(), 1000u);
  EXPECT_EQ(buf, data.substr(1000, 1000));
  EXPECT_EQ(ReadAll(f), data.substr(2000));
}

TEST(RemoteFile, ShortMovesSkipInsideFetchedBuffer) {
  std::string data = Pattern(3 * MiB);
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  char b[10];
  ASSERT_EQ(f.Read(b).value(), 10u);  // the first buffer holds 4096 bytes
  ASSERT_TRUE(f.Seek(2000, base::Whence::kStart));
  ASSERT_EQ(f.Read(b).value(), 10u);
  EXPECT_EQ(std::string(b, 10), data.substr(2000, 10));
  ASSERT_TRUE(f.Seek(-1500, base::Whence::kCurrent));  // back to 510
  ASSERT_EQ(f.Read(b).value(), 10u);
  EXPECT_EQ(std::string(b, 10), data.substr(510, 10));
  EXPECT_EQ(op->Ranges().front(), (MemOpener::Range{0, 2 * MiB}));
  for (auto& r : op->Ranges()) EXPECT_EQ(r.off % (2 * MiB), 0) << "a range opened for a skip at " << r.off;
  // A move far away opens a range there, for the bytes of that read only.
  ASSERT_TRUE(f.Seek(2 * MiB + 7, base::Whence::kStart));
  ASSERT_EQ(f.Read(b).value(), 10u);
  EXPECT_EQ(std::string(b, 10), data.substr(2 * MiB + 7, 10));
  EXPECT_EQ(op->Ranges().back(), (MemOpener::Range{2 * MiB + 7, 10}));
}

// Reads that jump around ask for their own bytes only, so every range is
// read to its end (an HTTP source keeps its connection for the next one);
// reading on where such a read ended goes back to reading ahead.
TEST(RemoteFile, JumpingReadsAskForTheirBytesThenReadAheadResumes) {
  std::string data = Pattern(48 * MiB);
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  std::mt19937_64 rng(7);
  std::string buf(65536, '\0');
  std::vector<int64_t> offs;
  for (int i = 0; i < 20; ++i) {
    int64_t off = static_cast<int64_t>(rng() % (data.size() - buf.size()));
    offs.push_back(off);
    auto n = f.ReadAt(buf, off);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, buf.size());
    ASSERT_EQ(buf, data.substr(static_cast<size_t>(off), buf.size())) << "read " << i;
  }
  auto ranges = op->Ranges();
  // The first read knew of no jump yet and read ahead: its 2 MiB range,
  // and, when its buffers ran on before the second read came, the ranges
  // after it.
  ASSERT_GE(ranges.size(), offs.size());
  const size_t first = ranges.size() - (offs.size() - 1);
  ASSERT_LE(first, 3u) << "the first read's read-ahead asked for " << first << " ranges";
  std::sort(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(first),
            [](const MemOpener::Range& a, const MemOpener::Range& b) { return a.off < b.off; });
  for (size_t i = 0; i < first; ++i) {
    int64_t off = offs[0] + static_cast<int64_t>(i) * 2 * MiB;
    EXPECT_EQ(ranges[i], (MemOpener::Range{off, std::min<int64_t>(2 * MiB, static_cast<int64_t>(data.size()) - off)})) << i;
  }
  // Every later read asked for its own bytes only.
  for (size_t i = 1; i < offs.size(); ++i) EXPECT_EQ(ranges[first - 1 + i], (MemOpener::Range{offs[i], 65536})) << i;
  // Only the read-ahead of the first read was left unfinished.
  EXPECT_LE(op->closed_unfinished.load(), 2);

  // Sequential reading from a new place: one range for the first read,
  // then 2 MiB ranges again.
  const int64_t at = 5 * MiB + 3;
  ASSERT_TRUE(f.Seek(at, base::Whence::kStart));
  std::string got(100, '\0');
  ASSERT_EQ(f.Read(got).value(), 100u);
  std::string rest(3 * MiB, '\0');
  auto n = f.ReadAt(rest, at + 100);  // where the last read ended
  ASSERT_TRUE(n);
  ASSERT_EQ(got + rest.substr(0, *n), data.substr(static_cast<size_t>(at), 100 + *n));
  const size_t before = ranges.size();
  ranges = op->Ranges();
  ASSERT_GE(ranges.size(), before + 3);
  std::sort(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end(),
            [](const MemOpener::Range& a, const MemOpener::Range& b) { return a.off < b.off; });
  EXPECT_EQ(ranges[before], (MemOpener::Range{at, 100}));
  EXPECT_EQ(ranges[before + 1], (MemOpener::Range{at + 100, 2 * MiB}));
  EXPECT_EQ(ranges[before + 2], (MemOpener::Range{at + 100 + 2 * MiB, 2 * MiB}));
}

// A reader made for one read holds only that read's bytes; a copy or a
// read loop that follows still gets the whole rest of the file.
TEST(RemoteFile, AfterAJumpReadingToTheEndGetsEverything) {
  std::string data = Pattern(40 * MiB + 123);
  for (bool copy : {true, false}) {
    auto op = std::make_shared<MemOpener>(data);
    RemoteFile f(op, static_cast<int64_t>(data.size()));
    char b[10];
    ASSERT_EQ(f.Read(b).value(), 10u);
    const int64_t at = 36 * MiB;
    ASSERT_TRUE(f.Seek(at, base::Whence::kStart));  // beyond any skip
    ASSERT_EQ(f.Read(b).value(), 10u);
    EXPECT_EQ(op->Ranges().back(), (MemOpener::Range{at, 10}));
    std::string want = data.substr(static_cast<size_t>(at) + 10);
    if (copy) {
      struct : base::Writer {
        base::Result<size_t> Write(std::string_view d) override {
          s.append(d);
          return d.size();
        }
        std::string s;
      } w;
      auto n = f.WriteTo(w);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
      EXPECT_TRUE(w.s == want) << "copy of " << w.s.size() << " bytes";
    } else {
      EXPECT_TRUE(ReadAll(f) == want);
    }
  }
}

TEST(RemoteFile, AfterClose) {
  auto op = std::make_shared<MemOpener>(Pattern(100));
  RemoteFile f(op, 100);
  char b[10];
  ASSERT_TRUE(f.Read(b));
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(f.Read(b).error().Text(), "already closed");
  EXPECT_EQ(f.Seek(0, base::Whence::kStart).error().Text(), "unexpected closed");
  EXPECT_EQ(f.ReadAt(b, 0).error().Text(), "unexpected closed");
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(op->open_bodies.load(), 0);
}

TEST(RemoteFile, SourceErrorComesAfterTheBytesBeforeIt) {
  std::string data = Pattern(3 * MiB);
  auto op = std::make_shared<MemOpener>(data);
  op->fail_at = 1;  // the second range
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  std::string out, buf(300000, '\0');
  base::Result<size_t> n;
  while ((n = f.Read(buf)) && *n > 0) out.append(buf, 0, *n);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "range refused");
  EXPECT_EQ(out, data.substr(0, 2 * MiB));
  // It stays.
  EXPECT_EQ(f.Read(buf).error().Text(), "range refused");
}

TEST(RemoteFile, SourceEndingEarlyIsAnError) {
  std::string data = Pattern(10000);
  auto op = std::make_shared<MemOpener>(data);
  op->short_by = 100;
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  std::string buf(20000, '\0');
  base::Result<size_t> n;
  size_t total = 0;
  while ((n = f.Read(buf)) && *n > 0) total += *n;
  ASSERT_FALSE(n) << "a truncated file read as complete";
  EXPECT_TRUE(n.error().Is(base::ErrUnexpectedEOF()));
  EXPECT_EQ(total, 9900u);
}

class StringWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    s.append(d);
    return d.size();
  }
  std::string s;
};

TEST(RemoteFile, WriteToCopiesTheRest) {
  std::string data = Pattern(3 * MiB + 5);
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(f.Seek(12345, base::Whence::kStart));
  StringWriter w;
  ASSERT_EQ(f.WriteTo(w).value(), static_cast<int64_t>(data.size() - 12345));
  EXPECT_EQ(w.s, data.substr(12345));
  char b[4];
  EXPECT_EQ(f.Read(b).value(), 0u);
  EXPECT_EQ(f.Seek(0, base::Whence::kCurrent).value(), static_cast<int64_t>(data.size()));
}

TEST(RemoteFile, SeededMixMatchesPlainFile) {
  for (uint32_t seed : {1u, 2u}) {
    std::string data = Pattern(6 * MiB + 4321);
    auto size = static_cast<int64_t>(data.size());
    auto op = std::make_shared<MemOpener>(data);
    RemoteFile f(op, size);
    base::StringReader plain(data);
    std::mt19937 rng(seed);
    std::string a, b;
    for (int step = 0; step < 200; ++step) {
      size_t len = std::uniform_int_distribution<size_t>(0, 3)(rng) == 0
                       ? std::uniform_int_distribution<size_t>(1, 3 * MiB)(rng)
                       : std::uniform_int_distribution<size_t>(1, 70000)(rng);
      a.assign(len, '\0');
      b.assign(len, '\0');
      switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: {
          auto n = f.Read(a);
          ASSERT_TRUE(n) << n.error().Text();
          // A read gives what one buffer holds; the plain file gives as much.
          auto m = base::ReadFull(plain, std::span<char>(b.data(), *n));
          if (*n > 0) {
            ASSERT_TRUE(m);
          }
          ASSERT_EQ(a.substr(0, *n), b.substr(0, *n)) << "seed " << seed << " step " << step;
          if (*n == 0) {
            ASSERT_EQ(plain.Read(b).value(), 0u);
          }
          break;
        }
        case 1: {
          int64_t to = std::uniform_int_distribution<int64_t>(0, 3)(rng) == 0
                           ? std::uniform_int_distribution<int64_t>(0, size)(rng)
                           : std::clamp<int64_t>(plain.Seek(0, base::Whence::kCurrent).value() +
                                                     std::uniform_int_distribution<int64_t>(-40 * MiB, 40 * MiB)(rng) / 16,
                                                 0, size);
          ASSERT_EQ(f.Seek(to, base::Whence::kStart).value(), to);
          ASSERT_EQ(plain.Seek(to, base::Whence::kStart).value(), to);
          break;
        }
        case 2: {
          int64_t at = std::uniform_int_distribution<int64_t>(0, size)(rng);
          auto n = f.ReadAt(a, at);
          ASSERT_TRUE(n) << n.error().Text();
          auto m = plain.ReadAt(b, at);
          ASSERT_EQ(*n, *m) << "seed " << seed << " step " << step;
          ASSERT_EQ(a.substr(0, *n), b.substr(0, *m));
          break;
        }
      }
    }
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(op->open_bodies.load(), 0);
  }
}

TEST(RemoteFile, ConcurrentReadAtsGetTheirOwnBytes) {
  std::string data = Pattern(4 * MiB);
  auto op = std::make_shared<MemOpener>(data);
  RemoteFile f(op, static_cast<int64_t>(data.size()));
  std::vector<std::future<std::string>> tasks;
  for (uint32_t t = 0; t < 4; ++t) {
    tasks.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      std::mt19937 rng(t);
      std::string buf(5000, '\0');
      for (int i = 0; i < 40; ++i) {
        int64_t at = std::uniform_int_distribution<int64_t>(0, 4 * MiB - 5000)(rng);
        auto n = f.ReadAt(buf, at);
        if (!n) return n.error().Text();
        if (buf != data.substr(static_cast<size_t>(at), 5000)) return "wrong bytes at " + std::to_string(at);
      }
      return "";
    }));
  }
  for (auto& t : tasks) {
    ASSERT_EQ(t.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(t.get(), "");
  }
}

TEST(RemoteFile, CloseEndsABlockedRead) {
  auto op = std::make_shared<MemOpener>(Pattern(5000));
  op->block = true;
  RemoteFile f(op, 5000);
  auto blocked = op->blocked.get_future();
  auto reader = std::async(std::launch::async, [&] {
    char b[100];
    return f.Read(b);
  });
  ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready) << "the read never reached the source";
  EXPECT_TRUE(f.Close());
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "Close did not end the blocked read";
  auto n = reader.get();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "already closed");
}

}  // namespace
}  // namespace quillora::netfs
