/*
 * Tests the copy functions against in-memory readers and writers: a full copy, cancellation before
 * and during a copy, a byte limit with enough and too little data, rate limiting, and the capped
 * read. Helper writers record what arrived or cancel the context from inside Write. The rate test
 * runs on a manual clock, so its three seconds pass without real waiting.
 */
#include "utils/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/io.h"

namespace quillora::utils {
namespace {

using namespace std::chrono_literals;

class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    out.append(d);
    return d.size();
  }
  std::string out;
};

// Counts reads so that a test can see where a copy stopped.
class CountingReader final : public base::Reader {
 public:
  explicit CountingReader(std::string data) : r_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    reads++;
    return r_.Read(buf);
  }
  int reads = 0;

 private:
  base::StringReader r_;
};

TEST(CopyBuffer, CopiesToTheEnd) {
  // 102407 bytes are three default buffers of 32768 plus 4103, so the total is not a multiple of
  // the buffer size.
  std::string data(100 * 1024 + 7, 'x');
  base::StringReader r(data);
  StringWriter w;
  auto n = CopyBuffer(base::Background(), w, r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_EQ(w.out, data);
}

TEST(CopyBuffer, CancelledContextStopsWithinOneBuffer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling before the copy makes the check ahead of the first read fail, so nothing reaches
  // the writer.
  cancel();
  CountingReader r(std::string(1 << 20, 'x'));
  StringWriter w;
  auto n = CopyBuffer(ctx, w, r);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(w.out.empty());

  // Cancelled in the middle: at most one more buffer is written.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  struct CancelAfter final : base::Writer {
    base::CancelFunc cancel;
    size_t bytes = 0;
    base::Result<size_t> Write(std::string_view d) override {
      bytes += d.size();
      // With full 32 KiB reads the second write reaches 65536 bytes and cancels; the check before
      // the next read then ends the copy.
      if (bytes >= 64 * 1024) cancel();
      return d.size();
    }
  } cw;
  cw.cancel = cancel2;
  base::StringReader big(std::string(4 << 20, 'y'));
  auto m = CopyBuffer(ctx2, cw, big);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrCanceled()));
  EXPECT_LE(cw.bytes, size_t{64 * 1024 + 32 * 1024});
}

TEST(CopyContext, LimitAndShortSource) {
  base::StringReader r(std::string(50, 'a'));
  StringWriter w;
  auto n = CopyContext(nullptr, w, r, 0, 100);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF()));
  // The failed copy still delivered the 50 bytes that existed.
  EXPECT_EQ(w.out.size(), 50u);

  base::StringReader r2(std::string(500, 'b'));
  StringWriter w2;
  EXPECT_EQ(*CopyContext(nullptr, w2, r2, 0, 100), 100);
  EXPECT_EQ(w2.out.size(), 100u);
}

TEST(CopyContext, RateLimitWaitsOnTheClock) {
  base::ManualClock clock;
  // 1000 bytes a second, a full bucket of 2000: 5000 bytes need 3 seconds.
  base::StringReader r(std::string(5000, 'c'));
  StringWriter w;
  std::optional<base::Result<int64_t>> result;
  std::atomic<bool> done{false};
  base::TimePoint start = clock.Now();
  // The copy needs its own thread, since its sleep ends when this one advances the clock.
  std::thread t([&] {
    result = CopyContext(nullptr, w, r, 1000, 0, clock);
    done = true;
  });
  // Move time on whenever the copy waits for tokens.
  while (!done) {
    if (clock.Pending() > 0) {
      clock.Advance(100ms);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 5000);
  // Leaves one 100 ms step of slack below the computed 3 seconds.
  EXPECT_GE(clock.Now() - start, base::Duration(2900ms));
}

TEST(ReadAllLimit, CapsAtOneMiB) {
  base::StringReader r(std::string(2 << 20, 'z'));
  auto d = ReadAllLimit(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), kReadAllLimit);
  base::StringReader small("abc");
  EXPECT_EQ(*ReadAllLimit(small), "abc");
}

}  // namespace
}  // namespace quillora::utils
