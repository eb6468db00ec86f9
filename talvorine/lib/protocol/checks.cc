/*
 * Validates file records by name, link target and block list, returning the first broken rule.
 * Calls nest: the list check runs the record check on each entry, which runs the name checks
 * before the block rules. The errors are shared objects that are never destroyed, and the list
 * check wraps them with the quoted file name.
 */
#include "talvorine/lib/protocol/checks.h"

#include "lib/base/path.h"
#include "lib/base/quote.h"
#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::protocol {

const base::Error& errFilenameInvalid() {
  static const base::Error* e = new base::Error("filename is invalid");
  return *e;
}
const base::Error& errFilenameNotCanonical() {
  static const base::Error* e = new base::Error("filename not in canonical format");
  return *e;
}
const base::Error& errDeletedWithBlocks() {
  static const base::Error* e = new base::Error("deleted file with non-empty block list");
  return *e;
}
const base::Error& errDirectoryWithBlocks() {
  static const base::Error* e = new base::Error("directory with non-empty block list");
  return *e;
}
const base::Error& errFileWithoutBlocks() {
  static const base::Error* e = new base::Error("file with empty block list");
  return *e;
}

base::Status checkFilename(std::string_view name) {
  // Comes first, so "a/../b" is reported as not canonical. Names that are already clean, such as
  // "../a", get past it and need the test below.
  if (base::CleanPath(name) != name) return base::Fail(errFilenameNotCanonical());
  // A NUL byte would cut the name short wherever it meets the file system.
  if (name == "." || name == ".." || name.starts_with("/") || name.starts_with("../") ||
      name.find('\0') != std::string_view::npos)
    return base::Fail(errFilenameInvalid());
  return base::Ok();
}

base::Status checkNames(const FileInfo& f) {
  if (auto st = checkFilename(f.Name); !st) return st;
  if (f.SymlinkTarget.find('\0') != std::string::npos) return base::Fail(errFilenameInvalid());
  return base::Ok();
}

base::Status checkFileInfoConsistency(const FileInfo& f) {
  if (auto st = checkNames(f); !st) return st;
  if (f.Deleted && !f.Blocks.empty()) return base::Fail(errDeletedWithBlocks());
  if (f.Type == FileInfoTypeDirectory && !f.Blocks.empty()) return base::Fail(errDirectoryWithBlocks());
  // Deleted or invalid files may lack blocks. Size is not consulted, so a zero-length file needs a
  // block too, and a symlink that is not deleted passes either way.
  if (f.Type == FileInfoTypeFile && !f.Deleted && !IsInvalid(f) && f.Blocks.empty())
    return base::Fail(errFileWithoutBlocks());
  return base::Ok();
}

base::Status checkIndexConsistency(const std::vector<FileInfo>& files) {
  for (const FileInfo& f : files) {
    if (auto st = checkFileInfoConsistency(f); !st)
      return base::Fail(base::Wrap(base::Quote(f.Name), st.error()));
  }
  return base::Ok();
}

}  // namespace talvorine::protocol
