// An updatable double-array trie mapping byte-string keys to non-negative
// values: exact lookup, insertion and deletion, the stored keys that are
// prefixes of a key, and the stored keys below a prefix in key order.
//
// Slots are grouped in blocks of 256 that sit on three rings (full, closed,
// open) so that free room is found near where it was last released. Not safe
// for concurrent use; ids are slot indexes, valid until the next change.
// Keys must not contain the byte 0: 'a' and 'a\0' name the same entry.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/queue.h"

namespace quillora::cedar {

inline constexpr int64_t UnsetValue = INT64_MAX;

const base::Error& ErrNoPath();           // "cedar: no path"
const base::Error& ErrNoValue();          // "cedar: no value"
const base::Error& ErrInvalidKey();       // "cedar: invalid key"
const base::Error& ErrInvalidValue();     // "cedar: invalid value"
const base::Error& ErrInvalidDataType();  // "cedar: invalid datatype"

namespace detail {
// Memory of the large arrays: blocks of 4 MiB and more are mapped on their
// own and may be backed by huge pages, since a trie of millions of slots
// otherwise pays a page fault for every 4 KiB it first touches.
void* MapLarge(size_t bytes);
void UnmapLarge(void* p, size_t bytes);
inline constexpr size_t kLargeArray = size_t{4} << 20;

template <typename T>
struct ArrayAllocator {
  using value_type = T;
  ArrayAllocator() = default;
  template <typename U>
  ArrayAllocator(const ArrayAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) >= kLargeArray) return static_cast<T*>(MapLarge(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) >= kLargeArray) return UnmapLarge(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ArrayAllocator<U>&) const {
    return true;
  }
};
}  // namespace detail

// One slot. Check >= 0: in use, Check is the parent. Check < 0: empty, on its
// block's ring of empty slots (Value = -prev, Check = -next). In use, Value
// >= 0 is a value (UnsetValue: none yet) and Value < 0 is ~base.
struct node {
  int64_t Value = 0;
  int64_t Check = 0;
};

// First child's label and the next sibling's label (0 for the last).
struct ninfo {
  uint8_t Sibling = 0;
  uint8_t Child = 0;
};

struct block {
  int64_t Prev = 0;
  int64_t Next = 0;
  int64_t Num = 256;     // empty slots
  int64_t Reject = 257;  // children that failed to fit
  int64_t Trial = 0;     // failed searches since a slot was released
  int64_t Ehead = 0;     // an empty slot, where searches start
};

struct StatusInfo {
  int64_t keys = 0;
  int64_t nodes = 0;
  int64_t size = 0;
  int64_t capacity = 0;
};

// Ids of PrefixPredictChannel, made by a task of its own. Destroying the
// channel stops the task early and joins it.
class PredictChannel {
 public:
  ~PredictChannel();
  // The next id; nullopt after the last.
  std::optional<int64_t> Receive() { return ids_->Receive(); }

 private:
  friend class Cedar;
  explicit PredictChannel(size_t capacity) : ids_(std::make_shared<base::Queue<int64_t>>(capacity)) {}
  std::shared_ptr<base::Queue<int64_t>> ids_;
  std::thread task_;
};

class Cedar {
 public:
  Cedar();

  base::Status Insert(std::string_view key, int64_t value);
  // Adds delta to the key's value, or stores delta for a key without one.
  base::Status Update(std::string_view key, int64_t delta);
  base::Result<int64_t> Get(std::string_view key) const;
  base::Status Delete(std::string_view key);

  // Follows path from the slot `from`; on a missing step, the slot reached
  // so far and "cedar: no path". An empty path gives 0.
  std::pair<int64_t, base::Status> Jump(std::string_view path, int64_t from) const;
  // The key whose value slot is id.
  base::Result<std::string> Key(int64_t id) const;
  base::Result<int64_t> Value(int64_t id) const;
  StatusInfo Status() const;
  // Node slots in use: 256 for a new trie, 256 more for every block added.
  int64_t Size() const { return size_; }
  // Makes room for the trie to grow to `slots` node slots without moving
  // what it holds; the memory is touched only as blocks are added.
  void Reserve(int64_t slots);

  // Ids of the stored keys that are prefixes of key, shortest first; at
  // most num (num <= 0: all).
  std::vector<int64_t> PrefixMatch(std::string_view key, int64_t num) const;
  // Ids of the stored keys that begin with prefix, in key order.
  std::vector<int64_t> PrefixPredict(std::string_view prefix, int64_t num) const;
  // The same ids through a queue of the given capacity, made by a task that
  // reads the trie until the channel ends: the trie must not change before.
  std::unique_ptr<PredictChannel> PrefixPredictChannel(std::string_view prefix, int64_t num,
                                                       size_t capacity) const;

  // dataType "json"/"JSON" (one object keyed by field name) or "cbor"/"CBOR"
  // (the same record in a binary self-describing form).
  base::Status Save(std::ostream& w, std::string_view dataType) const;
  base::Status Load(std::istream& r, std::string_view dataType);
  base::Status SaveToFile(const std::string& name, std::string_view dataType) const;
  base::Status LoadFromFile(const std::string& name, std::string_view dataType);

 private:
  int64_t base(int64_t s) const { return ~array_[s].Value; }
  bool inUse(int64_t s) const { return s >= 0 && s < capacity_ && array_[s].Check >= 0; }
  std::optional<int64_t> valueSlot(int64_t s) const;
  base::Result<int64_t> find(std::string_view key) const;

  int64_t follow(int64_t from, uint8_t label);
  int64_t getV(std::string_view key);
  int64_t popEnode(int64_t base, uint8_t label, int64_t from);
  void pushEnode(int64_t e);
  void pushSibling(int64_t from, int64_t base, uint8_t label, bool hasChild);
  int64_t findPlace();
  int64_t findPlaces(const std::vector<uint8_t>& labels);
  int64_t resolve(int64_t fromN, int64_t baseN, uint8_t labelN);
  int64_t addBlock();
  void transferBlock(int64_t bi, int64_t& from, int64_t& to);
  void popBlock(int64_t bi, int64_t& head, bool last);
  void pushBlock(int64_t bi, int64_t& head, bool empty);

  int64_t begin(int64_t from) const;
  std::optional<int64_t> next(int64_t from, int64_t root, int64_t first) const;

  friend struct Codec;

  std::vector<node, detail::ArrayAllocator<node>> array_;
  std::vector<ninfo, detail::ArrayAllocator<ninfo>> ninfos_;
  std::vector<block> blocks_;
  std::vector<int64_t> reject_;
  int64_t bheadF_ = 0, bheadC_ = 0, bheadO_ = 0;
  int64_t capacity_ = 0;
  int64_t size_ = 0;
  bool ordered_ = true;
  int64_t maxTrial_ = 1;
};

}  // namespace quillora::cedar
