/*
 * Implements two layers that sit on another filesystem. The walk layer visits a tree depth first,
 * a directory before its entries, and can stop at loops. The modification-time layer remembers, in
 * a database, the time a caller asked for next to the time the disk kept, and shows the asked one
 * as long as the disk time is unchanged. Chtimes writes such a pair through the binary time form,
 * and Stat, Lstat, Walk and the Stat of open files read it back.
 */
#include "talvorine/lib/fs/layers.h"

#include <algorithm>
#include <ctime>

#include "talvorine/lib/fs/dirstack.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::fs {

// ---- Walk ----

struct WalkFilesystem::Ancestors {
  Filesystem* fs;
  // Holds the directories from the root down to the current one, not all those visited, so meeting
  // a directory again on a separate branch is no loop.
  std::vector<FileInfoPtr> dirs;
};

// Options are compared by their text and read once here, so an option that appears below later
// does not turn on loop detection.
WalkFilesystem::WalkFilesystem(FilesystemPtr next) : WrappingFilesystem(std::move(next)) {
  check_recursion_ = false;
  for (auto& o : next_->Options()) {
    if (o->String() == OptionJunctionsAsDirs()->String()) check_recursion_ = true;
  }
}

FilesystemPtr NewWalkFilesystem(FilesystemPtr fs) { return std::make_shared<WalkFilesystem>(std::move(fs)); }

// If the root cannot be read, the callback gets the error and its answer becomes the result.
base::Status WalkFilesystem::Walk(const std::string& root, const WalkFunc& fn) {
  auto info = next_->Lstat(root);
  if (!info) return fn(root, nullptr, &info.error());
  Ancestors anc{next_.get(), {}};
  return walk(root, *info, fn, check_recursion_ ? &anc : nullptr);
}

base::Status WalkFilesystem::walk(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn,
                                  Ancestors* anc) {
  FsLog().Debugf("walk: path={}", path);
  auto canon = Canonicalize(path);
  if (!canon) return base::Fail(canon.error());
  const std::string& p = *canon;
  if (auto r = fn(p, info, nullptr); !r) {
    // Skipping a directory counts as success, so its siblings still follow. For a plain file the
    // skip is passed up instead and ends the listing of its parent: a skip at d/a leaves d/b
    // unvisited.
    if (info->IsDir() && r.error().Is(base::ErrSkipDir())) return base::Ok();
    return r;
  }
  // The root is listed even when its info does not say directory.
  if (!info->IsDir() && p != ".") return base::Ok();
  if (anc != nullptr) {
    for (auto& a : anc->dirs) {
      FsLog().Debugf("ancestorDirList: Contains '{}'", info->Name());
      // The callback has already seen this path once; it now gets it again with the recursion
      // error, and its answer is returned without going deeper.
      if (anc->fs->SameFile(info, a)) return fn(p, info, &ErrInfiniteRecursion());
    }
    FsLog().Debugf("ancestorDirList: Push '{}'", info->Name());
    anc->dirs.push_back(info);
  }
  // Takes the directory off the list on every return from here on. It must come after the push and
  // after the loop check's return, or it would remove an entry that belongs to a caller.
  struct Pop {
    Ancestors* a;
    ~Pop() {
      if (a) {
        FsLog().Debugf("ancestorDirList: Pop '{}'", a->dirs.back()->Name());
        a->dirs.pop_back();
      }
    }
  } pop{anc};
  auto entries = next_->DirEntries(p);
  // A failed listing also means a second call for the same path, this time with the error.
  if (!entries) return fn(p, info, &entries.error());
  for (const auto& e : *entries) {
    std::string child = Join(p, e.name);
    const auto& ci = e.info;
    if (!ci) {
      // The callback may answer an unreadable entry with Ok or a skip, and the walk goes on; any
      // other error ends it.
      if (auto r = fn(child, nullptr, &ci.error()); !r && !r.error().Is(base::ErrSkipDir())) return r;
      continue;
    }
    if (auto r = walk(child, *ci, fn, anc); !r) {
      if (!((*ci)->IsDir() && r.error().Is(base::ErrSkipDir()))) return r;
    }
  }
  return base::Ok();
}

// ---- Time binary form ----

ZonedTime LocalTime(base::TimePoint t) {
  // Rounds down, not toward zero, so half a second before 1970 belongs to second -1.
  time_t secs = time_t(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm tm;
  localtime_r(&secs, &tm);
  return ZonedTime{t, int(tm.tm_gmtoff), false};
}

namespace {
void PutBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out += char((v >> (8 * i)) & 0xff);
}
// The caller must make sure that n bytes exist from at on. The cast to uint8_t keeps bytes above
// 127 from being sign-extended into the higher bits.
uint64_t GetBE(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}
}  // namespace

// Writes a version byte, 8 bytes of seconds, 4 of nanoseconds and 2 of zone offset in minutes, 15
// bytes in all. An offset with odd seconds needs version 2 and a 16th byte: 5415 becomes 90
// minutes and 15 seconds. UTC is marked by -1 in the minutes.
std::string MarshalTime(const ZonedTime& z) {
  auto ns = z.t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative rest. One nanosecond
  // before 1970 becomes second -1 with 999999999 nanoseconds.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  int16_t off_min = -1;
  int8_t off_sec = 0;
  uint8_t version = 1;
  if (!z.utc) {
    off_min = int16_t(z.offset / 60);
    off_sec = int8_t(z.offset % 60);
    if (off_sec != 0) version = 2;
  }
  std::string out;
  out += char(version);
  PutBE(out, uint64_t(sec + kUnixToInternal), 8);
  PutBE(out, uint32_t(nsec), 4);
  PutBE(out, uint16_t(off_min), 2);
  if (version == 2) out += char(off_sec);
  return out;
}

base::Result<ZonedTime> UnmarshalTime(std::string_view b) {
  if (b.empty()) return base::Fail("Time.UnmarshalBinary: no data");
  uint8_t version = uint8_t(b[0]);
  // The version is checked before the length because it decides which length is right.
  if (version != 1 && version != 2) return base::Fail("Time.UnmarshalBinary: unsupported version");
  size_t want = version == 1 ? 15 : 16;
  if (b.size() != want) return base::Fail("Time.UnmarshalBinary: invalid length");
  int64_t sec = int64_t(GetBE(b, 1, 8)) - kUnixToInternal;
  // A TimePoint counts nanoseconds in 64 bits: about 292 years either side of 1970.
  if (sec < -9200000000 || sec > 9200000000) return base::Fail("Time.UnmarshalBinary: time out of range");
  int32_t nsec = int32_t(GetBE(b, 9, 4));
  int16_t off_min = int16_t(GetBE(b, 13, 2));
  ZonedTime z;
  // The range check above keeps this from overflowing: 9200000000 seconds are 9.2e18 nanoseconds,
  // and 64 signed bits hold about 9.22e18.
  z.t = base::TimePoint(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
  if (off_min == -1) {
    z.utc = true;
  } else {
    z.offset = int(off_min) * 60;
    if (version == 2) z.offset += int8_t(b[15]);
  }
  return z;
}

std::string EncodeMtimeMapping(const MtimeMapping& m) { return MarshalTime(m.Real) + MarshalTime(m.Virtual); }

// Splits the bytes in the middle, real time first: 30 bytes are read as 15 and 15. Empty input
// fails with the "no data" error of the first half.
base::Result<MtimeMapping> DecodeMtimeMapping(std::string_view b) {
  size_t half = b.size() / 2;
  auto r = UnmarshalTime(b.substr(0, half));
  if (!r) return base::Fail(r.error());
  auto v = UnmarshalTime(b.substr(half));
  if (!v) return base::Fail(v.error());
  return MtimeMapping{*r, *v};
}

// ---- Modification-time layer ----

namespace {
class MtimeFileInfo final : public FileInfo {
 public:
  MtimeFileInfo(FileInfoPtr in, base::TimePoint t) : in_(std::move(in)), t_(t) {}
  int Group() const override { return in_->Group(); }
  bool IsDir() const override { return in_->IsDir(); }
  bool IsRegular() const override { return in_->IsRegular(); }
  bool IsSymlink() const override { return in_->IsSymlink(); }
  base::TimePoint ModTime() const override { return t_; }
  FileMode Mode() const override { return in_->Mode(); }
  std::string Name() const override { return in_->Name(); }
  int Owner() const override { return in_->Owner(); }
  int64_t Size() const override { return in_->Size(); }

 private:
  FileInfoPtr in_;
  base::TimePoint t_;
};

// Shares ownership of the layer, so the layer and its database stay alive while a file is open.
class MtimeFile final : public File {
 public:
  MtimeFile(FilePtr f, std::shared_ptr<MtimeFS> fs) : f_(std::move(f)), fs_(std::move(fs)) {}
  base::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<FileInfoPtr> Stat() override {
    auto i = f_->Stat();
    if (!i) return i;
    // The lookup uses the name the wrapped file reports; a mapping is found only if it was saved
    // under that same name.
    return fs_->Apply(f_->Name(), *i);
  }
  base::Status Sync() override { return f_->Sync(); }
  base::Status Truncate(int64_t s) override { return f_->Truncate(s); }
  base::Result<size_t> Write(std::string_view d) override { return f_->Write(d); }
  base::Result<size_t> WriteAt(std::string_view d, int64_t o) override { return f_->WriteAt(d, o); }
  int Fd() const override { return f_->Fd(); }

 private:
  FilePtr f_;
  std::shared_ptr<MtimeFS> fs_;
};
}  // namespace

MtimeFS::MtimeFS(FilesystemPtr next, MtimeDatabasePtr db) : WrappingFilesystem(std::move(next)), db_(std::move(db)) {}

// Equal times need no mapping, and deleting the entry also clears an older one that would no
// longer be right.
void MtimeFS::save(const std::string& name, const ZonedTime& real, const ZonedTime& virt) {
  // Store failures are ignored: the real time is then reported.
  if (real.t == virt.t) {
    (void)db_->Delete(name);
    return;
  }
  (void)db_->PutBytes(name, EncodeMtimeMapping({real, virt}));
}

// A name without an entry gives a default mapping, not an error; errors mean that the store failed
// or its bytes could not be decoded.
base::Result<MtimeMapping> MtimeFS::Load(const std::string& name) {
  auto b = db_->Bytes(name);
  if (!b) return base::Fail(b.error());
  if (!*b) return MtimeMapping{};
  return DecodeMtimeMapping(**b);
}

base::Result<FileInfoPtr> MtimeFS::Apply(const std::string& name, FileInfoPtr info) {
  auto b = db_->Bytes(name);
  if (!b) return base::Fail(b.error());
  return applyBytes(*b, std::move(info));
}

// With real time 100 and virtual time 50 stored, a file still at 100 on disk is reported as 50.
// Once something rewrites it at 120, the mapping no longer matches and 120 is reported.
base::Result<FileInfoPtr> MtimeFS::applyBytes(const std::optional<std::string>& stored, FileInfoPtr info) {
  auto m = stored ? DecodeMtimeMapping(*stored) : base::Result<MtimeMapping>(MtimeMapping{});
  if (!m) return base::Fail(m.error());
  // A missing mapping has the zero real time and never matches a file's time;
  // stored real times are in the local zone, as is what the disk reports.
  if (m->Real != ZonedTime{} && m->Real == LocalTime(info->ModTime())) {
    return FileInfoPtr(std::make_shared<MtimeFileInfo>(std::move(info), m->Virtual.t));
  }
  return info;
}

base::Status MtimeFS::Chtimes(const std::string& name, base::TimePoint atime, base::TimePoint mtime) {
  (void)next_->Chtimes(name, atime, mtime);
  // Reads back what the disk really kept, which may be rounded or unchanged, and does so below
  // this layer so that no older mapping colours it.
  auto info = next_->Lstat(name);
  if (!info) return base::Fail(info.error());
  save(name, LocalTime((*info)->ModTime()), LocalTime(mtime));
  return base::Ok();
}

base::Result<FileInfoPtr> MtimeFS::Stat(const std::string& name) {
  auto i = next_->Stat(name);
  if (!i) return i;
  return Apply(name, *i);
}

base::Result<FileInfoPtr> MtimeFS::Lstat(const std::string& name) {
  auto i = next_->Lstat(name);
  if (!i) return i;
  return Apply(name, *i);
}

base::Status MtimeFS::Walk(const std::string& root, const WalkFunc& fn) {
  // The mappings of a listed directory's entries are read once for the
  // directory; the walk's root, and a directory whose mappings cannot be
  // read that way, are read by name.
  DirStack<std::optional<MtimeDatabase::KeyValues>> dirs;
  auto apply = [&](const std::string& path, const FileInfoPtr& info) -> base::Result<FileInfoPtr> {
    auto* level = dirs.Parent(path);
    if (level == nullptr) return Apply(path, info);
    if (!level->loaded) {
      auto r = db_->DirBytes(level->dir);
      if (r) level->value = std::move(*r);
      // Set after a failed read too, so the directory is tried once and its entries are then
      // looked up by name.
      level->loaded = true;
    }
    if (!level->value) return Apply(path, info);
    const auto& kv = *level->value;
    // The binary search relies on the pairs being sorted by full path. It finds the first key not
    // below path, hence the equality test that follows.
    auto it = std::lower_bound(kv.begin(), kv.end(), path, [](const auto& e, const std::string& k) { return e.first < k; });
    if (it != kv.end() && it->first == path) return applyBytes(it->second, info);
    // The directory's mappings were read in full, so a missing key means no mapping and needs no
    // second lookup.
    return applyBytes(std::nullopt, info);
  };
  return next_->Walk(root, [&](const std::string& path, const FileInfoPtr& info, const base::Error* err) {
    if (!info) return fn(path, info, err);
    // Must run before Enter, since the lookup wants the level of the parent directory and not the
    // one path is about to open.
    auto a = apply(path, info);
    if (info->IsDir()) dirs.Enter(path);
    if (!a) {
      // A mapping that cannot be read is reported together with the unmapped info, but an error
      // from the walk below takes precedence.
      if (err == nullptr) return fn(path, info, &a.error());
      return fn(path, info, err);
    }
    return fn(path, *a, err);
  });
}

// The file is wrapped so that its own Stat shows mapped times as well. shared_from_this needs the
// layer to be owned by a shared_ptr, as NewMtimeFS arranges.
base::Result<FilePtr> MtimeFS::Create(const std::string& name) {
  auto f = next_->Create(name);
  if (!f) return f;
  return FilePtr(std::make_shared<MtimeFile>(*f, shared_from_this()));
}
base::Result<FilePtr> MtimeFS::Open(const std::string& name) {
  auto f = next_->Open(name);
  if (!f) return f;
  return FilePtr(std::make_shared<MtimeFile>(*f, shared_from_this()));
}
base::Result<FilePtr> MtimeFS::OpenFile(const std::string& name, int flags, FileMode perm) {
  auto f = next_->OpenFile(name, flags, perm);
  if (!f) return f;
  return FilePtr(std::make_shared<MtimeFile>(*f, shared_from_this()));
}

// The layer is built over the filesystem that WrapFilesystem hands to the callback, so that
// function decides its place in the stack.
FilesystemPtr NewMtimeFS(FilesystemPtr fs, MtimeDatabasePtr db) {
  return WrapFilesystem(std::move(fs), [db](FilesystemPtr under) -> FilesystemPtr {
    return std::make_shared<MtimeFS>(std::move(under), db);
  });
}

// Takes the topmost modification-time layer of the stack and asks it directly. A name without a
// mapping succeeds with a default one, as in Load.
base::Result<MtimeMapping> GetMtimeMapping(FilesystemPtr fs, const std::string& name) {
  auto u = UnwrapFilesystem(std::move(fs), WrapperMtime);
  if (!u) return base::Fail("failed to unwrap");
  auto* m = dynamic_cast<MtimeFS*>(u.get());
  if (m == nullptr) return base::Fail("unwrapping failed");
  return m->Load(name);
}

}  // namespace talvorine::fs
