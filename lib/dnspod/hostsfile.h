// The system hosts file read as a table of address -> names, the start of
// the resolver's overrides.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::dnspod {

inline constexpr std::string_view kDefaultHostsFile = "/etc/hosts";

// The path read by ReadHostsFile ("/etc/hosts" until set).
std::string HostsFilePath();
void SetHostsFilePath(std::string_view path);

// The whole hosts file.
base::Result<std::string> ReadHostsFile();

// Address -> names, in file order (names of a second line for the same
// address are appended). Lines are split at blanks and tabs; an empty line
// and one starting with ";" or "#" are skipped, as is a line without a
// name; everything after the address counts as a name. The error of a
// failed read comes back unchanged.
using HostsMap = std::map<std::string, std::vector<std::string>>;
base::Result<HostsMap> ParseHosts(const base::Result<std::string>& data);

// Name -> address as overrides: each name maps to the first address that
// lists it, in file order.
std::map<std::string, std::string> HostsOverrides(std::string_view data);

}  // namespace quillora::dnspod
