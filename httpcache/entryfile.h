// The files of cache entries: an entry opened for reading, and an entry
// being written (`WritableFile`), whose bytes go to a temporary file beside
// it named by a random UUID and ".syn" (owner-only, created exclusively)
// that Close installs over the entry and Discard removes.
#pragma once

#include <string>

#include "app/api/cache.h"
#include "lib/base/error.h"

namespace quillora::httpcache {

namespace api = app::api;

// The entry at path opened for reading.
base::Result<api::HttpFilePtr> OpenEntry(const std::string& path);

// A new writer for the entry at target (its folder must exist).
base::Result<api::WritableFilePtr> NewEntryWriter(const std::string& target);

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

}  // namespace quillora::httpcache
