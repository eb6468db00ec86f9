// The application's store of small records with integer ids, grouped by a
// caller-chosen byte prefix, inside the instance's shared database. Ids come
// from a counter kept in the same database ("kvdb-id", little-endian), so
// they survive restarts.
//
// Keys: prefix + id as 8 bytes big-endian; records of one prefix sort by
// id. The store adds no separator (the stored keys stay as they are), so a
// prefix can begin another one; the exact key length tells whose a record
// is, and a prefix never sees the records of a longer one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auto_close_db/db.h"
#include "lib/base/error.h"

namespace quillora::auto_close_db {

// A record the store keeps; the store never looks inside the encoding.
class KVValue {
 public:
  virtual ~KVValue() = default;
  virtual int64_t ID() const = 0;
  virtual base::Result<std::string> Marshal() const = 0;
  virtual void SetID(int64_t id) = 0;
};

// "break": a Fetch callback returns it to end the walk without failing it.
const base::Error& ErrFetchStop();

// Called with the id, the key without its 8 id bytes, and the value.
using FetchFunc = std::function<base::Status(int64_t id, std::string_view key, std::string_view value)>;

class KVDB {
 public:
  virtual ~KVDB() = default;
  // Hands out the next id, stores the record under it and returns it.
  virtual base::Result<int64_t> Add(std::string_view prefix, KVValue& value) = 0;
  // Deleting a missing record is no error.
  virtual base::Status Delete(std::string_view prefix, int64_t id) = 0;
  // Walks the records of prefix in key order. A callback error is kept (the
  // first one is returned) and the walk goes on; ErrFetchStop ends it.
  virtual base::Status Fetch(std::string_view prefix, const FetchFunc& fn) = 0;
  // ErrNotFound() for a missing record.
  virtual base::Result<std::string> Get(std::string_view prefix, int64_t id) = 0;
  // Creates or replaces the record under value.ID().
  virtual base::Status Set(std::string_view prefix, const KVValue& value) = 0;
};

// The record key of id under prefix.
std::string KVKey(std::string_view prefix, int64_t id);

// A store over db, which it does not own and which must outlive it. Fails
// with "error db" without a database.
base::Result<std::unique_ptr<KVDB>> NewKVDB(DbWrapper* db);

}  // namespace quillora::auto_close_db
