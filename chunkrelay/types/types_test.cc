/*
 * Pins the JSON text of the relay messages and the object keys of chunks, which both devices must
 * write and read alike. Encoding is compared with literal strings and decoding with expected
 * values, and round trips join the two through the structs' member-wise equality. The key tests
 * cover the parts of the path, the escaping of names and the shortest hash accepted.
 */
#include "chunkrelay/types/types.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillora::chunkrelay::types {
namespace {

// The 5 extra nanoseconds force a nine-digit fraction into the JSON time, so a codec that keeps
// only coarser units fails.
StorageFileInfo Info() {
  return StorageFileInfo{123456789, base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)),
                         "abcdef0123"};
}

TEST(RelayTypes, DownloaderMessageLeavesOutZeroFieldsAndAlwaysCarriesFileInfo) {
  DataFromDownloader m;
  m.RequestID = 7;
  m.FileInfo = Info();
  EXPECT_EQ(ToJson(m),
            R"({"requestID":7,"fileInfo":{"TotalSize":123456789,"ModTime":"2023-11-14T22:13:20.000000005Z",)"
            R"("Hash1":"abcdef0123"}})");
  DataFromDownloader empty;
  EXPECT_EQ(ToJson(empty), R"({"fileInfo":{"TotalSize":0,"ModTime":"1970-01-01T00:00:00Z","Hash1":""}})");
}

TEST(RelayTypes, MessagesRoundTrip) {
  // Both messages are filled by position and leave no field at its default, so a field the codec
  // drops breaks the equality.
  DataFromDownloader d{9, {4, 6, 8}, 3, 2, true, true, "boom", "00ff", Info()};
  auto back = DataFromDownloaderFromJson(ToJson(d));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, d);
  DataFromUploader u{11, {5, 7}, 1000, 12, "10.0.0.1", "err", Info()};
  auto ub = DataFromUploaderFromJson(ToJson(u));
  ASSERT_TRUE(ub) << ub.error().Text();
  EXPECT_EQ(*ub, u);
  DownloaderUnique q{1, 2, 1700000000};
  EXPECT_EQ(ToJson(q), R"({"RangerID":1,"DownloaderID":2,"RangerTick":1700000000})");
  EXPECT_EQ(*DownloaderUniqueFromJson(ToJson(q)), q);
}

TEST(RelayTypes, DecodingTakesMissingKeysAsZeroAndIgnoresUnknownOnes) {
  auto d = DataFromDownloaderFromJson(R"({"requestID":3,"someday":[1,2]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RequestID, 3u);
  EXPECT_EQ(d->FileInfo, StorageFileInfo{});
  // 23:13:20.5 at +01:00 is 22:13:20.5 UTC, so the offset has to be subtracted and the half second
  // kept.
  auto u = DataFromUploaderFromJson(R"({"fileInfo":{"ModTime":"2023-11-14T23:13:20.5+01:00"}})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->FileInfo.ModTime, base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(500)));
  for (const char* bad : {"[1]", "{", R"({"requestID":-1})", R"({"dones":"x"})",
                          R"({"fileInfo":{"ModTime":"yesterday"}})", R"({"finished":1})"}) {
    // One refusal is enough: "dones" belongs to the uploader's message and "finished" to the
    // downloader's, and the other decoder ignores the key as unknown.
    EXPECT_FALSE(DataFromUploaderFromJson(bad).has_value() && DataFromDownloaderFromJson(bad).has_value()) << bad;
  }
}

TEST(RelayTypes, ChunkKeyNamesDayNameHashThenChunkDownloaderAndTick) {
  DownloaderUnique u{5, 3, 1700000000};
  // 1700000000 / 86400 is 19675 whole days, the first element; RangerID 5 does not enter the key.
  EXPECT_EQ(*ChunkKey(u, 9, "movie.mkv", "0123456789"), "19675/movie.mkv/012345/9_3_1700000000");
  // Another downloader, or another opening second, never shares a key.
  EXPECT_NE(*ChunkKey(u, 9, "movie.mkv", "0123456789"), *ChunkKey({5, 4, 1700000000}, 9, "movie.mkv", "0123456789"));
  EXPECT_NE(*ChunkKey(u, 9, "movie.mkv", "0123456789"), *ChunkKey({5, 3, 1700000001}, 9, "movie.mkv", "0123456789"));
  EXPECT_FALSE(ChunkKey(u, 9, "movie.mkv", "01234").has_value());
}

TEST(RelayTypes, ChunkKeyNameIsEncodedAndStaysUnderItsPrefix) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a b.txt", "a%20b.txt"},     {"../../etc", "..%2F..%2Fetc"}, {"..", "%2E%2E"},
      {".", "%2E"},                 {"x/y", "x%2Fy"},               {"résumé", "r%C3%A9sum%C3%A9"},
      {"a%2Fb", "a%252Fb"},         {"ok_-.name", "ok_-.name"},     {"...", "%2E%2E%2E"},
  };
  // Three days of 86400 seconds give day 3 and tick 259200 in every expected key.
  DownloaderUnique u{1, 1, 86400 * 3};
  for (const Case& c : cases) {
    std::string key = *ChunkKey(u, 0, c.name, "abcdef");
    EXPECT_EQ(key, "3/" + c.want + "/abcdef/0_1_259200") << c.name;
    // The cleaned form equals the key: both sides name one object.
    EXPECT_EQ(std::filesystem::path(key).lexically_normal().string(), key) << c.name;
  }
  // A hash start that is not plain text is encoded too.
  EXPECT_EQ(*ChunkKey(u, 0, "f", "../../x"), "3/f/..%2F..%2F/0_1_259200");
}

}  // namespace
}  // namespace quillora::chunkrelay::types
