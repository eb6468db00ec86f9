// One field table per configuration record: each field's name, its XML,
// JSON and protobuf forms, its default, "nodefault" and "restart" markers,
// and type-erased access to its value. The record operations here (defaults,
// copying by tag, filling absent containers) and the configuration's XML,
// JSON and protobuf codecs all read the same table.
//
// A record declares its table once:
//
//   struct Options {
//     util::List<std::string> RawListenAddresses;
//     bool GlobalAnnEnabled = false;
//     static const util::Table& FieldTable();
//   };
//   const util::Table& Options::FieldTable() {
//     static const util::Table t = util::MakeTable<Options>("OptionsConfiguration", {
//         util::F<&Options::RawListenAddresses>("RawListenAddresses")
//             .Xml("listenAddress").Json("listenAddresses").Proto(1, util::ProtoType::String)
//             .Default("default"),
//         util::F<&Options::GlobalAnnEnabled>("GlobalAnnEnabled")
//             .Xml("globalAnnounceEnabled").Json("globalAnnounceEnabled").Proto(3, util::ProtoType::Bool)
//             .Default("true"),
//     });
//     return t;
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lib/base/error.h"

namespace talvorine::util {

namespace base = quillora::base;

// A list that tells absent (never set by the input) from present and empty,
// as the configuration's lists must: absent lists take their defaults after
// decoding, and an absent list is written as null in JSON.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::initializer_list<T> init) : std::vector<T>(init), present_(true) {}
  bool IsNil() const { return !present_ && this->empty(); }
  // Present, possibly empty (what a decoder does when it meets the list).
  void SetPresent() { present_ = true; }
  void SetNil() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

// A map with the same absent/empty distinction.
template <typename K, typename V>
class Map : public std::map<K, V> {
 public:
  using std::map<K, V>::map;
  bool IsNil() const { return !present_ && this->empty(); }
  void SetPresent() { present_ = true; }
  void SetNil() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

// Text forms of enumerations and other values for the XML and JSON codecs:
// specialise with `static std::string ToText(const T&)` and
// `static base::Status FromText(T&, std::string_view)`.
template <typename T>
struct TextForm;

class Table;

enum class Kind { String, Int, Uint, Float, Bool, List, Map, Record, Pointer, Other };

// What the operations need to know about one C++ type, with its value
// reached through void*. Absent hooks are nullptr.
struct TypeOps {
  Kind kind;
  std::string_view name;  // for messages only
  // Scalars (Int also covers enumerations).
  void (*set_string)(void*, std::string_view) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;
  int64_t (*get_int)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  bool (*get_bool)(const void*) = nullptr;
  const std::string& (*get_string)(const void*) = nullptr;
  // The type's own parsing of a default text (`ParseDefault` member).
  base::Status (*parse_default)(void*, std::string_view) = nullptr;
  // Text forms (TextForm specialisation or MarshalText/UnmarshalText members).
  std::string (*to_text)(const void*) = nullptr;
  base::Status (*from_text)(void*, std::string_view) = nullptr;
  // Every type.
  void (*assign)(void* dst, const void* src) = nullptr;
  void (*reset)(void*) = nullptr;
  bool (*is_zero)(const void*) = nullptr;
  // Records: their table.
  const Table& (*record)() = nullptr;
  // Lists, maps and pointers: the element (the mapped value of a map, the
  // target of a pointer), the absent test and the making of an empty one
  // (a new zero target for a pointer).
  const TypeOps* elem = nullptr;
  const TypeOps* key = nullptr;  // maps
  bool (*is_nil)(const void*) = nullptr;
  void (*make_empty)(void*) = nullptr;
  size_t (*size)(const void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void* (*append)(void*) = nullptr;  // lists: a new zero element at the end
  void (*reserve)(void*, size_t) = nullptr;  // lists: room for that many elements
  void* (*deref)(void*) = nullptr;   // pointers: the target, nullptr when absent
  // Maps: every entry in key order, and the value slot of a key (made when
  // missing).
  void (*for_each)(void*, const std::function<void(const void* key, void* value)>&) = nullptr;
  void* (*slot)(void*, const void* key) = nullptr;
};

template <typename T>
const TypeOps& TypeOf();

enum class XmlKind { None, Element, Attribute, CharData };
enum class ProtoType { None, Int32, Int64, Uint32, Uint64, Bool, String, Double, Float, Enum, Message, Bytes, Timestamp, Map };

// One field of a record.
struct Field {
  std::string_view name;  // the field's name in the record, e.g. "RawListenAddresses"
  XmlKind xml_kind = XmlKind::None;
  std::string_view xml;        // element or attribute name
  bool xml_omit_empty = false;  // left out of the file when zero, false or empty
  std::string_view json;       // "" = never read or written in JSON
  bool json_omit_empty = false;
  int proto = 0;  // field number; 0 = not in the protobuf form
  ProtoType proto_type = ProtoType::None;
  std::string_view default_value;  // the "default" tag
  bool nodefault = false;          // cleared in the templates of new folders and devices
  bool restart = false;            // a change needs a restart
  std::string_view restart_tag;    // another "restart" tag text ("false"), when restart is not set
  bool settable = true;            // public and reachable
  const TypeOps* type = nullptr;
  void* (*addr)(void* record) = nullptr;

  // The text of a named tag: "default", "restart" and "nodefault" ("true"
  // or ""), "xml", "json"; "" for others.
  std::string_view Tag(std::string_view tag) const;

  void* Ptr(void* record) const { return addr(record); }
  const void* Ptr(const void* record) const { return addr(const_cast<void*>(record)); }

  // Builders, for the tables.
  Field&& Xml(std::string_view n, bool omit_empty = false) && {
    xml_kind = XmlKind::Element;
    xml = n;
    xml_omit_empty = omit_empty;
    return std::move(*this);
  }
  Field&& XmlAttr(std::string_view n, bool omit_empty = false) && {
    xml_kind = XmlKind::Attribute;
    xml = n;
    xml_omit_empty = omit_empty;
    return std::move(*this);
  }
  Field&& XmlText() && {
    xml_kind = XmlKind::CharData;
    return std::move(*this);
  }
  Field&& Json(std::string_view k, bool omit_empty = false) && {
    json = k;
    json_omit_empty = omit_empty;
    return std::move(*this);
  }
  Field&& Proto(int number, ProtoType t) && {
    proto = number;
    proto_type = t;
    return std::move(*this);
  }
  Field&& Default(std::string_view d) && {
    default_value = d;
    return std::move(*this);
  }
  Field&& NoDefault() && {
    nodefault = true;
    return std::move(*this);
  }
  Field&& Restart() && {
    restart = true;
    return std::move(*this);
  }
  // A "restart" tag with another text, for records whose restart rule is
  // the other way round (fields marked "false" need no restart).
  Field&& RestartTag(std::string_view v) && {
    restart_tag = v;
    return std::move(*this);
  }
  Field&& Private() && {
    settable = false;
    return std::move(*this);
  }
};

// The fields of one record type, in declaration order.
class Table {
 public:
  Table(std::string_view name, const std::type_info& type, std::vector<Field> fields)
      : name_(name), type_(type), fields_(std::move(fields)) {}
  std::string_view Name() const { return name_; }
  const std::type_info& Type() const { return type_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // The field of a name, or nullptr.
  const Field* Find(std::string_view name) const;

  // Records that decode their XML and JSON forms afresh: each decoding
  // starts from a blank record with its defaults, not from what it holds.
  Table&& DecodeFromDefaults() && {
    decode_from_defaults_ = true;
    return std::move(*this);
  }
  bool DecodesFromDefaults() const { return decode_from_defaults_; }

 private:
  std::string_view name_;
  const std::type_info& type_;
  std::vector<Field> fields_;
  bool decode_from_defaults_ = false;
};

template <typename T>
concept Record = requires {
  { T::FieldTable() } -> std::same_as<const Table&>;
};

namespace detail {

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* Addr(void* r) {
  using C = typename MemberOf<decltype(M)>::Class;
  return &(static_cast<C*>(r)->*M);
}

}  // namespace detail

// The table entry for member M, named `name` in the record.
template <auto M>
Field F(std::string_view name) {
  Field f;
  f.name = name;
  f.type = &TypeOf<typename detail::MemberOf<decltype(M)>::Type>();
  f.addr = &detail::Addr<M>;
  return f;
}

template <typename R>
Table MakeTable(std::string_view name, std::vector<Field> fields) {
  return Table(name, typeid(R), std::move(fields));
}

// The record operations on any record with a table.

// Sets every field that has a default; recurses into member records that
// have none. A default that does not parse stops the program.
void SetDefaults(const Table& t, void* record);
template <Record R>
void SetDefaults(R& r) {
  SetDefaults(R::FieldTable(), &r);
}

// Copies from src to dst every settable field whose `tag` value satisfies
// pred. Records of different types stop the program.
void CopyMatchingTag(const Table& st, const void* src, const Table& dt, void* dst, std::string_view tag,
                     const std::function<bool(std::string_view)>& pred);
template <Record R>
void CopyMatchingTag(const R& src, R& dst, std::string_view tag, const std::function<bool(std::string_view)>& pred) {
  CopyMatchingTag(R::FieldTable(), &src, R::FieldTable(), &dst, tag, pred);
}

// Gives every absent pointer, map and list an empty value, at any depth
// (list entries included); the second form leaves fields whose names begin
// with "Deprecated" alone.
void FillNil(const Table& t, void* record, bool skip_deprecated);
template <Record R>
void FillNil(R& r) {
  FillNil(R::FieldTable(), &r, false);
}
template <Record R>
void FillNilExceptDeprecated(R& r) {
  FillNil(R::FieldTable(), &r, true);
}

// Fills absent lists of text from their default, split at ","; lists that
// decoding made present (even empty) stay.
base::Status FillNilSlices(const Table& t, void* record);
template <Record R>
base::Status FillNilSlices(R& r) {
  return FillNilSlices(R::FieldTable(), &r);
}

// Stops the program with a message: a programming error in a table.
[[noreturn]] void Fatal(const std::string& msg);

// ---- TypeOf: the operations of each supported C++ type. ----

namespace detail {

template <typename T>
concept HasParseDefault = requires(T& t, std::string_view s) {
  { t.ParseDefault(s) } -> std::same_as<base::Status>;
};
template <typename T>
concept HasTextForm = requires(const T& t, T& m, std::string_view s) {
  { TextForm<T>::ToText(t) } -> std::convertible_to<std::string>;
  { TextForm<T>::FromText(m, s) } -> std::same_as<base::Status>;
};
template <typename T>
concept HasTextMembers = requires(const T& t, T& m, std::string_view s) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<base::Status>;
};

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<List<T>> : std::true_type {
  using Elem = T;
};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<Map<K, V>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <typename T>
struct IsPtr : std::false_type {};
template <typename T>
struct IsPtr<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
};

template <typename T>
bool IsZeroValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsList<T>::value || IsMap<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsPtr<T>::value) {
    return v == nullptr;
  } else if constexpr (std::equality_comparable<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <typename T>
void Assign(void* d, const void* s) {
  if constexpr (IsPtr<T>::value) {
    auto& dst = *static_cast<T*>(d);
    const auto& src = *static_cast<const T*>(s);
    using E = typename IsPtr<T>::Elem;
    if (!src) {
      dst = nullptr;
      return;
    }
    auto copy = std::make_unique<E>();
    TypeOf<E>().assign(copy.get(), src.get());
    dst = std::move(copy);
  } else {
    *static_cast<T*>(d) = *static_cast<const T*>(s);
  }
}

template <typename T>
TypeOps MakeOps() {
  TypeOps o{};
  o.name = typeid(T).name();
  o.assign = &Assign<T>;
  o.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
  o.is_zero = [](const void* p) { return IsZeroValue(*static_cast<const T*>(p)); };
  if constexpr (HasParseDefault<T>) {
    o.parse_default = [](void* p, std::string_view s) { return static_cast<T*>(p)->ParseDefault(s); };
  }
  if constexpr (HasTextForm<T>) {
    o.to_text = [](const void* p) { return std::string(TextForm<T>::ToText(*static_cast<const T*>(p))); };
    o.from_text = [](void* p, std::string_view s) { return TextForm<T>::FromText(*static_cast<T*>(p), s); };
  } else if constexpr (HasTextMembers<T>) {
    o.to_text = [](const void* p) { return std::string(static_cast<const T*>(p)->MarshalText()); };
    o.from_text = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
  }

  if constexpr (std::is_same_v<T, std::string>) {
    o.kind = Kind::String;
    o.set_string = [](void* p, std::string_view s) { static_cast<std::string*>(p)->assign(s); };
    o.get_string = [](const void* p) -> const std::string& { return *static_cast<const std::string*>(p); };
  } else if constexpr (std::is_same_v<T, bool>) {
    o.kind = Kind::Bool;
    o.set_bool = [](void* p, bool b) { *static_cast<bool*>(p) = b; };
    o.get_bool = [](const void* p) { return *static_cast<const bool*>(p); };
  } else if constexpr (std::is_enum_v<T> || (std::is_integral_v<T> && std::is_signed_v<T>)) {
    o.kind = Kind::Int;
    o.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    o.get_int = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_integral_v<T>) {
    o.kind = Kind::Uint;
    o.set_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    o.get_uint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
  } else if constexpr (std::is_floating_point_v<T>) {
    o.kind = Kind::Float;
    o.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
    o.get_float = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
  } else if constexpr (IsList<T>::value) {
    using E = typename IsList<T>::Elem;
    o.kind = Kind::List;
    o.elem = &TypeOf<E>();
    o.is_nil = [](const void* p) { return static_cast<const T*>(p)->IsNil(); };
    o.make_empty = [](void* p) { static_cast<T*>(p)->SetPresent(); };
    o.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    o.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    o.reserve = [](void* p, size_t n) { static_cast<T*>(p)->reserve(n); };
    o.append = [](void* p) -> void* {
      auto* l = static_cast<T*>(p);
      l->emplace_back();
      return &l->back();
    };
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    o.kind = Kind::Map;
    o.key = &TypeOf<K>();
    o.elem = &TypeOf<typename IsMap<T>::Value>();
    o.is_nil = [](const void* p) { return static_cast<const T*>(p)->IsNil(); };
    o.make_empty = [](void* p) { static_cast<T*>(p)->SetPresent(); };
    o.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    o.for_each = [](void* p, const std::function<void(const void*, void*)>& fn) {
      for (auto& [k, v] : *static_cast<T*>(p)) fn(&k, &v);
    };
    o.slot = [](void* p, const void* k) -> void* { return &(*static_cast<T*>(p))[*static_cast<const K*>(k)]; };
  } else if constexpr (IsPtr<T>::value) {
    using E = typename IsPtr<T>::Elem;
    o.kind = Kind::Pointer;
    o.elem = &TypeOf<E>();
    o.is_nil = [](const void* p) { return *static_cast<const T*>(p) == nullptr; };
    o.make_empty = [](void* p) { *static_cast<T*>(p) = std::make_unique<E>(); };
    o.deref = [](void* p) -> void* { return static_cast<T*>(p)->get(); };
  } else if constexpr (Record<T>) {
    o.kind = Kind::Record;
    o.record = &T::FieldTable;
  } else {
    o.kind = Kind::Other;
  }
  return o;
}

}  // namespace detail

template <typename T>
const TypeOps& TypeOf() {
  static const TypeOps ops = detail::MakeOps<T>();
  return ops;
}

}  // namespace talvorine::util
