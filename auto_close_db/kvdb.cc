#include "auto_close_db/kvdb.h"

#include <mutex>

#include <fmt/format.h>

#include "lib/logger/plainlog.h"

namespace quillora::auto_close_db {

const base::Error& ErrFetchStop() {
  static const base::Error e("break");
  return e;
}

namespace {

constexpr std::string_view kIdKey = "kvdb-id";

std::string CounterBytes(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

uint64_t BigEndian64(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b.substr(0, 8)) v = (v << 8) | c;
  return v;
}

class Kvdb final : public KVDB {
 public:
  Kvdb(DbWrapper* db, uint32_t next) : id_(next), db_(db) {}

  base::Result<int64_t> Add(std::string_view prefix, KVValue& value) override {
    uint32_t id;
    {
      std::lock_guard l(id_mu_);
      id = id_++;
      // Written before any record uses the id, so a restart never hands it out again.
      leveldb::WriteOptions sync;
      sync.sync = true;
      if (auto st = db_->Put(kIdKey, CounterBytes(id_), &sync); !st) return base::Fail(st.error());
    }
    value.SetID(id);
    auto data = value.Marshal();
    if (!data) return base::Fail(data.error());
    if (auto st = db_->Put(KVKey(prefix, id), *data); !st) return base::Fail(st.error());
    return static_cast<int64_t>(id);
  }

  base::Status Delete(std::string_view prefix, int64_t id) override { return db_->Delete(KVKey(prefix, id)); }

  base::Status Fetch(std::string_view prefix, const FetchFunc& fn) override {
    IteratorPtr it = db_->NewIterator();
    std::optional<base::Error> first;
    for (bool ok = it->Seek(prefix); ok; ok = it->Next()) {
      std::string_view key = it->Key();
      if (key.size() < prefix.size() + 8 || !key.starts_with(prefix)) {
        logger::PlainPrintln(fmt::format("not equal break key= {}", key));
        break;
      }
      // A record of this prefix is the prefix and 8 id bytes; a longer key
      // belongs to a longer prefix that begins with this one ("dev" and
      // "device"), whose records may sort among ours.
      if (key.size() > prefix.size() + 8) continue;
      auto id = static_cast<int64_t>(BigEndian64(key.substr(key.size() - 8)));
      auto st = fn(id, key.substr(0, key.size() - 8), it->Value());
      if (!st) {
        if (st.error().Is(ErrFetchStop())) break;
        if (!first) first = st.error();
      }
    }
    if (first) return base::Fail(*first);
    // A walk cut short by the database is a failure, not an empty result.
    return it->Error();
  }

  base::Result<std::string> Get(std::string_view prefix, int64_t id) override { return db_->Get(KVKey(prefix, id)); }

  base::Status Set(std::string_view prefix, const KVValue& value) override {
    auto data = value.Marshal();
    if (!data) return base::Fail(data.error());
    return db_->Put(KVKey(prefix, value.ID()), *data);
  }

 private:
  std::mutex id_mu_;  // guards id_ and the counter write
  uint32_t id_;       // the next id to hand out
  DbWrapper* db_;
};

}  // namespace

std::string KVKey(std::string_view prefix, int64_t id) {
  std::string k(prefix);
  auto v = static_cast<uint64_t>(id);
  for (int i = 7; i >= 0; i--) k.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return k;
}

base::Result<std::unique_ptr<KVDB>> NewKVDB(DbWrapper* db) {
  if (db == nullptr) return base::Fail("error db");
  auto stored = db->Get(kIdKey);
  // Only a missing counter starts over; any other failure could hide ids in use.
  if (!stored && !stored.error().Is(ErrNotFound())) return base::Fail(stored.error());
  if (!stored) {
    leveldb::WriteOptions sync;
    sync.sync = true;
    if (auto st = db->Put(kIdKey, CounterBytes(1), &sync); !st) return base::Fail(st.error());
    return std::unique_ptr<KVDB>(std::make_unique<Kvdb>(db, 1));
  }
  // Starting over at 1 would overwrite records; a short counter is refused.
  if (stored->size() < 4) {
    return base::Fail(fmt::format("kvdb: id counter of {} bytes, want 4", stored->size()));
  }
  uint32_t next = 0;
  for (int i = 3; i >= 0; i--) next = (next << 8) | static_cast<unsigned char>((*stored)[i]);
  return std::unique_ptr<KVDB>(std::make_unique<Kvdb>(db, next));
}

}  // namespace quillora::auto_close_db
