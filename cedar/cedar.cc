/*
 * Maps byte strings to int64 values in a double-array trie. A child sits in slot base(parent) ^
 * byte and its Check names the parent, so a lookup costs one XOR and one compare per byte. In a
 * slot in use, Value is the key's value when it is 0 or more and ~base otherwise; in a free slot
 * both fields are negated links of its block's free ring. Inserting runs through getV, follow and
 * popEnode, with resolve moving a family when two want the same slot. Blocks of 256 slots pass
 * between rings as they fill and empty, and saving writes all these tables out whole.
 */
#include "cedar/cedar.h"

#include <sys/mman.h>

#include <fstream>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>

namespace quillora::cedar {

namespace detail {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
}  // namespace

// Throws std::bad_alloc when mapping fails. For 3 MiB, len is 4 MiB and 6 MiB are mapped; if they
// start 1 MiB past a 2 MiB boundary, 1 MiB is cut off in front and 1 MiB behind.
void* MapLarge(size_t bytes) {
  // Mapped with a huge page's worth to spare, then cut to an aligned start.
  const size_t len = roundUp(bytes, kHugePage);
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = roundUp(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const size_t tail = kHugePage - (aligned - start);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // a hint: 4 KiB pages still work
  return reinterpret_cast<void*>(aligned);
}

// bytes must be what MapLarge was given, so that it rounds to the same length.
void UnmapLarge(void* p, size_t bytes) { ::munmap(p, roundUp(bytes, kHugePage)); }

}  // namespace detail

using base::Fail;
using base::Ok;

// Each error is built on the first call, so another static initializer can use it at any time.
#define CEDAR_ERROR(name, text)   \
  const base::Error& name() {     \
    static const base::Error e(text); \
    return e;                     \
  }
CEDAR_ERROR(ErrNoPath, "cedar: no path")
CEDAR_ERROR(ErrNoValue, "cedar: no value")
CEDAR_ERROR(ErrInvalidKey, "cedar: invalid key")
CEDAR_ERROR(ErrInvalidValue, "cedar: invalid value")
CEDAR_ERROR(ErrInvalidDataType, "cedar: invalid datatype")
#undef CEDAR_ERROR

PredictChannel::~PredictChannel() {
  ids_->Close();  // wakes a producer blocked on a full queue
  if (task_.joinable()) task_.join();
}

// Gives the root base 1 (~1 is -2) and links slots 1 to 255 in a ring: Value is minus the previous
// slot, Check minus the next. Slot 0 can never join a ring, since -0 is not negative and would
// read as in use.
Cedar::Cedar() : array_(256), ninfos_(256), blocks_(1), reject_(257), capacity_(256), size_(256) {
  array_[0] = {-2, 0};
  for (int64_t i = 1; i < 256; ++i) array_[i] = {-(i - 1), -(i + 1)};
  array_[1].Value = -255;
  array_[255].Check = -1;
  // Slot 0 is the root, so block 0 starts with 255 empty slots: counting
  // 256 would let its ring run dry while Num says 1, and the next release
  // would link a slot in use into the ring.
  blocks_[0].Num = 255;
  blocks_[0].Ehead = 1;
  // reject_[n] is the smallest family size taken not to fit a block with n free slots; at first
  // only n + 1 is certain.
  for (int64_t n = 0; n <= 256; ++n) reject_[n] = n + 1;
}

// ---- lookups ----

// The slot that holds s's value: s itself, or its terminal child.
std::optional<int64_t> Cedar::valueSlot(int64_t s) const {
  if (!inUse(s)) return std::nullopt;
  const int64_t v = array_[s].Value;
  if (v >= 0) {
    if (v == UnsetValue) return std::nullopt;
    return s;
  }
  // A node with children needs Value for its base, so its own value lives in the child with label
  // 0, at base ^ 0 = base.
  const int64_t t = base(s);
  if (t >= 0 && t < capacity_ && array_[t].Check == s && array_[t].Value >= 0 && array_[t].Value != UnsetValue) {
    return t;
  }
  return std::nullopt;
}

// Fails with ErrNoPath when a byte has no child, and with ErrNoValue when key exists only as a
// prefix of longer keys.
base::Result<int64_t> Cedar::find(std::string_view key) const {
  int64_t from = 0;
  for (unsigned char c : key) {
    if (array_[from].Value >= 0) return Fail(ErrNoPath());
    const int64_t to = base(from) ^ c;
    // Slot 0 has Check 0 and would pass for a child of the root, as base 1 ^ byte 1 = 0, so it is
    // refused explicitly.
    if (to == 0 || to >= capacity_ || array_[to].Check != from) return Fail(ErrNoPath());
    from = to;
  }
  auto vs = valueSlot(from);
  if (!vs) return Fail(ErrNoValue());
  return *vs;
}

base::Result<int64_t> Cedar::Get(std::string_view key) const {
  auto id = find(key);
  if (!id) return Fail(id.error());
  return array_[*id].Value;
}

std::pair<int64_t, base::Status> Cedar::Jump(std::string_view path, int64_t from) const {
  if (path.empty()) return {0, Ok()};
  if (!inUse(from)) return {from, Fail(ErrNoPath())};
  for (unsigned char c : path) {
    if (array_[from].Value >= 0) return {from, Fail(ErrNoPath())};
    const int64_t to = base(from) ^ c;
    if (to == 0 || to >= capacity_ || array_[to].Check != from) return {from, Fail(ErrNoPath())};
    from = to;
  }
  return {from, Ok()};
}

// Climbs by Check to the root. base(parent) ^ slot gives back each byte, last one first, hence the
// reversal. Label 0 adds nothing, so a node and its terminal give the same key.
base::Result<std::string> Cedar::Key(int64_t id) const {
  if (!inUse(id)) return Fail(ErrNoPath());
  std::string key;
  // A climb never takes more steps than there are slots.
  for (int64_t steps = 0; id > 0; ++steps) {
    const int64_t from = array_[id].Check;
    if (from < 0 || steps > capacity_) return Fail(ErrNoPath());
    const int64_t label = base(from) ^ id;
    if (label != 0) key += static_cast<char>(label);
    id = from;
  }
  if (id != 0 || key.empty()) return Fail(ErrInvalidKey());
  return std::string(key.rbegin(), key.rend());
}

base::Result<int64_t> Cedar::Value(int64_t id) const {
  auto vs = valueSlot(id);
  if (!vs) return Fail(ErrNoValue());
  return array_[*vs].Value;
}

StatusInfo Cedar::Status() const {
  StatusInfo s;
  for (int64_t i = 0; i < size_; ++i) {
    if (array_[i].Check < 0) continue;
    ++s.nodes;
    if (array_[i].Value >= 0) ++s.keys;
  }
  s.size = size_;
  s.capacity = capacity_;
  return s;
}

// Shortest prefix first: with "a" and "abc" stored, "abcd" gives two ids. They are nodes, not
// always value slots; Value accepts both. A num of 0 or less means no limit.
std::vector<int64_t> Cedar::PrefixMatch(std::string_view key, int64_t num) const {
  std::vector<int64_t> ids;
  int64_t from = 0;
  for (unsigned char c : key) {
    if (array_[from].Value >= 0) break;
    const int64_t to = base(from) ^ c;
    if (to == 0 || to >= capacity_ || array_[to].Check != from) break;
    from = to;
    if (valueSlot(from)) {
      ids.push_back(from);
      if (num > 0 && static_cast<int64_t>(ids.size()) == num) break;
    }
  }
  return ids;
}

// Down the first children to the leftmost value slot below from.
int64_t Cedar::begin(int64_t from) const {
  // Child is 0 both for a leaf and for a node whose first child is its terminal; the sign of Value
  // tells them apart below.
  for (uint8_t c = ninfos_[from].Child; c != 0; c = ninfos_[from].Child) from = base(from) ^ c;
  if (array_[from].Value < -1) return base(from);
  return from;
}

// The value slot after from in key order below root.
std::optional<int64_t> Cedar::next(int64_t from, int64_t root, int64_t first) const {
  // Climbs to the nearest slot with a later sibling, then goes down to that sibling's first value.
  // With "a" and "ab" stored, the terminal of "a" has sibling b, so "ab" follows.
  for (;;) {
    if (from == root) return std::nullopt;
    if (ninfos_[from].Sibling != 0) break;
    from = array_[from].Check;
    if (from < 0) return std::nullopt;
  }
  const int64_t parent = array_[from].Check;
  const int64_t to = base(parent) ^ ninfos_[from].Sibling;
  if (to == first) return std::nullopt;
  return begin(to);
}

std::vector<int64_t> Cedar::PrefixPredict(std::string_view prefix, int64_t num) const {
  std::vector<int64_t> ids;
  auto [root, st] = Jump(prefix, 0);
  if (!st) return ids;
  const int64_t first = begin(root);
  for (std::optional<int64_t> id = first; id; id = next(*id, root, first)) {
    ids.push_back(*id);
    if (num > 0 && static_cast<int64_t>(ids.size()) == num) break;
  }
  return ids;
}

// Jump runs in the caller's thread, but the walk reads the trie from its own thread without a
// lock: the trie must neither change nor go away until the walk ends. Destroying the channel stops
// the walk and waits for it.
std::unique_ptr<PredictChannel> Cedar::PrefixPredictChannel(std::string_view prefix, int64_t num,
                                                            size_t capacity) const {
  std::unique_ptr<PredictChannel> ch(new PredictChannel(capacity));
  auto ids = ch->ids_;
  ch->task_ = std::thread([this, ids, root = Jump(prefix, 0), num] {
    if (root.second) {
      const int64_t first = begin(root.first);
      int64_t left = num;
      for (std::optional<int64_t> id = first; id; id = next(*id, root.first, first)) {
        if (!ids->Send(*id)) break;
        if (num > 0 && --left == 0) break;
      }
    }
    ids->Close();
  });
  return ch;
}

// ---- updates ----

base::Status Cedar::Insert(std::string_view key, int64_t value) {
  // A negative value would read as a base, and UnsetValue as no value.
  if (value < 0 || value >= UnsetValue) return Fail(ErrInvalidValue());
  const int64_t id = getV(key);
  array_[id].Value = value;
  return Ok();
}

// An absent key takes delta as its value, so a negative delta fails there. A result out of range
// leaves the stored value unchanged.
base::Status Cedar::Update(std::string_view key, int64_t delta) {
  if (auto id = find(key)) {
    int64_t v;
    if (__builtin_add_overflow(array_[*id].Value, delta, &v) || v < 0 || v >= UnsetValue) {
      return Fail(ErrInvalidValue());
    }
    array_[*id].Value = v;
    return Ok();
  }
  return Insert(key, delta);
}

// Finds or makes the slot for key's value. If "a" holds 5 and "ab" is added, the 5 is read first,
// because follow overwrites that Value with a base; it then moves to the terminal, and b is placed
// under the same base.
int64_t Cedar::getV(std::string_view key) {
  int64_t from = 0;
  for (unsigned char c : key) {
    const int64_t v = array_[from].Value;
    if (v >= 0 && v != UnsetValue) {
      // A key that gains an extension keeps its value in its terminal.
      const int64_t t = follow(from, 0);
      array_[t].Value = v;
    }
    from = follow(from, c);
  }
  if (array_[from].Value < 0) from = follow(from, 0);
  return from;
}

// Returns from's child under label, making it if needed. A negative b means from has no children
// yet, so popEnode picks a base; a slot held by another parent goes to resolve.
int64_t Cedar::follow(int64_t from, uint8_t label) {
  const int64_t b = base(from);
  int64_t to = b ^ label;
  if (b < 0 || array_[to].Check < 0) {
    const bool hasChild = b >= 0 && array_[b ^ ninfos_[from].Child].Check == from;
    to = popEnode(b, label, from);
    pushSibling(from, to ^ label, label, hasChild);
  } else if (array_[to].Check != from || to == 0) {
    // Slot 0 is the root itself (the root's base is 1, so label 1 lands on
    // it): the root's family moves to a base where no label aliases it.
    to = resolve(from, b, label);
  }
  return to;
}

// Takes a slot out of its free ring for from. With b negative any free slot will do, and the base
// follows from it: e = 300 and label 97 give base 333, and 333 ^ 97 is 300 again. Labels are below
// 256, so a family shares one block.
int64_t Cedar::popEnode(int64_t b, uint8_t label, int64_t from) {
  // findPlace may resize the tables, so it must run before the reference to the block is taken.
  const int64_t e = b < 0 ? findPlace() : b ^ label;
  const int64_t bi = e >> 8;
  const node n = array_[e];
  block& blk = blocks_[bi];
  blk.Num--;
  if (blk.Num == 0) {
    if (bi != 0) transferBlock(bi, bheadC_, bheadF_);
  } else {
    array_[-n.Value].Check = n.Check;
    array_[-n.Check].Value = n.Value;
    if (e == blk.Ehead) blk.Ehead = -n.Check;
    // With one free slot left the block can take no larger family, so it leaves the ring
    // findPlaces searches, unless failed trials already moved it.
    if (bi != 0 && blk.Num == 1 && blk.Trial != maxTrial_) transferBlock(bi, bheadO_, bheadC_);
  }
  array_[e] = {UnsetValue, from};
  if (b < 0) array_[from].Value = ~(e ^ label);
  return e;
}

// Links a freed slot in after Ehead and reverses popEnode's moves: a full block joins bheadC_ with
// its first free slot and bheadO_ with its second. One set aside after maxTrial_ failures also
// returns to bheadO_.
void Cedar::pushEnode(int64_t e) {
  const int64_t bi = e >> 8;
  block& blk = blocks_[bi];
  blk.Num++;
  if (blk.Num == 1) {
    blk.Ehead = e;
    array_[e] = {-e, -e};
    if (bi != 0) transferBlock(bi, bheadF_, bheadC_);
  } else {
    const int64_t prev = blk.Ehead;
    const int64_t nxt = -array_[prev].Check;
    array_[e] = {-prev, -nxt};
    array_[prev].Check = -e;
    array_[nxt].Value = -e;
    if ((blk.Num == 2 || blk.Trial == maxTrial_) && bi != 0) transferBlock(bi, bheadC_, bheadO_);
    blk.Trial = 0;
  }
  if (blk.Reject < reject_[blk.Num]) blk.Reject = reject_[blk.Num];
  ninfos_[e] = {};
}

// A 0 ends the child list, so label 0, the terminal, can stand only at its head; both orders keep
// it there. When ordered, c added to a and d goes past a and stops before d.
void Cedar::pushSibling(int64_t from, int64_t b, uint8_t label, bool hasChild) {
  uint8_t* c = &ninfos_[from].Child;
  const bool move = ordered_ ? label > *c : *c == 0;
  if (hasChild && move) {
    c = &ninfos_[b ^ *c].Sibling;
    while (ordered_ && *c != 0 && *c < label) c = &ninfos_[b ^ *c].Sibling;
  }
  ninfos_[b ^ label].Sibling = *c;
  *c = label;
}

// An only child fits in any free slot, so nearly full blocks are used up first.
int64_t Cedar::findPlace() {
  if (bheadC_ != 0) return blocks_[bheadC_].Ehead;
  if (bheadO_ != 0) return blocks_[bheadO_].Ehead;
  return addBlock() << 8;
}

// Seeks a free slot e for labels[0] such that base e ^ labels[0] puts the other labels on free
// slots too. Reject skips blocks where a family of this size or smaller is taken not to fit. If no
// block fits, a new one is opened.
int64_t Cedar::findPlaces(const std::vector<uint8_t>& labels) {
  int64_t bi = bheadO_;
  if (bi != 0) {
    const int64_t last = blocks_[bheadO_].Prev;
    const auto nc = static_cast<int64_t>(labels.size());
    for (;;) {
      block& blk = blocks_[bi];
      if (blk.Num >= nc && nc < blk.Reject) {
        for (int64_t e = blk.Ehead;;) {
          const int64_t b = e ^ labels[0];
          bool fits = true;
          for (size_t i = 1; i < labels.size() && fits; ++i) fits = array_[b ^ labels[i]].Check < 0;
          if (fits) {
            blk.Ehead = e;
            return e;
          }
          e = -array_[e].Check;
          if (e == blk.Ehead) break;
        }
      }
      blk.Reject = nc;
      if (blk.Reject < reject_[blk.Num]) reject_[blk.Num] = blk.Reject;
      // Read before transferBlock, which relinks Next.
      const int64_t following = blk.Next;
      blk.Trial++;
      if (blk.Trial == maxTrial_) transferBlock(bi, bheadO_, bheadC_);
      if (bi == last) break;
      bi = following;
    }
  }
  return addBlock() << 8;
}

// Settles a clash over one slot: either fromN's family or that of the slot's owner, fromP, moves
// to a new base. Returns the slot for labelN.
int64_t Cedar::resolve(int64_t fromN, int64_t baseN, uint8_t labelN) {
  const int64_t toPn = baseN ^ labelN;
  const int64_t fromP = array_[toPn].Check;
  const int64_t baseP = base(fromP);

  // The family with fewer children moves; fromN's counts labelN too.
  uint8_t cN = ninfos_[fromN].Child, cP = ninfos_[fromP].Child;
  // Walks both child lists in step until one ends. If cP is left over, fromN has fewer and moves;
  // on a tie fromP moves, as fromN is about to gain a child.
  do {
    cN = ninfos_[baseN ^ cN].Sibling;
    cP = ninfos_[baseP ^ cP].Sibling;
  } while (cN != 0 && cP != 0);
  const bool moveN = toPn == 0 || cP != 0;

  int64_t from = moveN ? fromN : fromP;
  const int64_t b = moveN ? baseN : baseP;

  std::vector<uint8_t> children;
  {
    uint8_t c = ninfos_[from].Child;
    bool placed = !moveN;
    if (c == 0) {  // the terminal comes first
      children.push_back(0);
      c = ninfos_[b ^ c].Sibling;
    }
    for (; c != 0; c = ninfos_[b ^ c].Sibling) {
      if (!placed && labelN < c) {
        children.push_back(labelN);
        placed = true;
      }
      children.push_back(c);
    }
    if (!placed) children.push_back(labelN);
  }

  const int64_t nbase = (children.size() == 1 ? findPlace() : findPlaces(children)) ^ children[0];
  if (moveN && children[0] == labelN) ninfos_[fromN].Child = labelN;
  array_[from].Value = ~nbase;

  for (size_t i = 0; i < children.size(); ++i) {
    const uint8_t label = children[i];
    const int64_t to = popEnode(nbase, label, from);
    ninfos_[to].Sibling = i + 1 < children.size() ? children[i + 1] : 0;
    if (moveN && label == labelN) continue;  // the slot being made has nothing to move
    const int64_t o = b ^ label;
    array_[to].Value = array_[o].Value;
    // Grandchildren stay where they are, since the base was copied with Value; only their Check
    // must name the new slot.
    if (array_[to].Value < 0 && label != 0) {
      uint8_t c = ninfos_[o].Child;
      ninfos_[to].Child = c;
      const int64_t bo = base(o);
      do {
        array_[bo ^ c].Check = to;
        c = ninfos_[bo ^ c].Sibling;
      } while (c != 0);
    }
    // fromN may itself be a child of fromP and move here. If it moves after the contested slot was
    // handed over, the re-parenting above fixes that slot's Check too, as pushSibling has already
    // listed labelN under fromN.
    if (!moveN && o == fromN) fromN = to;
    // The contested slot goes straight to fromN, bypassing the free ring; toPn ^ labelN is fromN's
    // base.
    if (!moveN && o == toPn) {
      pushSibling(fromN, toPn ^ labelN, labelN, true);
      ninfos_[o].Child = 0;
      array_[o] = {UnsetValue, fromN};
    } else {
      pushEnode(o);
    }
  }
  return moveN ? nbase ^ labelN : toPn;
}

void Cedar::Reserve(int64_t slots) {
  // The array doubles as it grows: room for the size it will double to.
  int64_t c = capacity_;
  while (c < slots) c *= 2;
  // Only memory is set aside; capacity_ stays, and addBlock's later doublings need not copy the
  // tables.
  array_.reserve(static_cast<size_t>(c));
  ninfos_.reserve(static_cast<size_t>(c));
  blocks_.reserve(static_cast<size_t>(c >> 8));
}

// Opens the block at size_ and rings its slots: for size_ = 256, slot 256 links back to 511 and on
// to 257. A doubling can invalidate references into the tables.
int64_t Cedar::addBlock() {
  if (size_ == capacity_) {
    capacity_ *= 2;
    array_.resize(capacity_);
    ninfos_.resize(capacity_);
    blocks_.resize(capacity_ >> 8);
  }
  const int64_t bi = size_ >> 8;
  blocks_[bi] = block{};
  blocks_[bi].Ehead = size_;
  array_[size_] = {-(size_ + 255), -(size_ + 1)};
  for (int64_t i = size_ + 1; i < size_ + 255; ++i) array_[i] = {-(i - 1), -(i + 1)};
  array_[size_ + 255] = {-(size_ + 254), -size_};
  pushBlock(bi, bheadO_, bheadO_ == 0);
  size_ += 256;
  return bi;
}

void Cedar::transferBlock(int64_t bi, int64_t& from, int64_t& to) {
  popBlock(bi, from, bi == blocks_[bi].Next);
  // A block with Num 0 is on its way to the full ring, where it is linked beside block 0 rather
  // than alone.
  pushBlock(bi, to, to == 0 && blocks_[bi].Num != 0);
}

void Cedar::popBlock(int64_t bi, int64_t& head, bool last) {
  if (last) {
    head = 0;
    return;
  }
  const block& b = blocks_[bi];
  blocks_[b.Prev].Next = b.Next;
  blocks_[b.Next].Prev = b.Prev;
  if (bi == head) head = b.Next;
}

void Cedar::pushBlock(int64_t bi, int64_t& head, bool empty) {
  block& b = blocks_[bi];
  if (empty) {
    head = b.Prev = b.Next = bi;
    return;
  }
  // An empty ring uses block 0 as its head.
  const int64_t h = head;
  const int64_t t = blocks_[h].Prev;
  b.Prev = t;
  b.Next = h;
  blocks_[t].Next = bi;
  blocks_[h].Prev = bi;
  head = bi;
}

// Frees the value slot and each ancestor left without children, but never the root. With "a" and
// "ab" stored, deleting "ab" frees one slot, as the terminal of "a" remains; deleting "a" then
// frees its terminal and its node.
base::Status Cedar::Delete(std::string_view key) {
  auto found = find(key);
  if (!found) return Fail(ErrNoPath());
  int64_t t = *found;
  while (t != 0) {
    const int64_t p = array_[t].Check;
    const int64_t b = base(p);
    const auto label = static_cast<uint8_t>(t ^ b);
    if (ninfos_[t].Sibling == 0 && ninfos_[p].Child == label) {
      pushEnode(t);
      if (p == 0) ninfos_[0].Child = 0;
      t = p;
      continue;
    }
    uint8_t* c = &ninfos_[p].Child;
    while (*c != label) c = &ninfos_[b ^ *c].Sibling;
    *c = ninfos_[t].Sibling;
    pushEnode(t);
    break;
  }
  return Ok();
}

// ---- saving and loading ----

struct Codec {
  static nlohmann::ordered_json ToJson(const Cedar& c) {
    nlohmann::ordered_json j;
    auto& arr = j["Array"] = nlohmann::ordered_json::array();
    for (const auto& n : c.array_) arr.push_back({{"Value", n.Value}, {"Check", n.Check}});
    auto& ni = j["Ninfos"] = nlohmann::ordered_json::array();
    for (const auto& n : c.ninfos_) ni.push_back({{"Sibling", n.Sibling}, {"Child", n.Child}});
    auto& bl = j["Blocks"] = nlohmann::ordered_json::array();
    for (const auto& b : c.blocks_) {
      bl.push_back({{"Prev", b.Prev},
                    {"Next", b.Next},
                    {"Num", b.Num},
                    {"Reject", b.Reject},
                    {"Trial", b.Trial},
                    {"Ehead", b.Ehead}});
    }
    j["Reject"] = c.reject_;
    j["BheadF"] = c.bheadF_;
    j["BheadC"] = c.bheadC_;
    j["BheadO"] = c.bheadO_;
    j["Capacity"] = c.capacity_;
    j["Size"] = c.size_;
    j["Ordered"] = c.ordered_;
    j["MaxTrial"] = c.maxTrial_;
    return j;
  }

  // Decodes into a fresh trie and checks that its tables fit together, so
  // that a bad stream cannot send later lookups out of bounds.
  static base::Status FromJson(const nlohmann::json& j, Cedar& out) {
    // out is assigned only after the check, and a missing field throws before that, so a failed
    // load leaves the old trie intact.
    Cedar c;
    c.array_.clear();
    c.ninfos_.clear();
    c.blocks_.clear();
    for (const auto& n : j.at("Array")) c.array_.push_back({n.at("Value").get<int64_t>(), n.at("Check").get<int64_t>()});
    for (const auto& n : j.at("Ninfos")) c.ninfos_.push_back({n.at("Sibling").get<uint8_t>(), n.at("Child").get<uint8_t>()});
    for (const auto& b : j.at("Blocks")) {
      c.blocks_.push_back({b.at("Prev").get<int64_t>(), b.at("Next").get<int64_t>(), b.at("Num").get<int64_t>(),
                           b.at("Reject").get<int64_t>(), b.at("Trial").get<int64_t>(),
                           b.at("Ehead").get<int64_t>()});
    }
    c.reject_ = j.at("Reject").get<std::vector<int64_t>>();
    c.bheadF_ = j.at("BheadF").get<int64_t>();
    c.bheadC_ = j.at("BheadC").get<int64_t>();
    c.bheadO_ = j.at("BheadO").get<int64_t>();
    c.capacity_ = j.at("Capacity").get<int64_t>();
    c.size_ = j.at("Size").get<int64_t>();
    c.ordered_ = j.at("Ordered").get<bool>();
    c.maxTrial_ = j.at("MaxTrial").get<int64_t>();
    if (!Consistent(c)) return Fail("cedar: inconsistent trie");
    out = std::move(c);
    return Ok();
  }

  static bool Consistent(const Cedar& c) {
    const int64_t cap = c.capacity_;
    // Whole blocks matter for bounds: a base below cap XOR a byte stays in the base's block, hence
    // below cap.
    if (cap < 256 || cap % 256 != 0 || c.size_ < 256 || c.size_ > cap || c.size_ % 256 != 0) return false;
    if (static_cast<int64_t>(c.array_.size()) != cap || static_cast<int64_t>(c.ninfos_.size()) != cap ||
        static_cast<int64_t>(c.blocks_.size()) != cap / 256 || c.reject_.size() != 257) {
      return false;
    }
    const int64_t nblocks = cap / 256;
    auto blockOk = [&](int64_t b) { return b >= 0 && b < nblocks; };
    if (!blockOk(c.bheadF_) || !blockOk(c.bheadC_) || !blockOk(c.bheadO_)) return false;
    for (const auto& b : c.blocks_) {
      if (!blockOk(b.Prev) || !blockOk(b.Next) || b.Num < 0 || b.Num > 256 || b.Ehead < 0 || b.Ehead >= cap) {
        return false;
      }
    }
    // A free slot needs both links inside the table; a slot in use needs its parent there and,
    // when Value is negative, its base.
    for (int64_t i = 0; i < cap; ++i) {
      const node& n = c.array_[i];
      if (n.Check >= cap || n.Check < -cap + 1 || (n.Check < 0 && (n.Value > 0 || n.Value <= -cap))) return false;
      if (n.Check >= 0 && n.Value < 0 && ~n.Value >= cap) return false;
    }
    return c.array_[0].Check == 0;
  }
};

namespace {
enum class Format { Json, Cbor, Invalid };
Format FormatOf(std::string_view t) {
  if (t == "json" || t == "JSON") return Format::Json;
  if (t == "cbor" || t == "CBOR") return Format::Cbor;
  return Format::Invalid;
}
}  // namespace

base::Status Cedar::Save(std::ostream& w, std::string_view dataType) const {
  const Format f = FormatOf(dataType);
  if (f == Format::Invalid) return Fail(ErrInvalidDataType());
  auto j = Codec::ToJson(*this);
  if (f == Format::Json) {
    w << j.dump() << '\n';
  } else {
    auto bytes = nlohmann::ordered_json::to_cbor(j);
    w.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (!w) return Fail("cedar: write failed");
  return Ok();
}

// Both formats must fill the rest of the stream: data after the value is an error, except blank
// space after JSON.
base::Status Cedar::Load(std::istream& r, std::string_view dataType) {
  const Format f = FormatOf(dataType);
  if (f == Format::Invalid) return Fail(ErrInvalidDataType());
  try {
    nlohmann::json j;
    if (f == Format::Json) {
      j = nlohmann::json::parse(r);
    } else {
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
      j = nlohmann::json::from_cbor(bytes);
    }
    return Codec::FromJson(j, *this);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("cedar: ") + e.what());
  }
}

base::Status Cedar::SaveToFile(const std::string& name, std::string_view dataType) const {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(base::ErrnoError("open " + name, errno));
  if (auto s = Save(f, dataType); !s) return s;
  // Buffered bytes may be written only on closing, so a full disk may show only after this.
  f.close();
  if (!f) return Fail("cedar: write failed: " + name);
  return Ok();
}

base::Status Cedar::LoadFromFile(const std::string& name, std::string_view dataType) {
  std::ifstream f(name, std::ios::binary);
  if (!f) return Fail(base::ErrnoError("open " + name, errno));
  return Load(f, dataType);
}

}  // namespace quillora::cedar
