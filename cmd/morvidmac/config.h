// The shell's configuration file "config.yaml" in the data root: flat
// "key: value" lines. The session identifier and the storage
// pre-configuration are secrets: the file is written owner-only, and
// String() leaves them out.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::cmd::morvidmac {

inline constexpr const char* kConfigFile = "config.yaml";

struct Config {
  std::string serverAddr;
  std::string localAddr;
  std::string cacheDir;
  std::string webDir;
  std::string deviceId;
  std::string sessionId;
  // The storage pre-configuration, block-enciphered.
  std::string storageConfig;

  bool operator==(const Config&) const = default;
  // For the log: the plain fields, and only whether the secret ones are set.
  std::string String() const;
};

// Reads the file at path. A missing file is an empty configuration; a file
// that is not a YAML mapping of scalars is an error naming the path.
base::Result<Config> ReadConfig(const std::string& path);
// Parses YAML text (ReadConfig without the file).
base::Result<Config> ParseConfig(const std::string& text);
// Writes c to path atomically: a temporary file in the same folder, mode
// 0600, flushed to disk, then renamed over path. Empty fields are left out.
base::Status WriteConfig(const std::string& path, const Config& c);

}  // namespace quillora::cmd::morvidmac
