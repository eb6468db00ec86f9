/*
 * Compares the JSON form of the listing records as whole strings, so a renamed key, a changed key
 * order or a zero member that gets written breaks a test.
 */
#include "sdkbase/models/listing.h"

#include <gtest/gtest.h>

#include "lib/base/jsonrec_read.h"

namespace quillora::sdkbase::models {
namespace {

TEST(FileBasicEntry, KeyOrderOmitEmptyAndRoundTrip) {
  FileBasicEntry e;
  e.FileType = "dir";
  e.Name = "a<b";
  // Bit 31 is set: 2147483648 + 493 = 2147484141, above the largest signed 32-bit number, so a
  // signed conversion on the way would show up.
  e.Mode = 0x800001ed;
  e.Rights = "drwxr-xr-x";
  e.ModifiedTick = "1714539845000";
  EXPECT_EQ(base::ToJson(e),
            R"({"fileType":"dir","name":"a\u003cb","mode":2147484141,"rights":"drwxr-xr-x","modifiedTick":"1714539845000"})");
  EXPECT_EQ(base::ToJson(FileBasicEntry{}), "{}");
  auto back = base::FromJson<FileBasicEntry>(base::ToJson(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "a<b");
  EXPECT_EQ(back->Mode, 0x800001edu);
}

TEST(FileBasicListRequest, ReadsTheKeysTheWebPageSends) {
  auto r = base::FromJson<FileBasicListRequest>(
      R"({"path":"/D1/private","pageSize":601,"order":"size","orderBy":"desc","showHidden":true,"position":"1_9_5_x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "/D1/private");
  EXPECT_EQ(r->PageSize, 601);
  EXPECT_EQ(r->Order, "size");
  EXPECT_EQ(r->OrderBy, "desc");
  EXPECT_TRUE(r->ShowHidden);
  // The position is carried as opaque text; nothing splits it at this level.
  EXPECT_EQ(r->Position, "1_9_5_x");
}

TEST(RootSearchStatus, OnlySetKeys) {
  RootSearchStatus s;
  s.Indexing = true;
  s.LastError = "x";
  EXPECT_EQ(base::ToJson(s), R"({"indexing":true,"lastError":"x"})");
  EXPECT_EQ(base::ToJson(FileJobKey{"D1", "rsync:/D1/private/a"}), R"({"deviceId":"D1","jobKey":"rsync:/D1/private/a"})");
}

}  // namespace
}  // namespace quillora::sdkbase::models
