// How a folder keeps old versions of replaced and deleted files: the
// versioner, its parameters, the cleanup interval and where versions go.
// In the file the parameters are "param" elements sorted by key; each
// decoding (file or JSON) starts from the record's defaults.
#pragma once

#include <cstdint>
#include <string>

#include "talvorine/lib/config/textforms.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

struct VersioningConfiguration {
  // "", "simple", "staggered", "trashcan" or "external".
  std::string Type;
  util::Map<std::string, std::string> Params;
  // 0 turns the periodic cleanup off.
  int64_t CleanupIntervalS = 0;
  // Empty: the versioner's own default place.
  std::string FSPath;
  fs::FilesystemType FSType = fs::FilesystemTypeBasic;

  // A copy with a parameter map of its own (an empty one when this record
  // has none).
  VersioningConfiguration Copy() const;

  bool operator==(const VersioningConfiguration&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config
