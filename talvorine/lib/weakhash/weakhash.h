// Finding where blocks of a wanted file version already sit inside an
// existing file, at any byte offset: one pass of a rolling Adler-32 over
// every window of the block size, noting the offsets whose checksum is
// wanted. The caller confirms each candidate with the block's strong hash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace talvorine::weakhash {

namespace base = quillora::base;

// Offsets noted per wanted hash; later ones are not kept, so that a
// checksum that repeats (a file of zeros) costs little.
inline constexpr size_t kMaxOffsets = 10;

// Wanted hash -> ascending offsets of windows with that Adler-32. After a
// full pass every wanted hash has an entry; when the input is shorter than
// one window the table is empty.
using OffsetTable = std::unordered_map<uint32_t, std::vector<int64_t>>;

// One pass over `r`. A cancelled context ends it with the context's error.
base::Result<OffsetTable> Find(const base::ContextPtr& ctx, base::Reader* r, const std::vector<uint32_t>& hashes,
                               size_t size);

class Finder {
 public:
  // The offsets of windows whose checksum is `hash`, read one after the
  // other into `buf` (which must be one window long) and handed to `fn`
  // until it answers false. True when `fn` stopped the iteration. A weak
  // hash of 0 or a buffer of another length does nothing.
  base::Result<bool> Iterate(uint32_t hash, std::span<char> buf, const std::function<bool(int64_t)>& fn);

  const OffsetTable& Offsets() const { return offsets_; }

 private:
  friend base::Result<std::unique_ptr<Finder>> NewFinder(const base::ContextPtr&, base::ReadSeeker*, size_t,
                                                         const std::vector<uint32_t>&);
  Finder(base::ReadSeeker* r, size_t size, OffsetTable offsets)
      : reader_(r), size_(size), offsets_(std::move(offsets)) {}
  base::ReadSeeker* reader_;  // not owned
  size_t size_;
  OffsetTable offsets_;
};

// Runs Find over `r`, which the finder then reads from; it must outlive the
// finder.
base::Result<std::unique_ptr<Finder>> NewFinder(const base::ContextPtr& ctx, base::ReadSeeker* r, size_t size,
                                                const std::vector<uint32_t>& hashes);

}  // namespace talvorine::weakhash
