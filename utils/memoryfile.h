// A read-only file held in memory, served by the HTTP file server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib/fs/filesystem.h"

namespace quillora::utils {

class MemoryFile final : public fs::File {
 public:
  MemoryFile(std::string name, std::string data) : Name_(std::move(name)), data_(std::move(data)) {}

  // Copies from the read position; 0 bytes asked gives 0 and no error; at
  // or past the end, end of data.
  base::Result<size_t> Read(std::span<char> buf) override;
  // From the start, the current position or the end; another whence leaves
  // the position. Never fails.
  base::Result<int64_t> Seek(int64_t off, int whence) override;
  // Name, length, the temporary-file mode bit only, the zero time.
  base::Result<fs::FileInfoPtr> Stat() override;
  // Fails with "not supported": a memory file has no entries.
  base::Result<std::vector<fs::FileInfoPtr>> Readdir(int count);
  base::Status Close() override { return base::Ok(); }
  std::string Name() const override { return Name_; }

  // Read-only: the other file operations are not supported.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  base::Status Sync() override { return base::Ok(); }
  base::Status Truncate(int64_t) override;
  base::Result<size_t> Write(std::string_view) override;
  base::Result<size_t> WriteAt(std::string_view, int64_t) override;

 private:
  std::mutex mu_;
  int64_t at_ = 0;  // guarded by mu_
  const std::string Name_;
  const std::string data_;
};

}  // namespace quillora::utils
