/*
 * Keeps file records and the entries derived from them in step inside a key-value store. Opening
 * loads the folder and device numbers, builds the keyer on them, registers the collection service
 * and runs a repair if a marker file asks for it. An update compares each incoming record with the
 * stored one, takes out what the old one left behind, writes the new one and sets a checkpoint.
 * Updates and drops of a folder's records hold gc_mut_ shared until they return. The first fatal
 * error reported stops Serve, which then returns it.
 */
#include "talvorine/lib/db/lowlevel.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <shared_mutex>

#include "lib/base/quote.h"
#include "talvorine/lib/db/log.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::db {

namespace {

std::string_view LocalID() { return protocol::LocalViewDeviceID().View(); }

// Falls back to the bare name if the record cannot be turned into text, so a log line still
// identifies the file.
std::string RecordText(const protocol::FileInfo& f) {
  auto t = protocol::String(f);
  return t ? *t : f.Name;
}

}  // namespace

// A zero or negative duration is ignored and leaves the interval as it was.
Option WithRecheckInterval(base::Duration d) {
  return [d](Lowlevel& l) {
    if (d > base::Duration::zero()) l.recheck_interval_ = d;
  };
}

Option WithIndirectGCInterval(base::Duration d) {
  return [d](Lowlevel& l) {
    if (d > base::Duration::zero()) l.indirect_gc_interval_ = d;
  };
}

// Only the clock's address is kept, so the clock must outlive the handle.
Option WithClock(base::Clock& clock) {
  return [&clock](Lowlevel& l) { l.clock_ = &clock; };
}

// Only the version, the invalid state and the local flags count. A record that differs in anything
// else, such as its size or blocks, is taken as unchanged and the updates do not store it.
bool Unchanged(const FileIntf& nf, const FileIntf& ef) {
  return protocol::Equal(ef.FileVersion(), nf.FileVersion()) && ef.IsInvalid() == nf.IsInvalid() &&
         ef.FileLocalFlags() == nf.FileLocalFlags();
}

namespace {

const std::regex& DatabasePathRE() {
  // An open, write or read of a file directly inside a directory whose name
  // begins with "index", named with at least two directories above it.
  static const std::regex re(R"((open|write|read) .+[\\/].+[\\/]index[^\\/]+[\\/][^\\/]+: )");
  return re;
}

}  // namespace

// Holds back errors that mention a failed operation on a database file. The pattern is searched
// for anywhere in the text, so a prefix added by a caller does not hide the match.
bool ShouldReportFailure(const base::Error& err) { return !std::regex_search(err.Text(), DatabasePathRE()); }

// Keeps the operation and drops the path: "open /a/b/index-x/1.ldb: disk full" becomes "open x:
// disk full". Text without such a path comes back as it was.
std::string CleanDatabasePaths(std::string_view text) {
  return std::regex_replace(std::string(text), DatabasePathRE(), "$1 x: ");
}

// Leaves the indexes, keyer and supervisor unset; NewLowlevel fills them in before it hands the
// handle out.
Lowlevel::Lowlevel(backend::BackendPtr db, events::LoggerPtr ev_logger)
    : db_(std::move(db)), ev_logger_(std::move(ev_logger)) {}

Lowlevel::~Lowlevel() = default;

base::Result<std::shared_ptr<Lowlevel>> NewLowlevel(backend::BackendPtr db, events::LoggerPtr ev_logger,
                                                    std::vector<Option> opts) {
  std::shared_ptr<Lowlevel> l(new Lowlevel(db, std::move(ev_logger)));
  auto folders = SmallIndex::New(db, KeyTypeFolderIdx);
  if (!folders) return base::Fail(folders.error());
  auto devices = SmallIndex::New(db, KeyTypeDeviceIdx);
  if (!devices) return base::Fail(devices.error());
  l->folder_idx_ = std::move(*folders);
  l->device_idx_ = std::move(*devices);
  // Options run before the supervisor is built, because it takes the clock that one of them may
  // have replaced.
  for (auto& o : opts) o(*l);
  l->sup_ = std::make_unique<svcutil::Supervisor>("db.Lowlevel", svcutil::SpecWithDebugLogger(LogPtr()), *l->clock_);
  l->keyer_ = std::make_unique<DefaultKeyer>(*l->folder_idx_, *l->device_idx_);
  // The handle owns the supervisor, which holds this service. A shared pointer here would close a
  // cycle and keep the handle alive for good.
  std::weak_ptr<Lowlevel> weak = l;
  l->sup_->Add(svcutil::AsService(
      [weak](const base::ContextPtr& ctx) -> base::Status {
        // While the runner works, this shared pointer keeps the handle from being destroyed under
        // it. If the handle is already gone, the service ends without an error.
        auto self = weak.lock();
        if (!self) return base::Ok();
        return self->GCRunner(ctx);
      },
      "db.Lowlevel/gcRunner"));

  std::string marker = l->NeedsRepairPath();
  std::error_code ec;
  // An empty path means there is no place for a marker. A failed existence check counts as no
  // marker, since the error code is not looked at.
  if (!marker.empty() && std::filesystem::exists(marker, ec)) {
    Log().Infoln("Database was marked for repair - this may take a while");
    // A failed repair returns before the marker is removed, so the next open tries the repair
    // again.
    if (auto st = l->CheckRepair(); !st) {
      l->HandleFailure(st.error());
      return base::Fail(st.error());
    }
    std::filesystem::remove(marker, ec);
  }
  return l;
}

// Runs the supervisor under a context of its own, so that a fatal error can stop it without
// touching the caller's context.
base::Status Lowlevel::Serve(const base::ContextPtr& ctx) {
  auto [c, cancel] = base::WithCancel(ctx);
  uint64_t watch = fatal_signal_.OnClose([cancel = cancel] { cancel(); });
  base::Status st = sup_->Serve(c);
  // The callback is taken off again before returning, so a later fatal error does not call into a
  // run that has ended.
  fatal_signal_.RemoveOnClose(watch);
  cancel();
  // A fatal error takes precedence over the supervisor's own status, which after the cancellation
  // would say nothing about the cause.
  if (auto f = FatalError()) return base::Fail(svcutil::NewFatalErr(*f, svcutil::ExitStatus::Error));
  return st;
}

// The first error wins: later ones are dropped and do not close the signal again.
void Lowlevel::ReportFatal(const base::Error& err) {
  {
    std::lock_guard l(fatal_mu_);
    if (fatal_) return;
    fatal_ = err;
  }
  // Closed only after the error is stored, so that Serve finds it once it wakes, and outside the
  // lock, because Serve then takes fatal_mu_ through FatalError.
  fatal_signal_.Close();
}

std::optional<base::Error> Lowlevel::FatalError() {
  std::lock_guard l(fatal_mu_);
  return fatal_;
}

base::Result<std::unique_ptr<ReadOnlyTransaction>> Lowlevel::NewReadOnlyTransaction() {
  auto t = db_->NewReadTransaction();
  if (!t) return base::Fail(t.error());
  return std::make_unique<ReadOnlyTransaction>(std::move(*t), *keyer_, ev_logger_);
}

base::Result<std::unique_ptr<ReadWriteTransaction>> Lowlevel::NewReadWriteTransaction(
    std::vector<backend::CommitHook> hooks) {
  auto t = db_->NewWriteTransaction(std::move(hooks));
  if (!t) return base::Fail(t.error());
  return std::make_unique<ReadWriteTransaction>(std::move(*t), *keyer_, ev_logger_);
}

namespace {

// The stored record that an update replaces. A record whose block list or
// version entry is gone is still the stored record: it comes back without
// them and `broken` is set, so that its sequence, block-map and count
// entries are removed like those of any other record.
struct Stored {
  // Empty when nothing is stored under the key.
  std::optional<protocol::FileInfo> file;
  bool broken = false;
};

// A missing key is a normal outcome and gives an empty result. With trunc set the record comes
// back without its block list, which is enough for a caller that only compares and counts.
base::Result<Stored> GetStored(ReadWriteTransaction& t, std::string_view key, bool trunc) {
  auto bs = t.Raw().Get(key);
  if (!bs) {
    if (backend::IsNotFound(bs.error())) return Stored{};
    return base::Fail(bs.error());
  }
  Stored s;
  protocol::FileInfo fi;
  if (trunc) {
    // Only the truncated fields (a stored block list is skipped).
    FileInfoTruncated tf;
    if (auto st = tf.Unmarshal(*bs); !st) return base::Fail(st.error());
    auto filled = t.FillTruncated(tf);
    // Only a not-found error marks the record as broken; any other failure is returned, since it
    // does not show that the entry is gone.
    if (!filled && !backend::IsNotFound(filled.error())) return base::Fail(filled.error());
    s.broken = !filled;
    fi = CopyToFileInfo(tf);
    fi.BlocksHash = tf.BlocksHash;
  } else {
    if (auto st = fi.Unmarshal(*bs); !st) return base::Fail(st.error());
    // Copied before filling, so that a fill that fails part-way leaves no trace in the record
    // handed back.
    protocol::FileInfo bare = fi;
    auto filled = t.FillFileInfo(fi);
    if (!filled) {
      if (!backend::IsNotFound(filled.error())) return base::Fail(filled.error());
      s.broken = true;
      fi = std::move(bare);
    }
  }
  s.file = std::move(fi);
  return s;
}

// Marks the tracker's counts untrusted when an update fails after it
// counted records: they may include records that never reached the store.
struct CountsGuard {
  MetadataTracker& meta;
  bool touched = false;
  bool ok = false;
  ~CountsGuard() {
    if (touched && !ok) meta.BeginChange();
  }
  // Every return that bypasses this call leaves ok false, so the destructor marks the counts. A
  // failed commit does the same, as its status passes through here.
  base::Status Done(base::Status st) {
    ok = static_cast<bool>(st);
    return st;
  }
};

// Big-endian bytes of a block's position in its file: 258 becomes 00 00 01 02.
std::string BE32(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; i++) b[size_t(i)] = static_cast<char>(v >> (24 - 8 * i));
  return b;
}

}  // namespace

// Changes the caller's records: those that get stored receive a new sequence number and a
// recomputed blocks hash. An error does not mean that nothing was stored, because records before
// the last checkpoint may already have been flushed.
base::Status Lowlevel::UpdateLocalFiles(std::string_view folder, std::vector<protocol::FileInfo>& files,
                                        MetadataTracker& meta) {
  // Held shared until return: other holders of the shared lock may run alongside, but an exclusive
  // holder has to wait.
  std::shared_lock gc(*gc_mut_);
  // The tracker's hook travels with the transaction, tying the folder's counts to the commit of
  // the records they describe.
  auto t = NewReadWriteTransaction({meta.CommitHook(std::string(folder))});
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  CountsGuard guard{meta};

  // Each record's writes (the record, its global list, need and sequence
  // entries, its block maps and the counts) lie between two checkpoints, so
  // a flush never stores part of one.
  std::string dk_buf, gk_buf, key_buf, sk_buf, bk_buf;
  for (auto& f : files) {
    auto dk = keyer_->GenerateDeviceFileKey(std::move(dk_buf), folder, LocalID(), f.Name);
    if (!dk) return base::Fail(dk.error());
    // The buffer moves into the keyer and back, so one allocation can serve all records. This key
    // must stay intact until the sequence entry is written, which is why the other keys have
    // buffers of their own.
    dk_buf = std::move(dk->b);
    // The full record is needed here, because its block hashes name the block-map entries to
    // delete.
    auto stored = GetStored(tx, dk_buf, false);
    if (!stored) return base::Fail(stored.error());
    const std::optional<protocol::FileInfo>& ef = stored->file;
    // A broken stored record is always replaced.
    if (ef && !stored->broken && Unchanged(FileRef(f), FileRef(*ef))) {
      if (Log().DebugEnabled()) Log().Debugf("not inserting unchanged (local); folder={} {}", base::Quote(folder), RecordText(f));
      continue;
    }
    // The hash is always derived from the blocks, so whatever the caller had put in the field is
    // overwritten.
    if (!f.Blocks.empty()) {
      auto h = protocol::BlocksHash(f.Blocks);
      f.BlocksHash.assign(reinterpret_cast<const char*>(h.data()), h.size());
    } else {
      f.BlocksHash.clear();
    }
    bool blocks_hash_same = ef && ef->BlocksHash == f.BlocksHash;

    if (ef) {
      // A broken record may have lost its block list; a non-empty hash then still shows that it
      // had one.
      bool had_blocks = !ef->Blocks.empty() || (stored->broken && !ef->BlocksHash.empty());
      // Mirrors the condition under which block-map entries are written further down. The two must
      // change together, or entries would be left behind.
      if (had_blocks && !protocol::IsInvalid(*ef) && ef->Size > 0) {
        if (!stored->broken) {
          for (const auto& b : ef->Blocks) {
            auto bk = keyer_->GenerateBlockMapKey(std::move(bk_buf), folder, b.Hash, f.Name);
            if (!bk) return base::Fail(bk.error());
            bk_buf = std::move(bk->b);
            if (auto st = tx.Delete(bk_buf); !st) return st;
          }
        } else {
          // The block list is gone: find the name's block-map entries.
          auto prefix = FolderKeyPrefix(*keyer_, KeyTypeBlock, folder);
          if (!prefix) return base::Fail(prefix.error());
          // The block hashes are unknown, so the folder's whole block map is walked and matched by
          // name. A key whose name cannot be read is left alone.
          auto st = tx.DeleteKeyPrefixMatching(
              *prefix,
              [&](std::string_view key) {
                auto name = keyer_->NameFromBlockMapKey(key);
                return name && *name == f.Name;
              },
              false);
          if (!st) return st;
        }
        if (!blocks_hash_same) {
          auto blk = keyer_->GenerateBlockListMapKey(std::move(bk_buf), folder, ef->BlocksHash, f.Name);
          if (!blk) return base::Fail(blk.error());
          bk_buf = std::move(blk->b);
          if (auto st = tx.Delete(bk_buf); !st) return st;
        }
      }
      // The new record gets another number, so the old entry must go. Otherwise a file that moves
      // from sequence 7 to 12 would be listed under both.
      auto sk = keyer_->GenerateSequenceKey(std::move(sk_buf), folder, ef->Sequence);
      if (!sk) return base::Fail(sk.error());
      sk_buf = std::move(sk->b);
      if (auto st = tx.Delete(sk_buf); !st) return st;
      if (Log().DebugEnabled()) Log().Debugf("removing sequence; folder={} sequence={} {}", base::Quote(folder), ef->Sequence, ef->Name);
    }

    // Set before the tracker is first changed, so that any early return from here on marks the
    // counts.
    guard.touched = true;
    // Taken only after the unchanged check, so skipped records use up no number.
    f.Sequence = meta.NextLocalSeq();
    // The old record is counted out before the new one is counted in, so a replaced file is not
    // counted twice.
    if (ef) meta.RemoveFile(LocalID(), FileRef(*ef));
    meta.AddFile(LocalID(), FileRef(f));
    if (Log().DebugEnabled()) Log().Debugf("insert (local); folder={} {}", base::Quote(folder), RecordText(f));

    if (auto st = tx.PutFile(dk_buf, f); !st) return st;

    auto gk = keyer_->GenerateGlobalVersionKey(std::move(gk_buf), folder, f.Name);
    if (!gk) return base::Fail(gk.error());
    gk_buf = std::move(gk->b);
    if (auto st = tx.UpdateGlobal(gk_buf, key_buf, folder, LocalID(), f, &meta); !st) return st;

    auto sk = keyer_->GenerateSequenceKey(std::move(sk_buf), folder, f.Sequence);
    if (!sk) return base::Fail(sk.error());
    sk_buf = std::move(sk->b);
    // The value is the record's device file key, not the record itself, so a reader in sequence
    // order needs a second lookup.
    if (auto st = tx.Put(sk_buf, dk_buf); !st) return st;
    if (Log().DebugEnabled()) Log().Debugf("adding sequence; folder={} sequence={} {}", base::Quote(folder), f.Sequence, f.Name);

    if (!f.Blocks.empty() && !protocol::IsInvalid(f) && f.Size > 0) {
      // A hash that occurs twice keeps its last position, since the key is the same: blocks A, B,
      // A leave A with 2 and B with 1.
      for (size_t i = 0; i < f.Blocks.size(); i++) {
        auto bk = keyer_->GenerateBlockMapKey(std::move(bk_buf), folder, f.Blocks[i].Hash, f.Name);
        if (!bk) return base::Fail(bk.error());
        bk_buf = std::move(bk->b);
        if (auto st = tx.Put(bk_buf, BE32(static_cast<uint32_t>(i))); !st) return st;
      }
      if (!blocks_hash_same) {
        auto blk = keyer_->GenerateBlockListMapKey(std::move(bk_buf), folder, f.BlocksHash, f.Name);
        if (!blk) return base::Fail(blk.error());
        bk_buf = std::move(blk->b);
        // The value is empty because the key already holds all there is to know: folder, hash and
        // name.
        if (auto st = tx.Put(bk_buf, ""); !st) return st;
      }
    }
    if (auto st = tx.Checkpoint(); !st) return st;
  }
  return guard.Done(tx.Commit());
}

// Unlike the local update, this keeps the sequence number that came with each record and writes no
// sequence or block-map entries.
base::Status Lowlevel::UpdateRemoteFiles(std::string_view folder, std::string_view device,
                                         std::vector<protocol::FileInfo>& files, MetadataTracker& meta) {
  std::shared_lock gc(*gc_mut_);
  auto t = NewReadWriteTransaction({meta.CommitHook(std::string(folder))});
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  CountsGuard guard{meta};
  // A device that cannot be parsed is refused here, before anything is written or counted.
  auto devid = DeviceIDFromStored(device);
  if (!devid) return base::Fail(devid.error());
  std::string dev_text = Log().DebugEnabled() ? devid->String() : std::string();

  std::string dk_buf, gk_buf, key_buf;
  for (auto& f : files) {
    auto dk = keyer_->GenerateDeviceFileKey(std::move(dk_buf), folder, device, f.Name);
    if (!dk) return base::Fail(dk.error());
    dk_buf = std::move(dk->b);
    // The truncated form is enough, as there are no block-map entries to remove for a remote
    // device.
    auto stored = GetStored(tx, dk_buf, true);
    if (!stored) return base::Fail(stored.error());
    const std::optional<protocol::FileInfo>& ef = stored->file;
    if (ef && !stored->broken && Unchanged(FileRef(f), FileRef(*ef))) {
      if (Log().DebugEnabled()) Log().Debugf("not inserting unchanged (remote); folder={} device={} {}", base::Quote(folder), dev_text,
                   RecordText(f));
      continue;
    }
    guard.touched = true;
    if (ef) meta.RemoveFile(device, FileRef(*ef));
    meta.AddFile(device, FileRef(f));
    if (Log().DebugEnabled()) Log().Debugf("insert (remote); folder={} device={} {}", base::Quote(folder), dev_text, RecordText(f));
    if (auto st = tx.PutFile(dk_buf, f); !st) return st;

    auto gk = keyer_->GenerateGlobalVersionKey(std::move(gk_buf), folder, f.Name);
    if (!gk) return base::Fail(gk.error());
    gk_buf = std::move(gk->b);
    if (auto st = tx.UpdateGlobal(gk_buf, key_buf, folder, device, f, &meta); !st) return st;
    if (auto st = tx.Checkpoint(); !st) return st;
  }
  return guard.Done(tx.Commit());
}

// Takes no tracker and registers no hook, so counts are left to the caller. Index IDs, mtimes and
// folder metadata are not covered either; they have drop methods of their own.
base::Status Lowlevel::DropFolder(std::string_view folder) {
  std::shared_lock gc(*gc_mut_);
  auto t = NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  for (KeyType type : {KeyTypeDevice, KeyTypeSequence, KeyTypeGlobal, KeyTypeNeed, KeyTypeBlock,
                       KeyTypeBlockListMap}) {
    auto prefix = FolderKeyPrefix(*keyer_, type, folder);
    if (!prefix) return base::Fail(prefix.error());
    if (auto st = (*t)->DeleteKeyPrefix(*prefix); !st) return st;
  }
  return (*t)->Commit();
}

base::Status Lowlevel::DropDeviceFolder(std::string_view device, std::string_view folder, MetadataTracker& meta) {
  std::shared_lock gc(*gc_mut_);
  auto t = NewReadWriteTransaction({meta.CommitHook(std::string(folder))});
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  // The device's own counts are reset only once its records are gone (by
  // the caller, which ends this change): until then the stored counts are
  // marked for a recount, in case the drop stops half-way.
  meta.BeginChange();
  // With an empty name the key is just type, folder and device number, 9 bytes that prefix every
  // record of this device in the folder.
  auto dk = keyer_->GenerateDeviceFileKey("", folder, device, "");
  if (!dk) return base::Fail(dk.error());
  auto it = tx.Raw().NewPrefixIterator(dk->b);
  if (!it) return base::Fail(it.error());
  std::string gk_buf, key_buf;
  while ((*it)->Next()) {
    auto name = keyer_->NameFromDeviceFileKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    // A copy of its own, so that the name does not depend on the iterator's current key.
    std::string n(*name);
    auto gk = keyer_->GenerateGlobalVersionKey(std::move(gk_buf), folder, n);
    if (!gk) return base::Fail(gk.error());
    gk_buf = std::move(gk->b);
    // The global list is corrected and the record deleted before the checkpoint, so a flush cannot
    // store one without the other.
    if (auto st = tx.RemoveFromGlobal(gk_buf, key_buf, folder, device, n, &meta); !st) return st;
    if (auto st = tx.Delete((*it)->Key()); !st) return st;
    if (auto st = tx.Checkpoint(); !st) return st;
  }
  // The loop also ends when reading fails, so this must be checked before the commit; otherwise a
  // partial drop would pass for a complete one.
  if (auto st = (*it)->Error(); !st) return st;
  (*it)->Release();
  // Block-map keys carry no device number and only local updates write them, so for the local
  // device the folder's entries can go by prefix.
  if (device == LocalID()) {
    for (KeyType type : {KeyTypeBlock, KeyTypeBlockListMap}) {
      auto prefix = FolderKeyPrefix(*keyer_, type, folder);
      if (!prefix) return base::Fail(prefix.error());
      if (auto st = tx.DeleteKeyPrefix(*prefix); !st) return st;
    }
  }
  return tx.Commit();
}

// Returns 0 both when no ID is stored and when the stored bytes cannot be decoded; other read
// errors are passed on.
base::Result<protocol::IndexID> Lowlevel::GetIndexID(std::string_view device, std::string_view folder) {
  auto key = keyer_->GenerateIndexIDKey("", device, folder);
  if (!key) return base::Fail(key.error());
  auto bs = db_->Get(*key);
  if (!bs) {
    if (backend::IsNotFound(bs.error())) return protocol::IndexID(0);
    return base::Fail(bs.error());
  }
  auto id = protocol::UnmarshalIndexID(*bs);
  if (!id) return protocol::IndexID(0);
  return *id;
}

// Writes straight to the backend without a transaction, replacing any ID stored for the pair.
base::Status Lowlevel::SetIndexID(std::string_view device, std::string_view folder, protocol::IndexID id) {
  auto key = keyer_->GenerateIndexIDKey("", device, folder);
  if (!key) return base::Fail(key.error());
  return db_->Put(*key, protocol::MarshalIndexID(id));
}

// The device number precedes the folder number in these keys, so no prefix selects one folder. All
// index ID keys are walked and matched instead.
base::Status Lowlevel::DropFolderIndexIDs(std::string_view folder) {
  auto t = NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  std::string prefix(1, static_cast<char>(KeyTypeIndexID));
  auto st = (*t)->DeleteKeyPrefixMatching(prefix, [&](std::string_view key) {
    auto f = keyer_->FolderFromIndexIDKey(key);
    // The folder number no longer leads to a name, so the entry can't be matched to any folder and
    // is deleted along with the others.
    if (!f) {
      if (Log().DebugEnabled()) Log().Debugf("Deleting IndexID with missing FolderIdx: {}", base::Quote(key));
      return true;
    }
    return *f == folder;
  });
  if (!st) return st;
  return (*t)->Commit();
}

// The type byte alone is the prefix, so this covers every device and folder.
base::Status Lowlevel::DropIndexIDs() { return DropPrefix(std::string(1, static_cast<char>(KeyTypeIndexID))); }

// The key, such as 05 00 00 00 01 for folder 1, serves as a prefix, so everything stored beneath
// it goes. The number has a fixed width, so one folder's prefix never matches another's.
base::Status Lowlevel::DropMtimes(std::string_view folder) {
  auto key = keyer_->GenerateMtimesKey("", folder);
  if (!key) return base::Fail(key.error());
  return DropPrefix(*key);
}

base::Status Lowlevel::DropFolderMeta(std::string_view folder) {
  auto key = keyer_->GenerateFolderMetaKey("", folder);
  if (!key) return base::Fail(key.error());
  return DropPrefix(*key);
}

// Returns without committing if the deletion fails. Unlike the drops of file records, it does not
// take gc_mut_.
base::Status Lowlevel::DropPrefix(std::string_view prefix) {
  auto t = NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  if (auto st = (*t)->DeleteKeyPrefix(prefix); !st) return st;
  return (*t)->Commit();
}

}  // namespace talvorine::db
