/*
 * Checks the memory buffer and LimitedWriter through their public methods: cutting at capacity,
 * positioned access, the marshalled form, filling from a reader, and whose error is reported.
 * Steps within a test build on the content left by earlier ones, so inserting or reordering a step
 * changes the later expectations.
 */
#include "lib/nio_buffer/buffer.h"

#include <gtest/gtest.h>

namespace quillora::nio_buffer {
namespace {

// Shrinks the result to the count actually read, so comparisons see no padding; pass r to look at
// the error as well.
std::string ReadN(Buffer& b, size_t n, IOResult* r = nullptr) {
  std::string out(n, '\0');
  IOResult got = b.Read(out);
  out.resize(got.n);
  if (r) *r = got;
  return out;
}

TEST(Memory, WritesAreCutAtCapacity) {
  Memory m(4);
  auto r = m.Write("abc");
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.ok());
  // One byte of room is left, so "d" is stored and "e" is dropped.
  r = m.Write("de");
  EXPECT_EQ(r.n, 1u);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(base::ErrShortWrite()));
  r = m.Write("f");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err && r.err->Is(base::ErrShortWrite()));
  EXPECT_EQ(Gap(m), 0);
  // Asking for 5 and getting 4 is no error; only the next read, on an empty buffer, reports the
  // end.
  EXPECT_EQ(ReadN(m, 5), "abcd");
  IOResult empty;
  EXPECT_EQ(ReadN(m, 5, &empty), "");
  EXPECT_TRUE(empty.err && empty.err->Is(base::ErrEOF()));
  // Reading made room again.
  EXPECT_TRUE(m.Write("wxyz").ok());
  EXPECT_EQ(m.Len(), 4);
}

TEST(Memory, WriteAtAndReadAt) {
  Memory m(8);
  ASSERT_TRUE(m.Write("abcd").ok());
  EXPECT_EQ(ReadN(m, 1), "a");  // content is now bcd
  auto r = m.WriteAt("X", 1);
  EXPECT_EQ(r.n, 1u);
  r = m.WriteAt("YZ", 3);  // at Len: appends
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.ok());
  r = m.WriteAt("!", 6);  // Len + 1
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err && r.err->Is(base::ErrShortWrite()));
  // Content is bXdYZ here: "1" replaces Z, the gap of 3 takes "234" and "5" is lost, which leaves
  // bXdY1234.
  r = m.WriteAt("12345", 4);  // 1 overwritten, 4 appended of which 3 fit
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err && r.err->Is(base::ErrShortWrite()));

  std::string p(3, '\0');
  auto ra = m.ReadAt(p, 1);
  EXPECT_EQ(ra.n, 3u);
  EXPECT_TRUE(ra.ok());
  EXPECT_EQ(p, "XdY");
  std::string big(10, '\0');
  // Unlike Read, ReadAt reports the end together with a partial count: 3 of the 10 bytes asked for
  // exist from offset 5.
  ra = m.ReadAt(big, 5);
  EXPECT_EQ(ra.n, 3u);
  EXPECT_TRUE(ra.err && ra.err->Is(base::ErrEOF()));
  EXPECT_EQ(big.substr(0, 3), "234");
  ra = m.ReadAt(p, 8);
  EXPECT_EQ(ra.n, 0u);
  EXPECT_TRUE(ra.err && ra.err->Is(base::ErrEOF()));
  EXPECT_TRUE(m.ReadAt(p, -1).err);
  // ReadAt consumed nothing.
  EXPECT_EQ(ReadN(m, 100), "bXdY1234");
}

TEST(Memory, MarshalRoundTrip) {
  Memory m(8192);
  ASSERT_TRUE(m.Write("xy").ok());
  EXPECT_EQ(m.MarshalBinary(), std::string("\x38\x31\x39\x32\x0a\x78\x79"));
  Memory back(1);
  ASSERT_TRUE(back.UnmarshalBinary(m.MarshalBinary()));
  EXPECT_EQ(back.Cap(), 8192);
  EXPECT_EQ(ReadN(back, 10), "xy");
  Memory bad(5);
  EXPECT_FALSE(bad.UnmarshalBinary("x1\nabc"));
  // The three content bytes are kept although the capacity line was refused.
  EXPECT_EQ(bad.Len(), 3);
}

TEST(Memory, ReadFromStopsAtCapacityOrEnd) {
  Memory m(5);
  base::StringReader r("abcdefgh");
  auto got = m.ReadFrom(r);
  EXPECT_EQ(got.n, 5u);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(ReadN(m, 10), "abcde");
  // The first call took only five bytes from r, so "fgh" is still there to be read.
  got = m.ReadFrom(r);
  EXPECT_EQ(got.n, 3u);
  EXPECT_TRUE(got.ok());
}

class Sink final : public Writer {
 public:
  // Accepts at most take bytes per call, to imitate a target that fails partway.
  IOResult Write(std::string_view p) override {
    size_t n = std::min(p.size(), take);
    text.append(p.substr(0, n));
    if (n < p.size()) return {n, base::Error("sink full")};
    return {n, std::nullopt};
  }
  size_t take = SIZE_MAX;
  std::string text;
};

TEST(LimitedWriter, PassesAtMostN) {
  Sink s;
  LimitedWriter lw(s, 4);
  auto r = lw.Write("abcdef");
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err && r.err->Is(base::ErrShortWrite()));
  r = lw.Write("g");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err && r.err->Is(base::ErrShortWrite()));
  EXPECT_EQ(s.text, "abcd");

  Sink tight;
  tight.take = 2;
  LimitedWriter lw2(tight, 4);
  r = lw2.Write("abcdef");
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err->Text(), "sink full") << "the target's own error wins";
  // Of the limit of 4 only the 2 bytes the sink accepted are charged.
  EXPECT_EQ(lw2.Remaining(), 2);
}

}  // namespace
}  // namespace quillora::nio_buffer
