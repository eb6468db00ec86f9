/*
 * Keeps a file system in memory as a tree of entries and counts the calls made on it. A root
 * string with query parameters sets it up: how many files to fill in, from which seed, with which
 * latency, and whether written bytes are stored. Without stored bytes a file has just a size, and
 * reads return data computed from its name and the offset. Handles share the entry with the tree,
 * and one mutex per file system guards entries, counters and handle positions; helpers such as
 * Find expect the caller to hold it.
 */
#include "talvorine/lib/fs/fakefs.h"

#include <fcntl.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "lib/base/duration.h"
#include "talvorine/lib/fs/names.h"

namespace talvorine::fs {

// FNV-1 multiplies before it mixes in the byte; swapping the two would change the hashes and with
// them the generated file data. Unsigned bytes keep values from 0x80 up from sign-extending into
// h.
uint64_t Fnv1(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h *= 1099511628211ull;
    h ^= c;
  }
  return h;
}

namespace {

// Generated data is made one block at a time with the block number in the seed, so another size
// changes what files contain. It must stay a multiple of 8, as the fill loop writes 8 bytes per
// step.
constexpr int64_t kBlock = 16384;

enum EntryType { kFile = 0, kDir = 1, kLink = 2 };

// One node of the tree. It is filed in its parent's children under FakeFS::Key, while name keeps
// the caller's spelling, so the two can differ when case is ignored. With has_content set, content
// holds the bytes; otherwise only size is kept.
struct Entry {
  std::string name;
  EntryType type = kFile;
  std::string dest;
  int64_t size = 0;
  FileMode mode = 0;
  int uid = 0, gid = 0;
  base::TimePoint mtime{};
  std::map<std::string, std::shared_ptr<Entry>> children;
  bool has_content = false;
  std::string content;
};
using EntryPtr = std::shared_ptr<Entry>;

class FakeInfo final : public FileInfo {
 public:
  FakeInfo(const Entry& e, std::string name)
      : name_(std::move(name)), type_(e.type), size_(e.size), mode_(e.mode), uid_(e.uid), gid_(e.gid),
        mtime_(e.mtime) {}
  int Group() const override { return gid_; }
  bool IsDir() const override { return type_ == kDir; }
  bool IsRegular() const override { return type_ == kFile; }
  bool IsSymlink() const override { return type_ == kLink; }
  base::TimePoint ModTime() const override { return mtime_; }
  FileMode Mode() const override { return mode_; }
  std::string Name() const override { return name_; }
  int Owner() const override { return uid_; }
  int64_t Size() const override { return size_; }

 private:
  std::string name_;
  EntryType type_;
  int64_t size_;
  FileMode mode_;
  int uid_, gid_;
  base::TimePoint mtime_;
};

std::string LastElem(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}
// "a/b/" gives "a" and "a" gives ".". "/a" gives an empty string, which Find also resolves to the
// root, since Split returns no elements for it.
std::string DirPart(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return i == std::string_view::npos ? "." : std::string(p.substr(0, i));
}

base::Error NotExist(std::string_view op, std::string_view p) { return PathError(op, p, ENOENT); }
base::Error Exist(std::string_view op, std::string_view p) { return PathError(op, p, EEXIST); }

class FakeFS;

// An open handle. It shares ownership of the entry, so it keeps working after the entry is removed
// or renamed. Position, seed and block cache belong to the handle; size and content belong to the
// entry and are seen by its other handles.
class FakeFile final : public File {
 public:
  FakeFile(std::shared_ptr<FakeFS> fs, EntryPtr e, std::string presented)
      : fs_(std::move(fs)), e_(std::move(e)), presented_(std::move(presented)) {}
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override;
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  base::Result<int64_t> Seek(int64_t off, int whence) override;
  base::Result<FileInfoPtr> Stat() override;
  base::Status Sync() override { return base::Ok(); }
  base::Status Truncate(int64_t size) override;
  base::Result<size_t> Write(std::string_view d) override;
  base::Result<size_t> WriteAt(std::string_view d, int64_t off) override;

 private:
  base::Result<size_t> shortRead(std::span<char> buf, int64_t off);  // fs lock held
  base::Result<size_t> writeAt(std::string_view d, int64_t off);      // fs lock held

  std::shared_ptr<FakeFS> fs_;
  EntryPtr e_;
  // The name as spelled by the caller when case is ignored; empty means that the entry's current
  // name is reported.
  std::string presented_;
  int64_t offset_ = 0;
  uint64_t seed_ = 0;
  bool seeded_ = false;
  int64_t block_idx_ = -1;  // the block held in block_
  std::string block_;
};

class FakeFS final : public Filesystem, public std::enable_shared_from_this<FakeFS> {
 public:
  FakeFS(std::string uri, bool insens, bool with_content) : uri_(std::move(uri)), insens_(insens),
                                                             with_content_(with_content) {
    root_ = std::make_shared<Entry>();
    root_->name = "/";
    root_->type = kDir;
    root_->mode = 0700;
    root_->mtime = base::RealClock().Now();
  }

  // Every entry's data, size and time are guarded by mu_ too, so that
  // handles of one file do not race.
  std::mutex mu_;
  FakeFSCounters counters_;  // guarded by mu_
  std::string uri_;
  EntryPtr root_;
  bool insens_, with_content_;
  base::Duration latency_{};

  // Sleeps while the caller holds mu_, so with a latency set, concurrent operations wait for one
  // another and their delays add up.
  void Pause() {
    if (latency_ > base::Duration::zero()) std::this_thread::sleep_for(latency_);
  }
  // The form under which an entry is filed in children. Inserts, lookups and erases must use it,
  // or Split, or names with capitals would be missed when case is ignored.
  std::string Key(std::string_view s) const { return insens_ ? UnicodeLowercaseNormalized(s) : std::string(s); }

  // Breaks a path into map keys: with case ignored, "/Foo/bar/" gives "foo" and "bar". A path of
  // slashes alone gives an empty list.
  std::vector<std::string> Split(std::string p) const {
    if (insens_) p = UnicodeLowercaseNormalized(p);
    std::vector<std::string> out;
    size_t a = 0, b = p.size();
    while (a < b && p[a] == '/') a++;
    while (b > a && p[b - 1] == '/') b--;
    if (a == b) return out;
    std::string_view v(p.data() + a, b - a);
    size_t i = 0;
    for (;;) {
      size_t j = v.find('/', i);
      out.emplace_back(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    return out;
  }
  // Null means that an element is missing or that the path goes on below something that is not a
  // directory. Links are returned as they are, not followed. The caller holds mu_.
  EntryPtr Find(const std::string& p) const {
    if (p == "." || p == "/") return root_;
    EntryPtr e = root_;
    for (auto& el : Split(p)) {
      if (e->type != kDir) return nullptr;
      auto it = e->children.find(el);
      if (it == e->children.end()) return nullptr;
      e = it->second;
    }
    return e;
  }
  EntryPtr Parent(const std::string& p) const { return Find(DirPart(p)); }

  FilePtr MakeFile(EntryPtr e, const std::string& p, bool presented) {
    return std::make_shared<FakeFile>(shared_from_this(), std::move(e),
                                      presented && insens_ ? LastElem(p) : std::string());
  }

  base::Status Chmod(const std::string& n, FileMode m) override {
    std::lock_guard lk(mu_);
    // Counted before the lookup, here and in the other counted operations, so failed calls count
    // too.
    counters_.Chmod++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("chmod", n));
    e->mode = m;
    return base::Ok();
  }
  base::Status Lchown(const std::string& n, int uid, int gid) override {
    std::lock_guard lk(mu_);
    counters_.Lchown++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("lchown", n));
    e->uid = uid;
    e->gid = gid;
    return base::Ok();
  }
  base::Status Chtimes(const std::string& n, base::TimePoint, base::TimePoint m) override {
    std::lock_guard lk(mu_);
    counters_.Chtimes++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("chtimes", n));
    e->mtime = m;
    return base::Ok();
  }
  // Shared by Create and CreateSymlink, which hold mu_. An existing file is emptied in place, not
  // replaced, so handles already open on it see size 0 and then the new writes.
  base::Result<EntryPtr> createLocked(const std::string& n) {
    if (auto e = Find(n)) {
      if (e->type == kDir) return base::Fail(Exist("open", n));
      if (e->type == kLink) return base::Fail("following symlink not supported");
      e->size = 0;
      e->mtime = base::RealClock().Now();
      e->mode = 0666;
      e->content.clear();
      return e;
    }
    auto parent = Parent(n);
    if (!parent) return base::Fail(NotExist("open", n));
    if (parent->type != kDir) return base::Fail("not a directory");
    auto e = std::make_shared<Entry>();
    e->name = LastElem(n);
    e->mode = 0666;
    e->mtime = base::RealClock().Now();
    e->has_content = with_content_;
    parent->children[Key(e->name)] = e;
    return e;
  }
  base::Result<FilePtr> Create(const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.Create++;
    Pause();
    auto e = createLocked(n);
    if (!e) return base::Fail(e.error());
    return MakeFile(*e, n, true);
  }
  base::Status CreateSymlink(const std::string& target, const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.Create++;
    Pause();
    auto e = createLocked(n);
    if (!e) return base::Fail(e.error());
    (*e)->type = kLink;
    (*e)->dest = target;
    return base::Ok();
  }
  // Names come in the sorted order of the map keys but in their stored spelling. A file gives an
  // empty list, as it has no children.
  base::Result<std::vector<std::string>> DirNames(const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.DirNames++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("open", n));
    std::vector<std::string> out;
    for (auto& [k, c] : e->children) out.push_back(c->name);
    return out;
  }
  base::Result<FileInfoPtr> statLocked(const std::string& n) {
    counters_.Lstat++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("lstat", n));
    // With case ignored, the info bears the name as asked for: with "Foo" stored, Lstat of "FOO"
    // reports "FOO". The root keeps its own name.
    std::string name = insens_ && n != "." && n != "/" ? LastElem(n) : e->name;
    return FileInfoPtr(std::make_shared<FakeInfo>(*e, name));
  }
  base::Result<FileInfoPtr> Lstat(const std::string& n) override {
    std::lock_guard lk(mu_);
    return statLocked(n);
  }
  base::Result<FileInfoPtr> Stat(const std::string& n) override { return Lstat(n); }
  base::Status Mkdir(const std::string& n, FileMode m) override {
    std::lock_guard lk(mu_);
    counters_.Mkdir++;
    Pause();
    auto parent = Parent(n);
    if (!parent) return base::Fail(NotExist("mkdir", n));
    if (parent->type != kDir) return base::Fail(Exist("mkdir", n));
    std::string key = Key(LastElem(n));
    if (parent->children.count(key)) return base::Fail(Exist("mkdir", n));
    auto e = std::make_shared<Entry>();
    e->name = LastElem(n);
    e->type = kDir;
    e->mode = m;
    e->mtime = base::RealClock().Now();
    parent->children[key] = e;
    return base::Ok();
  }
  base::Status MkdirAll(const std::string& n, FileMode m) override {
    std::lock_guard lk(mu_);
    counters_.MkdirAll++;
    Pause();
    if (n == "." || n == "/") return base::Ok();
    std::vector<std::string> given;
    {
      bool ins = insens_;
      insens_ = false;  // keep the caller's spelling for new names
      given = Split(n);
      insens_ = ins;
    }
    EntryPtr e = root_;
    // With "Foo" in the tree and case ignored, "foo/Bar" descends into "Foo" and adds "Bar" under
    // the key "bar". A call that fails has added nothing: below a directory just created
    // everything is new, so a file can be in the way only before that.
    for (auto& el : given) {
      auto it = e->children.find(Key(el));
      if (it == e->children.end()) {
        auto d = std::make_shared<Entry>();
        d->name = el;
        d->type = kDir;
        d->mode = m;
        d->mtime = base::RealClock().Now();
        e->children[Key(el)] = d;
        e = d;
      } else {
        if (it->second->type != kDir) return base::Fail("not a directory");
        e = it->second;
      }
    }
    return base::Ok();
  }
  base::Result<FilePtr> Open(const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.Open++;
    Pause();
    auto e = Find(n);
    if (!e || e->type != kFile) return base::Fail(NotExist("open", n));
    return MakeFile(e, n, true);
  }
  base::Result<FilePtr> OpenFile(const std::string& n, int flags, FileMode m) override {
    // Must come before the lock: Open takes mu_ itself, and one thread cannot lock a std::mutex
    // twice. Such a call counts as Open, not as OpenFile.
    if (!(flags & O_CREAT)) return Open(n);
    std::lock_guard lk(mu_);
    counters_.OpenFile++;
    Pause();
    auto parent = Parent(n);
    if (!parent) return base::Fail(NotExist("open", n));
    if (parent->type != kDir) return base::Fail("not a directory");
    std::string key = Key(LastElem(n));
    auto it = parent->children.find(key);
    if (it != parent->children.end()) {
      if (flags & O_EXCL) return base::Fail(Exist("open", n));
      if (it->second->type == kDir) return base::Fail(Exist("open", n));
    }
    auto e = std::make_shared<Entry>();
    e->name = LastElem(n);
    e->mode = m;
    e->mtime = base::RealClock().Now();
    e->has_content = with_content_;
    parent->children[key] = e;
    return MakeFile(e, n, false);
  }
  std::vector<OptionPtr> Options() override { return {}; }
  base::Result<std::string> ReadSymlink(const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.ReadSymlink++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("readlink", n));
    if (e->type != kLink) return base::Fail("not a symlink");
    return e->dest;
  }
  base::Status Remove(const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.Remove++;
    Pause();
    auto e = Find(n);
    if (!e) return base::Fail(NotExist("remove", n));
    if (!e->children.empty()) return base::Fail("not empty");
    auto parent = Parent(n);
    // Drops the tree's reference only; an open handle still holds the entry and can go on reading
    // and writing it.
    if (parent) parent->children.erase(Key(LastElem(n)));
    return base::Ok();
  }
  base::Status RemoveAll(const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.RemoveAll++;
    Pause();
    auto parent = Parent(n);
    if (parent && parent->type == kDir) parent->children.erase(Key(LastElem(n)));
    return base::Ok();
  }
  base::Status Rename(const std::string& o, const std::string& n) override {
    std::lock_guard lk(mu_);
    counters_.Rename++;
    Pause();
    std::string okey = Key(LastElem(o)), nkey = Key(LastElem(n));
    auto op = Parent(o), np = Parent(n);
    if (!op || !np || op->type != kDir || np->type != kDir || !op->children.count(okey)) {
      return base::Fail(NotExist("rename", o));
    }
    auto e = op->children[okey];
    // Same slot, so only the spelling changes, as from "foo" to "Foo" when case is ignored.
    // Without this branch the code below would store the entry and then erase it under the same
    // key.
    if (op == np && okey == nkey) {
      e->name = LastElem(n);
      return base::Ok();
    }
    if (auto it = np->children.find(nkey); it != np->children.end() && it->second->type == kDir) {
      return base::Fail("is a directory");
    }
    np->children[nkey] = e;
    e->name = LastElem(n);
    op->children.erase(okey);
    return base::Ok();
  }
  base::Result<std::vector<std::string>> Roots() override { return std::vector<std::string>{"/"}; }
  // Entries have no identity number, so equal metadata stands in for it. Size is not compared, and
  // distinct entries that agree in the rest count as one file.
  bool SameFile(const FileInfoPtr& a, const FileInfoPtr& b) override {
    if (!a || !b) return false;
    bool names = insens_ ? Key(a->Name()) == Key(b->Name()) : a->Name() == b->Name();
    return names && a->ModTime() == b->ModTime() && a->Mode() == b->Mode() && a->IsDir() == b->IsDir() &&
           a->IsRegular() == b->IsRegular() && a->IsSymlink() == b->IsSymlink() && a->Owner() == b->Owner() &&
           a->Group() == b->Group();
  }
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return FilesystemTypeFake; }
  std::string URI() override { return uri_; }
  base::Status Hide(const std::string&) override { return base::Ok(); }
  base::Status Unhide(const std::string&) override { return base::Ok(); }
  base::Result<std::vector<std::string>> Glob(const std::string&) override { return base::Fail(ErrNotImplemented()); }
  base::Result<Usage> GetUsage(const std::string&) override { return base::Fail(ErrNotImplemented()); }
  base::Status Walk(const std::string&, const WalkFunc&) override { return base::Fail(ErrNotImplemented()); }
  base::Result<WatchQueues> Watch(const std::string&, MatcherPtr, const base::ContextPtr&, bool) override {
    return base::Fail(ErrWatchNotSupported());
  }
  FilesystemPtr Underlying() override { return nullptr; }
  WrapperType GetWrapperType() override { return WrapperNone; }
};

std::string FakeFile::Name() const {
  if (!presented_.empty()) return presented_;
  std::lock_guard lk(fs_->mu_);
  return e_->name;
}

base::Result<FileInfoPtr> FakeFile::Stat() {
  std::lock_guard lk(fs_->mu_);
  return FileInfoPtr(std::make_shared<FakeInfo>(*e_, presented_.empty() ? e_->name : presented_));
}

// One read step for Read and ReadAt; 0 means end of file. It may return less than asked, because
// generated data is served from one block per call.
base::Result<size_t> FakeFile::shortRead(std::span<char> buf, int64_t off) {
  if (e_->type == kDir) return base::Fail("is a directory");
  if (off >= e_->size) return size_t(0);
  if (e_->has_content) {
    int64_t avail = int64_t(e_->content.size()) - off;
    size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), std::max<int64_t>(avail, 0)));
    std::copy_n(e_->content.data() + off, n, buf.data());
    offset_ = off + int64_t(n);
    return n;
  }
  if (!seeded_) {
    // Taken at the first generated read and then kept, so a later rename does not change what this
    // handle reads. The directory plays no part: files of equal name have equal data, up to their
    // sizes.
    seed_ = Fnv1(e_->name);
    seeded_ = true;
  }
  int64_t k = off / kBlock;
  if (block_idx_ != k) {
    // The bytes of block k come from a generator seeded with seed + k.
    std::mt19937_64 rng(seed_ + uint64_t(k));
    block_.resize(kBlock);
    for (int64_t i = 0; i < kBlock; i += 8) {
      uint64_t v = rng();
      // Shifting out the low byte first keeps the data independent of the host's byte order.
      for (int j = 0; j < 8; j++) block_[size_t(i + j)] = char(v >> (8 * j));
    }
    block_idx_ = k;
  }
  int64_t in_block = off % kBlock;
  // The least of the room in buf, the rest of the file and the rest of the block. At offset 20000
  // of a 40000-byte file with a buffer of 65536, in_block is 3616 and min(65536, 20000, 12768)
  // gives 12768 bytes.
  size_t n = size_t(std::min({int64_t(buf.size()), e_->size - off, kBlock - in_block}));
  std::copy_n(block_.data() + in_block, n, buf.data());
  offset_ = off + int64_t(n);
  return n;
}

base::Result<size_t> FakeFile::Read(std::span<char> buf) {
  std::lock_guard lk(fs_->mu_);
  auto r = shortRead(buf, offset_);
  return r;
}

// Repeats steps until buf is full, so a read may cross blocks. If the file ends first, the result
// is ErrEOF without a count, though buf is partly filled: asking 150 bytes of a 100-byte file
// copies 100 and then fails.
base::Result<size_t> FakeFile::ReadAt(std::span<char> buf, int64_t off) {
  std::lock_guard lk(fs_->mu_);
  size_t done = 0;
  while (done < buf.size()) {
    auto r = shortRead(buf.subspan(done), off + int64_t(done));
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(base::ErrEOF());
    done += *r;
  }
  return done;
}

// Without stored content the bytes of d are dropped and only the size can grow, so reading back
// gives generated data. With it, a gap between the old end and off is filled with zeros.
base::Result<size_t> FakeFile::writeAt(std::string_view d, int64_t off) {
  if (e_->type == kDir) return base::Fail("is a directory");
  int64_t end = off + int64_t(d.size());
  if (e_->has_content) {
    if (int64_t(e_->content.size()) < end) e_->content.resize(size_t(end), '\0');
    std::copy(d.begin(), d.end(), e_->content.begin() + off);
  }
  block_idx_ = -1;
  offset_ = end;
  if (e_->size < end) e_->size = end;
  return d.size();
}

base::Result<size_t> FakeFile::Write(std::string_view d) {
  std::lock_guard lk(fs_->mu_);
  return writeAt(d, offset_);
}

base::Result<size_t> FakeFile::WriteAt(std::string_view d, int64_t off) {
  std::lock_guard lk(fs_->mu_);
  return writeAt(d, off);
}

// Shrinking pulls back the position of this handle only; another one left beyond the new end reads
// 0 bytes, as shortRead checks the size.
base::Status FakeFile::Truncate(int64_t size) {
  std::lock_guard lk(fs_->mu_);
  if (e_->has_content) e_->content.resize(size_t(size), '\0');
  block_idx_ = -1;
  e_->size = size;
  if (offset_ > size) offset_ = size;
  return base::Ok();
}

// Afterwards the position lies between 0 and the size, unlike with lseek, which may go past the
// end. In a 100-byte file, Seek(150, 0) leaves it at 100 and returns ErrEOF; Seek(-1, 0) leaves it
// at 0 and fails.
base::Result<int64_t> FakeFile::Seek(int64_t off, int whence) {
  std::lock_guard lk(fs_->mu_);
  if (e_->type == kDir) return base::Fail("is a directory");
  block_idx_ = -1;
  switch (whence) {
    case 0: offset_ = off; break;
    case 1: offset_ += off; break;
    case 2: offset_ = e_->size + off; break;
    default: break;
  }
  if (offset_ < 0) {
    offset_ = 0;
    return base::Fail("seek before start");
  }
  if (offset_ > e_->size) {
    offset_ = e_->size;
    return base::Fail(base::ErrEOF());
  }
  return offset_;
}

struct Params {
  std::string key;
  std::map<std::string, std::string> q;
  // Gives 0 for a missing key, trailing characters or a number out of range, where stoll throws.
  // For "10k" it uses two of three characters, so the result is 0.
  int64_t Int(const std::string& k) const {
    auto it = q.find(k);
    if (it == q.end()) return 0;
    try {
      size_t used = 0;
      int64_t v = std::stoll(it->second, &used, 10);
      return used == it->second.size() ? v : 0;
    } catch (...) {
      return 0;
    }
  }
  bool True(const std::string& k) const {
    auto it = q.find(k);
    return it != q.end() && it->second == "true";
  }
};

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(uint8_t(s[i + 1])) &&
               std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parts are split before they are unescaped, so an escaped "&" or "=" stays inside its value.
// After a scheme, the text up to the next slash is dropped too: "host/a" gives the key "/a".
Params ParseRoot(const std::string& root) {
  Params p;
  std::string_view s = root;
  auto qpos = s.find('?');
  std::string_view path = s.substr(0, qpos);
  if (auto sch = path.find("://"); sch != std::string_view::npos) {
    auto rest = path.substr(sch + 3);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  p.key = Unescape(path);
  if (qpos != std::string_view::npos) {
    std::string_view q = s.substr(qpos + 1);
    while (!q.empty()) {
      auto amp = q.find('&');
      auto kv = q.substr(0, amp);
      auto eq = kv.find('=');
      std::string k = Unescape(kv.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1));
      p.q.try_emplace(k, v);  // the first value counts
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  return p;
}

std::mutex table_mu;
// The map is allocated once and never freed, so no destructor runs on it at exit. Callers hold
// table_mu.
std::map<std::string, std::shared_ptr<FakeFS>>& Table() {
  static auto* t = new std::map<std::string, std::shared_ptr<FakeFS>>();
  return *t;
}

}  // namespace

FilesystemPtr NewFakeFilesystem(const std::string& root, std::vector<OptionPtr>) {
  std::lock_guard lk(table_mu);
  Params p = ParseRoot(root);
  auto& table = Table();
  if (auto it = table.find(root); it != table.end()) return it->second;
  auto fs = std::make_shared<FakeFS>("fake://" + root, p.True("insens"), p.True("content"));
  int64_t files = p.Int("files"), maxsize = p.Int("maxsize"), avg = p.Int("sizeavg");
  if (avg == 0) avg = 1048576;
  if (files > 0 || maxsize > 0) {
    std::mt19937_64 rng(uint64_t(p.Int("seed")));
    int64_t total = 0, count = 0;
    // A limit of 0 means none, and the first limit reached ends the fill. maxsize is in MiB and is
    // checked before each file, so the last one may go over it.
    while ((files == 0 || count < files) && (maxsize == 0 || total / 1048576 < maxsize)) {
      // The draws must keep their number and order, or the same seed would give another tree.
      // Directory names run from 00 to fe.
      std::string d1 = fmt::format("{:02x}", rng() % 255);
      std::string d2 = fmt::format("{:02x}", rng() % 255);
      std::string n = fmt::format("{:016x}", rng() >> 1);
      // With avg at 1048576, sizes run from 524288 to 1572863.
      int64_t size = int64_t(rng() % uint64_t(avg)) + avg / 2;
      auto t = base::TimePoint(std::chrono::seconds(1000000000 + int64_t(rng() % 315360000)));
      std::string dir = d1 + "/" + d2, name = dir + "/" + n;
      (void)fs->MkdirAll(dir, 0755);
      // Chtimes has to follow, because Create stamps the entry with the present time. Truncate
      // sets the size without a write: reads then give generated data, or stored zeros with
      // content=true.
      auto f = fs->Create(name);
      if (f) (void)(*f)->Truncate(size);
      (void)fs->Chtimes(name, t, t);
      total += size;
      count++;
    }
  }
  (void)fs->Mkdir(".tvfolder", 0700);
  // Set after the fill, whose calls would otherwise each sleep. A text that does not parse leaves
  // the latency at zero.
  if (auto it = p.q.find("latency"); it != p.q.end()) {
    if (auto d = base::ParseDuration(it->second)) fs->latency_ = *d;
  }
  table[p.key] = fs;
  return fs;
}

// The counts include the calls that filled the tree. Null or another kind of file system gives a
// value-initialized result.
FakeFSCounters FakeCounters(const FilesystemPtr& fs) {
  auto* f = dynamic_cast<FakeFS*>(fs.get());
  if (f == nullptr) return {};
  std::lock_guard lk(f->mu_);
  return f->counters_;
}

}  // namespace talvorine::fs
