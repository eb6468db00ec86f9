// The batch in which scans, the puller and the index sender collect file
// records before handing them on: full at 1000 records or 256000 bytes of
// encoded size.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/base/error.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::db {

namespace base = quillora::base;

inline constexpr size_t kMaxBatchSizeFiles = 1000;
inline constexpr int64_t kMaxBatchSizeBytes = 256000;

class FileInfoBatch {
 public:
  using FlushFunc = std::function<base::Status(const std::vector<protocol::FileInfo>&)>;

  explicit FileInfoBatch(FlushFunc fn = nullptr) : flush_fn_(std::move(fn)) { infos_.reserve(kMaxBatchSizeFiles); }

  void Append(protocol::FileInfo f) {
    size_ += static_cast<int64_t>(f.ProtoSize());
    infos_.push_back(std::move(f));
  }
  bool Full() const { return infos_.size() >= kMaxBatchSizeFiles || size_ >= kMaxBatchSizeBytes; }
  base::Status FlushIfFull() { return Full() ? Flush() : base::Ok(); }
  // Hands the records to the flush function; they stay on its error.
  base::Status Flush() {
    if (infos_.empty()) return base::Ok();
    if (auto st = flush_fn_(infos_); !st) return st;
    infos_.clear();
    size_ = 0;
    return base::Ok();
  }
  void SetFlushFunc(FlushFunc fn) { flush_fn_ = std::move(fn); }
  size_t Len() const { return infos_.size(); }
  int64_t Size() const { return size_; }

 private:
  std::vector<protocol::FileInfo> infos_;
  int64_t size_ = 0;
  FlushFunc flush_fn_;
};

inline FileInfoBatch NewFileInfoBatch(FileInfoBatch::FlushFunc fn) { return FileInfoBatch(std::move(fn)); }

}  // namespace talvorine::db
