#include "talvorine/lib/protocol/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>

#include "sdkbase/protowire/wire.h"

namespace talvorine::protocol {

namespace pw = quillora::sdkbase::protowire;

namespace {

std::atomic<int64_t> max_message_size{kDefaultMaxMessageSize};
std::atomic<int64_t> max_index_records{kDefaultMaxIndexRecords};

// A list's storage may hold up to twice its elements while it grows.
constexpr size_t kGrowth = 2;

struct Shape;
// A field whose decoded form takes more than its wire bytes: the elements
// of a list (nested records, byte strings or varints) of elem bytes each,
// or a nested record held by value (elem 0) whose own fields count.
struct FieldShape {
  uint32_t number;
  size_t elem;
  const Shape* nested = nullptr;  // null: byte strings or, with varints, numbers
  bool varints = false;           // a list of numbers, packed or not
  bool record = false;            // a file record of an index message
};
struct Shape {
  std::span<const FieldShape> fields;
  const FieldShape* Find(uint32_t n) const {
    for (const auto& f : fields) {
      if (f.number == n) return &f;
    }
    return nullptr;
  }
};

using BlockIndexList = decltype(FileDownloadProgressUpdate::BlockIndexes);

const Shape kLeaf{};
const FieldShape kVectorFields[] = {{1, kGrowth * sizeof(Counter), &kLeaf}};
const Shape kVector{kVectorFields};
const FieldShape kFileInfoFields[] = {{9, 0, &kVector}, {16, kGrowth * sizeof(BlockInfo), &kLeaf}};
const Shape kFileInfo{kFileInfoFields};
const FieldShape kIndexFields[] = {{2, kGrowth * sizeof(FileInfo), &kFileInfo, false, true}};
const Shape kIndex{kIndexFields};
const FieldShape kDeviceFields[] = {{3, kGrowth * sizeof(std::string)}};
const Shape kDevice{kDeviceFields};
const FieldShape kFolderFields[] = {{16, kGrowth * sizeof(Device), &kDevice}};
const Shape kFolder{kFolderFields};
const FieldShape kClusterConfigFields[] = {{1, kGrowth * sizeof(Folder), &kFolder}};
const Shape kClusterConfig{kClusterConfigFields};
const FieldShape kUpdateFields[] = {{3, 0, &kVector},
                                    {4, kGrowth * sizeof(BlockIndexList::value_type), nullptr, true}};
const Shape kUpdate{kUpdateFields};
const FieldShape kDownloadProgressFields[] = {{2, kGrowth * sizeof(FileDownloadProgressUpdate), &kUpdate}};
const Shape kDownloadProgress{kDownloadProgressFields};

// Adds what the record in d[0, l) takes beyond its own object; false where
// the wire breaks.
bool Measure(const char* d, size_t l, const Shape& shape, DecodedSize& out) {
  size_t i = 0;
  while (i < l) {
    size_t start = i;
    uint64_t key;
    if (pw::ReadVarint(d, l, i, key) != pw::kVarintOk) return false;
    const FieldShape* f = shape.Find(static_cast<uint32_t>(key >> 3));
    uint32_t wire = static_cast<uint32_t>(key & 7);
    if (wire == pw::kBytes) {
      size_t post = 0;
      if (pw::ReadLength(d, l, i, post) != pw::kVarintOk) return false;
      size_t n = post - i;
      if (f != nullptr && f->nested != nullptr) {
        out.bytes += static_cast<int64_t>(f->elem);
        if (f->record) out.records++;
        if (!Measure(d + i, n, *f->nested, out)) return false;
      } else if (f != nullptr && f->varints) {
        for (size_t j = i; j < post;) {
          uint64_t v;
          if (pw::ReadVarint(d, post, j, v) != pw::kVarintOk) return false;
          out.bytes += static_cast<int64_t>(f->elem);
        }
      } else {
        // A byte string; one of a list when the field is listed.
        out.bytes += static_cast<int64_t>(n + (f != nullptr ? f->elem : 0));
      }
      i = post;
    } else if (wire == pw::kVarint && f != nullptr && f->varints) {
      uint64_t v;
      if (pw::ReadVarint(d, l, i, v) != pw::kVarintOk) return false;
      out.bytes += static_cast<int64_t>(f->elem);
    } else {
      i = start;
      if (!pw::SkipField(d, l, i, l)) return false;
    }
  }
  return true;
}

const Shape* ShapeOf(MessageType t) {
  switch (t) {
    case MessageTypeClusterConfig: return &kClusterConfig;
    case MessageTypeIndex:
    case MessageTypeIndexUpdate: return &kIndex;
    case MessageTypeDownloadProgress: return &kDownloadProgress;
    default: return nullptr;  // byte strings and numbers only
  }
}

}  // namespace

void SetMaxMessageSize(int64_t n) { max_message_size.store(std::max<int64_t>(n, 1)); }
int64_t MaxMessageSize() { return max_message_size.load(); }
void SetMaxIndexRecords(int64_t n) { max_index_records.store(std::max<int64_t>(n, 1)); }
int64_t MaxIndexRecords() { return max_index_records.load(); }

DecodedSize EstimateDecodedSize(MessageType t, std::string_view body) {
  DecodedSize out;
  const Shape* shape = ShapeOf(t);
  if (shape == nullptr) {
    out.bytes = static_cast<int64_t>(body.size());
    return out;
  }
  (void)Measure(body.data(), body.size(), *shape, out);  // a broken body is measured up to the break
  return out;
}

base::Status CheckDecodedSize(MessageType t, std::string_view body) {
  DecodedSize est = EstimateDecodedSize(t, body);
  if ((t == MessageTypeIndex || t == MessageTypeIndexUpdate) && est.records > MaxIndexRecords()) {
    return base::Fail(fmt::format("index message of {} records exceeds maximum {}", est.records, MaxIndexRecords()));
  }
  int64_t max = MaxMessageSize();
  int64_t limit = max > std::numeric_limits<int64_t>::max() / kDecodedSizeFactor ? std::numeric_limits<int64_t>::max()
                                                                                  : max * kDecodedSizeFactor;
  if (est.bytes > limit) {
    return base::Fail(fmt::format("message decoding to {} bytes exceeds maximum {}", est.bytes, limit));
  }
  return base::Ok();
}

}  // namespace talvorine::protocol
