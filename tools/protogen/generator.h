// protoc-gen-qpb: writes, for each schema file, a C++ header and source
// (name.qpb.h, name.qpb.cc) holding one record class per message with its
// size function, backward encoder, merging decoder, text and JSON forms and
// the file's registration, on the wire rules of the product's records.
//
// Parameters (protoc --qpb_opt=key=value,...):
//   namespace=a::b        C++ namespace of the records (required)
//   include_prefix=dir/   prefix of the generated headers' include paths
//   unknown=keep|drop     keep unknown fields and write them last (default),
//                         or skip and forget them
//   int32=int32|int64     hold int32 fields as int32_t (default) or as
//                         int64_t, keeping all 64 bits on decoding
//   messages=box|value    singular records held in a Box and written when
//                         present (default), or held by value and always
//                         written
//   include=path          an extra header for the records (repeatable)
//   package=pkg:a::b      records and enums of the imported schema package
//                         pkg are the C++ types of namespace a::b, declared
//                         in the imported file's generated header
//                         (repeatable)
//   tag_error=wiretype|key  the second number of the illegal-tag error is
//                         the key's wire type (default) or the whole key
//   json=proto|camel      JSON keys are the schema's field names and enum
//                         values numbers (default), or keys are the lower
//                         camel case of the field names (modified_s gives
//                         modifiedS) and enum values are written by name
//                         (a value without one as its decimal number in a
//                         string) and read by name only
//
// Field annotations, in the field's trailing comment: "qpb: name=X" names
// the record member X; "qpb: type=T" holds a singular bytes or message
// field as a T (for example a well-known type of another package), always
// written, coded by QpbSize, QpbEncodeBack, QpbDecode and QpbBytes
// declared beside T; with json=camel its JSON value is the text of
// QpbText, read back by QpbParseText.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace quillora::tools::protogen {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return 0; }
};

// The record member name of a schema field name: each run of lower-case
// letters starts upper-case, underscores are dropped ("s3cIncrement" gives
// "S3CIncrement", "publicIPv4" gives "PublicIPv4").
std::string MemberName(const std::string& field);

}  // namespace quillora::tools::protogen
