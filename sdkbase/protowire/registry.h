// The process-wide registry of record types, enums and schema files. Each
// generated schema file has a Register function that adds its enums, then
// its messages in file order (each followed by its map entry names), then
// its gzip-compressed file descriptor. Nothing routes by these names; they
// serve diagnostics and generic code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdkbase/protowire/record.h"

namespace quillora::sdkbase::protowire {

class Registry {
 public:
  using Factory = std::unique_ptr<Record> (*)();

  struct Enum {
    std::map<int32_t, std::string> names;   // number to name
    std::map<std::string, int32_t> values;  // name to number
  };

  static Registry& Global();

  // Registering an enum name twice ends the program: two schemas disagree.
  void RegisterEnum(std::string name, Enum e);
  // factory is null for map entry types, which have no record of their own.
  void RegisterType(std::string name, Factory factory);
  void RegisterFile(std::string name, std::string_view descriptor_gz);

  // A new empty record of a registered type, or null.
  std::unique_ptr<Record> New(std::string_view type) const;
  bool HasType(std::string_view type) const;
  const Enum* FindEnum(std::string_view name) const;
  // The compressed descriptor of a registered file, empty when unknown.
  std::string_view FileDescriptor(std::string_view file) const;
  // Every registered name (enums, types, files) in registration order.
  const std::vector<std::string>& Names() const { return order_; }

 private:
  std::map<std::string, Factory, std::less<>> types_;
  std::map<std::string, Enum, std::less<>> enums_;
  std::map<std::string, std::string_view, std::less<>> files_;
  std::vector<std::string> order_;
};

}  // namespace quillora::sdkbase::protowire
