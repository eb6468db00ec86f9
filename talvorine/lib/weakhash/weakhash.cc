#include "talvorine/lib/weakhash/weakhash.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "talvorine/lib/weakhash/adler32.h"

namespace talvorine::weakhash {

namespace {

// Bytes taken from the reader at a time.
constexpr size_t kReadSize = 64 << 10;
// Wanted hashes up to which the low half is tested first (6% of its values).
constexpr size_t kFewHashes = 4096;

// The wanted hashes in a flat open-addressing table, with a bitmap in front
// that answers "not wanted" for nearly every window without touching the
// table. Nothing here is virtual: the scan loop is one inlined test a byte.
class WantedTable {
 public:
  explicit WantedTable(const std::vector<uint32_t>& hashes) {
    size_t n = std::max<size_t>(hashes.size(), 1);
    // About 16 bits of filter per hash, at least 64 Kibit.
    filter_bits_ = std::max(16, int(std::bit_width(n * 16 - 1)));
    filter_.assign((size_t(1) << filter_bits_) / 64, 0);
    slot_bits_ = int(std::bit_width(n * 2 - 1));
    if (slot_bits_ < 4) slot_bits_ = 4;
    slots_.assign(size_t(1) << slot_bits_, -1);
    for (uint32_t h : hashes) {
      size_t s = Slot(h);
      while (slots_[s] >= 0 && keys_[slots_[s]] != h) s = (s + 1) & (slots_.size() - 1);
      if (slots_[s] >= 0) continue;  // listed twice
      slots_[s] = int32_t(keys_.size());
      keys_.push_back(h);
      lists_.emplace_back();
      size_t f = Filter(h);
      filter_[f / 64] |= uint64_t(1) << (f % 64);
      uint32_t a = h & 0xffff;
      low_[a / 64] |= uint64_t(1) << (a % 64);
    }
  }

  // Whether some wanted hash has this low half (a first, cheap test).
  bool MayWantLow(uint32_t a) const { return (low_[a / 64] >> (a % 64) & 1) != 0; }

  // Notes offset for h when h is wanted and its list has room.
  void Note(uint32_t h, int64_t offset) {
    size_t f = Filter(h);
    if ((filter_[f / 64] >> (f % 64) & 1) == 0) return;
    size_t s = Slot(h);
    while (slots_[s] >= 0) {
      int32_t i = slots_[s];
      if (keys_[i] == h) {
        auto& l = lists_[i];
        if (l.n < kMaxOffsets) l.off[l.n++] = offset;
        return;
      }
      s = (s + 1) & (slots_.size() - 1);
    }
  }

  OffsetTable Table() const {
    OffsetTable t;
    t.reserve(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) {
      auto& v = t[keys_[i]];
      v.reserve(kMaxOffsets);
      v.assign(lists_[i].off.begin(), lists_[i].off.begin() + lists_[i].n);
    }
    return t;
  }

 private:
  static uint32_t Mix(uint32_t h) { return h * 0x9E3779B1u; }
  size_t Filter(uint32_t h) const { return Mix(h) >> (32 - filter_bits_); }
  size_t Slot(uint32_t h) const { return (Mix(h) ^ Mix(h) >> 15) & (slots_.size() - 1); }

  struct List {
    size_t n = 0;
    std::array<int64_t, kMaxOffsets> off;
  };
  int filter_bits_ = 16;
  int slot_bits_ = 4;
  std::vector<uint64_t> filter_;
  std::array<uint64_t, 1024> low_{};  // one bit per value of the low half
  std::vector<int32_t> slots_;  // index into keys_ and lists_, -1 when free
  std::vector<uint32_t> keys_;
  std::vector<List> lists_;
};

// Fills buf as far as the reader allows; the count is short only at the end.
base::Result<size_t> ReadFull(base::Reader* r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r->Read(std::span<char>(buf + got, n - got));
    if (!k) {
      if (k.error().Is(base::ErrEOF())) break;
      return base::Fail(k.error());
    }
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace

base::Result<OffsetTable> Find(const base::ContextPtr& ctx, base::Reader* r, const std::vector<uint32_t>& hashes,
                               size_t size) {
  if (r == nullptr || hashes.empty() || size == 0) return OffsetTable{};
  // The window as a ring: the byte that leaves is where the new one goes.
  std::vector<char> ring(size);
  auto first = ReadFull(r, ring.data(), size);
  if (!first) return base::Fail(first.error());
  if (*first < size) return OffsetTable{};

  RollingAdler32 roll(size);
  roll.Reset(std::string_view(ring.data(), size));
  WantedTable wanted(hashes);

  // With few wanted hashes most windows are turned away by the low half
  // alone, before the high half is worked out; with many that test passes
  // too often to pay.
  const bool few = hashes.size() <= kFewHashes;
  std::vector<char> buf(kReadSize);
  size_t ring_pos = 0;
  int64_t offset = 0;
  for (;;) {
    if (ctx && ctx->Done().Closed()) return base::Fail(*ctx->Err());
    auto n = r->Read(std::span<char>(buf.data(), buf.size()));
    if (!n && !n.error().Is(base::ErrEOF())) return base::Fail(n.error());
    size_t got = n ? *n : 0;
    if (got == 0) {
      wanted.Note(roll.Sum32(), offset);
      return wanted.Table();
    }
    // In runs that end where the ring wraps: the bytes leaving the window
    // are the ring's, those entering the buffer's; the run then replaces
    // them in the ring.
    for (size_t done = 0; done < got;) {
      size_t run = std::min(got - done, size - ring_pos);
      const auto* in = reinterpret_cast<const uint8_t*>(buf.data() + done);
      const auto* out = reinterpret_cast<const uint8_t*>(ring.data() + ring_pos);
      if (few) {
        for (size_t i = 0; i < run; ++i) {
          uint32_t a = roll.A();
          if (wanted.MayWantLow(a)) wanted.Note(a | roll.B() << 16, offset + int64_t(i));
          roll.Roll(out[i], in[i]);
        }
      } else {
        for (size_t i = 0; i < run; ++i) {
          wanted.Note(roll.Sum32(), offset + int64_t(i));
          roll.Roll(out[i], in[i]);
        }
      }
      std::memcpy(ring.data() + ring_pos, buf.data() + done, run);
      offset += int64_t(run);
      done += run;
      ring_pos += run;
      if (ring_pos == size) ring_pos = 0;
    }
  }
}

base::Result<std::unique_ptr<Finder>> NewFinder(const base::ContextPtr& ctx, base::ReadSeeker* r, size_t size,
                                                const std::vector<uint32_t>& hashes) {
  auto t = Find(ctx, r, hashes, size);
  if (!t) return base::Fail(t.error());
  return std::unique_ptr<Finder>(new Finder(r, size, std::move(*t)));
}

base::Result<bool> Finder::Iterate(uint32_t hash, std::span<char> buf, const std::function<bool(int64_t)>& fn) {
  if (hash == 0 || buf.size() != size_) return false;
  auto it = offsets_.find(hash);
  if (it == offsets_.end()) return false;
  for (int64_t off : it->second) {
    if (auto s = reader_->Seek(off, base::Whence::kStart); !s) return base::Fail(s.error());
    if (auto n = reader_->Read(buf); !n) return base::Fail(n.error());
    if (!fn(off)) return true;
  }
  return false;
}

}  // namespace talvorine::weakhash
