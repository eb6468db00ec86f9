#include "fsindex/maker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fsindex/log.h"
#include "fsindex/names.h"
#include "lib/base/queue.h"
#include "lib/fs/install.h"
#include "utils/filekind.h"

namespace quillora::fsindex {

namespace {

enum Order { kAsc = 0, kDesc = 1, kTime = 2 };
constexpr std::string_view kRunPrefixes[3] = {kAscRunPrefix, kDescRunPrefix, kTimeRunPrefix};
constexpr std::string_view kIndexFiles[3] = {kAscIndexFile, kDescIndexFile, kTimeIndexFile};
// A run record with its zero byte never passes this.
constexpr size_t kRunRecordMax = 2048;
constexpr size_t kFileBuffer = 16 * 1024;

std::string runPath(const std::string& dir, std::string_view prefix, int i) {
  return dir + "/" + std::string(prefix) + std::to_string(i) + std::string(kRunSuffix);
}

void appendHex(std::string& out, uint64_t v) {
  char b[16];
  auto [p, ec] = std::to_chars(b, b + sizeof b, v, 16);
  out.append(b, p);
}

int64_t unixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int iconNumber(std::string_view name, bool dir) {
  const auto& values = utils::IconTypeValues();
  auto it = values.find(utils::GetFileIcon(name, dir));
  return it == values.end() ? 6 : it->second;
}

// The icon number of each extension met, as written (the kind of a file
// depends on its extension alone): a tree holds few of them.
class iconCache {
 public:
  int Get(std::string_view name, bool dir) {
    if (dir) return iconNumber(name, true);
    std::string_view ext = utils::PathExt(name);
    if (auto it = known_.find(ext); it != known_.end()) return it->second;
    const int n = iconNumber(name, false);
    if (known_.size() < kMaxKnown) known_.emplace(std::string(ext), n);
    return n;
  }

 private:
  static constexpr size_t kMaxKnown = 4096;
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, int, hash, std::equal_to<>> known_;
};

// The first error of a group of tasks; setting it cancels the others.
class errorBox {
 public:
  explicit errorBox(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Set(const base::Error& e) {
    {
      std::lock_guard l(mu_);
      if (!err_) err_ = e;
    }
    cancel_();
  }
  std::optional<base::Error> Get() const {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
  base::CancelFunc cancel_;
};

using Batch = std::shared_ptr<const std::vector<DiskMakerItem>>;
using BatchQueue = base::Queue<Batch>;

// The trie key of an item in one order: the sort key, the byte 01 and the
// value in hexadecimal (name offset, or item index for the time order).
void trieKey(Order o, const DiskMakerItem& it, std::string& out) {
  out.clear();
  switch (o) {
    case kAsc:
      appendLower(out, it.name);
      break;
    case kDesc: {
      appendLower(out, it.name);
      if (!std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out = reverseFileName(out);
        break;
      }
      // ASCII, most names: each byte is its own code point, so the part
      // reverseFileName reverses is reversed in place.
      size_t end = out.size();
      if (out.ends_with('/')) {
        --end;
      } else if (auto dot = out.rfind('.'); dot != std::string::npos && dot != 0) {
        end = dot;
      }
      std::reverse(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
    case kTime:
      out += static_cast<char>('0' + it.item.GetFileIcon());
      out += modTimeToString(it.item.ModTimeMillis());
      break;
  }
  out += '\x01';
  appendHex(out, static_cast<uint64_t>(o == kTime ? it.itemIndex : it.nameOffset));
}

// One key of a run: where its bytes are, and its first eight bytes as a
// big-endian number (zero-padded), which orders most pairs of keys without
// reaching into the buffer.
struct keySpan {
  uint64_t head = 0;
  uint32_t off = 0, len = 0;
};

// The keys of one run, collected in one buffer (no allocation per key)
// and sorted in byte order when the run is written.
struct runKeys {
  std::string bytes;
  std::vector<keySpan> spans;
  // Node slots a trie of these keys would take at most: 256 for the root
  // block and one per key byte and end marker. Spilling on this bound keeps
  // a run within what a trie of the same slots would hold.
  int64_t slots = 256;

  void Add(std::string_view k) {
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0U);
    }
    spans.push_back(keySpan{head, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(k.size())});
    bytes.append(k);
    slots += static_cast<int64_t>(k.size()) + 1;
  }
  bool Empty() const { return spans.empty(); }
  std::string_view At(const keySpan& s) const { return std::string_view(bytes).substr(s.off, s.len); }
  // Byte order of two keys (a shorter key first when it begins the other).
  bool Less(const keySpan& a, const keySpan& b) const {
    if (a.head != b.head) return a.head < b.head;
    return At(a) < At(b);
  }

  // Keys are sorted a chunk at a time as they come in, while the source
  // is still being read, so that only a merge of the chunks is left when
  // it ends. Chunk i is spans[ends[i-1], ends[i]).
  std::vector<size_t> ends;
  size_t sortedTo() const { return ends.empty() ? 0 : ends.back(); }
  void SortChunk() {
    if (spans.size() == sortedTo()) return;
    std::sort(spans.begin() + static_cast<std::ptrdiff_t>(sortedTo()), spans.end(),
              [this](const keySpan& a, const keySpan& b) { return Less(a, b); });
    ends.push_back(spans.size());
  }
};

// Keys sorted into one chunk before the next one starts.
constexpr size_t kSortChunk = 8192;

void sortRun(runKeys& run) {
  run.SortChunk();
  // Neighbouring chunks merged pairwise until one is left.
  auto less = [&run](const keySpan& a, const keySpan& b) { return run.Less(a, b); };
  while (run.ends.size() > 1) {
    std::vector<size_t> merged;
    size_t from = 0;
    for (size_t i = 0; i < run.ends.size(); i += 2) {
      if (i + 1 < run.ends.size()) {
        std::inplace_merge(run.spans.begin() + static_cast<std::ptrdiff_t>(from),
                           run.spans.begin() + static_cast<std::ptrdiff_t>(run.ends[i]),
                           run.spans.begin() + static_cast<std::ptrdiff_t>(run.ends[i + 1]), less);
        from = run.ends[i + 1];
      } else {
        from = run.ends[i];
      }
      merged.push_back(from);
    }
    run.ends = std::move(merged);
  }
}

// Writes every key of a run once, in ascending byte order, as
// "key value\0" (the key split at its last byte 01).
base::Status saveRun(runKeys& run, const std::string& path) {
  auto f = osFile::Open(path, O_WRONLY | O_CREAT | O_TRUNC, kSnapshotFileMode);
  if (!f) return base::Fail(f.error());
  sortRun(run);
  bufWriter w(*f, kFileBuffer);
  std::string rec;
  std::string_view prev;
  bool first = true;
  for (const auto& s : run.spans) {
    std::string_view key = run.At(s);
    if (!first && key == prev) continue;
    first = false;
    prev = key;
    auto sep = key.rfind('\x01');
    if (sep == std::string_view::npos) continue;
    rec.assign(key.substr(0, sep));
    rec += ' ';
    rec.append(key.substr(sep + 1));
    rec += '\0';
    w.Write(rec);
    if (!w.Err()) break;
  }
  w.Flush();
  if (!w.Err()) return w.Err();
  return f->Close();
}

// The runs of one order: how many, and the only one, sorted, when all the
// keys fitted in one (it is written into the index file with no run file
// between).
struct orderRuns {
  int runs = 0;
  std::unique_ptr<runKeys> only;
};

// Collects one order's keys from the batches and hands each full run to a
// saver task that sorts and writes it as the next run file; a last run that
// is the only one is sorted here and kept.
orderRuns MakeTrie(const base::ContextPtr& ctx, Order o, BatchQueue& in, const std::string& dir, int64_t slots,
                   errorBox& errs) {
  base::Queue<std::unique_ptr<runKeys>> toSaver(1);
  std::thread saver([&] {
    int i = 0;
    while (auto t = toSaver.Receive()) {
      auto st = saveRun(**t, runPath(dir, kRunPrefixes[o], i++));
      if (!st) errs.Set(st.error());
    }
  });
  int runs = 0;
  auto run = std::make_unique<runKeys>();
  std::string key;
  auto spill = [&] {
    if (!toSaver.Send(std::move(run), *ctx)) return false;
    ++runs;
    run = std::make_unique<runKeys>();
    return true;
  };
  bool stopped = false;
  while (!stopped) {
    auto b = in.Receive(*ctx);
    if (!b || ctx->Done().Closed()) break;
    for (const auto& it : **b) {
      trieKey(o, it, key);
      run->Add(key);
      if (run->spans.size() - run->sortedTo() >= kSortChunk) run->SortChunk();
      if (run->slots > slots && !spill()) {
        stopped = true;
        break;
      }
    }
  }
  orderRuns out;
  if (!stopped && !run->Empty() && !ctx->Done().Closed()) {
    if (runs == 0) {
      sortRun(*run);
      out.only = std::move(run);
      runs = 1;
    } else {
      spill();
    }
  }
  toSaver.Close();
  saver.join();
  out.runs = runs;
  return out;
}

// One open run during a merge.
// The item number a run record ends with, in hexadecimal; false when the
// text is not one.
bool parseRunItem(std::string_view hex, uint64_t& item) {
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), item, 16);
  return !hex.empty() && ec == std::errc() && p == hex.data() + hex.size();
}

// Ends an index file: flushed, holding `expect` records when that is not
// negative, fsync-ed when asked and closed. A file that fails any of these
// is removed.
base::Status finishIndex(bufWriter& w, osFile& out, const std::string& outPath, int64_t written, int64_t expect,
                         bool sync) {
  auto fail = [&](base::Error e) -> base::Status {
    (void)out.Close();  // the file is removed: its close says nothing
    unlink(outPath.c_str());
    return base::Fail(std::move(e));
  };
  w.Flush();
  if (!w.Err()) return fail(w.Err().error());
  if (expect >= 0 && written != expect) {
    return fail(base::Error(outPath + ": " + std::to_string(written) + " records of " + std::to_string(expect)));
  }
  if (sync) {
    if (auto st = out.Sync(); !st) return fail(st.error());
  }
  if (auto st = out.Close(); !st) {
    unlink(outPath.c_str());
    return st;
  }
  return base::Ok();
}

struct fileMerge {
  osFile f;
  bufReader reader;
  int run = 0;
  std::string currName;
  uint64_t currItem = 0;
  int64_t total = 0;
  bool eof = false;

  fileMerge(osFile file, int r) : f(std::move(file)), reader(f, kFileBuffer), run(r) {}

  // The next record; false at the end. A record that cannot be a run
  // record is an error.
  base::Result<bool> next() {
    std::string rec;
    bool tooLong = false;
    if (!reader.ReadRecord(rec, kRunRecordMax - 1, tooLong)) {
      eof = true;
      if (!reader.Err()) return base::Fail(reader.Err().error());
      return false;
    }
    auto sp = rec.rfind(' ');
    if (tooLong || sp == std::string::npos || sp == 0) return base::Fail("bad run record in " + f.Path());
    if (!parseRunItem(std::string_view(rec).substr(sp + 1), currItem)) {
      return base::Fail("bad run record in " + f.Path());
    }
    rec.resize(sp);
    currName = std::move(rec);
    ++total;
    return true;
  }
};

// Heap order: smaller key first, the earlier run on a tie.
bool mergeAfter(const fileMerge* a, const fileMerge* b) {
  int c = a->currName.compare(b->currName);
  return c > 0 || (c == 0 && a->run > b->run);
}

std::string_view magicOf(std::string_view prefix) {
  if (prefix == kDescRunPrefix) return kDescMagic;
  if (prefix == kTimeRunPrefix) return kTimeMagic;
  return kAscMagic;
}

base::Status syncDir(const std::string& dir) {
  auto d = osFile::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return base::Fail(d.error());
  if (auto st = d->Sync(); !st) return st;
  return d->Close();
}

// Cuts a file of a failed snapshot back to its not-ready header.
void discard(const osFile& f, std::string_view magic) {
  if (ftruncate(f.Fd(), kHeaderSize) != 0) IndexerLog().Warnln("truncate failed", f.Path(), strerror(errno));
  if (auto st = f.WriteAt(FileHeader{std::string(magic), 0, 1, 1}.Pack(), 0); !st) {
    IndexerLog().Warnln("rewrite header failed", f.Path(), st.error().Text());
  }
}

void removeRuns(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> runs;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.ends_with(kRunSuffix)) runs.emplace_back(n);
  }
  closedir(d);
  for (const auto& n : runs) {
    if (unlink((dir + "/" + n).c_str()) != 0 && errno != ENOENT) {
      IndexerLog().Warnln("remove run failed", dir + "/" + n, strerror(errno));
    }
  }
}

}  // namespace

bool isKeySmaller(std::string_view a, std::string_view b) {
  auto split = [](std::string_view p) {
    std::vector<std::string_view> parts;
    for (size_t i = 0;;) {
      auto j = p.find('/', i);
      parts.push_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) return parts;
      i = j + 1;
    }
  };
  auto pa = split(a), pb = split(b);
  const size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  }
  // One path ended: its last component against the other's next one.
  if (pa.size() < pb.size()) return pa.back() < pb[n];
  if (pb.size() < pa.size()) return pa[n] < pb.back();
  return false;
}

base::Status mergeFiles(const base::ContextPtr& ctx, const std::string& dir, std::string_view prefix,
                        std::string_view outName, int n, int64_t expect, bool sync) {
  std::vector<std::unique_ptr<fileMerge>> runs;
  // Every run goes when the merge returns, whatever the outcome.
  struct remover {
    std::vector<std::unique_ptr<fileMerge>>& runs;
    const std::string& dir;
    std::string_view prefix;
    int n;
    ~remover() {
      runs.clear();
      for (int i = 0; i < n; ++i) {
        std::string p = runPath(dir, prefix, i);
        if (unlink(p.c_str()) != 0 && errno != ENOENT) IndexerLog().Warnln("remove run failed", p, strerror(errno));
      }
    }
  } cleanup{runs, dir, prefix, n};

  std::vector<fileMerge*> heap;
  for (int i = 0; i < n; ++i) {
    auto f = osFile::Open(runPath(dir, prefix, i), O_RDONLY);
    if (!f) return base::Fail(f.error());
    runs.push_back(std::make_unique<fileMerge>(std::move(*f), i));
    auto got = runs.back()->next();
    if (!got) return base::Fail(got.error());
    if (*got) heap.push_back(runs.back().get());
  }
  if (heap.empty()) return base::Ok();
  std::make_heap(heap.begin(), heap.end(), mergeAfter);

  const std::string outPath = dir + "/" + std::string(outName);
  auto out = osFile::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC, kSnapshotFileMode);
  if (!out) return base::Fail(out.error());
  auto fail = [&](base::Error e) -> base::Status {
    (void)out->Close();  // the file is removed: its close says nothing
    unlink(outPath.c_str());
    return base::Fail(std::move(e));
  };
  bufWriter w(*out, kFileBuffer);
  FileHeader h{std::string(magicOf(prefix)), 0, 1, 1};
  w.Write(h.Pack());
  int64_t written = 0;
  char v[8];
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), mergeAfter);
    fileMerge* top = heap.back();
    putU64(v, top->currItem);
    w.Write(std::string_view(v, 8));
    if (!w.Err()) return fail(w.Err().error());
    ++written;
    auto got = top->next();
    if (!got) return fail(got.error());
    if (*got) {
      std::push_heap(heap.begin(), heap.end(), mergeAfter);
    } else {
      heap.pop_back();
    }
    if ((written & 0xFFFF) == 0 && ctx->Done().Closed()) return fail(ctx->Err().value_or(base::ErrCanceled()));
  }
  return finishIndex(w, *out, outPath, written, expect, sync);
}

namespace {

// Writes the index file of an order from its only run, sorted: what
// mergeFiles makes of that run saved, without the run file.
base::Status writeIndex(const base::ContextPtr& ctx, const std::string& dir, Order o, const runKeys& run,
                        int64_t expect, bool sync) {
  const std::string outPath = dir + "/" + std::string(kIndexFiles[o]);
  auto out = osFile::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC, kSnapshotFileMode);
  if (!out) return base::Fail(out.error());
  auto fail = [&](base::Error e) -> base::Status {
    (void)out->Close();  // the file is removed: its close says nothing
    unlink(outPath.c_str());
    return base::Fail(std::move(e));
  };
  bufWriter w(*out, kFileBuffer);
  w.Write(FileHeader{std::string(magicOf(kRunPrefixes[o])), 0, 1, 1}.Pack());
  int64_t written = 0;
  char v[8];
  std::string_view prev;
  bool first = true;
  for (const auto& s : run.spans) {
    std::string_view key = run.At(s);
    if (!first && key == prev) continue;
    first = false;
    prev = key;
    auto sep = key.rfind('\x01');
    if (sep == std::string_view::npos) continue;
    // The limits a run record read back has.
    if (sep == 0 || key.size() > kRunRecordMax - 1) {
      return fail(base::Error("bad run record in " + runPath(dir, kRunPrefixes[o], 0)));
    }
    uint64_t value = 0;
    if (!parseRunItem(key.substr(sep + 1), value)) {
      return fail(base::Error("bad run record in " + runPath(dir, kRunPrefixes[o], 0)));
    }
    putU64(v, value);
    w.Write(std::string_view(v, 8));
    if (!w.Err()) return fail(w.Err().error());
    ++written;
    if ((written & 0xFFFF) == 0 && ctx->Done().Closed()) return fail(ctx->Err().value_or(base::ErrCanceled()));
  }
  return finishIndex(w, *out, outPath, written, expect, sync);
}

}  // namespace

MakerEntry MakerEntryOf(const netfs::NetFileInfo& e, std::string_view path) {
  return {path, e.Size(), unixMillis(e.ModTime()), e.Mode(), e.IsDir()};
}

DiskSnapshotMaker::DiskSnapshotMaker(std::shared_ptr<netfs::NetFileInfoQueue> source, MakerOptions opts)
    : DiskSnapshotMaker(Pull([q = std::move(source), path = std::string()](const base::ContextPtr& ctx,
                                                                            MakerEntry& out) mutable {
                          auto r = q->Receive(*ctx);
                          if (!r) return Pulled::kClosed;
                          const netfs::NetFileInfoPtr& e = *r;
                          if (!e || netfs::IsEnd(e)) return Pulled::kEnd;
                          path = e->Path();
                          out = MakerEntryOf(*e, path);
                          return Pulled::kEntry;
                        }),
                        opts) {}

DiskSnapshotMaker::DiskSnapshotMaker(Pull source, MakerOptions opts)
    : delCap(opts.delCap), pull_(std::move(source)), opts_(opts) {
  // The installers' switch turns the fsyncs off for every writer at once.
  opts_.sync = opts_.sync && fs::InstallSync();
}

struct DiskSnapshotMaker::writers {
  osFile itemFile, nameFile;
  std::optional<bufWriter> item, name;
  std::shared_ptr<std::vector<DiskMakerItem>> batch;
  BatchQueue* queues[3] = {nullptr, nullptr, nullptr};
  iconCache icons;
  base::ContextPtr ctx;

  base::Status err() const {
    if (!item->Err()) return item->Err();
    return name->Err();
  }
  bool sendBatch() {
    if (!batch || batch->empty()) return true;
    Batch b = std::move(batch);
    batch.reset();
    for (auto* q : queues) {
      if (!q->Send(b, *ctx)) return false;
    }
    return true;
  }
};

std::pair<int64_t, int64_t> DiskSnapshotMaker::findParentIndex(std::string_view path) {
  auto k = path.rfind('/');
  if (k == std::string_view::npos || k == 0) return {0, -1};
  // Most entries share the folder of the one before: no copy of it then.
  std::string_view dir = path.substr(0, k);
  if (parentDir.empty()) parentDir = dir;
  if (dir.starts_with(parentDir)) {
    if (dir.size() != parentDir.size()) parentDir = dir;
  } else {
    removeParentDir(std::string(dir));
    parentDir = dir;
  }
  auto it = indexes.find(parentDir);
  if (it != indexes.end()) return {it->second.ItemIndex, it->second.NameOffset};
  IndexerLog().Warnln("parent dir not found:", parentDir);
  return {-1, 0};
}

void DiskSnapshotMaker::removeParentDir(const std::string& newDir) {
  indexes.erase(parentDir);
  auto k = parentDir.rfind('/');
  if (k != std::string::npos && k > 0) {
    std::string_view up(parentDir.data(), k);
    if (!std::string_view(newDir).starts_with(up)) {
      parentDir.resize(k);
      indexes.erase(parentDir);
    }
  }
  if (static_cast<int64_t>(indexes.size()) <= delCap) return;
  for (auto it = indexes.begin(); it != indexes.end();) {
    const std::string& key = it->first;
    bool inside = newDir.size() > key.size() && newDir.starts_with(key) && newDir[key.size()] == '/';
    if (!inside && isKeySmaller(key, newDir)) {
      it = indexes.erase(it);
    } else {
      ++it;
    }
  }
  if (delCap != -1 && delCap < static_cast<int64_t>(indexes.size())) {
    delCap = 2 * static_cast<int64_t>(indexes.size());
  }
}

void DiskSnapshotMaker::writeNameRecord(int64_t parentOffset, std::string_view name, writers& w) {
  char head[kNameHeadSize];
  putU64(head, static_cast<uint64_t>(parentOffset));
  putU64(head + 8, static_cast<uint64_t>(ItemIndex));
  w.name->Write(std::string_view(head, sizeof head));
  w.name->Write(name);
  w.name->Write(std::string_view("\0", 1));
  NameOffset += static_cast<int64_t>(name.size()) + kNameHeadSize + 1;
}

void DiskSnapshotMaker::makeItem(const MakerEntry& info, std::string_view path, std::pair<int64_t, int64_t> parent,
                                 writers& w) {
  const bool dir = info.dir;
  std::string_view base = fsPathName(path);
  DiskMakerItem mi;
  mi.name = std::string(base);
  if (dir) mi.name += '/';
  mi.item.ParentIndex = parent.first;
  mi.item.NamePos = NameOffset;
  mi.item.FileSize = static_cast<uint64_t>(std::max<int64_t>(info.size, 0));
  mi.item.ModTime = static_cast<uint64_t>(info.unixMillis);
  mi.item.Mode = info.mode;
  mi.item.SetFileIcon(w.icons.Get(base, dir));
  mi.nameOffset = NameOffset;
  mi.itemIndex = ItemIndex;
  if (dir) indexes[std::string(path)] = pathOffset{ItemIndex, NameOffset};
  writeNameRecord(parent.second, mi.name, w);
  char rec[kItemSize];
  mi.item.PackTo(rec);
  w.item->Write(std::string_view(rec, sizeof rec));
  if (!w.batch) {
    w.batch = std::make_shared<std::vector<DiskMakerItem>>();
    w.batch->reserve(opts_.batchItems);
  }
  w.batch->push_back(std::move(mi));
  ++ItemIndex;
}

void DiskSnapshotMaker::makeNameOnly(std::string_view path, std::pair<int64_t, int64_t> parent, writers& w) {
  std::string name(fsPathName(path));
  name += '/';
  indexes[std::string(path)] = pathOffset{0, NameOffset};
  writeNameRecord(parent.second, name, w);
  ++stats_.nameOnly;
}

namespace {

// Why an entry cannot be stored, or "".
std::string_view unstorable(std::string_view path) {
  std::string_view base = fsPathName(path);
  if (base.find('\0') != std::string_view::npos || base.find('\x01') != std::string_view::npos) {
    return "name holds a control byte";
  }
  for (size_t i = 0; i <= path.size();) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j - i > kMaxStoredName) return "name too long";
    i = j + 1;
  }
  return "";
}

}  // namespace

base::Status DiskSnapshotMaker::feed(const base::ContextPtr& ctx, writers& w) {
  std::vector<std::string> chain;
  MakerEntry e;
  while (true) {
    switch (pull_(ctx, e)) {
      case Pulled::kEntry:
        break;
      case Pulled::kEnd:
        return base::Ok();
      case Pulled::kClosed:
        if (ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
        return base::Ok();  // the source closed without its end entry
    }
    std::string_view path = e.path;
    size_t a = path.find_first_not_of('/');
    if (a == std::string_view::npos) continue;  // the root itself
    path.remove_prefix(a);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (auto why = unstorable(path); !why.empty()) {
      ++stats_.skipped;
      IndexerLog().Warnln("index entry left out:", why, "path=", path);
      continue;
    }
    auto parent = findParentIndex(path);
    if (parent.first == -1) {
      // Write name-only records for the missing ancestors, outermost first.
      chain.assign(1, std::string(path.substr(0, path.rfind('/'))));
      while (!chain.empty()) {
        std::string d = chain.back();
        auto pp = findParentIndex(d);
        if (pp.first != -1) {
          makeNameOnly(d, pp, w);
          chain.pop_back();
        } else {
          chain.push_back(d.substr(0, d.rfind('/')));
        }
      }
      parent = findParentIndex(path);
    }
    makeItem(e, path, parent, w);
    if (auto st = w.err(); !st) return st;
    if (w.batch->size() >= opts_.batchItems && !w.sendBatch()) {
      return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    }
  }
}

base::Status DiskSnapshotMaker::Make(const base::ContextPtr& parent, const std::string& dir) {
  const std::string itemPath = dir + "/" + std::string(kItemFile);
  const std::string namePath = dir + "/" + std::string(kNameFile);
  writers w;
  {
    auto f = osFile::Open(itemPath, O_RDWR | O_CREAT | O_TRUNC, kSnapshotFileMode);
    if (!f) return base::Fail(f.error());
    w.itemFile = std::move(*f);
    auto g = osFile::Open(namePath, O_RDWR | O_CREAT | O_TRUNC, kSnapshotFileMode);
    if (!g) return base::Fail(g.error());
    w.nameFile = std::move(*g);
  }
  w.item.emplace(w.itemFile, kFileBuffer);
  w.name.emplace(w.nameFile, kFileBuffer);
  w.item->Write(FileHeader{std::string(kItemMagic), 0, 1, 1}.Pack());
  w.name->Write(FileHeader{std::string(kNameMagic), 0, 1, 1}.Pack());

  auto [ctx, cancel] = base::WithCancel(parent);
  errorBox errs(cancel);
  w.ctx = ctx;
  BatchQueue queues[3] = {BatchQueue(opts_.itemChCap), BatchQueue(opts_.itemChCap), BatchQueue(opts_.itemChCap)};
  orderRuns runs[3];
  std::thread dataSync;
  // Joined before the files are cut back or committed.
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } dataSyncJoin{dataSync};
  {
    std::vector<std::thread> builders;
    for (int o = 0; o < 3; ++o) {
      w.queues[o] = &queues[o];
      builders.emplace_back([&, o] { runs[o] = MakeTrie(ctx, static_cast<Order>(o), queues[o], dir, opts_.trieSlots, errs); });
    }
    auto st = feed(ctx, w);
    if (st && !w.sendBatch()) st = base::Fail(ctx->Err().value_or(base::ErrCanceled()));
    if (!st) errs.Set(st.error());
    for (auto& q : queues) q.Close();
    w.item->Flush();
    w.name->Flush();
    if (auto st = w.err(); !st) errs.Set(st.error());
    // The item and name files are complete: they go to disk while the
    // keys are sorted and the index files written.
    if (opts_.sync && !errs.Get() && ItemIndex > 0) {
      dataSync = std::thread([&] {
        auto st = w.itemFile.Sync();
        if (st) st = w.nameFile.Sync();
        if (!st) errs.Set(st.error());
      });
    }
    for (auto& b : builders) b.join();
  }
  for (int o = 0; o < 3; ++o) stats_.runs[o] = runs[o].runs;
  stats_.items = ItemIndex;
  IndexerLog().Debugln("got trieCount=", runs[0].runs, runs[1].runs, runs[2].runs);

  // A failed snapshot keeps nothing but its two not-ready headers, so it is
  // refused as not ready and frees what it took of a full disk.
  auto failed = [&]() -> base::Status {
    if (dataSync.joinable()) dataSync.join();
    removeRuns(dir);
    for (auto name : kIndexFiles) {
      std::string p = dir + "/" + std::string(name);
      if (unlink(p.c_str()) != 0 && errno != ENOENT) IndexerLog().Warnln("remove failed", p, strerror(errno));
    }
    discard(w.itemFile, kItemMagic);
    discard(w.nameFile, kNameMagic);
    return base::Fail(*errs.Get());
  };
  if (errs.Get()) return failed();
  if (ItemIndex == 0) return base::Ok();  // nothing to index: stays not ready

  {
    auto index = [&](int o) {
      const auto& r = runs[o];
      auto st = r.only ? writeIndex(ctx, dir, static_cast<Order>(o), *r.only, ItemIndex, opts_.sync)
                       : mergeFiles(ctx, dir, kRunPrefixes[o], kIndexFiles[o], r.runs, ItemIndex, opts_.sync);
      if (!st) errs.Set(st.error());
    };
    std::vector<std::thread> merges;
    for (int o = 0; o < 2; ++o) merges.emplace_back(index, o);
    index(kTime);
    for (auto& m : merges) m.join();
  }
  if (dataSync.joinable()) dataSync.join();
  if (errs.Get()) return failed();
  if (ctx->Done().Closed()) return base::Fail(ctx->Err().value_or(base::ErrCanceled()));

  // Commit: every byte on disk first, then the item header, then the name
  // header, whose flag readers test first.
  auto commit = [&]() -> base::Status {
    if (auto st = w.itemFile.WriteAt(FileHeader{std::string(kItemMagic), ItemIndex, 1, 0}.Pack(), 0); !st) return st;
    if (opts_.sync) {
      if (auto st = w.itemFile.Sync(); !st) return st;
    }
    if (auto st = w.nameFile.WriteAt(FileHeader{std::string(kNameMagic), ItemIndex, 1, 0}.Pack(), 0); !st) return st;
    if (opts_.sync) {
      if (auto st = w.nameFile.Sync(); !st) return st;
      if (auto st = syncDir(dir); !st) return st;
    }
    return base::Ok();
  };
  if (auto st = commit(); !st) {
    errs.Set(st.error());
    return failed();
  }
  if (auto st = w.itemFile.Close(); !st) return st;
  return w.nameFile.Close();
}

}  // namespace quillora::fsindex
