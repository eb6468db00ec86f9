// The two version files of the server package: the download server's
// descriptor "version.json" ({"ver_<arch>": version, "hash_<arch>":
// SHA-256 of "<arch>.zip" in hex}) and the installed server's "ver.json"
// ({"ver": version}), which the manager compares with the least version it
// takes.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::samba {

struct PackageDescriptor {
  std::string version;
  std::string hash;
};

// Decodes "version.json" for arch; a text that is not such an object, or
// lacks either text field, fails ("version.json: ...").
base::Result<PackageDescriptor> ParsePackageDescriptor(std::string_view text, std::string_view arch);

// Ok when "ver.json" names a version of at least min_version; else why
// not ("need upgrade" when it is older).
base::Status CheckInstalledVersion(std::string_view ver_json, std::string_view min_version);

}  // namespace quillora::samba
