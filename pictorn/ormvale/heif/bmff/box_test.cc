/*
 * Builds boxes byte by byte as strings and checks what the reader and the parsers of the single
 * kinds make of them, by field value on success and by exact error text on failure. The ReaderTest
 * cases drive Reader over a stream and look at headers, bodies and the step from one box to the
 * next. Most of the BoxesTest cases go through parseOne, which reads one box and parses it, and
 * then cast the result to the expected kind. The error texts are compared in full, so rewording a
 * message in the parsers breaks tests here.
 */
#include <gtest/gtest.h>

#include "lib/base/error.h"
#include "pictorn/ormvale/heif/bmff/box.h"
#include "pictorn/ormvale/heif/bmff/boxes.h"
#include "pictorn/testing/fixture.h"

namespace pictorn::ormvale::heif::bmff {
namespace {

using testing::be16;
using testing::be32;
using testing::Box;
using testing::FullBox;

// Big-endian, so the high 32 bits go first: 24 becomes four zero bytes followed by 00 00 00 18.
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// Parses one box of the given bytes through the sequential reader.
Result<std::shared_ptr<const ParsedBox>> parseOne(const std::string& bytes) {
  // The stream and the reader live only inside this function, so the box is parsed before
  // returning. Callers use the result after both are gone, which works because the parsed kinds
  // hold their own copies of strings and children.
  StringStream s(bytes);
  Reader r(&s);
  auto b = r.ReadBox();
  if (!b) return std::unexpected(b.error());
  return b->Parse();
}

// Gives an empty string when parsing succeeds, so a table case that unexpectedly parses shows up
// as a mismatch with its non-empty wanted text.
std::string errText(const std::string& bytes) {
  auto p = parseOne(bytes);
  return p ? "" : p.error().Text();
}

TEST(ReaderTest, LargeSizeHeader) {
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. The 24 covers the
  // whole box: 4 size bytes, 4 type bytes, 8 bytes of long size and 8 of payload.
  std::string data = be32(1) + "free" + be64(24) + "12345678" + Box("skip", "x");
  StringStream s(data);
  Reader r(&s);
  auto b = r.ReadBox();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Size(), 24);
  auto body = ReadAllLimited(b->Body(), 100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "12345678");
  // The following box is found only if the reader took 16 header bytes, not 8, off the declared
  // size.
  auto next = r.ReadBox();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Type().String(), "skip");
}

// The sizes in the messages are what is left after the header. A short header takes 8 bytes, so
// size 4 leaves -4; a long one takes 16, so size 8 leaves -8. An empty stream gives plain EOF
// while a cut header gives unexpected EOF, and container parsing depends on that difference to
// tell a normal end from damage.
TEST(ReaderTest, HeaderErrors) {
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"size 4", be32(4) + "abcd", "Box header for \"abcd\" has size 4, suggesting -4 (negative) bytes remain"},
      {"64-bit size 8", be32(1) + "abcd" + be64(8), "Box header for \"abcd\" has size 8, suggesting -8 (negative) bytes remain"},
      {"top bit set", be32(1) + "abcd" + be64(uint64_t{1} << 63), "unexpectedly large box \"abcd\""},
      {"short header", std::string("\0\0\0", 3), "unexpected EOF"},
      {"short 64-bit size", be32(1) + "abcd" + "\0\0", "unexpected EOF"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    StringStream s(c.data);
    Reader r(&s);
    auto b = r.ReadBox();
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().Text(), c.want) << c.name;
  }
}

TEST(ReaderTest, SizeZeroRunsToEnd) {
  std::string data = Box("ftyp", "heic") + be32(0) + "mdat" + "rest of the file";
  StringStream s(data);
  Reader r(&s);
  // The body of the first box is left unread on purpose: the next ReadBox has to skip it to land
  // on the following header.
  ASSERT_TRUE(r.ReadBox());
  auto b = r.ReadBox();
  ASSERT_TRUE(b);
  // Size reports the declared 0, not the real length, so code that needs the length must read the
  // body.
  EXPECT_EQ(b->Size(), 0);
  auto body = ReadAllLimited(b->Body(), 100);
  EXPECT_EQ(*body, "rest of the file");
  auto end = r.ReadBox();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(quillora::base::ErrEOF()));
}

TEST(ReaderTest, ReadAndParseBoxTexts) {
  {
    // The start of a JPEG file. Its first four bytes are taken as the size and the next four, 00
    // 10 4A 46, as the type, which is why the message shows the type with two escaped bytes.
    std::string data = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0", 11);
    StringStream s(data);
    Reader r(&s);
    auto b = r.ReadAndParseBox("ftyp");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "error reading \"ftyp\" box: got box type \"\\x00\\x10JF\" instead");
  }
  {
    StringStream s("");
    Reader r(&s);
    EXPECT_EQ(r.ReadAndParseBox("ftyp").error().Text(), "error reading \"ftyp\" box: EOF");
  }
  {
    // The major brand needs four bytes and only two are there, so the header is accepted and the
    // failure comes from parsing, with a different message prefix.
    std::string data = Box("ftyp", "he");
    StringStream s(data);
    Reader r(&s);
    EXPECT_EQ(r.ReadAndParseBox("ftyp").error().Text(), "error parsing read \"ftyp\" box: unexpected EOF");
  }
}

TEST(BoxesTest, FileType) {
  // Ten bytes follow the minor version: two whole brands and a remainder "xy", which is dropped
  // without an error.
  auto p = parseOne(Box("ftyp", std::string("heic") + be32(0) + "mif1heicxy"));
  ASSERT_TRUE(p);
  auto f = std::dynamic_pointer_cast<const FileTypeBox>(*p);
  EXPECT_EQ(f->MajorBrand, "heic");
  EXPECT_EQ(f->Compatible, (std::vector<std::string>{"mif1", "heic"}));
}

TEST(BoxesTest, InfeMimeWithoutEncoding) {
  // The explicit length 14 keeps the embedded and final zero bytes that a plain literal would
  // lose. The payload ends right after the content type, so the optional encoding stays empty
  // where reading it would fail.
  auto p = parseOne(FullBox("infe", 2, 0, be16(7) + be16(0) + "mime" + std::string("name\0text/xml\0", 14)));
  ASSERT_TRUE(p);
  auto e = std::dynamic_pointer_cast<const ItemInfoEntry>(*p);
  EXPECT_EQ(e->ItemID, 7);
  EXPECT_EQ(e->Name, "name");
  EXPECT_EQ(e->ContentType, "text/xml");
  EXPECT_EQ(e->ContentEncoding, "");
}

TEST(BoxesTest, IpmaWideIndexes) {
  // Flag bit 0 selects 16-bit associations. 0x8001 splits into the top bit, essential, and the low
  // 15 bits, index 1.
  auto p = parseOne(FullBox("ipma", 0, 1, be32(1) + be16(3) + "\x01" + std::string("\x80\x01", 2)));
  ASSERT_TRUE(p);
  auto a = std::dynamic_pointer_cast<const ItemPropertyAssociation>(*p);
  ASSERT_EQ(a->Entries.size(), 1u);
  EXPECT_EQ(a->Entries[0].ItemID, 3u);
  ASSERT_EQ(a->Entries[0].Associations.size(), 1u);
  EXPECT_TRUE(a->Entries[0].Associations[0].Essential);
  EXPECT_EQ(a->Entries[0].Associations[0].Index, 1);
}

TEST(BoxesTest, HvcCAsHeader) {
  // The 22 zero bytes fill the fixed part of the configuration, and the byte after them is the
  // number of arrays, 2.
  std::string p = std::string(22, '\0') + "\x02";
  p += std::string("\x20", 1) + be16(1) + be16(3) + "VPS";
  // The second array announces three units of lengths 2, 0 and 3. The empty one is dropped while
  // parsing, so the header below has no bare zero length between "SP" and "PPS".
  p += std::string("\x21", 1) + be16(3) + be16(2) + "SP" + be16(0) + be16(3) + "PPS";
  auto r = parseOne(Box("hvcC", p));
  ASSERT_TRUE(r);
  auto h = std::dynamic_pointer_cast<const ItemHevcConfigBox>(*r);
  EXPECT_EQ(h->AsHeader(), be32(3) + "VPS" + be32(2) + "SP" + be32(3) + "PPS");
}

TEST(BoxesTest, ItemLocation) {
  // Version 1 with 4-byte offsets, 8-byte lengths and a 4-byte base offset.
  std::string p = std::string("\x48\x40", 2) + be16(1) + be16(5) + be16(1) + be16(0) + be32(100) + be16(1) +
                  be32(7) + be64(9);
  // The nibbles of 0x48 give 4-byte offsets and 8-byte lengths, and the high nibble of 0x40 a
  // 4-byte base offset. The item then reads as ID 5, method 1, data reference 0, base 100 and one
  // extent of offset 7 and length 9.
  auto r = parseOne(FullBox("iloc", 1, 0, p));
  ASSERT_TRUE(r);
  auto l = std::dynamic_pointer_cast<const ItemLocationBox>(*r);
  ASSERT_EQ(l->Items.size(), 1u);
  EXPECT_EQ(l->Items[0].ItemID, 5);
  EXPECT_EQ(l->Items[0].ConstructionMethod, 1);
  EXPECT_EQ(l->Items[0].BaseOffset, 100u);
  EXPECT_EQ(l->Items[0].Extents[0].Offset, 7u);
  EXPECT_EQ(l->Items[0].Extents[0].Length, 9u);
}

TEST(BoxesTest, UnknownKind) { EXPECT_EQ(errText(Box("grpl", "")), "heif: unknown box"); }

// Truncated and hostile structures: each fails with its error, quickly and
// without large allocations.
TEST(BoxesTest, HostileTable) {
  // A well-formed box of a known kind, used as a child in places where another kind is required,
  // so that the kind check fails and not the parsing.
  std::string ispe = FullBox("ispe", 0, 0, be32(1) + be32(1));
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"iprp with only ipco", Box("iprp", Box("ipco", ispe)), "expect at least 2 boxes in children; got 0"},
      {"iprp first not ipco", Box("iprp", ispe + Box("ipma", "")),
       "unexpected type ImageSpatialExtentsProperty for ItemPropertieBox.PropertyContainer"},
      {"iprp second not ipma", Box("iprp", Box("ipco", "") + ispe),
       "unexpected box \"ispe\" instead of ItemPropertyAssociation"},
      {"iprp first unparsable", Box("iprp", Box("ipcx", "") + Box("ipma", "")),
       "failed to parse first box, \"ipcx\": heif: unknown box"},
      {"iprp bad ipma", Box("iprp", Box("ipco", "") + FullBox("ipma", 0, 0, be32(5))),
       "failed to parse association box: EOF"},
      {"iloc offset size 3", FullBox("iloc", 0, 0, std::string("\x30\x00", 2) + be16(1) + be16(1) + be16(0) + be16(1) + "abc"),
       "invalid uintn read size"},
      {"iloc zero-size extents without end",
       FullBox("iloc", 0, 0, std::string("\x00\x00", 2) + be16(0xffff) + [] {
         std::string s;
         // With offset and length sizes of 0 an extent takes no payload bytes, so the end of the
         // data can't stop the inner loop. Sixteen items of 65535 extents make 1048560, and the
         // 17th item passes the cap of 1048576.
         for (int i = 0; i < 40; i++) s += be16(1) + be16(0) + be16(0xffff);
         return s;
       }()),
       "iloc: too many extents"},
      {"iloc truncated item", FullBox("iloc", 0, 0, std::string("\x44\x00", 2) + be16(3) + be16(1)), "EOF"},
      {"ipma huge count", FullBox("ipma", 0, 0, be32(0xffffffff) + be16(1) + "\x01\x01"), "EOF"},
      {"infe version 1", FullBox("infe", 1, 0, be16(1)), "TODO: found version 1 infe box. Only 2 is supported now."},
      {"infe name without end", FullBox("infe", 2, 0, be16(1) + be16(0) + "hvc1" + "abc"), "EOF"},
      {"iinf bad entry", FullBox("iinf", 0, 0, be16(1) + FullBox("infe", 3, 0, "")),
       "error parsing ItemInfoEntry in ItemInfoBox: TODO: found version 3 infe box. Only 2 is supported now."},
      {"hvcC short unit", Box("hvcC", std::string(22, '\0') + "\x01\x20" + be16(1) + be16(100) + "ab"),
       "unexpected EOF"},
      {"hvcC short header", Box("hvcC", std::string(10, '\0')), "unexpected EOF"},
      {"meta child negative size", FullBox("meta", 0, 0, be32(3) + "hdlr"),
       "Box header for \"hdlr\" has size 3, suggesting -5 (negative) bytes remain"},
      {"pitm empty", FullBox("pitm", 0, 0, ""), "EOF"},
      {"ispe short", FullBox("ispe", 0, 0, be32(1)), "EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(c.data), c.want) << c.name;
}

TEST(BoxesTest, TruncatedChildKeepsWhatIsThere) {
  // A child declaring more than its container holds is cut to what exists.
  auto p = parseOne(FullBox("meta", 0, 0, be32(1000) + "free" + "abc"));
  // The child declares 1000 bytes and has 3 after its header. That is accepted, unlike a header
  // that is itself cut short.
  ASSERT_TRUE(p);
  auto m = std::dynamic_pointer_cast<const MetaBox>(*p);
  ASSERT_EQ(m->Children.size(), 1u);
}

TEST(BoxesTest, TruncatedIrefEntryKeepsZeros) {
  // The entry announces three target IDs and carries one. The list keeps the announced length,
  // with zeros for the two that are absent.
  auto p = parseOne(FullBox("iref", 0, 0, Box("dimg", be16(1) + be16(3) + be16(5))));
  ASSERT_TRUE(p);
  auto r = std::dynamic_pointer_cast<const ItemReferenceBox>(*p);
  ASSERT_EQ(r->ItemRefs.size(), 1u);
  EXPECT_EQ(r->ItemRefs[0].ToItemIDs, (std::vector<uint32_t>{5, 0, 0}));
}

// Endless zeros: a box declaring a size far beyond the in-memory limit.
class Zeros : public Stream {
 public:
  // Fills the whole request and never returns 0, so a reader without a limit would not come to an
  // end.
  Result<size_t> Read(char* p, size_t n) override {
    std::fill(p, p + n, 0);
    return n;
  }
};

TEST(BoxesTest, ChildAboveMemoryLimitRefused) {
  // meta of size 0 (to the end), one child of 100 MiB of zeros.
  std::string prefix = be32(0) + "meta" + std::string(4, '\0') + be32(100 << 20) + "idat";
  StringStream first(prefix);
  Zeros z;
  // Serves the first stream until it returns 0 bytes, the sign of its end, and then the second. An
  // error from the first is passed on without trying the second.
  struct Cat : Stream {
    Stream *a, *b;
    Result<size_t> Read(char* p, size_t n) override {
      auto r = a->Read(p, n);
      if (!r || *r > 0) return r;
      return b->Read(p, n);
    }
  } cat;
  cat.a = &first;
  cat.b = &z;
  Reader r(&cat);
  auto m = r.ReadAndParseBox("meta");
  ASSERT_FALSE(m);
  // The limit is 64 MiB and the child declares 100 MiB. The refusal comes from loading the child
  // while parsing meta, so it carries the prefix for meta.
  EXPECT_EQ(m.error().Text(), "error parsing read \"meta\" box: box data exceeds limit of 67108864 bytes");
}

TEST(BoxesTest, FailedParseCanBeAskedAgain) {
  // The outer box only carries the inner one and is never parsed, so its type needs no parser. The
  // inner payload is four bytes of 1, which makes its version 1.
  std::string data = Box("wrap", Box("infe", std::string(4, '\x01')));
  StringStream s(data);
  Reader r(&s);
  auto b = r.ReadBox();
  auto body = ReadAllLimited(b->Body(), 100);
  StringStream inner(*body);
  Reader ir(&inner);
  auto c = ir.ReadBox();
  auto payload = ReadAllLimited(c->Body(), 100);
  // The qualified name is needed because plain Box means the test helper in this file.
  auto child = bmff::Box::FromBytes(c->Type(), c->Size(), *payload);
  EXPECT_FALSE(child.Parse());
  // Asking again after a failure must give the same error, not a success or an end-of-data error
  // from a payload already used up.
  EXPECT_EQ(child.Parse().error().Text(), "TODO: found version 1 infe box. Only 2 is supported now.");
}

}  // namespace
}  // namespace pictorn::ormvale::heif::bmff
