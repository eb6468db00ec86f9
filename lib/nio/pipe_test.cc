/*
 * Drives the pipes from one or two threads and checks byte order, blocking at capacity and what
 * each side gets after a close. Threaded tests join the worker before checking its plain result
 * variables. Single-threaded ones keep their writes below the buffer size, since a full buffer
 * with no reader would block them forever.
 */
#include "lib/nio/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillora::nio {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The letters a to w repeat every 23 bytes. 8192 leaves a remainder of 4, so a lost or repeated
  // full buffer would shift the pattern and break the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A buffer whose fill level the test can watch.
class WatchedBuffer final : public nio_buffer::Buffer {
 public:
  explicit WatchedBuffer(std::atomic<int64_t>& high) : high_(high) {}
  int64_t Cap() const override { return m_.Cap(); }
  int64_t Len() const override { return m_.Len(); }
  IOResult Read(std::span<char> p) override { return m_.Read(p); }
  void Reset() override { m_.Reset(); }
  IOResult Write(std::string_view p) override {
    auto r = m_.Write(p);
    // The pipe calls this with its lock held, so the load and store cannot interleave with another
    // write; high_ is atomic for the test thread that polls it.
    high_ = std::max<int64_t>(high_, m_.Len());
    return r;
  }

 private:
  nio_buffer::Memory m_{kPipeBuffer};
  std::atomic<int64_t>& high_;
};

TEST(Pipe, LargeWritePassesThroughInPiecesAndBlocksWhenFull) {
  std::atomic<int64_t> high{0};
  auto [r, w] = Pipe(std::make_unique<WatchedBuffer>(high));
  const std::string data = Pattern(20000);
  std::atomic<bool> done{false};
  IOResult wr;
  std::thread writer([&, w = w] {
    wr = w->Write(data);
    done = true;
  });
  // The writer fills the buffer and waits: 8192 bytes, no more.
  while (high < kPipeBuffer) std::this_thread::yield();
  // 20000 - 8192 leaves 11808 bytes that must be drained before Write can return.
  EXPECT_FALSE(done);
  std::string got;
  char buf[3000];
  while (got.size() < data.size()) {
    auto rr = r->Read(buf);
    ASSERT_TRUE(rr.ok());
    got.append(buf, rr.n);
  }
  writer.join();
  EXPECT_EQ(wr.n, data.size());
  EXPECT_TRUE(wr.ok());
  EXPECT_EQ(got, data);
  EXPECT_EQ(high, kPipeBuffer);
}

TEST(NetPipe, ReadWaitsForData) {
  auto [a, b] = NetPipe();
  std::atomic<bool> got{false};
  std::string text;
  std::thread reader([&, b = b] {
    char buf[16];
    auto n = b->Read(buf);
    ASSERT_TRUE(n);
    text.assign(buf, *n);
    got = true;
  });
  // This may run before or after the reader reaches Read; both orders yield the same text.
  ASSERT_TRUE(a->Write("hello"));
  reader.join();
  EXPECT_EQ(text, "hello");
}

TEST(NetPipe, CloseDeliversBufferedDataThenEnds) {
  auto [a, b] = NetPipe();
  ASSERT_TRUE(a->Write("from-a"));
  ASSERT_TRUE(b->Write("from-b"));
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(a->Close());  // twice is harmless
  char buf[64];
  auto n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "from-a");
  n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "end of stream";
  // Closing a also closed the read end that b writes into, so this fails at once.
  auto w = b->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrClosedPipe()));
  // A's own reads: what B wrote before, then the closed-pipe error.
  n = a->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "from-b");
  n = a->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrClosedPipe()));
}

TEST(NetPipe, CloseWakesBlockedWriter) {
  auto [a, b] = NetPipe();
  // 8292 bytes with nobody reading cannot all fit, so Write ends only through the close, whether
  // that comes before it starts or while it waits.
  std::string big = Pattern(kPipeBuffer + 100);
  base::Result<size_t> wr = 0;
  std::thread writer([&, a = a] { wr = a->Write(big); });
  ASSERT_TRUE(b->Close());
  writer.join();
  ASSERT_FALSE(wr);
  EXPECT_TRUE(wr.error().Is(base::ErrClosedPipe()));
}

TEST(Pipe, ZeroWriteAndCloseWithError) {
  auto [r, w] = Pipe(nio_buffer::NewMemory(kPipeBuffer));
  auto z = w->Write("");
  EXPECT_EQ(z.n, 0u);
  EXPECT_TRUE(z.ok());
  ASSERT_TRUE(w->Write("tail").ok());
  w->CloseWithError(base::Error("peer reset"));
  w->CloseWithError(base::Error("second"));  // the first close counts
  char buf[8];
  auto rr = r->Read(buf);
  EXPECT_EQ(std::string(buf, rr.n), "tail");
  rr = r->Read(buf);
  ASSERT_TRUE(rr.err);
  EXPECT_EQ(rr.err->Text(), "peer reset");

  auto [r2, w2] = Pipe(nio_buffer::NewMemory(kPipeBuffer));
  // The reader's error travels the other way, to the writer, unchanged.
  r2->CloseWithError(base::Error("gone"));
  auto wr = w2->Write("x");
  ASSERT_TRUE(wr.err);
  EXPECT_EQ(wr.err->Text(), "gone");
}

TEST(NetPipe, AddressesAndDeadlines) {
  auto [a, b] = NetPipe();
  EXPECT_EQ(a->LocalAddr().network, "pipe");
  EXPECT_EQ(a->LocalAddr().String(), "pipe");
  EXPECT_EQ(b->RemoteAddr().String(), "pipe");
  // One second after the clock's epoch, normally long past, so an enforced deadline would fail the
  // transfer below.
  EXPECT_TRUE(a->SetDeadline(base::TimePoint(std::chrono::seconds(1))));
  EXPECT_TRUE(a->SetReadDeadline(base::TimePoint(std::chrono::seconds(1))));
  ASSERT_TRUE(b->Write("still works"));
  char buf[32];
  auto n = a->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "still works");
}

}  // namespace
}  // namespace quillora::nio
