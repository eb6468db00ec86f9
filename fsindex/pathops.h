// The write batch of one index run over the root's LevelDB database: every
// read of the run goes through the snapshot taken when it starts, so the
// run does not see its own writes; records are written in batches of at
// most 4097.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "auto_close_db/db.h"
#include "fsindex/layer.h"

namespace quillora::fsindex {

struct IndexPathOps {
  // Taken when the run starts; none in an empty batch record.
  auto_close_db::SnapshotPtr snapshot;
  leveldb::WriteBatch batch;
  // Records added since the last write.
  int batchSize = 0;
  // The next entry id of this run.
  int64_t levelIdMax = 0;
  // None in an empty batch record, whose records go nowhere.
  auto_close_db::DbWrapper* ldb = nullptr;

  // Adds one record; once the batch holds more than 4096 records it is
  // written and emptied (also when the write fails), and the write's error
  // is returned.
  base::Status Put(std::string_view key, std::string_view value);
  base::Status Delete(std::string_view key);
  // Writes what remains, releases the snapshot; the write's error.
  base::Status Close();
  // Read options that read through the run's snapshot.
  leveldb::ReadOptions ReadOptions() const;

 private:
  base::Status added();
  base::Status flush();
};

// A batch over db with a snapshot taken now.
base::Result<std::unique_ptr<IndexPathOps>> NewIndexPathOps(auto_close_db::DbWrapper& db);

}  // namespace quillora::fsindex
