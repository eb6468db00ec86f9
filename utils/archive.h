// Packing and extracting archives with the settings the application always
// uses: the compress and decompress jobs go through here.
#pragma once

#include <string>
#include <vector>

#include "archiver/archiver.h"
#include "lib/base/error.h"

namespace quillora::utils {

// Packs sources into target; the kind comes from the target's name, which
// must have one of the packable extensions.
base::Status Archive(const std::vector<std::string>& sources, const std::string& target);
// The same from places the caller opened: every folder of the walk is
// opened from the one above it and the archive is made in its opened
// folder; no link is followed below them, whenever it appears.
base::Status ArchiveAt(const std::vector<archiver::Place>& sources, const archiver::Place& target);

// Extracts source into destination with overwrite and the implicit
// top-level folder as asked, continuing past entries that fail; `charset`
// names the zip file-name charset ("utf8" for names as stored). The rar
// password comes from ARCHIVE_PASSWORD. When entries were skipped the
// result is an error that counts them and names the first: "3 entries not
// extracted: <first entry's error>".
base::Status unarchiveHasTopFolder(const std::string& source, const std::string& destination, const std::string& charset,
                                   bool implicitTopFolder, bool overwrite);
// The same from the archive the caller opened (source, named source_label)
// into the destination folder it opened.
base::Status unarchiveHasTopFolderAt(int source, const std::string& source_label, archiver::Destination& destination,
                                     const std::string& charset, bool implicitTopFolder, bool overwrite);

}  // namespace quillora::utils
