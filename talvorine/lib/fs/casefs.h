// The case-checking layer: on a file system that ignores case (or Unicode
// composition), refuses names whose spelling differs from the entry on
// disk. Real spellings come from short-lived cached directory listings.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::fs {

struct CaseConflict {
  std::string Given;
  std::string Real;
};
// "given name \"<given>\" differs from name in filesystem \"<real>\"".
base::Error ErrCaseConflict(std::string given, std::string real);
bool IsErrCaseConflict(const base::Error& e);

// The layer for the filesystem (one per type, URI and options in the
// process), added below any logging layer.
FilesystemPtr NewCaseFilesystem(FilesystemPtr fs);

// A fixed-size cache with the two-queue replacement policy: new keys enter
// a FIFO of recent entries, keys seen again after leaving it (remembered in
// a ghost list) go to an LRU of frequent ones.
template <typename V>
class TwoQueueCache {
 public:
  explicit TwoQueueCache(size_t size, double recent_ratio = 0.25, double ghost_ratio = 0.5)
      : size_(size), recent_size_(size_t(double(size) * recent_ratio)), ghost_size_(size_t(double(size) * ghost_ratio)) {}

  std::optional<V> Get(const std::string& k) {
    if (auto it = frequent_idx_.find(k); it != frequent_idx_.end()) {
      frequent_.splice(frequent_.begin(), frequent_, it->second);
      return it->second->second;
    }
    if (auto it = recent_idx_.find(k); it != recent_idx_.end()) {
      // Seen twice: it is frequent now.
      frequent_.splice(frequent_.begin(), recent_, it->second);
      frequent_idx_[k] = frequent_.begin();
      recent_idx_.erase(it);
      return frequent_.begin()->second;
    }
    return std::nullopt;
  }
  void Add(const std::string& k, V v) {
    if (auto it = frequent_idx_.find(k); it != frequent_idx_.end()) {
      it->second->second = std::move(v);
      frequent_.splice(frequent_.begin(), frequent_, it->second);
      return;
    }
    if (auto it = recent_idx_.find(k); it != recent_idx_.end()) {
      it->second->second = std::move(v);
      frequent_.splice(frequent_.begin(), recent_, it->second);
      frequent_idx_[k] = frequent_.begin();
      recent_idx_.erase(it);
      return;
    }
    if (auto it = ghost_idx_.find(k); it != ghost_idx_.end()) {
      ghost_.erase(it->second);
      ghost_idx_.erase(it);
      ensureSpace(true);
      frequent_.emplace_front(k, std::move(v));
      frequent_idx_[k] = frequent_.begin();
      return;
    }
    ensureSpace(false);
    recent_.emplace_front(k, std::move(v));
    recent_idx_[k] = recent_.begin();
  }
  void Remove(const std::string& k) {
    if (auto it = frequent_idx_.find(k); it != frequent_idx_.end()) {
      frequent_.erase(it->second);
      frequent_idx_.erase(it);
    }
    if (auto it = recent_idx_.find(k); it != recent_idx_.end()) {
      recent_.erase(it->second);
      recent_idx_.erase(it);
    }
    if (auto it = ghost_idx_.find(k); it != ghost_idx_.end()) {
      ghost_.erase(it->second);
      ghost_idx_.erase(it);
    }
  }
  void Purge() {
    recent_.clear();
    frequent_.clear();
    ghost_.clear();
    recent_idx_.clear();
    frequent_idx_.clear();
    ghost_idx_.clear();
  }
  size_t Len() const { return recent_.size() + frequent_.size(); }

 private:
  using Items = std::list<std::pair<std::string, V>>;
  void ensureSpace(bool ghost_hit) {
    if (Len() < size_) return;
    if (!recent_.empty() && (recent_.size() > recent_size_ || (recent_.size() == recent_size_ && !ghost_hit) ||
                             frequent_.empty())) {
      auto& k = recent_.back().first;
      ghost_.push_front(k);
      ghost_idx_[k] = ghost_.begin();
      recent_idx_.erase(k);
      recent_.pop_back();
      if (ghost_.size() > ghost_size_) {
        ghost_idx_.erase(ghost_.back());
        ghost_.pop_back();
      }
      return;
    }
    frequent_idx_.erase(frequent_.back().first);
    frequent_.pop_back();
  }

  size_t size_, recent_size_, ghost_size_;
  Items recent_, frequent_;
  std::list<std::string> ghost_;
  std::unordered_map<std::string, typename Items::iterator> recent_idx_, frequent_idx_;
  std::unordered_map<std::string, std::list<std::string>::iterator> ghost_idx_;
};

// Tests only: listing-expiry clock of the layers made from now on.
void SetCaseClockForTest(base::Clock* clock);

}  // namespace talvorine::fs
