/*
 * Pins down how file records are sized, compared, ranked in a conflict, flagged, deleted, hashed
 * and printed. Most tests start from one valid baseline record and change a single field, so a
 * differing result can be traced to that field. Comparison and conflict cases sit in tables whose
 * name is printed on failure. Digest tests rebuild the expected byte stream by hand and hash it
 * separately.
 */
#include "talvorine/lib/protocol/fileinfo.h"

#include <gtest/gtest.h>

#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::protocol {
namespace {

using std::chrono::seconds;

// Counters are stored in the order given, with no sorting or merging, so callers must list them as
// the expected vector holds them.
Vector V(std::initializer_list<std::pair<uint64_t, uint64_t>> cs) {
  Vector v;
  for (auto [id, val] : cs) {
    Counter c;
    c.ID = id;
    c.Value = val;
    v.Counters.push_back(c);
  }
  return v;
}

// Each call returns a fresh record, so a test may change its copy freely. The values matter to the
// cases below: 100 s is the time the windows are measured from, and 0644 is the mode the others
// are compared with.
FileInfo File() {
  FileInfo f;
  f.Name = "a";
  f.Size = 10;
  f.ModifiedS = 100;
  f.Permissions = 0644;
  BlockInfo b;
  b.Hash = std::string(32, 'x');
  f.Blocks.push_back(b);
  return f;
}

TEST(FileInfo, Sizes) {
  FileInfo f = File();
  EXPECT_EQ(FileSize(f), 10);
  f.Deleted = true;
  EXPECT_EQ(FileSize(f), 0);
  // Directories and symlinks report 128 although no Size was set on them.
  FileInfo d;
  d.Type = FileInfoTypeDirectory;
  EXPECT_EQ(FileSize(d), 128);
  d.Type = FileInfoTypeSymlinkFile;
  EXPECT_EQ(FileSize(d), 128);
  EXPECT_TRUE(IsSymlink(d));
  EXPECT_EQ(BlockSize(f), 131072);
}

TEST(FileInfo, Equivalence) {
  auto with = [](std::function<void(FileInfo&)> fn) {
    FileInfo f = File();
    fn(f);
    return f;
  };
  // The window is exclusive: times 1 s apart match within 2 s but not within 1 s. Equal times
  // still match with a window of 0.
  struct {
    const char* name;
    FileInfo b;
    base::Duration window;
    bool want;
  } cases[] = {
      {"same", File(), seconds(0), true},
      {"1s apart, window 2s", with([](FileInfo& f) { f.ModifiedS = 101; }), seconds(2), true},
      {"1s apart, window 1s", with([](FileInfo& f) { f.ModifiedS = 101; }), seconds(1), false},
      {"1ns apart, window 0", with([](FileInfo& f) { f.ModifiedNs = 1; }), seconds(0), false},
      {"high permission bits", with([](FileInfo& f) { f.Permissions = 0100644; }), seconds(0), true},
      {"0600", with([](FileInfo& f) { f.Permissions = 0600; }), seconds(0), false},
      {"0600 no permissions", with([](FileInfo& f) {
         f.Permissions = 0600;
         f.NoPermissions = true;
       }),
       seconds(0), true},
      {"must rescan", with([](FileInfo& f) { f.LocalFlags = LocalFlagMustRescan; }), seconds(0), false},
      {"invalid", with([](FileInfo& f) { f.RawInvalid = true; }), seconds(0), false},
      {"other block hash", with([](FileInfo& f) { f.Blocks[0].Hash = "y"; }), seconds(0), false},
      {"different BlocksHash same blocks", with([](FileInfo& f) { f.BlocksHash = "zz"; }), seconds(0), true},
  };
  for (const auto& c : cases) {
    FileInfo a = File();
    // This case is picked by its name, so renaming it in the table must be matched here. Otherwise
    // the left side keeps its default BlocksHash instead of "yy", and two set but different hashes
    // are no longer compared.
    if (std::string(c.name) == "different BlocksHash same blocks") a.BlocksHash = "yy";
    EXPECT_EQ(IsEquivalent(a, c.b, c.window), c.want) << c.name;
  }
  FileInfo r = File();
  r.LocalFlags = LocalFlagMustRescan;
  // Must-rescan defeats equivalence even when a record is compared with itself and the flag is in
  // the ignored mask. The ignored flag below can be masked out.
  EXPECT_FALSE(IsEquivalentOptional(r, r, seconds(0), false, false, LocalFlagMustRescan));
  FileInfo ig = File();
  ig.LocalFlags = LocalFlagIgnored;
  EXPECT_TRUE(IsEquivalentOptional(ig, File(), seconds(0), false, false, LocalFlagIgnored));
  EXPECT_TRUE(IsEquivalentOptional(File(), with([](FileInfo& f) { f.Permissions = 0600; }), seconds(0), true, false, 0));
  FileInfo l;
  l.Type = FileInfoTypeSymlinkFile;
  // Of the symlink types, only FileInfoTypeSymlink equals itself; the file and directory variants
  // do not, nor does an unknown type.
  EXPECT_FALSE(IsEquivalent(l, l, seconds(0)));
  l.Type = FileInfoTypeSymlinkDirectory;
  EXPECT_FALSE(IsEquivalent(l, l, seconds(0)));
  l.Type = FileInfoTypeSymlink;
  EXPECT_TRUE(IsEquivalent(l, l, seconds(0)));
  FileInfo u;
  u.Type = static_cast<FileInfoType>(9);
  EXPECT_FALSE(IsEquivalent(u, u, seconds(0)));
}

TEST(FileInfo, WinsConflict) {
  FileInfo newer = File(), older = File();
  newer.ModifiedS = 200;
  // Copied after the time was raised to 200, so validity and deletion are shown to outrank the
  // later time.
  FileInfo invalid_newer = newer;
  invalid_newer.LocalFlags = LocalFlagIgnored;
  FileInfo deleted_newer = newer;
  deleted_newer.Deleted = true;
  FileInfo hf = File(), lf = File();
  // Both records have the same time and neither version dominates: the first is ahead on ID 1 (2
  // against 1), the second on ID 2. The higher value at the first counter decides.
  hf.Version = V({{1, 2}, {2, 1}});
  lf.Version = V({{1, 1}, {2, 2}});
  struct {
    const char* name;
    FileInfo a, b;
    bool want;
  } cases[] = {
      {"valid beats invalid", older, invalid_newer, true},
      {"invalid loses", invalid_newer, older, false},
      {"modification beats deletion", older, deleted_newer, true},
      {"deletion loses", deleted_newer, older, false},
      {"newer wins", newer, older, true},
      {"older loses", older, newer, false},
      {"higher first wins", hf, lf, true},
      {"lower first loses", lf, hf, false},
  };
  for (const auto& c : cases) EXPECT_EQ(WinsConflict(c.a, c.b), c.want) << c.name;
  FileInfo huge = File();
  // Seconds and nanoseconds at their maximum would overflow if joined in one int64; this record
  // must still win over 100 s.
  huge.ModifiedS = std::numeric_limits<int64_t>::max();
  huge.ModifiedNs = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(WinsConflict(huge, older));
}

TEST(FileInfo, SetFlagsAndDelete) {
  FileInfo f = File();
  // The old flag is replaced, not combined: 8 becomes 2, not 10.
  f.LocalFlags = 8;
  f.RawInvalid = true;
  SetIgnored(f);
  EXPECT_EQ(f.LocalFlags, 2u);
  EXPECT_FALSE(f.RawInvalid);
  EXPECT_TRUE(f.Blocks.empty());
  EXPECT_EQ(f.Size, 0);
  FileInfo d = File();
  // Deletion moves the seconds to 1000 but leaves the nanoseconds at 7.
  d.ModifiedNs = 7;
  SetDeletedAt(d, 5, 1000, 1000);
  EXPECT_TRUE(d.Deleted);
  EXPECT_EQ(d.ModifiedBy, 5u);
  EXPECT_EQ(d.ModifiedS, 1000);
  EXPECT_EQ(d.ModifiedNs, 7);
  EXPECT_EQ(d.Version, V({{5, 1000}}));
}

TEST(FileInfo, BlockDigests) {
  EXPECT_EQ(sha256::Hex(BlocksHash({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  BlockInfo b;
  b.Hash = "ab";
  b.WeakHash = 0x01020304;
  EXPECT_EQ(BlocksHash({b}), sha256::SumSHA256(std::string("ab\x01\x02\x03\x04", 6)));
  // Short lists are hashed from one buffer, long ones streamed: the same
  // digest of the same bytes on both sides of the switch (4096 bytes).
  for (size_t n : {113, 114, 300}) {
    // An entry adds 36 bytes, 32 of hash and 4 of weak hash. So 113 entries give 4068 bytes and
    // 114 give 4104, one on each side of 4096.
    std::vector<BlockInfo> list;
    std::string bytes;
    for (size_t i = 0; i < n; i++) {
      BlockInfo x;
      x.Hash = std::string(32, static_cast<char>(i));
      x.WeakHash = static_cast<uint32_t>(i * 0x01010101u);
      list.push_back(x);
      bytes += x.Hash;
      // The weak hash goes in high byte first, matching the 01 02 03 04 order above.
      for (int k = 3; k >= 0; k--) bytes += static_cast<char>(x.WeakHash >> (8 * k));
    }
    EXPECT_EQ(BlocksHash(list), sha256::SumSHA256(bytes)) << n;
  }
  for (size_t s : StandardBlockSizes()) {
    BlockInfo z;
    z.Size = static_cast<int64_t>(s);
    auto d = sha256::SumSHA256(std::string(s, '\0'));
    z.Hash.assign(reinterpret_cast<const char*>(d.data()), 32);
    EXPECT_TRUE(IsEmpty(z)) << s;
    // With 31 of its 32 bytes left, the hash must no longer count as that of a zero block.
    z.Hash.pop_back();
    EXPECT_FALSE(IsEmpty(z)) << s;
  }
  BlockInfo small;
  small.Size = 1000;
  small.Hash = std::string(32, '\0');
  EXPECT_FALSE(IsEmpty(small));
  b.Offset = 5;
  b.Size = 6;
  // 16909060 is 0x01020304 in decimal, and 6162 is the hash "ab" in hex.
  EXPECT_EQ(String(b), "Block{5/6/16909060/6162}");
}

TEST(FileInfo, TextAndJson) {
  FileInfo d;
  d.Type = FileInfoTypeDirectory;
  d.Name = "x";
  EXPECT_TRUE(String(d));
  EXPECT_TRUE(String(File()));
  FileInfo u;
  u.Type = static_cast<FileInfoType>(9);
  auto s = String(u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "mystery file type detected: 9");

  EXPECT_EQ(MarshalJSON(FileInfoTypeDirectory), "\"FILE_INFO_TYPE_DIRECTORY\"");
  // An unknown type is written as its number in quotes, not refused, whereas String fails on it.
  EXPECT_EQ(MarshalJSON(static_cast<FileInfoType>(9)), "\"9\"");
  EXPECT_EQ(*UnmarshalJSONFileInfoType("\"FILE_INFO_TYPE_DIRECTORY\""), FileInfoTypeDirectory);
  auto bad = UnmarshalJSONFileInfoType("\"directory\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid value: directory");
  EXPECT_FALSE(UnmarshalJSONFileInfoType("1"));

  Folder f;
  f.ID = "abcd";
  EXPECT_EQ(Description(f), "abcd");
  f.Label = "My \"F\"";
  EXPECT_EQ(Description(f), "\"My \\\"F\\\"\" (abcd)");
}

}  // namespace
}  // namespace talvorine::protocol
