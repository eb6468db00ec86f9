/*
 * Answers for a stack of index layers by looping over the Indexers vector, front to back except
 * for writes. Iterator asks each layer for its own iterator, advances it once and puts those that
 * have an entry into a heap; the merged iterator then reads from the top of that heap. The paged
 * searches share one loop, which keeps its place in the caller's FsFrom between calls.
 * listIterator walks the iterator of whichever FsIndexer it is given, merged or not.
 */
#include "fsindex/merge.h"

#include <optional>

#include "fsindex/log.h"
#include "lib/netfs/netfs.h"

namespace quillora::fsindex {

namespace {

// A min-heap of layer iterators by their current path, ties broken by the
// layer's position, so that the first layer holding a path is on top.
class FsIteratorQueue {
 public:
  // The layer's position travels with its iterator, because the heap moves items around and less
  // needs the position to break ties.
  struct item {
    FsIteratorPtr it;
    int layer = 0;
  };

  size_t Len() const { return items_.size(); }
  item& Top() { return items_.front(); }
  // The iterator must already stand on an entry, since up compares paths. SetIdx tells it its heap
  // slot, which swap keeps current.
  void Push(item x) {
    x.it->SetIdx(static_cast<int>(items_.size()));
    items_.push_back(std::move(x));
    up(items_.size() - 1);
  }
  // Removes the top; its iterator is released.
  void PopTop() {
    // The top changes places with the last item so that it can be dropped without shifting the
    // vector; the item now in slot 0 then sinks to its place. The queue must not be empty, or
    // size() - 1 would wrap around.
    swap(0, items_.size() - 1);
    item x = std::move(items_.back());
    items_.pop_back();
    x.it->SetIdx(-1);
    x.it->Release();
    if (!items_.empty()) down(0);
  }
  // Re-positions the top after its path moved on.
  void FixTop() { down(0); }
  void ReleaseAll() {
    for (auto& x : items_) {
      x.it->SetIdx(-1);
      x.it->Release();
    }
    items_.clear();
  }

 private:
  bool less(size_t i, size_t j) {
    int c = netfs::PathCompareV2(items_[i].it->Path(), items_[j].it->Path());
    return c != 0 ? c < 0 : items_[i].layer < items_[j].layer;
  }
  void swap(size_t i, size_t j) {
    if (i == j) return;
    std::swap(items_[i], items_[j]);
    items_[i].it->SetIdx(static_cast<int>(i));
    items_[j].it->SetIdx(static_cast<int>(j));
  }
  void up(size_t j) {
    while (j > 0) {
      size_t i = (j - 1) / 2;
      if (!less(j, i)) break;
      swap(i, j);
      j = i;
    }
  }
  void down(size_t i) {
    const size_t n = items_.size();
    while (true) {
      size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t j = l;
      // The smaller child is the one to move up, otherwise it would end below its larger sibling.
      // The last parent may have a left child only, hence the bound on l + 1.
      if (l + 1 < n && less(l + 1, l)) j = l + 1;
      if (!less(j, i)) break;
      swap(i, j);
      i = j;
    }
  }

  std::vector<item> items_;
};

class MergeIndexIterator final : public FsIterator {
 public:
  explicit MergeIndexIterator(FsIteratorQueue iters) : iters_(std::move(iters)) {}
  ~MergeIndexIterator() override { Release(); }

  netfs::NetFileInfoPtr Entry() override {
    if (eof_ || iters_.Len() == 0) {
      IndexerLog().Warnln("merged iterator: entry after its end");
      return nullptr;
    }
    return iters_.Top().it->Entry();
  }
  StoredInfo Info() override {
    if (eof_ || iters_.Len() == 0) return {};
    return iters_.Top().it->Info();
  }
  bool Eof() override { return eof_; }
  int Idx() override { return idx_; }
  void SetIdx(int idx) override { idx_ = idx; }
  const std::string& Path() override { return last_; }
  bool Next() override {
    if (eof_ || iters_.Len() == 0) return end();
    // The layers' iterators already stand on their first entries, so the first call only takes
    // over the top path; advancing here would skip an entry.
    if (!init_) {
      init_ = true;
      last_ = iters_.Top().it->Path();
      return true;
    }
    // Every layer at the current path moves on.
    while (iters_.Len() > 0 && iters_.Top().it->Path() == last_) {
      // A path that moved on may no longer be the smallest, so the heap is put right before the
      // next look at the top. A finished iterator leaves the queue, so those that remain have a
      // path to compare.
      if (iters_.Top().it->Next()) {
        iters_.FixTop();
      } else {
        iters_.PopTop();
      }
    }
    if (iters_.Len() == 0) return end();
    last_ = iters_.Top().it->Path();
    return true;
  }
  void Release() override {
    // Makes a second call do nothing, such as the destructor's after an explicit Release or after
    // the walk ran out.
    if (eof_) return;
    eof_ = true;
    iters_.ReleaseAll();
  }

 private:
  bool end() {
    eof_ = true;
    iters_.ReleaseAll();
    return false;
  }

  FsIteratorQueue iters_;
  std::string last_;
  int idx_ = -1;
  bool init_ = false;
  bool eof_ = false;
};

}  // namespace

base::Status MergeIndexer::Close() {
  for (auto& l : Indexers) (void)l->Close();  // a layer closed twice only says so
  return base::Ok();
}

int32_t MergeIndexer::WriteCount() { return Indexers.empty() ? 0 : Indexers.front()->WriteCount(); }

void MergeIndexer::SetReadonly(bool readonly) {
  for (auto& l : Indexers) l->SetReadonly(readonly);
}

base::Status MergeIndexer::IndexPath(const base::ContextPtr& ctx, IndexPathOps* ops, const netfs::NetFileInfo& entry) {
  // ErrNextIndex hands the entry on rather than failing: with three layers, layer 2 is asked first
  // and layer 1 sees the entry only if layer 2 passes. Success or another error ends the search
  // for a taker.
  for (auto it = Indexers.rbegin(); it != Indexers.rend(); ++it) {
    auto st = (*it)->IndexPath(ctx, ops, entry);
    if (st || !st.error().Is(ErrNextIndex())) return st;
  }
  return base::Fail(ErrNextIndex());
}

base::Status MergeIndexer::Delete(const base::ContextPtr& ctx, IndexPathOps* ops, const std::string& path) {
  // The first error is kept while the loop goes on, so a failing layer does not stop the later
  // ones from being asked.
  std::optional<base::Error> first;
  for (auto& l : Indexers) {
    auto st = l->Delete(ctx, ops, path);
    // A read-only layer's refusal is no failure.
    if (!st && !st.error().Is(ErrNextIndex()) && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

base::Result<netfs::NetFileInfoPtr> MergeIndexer::Stat(const base::ContextPtr& ctx, const std::string& path) {
  // This value is returned only when there are no layers; otherwise a layer's own answer replaces
  // it.
  base::Result<netfs::NetFileInfoPtr> r = base::Fail(base::ErrNotExist());
  for (auto& l : Indexers) {
    r = l->Stat(ctx, path);
    if (r) return r;
  }
  return r;
}

FsIteratorPtr MergeIndexer::Iterator(const base::ContextPtr& ctx, const std::string& dir, bool ignoreChecker) {
  std::string d = dir;
  // With the "/" added, the prefix "x/" cannot also cover a sibling such as "xy". An empty dir
  // stays empty.
  if (!d.empty() && !d.ends_with('/')) d += '/';
  FsIteratorQueue q;
  for (size_t i = 0; i < Indexers.size(); ++i) {
    auto it = Indexers[i]->Iterator(ctx, d, ignoreChecker);
    // The heap compares paths, so each iterator has to stand on an entry before it is pushed.
    if (it->Next()) {
      q.Push({std::move(it), static_cast<int>(i)});
    } else {
      it->Release();
    }
  }
  return std::make_unique<MergeIndexIterator>(std::move(q));
}

base::Status MergeIndexer::query(layerQuery f, const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                 FsQueryResult& res) {
  // A negative layer number asks for a fresh start, so the position inside a layer is dropped too.
  if (from.MergeIndex < 0) {
    from.MergeIndex = 0;
    from.IgnoreCount = 0;
    from.SubFrom.clear();
  }
  const auto n = static_cast<int64_t>(Indexers.size());
  // A cursor past the last layer returns before the clearing below, so res keeps what the caller
  // had in it.
  if (from.MergeIndex >= n) return base::Ok();
  res.Entries.clear();
  while (from.MergeIndex < n) {
    auto& layer = *Indexers[static_cast<size_t>(from.MergeIndex)];
    if (auto st = (layer.*f)(ctx, q, from, res); !st) return st;
    // Counts the entries of all layers asked in this call. A page is full at PageSize + 1 entries:
    // with PageSize 3, three entries from layer 0 are not enough and layer 1 is asked as well. The
    // cursor stays on the layer that filled the page.
    if (static_cast<int64_t>(res.Entries.size()) > from.PageSize) return base::Ok();
    // Both fields describe a place inside the layer just finished; the next layer must start from
    // its beginning.
    from.IgnoreCount = 0;
    from.SubFrom.clear();
    ++from.MergeIndex;
  }
  return base::Ok();
}

base::Status MergeIndexer::QueryByName(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                       FsQueryResult& res) {
  return query(&FsIndexer::QueryByName, ctx, q, from, res);
}

base::Status MergeIndexer::QueryByTime(const base::ContextPtr& ctx, const FsQueryInfo& q, FsFrom& from,
                                       FsQueryResult& res) {
  return query(&FsIndexer::QueryByTime, ctx, q, from, res);
}

base::Status listIterator(const base::ContextPtr& ctx, FsIndexer& indexer, const std::string& dir, bool recursive,
                          const std::function<base::Status(const base::ContextPtr&, const netfs::NetFileInfoPtr&)>& f) {
  std::string d = dir;
  if (!d.empty() && !d.ends_with('/')) d += '/';
  auto it = indexer.Iterator(ctx, d, false);
  base::Status result = base::Ok();
  while (it->Next()) {
    const std::string& p = it->Path();
    if (!recursive) {
      // Direct children come first; the first deeper entry ends them.
      std::string_view rest = std::string_view(p).substr(std::min(d.size(), p.size()));
      // A directory's own "/" is not depth: under "d/", the path "d/sub/" leaves "sub" and is
      // handed on, while "d/sub/deep" leaves "sub/deep" and ends the walk.
      if (rest.ends_with('/')) rest.remove_suffix(1);
      if (rest.find('/') != std::string_view::npos) break;
    }
    auto st = f(ctx, it->Entry());
    if (!st) {
      if (!st.error().Is(ErrBreak())) result = st;
      break;
    }
  }
  it->Release();
  return result;
}

}  // namespace quillora::fsindex
