/*
 * Builds a file system for a type and URI, then adds walking and, if debugging is on, logging. The
 * wrapping order decides whether a walk's single steps are logged.
 */
#include "lib/fs/basicfs.h"
#include "lib/fs/errorfs.h"
#include "lib/fs/fakefs.h"
#include "lib/fs/fslog.h"
#include "lib/fs/logfs.h"
#include "lib/fs/walkfs.h"

namespace quillora::fs {

const Error& ErrUnknownFilesystem() {
  static const Error e("filesystem with type unknown does not exist.");
  return e;
}

FilesystemPtr NewFilesystem(FilesystemType fsType, std::string_view uri) {
  FilesystemPtr fs;
  switch (fsType) {
    case FilesystemTypeBasic: fs = std::make_shared<BasicFilesystem>(uri); break;
    case FilesystemTypeFake: fs = NewFakeFilesystem(uri); break;
    default:
      FsLogger().Debugln("Unknown filesystem", FilesystemTypeString(fsType), uri);
      // An unknown type still yields a usable pointer, whose operations report the error.
      fs = std::make_shared<errorFilesystem>(ErrUnknownFilesystem(), fsType, std::string(uri));
      break;
  }
  // Decided now: an instance keeps the wrapping it was made with.
  if (WalkfsLogger().DebugOn()) return NewWalkFilesystem(std::make_shared<logFilesystem>(fs));
  // Logging outside gives one line per call and hides the steps of a walk.
  if (FsLogger().DebugOn()) return std::make_shared<logFilesystem>(NewWalkFilesystem(fs));
  return NewWalkFilesystem(fs);
}

}  // namespace quillora::fs
