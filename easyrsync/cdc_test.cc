// The sender's lookup window over signature sections, and the operation
// writer, with signatures and operations made up in memory.
#include <gtest/gtest.h>

#include "easyrsync/cdc.h"
#include "easyrsync/wiretest.h"
#include "fastcdc/fastcdc.h"

namespace quillora::easyrsync {
namespace {

CdcStrong Digest(int id) {
  CdcStrong s{};
  std::memcpy(s.data(), &id, sizeof id);
  return s;
}

// Hands out a fixed list of signatures from any start.
class ListSource final : public CdcSignatureFactory {
 public:
  explicit ListSource(std::vector<CdcSignature> sigs) : sigs_(std::move(sigs)) {}
  SigFeedPtr GetSigs(const base::ContextPtr& ctx, int64_t) override {
    auto feed = std::make_unique<SigFeed>(ctx, kChanCapacity);
    SigFeed* f = feed.get();
    f->Go([this, f] {
      for (const auto& s : sigs_) {
        if (!f->Send(s)) return;
      }
      f->Close();
    });
    return feed;
  }

 private:
  std::vector<CdcSignature> sigs_;
};

// Sections of 100 bytes, chunks of 10: chunk i covers [10i, 10i + 10) and
// has digest i, except where a test repeats one.
std::vector<CdcSignature> Chunks(int n) {
  std::vector<CdcSignature> out;
  for (int i = 0; i < n; i++) out.push_back({10 * i, 10 * i + 10, Digest(i)});
  return out;
}

TEST(SectionWindow, HoldsThreeSectionsAndMovesForward) {
  ListSource src(Chunks(100));  // ten sections
  auto w = newCdcSectionMap(base::Background(), 100, 0, src);
  ASSERT_TRUE(w);
  // Sections 0 to 2 are looked up from the start.
  EXPECT_TRUE((*w)->Get(0, Digest(29)));
  EXPECT_FALSE((*w)->Get(0, Digest(30)));
  // Passing the window's end moves it by one section: 3 comes in, 0 goes.
  EXPECT_TRUE((*w)->Get(300, Digest(30)));
  EXPECT_FALSE((*w)->Get(300, Digest(5)));
  EXPECT_TRUE((*w)->Get(300, Digest(10)));
  EXPECT_FALSE((*w)->Get(300, Digest(40)));
}

TEST(SectionWindow, TheLaterOfTwoEqualDigestsWins) {
  auto sigs = Chunks(30);
  sigs[25].Strong = Digest(3);
  ListSource src(sigs);
  auto w = newCdcSectionMap(base::Background(), 100, 0, src);
  ASSERT_TRUE(w);
  auto s = (*w)->Get(0, Digest(3));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Start, 250);
  EXPECT_EQ(s->End, 260);
}

// The list ends just as the window moves: the sections still held are
// looked up, instead of nothing.
TEST(SectionWindow, AfterTheListEndsTheHeldSectionsStayInUse) {
  ListSource src(Chunks(30));  // exactly three sections
  auto w = newCdcSectionMap(base::Background(), 100, 0, src);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Get(300, Digest(25)));
  EXPECT_TRUE((*w)->Get(310, Digest(12)));
  EXPECT_TRUE((*w)->Get(900, Digest(29)));
}

TEST(SectionWindow, AContextEndedWhileFillingFails) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ListSource src(Chunks(100));
  auto w = newCdcSectionMap(ctx, 100, 0, src);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrContextDone()));
}

// Records every write of a stream that never answers.
class RecordingConn final : public base::Conn {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrEOF()); }
  base::Result<size_t> Write(std::string_view d) override {
    writes.emplace_back(d);
    return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  std::vector<std::string> writes;
};

class CountingJob final : public cdcOpsJob {
 public:
  void AddWritten(int64_t n) override { written += n; }
  int64_t TotalSize() const override { return 999; }
  void UpdateProgress(int64_t p) override { progress = p; }
  int64_t written = 0, progress = 0;
};

TEST(OperationWriter, ReferencesOnlyAndAProducerThatFails) {
  // 1,000 references: 20 bytes each, batched, then the end record; the
  // total is the start plus every referenced length.
  {
    OpFeed ops(base::Background(), kChanCapacity);
    ops.Go([&] {
      for (int i = 0; i < 1000; i++) ops.Send(CdcOperation{10 * i, 10 * i + 7, {}});
      ops.Send(CdcOperation{cdcEndMark, 0, {}});
      ops.Close();
    });
    RecordingConn c;
    CountingJob job;
    MsgBuf buf;
    auto [total, st] = writeCdcOps(base::Background(), ops, 5, buf.span(), c, &job);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(total, 5 + 1000 * 7);
    EXPECT_EQ(job.written, 1000 * 7);
    EXPECT_EQ(job.progress, (9990 + 7) * 99 / 1000);
    std::string all;
    for (const auto& w : c.writes) all += w;
    ASSERT_EQ(all.size(), 1001u * kOpRecordSize);
    for (size_t i = 0; i < 1000; i++) EXPECT_EQ(GetU32(all.data() + i * kOpRecordSize + 16), 0u);
    EXPECT_EQ(GetI64(all.data() + 1000 * kOpRecordSize), cdcEndMark);
    EXPECT_LE(c.writes.size(), 3u) << "references are batched in the message buffer";
  }
  // A producer that ends without the end mark: its error, and no end record
  // for the receiver to complete the file on.
  {
    OpFeed ops(base::Background(), kChanCapacity);
    ops.Go([&] {
      ops.Send(CdcOperation{0, 10, {}});
      ops.SetErr(base::Error("read failed"));
      ops.Close();
    });
    RecordingConn c;
    MsgBuf buf;
    auto [total, st] = writeCdcOps(base::Background(), ops, 0, buf.span(), c, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "read failed");
    std::string all;
    for (const auto& w : c.writes) all += w;
    EXPECT_EQ(all.find(std::string_view("\xFD\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8)), std::string::npos);
  }
}

// Literals already queued that lie back to back in one buffer leave as one
// record (up to 1 MiB); a literal of another holder, one with a gap before
// it, or a reference in between starts a new record. The bytes and the
// counts stay those of the operations.
TEST(OperationWriter, JoinsQueuedNeighbouringLiterals) {
  const std::string bytes = wiretest::RandomBytes(1 << 21, 11);
  auto hold = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  auto lit = [&](size_t at, size_t len, const std::shared_ptr<int>& h) {
    return CdcOperation{0, 0, std::string_view(bytes).substr(at, len), h};
  };
  struct Case {
    const char* name;
    std::vector<CdcOperation> ops;
    std::vector<std::pair<uint32_t, int64_t>> records;  // literal length, or 0 and a reference's end
  };
  std::vector<CdcOperation> slices;
  for (size_t at = 0; at < (20u << 16); at += 1u << 16) slices.push_back(lit(at, 1u << 16, hold));
  const Case cases[] = {
      {"neighbours", {lit(0, 10, hold), lit(10, 20, hold), lit(30, 5, hold)}, {{35, 0}}},
      {"another holder", {lit(0, 10, hold), lit(10, 20, other)}, {{10, 0}, {20, 0}}},
      {"a gap", {lit(0, 10, hold), lit(11, 20, hold)}, {{10, 0}, {20, 0}}},
      {"a reference between", {lit(0, 10, hold), CdcOperation{100, 164, {}}, lit(10, 20, hold)},
       {{10, 0}, {0, 164}, {20, 0}}},
      {"at most 1 MiB", slices, {{1u << 20, 0}, {4u << 16, 0}}},
  };
  for (const auto& c : cases) {
    OpFeed ops(base::Background(), kChanCapacity);
    std::string want;
    int64_t wantTotal = 0;
    for (const auto& op : c.ops) {
      ASSERT_TRUE(ops.Send(op));
      want.append(op.Data);
      wantTotal += op.Data.empty() ? op.End - op.Start : static_cast<int64_t>(op.Data.size());
    }
    ASSERT_TRUE(ops.Send(CdcOperation{cdcEndMark, 0, {}}));
    ops.Close();
    RecordingConn conn;
    CountingJob job;
    MsgBuf buf;
    auto [total, st] = writeCdcOps(base::Background(), ops, 0, buf.span(), conn, &job);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(total, wantTotal) << c.name;
    EXPECT_EQ(job.written, wantTotal) << c.name;
    std::string all;
    for (const auto& w : conn.writes) all += w;
    std::vector<std::pair<uint32_t, int64_t>> records;
    std::string got;
    size_t at = 0;
    bool ended = false;
    while (at + kOpRecordSize <= all.size()) {
      const int64_t start = GetI64(all.data() + at);
      const int64_t end = GetI64(all.data() + at + 8);
      const uint32_t len = GetU32(all.data() + at + 16);
      at += kOpRecordSize;
      if (start == cdcEndMark) {
        ended = true;
        break;
      }
      records.emplace_back(len, len == 0 ? end : 0);
      ASSERT_LE(at + len, all.size()) << c.name;
      got.append(all, at, len);
      at += len;
    }
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(at, all.size()) << c.name << ": bytes after the end record";
    EXPECT_EQ(records, c.records) << c.name;
    EXPECT_TRUE(got == want) << c.name << ": the literal bytes changed";
  }
}

// The receiver's signatures are those of the plain cut, in order, whatever
// the hashing tasks' timing: empty, below the minimum chunk, across many
// batches of the hashing, and with a limit (the list ends with the chunk
// that reaches past it, the tail is never cut).
TEST(Signatures, AreThePlainCutInOrder) {
  struct Case {
    size_t size;
    int64_t limit;
  } cases[] = {{0, 0}, {1000, 0}, {32769, 0}, {(9u << 20) + 123, 0}, {(9u << 20) + 123, 3 << 20}, {5u << 20, 1}};
  for (const auto& c : cases) {
    std::string data = wiretest::RandomBytes(c.size, static_cast<uint32_t>(c.size));
    const int64_t base = 1000;
    std::vector<CdcSignature> want;
    {
      auto cut = fastcdc::NewChunker(base::Background(), {fastcdc::WithChunksSize(
                                                            fastcdc::kEngineMinSize, fastcdc::kEngineAvgSize,
                                                            fastcdc::kEngineMaxSize)});
      ASSERT_TRUE(cut);
      base::StringReader r(data);
      bool past = false;
      auto add = [&](int64_t off, int64_t len, std::string_view b) -> base::Status {
        want.push_back({base + off, base + off + len, StrongSum(b)});
        if (c.limit != 0 && off + len > c.limit) {
          past = true;
          return base::Fail("past");
        }
        return base::Ok();
      };
      (void)(*cut)->split(r, add);
      if (!past) {
        ASSERT_TRUE((*cut)->Finalize(add));
      }
    }
    for (int run = 0; run < 3; run++) {
      base::StringReader r(data);
      auto feed = cdcSignatures(base::Background(), r, base, c.limit);
      ASSERT_TRUE(feed);
      std::vector<CdcSignature> got;
      while (auto s = (*feed)->Chan().Receive()) got.push_back(*s);
      EXPECT_FALSE((*feed)->Err());
      ASSERT_EQ(got.size(), want.size()) << c.size << " " << c.limit;
      for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].Start, want[i].Start) << i;
        ASSERT_EQ(got[i].End, want[i].End) << i;
        ASSERT_TRUE(got[i].Strong == want[i].Strong) << i;
      }
    }
  }
}

// With nothing to refer to, every chunk is a literal. The operations are
// all taken and kept before any is looked at: a literal's bytes must stay
// those of its chunk while later chunks are cut and hashed into buffers
// handed on from earlier ones.
TEST(Operations, QueuedLiteralsKeepTheirBytes) {
  const std::string data = wiretest::RandomBytes(16u << 20, 7);
  ListSource none({});
  base::StringReader r(data);
  auto feed = cdcSyncClient(base::Background(), r, 0, none);
  ASSERT_TRUE(feed);
  std::vector<CdcOperation> ops;
  bool ended = false;
  while (auto op = (*feed)->Chan().Receive()) {
    if (op->Start == cdcEndMark) {
      ended = true;
      break;
    }
    ops.push_back(std::move(*op));
  }
  ASSERT_TRUE(ended) << ((*feed)->Err() ? (*feed)->Err()->Text() : "the feed closed without its end");
  std::string rebuilt;
  for (const auto& op : ops) {
    ASSERT_FALSE(op.Data.empty()) << "a reference with no signatures at " << op.Start;
    rebuilt.append(op.Data);
  }
  EXPECT_GT(ops.size(), 128u);
  EXPECT_TRUE(rebuilt == data) << "literal bytes changed while queued";
}

}  // namespace
}  // namespace quillora::easyrsync
