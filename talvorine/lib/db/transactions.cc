/*
 * Reads and writes the file records of each device together with the entries derived from them:
 * one version list per folder and name, the local device's need keys, and the counts in a
 * MetadataTracker. PutFile moves long block lists and version vectors into entries keyed by their
 * hash, and UnmarshalTrunc puts them back on reading. UpdateGlobal and RemoveFromGlobal edit a
 * version list, then compare the old and new global with the devices' versions to correct needs
 * and counts. Neither of them stores or deletes the device's own file record; that is left to the
 * caller. Walks hand files to a callback and stop when it returns false.
 */
#include "talvorine/lib/db/transactions.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "lib/base/quote.h"
#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/db/log.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db {

const base::Error& ErrNoVersions() {
  static const base::Error e("no versions in global list");
  return e;
}

const base::Error& ErrNoDevices() {
  static const base::Error e("no devices in global file version");
  return e;
}

// Arises when a version list names a device whose record GetFileTrunc reports as absent. That
// includes a record whose separately stored version, or block list on a full read, is gone.
const base::Error& ErrEntryFromGlobalMissing() {
  static const base::Error e("device present in global list but missing as device/fileinfo entry");
  return e;
}

base::Error BlocksIndirectionError(const base::Error& inner) {
  // The inner error is kept as the cause, and GetFileTrunc still tests the wrapped error with
  // IsNotFound.
  return base::Error::WithDetail("filling Blocks: " + inner.Text(), BlocksIndirectionDetail{}, inner);
}

void AnyFile::SetName(std::string name) {
  // Both record types have a Name, so one lambda serves either. Exactly one alternative is
  // visited, so name is moved only once.
  std::visit([&](auto& f) { f.Name = std::move(name); }, v_);
}

bool Need(const FileVersion& g, bool have, const protocol::Vector& v) {
  // An invalid or versionless global is never needed.
  if (IsInvalid(g) || protocol::IsEmpty(g.Version)) return false;
  // A device that has nothing needs whatever is not deleted; v plays no part then.
  if (!have) return !g.Deleted;
  // A device that has the file needs the global unless its own version is equal or newer: with the
  // global at {1:3}, {1:2} needs it and {1:3} does not. A deleted global counts here too, as the
  // device still has to carry out the deletion.
  return !protocol::GreaterEqual(v, g.Version);
}

// Gives the prefix of all keys of one type in one folder. It builds a global version key with an
// empty name, cuts it before the name and swaps the type byte, so it fits only key types whose
// folder part follows the type byte in the same form.
base::Result<std::string> FolderKeyPrefix(Keyer& keyer, KeyType type, std::string_view folder) {
  auto gk = keyer.GenerateGlobalVersionKey("", folder, "");
  if (!gk) return base::Fail(gk.error());
  std::string p(gk->WithoutName());
  p[0] = static_cast<char>(type);
  return p;
}

namespace {

std::string_view LocalID() { return protocol::LocalViewDeviceID().View(); }
std::string_view GlobalID() { return protocol::GlobalViewDeviceID().View(); }

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// U (the prefix without a trailing slash) and P (with one).
std::pair<std::string, std::string> SplitPrefix(std::string_view prefix) {
  // Both "dir" and "dir/" give {"dir", "dir/"}; one trailing slash is removed at most. An empty
  // prefix gives {"", "/"}, so the walks replace the second part with an empty view in that case.
  std::string u(prefix);
  if (!u.empty() && u.back() == '/') u.pop_back();
  return {u, u + "/"};
}

std::string DeviceText(std::string_view device) {
  // Serves a debug line, so an ID of the wrong length becomes empty text and not an error.
  auto id = DeviceIDFromStored(device);
  return id ? id->String() : std::string();
}

}  // namespace

// ---- read-only ----

ReadOnlyTransaction::ReadOnlyTransaction(backend::ReadTransactionPtr t, Keyer& keyer, events::LoggerPtr ev_logger)
    : t_(std::move(t)), keyer_(keyer), ev_logger_(std::move(ev_logger)) {}

ReadOnlyTransaction::~ReadOnlyTransaction() {
  // Close leaves t_ set, so a closed transaction reaches Release again here; a ReadTransaction has
  // to accept the second call.
  if (t_) t_->Release();
}

void ReadOnlyTransaction::Close() { t_->Release(); }

base::Result<std::optional<protocol::FileInfo>> ReadOnlyTransaction::GetFile(std::string_view folder,
                                                                            std::string_view device,
                                                                            std::string_view name) {
  auto key = keyer_.GenerateDeviceFileKey("", folder, device, name);
  if (!key) return base::Fail(key.error());
  return GetFileByKey(key->b);
}

base::Result<std::optional<protocol::FileInfo>> ReadOnlyTransaction::GetFileByKey(std::string_view key) {
  auto f = GetFileTrunc(key, false);
  if (!f) return base::Fail(f.error());
  if (!*f) return std::optional<protocol::FileInfo>();
  // With trunc false the AnyFile was built from a full FileInfo, so MutableFileInfo can be
  // dereferenced unchecked.
  return std::optional<protocol::FileInfo>(std::move(*(*f)->MutableFileInfo()));
}

// Absence is an empty optional and not an error. Key must name a device file record, since the
// value is decoded as one.
base::Result<std::optional<AnyFile>> ReadOnlyTransaction::GetFileTrunc(std::string_view key, bool trunc) {
  base::Result<std::string> fetched;
  // Points at whichever result is in use, the fresh one or the remembered one, so the stored bytes
  // are not copied. The memo holds raw bytes, so a truncated and a full read of the same key can
  // share it.
  const base::Result<std::string>* bs = &fetched;
  if (memo_ != nullptr && memo_->filled && memo_->key == key) {
    bs = &memo_->value;
  } else {
    fetched = t_->Get(key);
    // A not-found answer is remembered like a value. Other errors are not, so the next call asks
    // the store again.
    if (memo_ != nullptr && (fetched || backend::IsNotFound(fetched.error()))) {
      memo_->key.assign(key);
      memo_->value = std::move(fetched);
      memo_->filled = true;
      bs = &memo_->value;
    }
  }
  if (!*bs) {
    if (backend::IsNotFound(bs->error())) return std::optional<AnyFile>();
    return base::Fail(bs->error());
  }
  auto f = UnmarshalTrunc(**bs, trunc);
  if (!f) {
    // A missing block list or version entry: the record counts as absent.
    if (backend::IsNotFound(f.error())) return std::optional<AnyFile>();
    return base::Fail(f.error());
  }
  return std::optional<AnyFile>(std::move(*f));
}

// Decodes a record and then looks up the parts stored elsewhere, so it can fail with not-found
// although bs was read well. GetFileTrunc takes that as an absent record, WithHave skips it, and
// WithAllFolderTruncated returns it as an error. The truncated form never loads the block list,
// which makes it the cheaper read.
base::Result<AnyFile> ReadOnlyTransaction::UnmarshalTrunc(std::string_view bs, bool trunc) {
  if (trunc) {
    FileInfoTruncated tf;
    if (auto st = tf.Unmarshal(bs); !st) return base::Fail(st.error());
    if (auto st = FillTruncated(tf); !st) return base::Fail(st.error());
    return AnyFile(std::move(tf));
  }
  protocol::FileInfo fi;
  if (auto st = fi.Unmarshal(bs); !st) return base::Fail(st.error());
  if (auto st = FillFileInfo(fi); !st) return base::Fail(st.error());
  return AnyFile(std::move(fi));
}

namespace {

base::Status FillVersion(backend::ReadTransaction& t, Keyer& keyer, const std::string& hash,
                         protocol::Vector& version) {
  // No hash means that the vector is inside the record itself.
  if (hash.empty()) return base::Ok();
  auto key = keyer.GenerateVersionKey("", hash);
  auto bs = t.Get(key.b);
  if (!bs) return base::Fail(base::Error("filling Version: " + bs.error().Text(), bs.error()));
  // Decodes into a fresh vector because Unmarshal adds counters to those already there; it also
  // leaves version untouched when decoding fails.
  protocol::Vector v;
  if (auto st = v.Unmarshal(*bs); !st) return base::Fail(base::Error("filling Version: " + st.error().Text(), st.error()));
  version = std::move(v);
  return base::Ok();
}

}  // namespace

base::Status ReadOnlyTransaction::FillFileInfo(protocol::FileInfo& fi) {
  // A digest without blocks marks a list that PutFile stored apart. A record with inline blocks
  // needs no lookup, and one with neither has no content to fill.
  if (fi.Blocks.empty() && !fi.BlocksHash.empty()) {
    auto key = keyer_.GenerateBlockListKey("", fi.BlocksHash);
    auto bs = t_->Get(key.b);
    if (!bs) return base::Fail(BlocksIndirectionError(bs.error()));
    BlockList bl;
    if (auto st = bl.Unmarshal(*bs); !st) return base::Fail(BlocksIndirectionError(st.error()));
    fi.Blocks = std::move(bl.Blocks);
  }
  return FillVersion(*t_, keyer_, fi.VersionHash, fi.Version);
}

base::Status ReadOnlyTransaction::FillTruncated(FileInfoTruncated& fi) {
  return FillVersion(*t_, keyer_, fi.VersionHash, fi.Version);
}

base::Result<VersionList> ReadOnlyTransaction::GetGlobalVersions(std::string& keybuf, std::string_view folder,
                                                                 std::string_view name) {
  // The buffer is moved into the keyer and taken back to save an allocation, and afterwards holds
  // the new key. Folder and name must therefore not point into keybuf, and an earlier key in it is
  // lost.
  auto gk = keyer_.GenerateGlobalVersionKey(std::move(keybuf), folder, name);
  if (!gk) return base::Fail(gk.error());
  keybuf = std::move(gk->b);
  return GetGlobalVersionsByKey(keybuf);
}

base::Result<VersionList> ReadOnlyTransaction::GetGlobalVersionsByKey(std::string_view key) {
  auto bs = t_->Get(key);
  if (!bs) return base::Fail(bs.error());
  VersionList vl;
  if (auto st = vl.Unmarshal(*bs); !st) return base::Fail(st.error());
  return vl;
}

base::Result<std::optional<AnyFile>> ReadOnlyTransaction::GetGlobal(std::string& keybuf, std::string_view folder,
                                                                    std::string_view name, bool trunc) {
  auto vl = GetGlobalVersions(keybuf, folder, name);
  if (!vl) {
    // Only a missing list means that there is no such file. Once a list exists, an empty list, an
    // entry without a device or a missing record is an error.
    if (backend::IsNotFound(vl.error())) return std::optional<AnyFile>();
    return base::Fail(vl.error());
  }
  auto g = GetGlobalFromVersionList(keybuf, folder, name, trunc, *vl);
  if (!g) return base::Fail(g.error());
  return std::optional<AnyFile>(std::move(g->file));
}

base::Result<GlobalRecord> ReadOnlyTransaction::GetGlobalFromVersionList(std::string& keybuf,
                                                                         std::string_view folder,
                                                                         std::string_view name, bool trunc,
                                                                         const VersionList& vl) {
  // The db:: is needed: without it the name would find the member GetGlobal and not the free
  // function.
  const FileVersion* fv = db::GetGlobal(vl);
  if (fv == nullptr) return base::Fail(ErrNoVersions());
  auto f = GetGlobalFromFileVersion(keybuf, folder, name, trunc, *fv);
  if (!f) return base::Fail(f.error());
  return GlobalRecord{std::move(*f), *fv};
}

base::Result<AnyFile> ReadOnlyTransaction::GetGlobalFromFileVersion(std::string& keybuf, std::string_view folder,
                                                                    std::string_view name, bool trunc,
                                                                    const FileVersion& fv) {
  // One device's record stands for the whole entry, and a truncated or full read goes through the
  // same lookup as any other record.
  auto dev = FirstDevice(fv);
  if (!dev) return base::Fail(ErrNoDevices());
  auto key = keyer_.GenerateDeviceFileKey(std::move(keybuf), folder, *dev, name);
  if (!key) return base::Fail(key.error());
  keybuf = std::move(key->b);
  auto f = GetFileTrunc(keybuf, trunc);
  if (!f) return base::Fail(f.error());
  if (!*f) return base::Fail(ErrEntryFromGlobalMissing());
  return std::move(**f);
}

base::Result<std::vector<protocol::DeviceID>> ReadOnlyTransaction::Availability(std::string_view folder,
                                                                               std::string_view name) {
  std::string keybuf;
  auto vl = GetGlobalVersions(keybuf, folder, name);
  if (!vl) {
    if (backend::IsNotFound(vl.error())) return std::vector<protocol::DeviceID>();
    return base::Fail(vl.error());
  }
  std::vector<protocol::DeviceID> out;
  const FileVersion* fv = db::GetGlobal(*vl);
  if (fv == nullptr) return out;
  // Only Devices is listed. Devices that hold the version as invalid are left out, so the result
  // can be empty although a global exists. A stored ID of the wrong length fails the whole call.
  for (const auto& d : fv->Devices) {
    auto id = DeviceIDFromStored(d);
    if (!id) return base::Fail(id.error());
    out.push_back(*id);
  }
  return out;
}

base::Status ReadOnlyTransaction::WithHave(std::string_view folder, std::string_view device,
                                           std::string_view prefix, bool trunc, const Iterator& fn) {
  auto [unslashed, slashed] = SplitPrefix(prefix);
  std::string_view p = prefix.empty() ? std::string_view() : std::string_view(slashed);
  if (!prefix.empty()) {
    // The item named by the prefix is looked up on its own because it does not begin with the
    // slashed form. Prefix "a" gives "a" and "a/b" but not "ab", and "a-b", which sorts between
    // the first two, is passed over as well.
    auto key = keyer_.GenerateDeviceFileKey("", folder, device, unslashed);
    if (!key) return base::Fail(key.error());
    auto f = GetFileTrunc(key->b, trunc);
    if (!f) return base::Fail(f.error());
    // A callback that stops here also prevents the walk below.
    if (*f && !fn(**f)) return base::Ok();
  }
  auto key = keyer_.GenerateDeviceFileKey("", folder, device, p);
  if (!key) return base::Fail(key.error());
  auto it = t_->NewPrefixIterator(key->b);
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    auto name = keyer_.NameFromDeviceFileKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    if (!prefix.empty() && !HasPrefix(*name, p)) break;
    auto f = UnmarshalTrunc((*it)->Value(), trunc);
    if (!f) {
      // A record that cannot be decoded or filled is skipped with a debug line; the global walks
      // return an error in that case.
      if (Log().DebugEnabled()) Log().Debugln("unmarshal error:", f.error().Text());
      continue;
    }
    if (!fn(*f)) break;
  }
  return (*it)->Error();
}

base::Status ReadOnlyTransaction::WithHaveSequence(std::string_view folder, int64_t start_seq, const Iterator& fn) {
  // The range ends at the largest int64, so it covers the folder's sequence numbers from start_seq
  // on without knowing the current highest one.
  auto first = keyer_.GenerateSequenceKey("", folder, start_seq);
  if (!first) return base::Fail(first.error());
  auto last = keyer_.GenerateSequenceKey("", folder, std::numeric_limits<int64_t>::max());
  if (!last) return base::Fail(last.error());
  auto it = t_->NewRangeIterator(first->b, last->b);
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    // The value of a sequence entry is the key of a file record, so the file is read through it,
    // in full and not truncated.
    auto f = GetFileByKey((*it)->Value());
    if (!f) return base::Fail(f.error());
    auto seq = keyer_.SequenceFromSequenceKey((*it)->Key());
    if (!*f) {
      if (Log().DebugEnabled()) Log().Debugln("missing file for sequence number", seq ? *seq : 0);
      continue;
    }
    // A record whose own number differs from the index is only logged; the callback still gets it.
    if (Log().DebugEnabled() && seq && (*f)->Sequence != *seq) {
      Log().Debugf("Sequence index corruption (folder {}, file {}): sequence {} != expected {}", folder, (*f)->Name,
                   (*f)->Sequence, *seq);
    }
    if (!fn(FileRef(**f))) break;
  }
  return (*it)->Error();
}

base::Status ReadOnlyTransaction::WithGlobal(std::string_view folder, std::string_view prefix, bool trunc,
                                             const Iterator& fn) {
  auto [unslashed, slashed] = SplitPrefix(prefix);
  std::string_view p = prefix.empty() ? std::string_view() : std::string_view(slashed);
  std::string keybuf;
  if (!prefix.empty()) {
    // The same split as in WithHave: first the item named by the prefix, then what lies below it.
    // GetGlobal returns nothing for an unknown name, so a prefix that exists only as a parent of
    // files is no error.
    auto g = GetGlobal(keybuf, folder, unslashed, trunc);
    if (!g) return base::Fail(g.error());
    if (*g && !fn(**g)) return base::Ok();
  }
  auto gk = keyer_.GenerateGlobalVersionKey("", folder, p);
  if (!gk) return base::Fail(gk.error());
  auto it = t_->NewPrefixIterator(gk->b);
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    auto name = keyer_.NameFromGlobalVersionKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    if (!prefix.empty() && !HasPrefix(*name, p)) break;
    VersionList vl;
    if (auto st = vl.Unmarshal((*it)->Value()); !st) return base::Fail(st.error());
    std::string n(*name);
    // The list is decoded from the iterator's value, which saves a second lookup; only the file
    // record has to be fetched.
    auto g = GetGlobalFromVersionList(keybuf, folder, n, trunc, vl);
    if (!g) return base::Fail(g.error());
    if (!fn(g->file)) break;
  }
  return (*it)->Error();
}

base::Status ReadOnlyTransaction::WithNeed(std::string_view folder, std::string_view device, bool trunc,
                                           const Iterator& fn) {
  // Need keys are stored for the local device alone, by UpdateLocalNeed. For another device the
  // need is worked out by comparing its version with every global of the folder, which costs a
  // walk over all names.
  if (device == LocalID()) return WithNeedLocal(folder, trunc, fn);
  return WithNeedIteratingGlobal(folder, device, trunc, fn);
}

base::Status ReadOnlyTransaction::WithNeedLocal(std::string_view folder, bool trunc, const Iterator& fn) {
  auto prefix = FolderKeyPrefix(keyer_, KeyTypeNeed, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = t_->NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  std::string keybuf;
  while ((*it)->Next()) {
    // Need keys share the global-version keys' layout after the type byte.
    auto name = keyer_.NameFromGlobalVersionKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    std::string n(*name);
    // A need key carries only the name, so the file to deliver is whatever the global is now.
    auto g = GetGlobal(keybuf, folder, n, trunc);
    if (!g) return base::Fail(g.error());
    // A need key whose version list is gone is passed over.
    if (!*g) continue;
    if (!fn(**g)) break;
  }
  return (*it)->Error();
}

base::Status ReadOnlyTransaction::WithNeedIteratingGlobal(std::string_view folder, std::string_view device,
                                                          bool trunc, const Iterator& fn) {
  if (device.size() != protocol::DeviceID::kLen) return base::Fail(ErrDeviceIDLength());
  auto prefix = FolderKeyPrefix(keyer_, KeyTypeGlobal, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = t_->NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  std::string keybuf;
  while ((*it)->Next()) {
    VersionList vl;
    if (auto st = vl.Unmarshal((*it)->Value()); !st) return base::Fail(st.error());
    const FileVersion* g = db::GetGlobal(vl);
    if (g == nullptr) return base::Fail(ErrNoVersions());
    DevicePosition pos = FindDevice(vl, device);
    // Points into vl, so it is good only for this round of the loop. The decision rests on whether
    // an entry was found and on its version; pos.invalid reaches just the debug line.
    const FileVersion* have = pos.found ? &vl.RawVersions[static_cast<size_t>(pos.entry)] : nullptr;
    static const protocol::Vector kEmpty;
    if (!Need(*g, have != nullptr, have ? have->Version : kEmpty)) continue;
    // The name is decoded after the Need test, so names the device does not need cost neither that
    // nor a record lookup.
    auto name = keyer_.NameFromGlobalVersionKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    std::string n(*name);
    auto gf = GetGlobalFromFileVersion(keybuf, folder, n, trunc, *g);
    if (!gf) return base::Fail(gf.error());
    if (Log().DebugEnabled()) {
      if (auto first = FirstDevice(*g)) {
        Log().Debugf(
            "need folder={} device={} name={} have={} invalid={} haveV={} haveDeleted={} globalV={} globalDeleted={} "
            "globalDev={}",
            base::Quote(folder), DeviceText(device), base::Quote(n), have != nullptr, pos.invalid,
            have ? protocol::String(have->Version) : std::string("{}"), have ? have->Deleted : false,
            protocol::String(gf->FileVersion()), g->Deleted, DeviceText(*first));
      }
    }
    if (!fn(*gf)) break;
  }
  return (*it)->Error();
}

base::Status ReadOnlyTransaction::WithBlocksHash(std::string_view folder, std::string_view hash,
                                                 const Iterator& fn) {
  // The empty name at the end makes this a prefix that matches every name stored under the hash in
  // this folder.
  auto key = keyer_.GenerateBlockListMapKey("", folder, hash, "");
  if (!key) return base::Fail(key.error());
  auto it = t_->NewPrefixIterator(key->b);
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    auto name = keyer_.NameFromBlockListMapKey((*it)->Key());
    if (!name) return base::Fail(name.error());
    // The map yields names only, so each file is read from the local device's records. The lookup
    // uses the normalized name, while the callback gets the native one set below.
    auto f = GetFile(folder, LocalID(), osutil::NormalizedFilename(*name));
    if (!f) return base::Fail(f.error());
    if (!*f) continue;
    protocol::FileInfo& fi = **f;
    fi.Name = osutil::NativeFilename(fi.Name);
    // The entry was found by name, and the record under that name may hold other content. Handing
    // it on would claim that the file has blocks which it lacks, so it is logged and skipped.
    if (fi.BlocksHash != hash) {
      Log().Warnf("Mismatching block map list hashes: got {:02x} expected {:02x}", fmt::join(fi.BlocksHash, ""),
                  fmt::join(hash, ""));
      continue;
    }
    // Past this point a file is present, valid and regular; the callback can rely on that.
    if (protocol::IsDeleted(fi) || protocol::IsInvalid(fi) || protocol::IsDirectory(fi) || protocol::IsSymlink(fi)) {
      auto text = protocol::String(fi);
      Log().Warnf("Found something of unexpected type in block list map: {}", text ? *text : fi.Name);
      continue;
    }
    if (!fn(FileRef(fi))) break;
  }
  return (*it)->Error();
}

// ---- read-write ----

ReadWriteTransaction::ReadWriteTransaction(backend::WriteTransactionPtr t, Keyer& keyer,
                                           events::LoggerPtr ev_logger)
    : ReadOnlyTransaction(nullptr, keyer, std::move(ev_logger)), wt_(t.get()) {
  // The base starts with a null pointer and receives t only here. Bases are initialised before
  // members, so moving t into the base would leave wt_ null. After this t_ owns the transaction,
  // and wt_ is a borrowed pointer to the same object with the writing methods.
  t_ = std::move(t);
}

void ReadWriteTransaction::Close() { wt_->Release(); }

base::Status ReadWriteTransaction::Commit() { return wt_->Commit(); }

base::Status ReadWriteTransaction::PutFile(std::string_view key, const protocol::FileInfo& fi) {
  // A record that is stored as it is (short lists, its block digest in
  // place) is written without a copy.
  if (fi.Blocks.size() <= kBlocksIndirectionCutoff && fi.Version.Counters.size() <= kVersionIndirectionCutoff &&
      fi.VersionHash.empty()) {
    // Without blocks the digest has to be empty; with blocks it has to be 32 bytes long and equal
    // to the one computed below. The length is tested first because memcmp reads that many bytes.
    // A record with no blocks but a leftover digest therefore takes the copying path, which clears
    // it.
    bool digest_ok = fi.Blocks.empty() ? fi.BlocksHash.empty() : fi.BlocksHash.size() == 32;
    if (digest_ok && !fi.Blocks.empty()) {
      auto h = protocol::BlocksHash(fi.Blocks);
      digest_ok = std::memcmp(h.data(), fi.BlocksHash.data(), h.size()) == 0;
    }
    if (digest_ok) return wt_->Put(key, fi.Marshal());
  }
  // The explicit copy selects the overload below, which changes the record it is given; the
  // caller's record stays as it was.
  return PutFile(key, protocol::FileInfo(fi));
}

base::Status ReadWriteTransaction::PutFile(std::string_view key, protocol::FileInfo&& fi) {
  // The digest is always derived from Blocks and not taken from the caller. A record whose block
  // list lives elsewhere has to be filled before it comes here: with Blocks empty its digest is
  // cleared and the link to the list is lost.
  if (!fi.Blocks.empty()) {
    auto h = protocol::BlocksHash(fi.Blocks);
    fi.BlocksHash.assign(reinterpret_cast<const char*>(h.data()), h.size());
  } else {
    fi.BlocksHash.clear();
  }
  std::string buf;
  if (fi.Blocks.size() > kBlocksIndirectionCutoff) {
    BlockListKey bk = keyer_.GenerateBlockListKey(std::move(buf), fi.BlocksHash);
    // The key is the hash of the content, so files with equal blocks share one entry, and a list
    // found there need not be written again. Only not-found leads to a write; another read error
    // ends the call before the record is stored.
    auto have = wt_->Get(bk.b);
    if (!have) {
      if (!backend::IsNotFound(have.error())) return base::Fail(have.error());
      BlockList bl;
      bl.Blocks = std::move(fi.Blocks);
      if (auto st = wt_->Put(bk.b, bl.Marshal()); !st) return st;
    }
    // Needed in both cases: when the list was already stored, Blocks is still full, and the record
    // would be written with it inline.
    fi.Blocks.clear();
    buf = std::move(bk.b);
  }
  // A vector of exactly the cutoff length stays inline. The hash must be taken before the vector
  // is emptied below, since it is the only link from the record to the stored vector.
  if (fi.Version.Counters.size() > kVersionIndirectionCutoff) {
    auto h = protocol::VectorHash(fi.Version);
    fi.VersionHash.assign(reinterpret_cast<const char*>(h.data()), h.size());
    VersionKey vk = keyer_.GenerateVersionKey(std::move(buf), fi.VersionHash);
    auto have = wt_->Get(vk.b);
    if (!have) {
      if (!backend::IsNotFound(have.error())) return base::Fail(have.error());
      if (auto st = wt_->Put(vk.b, fi.Version.Marshal()); !st) return st;
    }
    fi.Version = protocol::Vector();
  } else {
    // A hash left from an earlier read would make FillVersion replace the inline vector with the
    // older stored one.
    fi.VersionHash.clear();
  }
  return wt_->Put(key, fi.Marshal());
}

base::Status ReadWriteTransaction::DeleteKeyPrefixMatching(std::string_view prefix,
                                                           const std::function<bool(std::string_view)>& pred,
                                                           bool checkpoint) {
  auto it = t_->NewPrefixIterator(prefix);
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    // Keys the predicate refuses stay. An error ends the sweep at once, with the earlier deletes
    // already handed to the transaction.
    if (!pred((*it)->Key())) continue;
    if (auto st = wt_->Delete((*it)->Key()); !st) return st;
    if (checkpoint) {
      if (auto st = wt_->Checkpoint(); !st) return st;
    }
  }
  return (*it)->Error();
}

base::Status ReadWriteTransaction::DeleteKeyPrefix(std::string_view prefix) {
  return DeleteKeyPrefixMatching(prefix, [](std::string_view) { return true; });
}

base::Result<AnyFile> ReadWriteTransaction::UpdateGlobalGetGlobal(std::string& keybuf, std::string_view folder,
                                                                  std::string_view name, const protocol::FileInfo& f,
                                                                  const FileVersion& global) {
  // The new record stands for the global only when it is as valid as the
  // global entry: an invalid record that joined a valid entry of the same
  // version counts for nothing, and the global counts would lose the name.
  if (protocol::Equal(global.Version, f.Version) && protocol::IsInvalid(f) == IsInvalid(global)) return AnyFile(f);
  return GetGlobalFromFileVersion(keybuf, folder, name, true, global);
}

base::Status ReadWriteTransaction::UpdateLocalNeed(std::string& keybuf, std::string_view folder,
                                                   std::string_view name, bool add) {
  auto nk = keyer_.GenerateNeedFileKey(std::move(keybuf), folder, name);
  if (!nk) return base::Fail(nk.error());
  keybuf = std::move(nk->b);
  if (add) {
    if (Log().DebugEnabled()) Log().Debugf("local need insert; folder={}, name={}", base::Quote(folder), base::Quote(name));
    // The key alone says that the file is needed, so the value is empty. It holds no version or
    // size and need not change when one needed global replaces another.
    return wt_->Put(keybuf, "");
  }
  if (Log().DebugEnabled()) Log().Debugf("local need delete; folder={}, name={}", base::Quote(folder), base::Quote(name));
  return wt_->Delete(keybuf);
}

// Enters a device's new record f into the version list of its name and brings needs and counts
// into line. Key gk must belong to the same folder and name as f. With meta null only the list and
// the local need keys are kept up to date. An error can come after some writes and count changes,
// so the caller must not commit after one.
base::Status ReadWriteTransaction::UpdateGlobal(std::string_view gk, std::string& keybuf, std::string_view folder,
                                                std::string_view device, const protocol::FileInfo& f,
                                                MetadataTracker* meta) {
  auto devid = DeviceIDFromStored(device);
  if (!devid) return base::Fail(devid.error());
  const std::string& name = f.Name;
  // The conflict check and the old and new global mostly read the same
  // device's record of the name.
  RecordMemo memo;
  // The memo does not see writes, so no file record may be written while this scope lasts. The
  // code below writes only the version list and need keys.
  MemoScope memo_scope(*this, memo);
  if (Log().DebugEnabled()) Log().Debugf("update global; folder={} device={} file={} version={} invalid={}", base::Quote(folder),
               devid->String(), base::Quote(name), protocol::String(f.Version), protocol::IsInvalid(f));

  VersionList vl;
  // A name without a list starts from an empty one.
  auto got = GetGlobalVersionsByKey(gk);
  if (got) {
    vl = std::move(*got);
  } else if (!backend::IsNotFound(got.error())) {
    return base::Fail(got.error());
  }
  auto r = Update(vl, folder, device, FileRef(f), *this);
  if (!r) return base::Fail(r.error());
  if (Log().DebugEnabled()) Log().Debugf("new global for {} after update: {}", base::Quote(name), String(vl));
  // Stored even when the global stays the same, because the device's place in the list can change
  // without it.
  if (auto st = wt_->Put(gk, vl.Marshal()); !st) return st;

  static const protocol::Vector kEmpty;
  std::optional<AnyFile> old_global, global;
  // The old and new global are read at most once each, and only when a need or a count calls for
  // them. An update that changes neither costs no record lookup here.
  auto need_old_global = [&]() -> base::Status {
    if (old_global) return base::Ok();
    auto g = GetGlobalFromFileVersion(keybuf, folder, name, true, r->old_global);
    if (!g) return base::Fail(g.error());
    old_global = std::move(*g);
    return base::Ok();
  };
  auto need_global = [&]() -> base::Status {
    if (global) return base::Ok();
    auto g = UpdateGlobalGetGlobal(keybuf, folder, name, f, r->global);
    if (!g) return base::Fail(g.error());
    global = std::move(*g);
    return base::Ok();
  };

  // The updated device's own need.
  bool old_need =
      r->have_old_global && Need(r->old_global, r->have_removed, r->have_removed ? r->removed.Version : kEmpty);
  // The list now holds f for this device, so its version is compared directly. With the global at
  // {1:3} and the device moving from {1:2} to {1:3}, old_need is true and new_need false: the
  // count drops by the old global and, for the local device, the need key goes.
  bool new_need = Need(r->global, true, f.Version);
  bool local = device == LocalID();
  // Both needs can hold at once. The counts then swap the old global for the new one, which may
  // differ in size, while the need key stays because it holds only the name.
  if (old_need) {
    if (auto st = need_old_global(); !st) return st;
    if (meta) meta->RemoveNeeded(device, *old_global);
    if (local && !new_need) {
      if (auto st = UpdateLocalNeed(keybuf, folder, name, false); !st) return st;
    }
  }
  if (new_need) {
    if (auto st = need_global(); !st) return st;
    if (meta) meta->AddNeeded(device, *global);
    if (local && !old_need) {
      if (auto st = UpdateLocalNeed(keybuf, folder, name, true); !st) return st;
    }
  }

  // Need depends on the global and the device's own version alone, so with the same global no
  // other device's need can have changed.
  if (!r->global_changed) return base::Ok();

  // The global counts follow the new global.
  if (r->have_old_global) {
    if (auto st = need_old_global(); !st) return st;
    if (meta) meta->RemoveFile(GlobalID(), *old_global);
  }
  // After this both records are loaded wherever the code below dereferences them: global in every
  // case, old_global whenever there was one.
  if (auto st = need_global(); !st) return st;
  if (meta) meta->AddFile(GlobalID(), *global);

  // The local device's need follows a global that a remote device changed.
  if (!local) {
    // Only the remote device's version changed, so the same local version is measured against the
    // old and the new global. If a peer brings {1:3} while the local device has {1:2}, the need is
    // new: the count goes up and the key is written.
    const FileVersion* l = Get(vl, LocalID());
    const protocol::Vector& lv = l ? l->Version : kEmpty;
    bool local_old = r->have_old_global && Need(r->old_global, l != nullptr, lv);
    bool local_new = Need(r->global, l != nullptr, lv);
    if (local_old) {
      if (meta) meta->RemoveNeeded(LocalID(), *old_global);
      if (!local_new) {
        if (auto st = UpdateLocalNeed(keybuf, folder, name, false); !st) return st;
      }
    }
    if (local_new) {
      if (meta) meta->AddNeeded(LocalID(), *global);
      if (!local_old) {
        if (auto st = UpdateLocalNeed(keybuf, folder, name, true); !st) return st;
      }
    }
  }

  if (meta) {
    for (const auto& dev : meta->Devices()) {
      // This device was settled above, and going through it again would change its counts twice.
      if (dev == device) continue;
      const FileVersion* e = Get(vl, dev);
      const protocol::Vector& ev = e ? e->Version : kEmpty;
      if (r->have_old_global && Need(r->old_global, e != nullptr, ev)) meta->RemoveNeeded(dev, *old_global);
      if (Need(r->global, e != nullptr, ev)) meta->AddNeeded(dev, *global);
    }
  }
  return base::Ok();
}

// Takes a device out of the version list of a name. A missing list, or a list without the device,
// is no error and changes nothing. Here gk must not point into keybuf: the lookups overwrite
// keybuf before gk is used for the last write.
base::Status ReadWriteTransaction::RemoveFromGlobal(std::string_view gk, std::string& keybuf,
                                                    std::string_view folder, std::string_view device,
                                                    std::string_view name, MetadataTracker* meta) {
  auto devid = DeviceIDFromStored(device);
  if (!devid) return base::Fail(devid.error());
  if (Log().DebugEnabled()) Log().Debugf("remove from global; folder={} device={} file={}", base::Quote(folder), devid->String(),
               base::Quote(name));

  auto got = GetGlobalVersionsByKey(gk);
  if (!got) {
    if (backend::IsNotFound(got.error())) return base::Ok();
    return base::Fail(got.error());
  }
  VersionList& vl = *got;
  const FileVersion* og = db::GetGlobal(vl);
  if (og == nullptr) {
    // A list without entries is reported as a failure and then dropped, so later readers find no
    // file where they would have met ErrNoVersions.
    LogFailure(ev_logger_, "encountered empty global while removing item");
    return wt_->Delete(gk);
  }
  // A copy, because Pop changes the list that og points into and the old entry is needed until the
  // end.
  FileVersion old_entry = *og;
  PopResult popped = Pop(vl, device);
  if (!popped.found) return base::Ok();

  static const protocol::Vector kEmpty;
  const FileVersion* g = db::GetGlobal(vl);
  bool have_g = g != nullptr;
  std::optional<AnyFile> global;
  bool local = device == LocalID();

  // The removed device's own need of the global that is left.
  if (have_g && !IsInvalid(*g) && Need(*g, false, kEmpty) && !Need(old_entry, true, popped.removed.Version)) {
    if (meta) {
      auto gf = GetGlobalFromVersionList(keybuf, folder, name, true, vl);
      if (!gf) return base::Fail(gf.error());
      global = std::move(gf->file);
      meta->AddNeeded(device, *global);
    }
    if (local) {
      if (auto st = UpdateLocalNeed(keybuf, folder, name, true); !st) return st;
    }
  }

  // With the same global left, no other device's need and no global count moves, so storing the
  // shorter list is enough.
  if (!popped.global_changed) {
    if (Log().DebugEnabled()) Log().Debugf("new global after remove: {}", String(vl));
    return wt_->Put(gk, vl.Marshal());
  }

  // Loaded only when there are counts to correct, so the uses below stand behind the same test of
  // meta.
  std::optional<AnyFile> old_global;
  if (meta) {
    auto of = GetGlobalFromFileVersion(keybuf, folder, name, true, old_entry);
    if (!of) return base::Fail(of.error());
    old_global = std::move(*of);
    meta->RemoveFile(GlobalID(), *old_global);
  }
  // True for a device that needed the old global and does not need the one left, if there is one.
  // If the removed device alone had {1:3} and the local device has {1:2}, then {1:2} becomes the
  // global and the local need ends.
  auto remove_need = [&](std::string_view dev) {
    const FileVersion* e = Get(vl, dev);
    const protocol::Vector& ev = e ? e->Version : kEmpty;
    return Need(old_entry, e != nullptr, ev) && (!have_g || !Need(*g, e != nullptr, ev));
  };
  if (remove_need(LocalID())) {
    if (meta) meta->RemoveNeeded(LocalID(), *old_global);
    if (auto st = UpdateLocalNeed(keybuf, folder, name, false); !st) return st;
  }
  if (meta) {
    for (const auto& dev : meta->Devices()) {
      if (dev == device) continue;
      if (remove_need(dev)) meta->RemoveNeeded(dev, *old_global);
    }
  }
  // Nobody has the file any more. The key goes instead of keeping an empty list, which readers
  // would take as ErrNoVersions.
  if (!have_g) return wt_->Delete(gk);
  if (meta) {
    // May already be loaded for the removed device's own need above.
    if (!global) {
      auto gf = GetGlobalFromVersionList(keybuf, folder, name, true, vl);
      if (!gf) return base::Fail(gf.error());
      global = std::move(gf->file);
    }
    meta->AddFile(GlobalID(), *global);
  }
  if (Log().DebugEnabled()) Log().Debugf("new global after remove: {}", String(vl));
  return wt_->Put(gk, vl.Marshal());
}

// Hands the truncated record of every device in the folder to fn and removes entries it finds
// unusable on the way, so even a caller that only reads causes writes. Unlike WithHave it stops at
// a record that cannot be decoded.
base::Status ReadWriteTransaction::WithAllFolderTruncated(
    std::string_view folder, const std::function<bool(std::string_view, const FileInfoTruncated&)>& fn) {
  auto prefix = FolderKeyPrefix(keyer_, KeyTypeDevice, folder);
  if (!prefix) return base::Fail(prefix.error());
  auto it = t_->NewPrefixIterator(*prefix);
  if (!it) return base::Fail(it.error());
  // Two buffers, because RemoveFromGlobal reuses keybuf while it still needs the global key held
  // in gkbuf.
  std::string gkbuf, keybuf;
  while ((*it)->Next()) {
    std::string_view key = (*it)->Key();
    auto device = keyer_.DeviceFromDeviceFileKey(key);
    // The device part of the key leads to no known device, so the record belongs to nobody and is
    // deleted.
    if (!device) {
      if (auto st = wt_->Delete(key); !st) return st;
      if (auto st = wt_->Checkpoint(); !st) return st;
      continue;
    }
    auto f = UnmarshalTrunc((*it)->Value(), true);
    if (!f) return base::Fail(f.error());
    // Decoded with trunc set, so AsTruncated has a record to point to.
    const FileInfoTruncated& tf = *f->AsTruncated();
    if (tf.Name.empty() || tf.Name == "." || tf.Name == ".." || tf.Name == "/") {
      Log().Infof("Dropping invalid filename {} from database", base::Quote(tf.Name));
      auto gk = keyer_.GenerateGlobalVersionKey(std::move(gkbuf), folder, tf.Name);
      if (!gk) return base::Fail(gk.error());
      gkbuf = std::move(gk->b);
      // Passes no tracker, so counts are not corrected for the dropped name; a caller that keeps
      // counts has to work them out afresh.
      if (auto st = RemoveFromGlobal(gkbuf, keybuf, folder, *device, tf.Name, nullptr); !st) return st;
      if (auto st = wt_->Delete(key); !st) return st;
      if (auto st = wt_->Checkpoint(); !st) return st;
      continue;
    }
    if (!fn(*device, tf)) break;
  }
  return (*it)->Error();
}

}  // namespace talvorine::db
