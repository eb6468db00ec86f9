// A zip archive as a read-only file system, read in place: regular files
// are decompressed from their entries on every open, and folders are made
// up from the entry names, whether or not the archive stores folder
// entries. The web user interface is served from its "web.zip" this way.
//
// The central directory is read once; an archive whose records point
// outside the file, into the central directory or into each other's data
// is refused. An open file reads its entry's data straight from where it
// lies: stored data as it is, deflated data inflated whole into a buffer of
// the recorded size (up to kWholeInflateLimit) or else streamed. The CRC-32
// and the uncompressed size are checked; a mismatch fails the read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::zipfs {

// The folder bit of a mode; a made-up folder has only this bit.
inline constexpr uint32_t kModeDir = 0x80000000u;

// Deflated entries up to this uncompressed size are inflated in one go
// (and checked before any byte is handed out); larger ones are streamed.
inline constexpr int64_t kWholeInflateLimit = 16 << 20;

struct FileInfo {
  std::string name;   // base name; "." for the top
  int64_t size = 0;   // uncompressed; 0 for a folder
  uint32_t mode = 0;  // permission bits, and kModeDir for a folder
  int64_t mtime = 0;  // seconds since the epoch
  bool IsDir() const { return (mode & kModeDir) != 0; }
};

class ZipFS;

// An open regular file: its decompressed content, read forward only.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // 0 at the end.
  base::Result<size_t> Read(std::span<char> buf);
  const FileInfo& Stat() const { return info_; }

 private:
  friend class ZipFS;
  File() = default;
  FileInfo info_;
  struct Reader;
  std::unique_ptr<Reader> r_;
};

// An open folder: its entries sorted by name in byte order.
class Dir {
 public:
  // count <= 0: all that are left; otherwise at most count, and end of
  // stream (base::ErrEOF) once none is left.
  base::Result<std::vector<FileInfo>> ReadDir(int count);
  // A folder cannot be read as a file: "read <path>: invalid argument".
  base::Result<size_t> Read(std::span<char> buf);
  const FileInfo& Stat() const { return info_; }

 private:
  friend class ZipFS;
  std::string path_;
  FileInfo info_;
  std::vector<FileInfo> entries_;
  size_t offset_ = 0;
};

class ZipFS : public std::enable_shared_from_this<ZipFS> {
 public:
  // Reads the central directory of the archive at fd (taken over: closed
  // with the file system) of the given size.
  static base::Result<std::shared_ptr<ZipFS>> New(int fd, int64_t size);
  ~ZipFS();

  // A name is valid when it is "." or "/"-separated elements, none of them
  // empty, "." or "..", with no leading or trailing "/"; an invalid name,
  // or one that matches nothing: "open <name>: file does not exist".
  // Exactly one of the two is set.
  struct Opened {
    std::unique_ptr<File> file;
    std::unique_ptr<Dir> dir;
  };
  base::Result<Opened> Open(std::string_view name) const;
  base::Result<std::string> ReadFile(std::string_view name) const;
  base::Result<FileInfo> Stat(std::string_view name) const;
  base::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const;

 private:
  ZipFS() = default;
  // Where an entry's data lies, from its central directory record and
  // local header, checked against the archive's bounds when it is read.
  struct Entry {
    FileInfo info;
    std::string stored;       // the name as the archive stores it
    int64_t data_offset = 0;  // of the (compressed) data
    int64_t csize = 0;        // compressed size
    uint32_t crc = 0;         // CRC-32 of the uncompressed data
    uint16_t method = 0;      // 0 stored, 8 deflated
    uint16_t flags = 0;       // general purpose bits (bit 0: encrypted)
  };
  int fd_ = -1;
  std::map<std::string, Entry> entries_;
};

// Opens the zip file at path as a file system for the web front; it must
// hold "index.html".
base::Result<std::shared_ptr<ZipFS>> ToFS(const std::string& path);

// Whether name is a valid name for Open.
bool ValidPath(std::string_view name);

}  // namespace quillora::zipfs
