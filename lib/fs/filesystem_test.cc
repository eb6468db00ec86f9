/*
 * Pins the text forms of modes, filesystem types and event types, which mode bits still count as a
 * regular file, and the identity of the skip-directory error.
 */
#include "lib/fs/filesystem.h"

#include <gtest/gtest.h>

namespace quillora::fs {
namespace {

TEST(FileMode, String) {
  EXPECT_EQ(FileMode(ModeDir | 0755).String(), "drwxr-xr-x");
  EXPECT_EQ(FileMode(0644).String(), "-rw-r--r--");
  EXPECT_EQ(FileMode(ModeSymlink | 0777).String(), "Lrwxrwxrwx");
  EXPECT_EQ(FileMode(ModeDevice | ModeCharDevice | 0600).String(), "Dcrw-------");
  // With no type bit set, the setuid and sticky letters take the place of the leading dash, so the
  // text is two letters plus nine permission dashes, not ten characters.
  EXPECT_EQ(FileMode(ModeSetuid | ModeSticky | 0).String(), "ut---------");
}

TEST(FileMode, Regular) {
  EXPECT_TRUE(FileMode(0644 | ModeSetuid | ModeAppend).IsRegular());
  for (uint32_t t : {ModeDir, ModeSymlink, ModeNamedPipe, ModeSocket, ModeDevice, ModeCharDevice, ModeIrregular}) {
    EXPECT_FALSE(FileMode(t | 0644).IsRegular()) << t;
  }
}

TEST(FsFilesystemType, Text) {
  EXPECT_EQ(FilesystemTypeString(0), "basic");
  EXPECT_EQ(FilesystemTypeString(1), "fake");
  EXPECT_EQ(FilesystemTypeString(2), "unknown");
  EXPECT_EQ(MarshalText(7), "unknown");
  EXPECT_EQ(UnmarshalFilesystemType("fake"), 1);
  EXPECT_EQ(UnmarshalFilesystemType("basic"), 0);
  // Parsing is case-sensitive, and a text it does not know gives 0, the same value as "basic",
  // rather than an error.
  EXPECT_EQ(UnmarshalFilesystemType("FAKE"), 0);
  EXPECT_EQ(UnmarshalFilesystemType(""), 0);
}

TEST(FsEventType, MergeAndText) {
  EXPECT_EQ(Merge(EventType::NonRemove, EventType::Remove), EventType::Mixed);
  EXPECT_EQ(String(Merge(EventType::NonRemove, EventType::Remove)), "mixed");
  EXPECT_EQ(Merge(EventType::Remove, EventType::Remove), EventType::Remove);
}

TEST(SkipDirectory, IsThePlatformSentinel) {
  EXPECT_EQ(SkipDirectory(), base::ErrSkipDir());
  EXPECT_EQ(SkipDirectory().Text(), "skip this directory");
}

}  // namespace
}  // namespace quillora::fs
