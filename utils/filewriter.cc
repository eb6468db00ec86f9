/*
 * Passes file operations to an open temporary file until Close or Discard ends the writer. Both
 * reset file_, and from then on the operations here fail with NotOpen. Close renames the file onto
 * its target, while Discard deletes it.
 */
#include "utils/filewriter.h"

#include <cstdio>

#include "utils/rename.h"

namespace quillora::utils {
namespace {

base::Error NotOpen() { return base::Error("invalid argument"); }

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

}  // namespace

base::Status FileWriter::Close() {
  if (!file_) {
    // A Close after Close or Discard still deletes whatever is at writingPath_, then reports the
    // error.
    RemoveFile(writingPath_);
    return base::Fail(NotOpen());
  }
  base::Status st = file_->Close();
  // Reset before the status is checked, so the writer counts as closed even when closing failed.
  file_.reset();
  if (!st) {
    RemoveFile(writingPath_);
    return st;
  }
  return ForceRename(writingPath_, targetPath_);
}

// May also follow a Close whose move failed: file_ is null by then, and the leftover temporary
// file is removed.
void FileWriter::Discard() {
  if (file_) {
    (void)file_->Close();
    file_.reset();
  }
  RemoveFile(writingPath_);
}

base::Result<size_t> FileWriter::Read(std::span<char> buf) {
  if (!file_) return base::Fail(NotOpen());
  return file_->Read(buf);
}
base::Result<size_t> FileWriter::ReadAt(std::span<char> buf, int64_t off) {
  if (!file_) return base::Fail(NotOpen());
  return file_->ReadAt(buf, off);
}
base::Result<int64_t> FileWriter::Seek(int64_t off, int whence) {
  if (!file_) return base::Fail(NotOpen());
  return file_->Seek(off, whence);
}
base::Result<fs::FileInfoPtr> FileWriter::Stat() {
  if (!file_) return base::Fail(NotOpen());
  return file_->Stat();
}
base::Status FileWriter::Sync() {
  if (!file_) return base::Fail(NotOpen());
  return file_->Sync();
}
base::Status FileWriter::Truncate(int64_t size) {
  if (!file_) return base::Fail(NotOpen());
  return file_->Truncate(size);
}
base::Result<size_t> FileWriter::Write(std::string_view data) {
  if (!file_) return base::Fail(NotOpen());
  return file_->Write(data);
}
base::Result<size_t> FileWriter::WriteAt(std::string_view data, int64_t off) {
  if (!file_) return base::Fail(NotOpen());
  return file_->WriteAt(data, off);
}

}  // namespace quillora::utils
