#include "tools/protogen/generator.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace quillora::tools::protogen {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

std::string MemberName(const std::string& s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string t;
  size_t i = 0;
  if (!s.empty() && s[0] == '_') {
    t += 'X';
    i++;
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) continue;
    if (digit(c)) {
      t += c;
      continue;
    }
    if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
    t += c;
    while (i + 1 < s.size() && lower(s[i + 1])) t += s[++i];
    (void)upper;
  }
  return t;
}

namespace {

struct Options {
  std::string ns;
  std::string include_prefix;
  bool keep_unknown = true;
  bool int32_as_int64 = false;  // int32 fields held and decoded as 64-bit
  bool embed_value = false;     // singular records held by value, always written
  bool json_camel = false;      // JSON keys in lower camel case, enum values by name
  bool tag_error_key = false;   // illegal-tag errors carry the whole key
  std::vector<std::string> includes;
  std::map<std::string, std::string> packages;  // imported schema package to C++ namespace
};

// Annotations of a field in its trailing comment, "qpb: name=X type=T":
// name gives the record member's name; type makes a bytes field a value of
// the C++ type T, always written, coded by the functions QpbSize,
// QpbEncodeBack, QpbDecode and QpbBytes found beside T.
struct FieldNotes {
  std::string name;
  std::string type;
};

FieldNotes NotesOf(const FD* fd) {
  FieldNotes n;
  gp::SourceLocation loc;
  if (!fd->GetSourceLocation(&loc)) return n;
  std::string c = loc.trailing_comments;
  size_t at = c.find("qpb:");
  if (at == std::string::npos) return n;
  std::string rest = c.substr(at + 4);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t')) i++;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n' && rest[j] != '\t') j++;
    std::string tok = rest.substr(i, j - i);
    i = j;
    size_t eq = tok.find('=');
    if (eq == std::string::npos) continue;
    std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
    if (k == "name") n.name = v;
    else if (k == "type") n.type = v;
  }
  return n;
}

// The member name of a field: its annotation, else MemberName.
std::string Member(const FD* fd) {
  FieldNotes n = NotesOf(fd);
  return n.name.empty() ? MemberName(fd->name()) : n.name;
}

bool IsCustom(const FD* fd) { return !NotesOf(fd).type.empty(); }

// A message field held and coded as its own record type.
bool IsRecordField(const FD* fd) { return fd->type() == FD::TYPE_MESSAGE && !IsCustom(fd); }

bool ParseOptions(const std::string& parameter, Options& o, std::string* error) {
  std::vector<std::pair<std::string, std::string>> kv;
  gp::compiler::ParseGeneratorParameter(parameter, &kv);
  for (auto& [k, v] : kv) {
    if (k == "namespace") o.ns = v;
    else if (k == "include_prefix") o.include_prefix = v;
    else if (k == "int32") {
      if (v != "int32" && v != "int64") {
        *error = "int32= takes int32 or int64";
        return false;
      }
      o.int32_as_int64 = v == "int64";
    } else if (k == "messages") {
      if (v != "box" && v != "value") {
        *error = "messages= takes box or value";
        return false;
      }
      o.embed_value = v == "value";
    } else if (k == "json") {
      if (v != "proto" && v != "camel") {
        *error = "json= takes proto or camel";
        return false;
      }
      o.json_camel = v == "camel";
    } else if (k == "include") o.includes.push_back(v);
    else if (k == "package") {
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 >= v.size()) {
        *error = "package= takes pkg:namespace";
        return false;
      }
      o.packages[v.substr(0, colon)] = v.substr(colon + 1);
    } else if (k == "tag_error") {
      if (v != "wiretype" && v != "key") {
        *error = "tag_error= takes wiretype or key";
        return false;
      }
      o.tag_error_key = v == "key";
    }
    else if (k == "unknown") {
      if (v != "keep" && v != "drop") {
        *error = "unknown= takes keep or drop";
        return false;
      }
      o.keep_unknown = v == "keep";
    } else {
      *error = "unknown parameter " + k;
      return false;
    }
  }
  if (o.ns.empty()) {
    *error = "the namespace parameter is required";
    return false;
  }
  return true;
}

// Text output with indentation.
class Out {
 public:
  template <typename... A>
  Out& operator()(fmt::format_string<A...> f, A&&... a) {
    std::string line = fmt::format(f, std::forward<A>(a)...);
    bool ns = line.rfind("namespace", 0) == 0 || line.find("// namespace") != std::string::npos;
    if (!ns && !line.empty() && line[0] == '}') indent_ = std::max(0, indent_ - 1);
    if (!line.empty() && line != " public:") s_.append(2 * indent_, ' ');
    s_ += line;
    s_ += '\n';
    if (!ns && !line.empty() && line.back() == '{') indent_++;
    return *this;
  }
  Out& Raw(const std::string& text) {
    s_ += text;
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
  int indent_ = 0;
};

std::string StripProto(const std::string& name) {
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".proto") == 0) return name.substr(0, name.size() - 6);
  return name;
}

// "cross_net_disc.proto" -> "CrossNetDiscProto".
std::string FileSymbol(const std::string& name) {
  std::string t;
  bool up = true;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      up = true;
      continue;
    }
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    up = false;
    t += c;
  }
  return t;
}

// The bytes of a key, as C++ statements writing them backwards.
std::string KeyBack(int number, int wire_type) {
  uint64_t key = (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type);
  std::vector<uint8_t> bytes;
  while (key >= 0x80) {
    bytes.push_back(static_cast<uint8_t>(key | 0x80));
    key >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(key));
  std::string s;
  for (size_t i = bytes.size(); i-- > 0;) s += fmt::format("*--p = '\\x{:02x}'; ", bytes[i]);
  if (!s.empty()) s.pop_back();
  return s;
}

size_t KeyLen(int number) {
  uint64_t key = static_cast<uint64_t>(number) << 3;
  size_t n = 1;
  while (key >= 0x80) {
    key >>= 7;
    n++;
  }
  return n;
}

enum class Scalar { kVarint, kFixed32, kFixed64 };

struct ScalarInfo {
  Scalar kind;
  int wire_type;
  std::string cpp;  // member type
};

class FileGen {
 public:
  FileGen(const gp::FileDescriptor* f, const Options& o) : f_(f), o_(o) {}

  bool Check(std::string* error);
  std::string Header();
  std::string Source();

 private:
  std::string Ns() const { return "::" + o_.ns; }
  // The C++ namespace of a schema package: ours, or an imported one's.
  std::string NsOf(const std::string& package) const {
    if (package == f_->package()) return Ns();
    auto it = o_.packages.find(package);
    return it == o_.packages.end() ? Ns() : "::" + it->second;
  }
  std::string TypeOf(const gp::Descriptor* d) const { return NsOf(d->file()->package()) + "::" + d->name(); }
  std::string TypeOf(const gp::EnumDescriptor* e) const { return NsOf(e->file()->package()) + "::" + e->name(); }
  bool Known(const std::string& package) const { return package == f_->package() || o_.packages.count(package) > 0; }
  ScalarInfo ScalarOf(const FD* fd) const;
  std::string MemberType(const FD* fd) const;
  std::string Encode(const FD* fd, const std::string& v) const;
  std::string Decode(const FD* fd, const std::string& v) const;
  std::string NonZero(const FD* fd, const std::string& v) const;

  void ClassDecl(Out& h, const gp::Descriptor* d);
  void SizeFn(Out& c, const gp::Descriptor* d);
  void EncodeFn(Out& c, const gp::Descriptor* d);
  void DecodeFn(Out& c, const gp::Descriptor* d);
  void DecodeScalar(Out& c, const FD* fd, const std::string& target, bool append);
  void MiscFns(Out& c, const gp::Descriptor* d);
  void TextFn(Out& c, const gp::Descriptor* d);
  void JsonFns(Out& c, const gp::Descriptor* d);
  // The JSON key of a field: the schema name, or its lower camel case form.
  std::string JsonKey(const FD* fd) const;
  std::vector<const gp::Descriptor*> Ordered() const;
  bool Embedded(const FD* fd) const {
    return o_.embed_value && IsRecordField(fd) && !fd->is_repeated() && !fd->is_map();
  }

  const gp::FileDescriptor* f_;
  Options o_;
};

bool FileGen::Check(std::string* error) {
  if (f_->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) {
    *error = f_->name() + ": only proto3 schemas are supported";
    return false;
  }
  // Imports of other packages serve either records of a package named by
  // package= or fields held as a type of our own (type=).
  for (int i = 0; i < f_->message_type_count(); i++) {
    const gp::Descriptor* d = f_->message_type(i);
    for (int k = 0; k < d->nested_type_count(); k++) {
      if (!d->nested_type(k)->options().map_entry()) {
        *error = d->full_name() + ": nested messages are not supported";
        return false;
      }
    }
    if (d->enum_type_count() > 0 || d->real_oneof_decl_count() > 0) {
      *error = d->full_name() + ": nested enums and oneofs are not supported";
      return false;
    }
    // A member named Size hides Record::Size; ProtoSize stays.
    static const std::set<std::string> reserved = {"ProtoSize", "ByteSize", "Marshal", "MarshalTo", "MarshalToSizedBuffer",
                                                   "Unmarshal", "Reset", "String", "Descriptor", "MarshalJson", "UnmarshalJson",
                                                   "XXX_unrecognized"};
    for (int k = 0; k < d->field_count(); k++) {
      const FD* fd = d->field(k);
      std::string m = Member(fd);
      if (reserved.count(m) || m == d->name()) {
        *error = d->full_name() + "." + fd->name() + ": member name " + m + " is taken";
        return false;
      }
      if (IsCustom(fd) && ((fd->type() != FD::TYPE_BYTES && fd->type() != FD::TYPE_MESSAGE) || fd->is_repeated() ||
                           fd->is_map())) {
        *error = fd->full_name() + ": type= applies to singular bytes and message fields only";
        return false;
      }
      if (fd->type() == FD::TYPE_GROUP) {
        *error = fd->full_name() + ": groups are not supported";
        return false;
      }
      if (fd->is_map()) {
        const FD* k1 = fd->message_type()->map_key();
        const FD* v1 = fd->message_type()->map_value();
        bool ok = k1->type() == FD::TYPE_STRING &&
                  (v1->type() == FD::TYPE_STRING || v1->type() == FD::TYPE_BYTES || v1->type() == FD::TYPE_MESSAGE);
        if (!ok) {
          *error = fd->full_name() + ": only maps from string to string, bytes or a message are supported";
          return false;
        }
      }
      if (IsRecordField(fd) && !Known(fd->message_type()->file()->package())) {
        *error = fd->full_name() + ": message type of package " + fd->message_type()->file()->package() +
                 " needs package= or type=";
        return false;
      }
      if (fd->type() == FD::TYPE_ENUM && !Known(fd->enum_type()->file()->package())) {
        *error = fd->full_name() + ": enum of package " + fd->enum_type()->file()->package() + " needs package=";
        return false;
      }
    }
  }
  return true;
}

ScalarInfo FileGen::ScalarOf(const FD* fd) const {
  switch (fd->type()) {
    case FD::TYPE_INT32: return {Scalar::kVarint, 0, o_.int32_as_int64 ? "int64_t" : "int32_t"};
    case FD::TYPE_SINT32: return {Scalar::kVarint, 0, "int32_t"};
    case FD::TYPE_INT64: return {Scalar::kVarint, 0, "int64_t"};
    case FD::TYPE_SINT64: return {Scalar::kVarint, 0, "int64_t"};
    case FD::TYPE_UINT32: return {Scalar::kVarint, 0, "uint32_t"};
    case FD::TYPE_UINT64: return {Scalar::kVarint, 0, "uint64_t"};
    case FD::TYPE_BOOL: return {Scalar::kVarint, 0, "bool"};
    case FD::TYPE_ENUM: return {Scalar::kVarint, 0, TypeOf(fd->enum_type())};
    case FD::TYPE_FIXED32: return {Scalar::kFixed32, 5, "uint32_t"};
    case FD::TYPE_SFIXED32: return {Scalar::kFixed32, 5, "int32_t"};
    case FD::TYPE_FLOAT: return {Scalar::kFixed32, 5, "float"};
    case FD::TYPE_FIXED64: return {Scalar::kFixed64, 1, "uint64_t"};
    case FD::TYPE_SFIXED64: return {Scalar::kFixed64, 1, "int64_t"};
    case FD::TYPE_DOUBLE: return {Scalar::kFixed64, 1, "double"};
    default: return {Scalar::kVarint, 2, "std::string"};
  }
}

bool IsBytesLike(const FD* fd) { return fd->type() == FD::TYPE_STRING || fd->type() == FD::TYPE_BYTES; }

std::string FileGen::MemberType(const FD* fd) const {
  if (fd->is_map()) {
    const FD* v = fd->message_type()->map_value();
    if (v->type() == FD::TYPE_MESSAGE)
      return "std::unordered_map<std::string, ::quillora::sdkbase::protowire::Box<" + TypeOf(v->message_type()) + ">>";
    return "std::unordered_map<std::string, std::string>";
  }
  if (IsCustom(fd)) return NotesOf(fd).type;
  std::string t;
  if (fd->type() == FD::TYPE_MESSAGE) t = TypeOf(fd->message_type());
  else if (IsBytesLike(fd)) t = "std::string";
  else t = ScalarOf(fd).cpp;
  if (fd->is_repeated()) return "std::vector<" + t + ">";
  if (Embedded(fd)) return t;
  if (fd->type() == FD::TYPE_MESSAGE) return "::quillora::sdkbase::protowire::Box<" + t + ">";
  return t;
}

// The uint64 that goes on the wire for value v.
std::string FileGen::Encode(const FD* fd, const std::string& v) const {
  switch (fd->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_INT64: return "static_cast<uint64_t>(static_cast<int64_t>(" + v + "))";
    case FD::TYPE_ENUM: return "static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(" + v + ")))";
    case FD::TYPE_SINT32: return "pw::ZigZag32(" + v + ")";
    case FD::TYPE_SINT64: return "pw::ZigZag64(" + v + ")";
    case FD::TYPE_BOOL: return "static_cast<uint64_t>(" + v + ")";
    case FD::TYPE_FLOAT: return "pw::FloatBits(" + v + ")";
    case FD::TYPE_DOUBLE: return "pw::DoubleBits(" + v + ")";
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32: return "static_cast<uint32_t>(" + v + ")";
    default: return "static_cast<uint64_t>(" + v + ")";
  }
}

// The member value of wire value v (a uint64_t, or uint32_t for fixed32).
std::string FileGen::Decode(const FD* fd, const std::string& v) const {
  switch (fd->type()) {
    case FD::TYPE_INT32:
      if (o_.int32_as_int64) return "static_cast<int64_t>(" + v + ")";
      return "static_cast<int32_t>(static_cast<uint32_t>(" + v + "))";
    case FD::TYPE_UINT32: return "static_cast<uint32_t>(" + v + ")";
    case FD::TYPE_INT64: return "static_cast<int64_t>(" + v + ")";
    case FD::TYPE_UINT64: return v;
    case FD::TYPE_SINT32: return "pw::UnZigZag32(" + v + ")";
    case FD::TYPE_SINT64: return "pw::UnZigZag64(" + v + ")";
    case FD::TYPE_BOOL: return "(" + v + " != 0)";
    case FD::TYPE_ENUM:
      return "static_cast<" + TypeOf(fd->enum_type()) + ">(static_cast<int32_t>(static_cast<uint32_t>(" + v + ")))";
    case FD::TYPE_FLOAT: return "pw::BitsFloat(" + v + ")";
    case FD::TYPE_DOUBLE: return "pw::BitsDouble(" + v + ")";
    case FD::TYPE_FIXED32: return v;
    case FD::TYPE_SFIXED32: return "static_cast<int32_t>(" + v + ")";
    case FD::TYPE_FIXED64: return v;
    case FD::TYPE_SFIXED64: return "static_cast<int64_t>(" + v + ")";
    default: return v;
  }
}

std::string FileGen::NonZero(const FD* fd, const std::string& v) const {
  if (IsBytesLike(fd)) return "!" + v + ".empty()";
  if (fd->type() == FD::TYPE_BOOL) return v;
  if (fd->type() == FD::TYPE_ENUM) return "static_cast<int32_t>(" + v + ") != 0";
  return v + " != 0";
}

// Messages in an order where each one follows the records it holds by
// value (lists), as far as the schema allows.
std::vector<const gp::Descriptor*> FileGen::Ordered() const {
  std::vector<const gp::Descriptor*> out;
  std::set<const gp::Descriptor*> done, busy;
  std::function<void(const gp::Descriptor*)> visit = [&](const gp::Descriptor* d) {
    if (done.count(d) || busy.count(d) || d->file() != f_) return;
    busy.insert(d);
    for (int i = 0; i < d->field_count(); i++) {
      const FD* fd = d->field(i);
      if (IsRecordField(fd) && !fd->is_map()) visit(fd->message_type());
      if (fd->is_map() && fd->message_type()->map_value()->type() == FD::TYPE_MESSAGE)
        visit(fd->message_type()->map_value()->message_type());
    }
    busy.erase(d);
    done.insert(d);
    out.push_back(d);
  };
  for (int i = 0; i < f_->message_type_count(); i++) visit(f_->message_type(i));
  return out;
}

void FileGen::ClassDecl(Out& h, const gp::Descriptor* d) {
  h("class {} final : public ::quillora::sdkbase::protowire::Record {{", d->name());
  h(" public:");
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string init;
    if (!fd->is_repeated() && fd->type() != FD::TYPE_MESSAGE && !IsBytesLike(fd)) {
      init = fd->type() == FD::TYPE_ENUM ? "{}" : (fd->type() == FD::TYPE_BOOL ? " = false" : " = 0");
    }
    h("{} {}{};", MemberType(fd), Member(fd), init);
  }
  if (o_.keep_unknown) h("// Fields this schema does not know, as received; written last.");
  if (o_.keep_unknown) h("std::string XXX_unrecognized;");
  h("");
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    if (Embedded(fd) || IsCustom(fd)) {
      h("const {}& Get{}() const {{ return {}; }}", MemberType(fd), m, m);
    } else if (fd->type() == FD::TYPE_MESSAGE && !fd->is_repeated()) {
      h("const {}* Get{}() const {{ return {}.get(); }}", TypeOf(fd->message_type()), m, m);
    } else if (fd->is_repeated() || IsBytesLike(fd)) {
      h("const {}& Get{}() const {{ return {}; }}", MemberType(fd), m, m);
    } else {
      h("{} Get{}() const {{ return {}; }}", MemberType(fd), m, m);
    }
  }
  h("");
  h("static constexpr std::string_view kTypeName = \"{}\";", d->full_name());
  h("size_t ByteSize() const override;");
  h("char* EncodeBack(char* end, bool deterministic) const override;");
  h("::quillora::base::Status MergeFrom(const char* d, size_t l) override;");
  h("void Reset() override;");
  h("void DiscardUnknown() override;");
  h("std::string_view TypeName() const override {{ return kTypeName; }}");
  h("::quillora::sdkbase::protowire::DescriptorRef Descriptor() const override;");
  h("void WriteText(::quillora::sdkbase::protowire::TextWriter& w) const override;");
  h("void WriteJson(::quillora::base::JsonWriter& w) const override;");
  h("::quillora::base::Status ReadJson(const nlohmann::json& j) override;");
  h("friend bool operator==(const {}& a, const {}& b);", d->name(), d->name());
  h("}};");
  h("");
}

void FileGen::SizeFn(Out& c, const gp::Descriptor* d) {
  c("size_t {}::ByteSize() const {{", d->name());
  c("size_t n = 0;");
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    size_t kl = KeyLen(fd->number());
    if (IsCustom(fd)) {
      c("n += {} + pw::LenSize(QpbSize({}));", kl, m);
    } else if (Embedded(fd)) {
      c("n += {} + pw::LenSize({}.ByteSize());", kl, m);
    } else if (fd->is_map()) {
      const FD* v = fd->message_type()->map_value();
      c("for (const auto& [k, v] : {}) {{", m);
      if (v->type() == FD::TYPE_MESSAGE) {
        c("size_t e = 1 + pw::LenSize(k.size());");
        c("if (v) e += 1 + pw::LenSize(v->ByteSize());");
      } else {
        c("size_t e = 1 + pw::LenSize(k.size()) + 1 + pw::LenSize(v.size());");
      }
      c("n += {} + pw::LenSize(e);", kl);
      c("}}");
    } else if (fd->type() == FD::TYPE_MESSAGE) {
      if (fd->is_repeated()) c("for (const auto& e : {}) n += {} + pw::LenSize(e.ByteSize());", m, kl);
      else c("if ({}) n += {} + pw::LenSize({}->ByteSize());", m, kl, m);
    } else if (IsBytesLike(fd)) {
      if (fd->is_repeated()) c("for (const auto& e : {}) n += {} + pw::LenSize(e.size());", m, kl);
      else c("if (!{}.empty()) n += {} + pw::LenSize({}.size());", m, kl, m);
    } else {
      ScalarInfo si = ScalarOf(fd);
      std::string one = si.kind == Scalar::kFixed32 ? "4"
                        : si.kind == Scalar::kFixed64 ? "8"
                                                      : "";
      if (fd->is_repeated()) {
        if (fd->is_packed()) {
          c("if (!{}.empty()) {{", m);
          if (!one.empty()) c("size_t s = {}.size() * {};", m, one);
          else {
            c("size_t s = 0;");
            c("for (auto e : {}) s += pw::VarintSize({});", m, Encode(fd, "e"));
          }
          c("n += {} + pw::LenSize(s);", kl);
          c("}}");
        } else {
          if (!one.empty()) c("n += {}.size() * ({} + {});", m, kl, one);
          else c("for (auto e : {}) n += {} + pw::VarintSize({});", m, kl, Encode(fd, "e"));
        }
      } else {
        if (!one.empty()) c("if ({}) n += {} + {};", NonZero(fd, m), kl, one);
        else if (fd->type() == FD::TYPE_BOOL) c("if ({}) n += {} + 1;", m, kl);
        else c("if ({}) n += {} + pw::VarintSize({});", NonZero(fd, m), kl, Encode(fd, m));
      }
    }
  }
  if (o_.keep_unknown) c("n += XXX_unrecognized.size();");
  c("return n;");
  c("}}");
  c("");
}

void FileGen::EncodeFn(Out& c, const gp::Descriptor* d) {
  c("char* {}::EncodeBack(char* p, bool deterministic) const {{", d->name());
  c("(void)deterministic;");
  if (o_.keep_unknown) c("p = pw::PutBytesBack(p, XXX_unrecognized);");
  std::vector<const FD*> fields;
  for (int i = 0; i < d->field_count(); i++) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(), [](const FD* a, const FD* b) { return a->number() > b->number(); });
  for (const FD* fd : fields) {
    std::string m = Member(fd);
    int n = fd->number();
    if (IsCustom(fd) || Embedded(fd)) {
      c("{{");
      c("char* e = p;");
      if (IsCustom(fd)) c("p = QpbEncodeBack(p, {});", m);
      else c("p = {}.EncodeBack(p, deterministic);", m);
      c("p = pw::PutVarintBack(p, static_cast<uint64_t>(e - p));");
      c("{}", KeyBack(n, 2));
      c("}}");
    } else if (fd->is_map()) {
      const FD* v = fd->message_type()->map_value();
      std::string vt = v->type() == FD::TYPE_MESSAGE
                           ? "::quillora::sdkbase::protowire::Box<" + TypeOf(v->message_type()) + ">"
                           : "std::string";
      c("if (!{}.empty()) {{", m);
      c("auto put = [&](const std::string& k, const {}& v) {{", vt);
      c("char* e = p;");
      if (v->type() == FD::TYPE_MESSAGE) {
        c("if (v) {{");
        c("char* ve = p;");
        c("p = v->EncodeBack(p, deterministic);");
        c("p = pw::PutVarintBack(p, static_cast<uint64_t>(ve - p));");
        c("*--p = '\\x12';");
        c("}}");
      } else {
        c("p = pw::PutLenBytesBack(p, v);");
        c("*--p = '\\x12';");
      }
      c("p = pw::PutLenBytesBack(p, k);");
      c("*--p = '\\x0a';");
      c("p = pw::PutVarintBack(p, static_cast<uint64_t>(e - p));");
      c("{}", KeyBack(n, 2));
      c("}};");
      c("if (deterministic) {{");
      c("auto sorted = pw::SortedEntries({});", m);
      c("for (size_t k = sorted.size(); k-- > 0;) put(sorted[k]->first, sorted[k]->second);");
      c("}} else {{");
      c("for (const auto& [k, v] : {}) put(k, v);", m);
      c("}}");
      c("}}");
    } else if (fd->type() == FD::TYPE_MESSAGE) {
      if (fd->is_repeated()) {
        c("for (size_t k = {}.size(); k-- > 0;) {{", m);
        c("char* e = p;");
        c("p = {}[k].EncodeBack(p, deterministic);", m);
      } else {
        c("if ({}) {{", m);
        c("char* e = p;");
        c("p = {}->EncodeBack(p, deterministic);", m);
      }
      c("p = pw::PutVarintBack(p, static_cast<uint64_t>(e - p));");
      c("{}", KeyBack(n, 2));
      c("}}");
    } else if (IsBytesLike(fd)) {
      if (fd->is_repeated()) c("for (size_t k = {}.size(); k-- > 0;) {{", m);
      else c("if (!{}.empty()) {{", m);
      c("p = pw::PutLenBytesBack(p, {});", fd->is_repeated() ? m + "[k]" : m);
      c("{}", KeyBack(n, 2));
      c("}}");
    } else {
      ScalarInfo si = ScalarOf(fd);
      auto put = [&](const std::string& v) {
        if (si.kind == Scalar::kFixed32) return "p = pw::PutFixed32Back(p, " + Encode(fd, v) + ");";
        if (si.kind == Scalar::kFixed64) return "p = pw::PutFixed64Back(p, " + Encode(fd, v) + ");";
        return "p = pw::PutVarintBack(p, " + Encode(fd, v) + ");";
      };
      if (fd->is_repeated() && fd->is_packed()) {
        c("if (!{}.empty()) {{", m);
        c("char* e = p;");
        c("for (size_t k = {}.size(); k-- > 0;) {}", m, put(m + "[k]"));
        c("p = pw::PutVarintBack(p, static_cast<uint64_t>(e - p));");
        c("{}", KeyBack(n, 2));
        c("}}");
      } else if (fd->is_repeated()) {
        c("for (size_t k = {}.size(); k-- > 0;) {{", m);
        c("{}", put(m + "[k]"));
        c("{}", KeyBack(n, si.wire_type));
        c("}}");
      } else {
        c("if ({}) {{", NonZero(fd, m));
        if (fd->type() == FD::TYPE_BOOL) c("*--p = '\\x01';");
        else c("{}", put(m));
        c("{}", KeyBack(n, si.wire_type));
        c("}}");
      }
    }
  }
  c("return p;");
  c("}}");
  c("");
}

// Reads one scalar of fd's type at d[i] (wire type already checked) into
// target, or appends it.
void FileGen::DecodeScalar(Out& c, const FD* fd, const std::string& target, bool append) {
  ScalarInfo si = ScalarOf(fd);
  std::string v;
  if (si.kind == Scalar::kVarint) {
    c("uint64_t v;");
    c("if (int r = pw::ReadVarint(d, l, i, v)) return pw::CodeError(r);");
  } else if (si.kind == Scalar::kFixed32) {
    c("if (l - i < 4) return ::quillora::base::Fail(pw::ErrUnexpectedEOF());");
    c("uint32_t v = pw::LoadFixed32(d + i);");
    c("i += 4;");
  } else {
    c("if (l - i < 8) return ::quillora::base::Fail(pw::ErrUnexpectedEOF());");
    c("uint64_t v = pw::LoadFixed64(d + i);");
    c("i += 8;");
  }
  if (append) c("{}.push_back({});", target, Decode(fd, "v"));
  else c("{} = {};", target, Decode(fd, "v"));
}

void FileGen::DecodeFn(Out& c, const gp::Descriptor* d) {
  std::string name = d->name();
  c("::quillora::base::Status {}::MergeFrom(const char* d, size_t l) {{", name);
  c("size_t i = 0;");
  c("while (i < l) {{");
  c("size_t start = i;");
  c("uint64_t key;");
  c("if (int r = pw::ReadVarint(d, l, i, key)) return pw::CodeError(r);");
  c("uint32_t wt = static_cast<uint32_t>(key & 7);");
  c("int32_t fn = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));");
  c("if (wt == 4) return ::quillora::base::Fail(pw::ErrEndGroup(\"{}\"));", name);
  if (o_.tag_error_key) {
    c("if (fn <= 0) return ::quillora::base::Fail(::quillora::base::Error(\"proto: {}: illegal tag \" + "
      "std::to_string(fn) + \" (wire type \" + std::to_string(key) + \")\"));",
      name);
  } else {
    c("if (fn <= 0) return ::quillora::base::Fail(pw::ErrIllegalTag(\"{}\", fn, wt));", name);
  }
  c("switch (fn) {{");
  for (int k = 0; k < d->field_count(); k++) {
    const FD* fd = d->field(k);
    std::string m = Member(fd);
    c("case {}: {{", fd->number());
    auto wrong = [&](const std::string& cond) {
      c("if ({}) return ::quillora::base::Fail(pw::ErrWrongWireType(wt, \"{}\"));", cond, m);
    };
    if (IsCustom(fd) || Embedded(fd)) {
      wrong("wt != 2");
      c("size_t post;");
      c("if (int r = pw::ReadLength(d, l, i, post)) return pw::CodeError(r);");
      if (IsCustom(fd)) c("if (auto st = QpbDecode({}, d + i, post - i); !st) return st;", m);
      else c("if (auto st = {}.MergeFrom(d + i, post - i); !st) return st;", m);
      c("i = post;");
    } else if (fd->is_map()) {
      const FD* v = fd->message_type()->map_value();
      wrong("wt != 2");
      c("size_t post;");
      c("if (int r = pw::ReadLength(d, l, i, post)) return pw::CodeError(r);");
      c("std::string mk;");
      if (v->type() == FD::TYPE_MESSAGE)
        c("::quillora::sdkbase::protowire::Box<{}> mv;", TypeOf(v->message_type()));
      else c("std::string mv;");
      c("while (i < post) {{");
      c("size_t pre = i;");
      c("uint64_t ek;");
      c("if (int r = pw::ReadVarint(d, l, i, ek)) return pw::CodeError(r);");
      c("int32_t efn = static_cast<int32_t>(static_cast<uint32_t>(ek >> 3));");
      c("if (efn == 1) {{");
      c("size_t e;");
      c("if (int r = pw::ReadLength(d, l, i, e)) return pw::CodeError(r);");
      c("mk.assign(d + i, e - i);");
      c("i = e;");
      c("}} else if (efn == 2) {{");
      c("size_t e;");
      c("if (int r = pw::ReadLength(d, l, i, e)) return pw::CodeError(r);");
      if (v->type() == FD::TYPE_MESSAGE) {
        c("if (auto st = mv.emplace().MergeFrom(d + i, e - i); !st) return st;");
      } else {
        c("mv.assign(d + i, e - i);");
      }
      c("i = e;");
      c("}} else {{");
      c("i = pre;");
      c("if (auto st = pw::SkipField(d, l, i, post); !st) return st;");
      c("}}");
      c("}}");
      c("{}.insert_or_assign(std::move(mk), std::move(mv));", m);
      c("i = post;");
    } else if (fd->type() == FD::TYPE_MESSAGE || IsBytesLike(fd)) {
      wrong("wt != 2");
      c("size_t post;");
      c("if (int r = pw::ReadLength(d, l, i, post)) return pw::CodeError(r);");
      if (fd->type() == FD::TYPE_MESSAGE) {
        if (fd->is_repeated()) {
          c("if (auto st = {}.emplace_back().MergeFrom(d + i, post - i); !st) return st;", m);
        } else {
          c("if (auto st = {}.mut().MergeFrom(d + i, post - i); !st) return st;", m);
        }
      } else if (fd->is_repeated()) {
        c("{}.emplace_back(d + i, post - i);", m);
      } else {
        c("{}.assign(d + i, post - i);", m);
      }
      c("i = post;");
    } else {
      ScalarInfo si = ScalarOf(fd);
      if (fd->is_repeated()) {
        c("if (wt == {}) {{", si.wire_type);
        DecodeScalar(c, fd, m, true);
        c("}} else if (wt == 2) {{");
        c("size_t post;");
        c("if (int r = pw::ReadLength(d, l, i, post)) return pw::CodeError(r);");
        c("if ({}.empty()) {{", m);
        if (si.kind == Scalar::kVarint) {
          c("size_t count = 0;");
          c("for (size_t k = i; k < post; k++) count += static_cast<uint8_t>(d[k]) < 0x80;");
          c("{}.reserve(count);", m);
        } else {
          c("{}.reserve((post - i) / {});", m, si.kind == Scalar::kFixed32 ? 4 : 8);
        }
        c("}}");
        c("while (i < post) {{");
        DecodeScalar(c, fd, m, true);
        c("}}");
        c("}} else {{");
        c("return ::quillora::base::Fail(pw::ErrWrongWireType(wt, \"{}\"));", m);
        c("}}");
      } else {
        wrong(fmt::format("wt != {}", si.wire_type));
        DecodeScalar(c, fd, m, false);
      }
    }
    c("break;");
    c("}}");
  }
  c("default: {{");
  c("i = start;");
  c("if (auto st = pw::SkipField(d, l, i, l); !st) return st;");
  if (o_.keep_unknown) c("XXX_unrecognized.append(d + start, i - start);");
  c("break;");
  c("}}");
  c("}}");
  c("}}");
  c("return {{}};");
  c("}}");
  c("");
}

void FileGen::MiscFns(Out& c, const gp::Descriptor* d) {
  std::string name = d->name();
  // Members are cleared in place so that a reused record keeps its buffers.
  c("void {}::Reset() {{", name);
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    if (IsCustom(fd)) c("{} = {{}};", m);
    else if (Embedded(fd)) c("{}.Reset();", m);
    else if (fd->is_repeated() || IsBytesLike(fd)) c("{}.clear();", m);
    else if (fd->type() == FD::TYPE_MESSAGE) c("{}.reset();", m);
    else if (fd->type() == FD::TYPE_ENUM) c("{} = {{}};", m);
    else if (fd->type() == FD::TYPE_BOOL) c("{} = false;", m);
    else c("{} = 0;", m);
  }
  if (o_.keep_unknown) c("XXX_unrecognized.clear();");
  c("}}");
  c("");
  c("void {}::DiscardUnknown() {{", name);
  if (o_.keep_unknown) c("XXX_unrecognized.clear();");
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    if (fd->is_map() && fd->message_type()->map_value()->type() == FD::TYPE_MESSAGE) {
      c("for (auto& [k, v] : {}) if (v) v->DiscardUnknown();", m);
    } else if (fd->is_map() || IsCustom(fd)) {
      continue;
    } else if (Embedded(fd)) {
      c("{}.DiscardUnknown();", m);
    } else if (fd->type() == FD::TYPE_MESSAGE) {
      if (fd->is_repeated()) c("for (auto& e : {}) e.DiscardUnknown();", m);
      else c("if ({}) {}->DiscardUnknown();", m, m);
    }
  }
  c("}}");
  c("");
  c("pw::DescriptorRef {}::Descriptor() const {{ return {{{}FileDescriptor(), {}}}; }}", name,
    FileSymbol(f_->name()), d->index());
  c("");
  c("bool operator==(const {}& a, const {}& b) {{", name, name);
  if (d->field_count() == 0 && !o_.keep_unknown) c("(void)a, (void)b;");
  std::string expr;
  for (int i = 0; i < d->field_count(); i++) {
    std::string m = Member(d->field(i));
    expr += fmt::format("a.{} == b.{} && ", m, m);
  }
  if (o_.keep_unknown) expr += "a.XXX_unrecognized == b.XXX_unrecognized";
  else expr += "true";
  c("return {};", expr);
  c("}}");
  c("");
}

void FileGen::TextFn(Out& c, const gp::Descriptor* d) {
  c("void {}::WriteText(pw::TextWriter& w) const {{", d->name());
  if (d->field_count() == 0 && !o_.keep_unknown) c("(void)w;");
  auto one = [&](const FD* fd, const std::string& v) {
    const std::string& n = fd->name();
    switch (fd->type()) {
      case FD::TYPE_STRING:
      case FD::TYPE_BYTES: c("w.Bytes(\"{}\", {});", n, v); break;
      case FD::TYPE_BOOL: c("w.Bool(\"{}\", {});", n, v); break;
      case FD::TYPE_FLOAT:
      case FD::TYPE_DOUBLE: c("w.Double(\"{}\", {});", n, v); break;
      case FD::TYPE_ENUM: c("w.Enum(\"{}\", static_cast<int32_t>({}), NameOf({}));", n, v, v); break;
      case FD::TYPE_UINT32:
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED32:
      case FD::TYPE_FIXED64: c("w.Uint(\"{}\", {});", n, v); break;
      case FD::TYPE_MESSAGE:
        c("w.Begin(\"{}\");", n);
        c("{}.WriteText(w);", v);
        c("w.End();");
        break;
      default: c("w.Int(\"{}\", {});", n, v); break;
    }
  };
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    if (IsCustom(fd)) {
      c("w.Bytes(\"{}\", QpbBytes({}));", fd->name(), m);
    } else if (Embedded(fd)) {
      one(fd, m);
    } else if (fd->is_map()) {
      const FD* v = fd->message_type()->map_value();
      c("for (const auto* e : pw::SortedEntries({})) {{", m);
      c("w.Begin(\"{}\");", fd->name());
      c("w.Bytes(\"key\", e->first);");
      if (v->type() == FD::TYPE_MESSAGE) {
        c("if (e->second) {{");
        c("w.Begin(\"value\");");
        c("e->second->WriteText(w);");
        c("w.End();");
        c("}}");
      } else {
        c("w.Bytes(\"value\", e->second);");
      }
      c("w.End();");
      c("}}");
    } else if (fd->is_repeated()) {
      c("for (const auto& e : {}) {{", m);
      one(fd, "e");
      c("}}");
    } else if (fd->type() == FD::TYPE_MESSAGE) {
      c("if ({}) {{", m);
      one(fd, "(*" + m + ")");
      c("}}");
    } else {
      c("if ({}) {{", NonZero(fd, m));
      one(fd, m);
      c("}}");
    }
  }
  if (o_.keep_unknown) c("if (!XXX_unrecognized.empty()) w.Bytes(\"XXX_unrecognized\", XXX_unrecognized);");
  c("}}");
  c("");
}

std::string FileGen::JsonKey(const FD* fd) const { return o_.json_camel ? fd->json_name() : fd->name(); }

void FileGen::JsonFns(Out& c, const gp::Descriptor* d) {
  std::string name = d->name();
  c("void {}::WriteJson(::quillora::base::JsonWriter& w) const {{", name);
  c("w.BeginObject();");
  auto value = [&](const FD* fd, const std::string& v) {
    switch (fd->type()) {
      case FD::TYPE_STRING: c("w.String({});", v); break;
      case FD::TYPE_BYTES: c("w.String(::quillora::base::Base64Std({}));", v); break;
      case FD::TYPE_BOOL: c("w.Bool({});", v); break;
      case FD::TYPE_FLOAT:
      case FD::TYPE_DOUBLE: c("w.Double(static_cast<double>({}));", v); break;
      case FD::TYPE_ENUM:
        if (o_.json_camel) c("w.String(ToString({}));", v);
        else c("w.Int(static_cast<int32_t>({}));", v);
        break;
      case FD::TYPE_UINT32:
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED32:
      case FD::TYPE_FIXED64: c("w.Uint({});", v); break;
      case FD::TYPE_MESSAGE: c("{}.WriteJson(w);", v); break;
      default: c("w.Int({});", v); break;
    }
  };
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    const std::string k = JsonKey(fd);
    if (IsCustom(fd)) {
      if (o_.json_camel) c("w.Key(\"{}\").String(QpbText({}));", k, m);
      else c("w.Key(\"{}\").String(::quillora::base::Base64Std(QpbBytes({})));", k, m);
    } else if (Embedded(fd)) {
      c("w.Key(\"{}\");", k);
      value(fd, m);
    } else if (fd->is_map()) {
      const FD* v = fd->message_type()->map_value();
      c("if (!{}.empty()) {{", m);
      c("w.Key(\"{}\").BeginObject();", k);
      c("for (const auto* e : pw::SortedEntries({})) {{", m);
      c("w.Key(e->first);");
      if (v->type() == FD::TYPE_MESSAGE) {
        c("if (e->second) e->second->WriteJson(w);");
        c("else w.Null();");
      } else if (v->type() == FD::TYPE_BYTES) {
        c("w.String(::quillora::base::Base64Std(e->second));");
      } else {
        c("w.String(e->second);");
      }
      c("}}");
      c("w.EndObject();");
      c("}}");
    } else if (fd->is_repeated()) {
      c("if (!{}.empty()) {{", m);
      c("w.Key(\"{}\").BeginArray();", k);
      c("for (const auto& e : {}) {{", m);
      value(fd, "e");
      c("}}");
      c("w.EndArray();");
      c("}}");
    } else if (fd->type() == FD::TYPE_MESSAGE) {
      c("if ({}) {{", m);
      c("w.Key(\"{}\");", k);
      value(fd, "(*" + m + ")");
      c("}}");
    } else {
      c("if ({}) {{", NonZero(fd, m));
      c("w.Key(\"{}\");", k);
      value(fd, m);
      c("}}");
    }
  }
  c("w.EndObject();");
  c("}}");
  c("");

  c("::quillora::base::Status {}::ReadJson(const nlohmann::json& j) {{", name);
  c("if (j.is_null()) return {{}};");
  c("if (!j.is_object()) return ::quillora::base::Fail(pw::JsonTypeError(j, \"{}\", \"object\"));", name);
  c("for (auto it = j.begin(); it != j.end(); ++it) {{");
  c("const std::string& key = it.key();");
  c("const nlohmann::json& v = it.value();");
  c("(void)v;");
  if (d->field_count() == 0) c("(void)key;");
  auto read = [&](const FD* fd, const std::string& target, const std::string& where) {
    switch (fd->type()) {
      case FD::TYPE_STRING:
        c("if (auto st = pw::JsonReadString({}, {}, \"{}\"); !st) return st;", "x", target, where);
        break;
      case FD::TYPE_BYTES:
        c("if (auto st = pw::JsonReadBytes({}, {}, \"{}\"); !st) return st;", "x", target, where);
        break;
      case FD::TYPE_BOOL:
        c("if (auto st = pw::JsonReadBool({}, {}, \"{}\"); !st) return st;", "x", target, where);
        break;
      case FD::TYPE_FLOAT:
      case FD::TYPE_DOUBLE: {
        c("double dv = static_cast<double>({});", target);
        c("if (auto st = pw::JsonReadDouble(x, dv, \"{}\"); !st) return st;", where);
        c("{} = static_cast<{}>(dv);", target, ScalarOf(fd).cpp);
        break;
      }
      case FD::TYPE_ENUM:
        if (o_.json_camel) {
          // Only the value names are read; a number is refused.
          c("if (!x.is_null()) {{");
          c("if (!x.is_string()) return ::quillora::base::Fail(pw::JsonTypeError(x, \"{}\", \"string\"));", where);
          c("const auto& en = x.get_ref<const std::string&>();");
          c("if (!ValueOf(en, {})) return ::quillora::base::Fail(\"invalid value: \" + en);", target);
          c("}}");
          break;
        }
        c("int32_t ev = static_cast<int32_t>({});", target);
        c("if (auto st = pw::JsonReadSigned(x, ev, \"{}\"); !st) return st;", where);
        c("{} = static_cast<{}>(ev);", target, TypeOf(fd->enum_type()));
        break;
      case FD::TYPE_UINT32:
      case FD::TYPE_UINT64:
      case FD::TYPE_FIXED32:
      case FD::TYPE_FIXED64:
        c("if (auto st = pw::JsonReadUnsigned(x, {}, \"{}\"); !st) return st;", target, where);
        break;
      case FD::TYPE_MESSAGE: c("if (auto st = {}.ReadJson(x); !st) return st;", target); break;
      default: c("if (auto st = pw::JsonReadSigned(x, {}, \"{}\"); !st) return st;", target, where); break;
    }
  };
  for (int i = 0; i < d->field_count(); i++) {
    const FD* fd = d->field(i);
    std::string m = Member(fd);
    std::string where = name + "." + fd->name();
    c("if (pw::JsonKeyMatches(key, \"{}\")) {{", JsonKey(fd));
    if (IsCustom(fd) && o_.json_camel) {
      c("if (v.is_null()) continue;");
      c("if (!v.is_string()) return ::quillora::base::Fail(pw::JsonTypeError(v, \"{}\", \"string\"));", where);
      c("if (auto st = QpbParseText({}, v.get_ref<const std::string&>()); !st) return st;", m);
    } else if (IsCustom(fd)) {
      c("std::string b;");
      c("const nlohmann::json& x = v;");
      read(fd, "b", where);
      c("if (auto st = QpbDecode({}, b.data(), b.size()); !st) return st;", m);
    } else if (Embedded(fd)) {
      c("if (v.is_null()) {{");
      c("{}.Reset();", m);
      c("continue;");
      c("}}");
      c("const nlohmann::json& x = v;");
      read(fd, m, where);
    } else if (fd->is_map()) {
      const FD* val = fd->message_type()->map_value();
      c("if (v.is_null()) {{");
      c("{}.clear();", m);
      c("continue;");
      c("}}");
      c("if (!v.is_object()) return ::quillora::base::Fail(pw::JsonTypeError(v, \"{}\", \"object\"));", where);
      c("for (auto mi = v.begin(); mi != v.end(); ++mi) {{");
      c("const nlohmann::json& x = mi.value();");
      if (val->type() == FD::TYPE_MESSAGE) {
        c("::quillora::sdkbase::protowire::Box<{}> mv;", TypeOf(val->message_type()));
        c("if (!x.is_null()) {{");
        c("if (auto st = mv.emplace().ReadJson(x); !st) return st;");
        c("}}");
        c("{}.insert_or_assign(mi.key(), std::move(mv));", m);
      } else {
        c("std::string mv;");
        read(val, "mv", where);
        c("{}.insert_or_assign(mi.key(), std::move(mv));", m);
      }
      c("}}");
    } else if (fd->is_repeated()) {
      c("{}.clear();", m);
      c("if (v.is_null()) continue;");
      c("if (!v.is_array()) return ::quillora::base::Fail(pw::JsonTypeError(v, \"{}\", \"array\"));", where);
      c("for (const auto& x : v) {{");
      if (fd->type() == FD::TYPE_MESSAGE) {
        c("if (auto st = {}.emplace_back().ReadJson(x); !st) return st;", m);
      } else if (IsBytesLike(fd)) {
        c("std::string& e = {}.emplace_back();", m);
        read(fd, "e", where);
      } else {
        c("{} e{{}};", ScalarOf(fd).cpp);
        read(fd, "e", where);
        c("{}.push_back(e);", m);
      }
      c("}}");
    } else if (fd->type() == FD::TYPE_MESSAGE) {
      c("if (v.is_null()) {{");
      c("{}.reset();", m);
      c("continue;");
      c("}}");
      c("const nlohmann::json& x = v;");
      read(fd, m + ".mut()", where);
    } else {
      c("const nlohmann::json& x = v;");
      read(fd, m, where);
    }
    c("continue;");
    c("}}");
  }
  c("}}");
  c("return {{}};");
  c("}}");
  c("");
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string FileGen::Header() {
  Out h;
  h("// Generated by protoc-gen-qpb from {}. Do not edit.", f_->name());
  h("#pragma once");
  h("");
  h("#include <cstdint>");
  h("#include <string>");
  h("#include <string_view>");
  h("#include <unordered_map>");
  h("#include <vector>");
  h("");
  h("#include \"sdkbase/protowire/record.h\"");
  for (const std::string& inc : o_.includes) h("#include \"{}\"", inc);
  for (int i = 0; i < f_->dependency_count(); i++) {
    // Imports whose types are only held as types of our own (type=) have
    // no generated header.
    if (!Known(f_->dependency(i)->package())) continue;
    h("#include \"{}{}.qpb.h\"", o_.include_prefix, StripProto(f_->dependency(i)->name()));
  }
  h("");
  h("namespace quillora::sdkbase::protowire {{");
  h("class Registry;");
  h("}}  // namespace quillora::sdkbase::protowire");
  h("");
  h("namespace {} {{", o_.ns);
  h("");
  for (int i = 0; i < f_->enum_type_count(); i++) {
    const gp::EnumDescriptor* e = f_->enum_type(i);
    h("enum class {} : int32_t {{", e->name());
    for (int k = 0; k < e->value_count(); k++) h("{} = {},", e->value(k)->name(), e->value(k)->number());
    h("}};");
    h("// The value's name, empty when it has none.");
    h("std::string_view NameOf({} v);", e->name());
    h("// The value's name, or its decimal number when it has none.");
    h("std::string ToString({} v);", e->name());
    if (o_.json_camel) {
      h("// The value of a name; false, leaving v alone, when no value has it.");
      h("bool ValueOf(std::string_view name, {}& v);", e->name());
    }
    h("::quillora::sdkbase::protowire::DescriptorRef EnumDescriptor({});", e->name());
    h("");
  }
  for (int i = 0; i < f_->message_type_count(); i++) h("class {};", f_->message_type(i)->name());
  h("");
  for (const gp::Descriptor* d : Ordered()) ClassDecl(h, d);
  std::string sym = FileSymbol(f_->name());
  h("// The gzip-compressed serialized descriptor of {}.", f_->name());
  h("std::string_view {}FileDescriptor();", sym);
  h("// Registers the enums, messages (with their map entries) and file of {}.", f_->name());
  h("void Register{}(::quillora::sdkbase::protowire::Registry& r);", sym);
  h("");
  h("}}  // namespace {}", o_.ns);
  return h.str();
}

std::string FileGen::Source() {
  Out c;
  std::string base = o_.include_prefix + StripProto(f_->name());
  c("// Generated by protoc-gen-qpb from {}. Do not edit.", f_->name());
  c("#include \"{}.qpb.h\"", base);
  c("");
  c("#include \"lib/base/base64.h\"");
  c("#include \"lib/base/json.h\"");
  c("#include \"sdkbase/protowire/jsonio.h\"");
  c("#include \"sdkbase/protowire/registry.h\"");
  c("#include \"sdkbase/protowire/text.h\"");
  c("#include \"sdkbase/protowire/wire.h\"");
  c("");
  c("namespace {} {{", o_.ns);
  c("");
  c("namespace pw = ::quillora::sdkbase::protowire;");
  c("");
  std::string sym = FileSymbol(f_->name());
  gp::FileDescriptorProto proto;
  f_->CopyTo(&proto);
  f_->CopyJsonNameTo(&proto);
  std::string gz = Gzip(proto.SerializeAsString());
  c("static const unsigned char kFileDescriptor[] = {{");
  std::string line;
  for (size_t i = 0; i < gz.size(); i++) {
    line += fmt::format("0x{:02x},", static_cast<uint8_t>(gz[i]));
    if (i % 16 == 15 || i + 1 == gz.size()) {
      c("{}", line);
      line.clear();
    }
  }
  c("}};");
  c("");
  c("std::string_view {}FileDescriptor() {{", sym);
  c("return std::string_view(reinterpret_cast<const char*>(kFileDescriptor), sizeof(kFileDescriptor));");
  c("}}");
  c("");
  for (int i = 0; i < f_->enum_type_count(); i++) {
    const gp::EnumDescriptor* e = f_->enum_type(i);
    c("std::string_view NameOf({} v) {{", e->name());
    c("switch (static_cast<int32_t>(v)) {{");
    std::set<int> seen;
    for (int k = 0; k < e->value_count(); k++) {
      if (!seen.insert(e->value(k)->number()).second) continue;
      c("case {}: return \"{}\";", e->value(k)->number(), e->value(k)->name());
    }
    c("}}");
    c("return {{}};");
    c("}}");
    c("");
    c("std::string ToString({} v) {{", e->name());
    c("std::string_view n = NameOf(v);");
    c("return n.empty() ? std::to_string(static_cast<int32_t>(v)) : std::string(n);");
    c("}}");
    c("");
    c("pw::DescriptorRef EnumDescriptor({}) {{ return {{{}FileDescriptor(), {}}}; }}", e->name(), sym, i);
    c("");
    if (o_.json_camel) {
      c("bool ValueOf(std::string_view name, {}& v) {{", e->name());
      for (int k = 0; k < e->value_count(); k++) {
        c("if (name == \"{}\") {{", e->value(k)->name());
        c("v = {}::{};", e->name(), e->value(k)->name());
        c("return true;");
        c("}}");
      }
      c("return false;");
      c("}}");
      c("");
    }
  }
  for (int i = 0; i < f_->message_type_count(); i++) {
    const gp::Descriptor* d = f_->message_type(i);
    SizeFn(c, d);
    EncodeFn(c, d);
    DecodeFn(c, d);
    MiscFns(c, d);
    TextFn(c, d);
    JsonFns(c, d);
  }
  c("void Register{}(pw::Registry& r) {{", sym);
  for (int i = 0; i < f_->enum_type_count(); i++) {
    const gp::EnumDescriptor* e = f_->enum_type(i);
    c("{{");
    c("pw::Registry::Enum e;");
    for (int k = 0; k < e->value_count(); k++) {
      c("e.names.emplace({}, \"{}\");", e->value(k)->number(), e->value(k)->name());
      c("e.values.emplace(\"{}\", {});", e->value(k)->name(), e->value(k)->number());
    }
    c("r.RegisterEnum(\"{}\", std::move(e));", e->full_name());
    c("}}");
  }
  for (int i = 0; i < f_->message_type_count(); i++) {
    const gp::Descriptor* d = f_->message_type(i);
    c("r.RegisterType(\"{}\", []() -> std::unique_ptr<pw::Record> {{ return std::make_unique<{}>(); }});",
      d->full_name(), d->name());
    for (int k = 0; k < d->field_count(); k++) {
      if (d->field(k)->is_map()) c("r.RegisterType(\"{}\", nullptr);", d->field(k)->message_type()->full_name());
    }
  }
  c("r.RegisterFile(\"{}\", {}FileDescriptor());", f_->name(), sym);
  c("}}");
  c("");
  c("}}  // namespace {}", o_.ns);
  return c.str();
}

bool WriteFile(gp::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
  std::unique_ptr<gp::io::ZeroCopyOutputStream> out(context->Open(name));
  void* data;
  int size;
  size_t done = 0;
  while (done < text.size()) {
    if (!out->Next(&data, &size)) return false;
    size_t n = std::min(static_cast<size_t>(size), text.size() - done);
    std::memcpy(data, text.data() + done, n);
    done += n;
    if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
  }
  return true;
}

}  // namespace

bool Generator::Generate(const gp::FileDescriptor* file, const std::string& parameter,
                         gp::compiler::GeneratorContext* context, std::string* error) const {
  Options o;
  if (!ParseOptions(parameter, o, error)) return false;
  FileGen g(file, o);
  if (!g.Check(error)) return false;
  std::string base = StripProto(file->name());
  if (!WriteFile(context, base + ".qpb.h", g.Header()) || !WriteFile(context, base + ".qpb.cc", g.Source())) {
    *error = "cannot write the output files";
    return false;
  }
  return true;
}

}  // namespace quillora::tools::protogen
