// Building a folder's filesystem stack, and adding layers to it so that a
// logging layer always stays outermost.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::fs {

// basic, fake (in memory) or an error filesystem for other types, wrapped
// in the walk layer (and the logging layer while "fs"/"walkfs" debug).
FilesystemPtr NewFilesystem(FilesystemType type, const std::string& uri, std::vector<OptionPtr> options = {});

// Applies wrap below an outermost logging layer (which is put back on top).
FilesystemPtr WrapFilesystem(FilesystemPtr fs, const std::function<FilesystemPtr(FilesystemPtr)>& wrap);

}  // namespace talvorine::fs
