// The key-value interface of the engine database: the only place where the
// database touches its store. Keys and values are byte strings ordered by
// unsigned byte comparison; every iteration runs in ascending key order.
// Read transactions are consistent snapshots; write transactions batch
// their writes and reach the store in one or more atomic writes (see
// WriteTransaction). Everything above this sees only these interfaces and
// the two error kinds ErrClosed and ErrNotFound.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace talvorine::db::backend {

namespace base = quillora::base;

// "database is closed": any use of a closed backend.
const base::Error& ErrClosed();
// "key not found": Get of an absent key.
const base::Error& ErrNotFound();
inline bool IsClosed(const base::Error& e) { return e.Is(ErrClosed()); }
inline bool IsNotFound(const base::Error& e) { return e.Is(ErrNotFound()); }

// An error with advice for the user: "<inner text> (<suggestion>)",
// wrapping inner.
base::Error ErrorSuggestion(base::Error inner, std::string_view suggestion);

// Steps through entries. The first Next moves to the first entry; Next is
// false when nothing is left or on an error, which Error then gives. Key
// and Value stay valid only until the next Next or Release.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual bool Next() = 0;
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  virtual base::Status Error() const = 0;
  // Ends the iteration; also done when the iterator is dropped.
  virtual void Release() = 0;
};
using IteratorPtr = std::unique_ptr<Iterator>;

// Reads of a backend or of a transaction.
class Reader {
 public:
  virtual ~Reader() = default;
  // ErrNotFound for an absent key.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  // Every key that begins with prefix.
  virtual base::Result<IteratorPtr> NewPrefixIterator(std::string_view prefix) = 0;
  // Keys k with first <= k < last; an empty first starts at the beginning
  // of the key space, an empty last runs to its end.
  virtual base::Result<IteratorPtr> NewRangeIterator(std::string_view first, std::string_view last) = 0;
};

// A consistent snapshot of the whole store. Used by one task at a time.
class ReadTransaction : public Reader {
 public:
  // Gives the snapshot back; later calls do nothing. Also done when the
  // transaction is dropped.
  virtual void Release() = 0;
};
using ReadTransactionPtr = std::unique_ptr<ReadTransaction>;

// A snapshot and a batch of writes. Reads see the snapshot taken at the
// start, never the pending batch nor what the transaction's own flushes
// wrote. Put and Delete add to the batch and never write it; the batch is
// flushed (the commit hooks run, then the batch is written as one atomic
// write) at Checkpoint once it holds 64 KiB, and at Commit. So everything
// put between two checkpoints reaches the store together or not at all;
// a caller writing many keys checkpoints between its units of work, which
// also bounds the batch. Release drops what was not yet flushed; what
// earlier flushes wrote stays.
class WriteTransaction : public ReadTransaction {
 public:
  virtual base::Status Put(std::string_view key, std::string_view value) = 0;
  virtual base::Status Delete(std::string_view key) = 0;
  virtual base::Status Checkpoint() = 0;
  // Flushes, then releases the transaction whatever the flush gave;
  // returns the flush's error.
  virtual base::Status Commit() = 0;
};
using WriteTransactionPtr = std::unique_ptr<WriteTransaction>;

// Runs before every flush of a write transaction, with the transaction;
// writes it makes go into the batch being flushed. An error ends the flush
// and nothing of the batch is written.
using CommitHook = std::function<base::Status(WriteTransaction&)>;

class Backend : public Reader {
 public:
  // Marks the backend closed, waits until every read transaction, write
  // transaction and compaction is released, then closes the store.
  // ErrClosed when it was closed before.
  virtual base::Status Close() = 0;
  // Compacts the whole key range.
  virtual base::Status Compact() = 0;
  // Single writes, each a write of its own; deleting an absent key is no
  // error.
  virtual base::Status Delete(std::string_view key) = 0;
  virtual base::Status Put(std::string_view key, std::string_view value) = 0;
  // The directory the store lives in.
  virtual std::string Location() const = 0;
  virtual base::Result<ReadTransactionPtr> NewReadTransaction() = 0;
  virtual base::Result<WriteTransactionPtr> NewWriteTransaction(std::vector<CommitHook> hooks = {}) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

}  // namespace talvorine::db::backend
