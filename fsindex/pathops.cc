/*
 * Gathers the records of one index run into a LevelDB batch and writes the batch each time it
 * outgrows its limit. A run has to end with Close, since nothing else writes a last, partly filled
 * batch.
 */
#include "fsindex/pathops.h"

namespace quillora::fsindex {

namespace {
constexpr int kBatchRecords = 4096;
leveldb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
}  // namespace

base::Result<std::unique_ptr<IndexPathOps>> NewIndexPathOps(auto_close_db::DbWrapper& db) {
  auto snap = db.GetSnapshot();
  if (!snap) return base::Fail(snap.error());
  auto ops = std::make_unique<IndexPathOps>();
  ops->snapshot = std::move(*snap);
  ops->ldb = &db;
  return ops;
}

base::Status IndexPathOps::Put(std::string_view key, std::string_view value) {
  batch.Put(slice(key), slice(value));
  return added();
}

base::Status IndexPathOps::Delete(std::string_view key) {
  batch.Delete(slice(key));
  return added();
}

base::Status IndexPathOps::added() {
  if (++batchSize > kBatchRecords) return flush();
  return base::Ok();
}

base::Status IndexPathOps::flush() {
  base::Status st;
  // With no database st keeps its initial value, so the records are dropped without an error.
  if (ldb != nullptr) st = ldb->Write(&batch);
  batch.Clear();
  batchSize = 0;
  return st;
}

base::Status IndexPathOps::Close() {
  base::Status st;
  if (batchSize > 0) st = flush();
  // Released even after a failed write; from here on ReadOptions gives LevelDB's defaults.
  snapshot.reset();
  return st;
}

leveldb::ReadOptions IndexPathOps::ReadOptions() const {
  return snapshot ? snapshot->Options() : leveldb::ReadOptions();
}

}  // namespace quillora::fsindex
