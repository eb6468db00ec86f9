// The compact text form of records (String): "name: value" items separated
// by blanks, nested records and map entries as "name { ... }". Strings are
// quoted with C escapes, so the text also reads back as protobuf text input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::sdkbase::protowire {

class TextWriter {
 public:
  void Int(std::string_view name, int64_t v);
  void Uint(std::string_view name, uint64_t v);
  void Bool(std::string_view name, bool v);
  void Double(std::string_view name, double v);
  void Bytes(std::string_view name, std::string_view v);
  // An enum value by its name, or its number when it has none (name empty).
  void Enum(std::string_view name, int32_t v, std::string_view value_name);
  void Begin(std::string_view name);
  void End();

  std::string Take() { return std::move(out_); }

 private:
  void Sep(std::string_view name);
  std::string out_;
};

// s quoted with C escapes (octal for bytes outside printable ASCII).
std::string QuoteText(std::string_view s);

}  // namespace quillora::sdkbase::protowire
