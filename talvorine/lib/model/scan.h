// Narrowing the paths of a scan: sorted, cleaned, without paths below
// another, and each widened to the topmost directory that the database does
// not know yet (so that a new directory gets its own record).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace talvorine::model {

// The paths to scan, empty meaning the whole folder. `exists` says whether
// the local device has a record of a name. A path that cannot be cleaned
// (one that climbs out of the folder) is dropped; when none is left, the
// whole folder is scanned.
std::vector<std::string> unifySubs(std::vector<std::string> dirs,
                                   const std::function<bool(const std::string&)>& exists);

}  // namespace talvorine::model
