// Ordered reads of the keys that name the entries directly inside one
// directory, for key spaces whose keys are a fixed prefix followed by a
// slash-separated name. Entries deeper down are stepped over a subtree at
// a time, so a directory costs one range read plus one for each child
// directory that has keys below it, however large the subtrees are.
#pragma once

#include <functional>
#include <string_view>

#include "talvorine/lib/db/backend/backend.h"

namespace talvorine::db {

namespace base = quillora::base;

// Calls fn(name, value) in key order for every key prefix+name whose name
// lies directly inside dir ("" or "." for the top); fn returns false to
// stop. name is the whole name after the prefix.
base::Status WithDirKeys(backend::Reader& r, std::string_view prefix, std::string_view dir,
                         const std::function<bool(std::string_view name, std::string_view value)>& fn);

}  // namespace talvorine::db
