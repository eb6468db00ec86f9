/*
 * Runs the listing sync end to end, mostly over loopback TCP with the server in a thread of its
 * own, and compares both outputs of a rebuild: the queued records and the written bytes. Sync is
 * the shared path for the complete runs; the other tests drive single functions or drop a rebuild
 * halfway. Server threads are joined before their results are read.
 */
#include "easyrsync/syncpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "easyrsync/wiretest.h"
#include "sdkbase/message/objstream.h"

namespace quillora::easyrsync {
namespace {

using namespace wiretest;
namespace msg = sdkbase::message;

// Enforces the order of calls on the previous copy: a ReadAt before SigSent fails the test.
class StringSyncReader final : public SyncPathReader {
 public:
  explicit StringSyncReader(std::string d) : r_(std::move(d)) {}
  base::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t off) override {
    EXPECT_TRUE(sent_) << "ReadAt before SigSent";
    return r_.ReadAt(b, off);
  }
  base::Status SigSent() override {
    sent_ = true;
    return base::Ok();
  }

 private:
  base::StringReader r_;
  bool sent_ = false;
};

class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
  std::string data;
};

// With changedEvery set, every record whose index divides by it gets seven times the seed in its
// path. For 20000 records, seed 1 and 97, that changes 207 records, from index 0 to 19982, and "1"
// becomes "7", so the length stays the same and the changes are scattered.
std::string Listing(int n, int seed, int changedEvery = 0) {
  std::string out;
  for (int i = 0; i < n; i++) {
    msg::MirrorTransferFile f;
    f.Path = "/photos/" + std::to_string(seed * (changedEvery && i % changedEvery == 0 ? 7 : 1)) + "/IMG_" +
             std::to_string(i) + ".jpg";
    f.FileSize = 1000 + static_cast<uint64_t>(i);
    f.ModTime = 1700000000000 + static_cast<uint64_t>(i);
    f.Mode = 0644;
    StringWriter w;
    EXPECT_TRUE(msg::WriteMirrorTransferFile(w, f));
    out += w.data;
  }
  return out;
}

struct SyncOutcome {
  std::vector<TranFi> records;
  std::string written;
  base::Status server = base::Ok();
  int64_t wire = 0;
};

SyncOutcome Sync(const std::string& previous, const std::string& current) {
  auto [c, s] = TcpPair();
  SyncOutcome out;
  std::thread server([&, s = s] {
    base::StringReader listing(current);
    out.server = CdcSyncPathResponse(base::Background(), listing, s);
    (void)s->Close();
  });
  StringSyncReader prev(previous);
  StringWriter w;
  {
    // prev and w are declared outside this block, since the rebuild's tasks use both until req is
    // destroyed. Leaving the block joins the tasks, so w.data can be read afterwards.
    auto req = CdcSyncPathRequest(base::Background(), prev, w, c);
    EXPECT_TRUE(req) << req.error().Text();
    if (req) {
      while (auto t = (*req)->Queue().ReceiveFor(std::chrono::seconds(60))) out.records.push_back(*t);
    }
  }
  server.join();
  out.written = w.data;
  return out;
}

bool Complete(const SyncOutcome& o) { return !o.records.empty() && o.records.back().Path == kTranFiEndPath; }

TEST(ListingDelta, EdgeTableOverLoopbackTcp) {
  std::string big = Listing(20000, 1);
  std::string changed = Listing(20000, 1, 97);
  struct Case {
    std::string name, previous, current;
    size_t wantRecords;  // without the end record
    bool complete;
  } cases[] = {
      {"empty previous copy", "", big, 20000, true},
      {"unchanged listing", big, big, 20000, true},
      {"changed records", big, changed, 20000, true},
      {"empty current listing", big, "", 0, true},
      {"duplicated chunks", big + big, big + big, 40000, true},
  };
  for (const auto& c : cases) {
    auto o = Sync(c.previous, c.current);
    EXPECT_TRUE(o.server) << c.name;
    ASSERT_EQ(Complete(o), c.complete) << c.name;
    // A complete run has one record more than the listing, so an empty listing still gives 1.
    EXPECT_EQ(o.records.size(), c.wantRecords + (c.complete ? 1 : 0)) << c.name;
    EXPECT_TRUE(o.written == c.current) << c.name;
    if (!c.current.empty() && c.wantRecords > 0) {
      EXPECT_EQ(o.records[0].Path, "/photos/" + std::string(c.name == "changed records" ? "7" : "1") + "/IMG_0.jpg");
      EXPECT_EQ(o.records[0].FileSize, 1000u);
      EXPECT_EQ(o.records[0].Mode, 0644u);
    }
  }
  // A last record without its delimiter: rebuilt, but the queue has no end record.
  std::string cut = big.substr(0, big.size() - 4);
  auto o = Sync(big, cut);
  EXPECT_FALSE(Complete(o));
  // A record that does not decode is left out; the rest goes on.
  std::string bad = Listing(3, 2) + std::string("\xff\xff\xff", 3) + std::string(msg::kObjectDelimiter) + Listing(2, 3);
  auto b = Sync("", bad);
  ASSERT_TRUE(Complete(b));
  // Three good records, two more after the bad one, and the end record make 6. The bad bytes are
  // missing from the written copy as well.
  EXPECT_EQ(b.records.size(), 6u);
  EXPECT_TRUE(b.written == Listing(3, 2) + Listing(2, 3));
}

// Records reach the reader in batches: counts on either side of a batch
// boundary arrive whole, in order, with the end record last.
TEST(ListingDelta, RecordCountsAroundABatchBoundary) {
  constexpr int kB = static_cast<int>(TranFiQueue::kBatch);
  // The end record takes a place too: 255 records and the end make exactly one batch of 256, while
  // 256 records push the end into a second one.
  for (int n : {1, kB - 1, kB, kB + 1, 2 * kB}) {
    std::string current = Listing(n, 5);
    // Odd counts start from an empty copy, so they travel as literals alone; 256 and 512 start
    // from a copy with the first half of the records.
    auto o = Sync(n % 2 ? "" : Listing(n / 2, 5), current);
    EXPECT_TRUE(o.server) << n;
    ASSERT_TRUE(Complete(o)) << n;
    ASSERT_EQ(o.records.size(), static_cast<size_t>(n) + 1) << n;
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(o.records[static_cast<size_t>(i)].Path, "/photos/5/IMG_" + std::to_string(i) + ".jpg") << n;
    }
    EXPECT_TRUE(o.written == current) << n;
  }
}

TEST(ListingDelta, ReadOpsRefusesShortLiteralsAndReferencesPastTheCopy) {
  for (bool literal : {true, false}) {
    auto [c, s] = TcpPair();
    char rec[kOpRecordSize];
    if (literal) {
      // Announces 10 bytes but only 5 follow before the close.
      EncodeOp(CdcOperation{0, 0, std::string_view("0123456789")}, rec);
      ASSERT_TRUE(s->Write(std::string_view(rec, sizeof rec)));
      ASSERT_TRUE(s->Write("01234"));
    } else {
      // The copy has 10 bytes, so this range can give 8 of the 48 it asks for.
      EncodeOp(CdcOperation{2, 50, {}}, rec);
      ASSERT_TRUE(s->Write(std::string_view(rec, sizeof rec)));
    }
    (void)s->Close();
    base::StringReader prev("0123456789");
    StringWriter w;
    auto [taken, st] = syncPathReadOps(base::Background(), prev, *c, w);
    ASSERT_FALSE(st) << literal;
    EXPECT_TRUE(st.error().Is(base::ErrShortBuffer())) << st.error().Text();
    // Literal bytes are not counted as taken, and a range counts only once it is complete, so both
    // cases leave 0.
    EXPECT_EQ(taken, 0);
  }
}

// A caller that stops taking records and drops the rebuild: its tasks stop
// (the rebuild blocked on the full record queue), the writer has only what
// was split before, and the server ends once the caller closes the stream.
TEST(ListingDelta, DroppingTheRebuildStopsIt) {
  std::string current = Listing(40000, 4);
  auto [c, s] = TcpPair();
  std::thread server([&, s = s] {
    base::StringReader listing(current);
    (void)CdcSyncPathResponse(base::Background(), listing, s);
    (void)s->Close();
  });
  StringSyncReader prev("");
  StringWriter w;
  auto req = CdcSyncPathRequest(base::Background(), prev, w, c);
  ASSERT_TRUE(req);
  for (int i = 0; i < 10; i++) ASSERT_TRUE((*req)->Queue().ReceiveFor(std::chrono::seconds(60)));
  // The drop runs in its own thread so that a hang shows as a timeout.
  auto dropped = std::async(std::launch::async, [&] { req->reset(); });
  if (dropped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "dropping the rebuild did not return";
    // A future from std::async waits in its destructor, so returning from the test would hang as
    // well; ending the process avoids that.
    std::_Exit(1);
  }
  (void)c->Close();
  server.join();
  // The tasks are joined by now, so reading w.data is no race. The bounded queues kept the
  // splitter from running far ahead of the 10 records taken.
  EXPECT_LT(w.data.size(), current.size() / 2);
}

// The server holds at most kMaxSyncPathSigs records of one client; the
// record past the limit fails before the rest of the list is read.
TEST(ListingDelta, ReadSigsStopsAtTheLimit) {
  struct Case {
    std::string name;
    size_t sigs, flushes;
    bool ok;
  } cases[] = {
      {"exactly the limit", kMaxSyncPathSigs, 0, true},
      {"one signature more", kMaxSyncPathSigs + 1, 0, false},
      {"flush records count too", kMaxSyncPathSigs - 1, 2, false},
  };
  for (const auto& c : cases) {
    auto [client, server] = base::ConnPair();
    std::thread writer([&, client = client] {
      std::string batch;
      auto flushBatch = [&] {
        (void)client->Write(batch);
        batch.clear();
      };
      char rec[kSigRecordSize];
      for (size_t i = 0; i < c.flushes; i++) {
        EncodeSig(CdcSignature{cdcFlushMark, 0, {}}, rec);
        batch.append(rec, sizeof rec);
      }
      for (size_t i = 0; i < c.sigs; i++) {
        CdcSignature sig{static_cast<int64_t>(i) * 40000, static_cast<int64_t>(i + 1) * 40000, {}};
        // The index goes into the digest so that no two signatures share a key; otherwise the
        // table would be smaller than the number sent.
        std::memcpy(sig.Strong.data(), &i, sizeof i);
        EncodeSig(sig, rec);
        batch.append(rec, sizeof rec);
        if (batch.size() >= 48 * 1024) flushBatch();
      }
      EncodeSig(CdcSignature{cdcEndMark, 0, {}}, rec);
      batch.append(rec, sizeof rec);
      flushBatch();
      (void)client->Close();
    });
    char buf[4096];
    auto table = cdcSyncPathReadSigs(base::Background(), *server, buf);
    (void)server->Close();
    // Closing the server end first lets a writer blocked on unread data finish. The join stands
    // before the ASSERT because a failed ASSERT returns, and destroying a joinable thread ends the
    // process.
    writer.join();
    ASSERT_EQ(table.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(table->size(), c.sigs) << c.name;
    } else {
      EXPECT_TRUE(table.error().Is(ErrTooManySigs())) << c.name << ": " << table.error().Text();
    }
  }
}

}  // namespace
}  // namespace quillora::easyrsync
