// A least-recently-used cache of a fixed number of values; not locked.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace quillora::fsindex {

template <typename K, typename V>
class lruCache {
 public:
  explicit lruCache(size_t capacity) : cap_(capacity) { map_.reserve(capacity); }
  // The cached value, made the most recent; nullptr when absent.
  V* Get(const K& k) {
    auto it = map_.find(k);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  void Put(const K& k, V v) {
    if (auto it = map_.find(k); it != map_.end()) {
      it->second->second = std::move(v);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (map_.size() >= cap_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(k, std::move(v));
    map_.emplace(k, order_.begin());
  }
  size_t Size() const { return map_.size(); }

 private:
  size_t cap_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> map_;
};

}  // namespace quillora::fsindex
