// The shell's configuration file "config.yaml" in the data root: flat
// "key: value" lines. The session identifier and the storage
// pre-configuration are secrets: the file is written owner-only, and
// String() leaves them out.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::cmd::morvidmac {

inline constexpr const char* kConfigFile = "config.yaml";
// The former configuration file, converted once.
inline constexpr const char* kLegacyConfigFile = "config.toml";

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

// Parses the former TOML form (the same keys, as strings or integers).
base::Result<Config> ParseLegacyConfig(const std::string& text);

// What LoadConfig did, for the log.
struct LoadNote {
  bool converted = false;    // config.toml became config.yaml and was removed
  std::string legacy_error;  // why a config.toml found was kept
};

// The configuration of the data root dir: "config.yaml" when it exists;
// else "config.toml" converted: written as "config.yaml", read back, and
// removed only when what was read back equals what was converted. A
// config.toml that does not parse, or whose conversion fails, is kept and
// the configuration is what could be read (empty for a broken one).
base::Result<Config> LoadConfig(const std::string& dir, LoadNote* note = nullptr);

}  // namespace quillora::cmd::morvidmac
