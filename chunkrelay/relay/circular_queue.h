// A fixed-size ring of chunk numbers: the uploaded, acknowledged and
// pending chunks on both sides of a relayed download.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quillora::chunkrelay::relay {

class CircularQueue {
 public:
  explicit CircularQueue(size_t capacity) : data_(capacity) {}

  // False when full: the value is dropped.
  bool Enqueue(int64_t v) {
    if (IsFull()) return false;
    data_[tail_] = v;
    tail_ = (tail_ + 1) % data_.size();
    ++size_;
    return true;
  }
  std::pair<int64_t, bool> Dequeue() {
    if (IsEmpty()) return {0, false};
    int64_t v = data_[head_];
    head_ = (head_ + 1) % data_.size();
    --size_;
    return {v, true};
  }
  std::pair<int64_t, bool> Head() const {
    if (IsEmpty()) return {0, false};
    return {data_[head_], true};
  }
  bool IsEmpty() const { return size_ == 0; }
  bool IsFull() const { return size_ == data_.size(); }
  size_t Size() const { return size_; }
  // The values, oldest first.
  std::vector<int64_t> GetDatas() const {
    std::vector<int64_t> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; ++i) out.push_back(data_[(head_ + i) % data_.size()]);
    return out;
  }

 private:
  std::vector<int64_t> data_;
  size_t head_ = 0, tail_ = 0, size_ = 0;
};

}  // namespace quillora::chunkrelay::relay
