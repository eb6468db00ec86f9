// The JSON the product writes: keys in the order the writer is given them,
// fields left out when empty where a record says so, map keys in ascending
// byte order (the caller iterates a sorted map), <, > and & written as
// \u003c, \u003e and \u0026, times as RFC 3339 texts. Reading JSON uses
// nlohmann/json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"

namespace quillora::base {

// Appends s as a JSON string (with quotes). Invalid UTF-8 becomes U+FFFD;
// U+2028 and U+2029 are escaped too.
void AppendJsonString(std::string& out, std::string_view s);
// A float64 as the product writes it in JSON: shortest round-trip digits,
// exponent form below 1e-6 and from 1e21 on ("1e-07", "1e+21"); NaN and
// the infinities, which JSON cannot hold, as null.
std::string JsonFloat(double v);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // A value that is JSON text already.
  JsonWriter& Raw(std::string_view json);
  // An RFC 3339 text with nanoseconds and the zone offset of `offset`.
  JsonWriter& Time(TimePoint t, std::chrono::seconds offset = std::chrono::seconds(0));

  // Key and value in one step; the *Omit forms write nothing when the value
  // is empty or zero ("omitempty").
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, uint32_t v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, uint64_t v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, double v) { return Key(k).Double(v); }
  JsonWriter& FieldOmit(std::string_view k, std::string_view v) { return v.empty() ? *this : Field(k, v); }
  JsonWriter& FieldOmit(std::string_view k, const char* v) { return FieldOmit(k, std::string_view(v)); }
  JsonWriter& FieldOmit(std::string_view k, bool v) { return v ? Field(k, v) : *this; }
  JsonWriter& FieldOmit(std::string_view k, int64_t v) { return v ? Key(k).Int(v) : *this; }
  JsonWriter& FieldOmit(std::string_view k, uint64_t v) { return v ? Key(k).Uint(v) : *this; }
  JsonWriter& FieldOmit(std::string_view k, double v) { return v != 0 ? Key(k).Double(v) : *this; }

  const std::string& str() const { return out_; }
  // The text, with the line feed that ends a reply body.
  std::string Body() const { return out_ + "\n"; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction left
// out, "Z" for a zero offset.
std::string FormatRFC3339Nano(TimePoint t, std::chrono::seconds offset = std::chrono::seconds(0));
// The same without the fraction.
std::string FormatRFC3339(TimePoint t, std::chrono::seconds offset = std::chrono::seconds(0));
// The local zone's offset at t.
std::chrono::seconds LocalOffset(TimePoint t);

}  // namespace quillora::base
