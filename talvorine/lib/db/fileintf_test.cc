/*
 * Checks the operations on truncated records and that FileRef gives matching answers over a
 * truncated and a full record. Trunc supplies a filled record of a chosen type, and the tests then
 * change the fields they are about. Expected values are written out as literals, so a change to a
 * flag's value, a default size or the text format shows up here. The text test fixes the time zone
 * first, because its expected strings contain local times.
 */
#include "talvorine/lib/db/fileintf.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db {
namespace {

// LocalTimeString formats in the zone of the process, so TZ is set and reread with tzset before
// texts are compared. The zone stays set after the object is gone.
struct UtcZone {
  UtcZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The values are picked to show in the results: the quote in the name needs escaping, 500
// nanoseconds need leading zeros kept, and local flag 2 makes the record ignored while RawInvalid
// stays false.
FileInfoTruncated Trunc(protocol::FileInfoType type) {
  FileInfoTruncated t;
  t.Name = "a\"b";
  t.Type = type;
  t.Size = 1000;
  t.ModifiedS = 1700000000;
  t.ModifiedNs = 500;
  t.Sequence = 4;
  t.Permissions = 0644;
  t.LocalFlags = 2;
  t.SymlinkTarget = "tgt";
  auto& c = t.Version.Counters.emplace_back();
  c.ID = 1;
  c.Value = 2;
  return t;
}

TEST(FileInfoTruncated, SizesFlagsAndTheInterface) {
  FileInfoTruncated f = Trunc(protocol::FileInfoTypeFile);
  EXPECT_EQ(FileSize(f), 1000);
  // Trunc leaves RawBlockSize at 0, so this is the default of 128 KiB.
  EXPECT_EQ(BlockSize(f), 131072);
  f.RawBlockSize = 4096;
  EXPECT_EQ(BlockSize(f), 4096);
  f.Deleted = true;
  // Size still holds 1000; the deleted flag alone brings the answer to 0.
  EXPECT_EQ(FileSize(f), 0);
  FileInfoTruncated d = Trunc(protocol::FileInfoTypeDirectory);
  EXPECT_EQ(FileSize(d), 128);
  EXPECT_EQ(FileSize(Trunc(protocol::FileInfoTypeSymlinkFile)), 128);

  // Each row sets at most one flag bit, or only raw_invalid. Bits 1, 2, 4 and 8 each make a record
  // invalid, but 4 does not call for a conflict, and neither does raw_invalid. Bit 16 changes none
  // of the answers.
  struct Case {
    uint32_t flags;
    bool raw_invalid, invalid, unsupported, ignored, rescan, recvonly, conflict;
  } cases[] = {
      {0, false, false, false, false, false, false, false}, {0, true, true, false, false, false, false, false},
      {1, false, true, true, false, false, false, true},    {2, false, true, false, true, false, false, true},
      {4, false, true, false, false, true, false, false},   {8, false, true, false, false, false, true, true},
      {16, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    FileInfoTruncated t;
    t.LocalFlags = c.flags;
    t.RawInvalid = c.raw_invalid;
    FileRef r(t);
    EXPECT_EQ(r.IsInvalid(), c.invalid) << c.flags;
    EXPECT_EQ(r.IsUnsupported(), c.unsupported) << c.flags;
    EXPECT_EQ(r.IsIgnored(), c.ignored) << c.flags;
    EXPECT_EQ(r.MustRescan(), c.rescan) << c.flags;
    EXPECT_EQ(r.IsReceiveOnlyChanged(), c.recvonly) << c.flags;
    EXPECT_EQ(r.ShouldConflict(), c.conflict) << c.flags;
  }
  FileInfoTruncated t = Trunc(protocol::FileInfoTypeSymlink);
  t.NoPermissions = true;
  FileRef r(t);
  EXPECT_TRUE(r.IsSymlink());
  EXPECT_FALSE(r.IsDirectory());
  EXPECT_FALSE(r.HasPermissionBits());
  EXPECT_EQ(r.ModTime(), base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500)));
  // Comparing addresses shows that FileRef refers to the record and holds no copy, so the record
  // must outlive it.
  EXPECT_EQ(r.AsTruncated(), &t);
  EXPECT_EQ(r.AsFileInfo(), nullptr);
  EXPECT_EQ(r.FileName(), "a\"b");
  EXPECT_EQ(r.SequenceNo(), 4);

  // The same answers for a full record.
  protocol::FileInfo full = CopyToFileInfo(t);
  FileRef fr(full);
  EXPECT_EQ(fr.FileSize(), r.FileSize());
  EXPECT_EQ(fr.IsInvalid(), r.IsInvalid());
  EXPECT_EQ(fr.ModTime(), r.ModTime());
  EXPECT_EQ(fr.AsFileInfo(), &full);
}

TEST(FileInfoTruncated, Conversions) {
  FileInfoTruncated t = Trunc(protocol::FileInfoTypeFile);
  t.BlocksHash = "bh";
  // VersionHash and Encrypted are filled only to show that the copy leaves them out, and
  // RawInvalid is set so that the ignored conversion has something to clear.
  t.VersionHash = "vh";
  t.Encrypted = "enc";
  t.RawInvalid = true;
  protocol::FileInfo f = CopyToFileInfo(t);
  EXPECT_EQ(f.BlocksHash, "bh");
  EXPECT_TRUE(f.VersionHash.empty());
  EXPECT_TRUE(f.Encrypted.empty());
  EXPECT_EQ(f.Size, 1000);

  protocol::FileInfo ig = ConvertToIgnoredFileInfo(t);
  EXPECT_EQ(ig.LocalFlags, 2u);
  EXPECT_FALSE(ig.RawInvalid);
  EXPECT_TRUE(ig.BlocksHash.empty());
  EXPECT_EQ(ig.Size, 0);
  EXPECT_EQ(ig.Version, t.Version);

  protocol::FileInfo del = ConvertToDeletedFileInfo(t, 7);
  EXPECT_TRUE(del.Deleted);
  EXPECT_EQ(del.ModifiedBy, 7u);
  // Trunc's version has a counter for ID 1 only, so a counter for 7 must come from the deletion.
  EXPECT_GT(protocol::CounterOf(del.Version, 7), 0u);
  EXPECT_EQ(del.Size, 0);

  // This has to run while t is not yet deleted. The death test runs the call in a child process,
  // so the test itself goes on afterwards.
  EXPECT_DEATH(ConvertDeletedToFileInfo(t), "ConvertDeletedToFileInfo must only be called on deleted items");
  t.Deleted = true;
  EXPECT_EQ(ConvertDeletedToFileInfo(t), CopyToFileInfo(t));
}

TEST(FileInfoTruncated, Texts) {
  UtcZone utc;
  // 1700000000 seconds is 22:13:20 on 14 November 2023 in UTC, and the 500 nanoseconds print as
  // .0000005.
  EXPECT_EQ(String(Trunc(protocol::FileInfoTypeFile)),
            "File{Name:\"a\\\"b\", Sequence:4, Permissions:0644, ModTime:2023-11-14 22:13:20.0000005 +0000 UTC, "
            "Version:{[{1 2}]}, Length:1000, Deleted:false, Invalid:false, LocalFlags:0x2, NoPermissions:false, "
            "BlockSize:0}");
  EXPECT_EQ(String(Trunc(protocol::FileInfoTypeDirectory)),
            "Directory{Name:\"a\\\"b\", Sequence:4, Permissions:0644, ModTime:2023-11-14 22:13:20.0000005 +0000 UTC, "
            "Version:{[{1 2}]}, Deleted:false, Invalid:false, LocalFlags:0x2, NoPermissions:false}");
  EXPECT_EQ(String(Trunc(protocol::FileInfoTypeSymlinkDirectory)),
            "Symlink{Name:\"a\\\"b\", Type:FILE_INFO_TYPE_SYMLINK_DIRECTORY, Sequence:4, Version:{[{1 2}]}, "
            "Deleted:false, Invalid:false, LocalFlags:0x2, NoPermissions:false, SymlinkTarget:\"tgt\"}");
  // A type outside the table prints its number.
  EXPECT_EQ(String(Trunc(static_cast<protocol::FileInfoType>(9))), "FileInfoTruncated{Name:\"a\\\"b\", Type:9}");
}

TEST(FileInfoTruncated, WinsConflictAcrossKinds) {
  FileInfoTruncated t = Trunc(protocol::FileInfoTypeFile);
  // Clears the ignored flag so that both records start out valid and differ only in what is
  // changed below.
  t.LocalFlags = 0;
  protocol::FileInfo f = CopyToFileInfo(t);
  f.ModifiedS++;
  EXPECT_TRUE(WinsConflict(FileRef(f), FileRef(t)));
  EXPECT_FALSE(WinsConflict(FileRef(t), FileRef(f)));
  t.RawInvalid = false;
  f.RawInvalid = true;
  // The full record is still one second newer, yet it loses: being invalid outweighs the later
  // time.
  EXPECT_TRUE(WinsConflict(FileRef(t), FileRef(f)));
}

}  // namespace
}  // namespace talvorine::db
