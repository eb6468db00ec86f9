// JSON records by field table: a record lists its fields once, and one writer
// and one reader serve every record.
//
//   struct User {
//     int64_t UID = 0;
//     std::string NickName;
//     static constexpr auto JsonFields() {
//       return std::tuple(JsonField("uid", &User::UID, kOmitEmpty), JsonField("nickName", &User::NickName));
//     }
//   };
//   std::string text = ToJson(user);              // this header
//   Result<User> u = FromJson<User>(text);         // lib/base/jsonrec_read.h
//
// Member kinds: text, integers, bool, double, std::vector, std::map with text
// keys, nested records, std::optional and std::shared_ptr (absent: null), and
// any type with `void WriteJson(JsonWriter&) const` (generated schema records).
// An omit-empty field is left out when empty, zero, false or absent; a nested
// record held by value is always written. Other fields are always written;
// empty lists and tables as null, the way records built by appending are.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/base/json.h"

namespace quillora::base {

inline constexpr bool kOmitEmpty = true;

template <typename C, typename M>
struct JsonFieldDef {
  std::string_view key;
  M C::*member;
  bool omit;
};

template <typename C, typename M>
constexpr JsonFieldDef<C, M> JsonField(std::string_view key, M C::*member, bool omit = false) {
  return {key, member, omit};
}

template <typename T>
concept JsonRecord = requires { T::JsonFields(); };
template <typename T>
concept SelfWritingJson = requires(const T& v, JsonWriter& w) { v.WriteJson(w); };

namespace jsonrec_detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V, typename Cmp, typename A>
struct IsMap<std::map<std::string, V, Cmp, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
}  // namespace jsonrec_detail

template <typename T>
bool JsonIsEmpty(const T& v) {
  using namespace jsonrec_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsShared<T>::value) {
    return v == nullptr;
  } else {
    return false;  // records by value are never left out
  }
}

template <typename T>
void WriteJsonValue(JsonWriter& w, const T& v);

template <JsonRecord T>
void WriteJsonFields(JsonWriter& w, const T& rec) {
  std::apply(
      [&](const auto&... f) {
        ((f.omit && JsonIsEmpty(rec.*(f.member)) ? void() : (w.Key(f.key), WriteJsonValue(w, rec.*(f.member)))), ...);
      },
      T::JsonFields());
}

template <typename T>
void WriteJsonValue(JsonWriter& w, const T& v) {
  using namespace jsonrec_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) WriteJsonValue(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteJsonValue(w, e);
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (!v) {
      w.Null();
    } else {
      WriteJsonValue(w, *v);
    }
  } else if constexpr (SelfWritingJson<T>) {
    v.WriteJson(w);
  } else if constexpr (JsonRecord<T>) {
    w.BeginObject();
    WriteJsonFields(w, v);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// The record as one JSON object (no trailing line feed).
template <typename T>
std::string ToJson(const T& v) {
  JsonWriter w;
  WriteJsonValue(w, v);
  return w.Take();
}

}  // namespace quillora::base
