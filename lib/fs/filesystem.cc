/*
 * Converts file-system types to text and back, and holds the layer's shared error values.
 */
#include "lib/fs/filesystem.h"

namespace quillora::fs {

std::string FilesystemTypeString(FilesystemType t) {
  switch (t) {
    case FilesystemTypeBasic: return "basic";
    case FilesystemTypeFake: return "fake";
    default: return "unknown";
  }
}

std::string MarshalText(FilesystemType t) { return FilesystemTypeString(t); }

FilesystemType UnmarshalFilesystemType(std::string_view text) {
  // Not a full inverse: type 7 becomes "unknown", which reads back as 0, basic.
  return text == "fake" ? FilesystemTypeFake : FilesystemTypeBasic;
}

const Error& SkipDirectory() { return base::ErrSkipDir(); }

const Error& ErrFilenameInvalid() {
  // Built once, on first call, so the returned reference stays valid afterwards.
  static const Error e("filename is invalid");
  return e;
}

const Error& ErrNotRelative() {
  static const Error e("not a relative path");
  return e;
}

const Error& ErrNotImplemented() {
  static const Error e("not implemented");
  return e;
}

}  // namespace quillora::fs
