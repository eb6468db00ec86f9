/*
 * Converts single JSON values for the generated records. Each reader first lets null pass, then
 * checks the kind of the value and only then assigns, so a failed read leaves the target as it
 * was. Kind and range errors share one message format built by JsonTypeError.
 */
#include "sdkbase/protowire/jsonio.h"

#include <fmt/format.h>

#include "lib/base/base64.h"

namespace quillora::sdkbase::protowire {

void WriteJsonBytes(base::JsonWriter& w, std::string_view key, std::string_view v) {
  // Empty bytes write neither key nor value, in line with zero members being left out.
  if (!v.empty()) w.Key(key).String(base::Base64Std(v));
}

// Gives the JSON word for the error text. The library keeps three number kinds, which all become
// "number".
static std::string_view KindOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

base::Error JsonTypeError(const nlohmann::json& j, std::string_view field, std::string_view want) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(j), field, want));
}

base::Status JsonReadString(const nlohmann::json& j, std::string& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_string()) return base::Fail(JsonTypeError(j, field, "string"));
  out = j.get_ref<const std::string&>();
  return {};
}

base::Status JsonReadBytes(const nlohmann::json& j, std::string& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_string()) return base::Fail(JsonTypeError(j, field, "bytes"));
  // Decodes into a temporary first, so bad base64 returns its own error and out keeps its old
  // bytes.
  auto r = base::DecodeBase64Std(j.get_ref<const std::string&>());
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return {};
}

base::Status JsonReadBool(const nlohmann::json& j, bool& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return base::Fail(JsonTypeError(j, field, "bool"));
  out = j.get<bool>();
  return {};
}

base::Status JsonReadInt(const nlohmann::json& j, int64_t min, int64_t max, int64_t& out,
                         std::string_view field) {
  // Nothing is stored for null, so a caller that passes an unset variable must test for null
  // before using it.
  if (j.is_null()) return {};
  // The library counts unsigned numbers as integers too, and parsed non-negative numbers are
  // unsigned. This branch therefore takes the signed ones, such as -5, and checks both bounds.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    int64_t v = j.get<int64_t>();
    if (v >= min && v <= max) {
      out = v;
      return {};
    }
  } else if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    // Compared as unsigned, so a value above the int64 range can't wrap to a negative one. With a
    // 32-bit max of 2147483647, 3000000000 falls through to the error. The cast needs max to be
    // non-negative.
    if (v <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(v);
      return {};
    }
  }
  // Out-of-range integers end here, and so do floats, even 1.0.
  return base::Fail(JsonTypeError(j, field, "integer"));
}

base::Status JsonReadUint(const nlohmann::json& j, uint64_t max, uint64_t& out, std::string_view field) {
  if (j.is_null()) return {};
  // A signed value is accepted when it is not negative; -1 is refused before the conversion could
  // wrap it.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    uint64_t v = j.get<uint64_t>();
    if (v <= max) {
      out = v;
      return {};
    }
  }
  return base::Fail(JsonTypeError(j, field, "unsigned integer"));
}

base::Status JsonReadDouble(const nlohmann::json& j, double& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_number()) return base::Fail(JsonTypeError(j, field, "number"));
  out = j.get<double>();
  return {};
}

// Folds only A to Z, so "DeviceID" matches "deviceId" while bytes outside ASCII must be equal.
bool JsonKeyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = field[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace quillora::sdkbase::protowire
