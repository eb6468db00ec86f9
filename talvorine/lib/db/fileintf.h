// What iterations hand out: a file record, full (protocol FileInfo) or
// without its block list (FileInfoTruncated), behind one interface; and the
// operations, conversions and text of FileInfoTruncated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "talvorine/lib/db/structs.h"
#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::db {

class FileIntf {
 public:
  virtual ~FileIntf() = default;
  virtual int64_t BlockSize() const = 0;
  virtual uint32_t FileLocalFlags() const = 0;
  virtual protocol::ShortID FileModifiedBy() const = 0;
  virtual std::string_view FileName() const = 0;
  virtual uint32_t FilePermissions() const = 0;
  virtual int64_t FileSize() const = 0;
  virtual protocol::FileInfoType FileType() const = 0;
  virtual const protocol::Vector& FileVersion() const = 0;
  virtual bool HasPermissionBits() const = 0;
  virtual bool IsDeleted() const = 0;
  virtual bool IsDirectory() const = 0;
  virtual bool IsIgnored() const = 0;
  virtual bool IsInvalid() const = 0;
  virtual bool IsReceiveOnlyChanged() const = 0;
  virtual bool IsSymlink() const = 0;
  virtual bool IsUnsupported() const = 0;
  virtual base::TimePoint ModTime() const = 0;
  virtual bool MustRescan() const = 0;
  virtual int64_t SequenceNo() const = 0;
  virtual bool ShouldConflict() const = 0;

  // The record behind the interface: exactly one of these is not null.
  virtual const protocol::FileInfo* AsFileInfo() const = 0;
  virtual const FileInfoTruncated* AsTruncated() const = 0;
};

// ---- FileInfoTruncated ----

inline bool IsDeleted(const FileInfoTruncated& f) { return f.Deleted; }
inline bool IsInvalid(const FileInfoTruncated& f) {
  return f.RawInvalid || (f.LocalFlags & protocol::LocalFlagsInvalid) != 0;
}
inline bool IsUnsupported(const FileInfoTruncated& f) { return f.LocalFlags & protocol::LocalFlagUnsupported; }
inline bool IsIgnored(const FileInfoTruncated& f) { return f.LocalFlags & protocol::LocalFlagIgnored; }
inline bool MustRescan(const FileInfoTruncated& f) { return f.LocalFlags & protocol::LocalFlagMustRescan; }
inline bool IsReceiveOnlyChanged(const FileInfoTruncated& f) {
  return f.LocalFlags & protocol::LocalFlagReceiveOnlyChanged;
}
inline bool ShouldConflict(const FileInfoTruncated& f) { return (f.LocalFlags & protocol::LocalFlagsConflict) != 0; }
inline bool IsDirectory(const FileInfoTruncated& f) { return f.Type == protocol::FileInfoTypeDirectory; }
bool IsSymlink(const FileInfoTruncated& f);
inline bool HasPermissionBits(const FileInfoTruncated& f) { return !f.NoPermissions; }
// 0 for a deleted record, 128 for directories and symbolic links.
int64_t FileSize(const FileInfoTruncated& f);
// RawBlockSize, or 128 KiB when it is 0.
int64_t BlockSize(const FileInfoTruncated& f);
// ModifiedS seconds plus ModifiedNs nanoseconds.
base::TimePoint ModTime(const FileInfoTruncated& f);

// The full record of the same fields, without blocks, encryption data or
// version hash.
protocol::FileInfo CopyToFileInfo(const FileInfoTruncated& f);
// Flagged ignored (exactly local flag 2), valid, without blocks and size.
protocol::FileInfo ConvertToIgnoredFileInfo(const FileInfoTruncated& f);
// Deleted by `by` (the version raised for it), at the current time.
protocol::FileInfo ConvertToDeletedFileInfo(const FileInfoTruncated& f, protocol::ShortID by);
// Only for deleted records: the copy as it is. Stops the program with
// "ConvertDeletedToFileInfo must only be called on deleted items" otherwise.
protocol::FileInfo ConvertDeletedToFileInfo(const FileInfoTruncated& f);

// "File{...}", "Directory{...}" or "Symlink{...}" by type; a type outside
// the table prints as "FileInfoTruncated{Name:..., Type:<number>}".
std::string String(const FileInfoTruncated& f);

// ---- the interface over a record held elsewhere ----

template <typename R>
class FileRef;

template <>
class FileRef<protocol::FileInfo> final : public FileIntf {
 public:
  explicit FileRef(const protocol::FileInfo& f) : f_(f) {}
  int64_t BlockSize() const override { return protocol::BlockSize(f_); }
  uint32_t FileLocalFlags() const override { return f_.LocalFlags; }
  protocol::ShortID FileModifiedBy() const override { return f_.ModifiedBy; }
  std::string_view FileName() const override { return f_.Name; }
  uint32_t FilePermissions() const override { return f_.Permissions; }
  int64_t FileSize() const override { return protocol::FileSize(f_); }
  protocol::FileInfoType FileType() const override { return f_.Type; }
  const protocol::Vector& FileVersion() const override { return f_.Version; }
  bool HasPermissionBits() const override { return protocol::HasPermissionBits(f_); }
  bool IsDeleted() const override { return protocol::IsDeleted(f_); }
  bool IsDirectory() const override { return protocol::IsDirectory(f_); }
  bool IsIgnored() const override { return protocol::IsIgnored(f_); }
  bool IsInvalid() const override { return protocol::IsInvalid(f_); }
  bool IsReceiveOnlyChanged() const override { return protocol::IsReceiveOnlyChanged(f_); }
  bool IsSymlink() const override { return protocol::IsSymlink(f_); }
  bool IsUnsupported() const override { return protocol::IsUnsupported(f_); }
  base::TimePoint ModTime() const override { return protocol::ModTime(f_); }
  bool MustRescan() const override { return protocol::MustRescan(f_); }
  int64_t SequenceNo() const override { return f_.Sequence; }
  bool ShouldConflict() const override { return protocol::ShouldConflict(f_); }
  const protocol::FileInfo* AsFileInfo() const override { return &f_; }
  const FileInfoTruncated* AsTruncated() const override { return nullptr; }

 private:
  const protocol::FileInfo& f_;
};

template <>
class FileRef<FileInfoTruncated> final : public FileIntf {
 public:
  explicit FileRef(const FileInfoTruncated& f) : f_(f) {}
  int64_t BlockSize() const override { return db::BlockSize(f_); }
  uint32_t FileLocalFlags() const override { return f_.LocalFlags; }
  protocol::ShortID FileModifiedBy() const override { return f_.ModifiedBy; }
  std::string_view FileName() const override { return f_.Name; }
  uint32_t FilePermissions() const override { return f_.Permissions; }
  int64_t FileSize() const override { return db::FileSize(f_); }
  protocol::FileInfoType FileType() const override { return f_.Type; }
  const protocol::Vector& FileVersion() const override { return f_.Version; }
  bool HasPermissionBits() const override { return db::HasPermissionBits(f_); }
  bool IsDeleted() const override { return db::IsDeleted(f_); }
  bool IsDirectory() const override { return db::IsDirectory(f_); }
  bool IsIgnored() const override { return db::IsIgnored(f_); }
  bool IsInvalid() const override { return db::IsInvalid(f_); }
  bool IsReceiveOnlyChanged() const override { return db::IsReceiveOnlyChanged(f_); }
  bool IsSymlink() const override { return db::IsSymlink(f_); }
  bool IsUnsupported() const override { return db::IsUnsupported(f_); }
  base::TimePoint ModTime() const override { return db::ModTime(f_); }
  bool MustRescan() const override { return db::MustRescan(f_); }
  int64_t SequenceNo() const override { return f_.Sequence; }
  bool ShouldConflict() const override { return db::ShouldConflict(f_); }
  const protocol::FileInfo* AsFileInfo() const override { return nullptr; }
  const FileInfoTruncated* AsTruncated() const override { return &f_; }

 private:
  const FileInfoTruncated& f_;
};

FileRef(const protocol::FileInfo&) -> FileRef<protocol::FileInfo>;
FileRef(const FileInfoTruncated&) -> FileRef<FileInfoTruncated>;

// Whether a wins a conflict with b (the rule of the protocol's records).
bool WinsConflict(const FileIntf& a, const FileIntf& b);

// The local zone's text of a point in time: "2006-01-02 15:04:05.999999999
// -0700 MST", the fraction without trailing zeros.
std::string LocalTimeString(base::TimePoint t);

}  // namespace talvorine::db
