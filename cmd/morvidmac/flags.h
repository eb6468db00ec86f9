// The shell's command line and the settings it starts with.
#pragma once

#include <string>
#include <vector>

#include "cmd/morvidmac/config.h"
#include "lib/base/error.h"

namespace quillora::cmd::morvidmac {

// Settings: the cloud's main API and the local listen address by default.
inline constexpr const char* kDefaultServer = "https://api.quillora.invalid";
inline constexpr const char* kDefaultLocal = "127.0.0.1:8896";

struct Flags {
  std::string server = kDefaultServer;
  std::string local = kDefaultLocal;
  // Started by the login item: wait for the network, no window.
  bool aboot = false;
};

// Parses "-name value", "-name=value" and "--name" forms of -server,
// -local and -aboot (a bare -aboot, or -aboot=true|false). Anything else,
// or a value missing, is an error.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args);
inline constexpr const char* kUsage = "usage: Quillora [-server URL] [-local HOST:PORT] [-aboot]";

// The configuration file's addresses replace a flag only while it holds its
// default.
Flags ApplyConfig(Flags f, const Config& c);

}  // namespace quillora::cmd::morvidmac
