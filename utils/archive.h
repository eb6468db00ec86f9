// Packing and extracting archives with the settings the application always
// uses: the compress and decompress jobs go through here.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quillora::utils {

// Packs sources into target; the kind comes from the target's name, which
// must have one of the packable extensions.
base::Status Archive(const std::vector<std::string>& sources, const std::string& target);

// Extracts source into destination with overwrite and the implicit
// top-level folder as asked, continuing past entries that fail; `charset`
// names the zip file-name charset ("utf8" for names as stored). The rar
// password comes from ARCHIVE_PASSWORD. When entries were skipped the
// result is an error that counts them and names the first: "3 entries not
// extracted: <first entry's error>".
base::Status unarchiveHasTopFolder(const std::string& source, const std::string& destination, const std::string& charset,
                                   bool implicitTopFolder, bool overwrite);

}  // namespace quillora::utils
