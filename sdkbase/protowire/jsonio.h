// JSON reading and writing helpers of the generated records (used by the
// generated .cc files only; headers stay free of the JSON library).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace quillora::sdkbase::protowire {

// Map entries in ascending byte order of their keys.
template <typename Map>
std::vector<const typename Map::value_type*> SortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return v;
}

// Bytes fields travel as standard base64 text.
void WriteJsonBytes(base::JsonWriter& w, std::string_view key, std::string_view v);

// Readers of one JSON value into a member. A JSON null leaves the member as
// it is; a value of the wrong kind is an error naming the field.
base::Status JsonReadString(const nlohmann::json& j, std::string& out, std::string_view field);
base::Status JsonReadBytes(const nlohmann::json& j, std::string& out, std::string_view field);
base::Status JsonReadBool(const nlohmann::json& j, bool& out, std::string_view field);
base::Status JsonReadInt(const nlohmann::json& j, int64_t min, int64_t max, int64_t& out,
                         std::string_view field);
base::Status JsonReadUint(const nlohmann::json& j, uint64_t max, uint64_t& out, std::string_view field);
base::Status JsonReadDouble(const nlohmann::json& j, double& out, std::string_view field);
base::Error JsonTypeError(const nlohmann::json& j, std::string_view field, std::string_view want);

template <typename T>
base::Status JsonReadSigned(const nlohmann::json& j, T& out, std::string_view field) {
  int64_t v;
  if (auto st = JsonReadInt(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, field); !st)
    return st;
  if (!j.is_null()) out = static_cast<T>(v);
  return {};
}

template <typename T>
base::Status JsonReadUnsigned(const nlohmann::json& j, T& out, std::string_view field) {
  uint64_t v;
  if (auto st = JsonReadUint(j, std::numeric_limits<T>::max(), v, field); !st) return st;
  if (!j.is_null()) out = static_cast<T>(v);
  return {};
}

// Object keys match field names exactly, else without regard to ASCII case.
bool JsonKeyMatches(std::string_view key, std::string_view field);

}  // namespace quillora::sdkbase::protowire
