/*
 * Passes calls on to one snapshot reader while a getter keeps track of who is using it, so that
 * closing waits for work in progress. hold() locks the getter's object and unhold() gives it back;
 * withHold() pairs the two around a single call, while an iterator carries a hold of its own
 * beyond the call that made it. When a hold is refused, calls return the getter's error and
 * iterators come back already ended.
 */
#include "fsindex/wrapper.h"

#include "auto_close_db/db.h"
#include "fsindex/reader.h"

namespace quillora::fsindex {

namespace {

struct diskObj final : auto_close_db::Closable {
  std::shared_ptr<DiskIndexer> indexer;
};

}  // namespace

// The factory of the getter: opens the snapshot, and closes it.
class DiskWrapperCreator final : public auto_close_db::ObjFuncs {
 public:
  DiskWrapperCreator(std::string dir, FsCheckerPtr checker)
      : targetSnapshotDir(std::move(dir)), fsChecker(std::move(checker)) {}
  // The downcast holds because Create() makes nothing but diskObj, and sets its indexer before
  // handing it out.
  base::Status CloseObj(auto_close_db::Closable& obj) override { return static_cast<diskObj&>(obj).indexer->Close(); }
  base::Result<std::shared_ptr<auto_close_db::Closable>> Create() override {
    auto d = NewDiskIndexer(targetSnapshotDir, fsChecker);
    if (!d) return base::Fail(d.error());
    auto o = std::make_shared<diskObj>();
    o->indexer = std::move(*d);
    return o;
  }

  const std::string targetSnapshotDir;
  const FsCheckerPtr fsChecker;
};

// An iterator that keeps its hold on the reader until released.
class IteratorWrapper final : public FsIterator {
 public:
  IteratorWrapper(FsIteratorPtr inner, std::shared_ptr<IndexWrapper> wrapper)
      : inner_(std::move(inner)), wrapper_(std::move(wrapper)) {}
  ~IteratorWrapper() override { Release(); }
  netfs::NetFileInfoPtr Entry() override { return inner_->Entry(); }
  StoredInfo Info() override { return inner_->Info(); }
  bool Eof() override { return inner_->Eof(); }
  int Idx() override { return inner_->Idx(); }
  bool Next() override { return inner_->Next(); }
  const std::string& Path() override { return inner_->Path(); }
  void SetIdx(int idx) override { inner_->SetIdx(idx); }
  void Release() override {
    // An empty wrapper_ marks the hold as given back, so an explicit Release() followed by the
    // destructor unlocks once, not twice.
    if (!wrapper_) return;
    inner_->Release();
    // Comes after the inner release, since a waiting Close may go ahead from here, and before the
    // reset, which may destroy the wrapper and so run Close itself.
    wrapper_->unhold();
    wrapper_.reset();
  }

 private:
  FsIteratorPtr inner_;
  std::shared_ptr<IndexWrapper> wrapper_;  // none once released
};

base::Result<std::shared_ptr<IndexWrapper>> NewDiskWrapper(const std::string& dir, FsCheckerPtr checker) {
  // Plain new, because the constructor is private and make_shared could not reach it. Shared
  // ownership is needed by shared_from_this() in Iterator().
  std::shared_ptr<IndexWrapper> w(new IndexWrapper());
  w->objFuncs = std::make_shared<DiskWrapperCreator>(dir, std::move(checker));
  w->getter = auto_close_db::CreateObj(w->objFuncs);
  // A trial hold, so that a snapshot that can't be opened fails here and not at the first query.
  auto h = w->hold();
  if (!h) {
    (void)w->getter->Close();  // nothing was opened: "already closed"
    return base::Fail(h.error());
  }
  w->unhold();
  return w;
}

IndexWrapper::~IndexWrapper() {
  // Leaves the getter's table; a closed wrapper answers "already closed".
  if (getter) (void)getter->Close();
}

// Each success must be matched by one unhold(); a failure took no hold and must not be. The
// returned pointer alone keeps the reader in memory but does not keep Close from closing it.
base::Result<std::shared_ptr<DiskIndexer>> IndexWrapper::hold() {
  auto o = getter->LockObj();
  if (!o) return base::Fail(o.error());
  return std::static_pointer_cast<diskObj>(*o)->indexer;
}

void IndexWrapper::unhold() { getter->UnlockObj(); }

base::Status IndexWrapper::Close() { return getter->Close(); }

void IndexWrapper::SetReadonly(bool value) {
  sync::MutexLock lk(mu);
  readonly = value;
}

bool IndexWrapper::getReadonly() {
  sync::MutexLock lk(mu);
  return readonly;
}

template <typename R, typename F>
R IndexWrapper::withHold(F&& f) {
  auto d = hold();
  if (!d) return base::Fail(d.error());
  // Gives the hold back on every way out of f, and only after the result has been built.
  struct release {
    IndexWrapper* w;
    ~release() { w->unhold(); }
  } r{this};
  return f(**d);
}

base::Status IndexWrapper::Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) {
  // Tested before any hold, so a read-only layer answers ErrNextIndex even once it is closed.
  if (getReadonly()) return base::Fail(ErrNextIndex());
  return withHold<base::Status>([&](DiskIndexer& d) { return d.Delete(ctx, ops, path); });
}

base::Status IndexWrapper::hidePath(const std::string& keyPath) {
  return withHold<base::Status>([&](DiskIndexer& d) { return d.hidePath(keyPath); });
}

base::Status IndexWrapper::IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) {
  return withHold<base::Status>([&](DiskIndexer& d) { return d.IndexPath(ctx, ops, entry); });
}

base::Status IndexWrapper::QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                       FsQueryResult& res) {
  return withHold<base::Status>([&](DiskIndexer& d) { return d.QueryByName(ctx, q, from, res); });
}

base::Status IndexWrapper::QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                       FsQueryResult& res) {
  return withHold<base::Status>([&](DiskIndexer& d) { return d.QueryByTime(ctx, q, from, res); });
}

base::Result<netfs::NetFileInfoPtr> IndexWrapper::Stat(const base::ContextPtr& ctx, const std::string& path) {
  return withHold<base::Result<netfs::NetFileInfoPtr>>([&](DiskIndexer& d) { return d.Stat(ctx, path); });
}

// Two holds overlap: the count for this call goes from 1 to 2 and back to 1, and the one left
// belongs to the iterator. Without the overlap, Close could slip in between and close the reader
// under the new iterator.
FsIteratorPtr IndexWrapper::Iterator(const base::ContextPtr& ctx, const std::string& dir, bool ignoreChecker) {
  auto d = hold();
  if (!d) return EndedIterator();
  auto inner = (*d)->Iterator(ctx, dir, ignoreChecker);
  // The iterator's own hold, taken before the call's is given back.
  auto second = hold();
  unhold();
  if (!second) {
    inner->Release();
    return EndedIterator();
  }
  return std::make_unique<IteratorWrapper>(std::move(inner), shared_from_this());
}

}  // namespace quillora::fsindex
