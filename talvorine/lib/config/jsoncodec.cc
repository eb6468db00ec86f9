/*
 * Converts any record to and from JSON by walking its field table, so no record needs code of its
 * own. EncodeRecord and EncodeValue call each other down through nested records, lists, maps and
 * pointers, writing to one JsonWriter. Decoding first parses the whole text, then DecodeRecord and
 * DecodeValue descend the same way, writing straight into the caller's record. The first failure
 * ends decoding and travels up as a Status, and what was written before it stays, so a caller that
 * needs all or nothing should decode into a copy.
 */
#include "talvorine/lib/config/jsoncodec.h"

#include <fmt/format.h>

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "lib/base/json.h"

namespace talvorine::config {

namespace {

using nlohmann::json;
using util::Field;
using util::Kind;
using util::Table;
using util::TypeOps;

void EncodeRecord(base::JsonWriter& w, const Table& t, const void* rec);

void EncodeValue(base::JsonWriter& w, const TypeOps& t, const void* v) {
  // The text form is tried before the kind, so an enumeration is written as "ldap" and not as its
  // number.
  if (t.to_text != nullptr) {
    w.String(t.to_text(v));
    return;
  }
  switch (t.kind) {
    case Kind::String: w.String(t.get_string(v)); return;
    case Kind::Int: w.Int(t.get_int(v)); return;
    case Kind::Uint: w.Uint(t.get_uint(v)); return;
    case Kind::Float: w.Double(t.get_float(v)); return;
    case Kind::Bool: w.Bool(t.get_bool(v)); return;
    case Kind::Record: EncodeRecord(w, t.record(), v); return;
    case Kind::List: {
      // A nil list and an empty one are kept apart: null against [].
      if (t.is_nil(v)) {
        w.Null();
        return;
      }
      // The list accessors take a non-const pointer; the elements are only read here.
      void* l = const_cast<void*>(v);
      w.BeginArray();
      for (size_t i = 0, n = t.size(l); i < n; i++) EncodeValue(w, *t.elem, t.at(l, i));
      w.EndArray();
      return;
    }
    case Kind::Map: {
      if (t.is_nil(v)) {
        w.Null();
        return;
      }
      w.BeginObject();
      t.for_each(const_cast<void*>(v), [&](const void* key, void* val) {
        // Object keys must be strings in JSON, so a key type is written by its text form or,
        // without one, as a string.
        w.Key(t.key->to_text != nullptr ? t.key->to_text(key) : t.key->get_string(key));
        EncodeValue(w, *t.elem, val);
      });
      w.EndObject();
      return;
    }
    case Kind::Pointer: {
      void* target = t.deref(const_cast<void*>(v));
      if (target == nullptr) {
        w.Null();
      } else {
        EncodeValue(w, *t.elem, target);
      }
      return;
    }
    case Kind::Other: break;
  }
  // Encoding has no Status to return, so a type without a JSON form goes to Fatal; decoding
  // reports the same case as a type error.
  util::Fatal(fmt::format("json: no form for type {}", t.name));
}

void EncodeRecord(base::JsonWriter& w, const Table& t, const void* rec) {
  w.BeginObject();
  for (const Field& f : t.Fields()) {
    if (f.json.empty()) continue;
    const void* v = f.Ptr(rec);
    // Applies to fields marked for it; the others are written even when zero, so a reader sees
    // their keys.
    if (f.json_omit_empty && f.type->is_zero(v)) continue;
    w.Key(f.json);
    EncodeValue(w, *f.type, v);
  }
  w.EndObject();
}

std::string_view KindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

// Where a value goes, for messages: the record's field.
struct Where {
  // Both stay null for the top-level value, which Text then calls "value". List elements, map
  // entries and pointer targets are given the enclosing field's Where, so a message names the
  // field but not the index or key.
  const Table* table = nullptr;
  const Field* field = nullptr;
  std::string Text() const {
    if (table == nullptr) return "value";
    return fmt::format("field {}.{}", table->Name(), field->json);
  }
};

std::string TypeName(const TypeOps& t) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the text is copied into out before free.
  // If demangling fails the raw name is used, and free accepts the null pointer.
  char* d = abi::__cxa_demangle(std::string(t.name).c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : std::string(t.name);
  std::free(d);
  return out;
}

base::Error TypeError(const json& j, const Where& where, std::string_view type) {
  std::string what(KindOf(j));
  // A number is quoted in the message, other values by kind only. The number 5 for useTLS gives
  // "json: cannot unmarshal number 5 into field GUIConfiguration.useTLS of type bool".
  if (j.is_number()) what += " " + j.dump();
  return base::Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, where.Text(), type));
}

// The value of a key: an exact match, else the first that differs only in
// letter case.
const json* FindKey(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // nlohmann's default object is sorted by key, so "first" means byte order, not the order in the
  // text: "THEME" is found before "Theme".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Equal lengths make key[i] below valid for each index of k.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++) {
      // The casts matter for bytes above 127: tolower is undefined for a negative char value.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

base::Status DecodeRecord(const json& j, const Table& t, void* rec, const Where& where);

base::Status DecodeValue(const json& j, const TypeOps& t, void* v, const Where& field) {
  // Handled before text forms and kinds, so null is never a type error, whatever the field's type.
  // A null inside a list still adds an element, which stays as append made it.
  if (j.is_null()) {
    if (t.kind == Kind::List || t.kind == Kind::Map) {
      t.reset(v);
    }
    return base::Ok();
  }
  if (t.from_text != nullptr) {
    if (!j.is_string()) return base::Fail(TypeError(j, field, TypeName(t)));
    return t.from_text(v, j.get_ref<const std::string&>());
  }
  switch (t.kind) {
    case Kind::String:
      if (!j.is_string()) return base::Fail(TypeError(j, field, "string"));
      t.set_string(v, j.get_ref<const std::string&>());
      return base::Ok();
    case Kind::Bool:
      if (!j.is_boolean()) return base::Fail(TypeError(j, field, "bool"));
      t.set_bool(v, j.get<bool>());
      return base::Ok();
    case Kind::Int:
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 (2^63) arrives
      // here and would turn negative in the int64_t conversion below.
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail(TypeError(j, field, "int64"));
      }
      // True for signed and unsigned integers alike, but not for floats, so 1.0 is refused.
      if (!j.is_number_integer()) return base::Fail(TypeError(j, field, "int64"));
      t.set_int(v, j.get<int64_t>());
      return base::Ok();
    case Kind::Uint:
      // Refuses -1, which the parser stores as signed, and also 1.0.
      if (!j.is_number_unsigned()) return base::Fail(TypeError(j, field, "uint64"));
      t.set_uint(v, j.get<uint64_t>());
      return base::Ok();
    case Kind::Float:
      if (!j.is_number()) return base::Fail(TypeError(j, field, "float64"));
      t.set_float(v, j.get<double>());
      return base::Ok();
    case Kind::Record: return DecodeRecord(j, t.record(), v, field);
    case Kind::List: {
      if (!j.is_array()) return base::Fail(TypeError(j, field, "array"));
      t.reset(v);
      // Makes the list present even when the array has no elements, so [] reads back as [] and not
      // as null.
      t.make_empty(v);
      for (const json& e : j) {
        // The pointer from append is used at once and not kept, as a later append may move the
        // elements.
        if (auto st = DecodeValue(e, *t.elem, t.append(v), field); !st) return st;
      }
      return base::Ok();
    }
    case Kind::Map: {
      if (!j.is_object()) return base::Fail(TypeError(j, field, "map"));
      // Unlike a list, a map is not reset first.
      t.make_empty(v);
      for (auto it = j.begin(); it != j.end(); ++it) {
        std::string key = it.key();
        if (auto st = DecodeValue(*it, *t.elem, t.slot(v, &key), field); !st) return st;
      }
      return base::Ok();
    }
    case Kind::Pointer: {
      // Creates a target only if there is none; an existing one is decoded over, so its fields
      // missing from the JSON can keep their values.
      if (t.deref(v) == nullptr) t.make_empty(v);
      return DecodeValue(j, *t.elem, t.deref(v), field);
    }
    case Kind::Other: break;
  }
  return base::Fail(TypeError(j, field, TypeName(t)));
}

base::Status DecodeRecord(const json& j, const Table& t, void* rec, const Where& where) {
  if (!j.is_object()) return base::Fail(TypeError(j, where, t.Name()));
  // For these tables a key missing from the JSON means the default, not the record's earlier
  // value. All fields are reset, including those without a JSON key, and this must come before the
  // loop below or it would wipe what was read.
  if (t.DecodesFromDefaults()) {
    for (const Field& f : t.Fields()) f.type->reset(f.Ptr(rec));
    util::SetDefaults(t, rec);
  }
  // Driven by the table and not by the JSON keys: unknown keys are never looked at, and with
  // several bad values the first in field order is reported.
  for (const Field& f : t.Fields()) {
    if (f.json.empty()) continue;
    const json* v = FindKey(j, f.json);
    if (v == nullptr) continue;
    if (auto st = DecodeValue(*v, *f.type, f.Ptr(rec), Where{&t, &f}); !st) return st;
  }
  return base::Ok();
}

}  // namespace

std::string EncodeJSON(const Table& t, const void* record) {
  base::JsonWriter w;
  EncodeRecord(w, t, record);
  return w.Take();
}

base::Status DecodeJSON(std::string_view data, const Table& t, void* record) {
  json j;
  try {
    j = json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    // The parser throws on bad syntax; the exception stops here and becomes a Status like the
    // other failures.
    return base::Fail(e.what());
  }
  // A bare null leaves the record untouched, even for a table that otherwise starts from defaults.
  if (j.is_null()) return base::Ok();
  // With no enclosing field, an array given for the GUI record fails as "json: cannot unmarshal
  // array into value of type GUIConfiguration".
  return DecodeRecord(j, t, record, Where{});
}

}  // namespace talvorine::config
