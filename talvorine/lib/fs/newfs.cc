/*
 * Builds a folder's stack from a base filesystem and the walk layer, with logging below or above
 * the walk layer as the debug facilities ask.
 */
#include "talvorine/lib/fs/newfs.h"

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/fakefs.h"
#include "talvorine/lib/fs/layers.h"
#include "talvorine/lib/fs/logfs.h"

namespace talvorine::fs {

FilesystemPtr NewFilesystem(FilesystemType type, const std::string& uri, std::vector<OptionPtr> options) {
  FilesystemPtr fs;
  switch (type) {
    case FilesystemTypeBasic: fs = NewBasicFilesystem(uri, std::move(options)); break;
    case FilesystemTypeFake: fs = NewFakeFilesystem(uri, std::move(options)); break;
    default:
      FsLog().Debugln("Unknown filesystem", int(type), uri);
      fs = std::make_shared<ErrorFilesystem>(base::Error("filesystem with type unknown does not exist."), type,
                                             uri);
      break;
  }
  auto& l = logger::Default();
  FsLog();  // registers the facilities
  // "walkfs" is tested first and wins over "fs"; logging then sits where it sees the walk layer's
  // own calls.
  if (l.ShouldDebug("walkfs")) return NewWalkFilesystem(NewLogFilesystem(fs));
  if (!l.ShouldDebug("fs")) return NewWalkFilesystem(fs);
  return NewLogFilesystem(NewWalkFilesystem(fs));
}

FilesystemPtr WrapFilesystem(FilesystemPtr fs, const std::function<FilesystemPtr(FilesystemPtr)>& wrap) {
  // The old logging layer is dropped and a new one goes around the result.
  if (fs->GetWrapperType() == WrapperLog) return NewLogFilesystem(wrap(fs->Underlying()));
  return wrap(std::move(fs));
}

}  // namespace talvorine::fs
