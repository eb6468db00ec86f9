// The protobuf form of the configuration records (proto3 wire format,
// package "config"): sizes, backward encoding, the merging decoder with its
// error texts, and the one-line text form, all read from the records' field
// tables. No component stores or sends configurations in this form; it
// serves tools and generic code through the process-wide record registry.
//
// Wire rules: integers (int32 in the schema, 64-bit in memory) travel as the
// varint of their full 64-bit value; enumerations sign-extended; scalars and
// texts only when not zero or empty; device IDs always, as their 32 bytes;
// times always, as a google.protobuf.Timestamp; member records always (with
// length 0 when empty); list entries one by one, empty texts included; map
// pairs with key and value both written, in key order. Decoding merges:
// scalars take the later value, member records decode over what they hold,
// lists and maps grow; unknown fields are skipped and forgotten.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sdkbase/protowire/record.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;
namespace protowire = quillora::sdkbase::protowire;

// Registers, once: the block exchange schema the device record imports; the
// filesystem enumerations ("fs.FilesystemType", "fs.CopyRangeMethod") unless
// the filesystem package did; then per schema file its enumerations (with
// both lookup tables), its records as "config.<name>" (the versioning
// record followed by "config.VersioningConfiguration.ParametersEntry") and
// its compressed descriptor under its path ("lib/config/config.proto").
// Every user of the protobuf form calls it at start; the form's own
// operations call it when they need the schema.
void RegisterSchema();

// The operations on a record through its table.
size_t ProtoSize(const util::Table& t, const void* record);
// Encodes so that the encoding ends at `end`; returns its start. The
// ProtoSize bytes before `end` must be writable.
char* ProtoEncodeBack(const util::Table& t, const void* record, char* end);
base::Status ProtoDecode(const util::Table& t, void* record, const char* d, size_t l);
std::string ProtoText(const util::Table& t, const void* record);
// The record's compressed schema file and its index there.
protowire::DescriptorRef ProtoDescriptor(const util::Table& t);
// "config.<table name>".
std::string ProtoTypeName(const util::Table& t);

// "destination too short".
const base::Error& ErrDestinationTooShort();

// The same, typed.
template <util::Record R>
size_t ProtoSize(const R& r) {
  return ProtoSize(R::FieldTable(), &r);
}
// A new buffer of exactly ProtoSize bytes.
template <util::Record R>
std::string Marshal(const R& r) {
  std::string out(ProtoSize(r), '\0');
  ProtoEncodeBack(R::FieldTable(), &r, out.data() + out.size());
  return out;
}
// Encodes into the first ProtoSize bytes of buf, which must hold them;
// returns ProtoSize.
template <util::Record R>
size_t MarshalTo(const R& r, char* buf) {
  size_t n = ProtoSize(r);
  ProtoEncodeBack(R::FieldTable(), &r, buf + n);
  return n;
}
// Encodes into the end of the len bytes at buf; returns the number of bytes
// written, or "destination too short" (writing nothing) when they do not fit.
template <util::Record R>
base::Result<size_t> MarshalToSizedBuffer(const R& r, char* buf, size_t len) {
  size_t n = ProtoSize(r);
  if (n > len) return base::Fail(ErrDestinationTooShort());
  ProtoEncodeBack(R::FieldTable(), &r, buf + len);
  return n;
}
// Decodes into the record, merging with what it holds; on error the record
// keeps what was decoded before it.
template <util::Record R>
base::Status Unmarshal(R& r, std::string_view data) {
  return ProtoDecode(R::FieldTable(), &r, data.data(), data.size());
}
// Every field to its zero value.
template <util::Record R>
void Reset(R& r) {
  r = R{};
}
// The protobuf text form, one line: "version: 35 folders { id: \"a\" ... }".
template <util::Record R>
std::string String(const R& r) {
  return ProtoText(R::FieldTable(), &r);
}
template <util::Record R>
protowire::DescriptorRef Descriptor(const R&) {
  return ProtoDescriptor(R::FieldTable());
}

// A record as a registry record, for generic code: the runtime hooks
// (XXX_Unmarshal, XXX_Marshal, XXX_Merge, XXX_Size, XXX_DiscardUnknown),
// the text form, and the JSON form of the configuration (the REST form).
template <util::Record R>
class ProtoRecord final : public protowire::Record {
 public:
  ProtoRecord() = default;
  explicit ProtoRecord(R v) : value(std::move(v)) {}

  size_t ByteSize() const override { return config::ProtoSize(R::FieldTable(), &value); }
  char* EncodeBack(char* end, bool) const override { return ProtoEncodeBack(R::FieldTable(), &value, end); }
  base::Status MergeFrom(const char* d, size_t l) override { return ProtoDecode(R::FieldTable(), &value, d, l); }
  void Reset() override { value = R{}; }
  void DiscardUnknown() override {}  // records keep no unknown fields
  std::string_view TypeName() const override {
    static const std::string name = ProtoTypeName(R::FieldTable());
    return name;
  }
  protowire::DescriptorRef Descriptor() const override { return ProtoDescriptor(R::FieldTable()); }
  void WriteText(protowire::TextWriter& w) const override;
  void WriteJson(quillora::base::JsonWriter& w) const override;
  base::Status ReadJson(const nlohmann::json& j) override;

  R value;
};

namespace detail {
void WriteText(const util::Table& t, const void* record, protowire::TextWriter& w);
void WriteJson(const util::Table& t, const void* record, quillora::base::JsonWriter& w);
base::Status ReadJson(const util::Table& t, void* record, const nlohmann::json& j);
}  // namespace detail

template <util::Record R>
void ProtoRecord<R>::WriteText(protowire::TextWriter& w) const {
  detail::WriteText(R::FieldTable(), &value, w);
}
template <util::Record R>
void ProtoRecord<R>::WriteJson(quillora::base::JsonWriter& w) const {
  detail::WriteJson(R::FieldTable(), &value, w);
}
template <util::Record R>
base::Status ProtoRecord<R>::ReadJson(const nlohmann::json& j) {
  return detail::ReadJson(R::FieldTable(), &value, j);
}

}  // namespace talvorine::config
