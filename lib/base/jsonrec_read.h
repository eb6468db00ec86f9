// Reading JSON records by their field tables (see jsonrec.h). Keys match
// exactly, else without regard to case; unknown keys are ignored; null
// leaves a field as it is; a value of the wrong kind is an error.
#pragma once

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/jsonrec.h"

namespace quillora::base {

namespace jsonrec_detail {
// Reads an integral JSON number (or a float holding a whole number) into T when
// T can hold it exactly.
template <typename T>
bool IntegerFromJson(const nlohmann::json& j, T& out) {
  using L = std::numeric_limits<T>;
  // Unsigned must be tested first, because is_number_integer is also true for unsigned numbers and
  // reading a large one as int64_t would change its value.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(L::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // A signed number can be negative, so it is checked against zero before the cast to uint64_t,
    // which would turn -1 into a huge value.
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(L::max())) return false;
    } else {
      if (v < static_cast<int64_t>(L::min()) || v > static_cast<int64_t>(L::max())) return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_float()) {
    // For int32_t the upper bound is 2^31: 2147483647.0 passes and 2147483648.0 does not. For
    // 64-bit types the maximum itself would round up as a double, hence the power of two with a
    // strict comparison.
    double d = j.get<double>();
    // [min, 2^digits) is exactly representable at both ends; NaN fails both tests.
    if (!(d >= static_cast<double>(L::min()) && d < std::ldexp(1.0, L::digits))) return false;
    // Fractions are refused, not rounded: 1.5 fails while 2.0 is read as 2.
    if (std::trunc(d) != d) return false;
    out = static_cast<T>(d);
    return true;
  }
  return false;
}
}  // namespace jsonrec_detail

// Declared ahead because ReadJsonFields and ReadJsonValue call each other for nested records. The
// where text is the field's key and serves only error messages.
template <typename T>
Status ReadJsonValue(const nlohmann::json& j, T& out, std::string_view where);

namespace jsonrec_detail {

// For {"id":"7"} and an integer field the text ends "cannot unmarshal string into value of type
// integer (field id)". An empty where drops the part in brackets.
inline Error TypeError(std::string_view want, const nlohmann::json& j, std::string_view where) {
  return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into value of type " + std::string(want) +
               (where.empty() ? "" : " (field " + std::string(where) + ")"));
}

// An exact match wins over any other spelling. Failing that, the first match in the object's key
// order is taken, so "ID" comes before "Id" for the key "id". The pointer refers into obj and
// lives no longer than it; null means the key is absent.
inline const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // Equal lengths also keep key[n] in range in the loop below.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; n++) {
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (same) return &*i;
  }
  return nullptr;
}

}  // namespace jsonrec_detail

template <JsonRecord T>
Status ReadJsonFields(const nlohmann::json& j, T& rec) {
  if (!j.is_object()) return Fail(jsonrec_detail::TypeError("object", j, ""));
  Status st = Ok();
  // Visits the fields in table order and stops reading at the first failure. Fields read before it
  // keep their new values, so after an error rec may be partly filled.
  std::apply(
      [&](const auto&... f) {
        ((st ? [&] {
           const nlohmann::json* v = jsonrec_detail::FindKey(j, f.key);
           if (v != nullptr && !v->is_null()) st = ReadJsonValue(*v, rec.*(f.member), f.key);
         }()
             : void()),
         ...);
      },
      T::JsonFields());
  return st;
}

template <typename T>
Status ReadJsonValue(const nlohmann::json& j, T& out, std::string_view where) {
  using namespace jsonrec_detail;
  // This also holds at the top level: the text null gives FromJson a default record, not an error.
  if (j.is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(TypeError("string", j, where));
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(TypeError("bool", j, where));
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      // IntegerFromJson would refuse a negative number too; testing here makes the message say
      // "unsigned".
      if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() < 0) return Fail(TypeError("unsigned", j, where));
    }
    // A value the field cannot hold is refused, never wrapped or cast out of range.
    if (!IntegerFromJson(j, out)) return Fail(TypeError("integer", j, where));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(TypeError("number", j, where));
    out = j.get<T>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Fail(TypeError("array", j, where));
    // A list replaces what the field held. Each element starts out default-built, so a null
    // element stays that way: [1,null] gives 1 and 0.
    out.clear();
    for (const auto& e : j) {
      out.emplace_back();
      if (auto s = ReadJsonValue(e, out.back(), where); !s) return s;
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return Fail(TypeError("object", j, where));
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Unlike a list, a table is not cleared: entries are merged into those already in out, and
      // an existing key is read over its old value.
      if (auto s = ReadJsonValue(it.value(), out[it.key()], where); !s) return s;
    }
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    return ReadJsonValue(j, *out, where);
  } else if constexpr (IsShared<T>::value) {
    // A fresh object is made, so other holders of the old pointer see no change. Null returned
    // earlier and leaves the pointer alone.
    out = std::make_shared<typename T::element_type>();
    return ReadJsonValue(j, *out, where);
  } else if constexpr (requires(T& t) { t.ReadJson(j); }) {
    // A type's own ReadJson is preferred to its field table when it has both.
    return out.ReadJson(j);
  } else if constexpr (JsonRecord<T>) {
    return ReadJsonFields(j, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  return Ok();
}

template <typename T>
Result<T> FromJson(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which must be tested
  // before use.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid character in JSON input");
  T out{};
  if (auto s = ReadJsonValue(j, out, ""); !s) return Fail(s.error());
  return out;
}

}  // namespace quillora::base
