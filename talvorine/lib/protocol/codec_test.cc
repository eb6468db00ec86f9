/*
 * Pins the wire format of the protocol messages byte for byte. One table marshals records and
 * compares the output with expected bytes; a second feeds bytes to Unmarshal and checks either the
 * record or the exact error text. The remaining tests send a larger index through both directions
 * and check the printed enum names. Since the expected bytes are what peers exchange, a change
 * that breaks a table entry changes the protocol.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {
namespace {

// Takes ints so that values above 0x7F need no cast at the call and zero bytes are kept, where a C
// string would end at the first zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Every byte differs from the others, so a lost, shifted or swapped byte shows up in a comparison.
DeviceID Seq() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; i++) b[i] = static_cast<uint8_t>(i);
  return DeviceID(b);
}

// Encoding: a record and the bytes it must give.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

// Each key is the field number times 8 plus the wire type, so 0x1A is field 3 with type 2, a
// length-prefixed value. Single number and string fields are left out when zero or empty, which is
// why an empty Request gives no bytes.
TEST(Codec, EncodeGolden) {
  std::string seq32 = std::string(Seq().View());
  std::string zero32(32, '\0');
  EncodeCase cases[] = {
      {"empty ping", [] { return Ping().Marshal(); }, ""},
      {"header type 0 none", [] { return Header().Marshal(); }, ""},
      {"header request lz4",
       [] {
         Header h;
         h.Type = MessageTypeRequest;
         h.Compression = MessageCompressionLZ4;
         return h.Marshal();
       },
       Bytes({0x08, 0x03, 0x10, 0x01})},
      {"request id 0", [] { return Request().Marshal(); }, ""},
      {"request id 1 name",
       [] {
         Request r;
         r.ID = 1;
         r.Name = "a";
         return r.Marshal();
       },
       Bytes({0x08, 0x01, 0x1A, 0x01, 'a'})},
      {"fileinfo empty version", [] { return FileInfo().Marshal(); }, Bytes({0x4A, 0x00})},
      {"vector zero counter",
       [] {
         // Elements of a repeated field are written even when empty: key 0x0A, then length 0.
         Vector v;
         v.Counters.emplace_back();
         return v.Marshal();
       },
       Bytes({0x0A, 0x00})},
      {"fileinfo local flags",
       [] {
         // The key 0xC0 0x3E is 0x40 + (0x3E << 7) = 8000, field 1000 as a varint. The 0x4A 0x00
         // before it is the empty version, which is written in every record.
         FileInfo f;
         f.LocalFlags = 1;
         return f.Marshal();
       },
       Bytes({0x4A, 0x00, 0xC0, 0x3E, 0x01})},
      {"fileinfo version hash",
       [] {
         // 0xCA 0x3E decodes to 8010, which is field 1001 with wire type 2.
         FileInfo f;
         f.VersionHash = "x";
         return f.Marshal();
       },
       Bytes({0x4A, 0x00, 0xCA, 0x3E, 0x01, 'x'})},
      {"fileinfo field order",
       [] {
         // Sets every field up to number 19 that the record writes here, to show that output
         // follows ascending field numbers. From field 16 on a key needs two bytes: 0x82 0x01 is
         // 130 = 16 * 8 + 2.
         FileInfo f;
         f.Name = "n";
         f.Type = FileInfoTypeDirectory;
         f.Size = 2;
         // Octal 0755 is 493, written as 0xED 0x03: 109 + 3 * 128.
         f.Permissions = 0755;
         f.ModifiedS = 5;
         f.Deleted = true;
         f.RawInvalid = true;
         f.NoPermissions = true;
         f.Version.Counters.push_back([] {
           Counter c;
           c.ID = 1;
           c.Value = 2;
           return c;
         }());
         f.Sequence = 3;
         f.ModifiedNs = 4;
         f.ModifiedBy = 7;
         // 131072 is 8 << 14, hence two empty 7-bit groups and then 0x08.
         f.RawBlockSize = 131072;
         f.Blocks.emplace_back();
         f.SymlinkTarget = "t";
         f.BlocksHash = "h";
         f.Encrypted = "e";
         return f.Marshal();
       },
       Bytes({0x0A, 0x01, 'n', 0x10, 0x01, 0x18, 0x02, 0x20, 0xED, 0x03, 0x28, 0x05, 0x30, 0x01, 0x38, 0x01, 0x40,
              0x01, 0x4A, 0x06, 0x0A, 0x04, 0x08, 0x01, 0x10, 0x02, 0x50, 0x03, 0x58, 0x04, 0x60, 0x07, 0x68, 0x80,
              0x80, 0x08, 0x82, 0x01, 0x00, 0x8A, 0x01, 0x01, 't', 0x92, 0x01, 0x01, 'h', 0x9A, 0x01, 0x01, 'e'})},
      {"blockinfo order",
       [] {
         // Hash is assigned first but comes out third, because the field number and not the order
         // of assignment decides.
         BlockInfo b;
         b.Hash = "h";
         b.Offset = 1;
         b.Size = 2;
         b.WeakHash = 3;
         return b.Marshal();
       },
       Bytes({0x08, 0x01, 0x10, 0x02, 0x1A, 0x01, 'h', 0x20, 0x03})},
      {"negative enum",
       [] {
         // The value is sign-extended to 64 bits, so -1 takes ten bytes: nine groups of seven set
         // bits and one last bit.
         Header h;
         h.Type = static_cast<MessageType>(-1);
         return h.Marshal();
       },
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"negative int as 64 bits",
       [] {
         Request r;
         r.Size = -1;
         return r.Marshal();
       },
       Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"int held wider than 32 bits",
       [] {
         // Four 0x80 bytes carry 28 zero bits and 0x10 << 28 is 2^32, so the value must not be
         // narrowed to 32 bits on the way.
         Request r;
         r.ID = int64_t{1} << 32;
         return r.Marshal();
       },
       Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10})},
      {"block indexes unpacked with zero",
       [] {
         // Each index gets its own key 0x20 and the zero is kept; leaving it out would shift the
         // list. The leading 0x1A 0x00 is the empty version.
         FileDownloadProgressUpdate u;
         u.BlockIndexes = {0, 5};
         return u.Marshal();
       },
       Bytes({0x1A, 0x00, 0x20, 0x00, 0x20, 0x05})},
      {"device zero id always written", [] { return Device().Marshal(); },
       Bytes({0x0A, 0x20}) + zero32},
      {"device id and addresses",
       [] {
         // The empty address still takes an entry, and 300 is split into 0xAC 0x02: 44 + 2 * 128.
         Device d;
         d.ID = Seq();
         d.Addresses = {"", "a"};
         d.IndexID = 300;
         return d.Marshal();
       },
       Bytes({0x0A, 0x20}) + seq32 + Bytes({0x1A, 0x00, 0x1A, 0x01, 'a', 0x40, 0xAC, 0x02})},
      {"folder with device key 16",
       [] {
         // The inner length 0x22 is 34: the two bytes 0x0A 0x20 and the 32 zero bytes of the ID.
         Folder f;
         f.Devices.emplace_back();
         return f.Marshal();
       },
       Bytes({0x82, 0x01, 0x22, 0x0A, 0x20}) + zero32},
      {"cluster config empty folder",
       [] {
         ClusterConfig c;
         c.Folders.emplace_back();
         return c.Marshal();
       },
       Bytes({0x0A, 0x00})},
      {"index with empty file",
       [] {
         // An otherwise empty file still has length 2, because its version is written.
         Index i;
         i.Folder = "f";
         i.Files.emplace_back();
         return i.Marshal();
       },
       Bytes({0x0A, 0x01, 'f', 0x12, 0x02, 0x4A, 0x00})},
      {"response", [] {
         Response r;
         r.ID = 2;
         r.Data = "d";
         r.Code = ErrorCodeNoSuchFile;
         return r.Marshal();
       },
       Bytes({0x08, 0x02, 0x12, 0x01, 'd', 0x18, 0x02})},
      {"hello", [] {
         Hello h;
         h.DeviceName = "a";
         h.ClientName = "zidov";
         h.ClientVersion = "v1";
         return h.Marshal();
       },
       Bytes({0x0A, 0x01, 'a', 0x12, 0x05, 'z', 'i', 'd', 'o', 'v', 0x1A, 0x02, 'v', '1'})},
      {"non-utf8 string kept", [] {
         // These bytes are not valid UTF-8; the encoder must pass them through without checking or
         // replacing them.
         Close c;
         c.Reason = "\xff\xfe";
         return c.Marshal();
       },
       Bytes({0x0A, 0x02, 0xFF, 0xFE})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

// Decoding: bytes into a record of a kind; the error text or a check.
struct DecodeCase {
  const char* name;
  std::string in;
  std::function<base::Status(std::string_view)> decode;
  std::string err;  // empty: success
};

// Adapts a record type to the table's decode signature. The record is created afresh for each
// call, so no state leaks between cases.
template <typename T>
std::function<base::Status(std::string_view)> Into(std::function<void(const T&)> check = nullptr) {
  return [check](std::string_view in) -> base::Status {
    T r;
    auto st = r.Unmarshal(in);
    // A default-constructed check is empty and calling it would throw, so it is tested first; it
    // also runs only on records that decoded.
    if (st && check) check(r);
    return st;
  };
}

TEST(Codec, DecodeGolden) {
  std::string seq32 = std::string(Seq().View());
  // Covers tolerated input as well as failures. Unknown fields and whole groups are skipped (0x1B
  // opens a group in field 3, 0x1C closes it), a repeated single number keeps the last value, and
  // a repeated version adds its counters to those already read. Error texts are compared in full,
  // including the record or field they name.
  DecodeCase cases[] = {
      {"empty is zero", "", Into<FileInfo>([](const FileInfo& f) { EXPECT_EQ(f, FileInfo()); }), ""},
      {"header type 9", Bytes({0x08, 0x09}),
       Into<Header>([](const Header& h) { EXPECT_EQ(static_cast<int>(h.Type), 9); }), ""},
      {"negative enum back", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Into<Header>([](const Header& h) { EXPECT_EQ(static_cast<int>(h.Type), -1); }), ""},
      {"int keeps 64 bits", Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}),
       Into<Request>([](const Request& r) { EXPECT_EQ(r.ID, int64_t{1} << 32); }), ""},
      {"uint32 keeps low 32 bits", Bytes({0x20, 0x81, 0x80, 0x80, 0x80, 0x10}),
       Into<BlockInfo>([](const BlockInfo& b) { EXPECT_EQ(b.WeakHash, 1u); }), ""},
      {"bool any nonzero", Bytes({0x30, 0x02}), Into<FileInfo>([](const FileInfo& f) { EXPECT_TRUE(f.Deleted); }),
       ""},
      {"packed block indexes", Bytes({0x22, 0x02, 0x00, 0x05}),
       Into<FileDownloadProgressUpdate>([](const FileDownloadProgressUpdate& u) {
         // Key 0x22 is field 4 as one length-prefixed run, holding both varints without keys of
         // their own.
         EXPECT_EQ(u.BlockIndexes, (std::vector<int64_t>{0, 5}));
       }),
       ""},
      {"unpacked block indexes", Bytes({0x20, 0x00, 0x20, 0x05}),
       Into<FileDownloadProgressUpdate>([](const FileDownloadProgressUpdate& u) {
         // The same field with one key per element; both forms must give the same list.
         EXPECT_EQ(u.BlockIndexes, (std::vector<int64_t>{0, 5}));
       }),
       ""},
      {"block indexes wrong wire type", Bytes({0x25, 0, 0, 0, 0}), Into<FileDownloadProgressUpdate>(),
       "proto: wrong wireType = 5 for field BlockIndexes"},
      {"device id 33 bytes", Bytes({0x0A, 0x21}) + seq32 + "x",
       Into<Device>([&](const Device& d) { EXPECT_EQ(d.ID, Seq()); }), ""},
      {"device id 31 bytes", Bytes({0x0A, 0x03, 'a', '"', 0x01}), Into<Device>(), "\"a\\\"\\x01\": not enough data"},
      {"unknown fixed32 dropped", Bytes({0x08, 0x01, 0x95, 0x03, 1, 2, 3, 4}),
       Into<Counter>([](const Counter& c) {
         EXPECT_EQ(c.ID, 1u);
         // The key 0x95 0x03 is 405, field 50 as a fixed 32-bit value. Encoding again gives only
         // the known field, so unknown data is not carried along.
         EXPECT_EQ(c.Marshal(), Bytes({0x08, 0x01}));
       }),
       ""},
      {"end group key", Bytes({0x04}), Into<FileInfo>(), "proto: FileInfo: wiretype end group for non-group"},
      {"key zero", Bytes({0x00}), Into<Counter>(), "proto: Counter: illegal tag 0 (wire type 0)"},
      {"varint of 11 bytes", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Into<Counter>(), "proto: integer overflow"},
      {"string past end", Bytes({0x0A, 0x05, 'a'}), Into<Close>(), "unexpected EOF"},
      {"ends inside varint", Bytes({0x08, 0x80}), Into<Counter>(), "unexpected EOF"},
      {"negative length", Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), Into<Close>(),
       "proto: negative length found during unmarshaling"},
      {"wrong wire type int", Bytes({0x6A, 0x00}), Into<FileInfo>(), "proto: wrong wireType = 2 for field RawBlockSize"},
      {"wrong wire type device id", Bytes({0x08, 0x01}), Into<Device>(), "proto: wrong wireType = 0 for field ID"},
      {"wrong wire type index id", Bytes({0x42, 0x00}), Into<Device>(), "proto: wrong wireType = 2 for field IndexID"},
      {"error inside counter unwrapped", Bytes({0x4A, 0x03, 0x0A, 0x01, 0x04}), Into<FileInfo>(),
       "proto: Counter: wiretype end group for non-group"},
      {"group skipped whole", Bytes({0x1B, 0x08, 0x01, 0x1C, 0x0A, 0x01, 'r'}),
       Into<Close>([](const Close& c) { EXPECT_EQ(c.Reason, "r"); }), ""},
      {"group never closed", Bytes({0x1B, 0x08, 0x01}), Into<Close>(), "unexpected EOF"},
      {"illegal wire type in skip", Bytes({0x1E}), Into<Close>(), "proto: illegal wireType 6"},
      {"second size wins", Bytes({0x18, 0x01, 0x18, 0x02}),
       Into<FileInfo>([](const FileInfo& f) { EXPECT_EQ(f.Size, 2); }), ""},
      {"two versions merge", Bytes({0x4A, 0x02, 0x0A, 0x00, 0x4A, 0x04, 0x0A, 0x02, 0x08, 0x01}),
       Into<FileInfo>([](const FileInfo& f) { EXPECT_EQ(f.Version.Counters.size(), 2u); }), ""},
      {"non-utf8 string", Bytes({0x0A, 0x02, 0xFF, 0xFE}),
       Into<Close>([](const Close& c) { EXPECT_EQ(c.Reason, "\xff\xfe"); }), ""},
      {"unknown type kept as number", Bytes({0x10, 0x07}),
       Into<FileInfo>([](const FileInfo& f) { EXPECT_EQ(static_cast<int>(f.Type), 7); }), ""},
  };
  for (const auto& c : cases) {
    auto st = c.decode(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Text());
    } else {
      // An assertion that ends the test, since the next line reads an error that exists only on
      // failure.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.err) << c.name;
    }
  }
}

// Uses nested and repeated records with values that need long varints, so that a wrong length
// prefix at some level would spoil the decode.
TEST(Codec, RoundTripAndSizes) {
  Index idx;
  idx.Folder = "default";
  for (int i = 0; i < 3; i++) {
    FileInfo f;
    f.Name = "file" + std::to_string(i);
    f.Size = 1 << 20;
    // A negative number takes ten bytes, the longest varint.
    f.ModifiedNs = -5;
    f.Version.Counters.push_back([] {
      Counter c;
      // The largest unsigned 64-bit value also fills all ten bytes.
      c.ID = 0xFFFFFFFFFFFFFFFFull;
      c.Value = 9;
      return c;
    }());
    BlockInfo b;
    b.Hash = std::string(32, 'h');
    b.Size = 131072;
    f.Blocks.push_back(b);
    idx.Files.push_back(f);
  }
  std::string enc = idx.Marshal();
  // The computed size must match the bytes really produced.
  EXPECT_EQ(enc.size(), idx.ProtoSize());
  Index back;
  // Stops here on failure, as comparing a partly filled record would only add noise.
  ASSERT_TRUE(back.Unmarshal(enc));
  EXPECT_EQ(back, idx);
}

TEST(Codec, EnumNames) {
  // A value without a name is printed as its decimal number, so unknown types from a peer can
  // still be shown.
  EXPECT_EQ(ToString(static_cast<MessageType>(9)), "9");
  EXPECT_EQ(ToString(ErrorCodeNoSuchFile), "ERROR_CODE_NO_SUCH_FILE");
  EXPECT_EQ(ToString(FileInfoTypeSymlinkDirectory), "FILE_INFO_TYPE_SYMLINK_DIRECTORY");
}

}  // namespace
}  // namespace talvorine::protocol
