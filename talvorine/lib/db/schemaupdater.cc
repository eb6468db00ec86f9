/*
 * Brings a database from the schema and migration numbers stored in it up to the current ones.
 * UpdateSchema takes the GC lock, runs the table rows above the stored migration number in order,
 * and stores the new numbers after each row, so a stopped run resumes at the first row not yet
 * recorded. Because a step commits before its numbers are stored, it may run again over data it
 * has already changed. Most steps open their own transaction and walk the records folder by folder
 * or by key type. Global lists are read in the deprecated one-entry-per-device layout until
 * UpdateSchemaTo13 converts them.
 */
#include "talvorine/lib/db/schemaupdater.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "talvorine/lib/db/log.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db {

namespace {

std::string_view LocalID() { return protocol::LocalViewDeviceID().View(); }

// substr cuts the count to the string's length, so an s shorter than p compares unequal and
// nothing throws.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

base::Error DatabaseDowngradeError(std::string min_version) {
  // The text has to be built before min_version is moved into the detail. The detail carries the
  // bare version, so a caller need not parse it out of the message.
  std::string text =
      min_version.empty() ? std::string("newer Talvorine required") : fmt::format("Talvorine {} required", min_version);
  return base::Error::WithDetail(std::move(text), DatabaseDowngradeDetail{std::move(min_version)});
}

// ---- the deprecated global list ----

const FileVersionDeprecated* Get(const VersionListDeprecated& vl, std::string_view device) {
  // The pointer returned leads into vl, so it holds only while vl lives and its Versions are left
  // unchanged. Null means the device has no entry.
  for (const auto& v : vl.Versions) {
    if (v.Device == device) return &v;
  }
  return nullptr;
}

std::string String(const VersionListDeprecated& vl) {
  std::string s = "{";
  for (size_t i = 0; i < vl.Versions.size(); i++) {
    if (i > 0) s += ", ";
    // A stored device that can't be turned into an ID prints as empty text, so one bad entry does
    // not stop the rest from being shown.
    auto id = DeviceIDFromStored(vl.Versions[i].Device);
    s += fmt::format("{{{}, {}}}", protocol::String(vl.Versions[i].Version), id ? id->String() : std::string());
  }
  return s + "}";
}

// Turns one entry per device into one entry per version, with the devices split into valid and
// invalid ones. It relies on the old order: valid entries first, then invalid ones, each part
// newest first. For example, valid A:2, B:2, C:1 and invalid D:2, E:1 become version 2 with
// devices A, B and invalid device D, then version 1 with device C and invalid device E.
VersionList ConvertVersionList(const VersionListDeprecated& in) {
  VersionList out;
  auto& vs = out.RawVersions;
  size_t i = 0;
  for (; i < in.Versions.size() && !in.Versions[i].Invalid; i++) {
    const auto& e = in.Versions[i];
    // Only the last entry built is compared, which suffices because equal versions stand next to
    // each other in the old list.
    if (!vs.empty() && protocol::Equal(e.Version, vs.back().Version)) {
      vs.back().Devices.push_back(e.Device);
    } else {
      vs.push_back(NewFileVersion(e.Device, e.Version, false, e.Deleted));
    }
  }
  if (i == in.Versions.size()) return out;
  // With no valid entry at all, the first invalid one starts the list, so that p = 0 below names
  // an entry which further devices at the same version can join.
  if (vs.empty()) {
    const auto& e = in.Versions[i];
    vs.push_back(NewFileVersion(e.Device, e.Version, true, e.Deleted));
    i++;
  }
  // p is not reset between invalid entries: they come newest first as well, so the place for the
  // next one is never before the place of the last.
  size_t p = 0;
  for (; i < in.Versions.size(); i++) {
    const auto& e = in.Versions[i];
    for (;;) {
      if (p >= vs.size()) {
        vs.push_back(NewFileVersion(e.Device, e.Version, true, e.Deleted));
        p = vs.size();
        break;
      }
      protocol::Ordering o = protocol::Compare(vs[p].Version, e.Version);
      if (o == protocol::OrderEqual) {
        vs[p].InvalidDevices.push_back(e.Device);
        break;
      }
      if (o == protocol::OrderLesser) {
        // The entry at p is older, so the new version goes in front of it. With versions 3 and 1
        // in the list, an invalid 2 passes 3 and lands before 1. p then stays on the inserted
        // entry, where the next device at version 2 compares equal.
        InsertAt(out, p, NewFileVersion(e.Device, e.Version, true, e.Deleted));
        break;
      }
      p++;
    }
  }
  return out;
}

// Decides whether the local device needs the global version. Local {A:1} against global {A:2}
// gives true, and an equal or newer local version gives false. Concurrent versions give true,
// since neither is greater or equal. local_version is not looked at when have_local is false.
bool NeedDeprecated(const protocol::Vector& global_version, bool global_invalid, bool global_deleted,
                    bool have_local, const protocol::Vector& local_version) {
  if (global_invalid) return false;
  // A deletion of a file this device does not have leaves nothing to do.
  if (global_deleted && !have_local) return false;
  if (!have_local) return true;
  return !protocol::GreaterEqual(local_version, global_version);
}

namespace {

base::Result<VersionListDeprecated> GetGlobalVersionsByKeyBefore11(ReadOnlyTransaction& t, std::string_view key) {
  // A missing key comes back as the backend's own error, which callers test with IsNotFound to
  // tell "no list" from a real failure.
  auto bs = t.Raw().Get(key);
  if (!bs) return base::Fail(bs.error());
  VersionListDeprecated vl;
  if (auto st = vl.Unmarshal(*bs); !st) return base::Fail(st.error());
  return vl;
}

// The global record of a name in the deprecated layout; the not-found error
// when the name has no list or an empty one.
base::Result<AnyFile> GetGlobalBefore11(ReadOnlyTransaction& t, std::string_view folder, std::string_view name,
                                        bool trunc) {
  auto gk = t.keyer().GenerateGlobalVersionKey("", folder, name);
  if (!gk) return base::Fail(gk.error());
  auto vl = GetGlobalVersionsByKeyBefore11(t, gk->b);
  if (!vl) return base::Fail(vl.error());
  if (vl->Versions.empty()) return base::Fail(backend::ErrNotFound());
  // The front entry of the list is the global version, and its device tells under which key the
  // full record is stored.
  auto dk = t.keyer().GenerateDeviceFileKey("", folder, vl->Versions.front().Device, name);
  if (!dk) return base::Fail(dk.error());
  auto f = t.GetFileTrunc(dk->b, trunc);
  if (!f) return base::Fail(f.error());
  // A listed file whose record is missing is reported like a name without a list, so a walk can
  // skip it.
  if (!*f) return base::Fail(backend::ErrNotFound());
  return std::move(**f);
}

base::Status WithGlobalBefore11(ReadOnlyTransaction& t, std::string_view folder, bool trunc, const Iterator& fn) {
  // Calls fn with the global record of each name in the folder. When fn returns false the walk
  // ends with Ok, so a callback that stops because of an error has to keep that error itself, as
  // Failure does.
  auto prefix = FolderKeyPrefix(t.keyer(), KeyTypeGlobal, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = t.Raw().NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  std::string dk_buf;
  while ((*it)->Next()) {
    auto name = t.keyer().NameFromGlobalVersionKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    VersionListDeprecated vl;
    if (auto st = vl.Unmarshal((*it)->Value()); !st) return st;
    if (vl.Versions.empty()) continue;
    // dk_buf is moved into the keyer and taken back from the result, so one buffer serves the
    // whole walk. After the move it must not be read until it is assigned again.
    auto dk = t.keyer().GenerateDeviceFileKey(std::move(dk_buf), folder, vl.Versions.front().Device, *name);
    if (!dk) return base::Fail(dk.error());
    dk_buf = std::move(dk->b);
    auto f = t.GetFileTrunc(dk_buf, trunc);
    if (!f) return base::Fail(f.error());
    if (!*f) continue;
    if (!fn(**f)) return base::Ok();
  }
  return (*it)->Error();
}

base::Status WithNeedLocalBefore11(ReadOnlyTransaction& t, std::string_view folder, bool trunc, const Iterator& fn) {
  auto prefix = FolderKeyPrefix(t.keyer(), KeyTypeNeed, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = t.Raw().NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    // Need keys are laid out like global version keys, so the same function takes the name out of
    // both.
    auto name = t.keyer().NameFromGlobalVersionKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    auto g = GetGlobalBefore11(t, folder, *name, trunc);
    if (!g) {
      // A need key without a global record is passed over and stays in the store; other errors end
      // the walk.
      if (backend::IsNotFound(g.error())) continue;
      return base::Fail(g.error());
    }
    if (!fn(*g)) return base::Ok();
  }
  return (*it)->Error();
}

base::Status RewriteFiles(ReadWriteTransaction& t) {
  // Walks the device records of all folders at once, by type byte, and stores those that carry
  // their blocks inline again through PutFile.
  auto it = t.Raw().NewPrefixIterator(std::string(1, static_cast<char>(KeyTypeDevice)));
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    auto f = t.UnmarshalTrunc((*it)->Value(), false);
    if (!f) {
      // The iterator has just read the key, so not-found here concerns the record's content, not
      // the key. Such a record can't be completed and is deleted, while any other decoding error
      // ends the migration.
      if (!backend::IsNotFound(f.error())) return base::Fail(f.error());
      if (auto st = t.Delete(key); !st) return st;
      if (auto st = t.Checkpoint(); !st) return st;
      continue;
    }
    // A record without inline blocks has nothing to store anew, which also makes a second pass
    // skip it if its blocks were moved out by the first.
    if (f->AsFileInfo()->Blocks.empty()) continue;
    if (auto st = t.PutFile(key, std::move(*f->MutableFileInfo())); !st) return st;
    if (auto st = t.Checkpoint(); !st) return st;
  }
  return (*it)->Error();
}

base::Status RewriteGlobals(ReadWriteTransaction& t) {
  auto it = t.Raw().NewPrefixIterator(std::string(1, static_cast<char>(KeyTypeGlobal)));
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    VersionListDeprecated old;
    // The deprecated form is tried first. If that fails, the value may have been converted by an
    // earlier run that stopped before its version was stored, so the current form is tried before
    // the error of the first attempt is returned.
    if (auto st = old.Unmarshal((*it)->Value()); !st) {
      VersionList cur;
      if (cur.Unmarshal((*it)->Value())) continue;  // already in the current form
      return st;
    }
    // An empty list names no version, so its key goes instead of being converted into an empty
    // list.
    if (old.Versions.empty()) {
      if (auto st = t.Delete(key); !st) return st;
      if (auto st = t.Checkpoint(); !st) return st;
      continue;
    }
    if (auto st = t.Put(key, ConvertVersionList(old).Marshal()); !st) return st;
    if (auto st = t.Checkpoint(); !st) return st;
  }
  return (*it)->Error();
}

// Runs fn and keeps its first error, for callbacks that cannot return one.
struct Failure {
  std::optional<base::Error> err;
  // Returns whether to go on, so a callback can return it directly, and in "Keep(put) &&
  // Keep(checkpoint)" a failed put skips the checkpoint. A later error does not replace the first
  // one. The caller must look at err after the walk.
  bool Keep(const base::Status& st) {
    if (!st && !err) err = st.error();
    return st.has_value();
  }
};

}  // namespace

// ---- the run ----

base::Status SchemaUpdater::WriteVersions(int64_t version, int64_t migration, std::string_view min_version) {
  // The three numbers are separate writes, with the migration number last. If only the schema
  // version got stored, UpdateSchema lifts the older migration number to it with max.
  auto kv = NewMiscDataNamespace(db_);
  if (auto st = kv.PutInt64(kDBVersionKey, version); !st) return st;
  if (auto st = kv.PutString(kDBMinTalvorineVersionKey, min_version); !st) return st;
  return kv.PutInt64(kDBMigrationVersionKey, migration);
}

namespace {

// One row of the table. op receives the schema version found at the start of the run, not the one
// the row before has just written.
struct Migration {
  int64_t schema_version;
  int64_t migration_version;
  std::string_view min_version;
  base::Status (SchemaUpdater::*op)(int64_t);
};

// Rows must stay sorted by migration_version, because UpdateSchema runs them top to bottom. Schema
// version 14 has several rows, as a migration can repair data without changing the layout.
// Versions 4, 8 and 12 have no row of their own: a database at 4 goes on with row 5, one at 8 with
// row 9, one at 12 with row 13.
constexpr Migration kMigrations[] = {
    {1, 1, "v0.14.0", &SchemaUpdater::UpdateSchema0to1},
    {2, 2, "v0.14.46", &SchemaUpdater::UpdateSchema1to2},
    {3, 3, "v0.14.48", &SchemaUpdater::UpdateSchema2to3},
    {5, 5, "v0.14.49", &SchemaUpdater::UpdateSchemaTo5},
    {6, 6, "v0.14.50", &SchemaUpdater::UpdateSchema5to6},
    {7, 7, "v0.14.53", &SchemaUpdater::UpdateSchema6to7},
    {9, 9, "v1.4.0", &SchemaUpdater::UpdateSchemaTo9},
    {10, 10, "v1.6.0", &SchemaUpdater::UpdateSchemaTo10},
    {11, 11, "v1.6.0", &SchemaUpdater::UpdateSchemaTo11},
    {13, 13, "v1.7.0", &SchemaUpdater::UpdateSchemaTo13},
    {14, 14, "v1.9.0", &SchemaUpdater::UpdateSchemaTo14},
    {14, 16, "v1.9.0", &SchemaUpdater::CheckRepairMigration},
    {14, 17, "v1.9.0", &SchemaUpdater::Migration17},
    {14, 18, "v1.9.0", &SchemaUpdater::DropIndexIDsMigration},
};

}  // namespace

base::Status SchemaUpdater::UpdateSchema() {
  // Held for the whole run, compaction included. A step must therefore not call anything that
  // takes this lock itself.
  std::unique_lock gc(db_->gc_mut());
  auto kv = NewMiscDataNamespace(db_);
  auto version = kv.Int64(kDBVersionKey);
  if (!version) return base::Fail(version.error());
  int64_t prev_version = version->value;
  // A database from a newer schema is refused before anything is written to it.
  if (prev_version > kDBVersion) {
    auto min = kv.String(kDBMinTalvorineVersionKey);
    if (!min) return base::Fail(min.error());
    return base::Fail(DatabaseDowngradeError(min->found ? min->value : std::string()));
  }
  auto migration = kv.Int64(kDBMigrationVersionKey);
  if (!migration) return base::Fail(migration.error());
  // The migration number can't be behind the schema version: with schema 11 and a stored migration
  // number of 0 the run starts after migration 11.
  int64_t prev_migration = std::max(migration->value, prev_version);
  // A migration number beyond what the schema version can have had (a
  // damaged or hand-edited value) would skip that schema's migrations and
  // stamp an old layout current: the schema version decides.
  int64_t allowed = prev_version;
  // With schema 13 and a stored migration number of 18, the rows up to schema 13 allow 13 at most,
  // so 14 and later still run. With schema 14 and 17 stored, 18 is allowed, 17 stands, and only
  // the last row runs.
  for (const auto& m : kMigrations) {
    if (m.schema_version <= prev_version) allowed = std::max(allowed, m.migration_version);
  }
  prev_migration = std::min(prev_migration, allowed);
  if (prev_version == kDBVersion && prev_migration >= kDBMigrationVersion) return base::Ok();

  for (const auto& m : kMigrations) {
    if (m.migration_version <= prev_migration) continue;
    Log().Infof("Running database migration {}...", m.migration_version);
    // prev_version is not updated between rows. UpdateSchemaTo5 and UpdateSchemaTo13 depend on
    // that to tell what the database looked like before this run.
    if (auto st = (this->*m.op)(prev_version); !st) {
      return base::Fail(base::Error(fmt::format("failed to do migration {}: {}", m.migration_version,
                                                st.error().Text()),
                                    st.error()));
    }
    // Stored after each row, so a failure further down does not repeat the work done so far.
    if (auto st = WriteVersions(m.schema_version, m.migration_version, m.min_version); !st) {
      return base::Fail(base::Error(fmt::format("failed to write versions after migration {}: {}",
                                                m.migration_version, st.error().Text()),
                                    st.error()));
    }
  }
  if (auto st = WriteVersions(kDBVersion, kDBMigrationVersion, kDBMinTalvorineVersion); !st) {
    return base::Fail(base::Wrap("failed to write versions after migrations", st.error()));
  }
  Log().Infoln("Compacting database after migration...");
  // The versions are already stored here, so a failed compaction is returned as an error but
  // undoes no migration.
  return db_->Compact();
}

// ---- the migrations ----

base::Status SchemaUpdater::UpdateSchema0to1(int64_t) {
  // One pass over the device records does four jobs: it drops keys whose folder or device can't be
  // resolved, drops absolute names together with their entry in the global list, merges the two
  // old symlink types into one, and adds invalid files to the global lists.
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  auto it = tx.Raw().NewPrefixIterator(std::string(1, static_cast<char>(KeyTypeDevice)));
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    std::string key((*it)->Key());
    auto folder = keyer.FolderFromDeviceFileKey(key);
    auto device = keyer.DeviceFromDeviceFileKey(key);
    if (!folder || !device) {
      if (auto st = tx.Delete(key); !st) return st;
      if (auto st = tx.Checkpoint(); !st) return st;
      continue;
    }
    auto name_view = keyer.NameFromDeviceFileKey(key);
    if (!name_view) return base::Fail(name_view.error());
    std::string name(*name_view);

    if (HasPrefix(name, "/")) {
      // Absolute names were never valid.
      if (auto st = tx.Delete(key); !st) return st;
      auto gk = keyer.GenerateGlobalVersionKey("", *folder, name);
      if (!gk) return base::Fail(gk.error());
      auto vl = GetGlobalVersionsByKeyBefore11(tx, gk->b);
      if (!vl) {
        if (backend::IsNotFound(vl.error())) continue;
        return base::Fail(vl.error());
      }
      auto& vs = vl->Versions;
      // Only this device's entry is taken out. Other devices keep theirs until the walk reaches
      // their own record, and the list itself goes with its last entry.
      auto pos = std::find_if(vs.begin(), vs.end(), [&](const auto& v) { return v.Device == *device; });
      if (pos != vs.end()) vs.erase(pos);
      auto st = vs.empty() ? tx.Delete(gk->b) : tx.Put(gk->b, vl->Marshal());
      if (!st) return st;
      if (auto cs = tx.Checkpoint(); !cs) return cs;
      continue;
    }

    auto f = tx.UnmarshalTrunc((*it)->Value(), false);
    // A record that does not decode is left as it is and does not stop the migration.
    if (!f) continue;
    protocol::FileInfo& fi = *f->MutableFileInfo();
    if (fi.Type == protocol::FileInfoTypeSymlinkDirectory || fi.Type == protocol::FileInfoTypeSymlinkFile) {
      fi.Type = protocol::FileInfoTypeSymlink;
      if (auto st = tx.Put(key, fi.Marshal()); !st) return st;
    }
    if (protocol::IsInvalid(fi)) {
      auto gk = keyer.GenerateGlobalVersionKey("", *folder, name);
      if (!gk) return base::Fail(gk.error());
      VersionListDeprecated vl;
      auto got = GetGlobalVersionsByKeyBefore11(tx, gk->b);
      if (got) {
        vl = std::move(*got);
      } else if (!backend::IsNotFound(got.error())) {
        return base::Fail(got.error());
      }
      auto& vs = vl.Versions;
      // Binary search for the first invalid entry, which works because the valid ones come first.
      // For valid, valid, invalid it gives 2, so a file that is invalid here can't end up among
      // the valid entries.
      auto i = static_cast<size_t>(std::partition_point(vs.begin(), vs.end(), [](const auto& v) { return !v.Invalid; }) -
                                   vs.begin());
      for (; i < vs.size(); i++) {
        protocol::Ordering o = protocol::Compare(vs[i].Version, fi.Version);
        bool take = o == protocol::OrderEqual;
        if (!take) {
          // The old entry is wrapped in the current type because ShouldInsertBefore takes that
          // one. An equal version never gets here, as it already settles the place.
          auto before = ShouldInsertBefore(o, *folder, NewFileVersion(vs[i].Device, vs[i].Version, true, vs[i].Deleted),
                                           FileRef(fi), tx);
          if (!before) return base::Fail(before.error());
          take = *before;
        }
        if (take) {
          // Deleted is not set here; UpdateSchemaTo10 fills it in from the file records.
          FileVersionDeprecated nv;
          nv.Version = fi.Version;
          nv.Device = *device;
          nv.Invalid = true;
          vs.insert(vs.begin() + static_cast<long>(i), std::move(nv));
          if (auto st = tx.Put(gk->b, vl.Marshal()); !st) return st;
          break;
        }
      }
    }
    if (auto st = tx.Checkpoint(); !st) return st;
  }
  // Next also returns false on a read error. Without this check a pass that broke off halfway
  // would be committed as if it were complete.
  if (auto st = (*it)->Error(); !st) return st;
  (*it)->Release();
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchema1to2(int64_t) {
  // Builds the sequence index for the local files: each sequence key holds the device file key of
  // its record. Truncated records are enough, as only the name and the sequence number are used.
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  Failure fail;
  for (const auto& folder : db_->ListFolders()) {
    std::string sk_buf, dk_buf;
    auto st = tx.WithHave(folder, LocalID(), "", true, [&](const FileIntf& f) {
      auto sk = keyer.GenerateSequenceKey(std::move(sk_buf), folder, f.SequenceNo());
      if (!sk) return fail.Keep(base::Fail(sk.error()));
      sk_buf = std::move(sk->b);
      auto dk = keyer.GenerateDeviceFileKey(std::move(dk_buf), folder, LocalID(), f.FileName());
      if (!dk) return fail.Keep(base::Fail(dk.error()));
      dk_buf = std::move(dk->b);
      return fail.Keep(tx.Put(sk_buf, dk_buf)) && fail.Keep(tx.Checkpoint());
    });
    // Checked before st, since a walk stopped by the callback may itself report success.
    if (fail.err) return base::Fail(*fail.err);
    if (!st) return st;
  }
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchema2to3(int64_t) {
  // Builds the need list from scratch: for each global file the local record is looked up, and a
  // need key is written when NeedDeprecated says so. Keys are only added, so outdated ones have to
  // be removed beforehand, as UpdateSchemaTo5 does.
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  Failure fail;
  for (const auto& folder : db_->ListFolders()) {
    std::string buf;
    auto st = WithGlobalBefore11(tx, folder, true, [&](const FileIntf& g) {
      auto dk = keyer.GenerateDeviceFileKey(std::move(buf), folder, LocalID(), g.FileName());
      if (!dk) return fail.Keep(base::Fail(dk.error()));
      buf = std::move(dk->b);
      auto local = tx.GetFileTrunc(buf, true);
      if (!local) return fail.Keep(base::Fail(local.error()));
      static const protocol::Vector kEmpty;
      bool have = local->has_value();
      if (!NeedDeprecated(g.FileVersion(), g.IsInvalid(), g.IsDeleted(), have,
                          have ? (*local)->FileVersion() : kEmpty)) {
        return true;
      }
      // The local record has been used by now, so its key's buffer can be taken over for the need
      // key. The need key has an empty value; its presence is the whole message.
      auto nk = keyer.GenerateNeedFileKey(std::move(buf), folder, g.FileName());
      if (!nk) return fail.Keep(base::Fail(nk.error()));
      buf = std::move(nk->b);
      return fail.Keep(tx.Put(buf, "")) && fail.Keep(tx.Checkpoint());
    });
    if (fail.err) return base::Fail(*fail.err);
    if (!st) return st;
  }
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchemaTo5(int64_t prev) {
  // Only databases that started this run at 3 or 4 hold a need list to be rebuilt. One that
  // started at 1, say, has just had its list built by UpdateSchema2to3.
  if (prev != 3 && prev != 4) return base::Ok();
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  for (const auto& folder : db_->ListFolders()) {
    auto prefix = FolderKeyPrefix(db_->keyer(), KeyTypeNeed, folder);
    if (!prefix) return base::Fail(prefix.error());
    if (auto st = (*t)->DeleteKeyPrefix(*prefix); !st) return st;
  }
  // The removal is committed first because UpdateSchema2to3 works in a transaction of its own.
  if (auto st = (*t)->Commit(); !st) return st;
  return UpdateSchema2to3(prev);
}

base::Status SchemaUpdater::UpdateSchema5to6(int64_t) {
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  Failure fail;
  for (const auto& folder : db_->ListFolders()) {
    std::string buf;
    // Full records are asked for because the whole record is written back; a truncated one would
    // lose its blocks.
    auto st = tx.WithHave(folder, LocalID(), "", false, [&](const FileIntf& f) {
      if (!f.IsInvalid()) return true;
      // The callback gets a const record, so the change is made on a copy. The raw invalid mark
      // gives way to the ignored flag, which keeps the reason on the local side.
      protocol::FileInfo fi = *f.AsFileInfo();
      fi.RawInvalid = false;
      fi.LocalFlags = protocol::LocalFlagIgnored;
      auto dk = keyer.GenerateDeviceFileKey(std::move(buf), folder, LocalID(), fi.Name);
      if (!dk) return fail.Keep(base::Fail(dk.error()));
      buf = std::move(dk->b);
      return fail.Keep(tx.Put(buf, fi.Marshal())) && fail.Keep(tx.Checkpoint());
    });
    if (fail.err) return base::Fail(*fail.err);
    if (!st) return st;
  }
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchema6to7(int64_t) {
  // Prunes the need list: each need key is checked again, and those the local device does not need
  // are deleted.
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  Failure fail;
  for (const auto& folder : db_->ListFolders()) {
    std::string buf;
    auto st = WithNeedLocalBefore11(tx, folder, false, [&](const FileIntf& g) {
      std::string name(g.FileName());
      auto nk = keyer.GenerateNeedFileKey("", folder, name);
      if (!nk) return fail.Keep(base::Fail(nk.error()));
      auto gk = keyer.GenerateGlobalVersionKey(std::move(buf), folder, name);
      if (!gk) return fail.Keep(base::Fail(gk.error()));
      buf = std::move(gk->b);
      auto bs = tx.Raw().Get(buf);
      if (!bs) return fail.Keep(tx.Delete(nk->b)) && fail.Keep(tx.Checkpoint());
      VersionListDeprecated vl;
      if (!vl.Unmarshal(*bs)) return true;
      // The local version is taken from the global list, not from the file record as in
      // UpdateSchema2to3.
      const FileVersionDeprecated* local = Get(vl, LocalID());
      static const protocol::Vector kEmpty;
      if (!NeedDeprecated(g.FileVersion(), g.IsInvalid(), g.IsDeleted(), local != nullptr,
                          local ? local->Version : kEmpty)) {
        return fail.Keep(tx.Delete(nk->b)) && fail.Keep(tx.Checkpoint());
      }
      return true;
    });
    if (fail.err) return base::Fail(*fail.err);
    if (!st) return st;
    if (auto cs = tx.Checkpoint(); !cs) return cs;
  }
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchemaTo9(int64_t) {
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  if (auto st = RewriteFiles(**t); !st) return st;
  db_->RecordTime(kIndirectGCTimeKey);
  return (*t)->Commit();
}

base::Status SchemaUpdater::UpdateSchemaTo10(int64_t) {
  // Copies the deleted state of each device's record into its entry in the global list, so that it
  // can be read from the list without loading the record.
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  for (const auto& folder : db_->ListFolders()) {
    auto prefix = FolderKeyPrefix(keyer, KeyTypeGlobal, folder);
    if (!prefix) return base::Fail(prefix.error());
    auto it = tx.Raw().NewPrefixIterator(*prefix);
    if (!it) return base::Fail(it.error());
    std::string dk_buf;
    while ((*it)->Next()) {
      std::string key((*it)->Key());
      auto name = keyer.NameFromGlobalVersionKey(key);
      if (!name) return base::Fail(name.error());
      VersionListDeprecated vl;
      if (auto st = vl.Unmarshal((*it)->Value()); !st) return st;
      bool changed = false;
      for (auto& v : vl.Versions) {
        auto dk = keyer.GenerateDeviceFileKey(std::move(dk_buf), folder, v.Device, *name);
        if (!dk) return base::Fail(dk.error());
        dk_buf = std::move(dk->b);
        auto f = tx.GetFileTrunc(dk_buf, true);
        if (!f) return base::Fail(f.error());
        // Each listed device must have a record here. A missing one ends the migration, while the
        // walks over the deprecated lists above skip such names.
        if (!*f) return base::Fail(ErrEntryFromGlobalMissing());
        if ((*f)->IsDeleted()) {
          v.Deleted = true;
          changed = true;
        }
      }
      // Lists without a deleted file already say the right thing and are not written again.
      if (!changed) continue;
      if (auto st = tx.Put(key, vl.Marshal()); !st) return st;
      if (auto st = tx.Checkpoint(); !st) return st;
    }
    if (auto st = (*it)->Error(); !st) return st;
  }
  // The counts are recalculated at the next load.
  if (auto st = tx.DeleteKeyPrefix(std::string(1, static_cast<char>(KeyTypeFolderMeta))); !st) return st;
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchemaTo11(int64_t) {
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  ReadWriteTransaction& tx = **t;
  Keyer& keyer = db_->keyer();
  Failure fail;
  for (const auto& folder : db_->ListFolders()) {
    std::string buf;
    auto st = tx.WithHave(folder, LocalID(), "", true, [&](const FileIntf& f) {
      const FileInfoTruncated& tf = *f.AsTruncated();
      // The map is for regular, valid files with a block list. Directories, deletions, symlinks
      // and files without a blocks hash have nothing to enter.
      if (f.IsDirectory() || f.IsDeleted() || f.IsSymlink() || f.IsInvalid() || tf.BlocksHash.empty()) return true;
      // The name is part of the key, so two files with the same blocks hash get an entry each.
      auto key = keyer.GenerateBlockListMapKey(std::move(buf), folder, tf.BlocksHash, tf.Name);
      if (!key) return fail.Keep(base::Fail(key.error()));
      buf = std::move(key->b);
      return fail.Keep(tx.Put(buf, "")) && fail.Keep(tx.Checkpoint());
    });
    if (fail.err) return base::Fail(*fail.err);
    if (!st) return st;
  }
  return tx.Commit();
}

base::Status SchemaUpdater::UpdateSchemaTo13(int64_t prev) {
  auto t = db_->NewReadWriteTransaction();
  if (!t) return base::Fail(t.error());
  // Databases already at 12 skip the file rewrite and get just the global lists converted.
  if (prev < 12) {
    if (auto st = RewriteFiles(**t); !st) return st;
  }
  // After this the lists are in the current form, so later steps must not use the Before11
  // helpers.
  if (auto st = RewriteGlobals(**t); !st) return st;
  return (*t)->Commit();
}

base::Status SchemaUpdater::UpdateSchemaTo14(int64_t) {
  // Looks for local records that name a block list no longer stored and marks them for a new scan.
  // Each folder has its own transaction, because the commit hook belongs to that folder's metadata
  // tracker.
  Keyer& keyer = db_->keyer();
  for (const auto& folder : db_->ListFolders()) {
    // Counts written with a zero Created are recounted at the next load.
    MetadataTracker meta(keyer, db_->ev_logger(), db_->clock());
    auto t = db_->NewReadWriteTransaction({meta.CommitHook(folder)});
    if (!t) return base::Fail(t.error());
    ReadWriteTransaction& tx = **t;
    // The empty name leaves a key prefix that covers all local files of the folder.
    auto prefix = keyer.GenerateDeviceFileKey("", folder, LocalID(), "");
    if (!prefix) return base::Fail(prefix.error());
    auto it = tx.Raw().NewPrefixIterator(prefix->b);
    if (!it) return base::Fail(it.error());
    std::string gk_buf, keybuf;
    while ((*it)->Next()) {
      std::string key((*it)->Key());
      protocol::FileInfo fi;
      if (auto st = fi.Unmarshal((*it)->Value()); !st) return st;
      // A record with inline blocks or without a blocks hash does not depend on a stored block
      // list.
      if (!fi.Blocks.empty() || fi.BlocksHash.empty()) continue;
      BlockListKey bk = keyer.GenerateBlockListKey("", fi.BlocksHash);
      if (tx.Raw().Get(bk.b)) continue;
      // The block list is gone: the file must be scanned again.
      fi.RawInvalid = false;
      // The flag replaces the raw invalid mark, and blocks, hash and size are cleared with it, so
      // the record no longer points at the missing list.
      fi.LocalFlags = protocol::LocalFlagMustRescan;
      fi.Blocks.clear();
      fi.BlocksHash.clear();
      fi.Size = 0;
      // Not-found is accepted, since missing data is the very case being repaired here.
      if (auto st = tx.FillFileInfo(fi); !st && !backend::IsNotFound(st.error())) return st;
      if (auto st = tx.PutFile(key, fi); !st) return st;
      auto gk = keyer.GenerateGlobalVersionKey(std::move(gk_buf), folder, fi.Name);
      if (!gk) return base::Fail(gk.error());
      gk_buf = std::move(gk->b);
      // The global list and the counts in meta have to follow the changed record, so they are
      // updated in the same transaction as PutFile.
      if (auto st = tx.UpdateGlobal(gk_buf, keybuf, folder, LocalID(), fi, &meta); !st) return st;
      if (auto st = tx.Checkpoint(); !st) return st;
    }
    if (auto st = (*it)->Error(); !st) return st;
    (*it)->Release();
    // Folders finished before a later failure stay committed. A repeated run passes over their
    // repaired records, whose blocks hash is now empty.
    if (auto st = tx.Commit(); !st) return st;
  }
  return base::Ok();
}

base::Status SchemaUpdater::CheckRepairMigration(int64_t) {
  // The metadata returned is not used; the call is made for the check it does, and an error for
  // one folder ends the run. The GC lock it expects is the one UpdateSchema holds.
  for (const auto& folder : db_->ListFolders()) {
    if (auto m = db_->GetMetaAndCheckGCLocked(folder); !m) return base::Fail(m.error());
  }
  return base::Ok();
}

// Its rewrite of invalid records without local flags would store through
// UpdateLocalFiles, which takes the GC lock this run holds; the run never
// asks for it (it passes a schema version of at most 14), so it only has
// its row's versions written.
base::Status SchemaUpdater::Migration17(int64_t) { return base::Ok(); }

// If this fails, the stored migration number stays at 17, so the next run starts with this step
// again.
base::Status SchemaUpdater::DropIndexIDsMigration(int64_t) { return db_->DropIndexIDs(); }

}  // namespace talvorine::db
