/*
 * Answers identity-hash requests from a bounded, least-recently-used table and computes on a miss.
 * Both public hash functions go through remembered, which builds a key from the file's status,
 * asks the process-wide memo, and otherwise hashes the stream and stores the result. The memo's
 * mutex is not held while a file is hashed, so two threads may compute the same hash; the later
 * put just overwrites the earlier.
 */
#include "utils/hashmemo.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "utils/filehash.h"

namespace quillora::utils {
namespace {

struct memoKey {
  uint64_t dev, ino;
  int64_t size, mtime_ns;
  bool featured;
  std::string feature;
  // The map's order and key equality both rest on this tuple, so a field left out would let
  // different files share a hash.
  auto tie() const { return std::tie(dev, ino, size, mtime_ns, featured, feature); }
  bool operator<(const memoKey& o) const { return tie() < o.tie(); }
};

// Least recently used first in order_; map_ points into it.
class memo {
 public:
  bool find(const memoKey& k, std::string& hash) {
    std::lock_guard l(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    // splice moves the node to the recently used end without copying, and the iterator kept in
    // map_ stays valid.
    order_.splice(order_.end(), order_, it->second);
    hash = it->second->second;
    return true;
  }
  void put(const memoKey& k, const std::string& hash, size_t cap) {
    std::lock_guard l(mu_);
    if (auto it = map_.find(k); it != map_.end()) {
      it->second->second = hash;
      order_.splice(order_.end(), order_, it->second);
    } else {
      order_.emplace_back(k, hash);
      map_.emplace(k, std::prev(order_.end()));
    }
    while (map_.size() > cap) {
      // The map entry goes first because its key is read from the list node that pop_front
      // destroys. With cap 2, adding a, b and c in turn drops a.
      map_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  void trim(size_t cap) {
    std::lock_guard l(mu_);
    while (map_.size() > cap) {
      map_.erase(order_.front().first);
      order_.pop_front();
    }
  }

 private:
  std::mutex mu_;  // guards order_ and map_
  std::list<std::pair<memoKey, std::string>> order_;
  std::map<memoKey, std::list<std::pair<memoKey, std::string>>::iterator> map_;
};

memo& theMemo() {
  static memo* m = new memo();  // lives for the whole process
  return *m;
}
std::atomic<size_t> memoSize{4096};
std::atomic<uint64_t> misses{0};

// On a hit s is neither read nor moved. A featured request for a file up to the threshold gets the
// same key as a plain one, so the two share an entry.
base::Result<std::string> remembered(base::ReadSeeker& s, const struct stat& st, bool featured,
                                     std::string_view feature) {
  auto compute = [&]() -> base::Result<std::string> {
    // Counts requests that bypass the memo too, such as those made while its size is 0.
    misses.fetch_add(1);
    return featured ? FeatureHashFile(s, st.st_size, feature) : FastHashFile(s, st.st_size);
  };
  const size_t cap = memoSize.load();
  // An empty file's size is found by seeking; only files whose status
  // says what they hold are remembered.
  if (cap == 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return compute();
  // The feature changes only the hash of large files.
  memoKey k{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            featured && st.st_size > kFastHashThreshold,
            featured && st.st_size > kFastHashThreshold ? std::string(feature) : std::string()};
  std::string hash;
  if (theMemo().find(k, hash)) return hash;
  auto h = compute();
  // A failed hash is not stored, so the next request tries again.
  if (h) theMemo().put(k, *h, cap);
  return h;
}

}  // namespace

size_t HashMemoSize() { return memoSize.load(); }
void SetHashMemoSize(size_t n) {
  memoSize.store(n);
  // Shrinks the table at once instead of waiting for the next put.
  theMemo().trim(n);
}
uint64_t HashMemoMisses() { return misses.load(); }

base::Result<std::string> MemoFastHashFile(base::ReadSeeker& s, const struct stat& st) {
  return remembered(s, st, false, {});
}
base::Result<std::string> MemoFeatureHashFile(base::ReadSeeker& s, const struct stat& st, std::string_view feature) {
  return remembered(s, st, true, feature);
}

}  // namespace quillora::utils
