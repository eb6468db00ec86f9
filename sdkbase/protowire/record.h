// The base of every generated wire record and the small types the generated
// headers use. Kept light: generated headers are included widely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.h"

namespace quillora::base {
class JsonWriter;
}

namespace quillora::sdkbase::protowire {

class TextWriter;

// Where a record type is described: the gzip-compressed serialized file
// descriptor of its schema file and its index among the file's top-level
// messages.
struct DescriptorRef {
  std::string_view file_descriptor_gz;
  int index = 0;
};

// An owned, optional nested record that copies deeply. Null means absent.
template <typename T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}  // NOLINT: null converts implicitly, like a pointer
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }

  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A new empty record in place of whatever was held.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  // The held record, created empty when absent.
  T& mut() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Box& a, std::nullptr_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A generated record. Encoding writes backwards into a buffer sized by
// Size(); decoding merges into what the record holds.
class Record {
 public:
  virtual ~Record() = default;

  // Exact length of the encoding.
  size_t Size() const { return ByteSize(); }
  // The same, for records with a field named Size.
  size_t ProtoSize() const { return ByteSize(); }
  // A new buffer holding the encoding. Map entries come in the maps'
  // iteration order, so two encodings of one record may differ.
  std::string Marshal() const;
  // The same with map entries sorted by key.
  std::string MarshalDeterministic() const;
  // Encodes into the first Size() bytes of buf; returns Size().
  size_t MarshalTo(char* buf) const;
  // Encodes so that the encoding ends at buf + len (len >= Size()); returns
  // its length.
  size_t MarshalToSizedBuffer(char* buf, size_t len) const;
  // Decodes data into the record, merging with what it holds; on error the
  // record keeps what was decoded before the error.
  base::Status Unmarshal(std::string_view data) { return MergeFrom(data.data(), data.size()); }

  // The compact one-line text form (also readable as protobuf text input).
  std::string String() const;
  // The record's JSON form: schema field names as keys, zero members left
  // out, map keys sorted, unknown bytes never written.
  std::string MarshalJson() const;
  // Reads the JSON form, merging into the record. Unknown keys are ignored.
  base::Status UnmarshalJson(std::string_view text);

  // Marker of a record type.
  void ProtoMessage() const {}
  // Runtime hooks, for code written against the usual record interface.
  base::Status XXX_Unmarshal(std::string_view data) { return Unmarshal(data); }
  size_t XXX_Size() const { return Size(); }
  // Encodes into buf (room for exactly Size() bytes); deterministic sorts
  // map entries by key.
  size_t XXX_Marshal(char* buf, bool deterministic) const;
  // Merges src (a record of the same type) into this one.
  void XXX_Merge(const Record& src);
  // Drops the unknown bytes of this record and of every nested record.
  void XXX_DiscardUnknown() { DiscardUnknown(); }

  // --- implemented by every generated record ---
  virtual size_t ByteSize() const = 0;
  // Writes the encoding so that it ends at end; returns its start.
  virtual char* EncodeBack(char* end, bool deterministic) const = 0;
  // Decodes the l bytes at d, merging.
  virtual base::Status MergeFrom(const char* d, size_t l) = 0;
  virtual void Reset() = 0;
  virtual void DiscardUnknown() = 0;
  // "protocol.Message".
  virtual std::string_view TypeName() const = 0;
  virtual DescriptorRef Descriptor() const = 0;
  virtual void WriteText(TextWriter& w) const = 0;
  virtual void WriteJson(base::JsonWriter& w) const = 0;
  virtual base::Status ReadJson(const nlohmann::json& j) = 0;

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
};

// The record p points to, or an empty one of its type: the null-safe way
// to read through an optional nested record.
template <typename T>
const T& OrEmpty(const T* p) {
  static const T empty;
  return p ? *p : empty;
}

}  // namespace quillora::sdkbase::protowire
