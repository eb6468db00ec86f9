/*
 * Tests Rar on archives built in memory, since nothing here can write the format. Block frames one
 * header with its checksum and length, MakeRar strings such blocks and the entry bodies together,
 * and the tests write the result to a temporary directory, unpack it and look at what reached the
 * disk.
 */
#include "archiver/rar.h"

#include <gtest/gtest.h>

#include "archiver/testutil_test.h"

namespace quillora::archiver {
namespace {

using testing::Exists;
using testing::Le;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Entries are regular files unless a test gives another mode; a link carries its target as the
// body.
struct RarEntry {
  std::string name, body;
  uint32_t mode = S_IFREG | 0644;
};

std::string Block(uint8_t type, uint16_t flags, const std::string& rest) {
  std::string body;
  body.push_back(static_cast<char>(type));
  Le(body, flags, 2);
  // The length covers the whole header: 2 bytes of checksum, the 3 already in body, these 2 and
  // the rest. With 6 bytes of rest that is 13.
  Le(body, 2 + body.size() + 2 + rest.size(), 2);
  body += rest;
  // The checksum spans everything after itself and keeps the low 16 bits of the CRC-32, so it is
  // computed last and placed in front.
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  std::string out;
  Le(out, crc & 0xFFFF, 2);
  return out + body;
}

// A rar 4 archive of stored (uncompressed) entries made by a Unix host.
std::string MakeRar(const std::vector<RarEntry>& entries) {
  std::string out("Rar!\x1a\x07\x00", 7);
  out += Block(0x73, 0, std::string(6, '\0'));
  for (const auto& e : entries) {
    bool dir = S_ISDIR(e.mode);
    std::string h;
    // Packed and unpacked size are equal because the bodies are stored as they are.
    Le(h, e.body.size(), 4);
    Le(h, e.body.size(), 4);
    h.push_back(3);
    Le(h, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.body.data()), static_cast<uInt>(e.body.size()))), 4);
    Le(h, 0x5021 << 16 | 0x5021, 4);
    h.push_back(20);
    h.push_back(0x30);
    Le(h, e.name.size(), 2);
    Le(h, e.mode, 4);
    h += e.name;
    out += Block(0x74, static_cast<uint16_t>(0x8000 | (dir ? 0x00E0 : 0)), h);
    // The body follows its header block outside that block's checksum; its own CRC is in the
    // header.
    out += e.body;
  }
  out += Block(0x7B, 0x4000, "");
  return out;
}

TEST(Rar, UnarchiveStoredEntries) {
  std::string root = TempDir();
  // The tops a and b bring in the folder set, taken from the archive's name. The entry that climbs
  // out with ../ must be skipped without ending the run, which ContinueOnError permits.
  WriteFile(root + "/set.2023.rar", MakeRar({{"a/1", "one"}, {"b/2", "two"}, {"../evil", "x"}, {"b/ln", "1", S_IFLNK | 0777}}));
  Rar r;
  r.ImplicitTopLevelFolder = true;
  r.ContinueOnError = true;
  r.MkdirAll = true;
  auto s = r.Unarchive(root + "/set.2023.rar", root + "/d");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(root + "/d/set/a/1"), "one");
  EXPECT_EQ(ReadFile(root + "/d/set/b/2"), "two");
  EXPECT_FALSE(Exists(root + "/d/evil"));
  EXPECT_FALSE(Exists(root + "/evil"));
  EXPECT_FALSE(Exists(root + "/d/set/b/ln"));  // links are skipped
  // Without overwrite the existing file fails its entry.
  Rar again;
  // All options are off here, so the first entry, a/1, already ends the run.
  s = again.Unarchive(root + "/set.2023.rar", root + "/d/set");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "reading file in rar archive: file already exists: " + root + "/d/set/a/1");
  testing::Sh("rm -rf " + root);
}

TEST(Rar, ExtractAndWalk) {
  std::string root = TempDir();
  WriteFile(root + "/x.rar", MakeRar({{"docs", "", S_IFDIR | 0755}, {"docs/a", "A"}, {"other", "O"}}));
  Rar r;
  // Naming a directory brings its content along and leaves its sibling out.
  ASSERT_TRUE(r.Extract(root + "/x.rar", "docs", root + "/d"));
  EXPECT_EQ(ReadFile(root + "/d/docs/a"), "A");
  EXPECT_FALSE(Exists(root + "/d/other"));
  std::vector<std::string> names;
  ASSERT_TRUE(r.Walk(root + "/x.rar", [&](File& f) -> base::Status {
    names.push_back(f.info.name);
    return {};
  }));
  // Walk gives full archive paths in stored order, directory entries included.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a", "other"}));
  testing::Sh("rm -rf " + root);
}

}  // namespace
}  // namespace quillora::archiver
