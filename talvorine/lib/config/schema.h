// The configuration's schema files (package "config", with the filesystem
// enumerations of package "fs") as protoc compiled them at build time: each
// file's descriptor, and what the protobuf form reads from them (message and
// field names for the text form, enumeration value names, descriptor
// indexes). The records themselves are defined once, by their field tables;
// the schema files describe the same fields for other tools.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvorine::config::detail {

// One schema file as the build compiled it: its path under the engine's
// source root ("lib/config/config.proto") and protoc's descriptor set of it.
struct SchemaSource {
  std::string_view path;
  std::string_view descriptor_set;
};
// Every schema file, dependencies first (generated at build time).
const std::vector<SchemaSource>& SchemaSources();

struct SchemaField {
  int32_t number = 0;
  std::string name;       // "ignored_devices"
  int32_t type = 0;       // the descriptor's field type (9 string, 11 message, 14 enum, ...)
  bool repeated = false;
  std::string type_name;  // ".config.Size", ".fs.FilesystemType"; empty for scalars
};

struct SchemaMessage {
  std::string full_name;  // "config.Configuration"
  std::string file;
  int index = 0;  // among the file's top-level messages
  std::vector<SchemaField> fields;
  std::vector<std::string> map_entries;  // full names of its map entry types
  const SchemaField* Field(int32_t number) const;
};

struct SchemaEnum {
  std::string full_name;  // "config.FolderType"
  std::string file;
  std::map<int32_t, std::string> names;
};

struct SchemaFile {
  std::string path;
  std::string descriptor;     // the serialized file descriptor
  std::string descriptor_gz;  // the same, gzip-compressed, as the registry keeps it
  std::vector<std::string> messages;  // top-level messages, in file order
  std::vector<std::string> enums;     // top-level enumerations, in file order
};

struct Schema {
  std::vector<SchemaFile> files;  // in SchemaSources order
  std::map<std::string, SchemaMessage, std::less<>> messages;
  std::map<std::string, SchemaEnum, std::less<>> enums;

  const SchemaMessage* Message(std::string_view full_name) const;
  const SchemaEnum* Enum(std::string_view full_name) const;
  const SchemaFile* File(std::string_view path) const;
};

// Parsed once from SchemaSources.
const Schema& GetSchema();

}  // namespace talvorine::config::detail
