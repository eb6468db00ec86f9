// A file written under a temporary name and moved onto its target only when
// it is closed successfully, so the target is only ever replaced by a
// completely written file.
#pragma once

#include <string>

#include "lib/fs/filesystem.h"

namespace quillora::utils {

class FileWriter final : public fs::File {
 public:
  // file is open at writingPath (an operating-system path); targetPath is
  // where it goes on a successful Close.
  FileWriter(fs::FilePtr file, std::string writingPath, std::string targetPath)
      : file_(std::move(file)), writingPath_(std::move(writingPath)), targetPath_(std::move(targetPath)) {}

  // Closes the file and moves it onto the target (ForceRename). A failed
  // close removes the temporary file and returns the close error; a failed
  // move leaves the temporary file in place.
  base::Status Close() override;
  // Closes the file (error ignored) and removes the temporary file; the
  // target is not touched.
  void Discard();

  const std::string& WritingPath() const { return writingPath_; }
  const std::string& TargetPath() const { return targetPath_; }

  // The ordinary file operations go to the open file.
  std::string Name() const override { return file_ ? file_->Name() : writingPath_; }
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  base::Result<int64_t> Seek(int64_t off, int whence) override;
  base::Result<fs::FileInfoPtr> Stat() override;
  base::Status Sync() override;
  base::Status Truncate(int64_t size) override;
  base::Result<size_t> Write(std::string_view data) override;
  base::Result<size_t> WriteAt(std::string_view data, int64_t off) override;

 private:
  fs::FilePtr file_;  // null once closed
  std::string writingPath_;
  std::string targetPath_;
};

}  // namespace quillora::utils
