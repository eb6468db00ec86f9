/*
 * Builds small HEIF files in memory, box by box, and checks what File answers about them, from
 * error texts to item bytes and properties. The helpers nest: locEntry feeds iloc, and iloc, iinf
 * and pitm give the children that file() wraps in a meta box behind a fixed ftyp. The bytes go
 * into a StringReaderAt, which has to outlive the File reading through it. Errors are compared as
 * exact strings, so rewording a message in the reader breaks these tests.
 */
#include "pictorn/ormvale/heif/heif.h"

#include <gtest/gtest.h>

#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale::heif {
namespace {

using testing::be16;
using testing::be32;
using testing::Box;
using testing::FullBox;

const std::string kFtyp = Box("ftyp", std::string("heic") + be32(0) + "mif1");

// The first byte declares 4-byte offsets and lengths, the be32 pairs locEntry writes; the zero
// byte gives the base offset and the index no width, so locEntry leaves both out. The explicit
// length 2 keeps that zero byte, which a plain C string would drop.
std::string iloc(const std::string& entries, int count) {
  return FullBox("iloc", 1, 0, std::string("\x44\x00", 2) + be16(count) + entries);
}
std::string locEntry(uint16_t id, int method, std::vector<std::pair<uint32_t, uint32_t>> extents) {
  std::string s = be16(id) + be16(method) + be16(0) + be16(static_cast<uint32_t>(extents.size()));
  for (auto [o, l] : extents) s += be32(o) + be32(l);
  return s;
}
std::string iinf(const std::vector<std::pair<uint16_t, std::string>>& items) {
  std::string s = be16(static_cast<uint32_t>(items.size()));
  for (const auto& [id, type] : items) s += testing::Infe(id, type);
  return FullBox("iinf", 0, 0, s);
}
std::string pitm(uint16_t id) { return FullBox("pitm", 0, 0, be16(id)); }
std::string file(const std::string& metaChildren, const std::string& after = "") {
  return kFtyp + FullBox("meta", 0, 0, metaChildren) + after;
}

TEST(FileTest, MetadataErrors) {
  // The truncated meta declares 100 bytes but the data stops after 20 of them, inside its first
  // child; the error is then a bare EOF that names no box.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"no pitm", file(iinf({{1, "hvc1"}})), "heif: HEIF file lacks primary item box"},
      {"meta first", FullBox("meta", 0, 0, ""), "error reading \"ftyp\" box: got box type \"meta\" instead"},
      {"mdat second", kFtyp + Box("mdat", ""), "error reading \"meta\" box: got box type \"mdat\" instead"},
      {"infe version 1", file(pitm(1) + FullBox("iinf", 0, 0, be16(1) + FullBox("infe", 1, 0, be16(1)))),
       "error parsing ItemInfoEntry in ItemInfoBox: TODO: found version 1 infe box. Only 2 is supported now."},
      {"unknown item", file(pitm(9) + iinf({{1, "hvc1"}})), "heif: unknown item"},
      {"truncated meta", kFtyp + be32(100) + "meta" + std::string(4, '\0') + be32(30) + "pitm", "EOF"},
      {"empty file", "", "error reading \"ftyp\" box: EOF"},
  };
  for (const auto& c : cases) {
    StringReaderAt ra(c.data);
    File f(&ra);
    auto it = f.PrimaryItem();
    ASSERT_FALSE(it) << c.name;
    EXPECT_EQ(it.error().Text(), c.want) << c.name;
    // Remembered: the same answer again.
    if (c.name != "no pitm" && c.name != "unknown item") {
      // The two cases left out fail over the primary item rather than over reading the boxes, so
      // EXIF is not expected to repeat their text.
      EXPECT_EQ(f.EXIF().error().Text(), c.want) << c.name;
    }
  }
}

TEST(FileTest, UnknownKindsInMetaAreSkipped) {
  StringReaderAt ra(file(Box("grpl", "xyz") + pitm(1) + iinf({{1, "hvc1"}})));
  File f(&ra);
  auto it = f.PrimaryItem();
  ASSERT_TRUE(it) << it.error().Text();
  EXPECT_EQ(it->Info->ItemType, "hvc1");
}

TEST(FileTest, ItemData) {
  std::string mdat = "0123456789";
  // Item 6 has no location; item 3 is empty; item 7 reaches past the file.
  // The file is built twice: the first time to learn where mdat starts.
  std::string data;
  uint32_t mdatAt = 0;
  // Offsets take four bytes whatever their value, so the second pass gives a file of the same
  // length and mdatAt stays right.
  for (int pass = 0; pass < 2; pass++) {
    data = file(pitm(1) +
                iinf({{1, "grid"}, {2, "hvc1"}, {3, "hvc1"}, {4, "hvc1"}, {5, "hvc1"}, {6, "hvc1"}, {7, "hvc1"}, {8, "hvc1"}}) +
                iloc(locEntry(1, 1, {{2, 3}}) + locEntry(2, 0, {{0, 4}, {4, 4}}) + locEntry(3, 0, {{0, 0}}) +
                         locEntry(4, 0, {{0, 209715201}}) + locEntry(5, 1, {{4, 3}}) + locEntry(7, 0, {{0, 5000}}) +
                         locEntry(8, 0, {{mdatAt + 2, 3}}),
                     7) +
                Box("idat", "abcdef")) +
           Box("mdat", mdat);
    mdatAt = static_cast<uint32_t>(data.size() - mdat.size());
  }
  StringReaderAt ra(data);
  File f(&ra);
  // Method 1 counts from the start of the idat payload: item 1 takes 3 bytes from offset 2 of
  // abcdef, while item 5 would end at 7 of 6. Method 0 counts from the start of the file. Item 4
  // asks for one byte more than kMaxItemSize and is also longer than the file, so its message
  // shows that the size limit is tested before the end of the file.
  struct Case {
    uint16_t id;
    std::string want, err;
  } cases[] = {
      {1, "cde", ""},
      {2, "", "heif: expected 1 section, saw 2"},
      {3, "", ""},
      {4, "", "heif: declared size 209715201 exceeds threshold of 209715200 bytes"},
      {5, "", "heif: idat out of bound"},
      {6, "", "heif: item has no location"},
      {7, "", "heif: item data lies beyond the end of the file"},
      {8, "234", ""},
  };
  for (const auto& c : cases) {
    auto it = f.ItemByID(c.id);
    ASSERT_TRUE(it) << c.id;
    auto d = f.GetItemData(*it);
    if (c.err.empty()) {
      ASSERT_TRUE(d) << c.id << ": " << d.error().Text();
      EXPECT_EQ(*d, c.want) << c.id;
    } else {
      ASSERT_FALSE(d) << c.id;
      EXPECT_EQ(d.error().Text(), c.err) << c.id;
    }
  }
}

TEST(FileTest, NoIdat) {
  StringReaderAt ra(file(pitm(1) + iinf({{1, "grid"}}) + iloc(locEntry(1, 1, {{0, 1}}), 1)));
  File f(&ra);
  auto it = f.PrimaryItem();
  ASSERT_TRUE(it);
  EXPECT_EQ(f.GetItemData(*it).error().Text(), "heif: no idat for item");
}

TEST(FileTest, Exif) {
  auto build = [](const std::string& exifData) {
    std::string children = pitm(1) + iinf({{1, "hvc1"}, {2, "Exif"}}) + iloc(locEntry(2, 1, {{0, static_cast<uint32_t>(exifData.size())}}), 1) +
                           Box("idat", exifData);
    return file(children);
  };
  {
    StringReaderAt ra(build(be32(0) + std::string("Exif\0\0MM", 8)));
    File f(&ra);
    auto e = f.EXIF();
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(*e, std::string("Exif\0\0MM", 8));
  }
  {
    // Two bytes cannot hold the 4-byte offset field, and that counts as no EXIF rather than as an
    // error of its own.
    StringReaderAt ra(build("ab"));
    File f(&ra);
    EXPECT_EQ(f.EXIF().error().Text(), "heif: no EXIF found");
  }
  {
    StringReaderAt ra(file(pitm(1) + iinf({{1, "hvc1"}})));
    File f(&ra);
    EXPECT_EQ(f.EXIF().error().Text(), "heif: no EXIF found");
  }
}

TEST(FileTest, PropertiesFromFirstIpmaNamingTheItem) {
  std::string ipco = Box("ipco", testing::Ispe(10, 20) + testing::Ispe(30, 40) + Box("free", ""));
  auto ipma = [](uint16_t id, std::vector<int> idx) {
    std::string s = be32(1) + be16(id) + static_cast<char>(idx.size());
    for (int i : idx) s += static_cast<char>(i);
    return FullBox("ipma", 0, 0, s);
  };
  // Index 0 and out-of-range indexes are passed over; the unknown "free"
  // is kept unparsed.
  StringReaderAt ra(
      file(pitm(1) + iinf({{1, "hvc1"}, {2, "hvc1"}}) + Box("iprp", ipco + ipma(2, {1}) + ipma(1, {0, 9, 3, 2}) + ipma(1, {1}))));
  File f(&ra);
  auto it = f.PrimaryItem();
  ASSERT_TRUE(it);
  // Indexes into ipco start at 1, so of 0, 9, 3, 2 there remain free (3) and the 30 by 40 ispe
  // (2), in the order listed. Merging the last ipma would add a third property.
  ASSERT_EQ(it->Properties.size(), 2u);
  EXPECT_EQ(it->Properties[0].Type().String(), "free");
  auto ext = it->SpatialExtents();
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->first, 30u);
  EXPECT_EQ(ext->second, 40u);
  EXPECT_EQ(it->HevcConfig(), nullptr);
}

TEST(FileTest, References) {
  // The dimg entry stands in the first box alone, so a null answer tells replacing from merging.
  StringReaderAt ra(file(pitm(1) + iinf({{1, "grid"}}) + testing::Iref(1, "dimg", {4, 5}) + testing::Iref(2, "thmb", {1})));
  File f(&ra);
  auto it = f.PrimaryItem();
  ASSERT_TRUE(it);
  // The second iref replaced the first.
  EXPECT_EQ(it->Reference("dimg"), nullptr);
}

}  // namespace
}  // namespace pictorn::ormvale::heif
