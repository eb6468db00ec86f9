// Release versions: how two version texts compare.
#pragma once

#include <string_view>

namespace talvorine::upgrade {

enum Relation : int {
  MajorOlder = -2,  // a is older by its first number
  Older = -1,
  Equal = 0,
  Newer = 1,
  MajorNewer = 2,
};

// a against b: a leading "v" and build metadata ("+...") do not count; the
// release numbers decide first (a difference in the first one is major,
// except 0 against 1), then a version without a pre-release part is newer
// than one with it, then the pre-release pieces (numbers by value and
// before texts; texts by bytes); fewer numbers or pieces is older.
Relation CompareVersions(std::string_view a, std::string_view b);

}  // namespace talvorine::upgrade
