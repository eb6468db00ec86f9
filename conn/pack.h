// Length-prefixed messages: a 4-byte little-endian length, then the
// Protocol Buffers encoding. The reader must know which type comes next.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "sdkbase/protowire/record.h"

namespace quillora::conn {

// What framing and the encrypted header need of a wire record.
class MessageBody {
 public:
  virtual ~MessageBody() = default;
  virtual base::Result<std::string> Marshal() const = 0;
  // Writes the encoding into a buffer of exactly Size() bytes.
  virtual base::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const = 0;
  virtual size_t Size() const = 0;
  // Decodes, merging into the record.
  virtual base::Status Unmarshal(std::string_view data) = 0;
};

// Adapts any record with those four operations (a generated message) to
// MessageBody without copying it.
template <typename T>
class BodyRef final : public MessageBody {
 public:
  explicit BodyRef(T& v) : v_(v) {}
  base::Result<std::string> Marshal() const override { return v_.Marshal(); }
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const override {
    return v_.MarshalToSizedBuffer(buf);
  }
  size_t Size() const override { return v_.Size(); }
  base::Status Unmarshal(std::string_view data) override { return v_.Unmarshal(data); }

 private:
  T& v_;
};

// A generated wire record as a MessageBody. A const record can only be
// encoded.
class RecordBody final : public MessageBody {
 public:
  explicit RecordBody(sdkbase::protowire::Record& r) : c_(&r), m_(&r) {}
  explicit RecordBody(const sdkbase::protowire::Record& r) : c_(&r) {}
  base::Result<std::string> Marshal() const override { return c_->Marshal(); }
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const override {
    return c_->MarshalToSizedBuffer(buf.data(), buf.size());
  }
  size_t Size() const override { return c_->Size(); }
  base::Status Unmarshal(std::string_view data) override;

 private:
  const sdkbase::protowire::Record* c_;
  sdkbase::protowire::Record* m_ = nullptr;
};

// The largest length UnpackConnMessage accepts (8 MiB).
inline constexpr uint32_t kMaxMessageSize = 8 * 1024 * 1024;

// "data size max": an announced length above the limit.
const base::Error& ErrDataSizeMax();

// Frames body into buf (at least 4 + Size() bytes); returns 4 + L.
base::Result<size_t> PackMessage(std::span<char> buf, const MessageBody& body);
// Frames body into one pooled buffer and passes it to w in a single Write.
base::Status PackConnMessage(base::Writer& w, const MessageBody& body);
// Reads one framed message and decodes it into body.
base::Status UnpackConnMessage(base::Reader& r, MessageBody& body);

// The same for generated wire records (the Message envelope and bodies).
inline base::Result<size_t> PackMessage(std::span<char> buf, const sdkbase::protowire::Record& body) {
  return PackMessage(buf, RecordBody(body));
}
inline base::Status PackConnMessage(base::Writer& w, const sdkbase::protowire::Record& body) {
  return PackConnMessage(w, RecordBody(body));
}
inline base::Status UnpackConnMessage(base::Reader& r, sdkbase::protowire::Record& body) {
  RecordBody b(body);
  return UnpackConnMessage(r, b);
}

inline void PutLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t GetLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace quillora::conn
