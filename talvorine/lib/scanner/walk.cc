#include "talvorine/lib/scanner/walk.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/base/quote.h"
#include "talvorine/lib/fs/layers.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/scanner/internal.h"

namespace talvorine::scanner {

namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t r = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i),
                              &r);
    if (n <= 0 || r < 0) return false;
    i += size_t(n);
  }
  return true;
}

std::string DirOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash);
}

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += v[i];
  }
  return s + "]";
}

std::string RecordText(const protocol::FileInfo& f) {
  auto s = protocol::String(f);
  return s ? *s : f.Name;
}

base::Status SkipDir() { return base::Fail(base::ErrSkipDir()); }

// Room in the queues between the walk's own tasks: records pass in batches
// instead of one task switch each. The output queue stays a hand-off, so
// the reader paces the walk.
constexpr size_t kInternalQueue = 256;

// Reads the records of the directories the walk enters on a task of its
// own, in the order asked, so that a directory's database read overlaps
// the listing of its entries. The task starts at the first ask and ends
// with Close.
class DirReader {
 public:
  using Records = std::unique_ptr<CurrentFiler>;
  DirReader(CurrentFiler& filer, base::ContextPtr ctx) : filer_(filer), ctx_(std::move(ctx)) {}
  ~DirReader() { Close(); }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  std::future<Records> Ask(std::string dir) {
    if (!task_.joinable()) task_ = std::thread([this] { Run(); });
    Request r{std::move(dir), {}};
    auto f = r.done.get_future();
    if (!asks_.Send(std::move(r))) {
      std::promise<Records> none;
      none.set_value(nullptr);
      return none.get_future();
    }
    return f;
  }
  void Close() {
    asks_.Close();
    if (task_.joinable()) task_.join();
  }
  // Frees a directory's records on the task, which is otherwise idle while
  // the walk lists and compares; here when the task is not running.
  void Free(Records r) {
    if (!r || !task_.joinable()) return;
    Request q;
    q.dispose = std::move(r);
    (void)asks_.Send(std::move(q));
  }

 private:
  struct Request {
    std::string dir;
    std::promise<Records> done;
    Records dispose;  // records to free, for no answer
  };
  void Run() {
    while (auto a = asks_.Receive()) {
      if (a->dispose) continue;
      // Once the walk is cancelled nothing more is read: the walk reads
      // no records either.
      a->done.set_value(Done(ctx_) ? nullptr : filer_.Dir(a->dir));
    }
  }

  CurrentFiler& filer_;
  base::ContextPtr ctx_;
  base::Queue<Request> asks_{64};
  std::thread task_;
};

// A directory's records along the walk: asked for when the walk enters it,
// taken when the first of its entries needs them.
struct DirRecordsAhead {
  std::future<std::unique_ptr<CurrentFiler>> pending;
  std::unique_ptr<CurrentFiler> records;
  DirReader* reader = nullptr;  // frees records once the walk left the directory

  DirRecordsAhead() = default;
  DirRecordsAhead(DirRecordsAhead&&) = default;
  DirRecordsAhead& operator=(DirRecordsAhead&&) = default;
  ~DirRecordsAhead() {
    if (reader != nullptr) reader->Free(std::move(records));
  }
};

// One walk: its settings and the state of the walking task.
class Walker {
 public:
  Walker(Config cfg, base::ContextPtr ctx, std::shared_ptr<ResultQueue> out)
      : cfg_(std::move(cfg)), ctx_(std::move(ctx)), out_(std::move(out)) {}

  std::string String() const { return fmt::format("walker/{}@{}", cfg_.Folder, static_cast<const void*>(this)); }
  const Config& Cfg() const { return cfg_; }
  const base::ContextPtr& Ctx() const { return ctx_; }
  ResultQueue& Out() { return *out_; }
  base::Clock& Clock() const { return *cfg_.Clock; }

  // The walking task: every entry through Step, then the queue is closed.
  void WalkFolder(base::Queue<protocol::FileInfo>& to_hash) {
    scan_start_ = Clock().Now();
    DirReader reader(*cfg_.CurrentFiler, ctx_);
    reader_ = &reader;
    auto walkfs = fs::UnwrapFilesystem(cfg_.Filesystem, fs::WrapperWalk) ? cfg_.Filesystem
                                                                         : fs::NewWalkFilesystem(cfg_.Filesystem);
    fs::WalkFunc step = [&](const std::string& path, const fs::FileInfoPtr& info, const base::Error* err) {
      auto r = Step(path, info, err, to_hash);
      // Skipping means something only for a directory.
      if (!r && r.error().Is(base::ErrSkipDir()) && !(info && info->IsDir())) return base::Ok();
      return r;
    };
    if (cfg_.Subs.empty()) {
      (void)walkfs->Walk(".", step);
    } else {
      for (const auto& sub : cfg_.Subs) {
        if (Done(ctx_)) break;
        auto t = osutil::TraversesSymlink(*cfg_.Filesystem, DirOf(sub));
        if (!t && (t.error().As<osutil::TraversesSymlinkError>() || t.error().As<osutil::NotADirectoryError>())) {
          Log().Debugf("{}: Skip walking {} as it is below a symlink", String(), sub);
          continue;
        }
        (void)walkfs->Walk(sub, step);
      }
    }
    dirs_ = {};
    reader.Close();
    reader_ = nullptr;
    to_hash.Close();
  }

 private:
  base::Status Step(const std::string& path, const fs::FileInfoPtr& info, const base::Error* err,
                    base::Queue<protocol::FileInfo>& to_hash) {
    auto skip = [&] { return info && info->IsDir() ? SkipDir() : base::Ok(); };
    if (Done(ctx_)) return base::Fail(ContextErr(ctx_));

    if (!ValidUTF8(path)) {
      SendError(ctx_, *out_, "scan", path, ErrNotUTF8());
      return skip();
    }

    if (fs::IsTemporary(path)) {
      Log().Debugln("temporary:", path, "err:", err ? err->Text() : "<nil>");
      // Only the engine's own temporary files are removed; a user's file
      // that merely begins like one is left alone.
      if (err == nullptr && info->IsRegular() && IsEngineTempFile(path) &&
          info->ModTime() + cfg_.TempLifetime < scan_start_) {
        (void)cfg_.Filesystem->Remove(path);
        Log().Debugln("removing temporary:", path, info->ModTime().time_since_epoch().count());
      }
      return base::Ok();
    }

    if (fs::IsInternal(path)) {
      Log().Debugln("ignored (internal):", path);
      return skip();
    }

    if (cfg_.Matcher->Match(path).IsIgnored()) {
      Log().Debugln("ignored (patterns):", path);
      if (err != nullptr || cfg_.Matcher->SkipIgnoredDirs() || info->IsSymlink()) return skip();
      // Something below may be un-ignored: walk on, and remember the
      // outermost ignored directory so it is reported before anything
      // found inside it.
      if (info->IsDir() && (ignored_parent_.empty() || !fs::IsParent(path, ignored_parent_))) {
        ignored_parent_ = path;
      }
      return base::Ok();
    }

    if (err != nullptr) {
      if (!fs::IsNotExist(*err)) SendError(ctx_, *out_, "scan", path, *err);
      return skip();
    }

    if (path == ".") {
      EnterDir(path);
      return base::Ok();
    }

    if (!ignored_parent_.empty()) {
      if (!fs::IsParent(path, ignored_parent_)) {
        ignored_parent_.clear();
      } else {
        std::vector<std::string> chain{ignored_parent_};
        std::string cur = ignored_parent_;
        for (const auto& el : fs::PathComponents(std::string_view(path).substr(ignored_parent_.size() + 1))) {
          cur += "/" + el;
          chain.push_back(cur);
        }
        base::Status last = base::Ok();
        for (const auto& p : chain) {
          auto st = cfg_.Filesystem->Lstat(p);
          if (!st) {
            SendError(ctx_, *out_, "scan", p, st.error());
            return skip();
          }
          last = HandleItem(p, *st, to_hash);
          if (!last) {
            if (last.error().Is(base::ErrSkipDir())) return p == path ? last : skip();
            return last;
          }
          ignored_parent_ = p;
        }
        ignored_parent_.clear();
        return last;
      }
    }
    return HandleItem(path, info, to_hash);
  }

  base::Status HandleItem(const std::string& name, const fs::FileInfoPtr& info,
                          base::Queue<protocol::FileInfo>& to_hash) {
    auto norm = NormalizePath(name, info);
    if (!norm) {
      SendError(ctx_, *out_, "normalizing path", name, norm.error());
      return info->IsDir() ? SkipDir() : base::Ok();
    }
    const std::string& path = *norm;
    if (info->IsSymlink()) {
      if (auto r = WalkSymlink(path, *info); !r) return r;
      return info->IsDir() ? SkipDir() : base::Ok();
    }
    if (info->IsDir()) return WalkDir(path, *info);
    if (info->IsRegular()) return WalkRegular(path, *info, to_hash);
    return base::Ok();  // devices, sockets, pipes
  }

  // path is a directory whose entries follow: its records are asked for
  // now, while its entries are listed. A filer that reads only by name
  // answers null once, and is asked no more.
  void EnterDir(const std::string& path) {
    auto& level = dirs_.Enter(path);
    level.value.reader = reader_;
    if (read_ahead_ && reader_ != nullptr) level.value.pending = reader_->Ask(path);
  }

  // The current record of path: from its directory's one read when the
  // walk listed that directory, else by name.
  std::optional<protocol::FileInfo> Current(const std::string& path) {
    auto* level = dirs_.Parent(path);
    if (level == nullptr) return cfg_.CurrentFiler->CurrentFile(path);
    if (!level->loaded) {
      auto& v = level->value;
      if (v.pending.valid()) {
        v.records = v.pending.get();
        if (!v.records) read_ahead_ = false;
      } else {
        v.records = cfg_.CurrentFiler->Dir(level->dir);
      }
      level->loaded = true;
    }
    const auto& records = level->value.records;
    return records ? records->CurrentFile(path) : cfg_.CurrentFiler->CurrentFile(path);
  }

  // True when the entry is as the database has it (nothing to report).
  // Otherwise the record gets its version (the current one advanced for
  // this device; only our own counter when the current one conflicts), its
  // author and flags. The version is left until it is needed: most entries
  // of a scan are unchanged.
  bool Unchanged(protocol::FileInfo& f, const std::optional<protocol::FileInfo>& cur, const fs::FileInfo& info) {
    f.ModifiedBy = cfg_.ShortID;
    f.LocalFlags = cfg_.LocalFlags;
    const int64_t secs =
        cur ? std::chrono::duration_cast<std::chrono::seconds>(info.ModTime().time_since_epoch()).count() : 0;
    if (cur && protocol::IsEquivalentOptional(f, *cur, cfg_.ModTimeWindow, cfg_.IgnorePerms, true, cfg_.LocalFlags)) {
      if (Log().DebugEnabled()) Log().Debugln("unchanged:", RecordText(*cur), secs, info.Mode() & fs::ModePerm);
      return true;
    }
    if (cur) f.Version = cur->Version;
    protocol::Update(f.Version, cfg_.ShortID);
    if (!cur) return false;
    if (protocol::ShouldConflict(*cur)) f.Version = protocol::DropOthers(f.Version, cfg_.ShortID);
    if (Log().DebugEnabled()) Log().Debugln("rescan:", RecordText(*cur), secs, info.Mode() & fs::ModePerm);
    return false;
  }

  base::Status WalkRegular(const std::string& path, const fs::FileInfo& info, base::Queue<protocol::FileInfo>& to_hash) {
    auto cur = Current(path);
    int64_t block_size = BlockSizeFor(info.Size(), cur ? &*cur : nullptr);
    auto f = CreateFileInfo(info, path, *cfg_.Filesystem);
    if (!f) return base::Ok();
    f->NoPermissions = cfg_.IgnorePerms;
    f->RawBlockSize = block_size;
    if (Unchanged(*f, cur, info)) return base::Ok();
    if (Log().DebugEnabled()) Log().Debugln("to hash:", path, RecordText(*f));
    if (Done(ctx_)) return base::Fail(ContextErr(ctx_));
    to_hash.Send(std::move(*f));
    return base::Ok();
  }

  base::Status WalkDir(const std::string& path, const fs::FileInfo& info) {
    auto cur = Current(path);
    // Its entries follow (a walk never skips a directory here).
    EnterDir(path);
    auto f = CreateFileInfo(info, path, *cfg_.Filesystem);
    if (!f) return base::Ok();
    f->NoPermissions = cfg_.IgnorePerms;
    if (Unchanged(*f, cur, info)) return base::Ok();
    if (Log().DebugEnabled()) Log().Debugln("dir:", path, RecordText(*f));
    if (Done(ctx_)) return base::Fail(ContextErr(ctx_));
    out_->Send(ScanResult{std::move(*f), std::nullopt, {}});
    return base::Ok();
  }

  base::Status WalkSymlink(const std::string& path, const fs::FileInfo& info) {
    auto f = CreateFileInfo(info, path, *cfg_.Filesystem);
    if (!f) {
      SendError(ctx_, *out_, "reading link", path, f.error());
      return base::Ok();
    }
    auto cur = Current(path);
    if (Unchanged(*f, cur, info)) return base::Ok();
    if (Log().DebugEnabled()) Log().Debugln("symlink changedb:", path, RecordText(*f));
    if (Done(ctx_)) return base::Fail(ContextErr(ctx_));
    out_->Send(ScanResult{std::move(*f), std::nullopt, {}});
    return base::Ok();
  }

  // The name in the native Unicode form, renaming the entry into it when
  // the folder normalises names.
  base::Result<std::string> NormalizePath(const std::string& path, const fs::FileInfoPtr& info) {
    std::string norm = osutil::NativeFilename(path);
    if (norm == path) return path;
    if (!cfg_.AutoNormalize) return base::Fail(ErrNotNormalized());
    auto& fsys = *cfg_.Filesystem;
    auto st = fsys.Lstat(norm);
    if (!st && fs::IsNotExist(st.error())) {
      if (auto r = fsys.Rename(path, norm); !r) return base::Fail(r.error());
      Log().Infof("Normalized UTF8 encoding of file name \"{}\".", path);
      return norm;
    }
    // The other form names another item: both stay as they are.
    if (!st || !fsys.SameFile(info, *st)) return base::Fail(ErrEncodingConflict());
    // The same item under both forms: the filesystem ignores the
    // difference, so rename through a temporary name.
    std::string tmp = fs::TempNameWithPrefix(norm, "");
    if (auto r = fsys.Rename(path, tmp); !r) return base::Fail(r.error());
    if (auto r = fsys.Rename(tmp, norm); !r) {
      Log().Warnf(
          "Error renaming \"{}\" to \"{}\" while normalizating UTF8 encoding: {}. You will want to rename this file "
          "back manually",
          tmp, norm, r.error().Text());
      return tmp;
    }
    return norm;
  }

  Config cfg_;
  base::ContextPtr ctx_;
  std::shared_ptr<ResultQueue> out_;
  base::TimePoint scan_start_{};
  std::string ignored_parent_;  // the walking task's
  // The directories from the top to the current entry, with their records.
  fs::DirStack<DirRecordsAhead> dirs_;  // the walking task's
  DirReader* reader_ = nullptr;         // the walking task's, while it walks
  bool read_ahead_ = true;              // the walking task's
};

// Wakes a task when any of several things happen: a tick of its timer or
// the closing of a signal. The woken task looks at what changed.
class Wakeup {
 public:
  void Wake() { q_.TrySend(true); }
  void Wait() { (void)q_.Receive(); }

 private:
  base::Queue<bool> q_{1};
};

// Reports the hashing progress of a walk on every tick until hashing is
// done or the walk is cancelled.
void ProgressTask(const std::shared_ptr<Walker>& w, const std::shared_ptr<ByteCounter>& counter,
                  const std::shared_ptr<base::StopSignal>& done, int64_t total, base::Duration interval) {
  auto wake = std::make_shared<Wakeup>();
  auto ticked = std::make_shared<std::atomic<bool>>(false);
  auto timer = w->Clock().AfterFunc(interval, [wake, ticked] {
    ticked->store(true);
    wake->Wake();
  });
  const auto& ctx = w->Ctx();
  uint64_t on_done = done->OnClose([wake] { wake->Wake(); });
  uint64_t on_cancel = ctx->Done().OnClose([wake] { wake->Wake(); });
  const auto& cfg = w->Cfg();
  for (;;) {
    wake->Wait();
    if (Done(ctx)) break;
    if (done->Closed()) {
      if (Log().DebugEnabled()) Log().Debugln("Walk progress done", cfg.Folder, ListText(cfg.Subs), cfg.Matcher->String());
      break;
    }
    if (!ticked->exchange(false)) continue;
    int64_t current = counter->Total();
    double rate = counter->Rate();
    Log().Debugf("{}: Walk {} {} current progress {}/{} at {:.1f} MiB/s ({}%)", w->String(), cfg.Folder,
                 ListText(cfg.Subs), current, total, rate / (1024 * 1024), current * 100 / total);
    if (cfg.EventLogger) {
      cfg.EventLogger->Log(events::FolderScanProgress, events::Map({{"folder", cfg.Folder},
                                                                    {"current", current},
                                                                    {"total", total},
                                                                    {"rate", rate}}));
    }
    timer->Reset(interval);
  }
  done->RemoveOnClose(on_done);
  ctx->Done().RemoveOnClose(on_cancel);
  timer->Stop();
  counter->Close();
}

struct ScanResultsParts {
  base::CancelFunc* cancel;
  std::shared_ptr<ResultQueue>* out;
  base::TaskGroup* tasks;
};

// A walk's walker and its queue of records to hash, with the walking task
// started on res's tasks.
std::pair<std::shared_ptr<Walker>, std::shared_ptr<base::Queue<protocol::FileInfo>>> Start(
    const base::ContextPtr& parent, Config cfg, ScanResultsParts parts) {
  if (!cfg.Filesystem) {
    std::fputs("no filesystem specified\n", stderr);
    std::abort();
  }
  if (!cfg.Matcher) cfg.Matcher = ignore::New(cfg.Filesystem);
  if (!cfg.CurrentFiler) cfg.CurrentFiler = std::make_shared<MapCurrentFiler>();
  if (cfg.Clock == nullptr) cfg.Clock = &base::RealClock();
  cfg.Hashers = std::max(cfg.Hashers, 1);
  auto [ctx, cancel] = base::WithCancel(parent);
  *parts.cancel = cancel;
  *parts.out = std::make_shared<ResultQueue>(0);
  auto w = std::make_shared<Walker>(std::move(cfg), ctx, *parts.out);
  auto to_hash = std::make_shared<base::Queue<protocol::FileInfo>>(kInternalQueue);
  parts.tasks->Go([w, to_hash] { w->WalkFolder(*to_hash); });
  return {w, to_hash};
}

}  // namespace

std::unique_ptr<ScanResults> Walk(const base::ContextPtr& ctx, Config cfg) {
  std::unique_ptr<ScanResults> res(new ScanResults());
  if (Log().DebugEnabled()) {
    Log().Debugln("Walk", ListText(cfg.Subs), cfg.Matcher ? cfg.Matcher->String() : std::string("<nil>"));
  }
  base::TaskGroup* tasks = &res->tasks_;
  auto [w, to_hash] = Start(ctx, std::move(cfg), {&res->cancel_, &res->out_, tasks});
  const Config& c = w->Cfg();
  if (c.ProgressTickIntervalS < 0) {
    StartParallelHasher(w->Ctx(), c.Filesystem, c.Hashers, res->out_, to_hash, nullptr, nullptr, *tasks);
    return res;
  }
  base::Duration interval = std::chrono::seconds(c.ProgressTickIntervalS == 0 ? 2 : c.ProgressTickIntervalS);
  // Hashing starts once the whole walk is done, so that progress has a total.
  tasks->Go([w, to_hash, out = res->out_, tasks, interval] {
    const Config& c = w->Cfg();
    std::vector<protocol::FileInfo> files;
    int64_t total = 1;  // never 0
    while (auto f = to_hash->Receive()) {
      total += f->Size;
      files.push_back(std::move(*f));
    }
    auto real = std::make_shared<base::Queue<protocol::FileInfo>>(kInternalQueue);
    auto done = std::make_shared<base::StopSignal>();
    auto counter = std::make_shared<ByteCounter>(*c.Clock);
    StartParallelHasher(w->Ctx(), c.Filesystem, c.Hashers, out, real, counter, done, *tasks);
    tasks->Go([w, counter, done, total, interval] { ProgressTask(w, counter, done, total, interval); });
    for (auto& f : files) {
      if (Done(w->Ctx())) break;
      Log().Debugln("real to hash:", f.Name);
      real->Send(std::move(f));
    }
    files.clear();
    real->Close();
  });
  return res;
}

std::unique_ptr<ScanResults> WalkWithoutHashing(const base::ContextPtr& ctx, Config cfg) {
  std::unique_ptr<ScanResults> res(new ScanResults());
  if (Log().DebugEnabled()) {
    Log().Debugln("Walk without hashing", ListText(cfg.Subs),
                  cfg.Matcher ? cfg.Matcher->String() : std::string("<nil>"));
  }
  auto [w, to_hash] = Start(ctx, std::move(cfg), {&res->cancel_, &res->out_, &res->tasks_});
  res->tasks_.Go([to_hash, out = res->out_] {
    while (auto f = to_hash->Receive()) out->Send(ScanResult{std::move(*f), std::nullopt, {}});
    out->Close();
  });
  return res;
}

ScanResults::~ScanResults() {
  if (cancel_) cancel_();
  if (out_) {
    while (out_->Receive()) {
    }
  }
  tasks_.Wait();
}

base::Result<protocol::FileInfo> CreateFileInfo(const fs::FileInfo& info, const std::string& name, fs::Filesystem& fsys) {
  protocol::FileInfo f;
  f.Name = name;
  if (info.IsSymlink()) {
    auto target = fsys.ReadSymlink(name);
    if (!target) return base::Fail(target.error());
    f.Type = protocol::FileInfoTypeSymlink;
    f.SymlinkTarget = std::move(*target);
    f.NoPermissions = true;
    return f;
  }
  f.Permissions = info.Mode() & fs::ModePerm;
  const int64_t ns = info.ModTime().time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  f.ModifiedS = secs;
  f.ModifiedNs = rem;
  if (info.IsDir()) {
    f.Type = protocol::FileInfoTypeDirectory;
  } else {
    f.Type = protocol::FileInfoTypeFile;
    f.Size = info.Size();
  }
  return f;
}

bool IsEngineTempFile(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  constexpr std::string_view kAtomic = ".zidov.tmp.";
  if (last.starts_with(kAtomic)) {
    std::string_view digits = last.substr(kAtomic.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) return true;
  }
  for (std::string_view prefix : fs::kTempPrefixes) {
    if (last.size() > prefix.size() + 4 && last.starts_with(prefix) && last.ends_with(".tmp")) return true;
  }
  return false;
}

ByteCounter::ByteCounter(base::Clock& clock) {
  timer_ = clock.AfterFunc(kRateTick, [this] { Tick(); });
}

void ByteCounter::Update(int64_t bytes) {
  total_.fetch_add(bytes);
  since_tick_.fetch_add(bytes);
}

void ByteCounter::Tick() {
  // A one-minute average: each five-second rate weighs 1 - e^(-5/60).
  static const double alpha = 1 - std::exp(-5.0 / 60.0);
  double instant = double(since_tick_.exchange(0)) / 5.0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (started_) {
      rate_ += alpha * (instant - rate_);
    } else {
      rate_ = instant;
      started_ = true;
    }
  }
  timer_->Reset(kRateTick);
}

double ByteCounter::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

void ByteCounter::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  if (timer_) timer_->Stop();
}

void MapCurrentFiler::Set(protocol::FileInfo f) {
  f.Blocks.clear();
  f.Blocks.shrink_to_fit();
  std::lock_guard lk(mu_);
  std::string name = f.Name;
  files_.insert_or_assign(std::move(name), std::move(f));
}

std::optional<protocol::FileInfo> MapCurrentFiler::CurrentFile(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

const base::Error& ErrNotUTF8() {
  static const base::Error e("item is not in UTF8 encoding");
  return e;
}
const base::Error& ErrNotNormalized() {
  static const base::Error e("item is not in the correct UTF8 normalization form");
  return e;
}
const base::Error& ErrEncodingConflict() {
  static const base::Error e("item has UTF8 encoding conflict with another item");
  return e;
}

}  // namespace talvorine::scanner
