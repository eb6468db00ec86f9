/*
 * Pins the stored form of the database records down to single bytes. Golden encodings fix field
 * numbers, field order and which empty values are written; the decoding tests cover merging,
 * unknown fields and exact error texts. Other tests check that related record types can, or must
 * not, read each other's bytes, that times outside the Timestamp range are refused both ways, and
 * that the JSON names and the registration hold. Hex and Unhex turn bytes into readable text and
 * back, so a changed byte here means that existing databases would read differently.
 */
#include "talvorine/lib/db/structs.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdkbase/protowire/registry.h"
#include "talvorine/lib/db/testutil_test.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::db {
namespace {

using testing::Hex;
using testing::Unhex;

FileVersion NewFV(const std::string& device) {
  FileVersion fv;
  fv.Devices.push_back(device);
  return fv;
}

// Builds a version vector from (ID, value) pairs in the order given, without sorting or merging
// them.
protocol::Vector Vec(std::initializer_list<std::pair<uint64_t, uint64_t>> cs) {
  protocol::Vector v;
  for (auto [id, val] : cs) {
    auto& c = v.Counters.emplace_back();
    c.ID = id;
    c.Value = val;
  }
  return v;
}

TEST(Records, GoldenEncodings) {
  FileVersion fv;
  // The Version message is written even when it is empty (key 0a, length 00), while false flags
  // and empty lists leave no bytes.
  EXPECT_EQ(Hex(fv.Marshal()), "0a 00");
  fv.Version = Vec({{1, 2}});
  fv.Deleted = true;
  fv.Devices = {"ab", ""};
  fv.InvalidDevices = {"c"};
  // Version takes 0a 06 and wraps one counter, 0a 04, that holds 08 01 10 02. The empty device
  // keeps its place in the list as 1a 00; dropping it would shift the devices after it.
  EXPECT_EQ(Hex(fv.Marshal()), "0a 06 0a 04 08 01 10 02 10 01 1a 02 61 62 1a 00 22 01 63");

  FileInfoTruncated ft;
  EXPECT_EQ(Hex(ft.Marshal()), "4a 00");
  ft.Name = "n";
  ft.Type = protocol::FileInfoTypeDirectory;
  ft.Size = 5;
  ft.Permissions = 0755;
  ft.ModifiedS = 1;
  ft.Deleted = true;
  ft.RawInvalid = true;
  ft.NoPermissions = true;
  ft.Version = Vec({{3, 4}});
  ft.Sequence = 6;
  ft.ModifiedNs = -1;
  ft.ModifiedBy = 7;
  ft.RawBlockSize = 8;
  ft.SymlinkTarget = "t";
  ft.BlocksHash = "h";
  ft.Encrypted = "e";
  ft.LocalFlags = 9;
  ft.VersionHash = "v";
  // Octal 0755 is 493, written ed 03. The -1 in ModifiedNs is extended to 64 bits and so takes ten
  // bytes. LocalFlags and VersionHash have field numbers 1000 and 1001, hence the two-byte keys c0
  // 3e (1000 * 8 + 0) and ca 3e (1001 * 8 + 2).
  EXPECT_EQ(Hex(ft.Marshal()),
            "0a 01 6e 10 01 18 05 20 ed 03 28 01 30 01 38 01 40 01 4a 06 0a 04 08 03 10 04 50 06 "
            "58 ff ff ff ff ff ff ff ff ff 01 60 07 68 08 8a 01 01 74 92 01 01 68 9a 01 01 65 "
            "c0 3e 09 ca 3e 01 76");
  // The size is computed apart from the encoding, so the two must agree for a record with every
  // field set.
  EXPECT_EQ(ft.ProtoSize(), ft.Marshal().size());

  EXPECT_EQ(VersionList().Marshal(), "");
  EXPECT_EQ(BlockList().Marshal(), "");
  EXPECT_EQ(Counts().Marshal(), "");
  EXPECT_EQ(IndirectionHashesOnly().Marshal(), "");

  Counts c;
  c.Files = -1;
  EXPECT_EQ(Hex(c.Marshal()), "08 ff ff ff ff ff ff ff ff ff 01");
  c = Counts{};
  c.LocalFlags = 0x80000000;
  // The field is unsigned, so the top bit costs five bytes and not the ten of a negative number.
  // Its key 90 01 is field 18 with wire type 0.
  EXPECT_EQ(Hex(c.Marshal()), "90 01 80 80 80 80 08");
  c.DeviceID = "d";
  c.Bytes = 300;
  c.Sequence = 2;
  // The bytes follow the field numbers, not the order of the assignments: Bytes (300 is ac 02),
  // Sequence, DeviceID, LocalFlags.
  EXPECT_EQ(Hex(c.Marshal()), "28 ac 02 30 02 8a 01 01 64 90 01 80 80 80 80 08");

  CountsSet cs;
  cs.Counts.emplace_back();
  cs.Created = 1;
  // A zero Counts inside the list still takes an entry, 0a 00, so the number of entries survives.
  EXPECT_EQ(Hex(cs.Marshal()), "0a 00 10 01");

  IndirectionHashesOnly ih;
  ih.BlocksHash = "b";
  ih.VersionHash = "v";
  // Both hashes have the same keys here as in FileInfoTruncated above, 92 01 and ca 3e. That lets
  // this small record be decoded from a whole file record.
  EXPECT_EQ(Hex(ih.Marshal()), "92 01 01 62 ca 3e 01 76");

  BlockList bl;
  auto& b = bl.Blocks.emplace_back();
  b.Offset = 1;
  b.Size = 2;
  b.Hash = "x";
  b.WeakHash = 3;
  bl.Blocks.emplace_back();
  EXPECT_EQ(Hex(bl.Marshal()), "0a 09 08 01 10 02 1a 01 78 20 03 0a 00");

  FileVersionDeprecated fd;
  EXPECT_EQ(Hex(fd.Marshal()), "0a 00");
  fd.Device = "d";
  fd.Invalid = true;
  fd.Deleted = true;
  // In this older layout field 2 is the device as bytes (key 12), where FileVersion has Deleted as
  // a varint (key 10). The test that tells old and new lists apart rests on this clash.
  EXPECT_EQ(Hex(fd.Marshal()), "0a 00 12 01 64 18 01 20 01");
  VersionListDeprecated vd;
  vd.Versions.push_back(fd);
  vd.Versions.emplace_back();
  EXPECT_EQ(Hex(vd.Marshal()), "0a 09 0a 00 12 01 64 18 01 20 01 0a 02 0a 00");

  VersionList vl;
  vl.RawVersions.emplace_back();
  EXPECT_EQ(Hex(vl.Marshal()), "0a 02 0a 00");

  ObservedFolder of;
  of.Time = config::Time::Unix(1700000000, 5);
  of.Label = "lab";
  of.ReceiveEncrypted = true;
  // The time is a nested message of eight bytes: 08 and five bytes of seconds, then 10 05 for the
  // nanoseconds.
  EXPECT_EQ(Hex(of.Marshal()), "0a 08 08 80 e2 cf aa 06 10 05 12 03 6c 61 62 18 01");
  ObservedDevice od;
  od.Time = config::Time::Unix(0);
  od.Name = "n";
  od.Address = "a";
  // At the Unix epoch both parts of the time are zero, so the nested message is empty but still
  // present.
  EXPECT_EQ(Hex(od.Marshal()), "0a 00 12 01 6e 1a 01 61");
}

TEST(Records, DecodingRoundTripsAndMerges) {
  FileInfoTruncated ft;
  ft.Name = "x";
  ft.Version = Vec({{1, 1}});
  // A negative enum value has to come back with its sign, not clamped to a known type.
  ft.Type = static_cast<protocol::FileInfoType>(-3);
  ft.ModifiedNs = -7;
  FileInfoTruncated back;
  ASSERT_TRUE(back.Unmarshal(ft.Marshal()));
  EXPECT_EQ(back, ft);

  // Empty input gives an all-zero record.
  Counts zero;
  ASSERT_TRUE(zero.Unmarshal(""));
  EXPECT_EQ(zero, Counts{});

  // Counts held as 64 bits read back beyond the int32 range; fields held as
  // 32 bits keep the low half.
  Counts big;
  big.Files = int64_t{1} << 40;
  Counts bb;
  ASSERT_TRUE(bb.Unmarshal(big.Marshal()));
  EXPECT_EQ(bb.Files, int64_t{1} << 40);
  Counts low;
  ASSERT_TRUE(low.Unmarshal(Unhex("90 01 81 80 80 80 10")));  // 0x1_0000_0001
  EXPECT_EQ(low.LocalFlags, 1u);
  FileInfoTruncated perm;
  // The varint is 2^33 - 1, and cutting it to its low 32 bits leaves them all set.
  ASSERT_TRUE(perm.Unmarshal(Unhex("20 ff ff ff ff 1f")));
  EXPECT_EQ(perm.Permissions, 0xffffffffu);

  // Any non-zero varint is true; the last occurrence of a scalar wins.
  FileVersion fv;
  ASSERT_TRUE(fv.Unmarshal(Unhex("10 02")));
  EXPECT_TRUE(fv.Deleted);
  // Decodes into the record that already has Deleted set. Unmarshal does not reset the record, so
  // it is the explicit zero that clears the flag.
  ASSERT_TRUE(fv.Unmarshal(Unhex("10 00")));
  EXPECT_FALSE(fv.Deleted);
  // A second Version adds its counters to the first.
  FileVersion twice;
  ASSERT_TRUE(twice.Unmarshal(Unhex("0a 04 0a 02 08 01 0a 04 0a 02 08 02")));
  ASSERT_EQ(twice.Version.Counters.size(), 2u);
  EXPECT_EQ(twice.Version.Counters[1].ID, 2u);

  // Decoding the same bytes twice leaves every version twice.
  VersionList vl;
  vl.RawVersions.push_back(NewFV("a"));
  vl.RawVersions.push_back(NewFV("b"));
  std::string enc = vl.Marshal();
  VersionList merged;
  ASSERT_TRUE(merged.Unmarshal(enc));
  // Repeated fields are appended to, so code that reuses a record for another decode has to reset
  // it first.
  ASSERT_TRUE(merged.Unmarshal(enc));
  EXPECT_EQ(merged.RawVersions.size(), 4u);

  // Decoded strings do not point into the input.
  std::string buf = FileVersion(NewFV("device")).Marshal();
  FileVersion own;
  ASSERT_TRUE(own.Unmarshal(buf));
  // Overwrites the input in place; a device that still pointed into buf would now read as a run of
  // z.
  buf.assign(buf.size(), 'z');
  EXPECT_EQ(own.Devices[0], "device");
}

TEST(Records, UnknownFieldsAreSkippedAndDropped) {
  // Field 50 gives the key 50 * 8 = 400 plus the wire type, so a varint has 90 03 and a group
  // starts with 93 03 and ends with 94 03. The group case holds a second group inside, so skipping
  // has to count the depth and not stop at the first end mark.
  struct Case {
    const char* what;
    const char* field;  // field 50 of each wire type
  } cases[] = {
      {"varint", "90 03 96 01"},
      {"fixed64", "91 03 01 02 03 04 05 06 07 08"},
      {"bytes", "92 03 02 aa bb"},
      {"fixed32", "95 03 01 02 03 04"},
      {"group", "93 03 08 01 93 03 94 03 94 03"},
  };
  for (const auto& c : cases) {
    FileVersion fv;
    // Known fields stand on both sides of the unknown one. Devices comes out right only if the
    // skip consumed exactly the bytes of that field.
    ASSERT_TRUE(fv.Unmarshal(Unhex(std::string("10 01 ") + c.field + " 1a 01 61"))) << c.what;
    EXPECT_TRUE(fv.Deleted) << c.what;
    EXPECT_EQ(fv.Devices, std::vector<std::string>{"a"}) << c.what;
    EXPECT_EQ(Hex(fv.Marshal()), "0a 00 10 01 1a 01 61") << c.what;  // dropped
  }
}

// Every decoding error, with the record and field names in its text.
TEST(Records, DecodingErrorTexts) {
  using Decode = std::function<base::Status(std::string_view)>;
  // The record is copied into the closure, so every case decodes into a record of its own and the
  // table can mix record types.
  auto into = [](auto rec) -> Decode {
    return [rec](std::string_view b) mutable { return rec.Unmarshal(b); };
  };
  // In the negative field case, 80 80 80 80 40 decodes to 2^34. Shifted right by three that is
  // 2^31, which as a signed 32-bit field number is -2147483648; the text shows the whole key,
  // 17179869184, as the wire type. The nanosecond case holds exactly 1000000000, the first value
  // past the range.
  struct Case {
    const char* what;
    Decode decode;
    const char* hex;
    const char* text;
  } cases[] = {
      {"varint over ten bytes", into(FileVersion{}), "10 ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
      {"ends in a key", into(Counts{}), "88", "unexpected EOF"},
      {"ends in a value", into(Counts{}), "08 ff", "unexpected EOF"},
      {"length one past the end", into(FileVersion{}), "1a 02 61", "unexpected EOF"},
      {"negative length", into(FileVersion{}), "1a ff ff ff ff ff ff ff ff ff 01",
       "proto: negative length found during unmarshaling"},
      {"end group", into(FileVersion{}), "0c", "proto: FileVersion: wiretype end group for non-group"},
      {"field 0", into(VersionList{}), "02", "proto: VersionList: illegal tag 0 (wire type 2)"},
      {"negative field", into(Counts{}), "80 80 80 80 40",
       "proto: Counts: illegal tag -2147483648 (wire type 17179869184)"},
      {"Deleted as bytes", into(FileVersion{}), "12 00", "proto: wrong wireType = 2 for field Deleted"},
      {"RawVersions as varint", into(VersionList{}), "08 00", "proto: wrong wireType = 0 for field RawVersions"},
      {"RawBlockSize as bytes", into(FileInfoTruncated{}), "6a 00", "proto: wrong wireType = 2 for field RawBlockSize"},
      {"RawInvalid as bytes", into(FileInfoTruncated{}), "3a 00", "proto: wrong wireType = 2 for field RawInvalid"},
      {"DeviceID as varint", into(Counts{}), "88 01 00", "proto: wrong wireType = 0 for field DeviceID"},
      {"Version as varint", into(FileInfoTruncated{}), "48 00", "proto: wrong wireType = 0 for field Version"},
      {"wire type 6", into(BlockList{}), "96 03", "proto: illegal wireType 6"},
      {"wire type 7", into(IndirectionHashesOnly{}), "97 03", "proto: illegal wireType 7"},
      {"nested error", into(VersionList{}), "0a 02 12 00", "proto: wrong wireType = 2 for field Deleted"},
      {"CountsSet end group", into(CountsSet{}), "14", "proto: CountsSet: wiretype end group for non-group"},
      {"FileVersionDeprecated", into(FileVersionDeprecated{}), "00",
       "proto: FileVersionDeprecated: illegal tag 0 (wire type 0)"},
      {"VersionListDeprecated", into(VersionListDeprecated{}), "04",
       "proto: VersionListDeprecated: wiretype end group for non-group"},
      {"ObservedFolder", into(ObservedFolder{}), "1a 00", "proto: wrong wireType = 2 for field ReceiveEncrypted"},
      {"ObservedDevice", into(ObservedDevice{}), "00", "proto: ObservedDevice: illegal tag 0 (wire type 0)"},
      {"Timestamp seconds", into(ObservedDevice{}), "0a 02 0a 00", "proto: wrong wireType = 2 for field Seconds"},
      {"Timestamp nanos", into(ObservedDevice{}), "0a 06 10 80 94 eb dc 03",
       "timestamp: seconds:0 nanos:1000000000: nanos not in range [0, 1e9)"},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Unhex(c.hex));
    ASSERT_FALSE(st) << c.what;
    // Compares the whole text, so an error from a nested record must come through without a prefix
    // from the outer one.
    EXPECT_EQ(st.error().Text(), c.text) << c.what;
  }
}

// A list in one format whose entries carry a device or a flag does not
// decode as the other; the schema migrations rely on that.
TEST(Records, OldAndNewVersionListsTellThemselvesApart) {
  VersionListDeprecated old;
  auto& e = old.Versions.emplace_back();
  e.Device = std::string(32, '\x01');
  VersionList asNew;
  // The old device sits in field 2 as bytes, where the new record wants the varint Deleted, so the
  // wire type is wrong.
  EXPECT_FALSE(asNew.Unmarshal(old.Marshal()));
  VersionList cur;
  auto& fv = cur.RawVersions.emplace_back();
  fv.Deleted = true;
  VersionListDeprecated asOld;
  // The same clash the other way round: the varint Deleted stands where the old record wants the
  // device's bytes.
  EXPECT_FALSE(asOld.Unmarshal(cur.Marshal()));
}

// The three record types share field numbers, so one stored file can be read at the level of
// detail needed. The block list is the part that both smaller records leave out and must skip.
TEST(Records, FullFileRecordReadsAsTruncatedAndHashesOnly) {
  protocol::FileInfo f;
  f.Name = "dir/file";
  f.Size = 5 << 17;
  f.ModifiedS = 1700000000;
  f.ModifiedNs = 12345;
  f.ModifiedBy = 0x1122334455667788;
  f.Version = Vec({{1, 10}, {2, 20}});
  f.Sequence = 99;
  for (int i = 0; i < 5; i++) {
    auto& b = f.Blocks.emplace_back();
    b.Offset = int64_t{i} << 17;
    b.Size = 1 << 17;
    b.Hash = std::string(32, static_cast<char>('a' + i));
    b.WeakHash = static_cast<uint32_t>(i);
  }
  f.SymlinkTarget = "";
  f.BlocksHash = std::string(32, 'h');
  f.Encrypted = "enc";
  f.Type = protocol::FileInfoTypeFile;
  f.Permissions = 0644;
  f.RawBlockSize = 1 << 17;
  f.LocalFlags = 2;
  f.VersionHash = "vh";
  f.RawInvalid = true;
  f.NoPermissions = true;
  std::string enc = f.Marshal();

  FileInfoTruncated t;
  ASSERT_TRUE(t.Unmarshal(enc));
  EXPECT_EQ(t.Name, f.Name);
  EXPECT_EQ(t.Size, f.Size);
  EXPECT_EQ(t.ModifiedS, f.ModifiedS);
  EXPECT_EQ(t.ModifiedNs, f.ModifiedNs);
  EXPECT_EQ(t.ModifiedBy, f.ModifiedBy);
  EXPECT_EQ(t.Version, f.Version);
  EXPECT_EQ(t.Sequence, f.Sequence);
  EXPECT_EQ(t.SymlinkTarget, f.SymlinkTarget);
  EXPECT_EQ(t.BlocksHash, f.BlocksHash);
  EXPECT_EQ(t.Encrypted, f.Encrypted);
  EXPECT_EQ(t.Type, f.Type);
  EXPECT_EQ(t.Permissions, f.Permissions);
  EXPECT_EQ(t.RawBlockSize, f.RawBlockSize);
  EXPECT_EQ(t.LocalFlags, f.LocalFlags);
  EXPECT_EQ(t.VersionHash, f.VersionHash);
  EXPECT_EQ(t.Deleted, f.Deleted);
  EXPECT_EQ(t.RawInvalid, f.RawInvalid);
  EXPECT_EQ(t.NoPermissions, f.NoPermissions);

  // Everything but the two hashes is an unknown field for this record and has to be skipped
  // without an error.
  IndirectionHashesOnly ih;
  ASSERT_TRUE(ih.Unmarshal(enc));
  EXPECT_EQ(ih.BlocksHash, f.BlocksHash);
  EXPECT_EQ(ih.VersionHash, "vh");
}

TEST(Records, TimesOutsideATimestampAreNotEncoded) {
  ObservedFolder of;
  // One second past the last one allowed: 253402300800 is the start of the year 10000.
  of.Time = config::Time::Unix(kMaxTimestampSeconds + 1);
  auto enc = MarshalChecked(of);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Text(), "timestamp: seconds:253402300800 nanos:0 after 10000-01-01");
  ObservedDevice od;
  od.Time = config::Time::Unix(kMinTimestampSeconds - 1);
  EXPECT_FALSE(MarshalChecked(od));
  // The lower bound itself is allowed. It is also the zero Time, so a record whose time was never
  // set can be stored and read back.
  od.Time = config::Time::Unix(kMinTimestampSeconds);
  auto ok = MarshalChecked(od);
  ASSERT_TRUE(ok);
  ObservedDevice back;
  ASSERT_TRUE(back.Unmarshal(*ok));
  EXPECT_EQ(back.Time, od.Time);
  EXPECT_TRUE(back.Time.IsZero());
  // A stored time outside the range is refused on the way in.
  ObservedDevice far;
  // The seconds decode to 2^42, about 4.4 * 10^12, far above the upper bound near 2.5 * 10^11.
  EXPECT_FALSE(far.Unmarshal(Unhex("0a 08 08 80 80 80 80 80 80 01")));
}

TEST(Records, JsonNamesAndRegistration) {
  // Called twice on purpose: the second call must leave the registry as the first one made it.
  RegisterSchema();
  RegisterSchema();
  auto& r = quillora::sdkbase::protowire::Registry::Global();
  for (const char* n : {"db.FileVersion", "db.VersionList", "db.FileInfoTruncated", "db.BlockList",
                        "db.IndirectionHashesOnly", "db.Counts", "db.CountsSet", "db.FileVersionDeprecated",
                        "db.VersionListDeprecated", "db.ObservedFolder", "db.ObservedDevice"}) {
    EXPECT_TRUE(r.HasType(n)) << n;
  }
  EXPECT_FALSE(r.FileDescriptor("lib/db/structs.proto").empty());

  ObservedFolder of;
  of.Time = config::Time::Unix(1700000000, 0);
  of.Label = "L";
  of.ReceiveEncrypted = true;
  EXPECT_EQ(of.MarshalJson(), R"({"time":"2023-11-14T22:13:20Z","label":"L","receiveEncrypted":true})");
  ObservedFolder back;
  ASSERT_TRUE(back.UnmarshalJson(of.MarshalJson()));
  EXPECT_EQ(back, of);
  FileInfoTruncated t;
  t.RawBlockSize = 4;
  t.RawInvalid = true;
  std::string j = t.MarshalJson();
  // The JSON names drop the Raw of the C++ fields: RawBlockSize appears as blockSize, RawInvalid
  // as invalid and RawVersions as versions.
  EXPECT_NE(j.find("\"blockSize\":4"), std::string::npos) << j;
  EXPECT_NE(j.find("\"invalid\":true"), std::string::npos) << j;
  VersionList vl;
  vl.RawVersions.emplace_back();
  EXPECT_NE(vl.MarshalJson().find("\"versions\""), std::string::npos);
}

}  // namespace
}  // namespace talvorine::db
