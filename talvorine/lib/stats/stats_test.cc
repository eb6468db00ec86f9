/*
 * Checks the statistics against a temporary store with a manual clock that stands still, so stored
 * times can be compared exactly. Each test writes through a reference object and reads back
 * through its getters; the first two also compare the JSON text and read raw keys from the
 * backend, which pins the stored layout. The last test puts a wrapper around the store that can
 * make puts and gets fail, to see what a half-finished write leaves and how errors travel up.
 */
#include "talvorine/lib/stats/stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "talvorine/lib/db/testutil_test.h"

namespace talvorine::stats {
namespace {

// Makes local time UTC, so the JSON times end in Z whatever the machine's zone. Create it before a
// time is stored or formatted. There is no destructor to restore the old zone, so it stays set for
// later tests in the same process.
struct UtcZone {
  UtcZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

using db::testing::TempStore;

// Fails every call once told to, after `ok` successful puts.
class FailingBackend final : public db::backend::Backend {
 public:
  explicit FailingBackend(BackendPtr next) : mem(std::move(next)) {}
  BackendPtr mem;
  int ok_puts = 1 << 30;
  bool fail_gets = false;
  base::Result<std::string> Get(std::string_view k) override {
    if (fail_gets) return base::Fail("read failed");
    return mem->Get(k);
  }
  base::Status Put(std::string_view k, std::string_view v) override {
    // The count drops on failing calls too. With ok_puts = 1 the first put passes, as 1 <= 0 is
    // false, and the second fails on 0 <= 0.
    if (ok_puts-- <= 0) return base::Fail("write failed");
    return mem->Put(k, v);
  }
  base::Status Delete(std::string_view k) override { return mem->Delete(k); }
  base::Result<db::backend::IteratorPtr> NewPrefixIterator(std::string_view p) override {
    return mem->NewPrefixIterator(p);
  }
  base::Result<db::backend::IteratorPtr> NewRangeIterator(std::string_view a, std::string_view b) override {
    return mem->NewRangeIterator(a, b);
  }
  base::Status Close() override { return mem->Close(); }
  base::Status Compact() override { return mem->Compact(); }
  std::string Location() const override { return mem->Location(); }
  // Transactions and iterators come straight from mem, so fail_gets and ok_puts have no effect on
  // them.
  base::Result<db::backend::ReadTransactionPtr> NewReadTransaction() override { return mem->NewReadTransaction(); }
  base::Result<db::backend::WriteTransactionPtr> NewWriteTransaction(
      std::vector<db::backend::CommitHook> hooks) override {
    return mem->NewWriteTransaction(std::move(hooks));
  }
};

constexpr const char* kDevice = "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA";

TEST(DeviceStatistics, NeverSeenAndDurations) {
  UtcZone utc;
  TempStore store;
  auto db = store.be();
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)));
  DeviceStatisticsReference ref(db, kDevice, clock);
  auto s = ref.GetStatistics();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastSeen, base::TimePoint{});  // the start of the epoch
  EXPECT_EQ(s->LastConnectionDurationS, 0);
  ASSERT_TRUE(ref.LastConnectionDuration(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(ref.WasSeen());
  s = ref.GetStatistics();
  // 1.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(s->LastConnectionDurationS, 1.5);
  EXPECT_EQ(s->LastSeen, base::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(s->Json(), R"({"lastSeen":"2023-11-14T22:13:20Z","lastConnectionDurationS":1.5})");
  // Stored under byte 3 + the identifier, as 8 big-endian bytes.
  auto raw = db->Get(std::string("\x03") + kDevice + "lastConnDuration");
  ASSERT_TRUE(raw);
  // The explicit length 8 is needed because the bytes start with a zero, which would end a plain
  // literal. 0x59682f00 is 1500000000, the 1.5 s in nanoseconds.
  EXPECT_EQ(*raw, std::string("\x00\x00\x00\x00\x59\x68\x2f\x00", 8));
}

TEST(FolderStatistics, ReceivedFilesAndScans) {
  UtcZone utc;
  TempStore store;
  auto db = store.be();
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)));
  FolderStatisticsReference ref(db, "default", clock);
  auto s = ref.GetStatistics();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastScan, kZeroTime);
  EXPECT_EQ(s->Json(),
            R"({"lastFile":{"at":"0001-01-01T00:00:00Z","filename":"","deleted":false},"lastScan":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(ref.ReceivedFile("a/b", true));
  auto lf = ref.GetLastFile();
  ASSERT_TRUE(lf);
  EXPECT_EQ(*lf, (LastFile{base::TimePoint(std::chrono::seconds(1700000000)), "a/b", true}));  // truncated
  // The literal is split because a hex escape takes every hex digit after it, and the d and e of
  // default are hex digits.
  EXPECT_EQ(*db->Get("\x04" "defaultlastFileDeleted"), std::string(1, '\0'));
  ASSERT_TRUE(ref.ReceivedFile("c", false));
  EXPECT_EQ(*db->Get("\x04" "defaultlastFileDeleted"), std::string(1, '\1'));
  ASSERT_TRUE(ref.ScanCompleted());
  EXPECT_EQ(*ref.GetLastScanTime(), base::TimePoint(std::chrono::seconds(1700000000)));
}

TEST(FolderStatistics, PartialStoresAndErrors) {
  TempStore store;
  auto db = std::make_shared<FailingBackend>(store.be());
  base::ManualClock clock;
  FolderStatisticsReference ref(db, "f", clock);
  db->ok_puts = 1;  // lastFileAt stored, lastFileName not
  ASSERT_FALSE(ref.ReceivedFile("x", false));
  auto lf = ref.GetLastFile();
  ASSERT_TRUE(lf);
  // The time was stored but the name was not, so the default comes back and the clock's value does
  // not matter.
  EXPECT_EQ(*lf, LastFile{});
  db->fail_gets = true;
  EXPECT_EQ(ref.GetStatistics().error().Text(), "read failed");
  DeviceStatisticsReference dev(db, kDevice, clock);
  EXPECT_FALSE(dev.GetStatistics());
}

}  // namespace
}  // namespace talvorine::stats
