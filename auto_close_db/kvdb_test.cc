/*
 * Checks the record store over a real database: the bytes of the id counter and record keys, how
 * Fetch walks a prefix, and how errors reach the caller. The fixture opens a fresh database for
 * each test and builds a store on it, so ids start at 1 and the counter key "kvdb-id" is present
 * from the start. Several tests write straight to the database under the store to set up a state
 * the store would not produce itself. Rec puts its id into its encoding, and PlainLogCapture shows
 * where a walk stopped at a foreign key.
 */
#include "auto_close_db/kvdb.h"

#include <gtest/gtest.h>

#include <thread>
#include <set>
#include <vector>

#include "auto_close_db/testdir_test.h"
#include "lib/logger/plainlog.h"

namespace quillora::auto_close_db {
namespace {

using testing::TempDir;

// Encodes as body, '#', id, so "a" stored under id 1 reads back as "a#1". This shows that Add sets
// the id before it encodes. The body "bad" makes encoding fail.
class Rec final : public KVValue {
 public:
  explicit Rec(std::string body, int64_t id = 0) : body_(std::move(body)), id_(id) {}
  int64_t ID() const override { return id_; }
  base::Result<std::string> Marshal() const override {
    if (body_ == "bad") return base::Fail("cannot encode");
    return body_ + "#" + std::to_string(id_);
  }
  void SetID(int64_t id) override { id_ = id; }

 private:
  std::string body_;
  int64_t id_;
};

class Capture final : public logger::Writer {
 public:
  std::string got;
  base::Result<size_t> Write(std::string_view p) override {
    got.append(p);
    return p.size();
  }
};

// Captures the plain log for one test.
class PlainLogCapture {
 public:
  // Installs the capture and keeps the writer that SetPlainOutput returns, which the destructor
  // puts back so later tests do not log into this one.
  PlainLogCapture() : cap_(std::make_shared<Capture>()), prev_(logger::SetPlainOutput(cap_)) {}
  ~PlainLogCapture() { logger::SetPlainOutput(prev_); }
  const std::string& got() const { return cap_->got; }

 private:
  // Must stay declared before prev_, whose initializer already passes cap_ on.
  std::shared_ptr<Capture> cap_;
  std::shared_ptr<logger::Writer> prev_;
};

class KVDBTest : public ::testing::Test {
 protected:
  // A failed assertion here ends the setup, and the test body is then not run, so tests may use
  // db_ and kv_ unchecked.
  void SetUp() override {
    auto db = OpenDb(tmp_.Join("db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto kv = NewKVDB(db_.get());
    ASSERT_TRUE(kv) << kv.error().Text();
    kv_ = std::move(*kv);
  }

  struct Seen {
    int64_t id;
    std::string key, value;
  };
  // Copies key and value, since the views handed to the callback point into an iterator that moves
  // on. The walk's status is passed out only when asked for.
  std::vector<Seen> FetchAll(std::string_view prefix, base::Status* out = nullptr) {
    std::vector<Seen> seen;
    auto st = kv_->Fetch(prefix, [&](int64_t id, std::string_view k, std::string_view v) -> base::Status {
      seen.push_back({id, std::string(k), std::string(v)});
      return base::Ok();
    });
    if (out) *out = st;
    return seen;
  }

  // Order matters: members are destroyed from the last up, so the store goes before the database
  // it points to, and the database before its folder.
  TempDir tmp_;
  std::unique_ptr<DbWrapper> db_;
  std::unique_ptr<KVDB> kv_;
};

TEST_F(KVDBTest, CounterBytesAndRecordKeysAndRestart) {
  // NewKVDB has already stored the first id to hand out, least significant byte first.
  EXPECT_EQ(db_->Get("kvdb-id").value(), std::string("\x01\x00\x00\x00", 4));
  Rec r("a");
  auto id = kv_->Add("if-", r);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(r.ID(), 1);
  EXPECT_EQ(db_->Get("kvdb-id").value(), std::string("\x02\x00\x00\x00", 4));
  // 3 prefix bytes and 8 id bytes, most significant first, make 11; the length is given because
  // the literal holds zero bytes.
  EXPECT_EQ(db_->Get(std::string("if-\0\0\0\0\0\0\0\x01", 11)).value(), "a#1");
  EXPECT_EQ(kv_->Get("if-", 1).value(), "a#1");

  // Past one byte of the counter.
  ASSERT_TRUE(db_->Put("kvdb-id", std::string("\xff\x00\x00\x00", 4)));
  // The store reads the counter only when it is built, so it has to be rebuilt to notice the value
  // just written.
  kv_.reset();
  kv_ = std::move(NewKVDB(db_.get()).value());
  Rec s("b");
  EXPECT_EQ(kv_->Add("if-", s).value(), 255);
  // After 255 the next id is 256, or 0x0100, so the carry lands in the second byte.
  EXPECT_EQ(db_->Get("kvdb-id").value(), std::string("\x00\x01\x00\x00", 4));
  EXPECT_EQ(db_->Get(std::string("if-\0\0\0\0\0\0\0\xff", 11)).value(), "b#255");
}

TEST_F(KVDBTest, ShortCounterIsRefused) {
  // One byte is too few for the 4-byte counter. Starting again at 1 could overwrite records, so
  // the store is refused.
  ASSERT_TRUE(db_->Put("kvdb-id", std::string("\x05", 1)));
  auto kv = NewKVDB(db_.get());
  EXPECT_FALSE(kv);
  EXPECT_EQ(NewKVDB(nullptr).error().Text(), "error db");
}

TEST_F(KVDBTest, EncodingErrorUsesUpTheId) {
  Rec bad("bad");
  auto id = kv_->Add("p", bad);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "cannot encode");
  Rec good("g");
  // The counter moved on before encoding failed, so id 1 is spent and the next record gets 2;
  // nothing was stored under 1.
  EXPECT_EQ(kv_->Add("p", good).value(), 2);
  EXPECT_FALSE(kv_->Get("p", 1));
}

TEST_F(KVDBTest, SetGetDelete) {
  // Set takes the id from the record and leaves the counter alone, so any id can be used.
  Rec r("x", 77);
  ASSERT_TRUE(kv_->Set("p", r));
  EXPECT_EQ(kv_->Get("p", 77).value(), "x#77");
  auto miss = kv_->Get("p", 78);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrNotFound()));
  ASSERT_TRUE(kv_->Delete("p", 77));
  ASSERT_TRUE(kv_->Delete("p", 77));
  EXPECT_FALSE(kv_->Get("p", 77));
  Rec bad("bad", 3);
  EXPECT_FALSE(kv_->Set("p", bad));
}

TEST_F(KVDBTest, FetchWalksOnePrefixInIdOrder) {
  for (int i = 0; i < 3; i++) {
    Rec r("a");
    ASSERT_TRUE(kv_->Add("a-", r));
  }
  // 300 is 0x012c, so its key ends in 01 2c and sorts after the one ending in 00 03.
  Rec big("a", 300);
  ASSERT_TRUE(kv_->Set("a-", big));
  Rec other("b");
  ASSERT_TRUE(kv_->Add("b-", other));

  PlainLogCapture log;
  base::Status st;
  auto seen = FetchAll("a-", &st);
  ASSERT_TRUE(st);
  ASSERT_EQ(seen.size(), 4u);
  std::vector<int64_t> ids;
  for (auto& s : seen) {
    ids.push_back(s.id);
    EXPECT_EQ(s.key, "a-");
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 300}));
  EXPECT_EQ(seen[3].value, "a#300");
  // The walk met "b-..." and says so.
  EXPECT_NE(log.got().find(" not equal break key= b-"), std::string::npos) << log.got();
}

// Prefixes that begin one another keep apart, also where their keys
// interleave ("p" + 8 id bytes against "p\0" + 8 id bytes).
TEST_F(KVDBTest, PrefixesThatBeginOneAnotherKeepApart) {
  const std::string nul("p\0", 2);
  // Ids are shared by all prefixes: "dev" gets 1 and 2, "device" 3 and 4, "p" 5 and 6, and the
  // last one 7 and 8.
  for (const std::string& prefix : {std::string("dev"), std::string("device"), std::string("p"), nul}) {
    for (int i = 0; i < 2; i++) {
      Rec r(prefix);
      ASSERT_TRUE(kv_->Add(prefix, r));
    }
  }
  for (const std::string& prefix : {std::string("dev"), std::string("device"), std::string("p"), nul}) {
    base::Status st;
    // Fetching "p" first meets the 10-byte keys of "p\0", whose eighth byte after the 'p' is 00
    // against 05 in its own first key. They are longer than 1 + 8 bytes, so the walk skips them
    // and goes on.
    auto seen = FetchAll(prefix, &st);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(seen.size(), 2u) << prefix;
    for (const auto& s : seen) {
      EXPECT_EQ(s.key, prefix);
      EXPECT_EQ(s.value.substr(0, s.value.find('#')), prefix);
    }
  }
  // Single records by id stay apart as well.
  EXPECT_EQ(*kv_->Get("device", 3), "device#3");
  // Id 3 was given to a "device" record, so under "dev" it does not exist.
  EXPECT_FALSE(kv_->Get("dev", 3));
  ASSERT_TRUE(kv_->Delete("dev", 1));
  EXPECT_EQ(FetchAll("device").size(), 2u);
}

TEST_F(KVDBTest, FetchOfEmptyPrefixLogsOnlyWhenAKeyFollows) {
  {
    PlainLogCapture log;
    base::Status st;
    // The counter is the only key here and "zzz" sorts after it, so the walk never starts and has
    // nothing to log.
    EXPECT_TRUE(FetchAll("zzz", &st).empty());
    EXPECT_TRUE(st);
    EXPECT_EQ(log.got(), "");  // past the last key ("kvdb-id")
  }
  {
    PlainLogCapture log;
    base::Status st;
    // "a" sorts before "kvdb-id", so the walk lands on the counter key, logs it and stops.
    EXPECT_TRUE(FetchAll("a", &st).empty());
    EXPECT_TRUE(st);
    EXPECT_NE(log.got().find("not equal break key= kvdb-id"), std::string::npos);
  }
}

TEST_F(KVDBTest, ShortKeyInsidePrefixEndsTheWalk) {
  Rec r("a");
  ASSERT_TRUE(kv_->Add("p", r));
  ASSERT_TRUE(db_->Put("p\x01short", "x"));  // sorts after p + 00..01, 7 bytes after the prefix
  // The first id byte is 02, so this key sorts after the short one, which begins with 01 at that
  // place.
  Rec later("late", 0x0200000000000000);
  ASSERT_TRUE(kv_->Set("p", later));
  PlainLogCapture log;
  auto seen = FetchAll("p");
  // The short key has 7 bytes, under the 9 a record of "p" needs, so the walk ends there and the
  // later record is not reached.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(log.got().find("not equal break key= p\x01short"), std::string::npos);
}

TEST_F(KVDBTest, FetchStopAndFirstError) {
  for (int i = 0; i < 3; i++) {
    Rec r("v");
    ASSERT_TRUE(kv_->Add("p", r));
  }
  int calls = 0;
  auto st = kv_->Fetch("p", [&](int64_t, std::string_view, std::string_view) -> base::Status {
    calls++;
    return base::Fail(ErrFetchStop());
  });
  // Stopping on purpose counts as success, after a single call.
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 1);

  calls = 0;
  st = kv_->Fetch("p", [&](int64_t id, std::string_view, std::string_view) -> base::Status {
    calls++;
    return base::Fail("fail " + std::to_string(id));
  });
  ASSERT_FALSE(st);
  // All three records are visited although each call fails; the error of the first one is
  // returned.
  EXPECT_EQ(st.error().Text(), "fail 1");
  EXPECT_EQ(calls, 3);
}

TEST_F(KVDBTest, ConcurrentAddsGetDistinctIds) {
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<int64_t> ids;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        Rec r("c");
        auto id = kv_->Add("c", r);
        ASSERT_TRUE(id);
        // std::set is not thread-safe; only the insert is locked, so the Add calls still run
        // against each other.
        std::lock_guard l(mu);
        ids.insert(*id);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ids.size(), 200u);
  // 200 distinct ids with 200 as the highest mean 1 to 200 without a gap; the next one, 201, is
  // 0xc9 in the counter.
  EXPECT_EQ(*ids.rbegin(), 200);
  EXPECT_EQ(db_->Get("kvdb-id").value(), std::string("\xc9\x00\x00\x00", 4));
}

TEST_F(KVDBTest, ClosedDatabaseErrorsReachTheCaller) {
  ASSERT_TRUE(db_->Close());
  Rec r("a");
  auto id = kv_->Add("p", r);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(ErrDbClosed()));
  base::Status st;
  // The iterator of a closed database refuses to move, so the callback is never called; the error
  // comes from the check after the walk, not from an empty result.
  FetchAll("p", &st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDbClosed()));
}

}  // namespace
}  // namespace quillora::auto_close_db
