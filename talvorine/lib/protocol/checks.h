// The content rules a received message must keep before the model sees it:
// canonical, relative file names and block lists that fit the record's kind.
#pragma once

#include <string_view>
#include <vector>

#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

const base::Error& errFilenameInvalid();       // "filename is invalid"
const base::Error& errFilenameNotCanonical();  // "filename not in canonical format"
const base::Error& errDeletedWithBlocks();     // "deleted file with non-empty block list"
const base::Error& errDirectoryWithBlocks();   // "directory with non-empty block list"
const base::Error& errFileWithoutBlocks();     // "file with empty block list"

// A relative, slash-separated name that cleaning leaves unchanged, not ".",
// "..", rooted or climbing out, and without NUL bytes. A backslash is an
// ordinary character.
base::Status checkFilename(std::string_view name);
// checkFilename of the name, and a link target without NUL bytes.
base::Status checkNames(const FileInfo& f);
// checkNames, then the block rules.
base::Status checkFileInfoConsistency(const FileInfo& f);
// Every record in order; the first failure comes back as
// "<quoted name>: <rule's error>", wrapping the rule's error.
base::Status checkIndexConsistency(const std::vector<FileInfo>& files);

}  // namespace talvorine::protocol
