// A diagnosis layer: one debug line on the "fs" facility for every call of
// most operations, naming the caller, the filesystem, the operation, its
// arguments and results. Results pass through unchanged.
#pragma once

#include "talvorine/lib/fs/filesystem.h"

namespace talvorine::fs {

FilesystemPtr NewLogFilesystem(FilesystemPtr fs);

}  // namespace talvorine::fs
