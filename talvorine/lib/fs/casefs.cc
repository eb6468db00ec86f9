/*
 * Puts a layer over a file system that compares the spelling of existing names with directory
 * listings and answers a mismatch with a CaseConflict error. A checked call first asks the layer
 * below whether the name exists; if so, RealCase walks the path from "." through cached listings,
 * and its result is compared with the name given. Listings expire after one second, and the cache
 * is also emptied after a successful change, before a walk, and every minute by a background
 * thread. Layers live in a process-wide registry, so file systems with equal keys share one layer
 * and its cache.
 */
#include "talvorine/lib/fs/casefs.h"

#include <atomic>
#include <map>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <utf8proc.h>

#include "lib/base/stop.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::fs {

base::Error ErrCaseConflict(std::string given, std::string real) {
  std::string text = fmt::format("given name \"{}\" differs from name in filesystem \"{}\"", given, real);
  return base::Error::WithDetail(std::move(text), CaseConflict{std::move(given), std::move(real)});
}

bool IsErrCaseConflict(const base::Error& e) { return e.As<CaseConflict>() != nullptr; }

namespace {

std::atomic<base::Clock*> case_clock{nullptr};
// Loaded at each call, so a test clock also takes effect in caches that already exist; null means
// the real clock.
base::Clock& Clk() {
  auto* c = case_clock.load();
  return c ? *c : base::RealClock();
}

// One directory's listing, filled by the first RealCase call to reach it while others wait on the
// once flag. Both children and lower_to_real hold views into names, so names must not change once
// children is built.
struct CaseNode {
  base::TimePoint expires;
  std::vector<std::string> names;          // as listed, in listing order
  std::set<std::string_view> children;     // views of names
  std::once_flag once;
  std::optional<base::Error> err;
  // Folded name -> entry name, the first entry of the listing winning; made
  // at the first name not spelled as listed (most names are, and folding
  // every entry of a large folder costs more than its listing).
  std::map<std::string, std::string_view> lower_to_real;
  std::once_flag lower_once;

  const std::map<std::string, std::string_view>& Lower() {
    std::call_once(lower_once, [&] {
      for (const auto& n : names) lower_to_real.try_emplace(UnicodeLowercaseNormalized(n), n);
    });
    return lower_to_real;
  }
};
using CaseNodePtr = std::shared_ptr<CaseNode>;

class DefaultRealCaser {
 public:
  explicit DefaultRealCaser(Filesystem* fs) : fs_(fs), cache_(4096) {}

  void DropCache() {
    std::lock_guard lk(mu_);
    cache_.Purge();
  }

  // With "Foo" in the root and "bar" inside it, "foo/BAR" lists ".", takes "Foo", lists "Foo",
  // takes "bar" and returns "Foo/bar". Directories are listed under the spelling already found, so
  // the cache keys are real names too.
  base::Result<std::string> RealCase(const std::string& name) {
    if (name == ".") return std::string(".");
    std::string real = ".";
    for (const auto& el : PathComponents(name)) {
      auto node = getExpireAdd(real);
      // The listing runs without mu_, so a slow directory holds up only the callers that need it.
      // The lambda can take mu_ itself because getExpireAdd has released it by now.
      std::call_once(node->once, [&] {
        auto names = fs_->DirNames(real);
        if (!names) {
          std::lock_guard lk(mu_);
          // A failed node leaves the cache so that a later call lists again; callers already
          // holding it still get its error.
          cache_.Remove(real);
          node->err = names.error();
          return;
        }
        node->names = std::move(*names);
        // The views are taken after the move, so they point at the strings the node keeps.
        for (const auto& n : node->names) node->children.insert(n);
      });
      if (node->err) return base::Fail(*node->err);
      std::string spelled;
      // The exact spelling is tried before the folded one. With "File" and "file" listed in that
      // order, "file" finds itself, while "FILE" falls through to the folded map and gets "File".
      if (node->children.count(el)) {
        spelled = el;
      } else if (auto it = node->Lower().find(UnicodeLowercaseNormalized(el)); it != node->Lower().end()) {
        spelled = it->second;
      } else {
        return base::Fail(PathError("lstat", Join(real, el), ENOENT));
      }
      real = Join(real, spelled);
    }
    return real;
  }

 private:
  // Lookup and insertion share one lock, so concurrent callers for a directory get the same node
  // and one listing. A node made at 10.0 s is reused at 10.9 s and replaced at 11.0 s. It may come
  // back unfilled: the caller has to go through its once flag before reading it.
  CaseNodePtr getExpireAdd(const std::string& key) {
    std::lock_guard lk(mu_);
    auto now = Clk().Now();
    if (auto n = cache_.Get(key); n && now < (*n)->expires) return *n;
    auto n = std::make_shared<CaseNode>();
    n->expires = now + std::chrono::seconds(1);
    cache_.Add(key, n);
    return n;
  }

  Filesystem* fs_;
  std::mutex mu_;
  TwoQueueCache<CaseNodePtr> cache_;  // guarded by mu_
};

class CaseFilesystem final : public WrappingFilesystem {
 public:
  // The base class owns next_, which is set before caser_ and destroyed after it, so caser_ can
  // keep a raw pointer.
  explicit CaseFilesystem(FilesystemPtr fs) : WrappingFilesystem(std::move(fs)), caser_(next_.get()) {}

  void DropCache() { caser_.DropCache(); }

  base::Status checkCaseExisting(const std::string& name) {
    auto real = caser_.RealCase(name);
    // The callers have just seen the name exist, so a miss here can come from a listing older than
    // the entry. One retry with an empty cache settles that; a second miss is returned as the
    // error.
    if (!real && IsNotExist(real.error())) {
      caser_.DropCache();
      real = caser_.RealCase(name);
    }
    if (!real) return base::Fail(real.error());
    // The whole path is compared, so a misspelled parent counts as well. Both sides are in NFC,
    // which lets names through that differ only in composition.
    if (NFC(*real) == NFC(name)) return base::Ok();
    return base::Fail(ErrCaseConflict(name, *real));
  }

  // A name that does not exist passes, or nothing new could be created; other Lstat errors are
  // handed on.
  base::Status checkCase(const std::string& name) {
    auto c = Canonicalize(name);
    if (!c) return base::Fail(c.error());
    auto st = next_->Lstat(*c);
    if (!st) {
      if (IsNotExist(st.error())) return base::Ok();
      return base::Fail(st.error());
    }
    return checkCaseExisting(*c);
  }

// Expands to several statements ending in a return, so it has to be the last thing in a method
// body. The call is evaluated only after the check has passed.
#define CHECKED(call, name)                   \
  if (auto cc = checkCase(name); !cc) return base::Fail(cc.error()); \
  return call
// As CHECKED, but a successful call empties the cache, since listings held there may lack the new
// name or still show the old one.
#define CHANGING(call, name)                                      \
  if (auto cc = checkCase(name); !cc) return base::Fail(cc.error()); \
  auto r = call;                                                  \
  if (r) DropCache();                                             \
  return r

  base::Status Chmod(const std::string& n, FileMode m) override { CHECKED(next_->Chmod(n, m), n); }
  base::Status Lchown(const std::string& n, int u, int g) override { CHECKED(next_->Lchown(n, u, g), n); }
  base::Status Chtimes(const std::string& n, base::TimePoint a, base::TimePoint m) override {
    CHECKED(next_->Chtimes(n, a, m), n);
  }
  base::Status Hide(const std::string& n) override { CHECKED(next_->Hide(n), n); }
  base::Status Unhide(const std::string& n) override { CHECKED(next_->Unhide(n), n); }
  base::Result<std::vector<std::string>> DirNames(const std::string& n) override { CHECKED(next_->DirNames(n), n); }
  base::Result<FilePtr> Open(const std::string& n) override { CHECKED(next_->Open(n), n); }
  base::Result<std::string> ReadSymlink(const std::string& n) override { CHECKED(next_->ReadSymlink(n), n); }
  base::Result<WatchQueues> Watch(const std::string& p, MatcherPtr m, const base::ContextPtr& c,
                                  bool ip) override {
    CHECKED(next_->Watch(p, std::move(m), c, ip), p);
  }
  base::Status Mkdir(const std::string& n, FileMode m) override { CHANGING(next_->Mkdir(n, m), n); }
  base::Status MkdirAll(const std::string& n, FileMode m) override { CHANGING(next_->MkdirAll(n, m), n); }
  base::Status Remove(const std::string& n) override { CHANGING(next_->Remove(n), n); }
  base::Status RemoveAll(const std::string& n) override { CHANGING(next_->RemoveAll(n), n); }
  base::Result<FilePtr> Create(const std::string& n) override { CHANGING(next_->Create(n), n); }
  base::Result<FilePtr> OpenFile(const std::string& n, int f, FileMode m) override {
    CHANGING(next_->OpenFile(n, f, m), n);
  }
  // Only the link's own name is checked; the target goes down as given.
  base::Status CreateSymlink(const std::string& t, const std::string& n) override {
    CHANGING(next_->CreateSymlink(t, n), n);
  }
  base::Status Rename(const std::string& o, const std::string& n) override {
    if (auto cc = checkCase(o); !cc) return cc;
    if (auto cc = checkCase(n); !cc) {
      // Renaming a name to another spelling of itself is allowed.
      auto* conflict = cc.error().As<CaseConflict>();
      // If "Foo" is on disk and "foo" finds it too, renaming "Foo" to "foo" gives a conflict whose
      // Real is "Foo", equal to the old name, and goes ahead. Other errors and conflicts stop the
      // rename.
      if (conflict == nullptr || conflict->Real != o) return cc;
    }
    auto r = next_->Rename(o, n);
    if (r) DropCache();
    return r;
  }
  base::Result<FileInfoPtr> Stat(const std::string& n) override { return stat(n, false); }
  base::Result<FileInfoPtr> Lstat(const std::string& n) override { return stat(n, true); }
  base::Status Walk(const std::string& root, const WalkFunc& fn) override {
    DropCache();
    // Only the root is checked here; the walk itself runs in the layer below.
    if (auto cc = checkCase(root); !cc) return cc;
    return next_->Walk(root, fn);
  }
  WrapperType GetWrapperType() override { return WrapperCase; }

 private:
  base::Result<FileInfoPtr> stat(const std::string& n, bool l) {
    auto c = Canonicalize(n);
    if (!c) return base::Fail(c.error());
    // Asking the layer below first means a missing name returns that layer's error without any
    // listing.
    auto st = l ? next_->Lstat(*c) : next_->Stat(*c);
    if (!st) return st;
    if (auto cc = checkCaseExisting(*c); !cc) return base::Fail(cc.error());
    return st;
  }

  DefaultRealCaser caser_;
};

// The process's layers, shared by type, URI and options, and the task
// that drops every cache each minute.
class Registry {
 public:
  FilesystemPtr Get(FilesystemPtr fs) {
    std::string key = fmt::format("{}\x1f{}\x1f", int(fs->Type()), fs->URI());
    bool first = true;
    for (auto& o : fs->Options()) {
      key += first ? "" : "&";
      key += o->String();
      first = false;
    }
    {
      std::shared_lock lk(mu_);
      if (auto it = fss_.find(key); it != fss_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    // Looked up again because another thread may have added the layer between the two locks.
    if (auto it = fss_.find(key); it != fss_.end()) return it->second;
    auto c = std::make_shared<CaseFilesystem>(std::move(fs));
    fss_[key] = c;
    // The exclusive lock held here keeps two callers from both starting the thread.
    if (!cleaner_.joinable()) cleaner_ = std::thread([this] { clean(); });
    return c;
  }
  ~Registry() {
    // Closing the signal ends the wait in clean(), so it must come before the join. A thread still
    // joinable at its destruction would terminate the process.
    stop_.Close();
    if (cleaner_.joinable()) cleaner_.join();
  }

 private:
  void clean() {
    while (!stop_.WaitFor(std::chrono::seconds(60))) {
      std::vector<std::shared_ptr<CaseFilesystem>> all;
      {
        // The pointers are copied so that mu_ is free again while the caches are emptied, and Get
        // is not held up.
        std::shared_lock lk(mu_);
        for (auto& [k, v] : fss_) all.push_back(v);
      }
      for (auto& c : all) c->DropCache();
    }
  }

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<CaseFilesystem>> fss_;  // guarded by mu_
  std::thread cleaner_;                                         // started under mu_
  base::StopSignal stop_;
};

Registry& GetRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void SetCaseClockForTest(base::Clock* clock) { case_clock.store(clock); }

FilesystemPtr NewCaseFilesystem(FilesystemPtr fs) {
  return WrapFilesystem(std::move(fs), [](FilesystemPtr under) { return GetRegistry().Get(std::move(under)); });
}

}  // namespace talvorine::fs
