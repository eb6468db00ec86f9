/*
 * Keeps a tree of names, sizes, modes and times in memory, but no file content: a read generates
 * its bytes from a hash of the file's base name and the block number, so equal names read alike.
 * Tree operations run under one mutex, which open handles share, and a handle also shares
 * ownership of its entry, so it outlives the entry's removal. NewFakeFilesystem hands out one
 * instance for each URI path and can fill a new one with files drawn from a seed.
 */
#include "lib/fs/fakefs.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "lib/fs/path.h"

namespace quillora::fs {

namespace {

using base::Fail;
using base::Ok;

// Content is generated in blocks of 16384 bytes, each with its own seed, so a read far into a file
// skips at most 16383 bytes instead of running from the start. Another shift would change the
// bytes of files longer than the smaller of the two block sizes.
constexpr int kBlockShift = 14;
constexpr int64_t kBlockSize = int64_t{1} << kBlockShift;
constexpr int64_t kBlockMask = kBlockSize - 1;

Error Missing(std::string_view op, std::string_view name) { return base::ErrnoError(fmt::format("{} {}", op, name), ENOENT); }
Error Exists(std::string_view op, std::string_view name) { return base::ErrnoError(fmt::format("{} {}", op, name), EEXIST); }
Error Plain(std::string_view text) { return Error(std::string(text)); }

// splitmix64: small, fast and deterministic for a 64-bit seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Dropping the lowest bit leaves 63 bits, so the result is never negative.
  int64_t Int63() { return static_cast<int64_t>(Next() >> 1); }
  // n must be above 0, since the remainder divides by it; the result is 0 to n-1.
  int64_t Intn(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }

  // The byte stream: the outputs' bytes, low byte first.
  void Fill(char* p, size_t n) {
    // Unused bytes of an output stay in cur_ for the next call, so filling 3 bytes and then 5
    // gives the same bytes as filling 8 at once.
    for (size_t i = 0; i < n; ++i) {
      if (avail_ == 0) {
        cur_ = Next();
        avail_ = 8;
      }
      p[i] = static_cast<char>(cur_ & 0xff);
      cur_ >>= 8;
      --avail_;
    }
  }
  // Leaves the stream where Fill of n bytes would. Whole outputs can be skipped with Next only
  // while no output is partly used: a fresh Discard(20) drops two outputs, then takes 4 bytes
  // through Fill and leaves 4 waiting. Otherwise everything goes through Fill.
  void Discard(size_t n) {
    size_t whole = n / 8;
    if (avail_ == 0) {
      for (size_t i = 0; i < whole; ++i) Next();
      n -= whole * 8;
    }
    char tmp[8];
    while (n > 0) {
      size_t k = std::min<size_t>(n, sizeof tmp);
      Fill(tmp, k);
      n -= k;
    }
  }

 private:
  uint64_t s_;
  uint64_t cur_ = 0;
  int avail_ = 0;
};

// Cuts at slashes after trimming them from both ends: "/a/b/" gives "a" and "b", while "" and "/"
// give nothing. Nothing is cleaned, so "a//b" keeps an empty middle element and ".." stays as it
// is. The views point into name, which must outlive them.
std::vector<std::string_view> Elements(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string_view> out;
  if (name.empty()) return out;
  size_t i = 0;
  for (;;) {
    size_t j = name.find('/', i);
    out.push_back(name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The caller must hold the tree's mutex. Links are not followed and ".." is looked up as an
// ordinary name. A null result means that an element is missing or that something other than a
// folder stands in the middle of the path; callers report both alike.
std::shared_ptr<fakeEntry> EntryFor(const std::shared_ptr<fakeEntry>& root, std::string_view name) {
  if (name == "." || name == "/") return root;
  auto cur = root;
  for (auto el : Elements(name)) {
    if (cur->entryType != fakeEntryType::Dir) return nullptr;
    auto it = cur->children.find(std::string(el));
    if (it == cur->children.end()) return nullptr;
    cur = it->second;
  }
  return cur;
}

// The directory part and base name of a name, without cleaning.
std::pair<std::string, std::string> SplitName(std::string_view name) {
  auto els = Elements(name);
  // The root has no base name. Its folder comes back as ".", which EntryFor resolves to the root
  // again, and a plain "a" gets the same folder with base "a".
  if (els.empty()) return {".", ""};
  std::string dir;
  for (size_t i = 0; i + 1 < els.size(); ++i) {
    if (!dir.empty()) dir += '/';
    dir += els[i];
  }
  return {dir.empty() ? "." : dir, std::string(els.back())};
}

base::TimePoint Now() { return base::RealClock().Now(); }

// Built while the tree's mutex is held, so the getters can read their own copy without a lock and
// later changes to the entry do not show.
class fakeFileInfo final : public FileInfo {
 public:
  explicit fakeFileInfo(const fakeEntry& e) : e_(e) {}
  int64_t Group() const override { return e_.gid; }
  bool IsDir() const override { return e_.entryType == fakeEntryType::Dir; }
  bool IsRegular() const override { return e_.entryType == fakeEntryType::File; }
  bool IsSymlink() const override { return e_.entryType == fakeEntryType::Symlink; }
  base::TimePoint ModTime() const override { return e_.mtime; }
  FileMode Mode() const override { return e_.mode; }
  std::string Name() const override { return e_.name; }
  int64_t Owner() const override { return e_.uid; }
  int64_t Size() const override { return e_.size; }

 private:
  const fakeEntry e_;  // a copy taken at Stat time
};

// A handle on one entry. Where both locks are needed, mu_ is taken before the tree's mutex; the
// opposite order could deadlock. While rng_ is set it stands exactly at offset_, so code that
// moves offset_ by other means must reset it.
class fakeFile final : public File {
 public:
  fakeFile(std::shared_ptr<fakeEntry> e, std::shared_ptr<std::mutex> fsmu)
      : entry_(std::move(e)), fsmu_(std::move(fsmu)) {}

  Status Close() override { return Ok(); }
  std::string Name() const override {
    std::lock_guard lk(*fsmu_);
    return entry_->name;
  }

  // May return fewer bytes than asked for before the end of the file, because a read stops at a
  // block boundary: 100 bytes wanted at offset 16380 of a large file give 4. The end of the file
  // is reported as 0 bytes, not as an error.
  Result<size_t> Read(std::span<char> buf) override {
    std::lock_guard lk(mu_);
    auto r = readShortAt(buf, offset_);
    if (!r && r.error().Is(base::ErrEOF())) return size_t{0};
    return r;
  }

  // Joins short reads until buf is full or the file ends, so a short count here means the end of
  // the file. Every successful short read into a non-empty buffer yields at least one byte, which
  // keeps the loop moving.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    std::lock_guard lk(mu_);
    size_t done = 0;
    while (done < buf.size()) {
      auto r = readShortAt(buf.subspan(done), off + static_cast<int64_t>(done));
      if (!r) {
        if (r.error().Is(base::ErrEOF())) break;
        return r;
      }
      done += *r;
    }
    return done;
  }

  Result<int64_t> Seek(int64_t off, int whence) override {
    std::lock_guard lk(mu_);
    int64_t size;
    {
      std::lock_guard flk(*fsmu_);
      if (entry_->entryType == fakeEntryType::Dir) return Fail(Plain("is a directory"));
      size = entry_->size;
    }
    // Read passes offset_ itself to readShortAt, so the comparison there cannot notice that Seek
    // moved it. Without the reset the next read would go on with bytes of the old position.
    rng_.reset();
    switch (whence) {
      case SeekStart: offset_ = off; break;
      case SeekCurrent: offset_ += off; break;
      case SeekEnd: offset_ = size - off; break;  // counted back from the end
      default: break;
    }
    // A failed Seek moves the handle too: to 0 when the target is before the start, to the end
    // when it is past it. Landing exactly on the end succeeds.
    if (offset_ < 0) {
      offset_ = 0;
      return Fail(Plain("seek before start"));
    }
    if (offset_ > size) {
      offset_ = size;
      return Fail(base::ErrEOF());
    }
    return offset_;
  }

  Result<FileInfoPtr> Stat() override {
    std::lock_guard lk(*fsmu_);
    return FileInfoPtr(std::make_shared<fakeFileInfo>(*entry_));
  }
  Status Sync() override { return Ok(); }

  // Only the recorded size changes, as there are no bytes to cut or add; a file that grows reads
  // as generated content in the new part as well. A position beyond the new end is pulled back to
  // it.
  Status Truncate(int64_t size) override {
    std::lock_guard lk(mu_);
    rng_.reset();
    {
      std::lock_guard flk(*fsmu_);
      entry_->size = size;
    }
    if (offset_ > size) offset_ = size;
    return Ok();
  }

  Result<size_t> Write(std::string_view data) override {
    int64_t off;
    {
      // The lock is released before WriteAt, which takes mu_ itself; std::mutex is not recursive,
      // so keeping it would deadlock.
      std::lock_guard lk(mu_);
      off = offset_;
    }
    return WriteAt(data, off);
  }

  // Only the length of data counts. The size grows when the write ends past it and never shrinks:
  // 5 bytes at offset 10 make a 3-byte file 15 bytes long, while 5 bytes at offset 0 leave a
  // 100-byte file at 100.
  Result<size_t> WriteAt(std::string_view data, int64_t off) override {
    std::lock_guard lk(mu_);
    std::lock_guard flk(*fsmu_);
    if (entry_->entryType == fakeEntryType::Dir) return Fail(Plain("is a directory"));
    rng_.reset();  // the bytes are not kept
    offset_ = off + static_cast<int64_t>(data.size());
    if (entry_->size < offset_) entry_->size = offset_;
    return data.size();
  }

 private:
  // One read at off that stops at the end of the file or of a block.
  Result<size_t> readShortAt(std::span<char> buf, int64_t off) {
    int64_t size;
    std::string name;
    {
      // Size and name are copied out so that the bytes can be generated without holding the tree's
      // mutex.
      std::lock_guard flk(*fsmu_);
      if (entry_->entryType == fakeEntryType::Dir) return Fail(Plain("is a directory"));
      size = entry_->size;
      if (seed_ == 0) name = entry_->name;
    }
    if (off >= size) return Fail(base::ErrEOF());
    // The seed is taken once, at the handle's first read that finds data. A later rename does not
    // change what this handle reads, but a handle opened afterwards hashes the new name.
    if (seed_ == 0) seed_ = FakeNameHash(name);
    // Starts the generator anew on the first read, after a jump and on entering another block; a
    // sequential read inside a block carries on. For offset 20000 the block is 1, so the seed is
    // seed_ + 1 and 3616 bytes are skipped.
    if (!rng_ || off != offset_ || (off >> kBlockShift) != seedOffs_) {
      rng_.emplace(seed_ + static_cast<uint64_t>(off >> kBlockShift));
      rng_->Discard(static_cast<size_t>(off & kBlockMask));
      offset_ = off;
      seedOffs_ = off >> kBlockShift;
    }
    int64_t n = static_cast<int64_t>(buf.size());
    n = std::min(n, size - off);
    // Caps the read at the end of the block: from offset 20000 at most 32768 - 20000 = 12768
    // bytes. Running on would draw the next block's bytes from this block's seed, and content
    // would then depend on where a read began.
    n = std::min(n, (off & ~kBlockMask) + kBlockSize - off);
    offset_ += n;
    rng_->Fill(buf.data(), static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }

  // Shared with the tree, so the handle keeps working after the name is removed, and sees a new
  // name or size set through the tree or another handle.
  const std::shared_ptr<fakeEntry> entry_;
  const std::shared_ptr<std::mutex> fsmu_;
  std::mutex mu_;  // guards the fields below; one handle, one task
  std::optional<Rng> rng_;
  uint64_t seed_ = 0;
  int64_t offset_ = 0;
  // The number of the block rng_ was seeded for, not a byte offset.
  int64_t seedOffs_ = 0;
};

// What a URI's query may set. files and maxsize are limits, with 0 meaning no limit; maxsize
// counts units of 1048576 bytes while sizeavg counts bytes.
struct Params {
  int64_t files = 0;
  int64_t maxsize = 0;
  int64_t sizeavg = 0;
  int64_t seed = 0;
};

// The whole text must be a number that fits: "10k", an empty value and an overflow all give 0,
// which Params treats as not set.
int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Decodes %XX, and "+" as a space when plus is set, which is meant for the query and not for the
// path. A "%" without two hex digits after it fails the whole text: "%41" gives "A", "a%4" gives
// nullopt.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits uri as a URL into its decoded path and parameters; nullopt when
// it does not parse.
std::optional<std::pair<std::string, Params>> ParseURI(std::string_view uri) {
  std::string_view rest = uri;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto c = rest.find(':'); c != std::string_view::npos && c > 0) {
    // A colon ends a scheme only when a letter comes first and letters, digits, "+", "-" or "."
    // follow; in "/a:b" it stays part of the path.
    bool scheme = std::isalpha(static_cast<unsigned char>(rest[0]));
    for (size_t i = 1; i < c && scheme; ++i) {
      char ch = rest[i];
      scheme = std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
    }
    if (scheme) {
      rest = rest.substr(c + 1);
      if (rest.starts_with("//")) {
        rest = rest.substr(2);
        auto sl = rest.find('/');
        rest = sl == std::string_view::npos ? std::string_view() : rest.substr(sl);
      }
    }
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  Params p;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = kv.find('=');
    auto k = Unescape(kv.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    // Unknown keys are ignored, and the last of a repeated key wins.
    if (*k == "files") p.files = ParseInt(*v);
    if (*k == "maxsize") p.maxsize = ParseInt(*v);
    if (*k == "sizeavg") p.sizeavg = ParseInt(*v);
    if (*k == "seed") p.seed = ParseInt(*v);
  }
  return std::make_pair(*path, p);
}

// The same parameters give the same tree of names, sizes and times, because everything is drawn
// from one generator in a fixed order; adding or moving a draw changes the tree for every seed.
// With both limits 0 the loop would not end, so the caller must check that first.
void Generate(fakefs& fs, const Params& p) {
  Rng rng(static_cast<uint64_t>(p.seed));
  const int64_t avg = p.sizeavg > 0 ? p.sizeavg : 1 << 20;
  int64_t created = 0, total = 0;
  // The size limit is tested before each file, so the last one can take the total past it.
  while ((p.files == 0 || created < p.files) && (p.maxsize == 0 || (total >> 20) < p.maxsize)) {
    // Intn(255) gives 0 to 254, so the folder names run from "00" to "fe".
    int64_t a = rng.Intn(255), b = rng.Intn(255);
    std::string dir = fmt::format("{:02x}/{:02x}", a, b);
    std::string name = fmt::format("{:016x}", rng.Int63());
    (void)fs.MkdirAll(dir, 0755);
    auto f = fs.Create(dir + "/" + name);
    // Sizes spread evenly around the average: for 1048576 they run from 524288 to 1572863.
    int64_t size = rng.Intn(avg) + avg / 2;
    if (f) (void)(*f)->Truncate(size);
    total += size;
    ++created;
    int64_t t = rng.Intn(315360000);
    auto when = base::TimePoint(std::chrono::seconds(1000000000 + t));
    (void)fs.Chtimes(dir + "/" + name, when, when);
  }
}

}  // namespace

// 64-bit FNV-1, which multiplies before it mixes in the byte. Swapping the two steps would give
// FNV-1a and change the content of generated files.
uint64_t FakeNameHash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h *= 0x100000001b3ULL;
    h ^= c;
  }
  return h;
}

// The mutex has shared ownership because open handles lock it too and may outlive the filesystem.
fakefs::fakefs() : mut_(std::make_shared<std::mutex>()), root_(std::make_shared<fakeEntry>()) {
  root_->name = "/";
  root_->entryType = fakeEntryType::Dir;
  root_->mode = 0700;
  root_->mtime = Now();
}

Status fakefs::Chmod(std::string_view name, FileMode mode) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("chmod", name));
  e->mode = mode;
  return Ok();
}

Status fakefs::Lchown(std::string_view name, int64_t uid, int64_t gid) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("lchown", name));
  e->uid = uid;
  e->gid = gid;
  return Ok();
}

// Only the second time is kept; the first is dropped.
Status fakefs::Chtimes(std::string_view name, base::TimePoint, base::TimePoint mtime) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("chtimes", name));
  e->mtime = mtime;
  return Ok();
}

Result<FilePtr> fakefs::Create(std::string_view name) {
  std::lock_guard lk(*mut_);
  return createLocked(name);
}

// The caller must hold mut_, which lets CreateSymlink create and convert an entry under one lock.
// An existing file is emptied in place, so handles already open on it see size 0 as well. The
// parent folder must exist.
Result<FilePtr> fakefs::createLocked(std::string_view name) {
  if (auto e = EntryFor(root_, name)) {
    if (e->entryType == fakeEntryType::Dir) return Fail(Exists("create", name));
    if (e->entryType == fakeEntryType::Symlink) return Fail(Plain("following symlink not supported"));
    e->size = 0;
    e->mtime = Now();
    e->mode = 0666;
    return FilePtr(std::make_unique<fakeFile>(e, mut_));
  }
  auto [dir, base] = SplitName(name);
  auto parent = EntryFor(root_, dir);
  if (!parent) return Fail(Missing("create", name));
  if (parent->entryType != fakeEntryType::Dir) return Fail(Plain("not a directory"));
  auto e = std::make_shared<fakeEntry>();
  e->name = base;
  e->mode = 0666;
  e->mtime = Now();
  parent->children[base] = e;
  return FilePtr(std::make_unique<fakeFile>(e, mut_));
}

Status fakefs::CreateSymlink(std::string_view target, std::string_view name) {
  std::lock_guard lk(*mut_);
  if (auto f = createLocked(name); !f) return Fail(f.error());
  // Cannot be null: createLocked has just succeeded for this name and the lock is still held. The
  // target is stored as plain text and not looked up.
  auto e = EntryFor(root_, name);
  e->entryType = fakeEntryType::Symlink;
  e->dest = std::string(target);
  return Ok();
}

Result<std::vector<std::string>> fakefs::DirNames(std::string_view name) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("readdir", name));
  std::vector<std::string> out;
  for (const auto& [n, _] : e->children) out.push_back(n);
  return out;
}

Result<std::vector<std::string>> fakefs::Glob(std::string_view) { return Fail(ErrNotImplemented()); }
Status fakefs::Walk(std::string_view, const WalkFunc&) { return Fail(ErrNotImplemented()); }
Result<WatchQueues> fakefs::Watch(std::string_view, std::shared_ptr<const Matcher>, base::ContextPtr, bool) {
  return Fail(Plain("watching is not supported"));
}
Result<Usage> fakefs::GetUsage(std::string_view) { return Fail(ErrNotImplemented()); }

Result<FileInfoPtr> fakefs::Lstat(std::string_view name) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("lstat", name));
  return FileInfoPtr(std::make_shared<fakeFileInfo>(*e));
}

// Does the same lookup as Lstat, so a link is reported as the link itself.
Result<FileInfoPtr> fakefs::Stat(std::string_view name) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("stat", name));
  return FileInfoPtr(std::make_shared<fakeFileInfo>(*e));
}

Status fakefs::Mkdir(std::string_view name, FileMode perm) {
  std::lock_guard lk(*mut_);
  auto [dir, base] = SplitName(name);
  auto parent = EntryFor(root_, dir);
  if (!parent) return Fail(Missing("mkdir", name));
  if (parent->entryType != fakeEntryType::Dir) return Fail(Exists("mkdir", name));
  if (parent->children.contains(base)) return Fail(Exists("mkdir", name));
  auto e = std::make_shared<fakeEntry>();
  e->name = base;
  e->entryType = fakeEntryType::Dir;
  e->mode = perm;
  e->mtime = Now();
  parent->children[base] = e;
  return Ok();
}

// perm applies to newly made folders only; existing ones keep their mode. A failure leaves the
// tree unchanged, since below the first new folder everything is new and no file can be in the
// way.
Status fakefs::MkdirAll(std::string_view name, FileMode perm) {
  std::lock_guard lk(*mut_);
  auto cur = root_;
  for (auto el : Elements(name)) {
    std::string k(el);
    auto it = cur->children.find(k);
    if (it == cur->children.end()) {
      auto e = std::make_shared<fakeEntry>();
      e->name = k;
      e->entryType = fakeEntryType::Dir;
      e->mode = perm;
      e->mtime = Now();
      cur->children[k] = e;
      cur = e;
      continue;
    }
    if (it->second->entryType != fakeEntryType::Dir) return Fail(Plain("not a directory"));
    cur = it->second;
  }
  return Ok();
}

Result<FilePtr> fakefs::Open(std::string_view name) { return openFile(name, OpenReadOnly, 0); }

Result<FilePtr> fakefs::OpenFile(std::string_view name, int flags, FileMode perm) {
  return openFile(name, flags, perm);
}

Result<FilePtr> fakefs::openFile(std::string_view name, int flags, FileMode perm) {
  std::lock_guard lk(*mut_);
  if ((flags & OpenCreate) == 0) {
    auto e = EntryFor(root_, name);
    // Without OpenCreate only regular files open; a folder or a link is answered with ENOENT like
    // a missing name.
    if (!e || e->entryType != fakeEntryType::File) return Fail(Missing("open", name));
    return FilePtr(std::make_unique<fakeFile>(e, mut_));
  }
  auto [dir, base] = SplitName(name);
  auto parent = EntryFor(root_, dir);
  if (!parent) return Fail(Missing("open", name));
  if (parent->entryType != fakeEntryType::Dir) return Fail(Plain("not a directory"));
  if (parent->children.contains(base) && (flags & OpenExclusive) != 0) return Fail(Exists("open", name));
  auto e = std::make_shared<fakeEntry>();
  e->name = base;
  e->mode = perm;
  e->mtime = Now();
  parent->children[base] = e;
  return FilePtr(std::make_unique<fakeFile>(e, mut_));
}

Result<std::string> fakefs::ReadSymlink(std::string_view name) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("readlink", name));
  if (e->entryType != fakeEntryType::Symlink) return Fail(Plain("not a symlink"));
  return e->dest;
}

Status fakefs::Remove(std::string_view name) {
  std::lock_guard lk(*mut_);
  auto e = EntryFor(root_, name);
  if (!e) return Fail(Missing("remove", name));
  if (!e->children.empty()) return Fail(Plain("not empty"));
  // The root has no parent to be erased from, so removing it while empty succeeds and changes
  // nothing.
  if (e == root_) return Ok();
  auto [dir, base] = SplitName(name);
  if (auto parent = EntryFor(root_, dir)) parent->children.erase(base);
  return Ok();
}

Status fakefs::RemoveAll(std::string_view name) {
  std::lock_guard lk(*mut_);
  auto [dir, base] = SplitName(name);
  auto parent = EntryFor(root_, dir);
  if (!parent) return Fail(Missing("removeall", name));
  // Erasing a name that is not there does nothing and still succeeds. The whole subtree goes with
  // its entry, except for entries that open handles keep alive. For the root the base is empty and
  // nothing is erased.
  if (!base.empty()) parent->children.erase(base);
  return Ok();
}

// Every check comes before the first change, so a failed rename leaves the tree as it was. A file
// or link at the new name is replaced, a folder there is refused.
Status fakefs::Rename(std::string_view oldname, std::string_view newname) {
  std::lock_guard lk(*mut_);
  auto [odir, obase] = SplitName(oldname);
  auto [ndir, nbase] = SplitName(newname);
  auto op = EntryFor(root_, odir);
  if (!op) return Fail(Missing("rename", oldname));
  auto it = op->children.find(obase);
  if (it == op->children.end()) return Fail(Missing("rename", oldname));
  auto np = EntryFor(root_, ndir);
  if (!np) return Fail(Missing("rename", newname));
  if (np->entryType != fakeEntryType::Dir) return Fail(Plain("not a directory"));
  if (auto t = np->children.find(nbase); t != np->children.end() && t->second->entryType == fakeEntryType::Dir) {
    return Fail(Plain("is a directory"));
  }
  // A directory cannot move below itself.
  auto oe = Elements(oldname), ne = Elements(newname);
  // Whole elements are compared, so "a" to "a/b" is refused but "a" to "ab/c" is not. Without this
  // the folder would become its own child, cut off from the root and kept alive by its own
  // reference.
  if (ne.size() > oe.size() && std::equal(oe.begin(), oe.end(), ne.begin())) {
    return Fail(base::ErrnoError(fmt::format("rename {} {}", oldname, newname), EINVAL));
  }
  // A reference of our own is needed before the erase, which drops the one in the map and may drop
  // the last.
  auto e = it->second;
  op->children.erase(it);
  // Content follows the base name, so a handle that first reads after this gets other bytes; a
  // move to another folder under the same base name keeps them.
  e->name = nbase;
  np->children[nbase] = e;
  return Ok();
}

std::string fakefs::URI() {
  std::lock_guard lk(*mut_);
  return "fake://" + root_->name;
}

// Callers with the same URI path share one filesystem and see each other's changes; the parameters
// count only for the call that creates it. The registry keeps each instance for the life of the
// process, and its lock is held while the tree is filled, so a second caller waits for the
// finished one.
std::shared_ptr<fakefs> NewFakeFilesystem(std::string_view uri) {
  static auto* mu = new std::mutex;  // guards registry, serialises construction
  static auto* registry = new std::map<std::string, std::shared_ptr<fakefs>, std::less<>>;
  std::lock_guard lk(*mu);
  auto parsed = ParseURI(uri);
  std::string key = parsed ? parsed->first : std::string(uri);
  Params p = parsed ? parsed->second : Params{};
  if (auto it = registry->find(key); it != registry->end()) return it->second;
  auto fs = std::make_shared<fakefs>();
  if (p.files > 0 || p.maxsize > 0) Generate(*fs, p);
  (void)fs->Mkdir(".tvfolder", 0700);
  registry->emplace(key, fs);
  return fs;
}

}  // namespace quillora::fs
