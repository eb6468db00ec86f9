// The protobuf form of the configuration records: the wire vectors and the
// decoder's errors, merging, random records that travel and come back
// whole, the registry, the schema files against the field tables, and the
// same bytes read by protoc and written by libprotobuf's own encoder.
#include "talvorine/lib/config/proto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdkbase/protowire/registry.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/randconfig_test.h"
#include "talvorine/lib/config/schema.h"

namespace talvorine::config {
namespace {

namespace pw = quillora::sdkbase::protowire;
namespace gp = google::protobuf;

// Hand-written byte strings fix the wire format from outside: Bytes builds them, the typed
// templates of proto.h encode or decode, and Hex makes a mismatch readable. The vectors come first
// because a round trip alone would also pass if encoder and decoder shared the same mistake.
// Random configurations then cover combinations the vectors leave out, and the Libprotobuf fixture
// puts the same records through an independent implementation. The schema test walks the field
// tables from Configuration downwards, so a field added to a table but not to its schema file, or
// the reverse, fails there. Registration is process-wide state shared by the tests.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Gives two hex digits and a space per byte, with a trailing space. The loop variable is unsigned
// so that a byte such as 0xF0 prints as "f0" and not as a negative number.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  return out;
}

// Decodes into a fresh record and returns the error text, or an empty string on success, so an
// input that is wrongly accepted shows up as a plain mismatch with the expected text.
template <typename R>
std::string DecodeError(std::string_view data) {
  R r;
  auto st = Unmarshal(r, data);
  return st ? "" : st.error().Text();
}

TEST(Proto, SizeVectors) {
  Size s{1, "%"};
  std::string b = Marshal(s);
  // A key is the field number times 8 plus the wire type. 0x09 is field 1 as fixed64, followed by
  // 1.0 as eight little-endian bytes; 0x12 is field 2 with a length, here 1, and then 0x25 for
  // "%". That makes 12 bytes.
  EXPECT_EQ(b, Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x12, 0x01, 0x25})) << Hex(b);
  EXPECT_EQ(ProtoSize(s), b.size());
  // Both fields of a default Size are left out, so its encoding has no bytes at all. This is what
  // lets a member record be written with length 0.
  EXPECT_EQ(Marshal(Size{}), "");
  EXPECT_EQ(ProtoSize(Size{}), 0u);

  Size back;
  ASSERT_TRUE(Unmarshal(back, b));
  EXPECT_EQ(back, s);
  EXPECT_EQ(String(s), "value: 1 unit: \"%\"");
}

TEST(Proto, EmptyConfigurationWritesItsMembers) {
  Configuration c;
  std::string b = Marshal(c);
  ASSERT_FALSE(b.empty());
  // GUI, LDAP, options and defaults (fields 4, 5, 6, 9) are there; the
  // default folder and device inside the defaults carry their always
  // written parts (sizes, versioning, 32-byte device IDs).
  Configuration back;
  ASSERT_TRUE(Unmarshal(back, b));
  EXPECT_EQ(back, c);
  // The keys 0x22, 0x2A and 0x32 are fields 4, 5 and 6. The options take 3 bytes because field 31
  // needs a two-byte key (31 * 8 + 2 = 250, written FA 01), followed by the zero length of the
  // empty size record.
  EXPECT_EQ(b.substr(0, 6), Bytes({0x22, 0x00, 0x2A, 0x00, 0x32, 0x03})) << Hex(b);  // gui, ldap, options{31: size}
  EXPECT_NE(b.find(std::string(32, '\0')), std::string::npos);
}

TEST(Proto, NegativeVersionTakesTenBytes) {
  Configuration c;
  c.Version = -1;
  std::string b = Marshal(c);
  // After the key 0x08, the 64 one-bits of -1 split into groups of 7: nine full groups, each with
  // the continuation bit (0xFF), and one last bit (0x01). An encoder that cut the value to 32 bits
  // first would write five bytes instead.
  EXPECT_EQ(b.substr(0, 11), Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})) << Hex(b);
  Configuration back;
  ASSERT_TRUE(Unmarshal(back, b));
  EXPECT_EQ(back.Version, -1);
}

TEST(Proto, IntegersKeepSixtyFourBitsAndEnumsThirtyTwo) {
  OptionsConfiguration o;
  // 2^40 does not fit the schema's int32, so a decoder that narrowed to the schema type would
  // return 0 here. The smallest int64 checks the sign bit, which travels in the tenth varint byte.
  o.MaxSendKbps = int64_t{1} << 40;
  o.TrafficClass = std::numeric_limits<int64_t>::min();
  OptionsConfiguration back;
  ASSERT_TRUE(Unmarshal(back, Marshal(o)));
  EXPECT_EQ(back.MaxSendKbps, int64_t{1} << 40);
  EXPECT_EQ(back.TrafficClass, std::numeric_limits<int64_t>::min());

  // An enumeration takes the low 32 bits of the varint: 2^32 + 2 is 2.
  FolderConfiguration f;
  // 0x28 is field 5 as a varint. The five bytes carry 2 in the lowest group and 0x10 shifted left
  // by 28, which is 2^32; dropping the high half leaves 2.
  ASSERT_TRUE(Unmarshal(f, Bytes({0x28, 0x82, 0x80, 0x80, 0x80, 0x10})));
  EXPECT_EQ(f.Type, FolderTypeReceiveOnly);
  // A negative enumeration value is sign-extended to ten bytes.
  f = FolderConfiguration{};
  f.Type = static_cast<FolderType>(-1);
  std::string b = Marshal(f);
  EXPECT_NE(b.find(Bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})), std::string::npos);
  // A boolean is true for any non-zero varint.
  ASSERT_TRUE(Unmarshal(f, Bytes({0x50, 0x02})));
  EXPECT_TRUE(f.IgnorePerms);
}

TEST(Proto, DecoderErrors) {
  // One malformed input and the exact text it must produce. The flag picks the record to decode
  // into, since the error texts carry a field or record name that depends on it.
  struct Case {
    std::string name;
    std::string data;
    std::string want;
    bool size_record = true;  // else a Configuration
  };
  // Unknown fields use number 100, whose key takes two bytes: for wire type 6 it is 100 * 8 + 6 =
  // 806, written A6 06. The overflow case has continuation bits in all of its first ten bytes, one
  // byte more than a 64-bit varint may take. The negative length is -1 as a ten-byte varint, and
  // must be refused by its sign before it is compared with the bytes that remain.
  const Case cases[] = {
      {"wrong wire type", Bytes({0x0A, 0x00}), "proto: wrong wireType = 2 for field Value"},
      {"wrong wire type on a list", Bytes({0x10, 0x01}), "proto: wrong wireType = 0 for field Folders", false},
      {"end group", Bytes({0x0C}), "proto: Size: wiretype end group for non-group"},
      {"illegal tag", Bytes({0x00, 0x00}), "proto: Configuration: illegal tag 0 (wire type 0)", false},
      {"illegal tag, wire type 2", Bytes({0x02, 0x00}), "proto: Size: illegal tag 0 (wire type 2)"},
      {"key overflow", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "proto: integer overflow"},
      {"key cut", Bytes({0x80}), "unexpected EOF"},
      {"varint cut", Bytes({0x08, 0x80}), "unexpected EOF", false},
      {"double cut", Bytes({0x09, 0x00, 0x00}), "unexpected EOF"},
      {"text beyond the end", Bytes({0x12, 0x05, 0x25}), "unexpected EOF"},
      {"negative length", Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", Bytes({0xA6, 0x06}), "proto: illegal wireType 6"},
      {"unknown wire type 7", Bytes({0xA7, 0x06}), "proto: illegal wireType 7"},
      {"unknown group without end", Bytes({0xA3, 0x06, 0x08, 0x01}), "unexpected EOF"},
      {"unknown field beyond the end", Bytes({0xA2, 0x06, 0x03, 0x00}), "unexpected EOF"},
      {"unknown fixed64 cut", Bytes({0xA1, 0x06, 0x00}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::string got = c.size_record ? DecodeError<Size>(c.data) : DecodeError<Configuration>(c.data);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A nested record's error names the nested field.
  EXPECT_EQ(DecodeError<Configuration>(Bytes({0x32, 0x02, 0x08, 0x01})),
            "proto: wrong wireType = 0 for field RawListenAddresses");
}

TEST(Proto, UnknownFieldsAreSkippedAndDropped) {
  // Field 100 of each wire type, then the unit "%".
  const std::string tail = Bytes({0x12, 0x01, 0x25});
  // In the last entry, 0x0B and 0x0C open and close an inner group of field 1, and A4 06 closes
  // the outer one. A skipper that stopped at the first end marker would leave 10 02 to be read as
  // field 2 with the wrong wire type.
  const std::string unknown[] = {
      Bytes({0xA0, 0x06, 0x96, 0x01}),
      Bytes({0xA1, 0x06, 1, 2, 3, 4, 5, 6, 7, 8}),
      Bytes({0xA2, 0x06, 0x02, 0x41, 0x42}),
      Bytes({0xA5, 0x06, 1, 2, 3, 4}),
      // A group holding a nested group and a field, up to its end.
      Bytes({0xA3, 0x06, 0x0B, 0x08, 0x01, 0x0C, 0x10, 0x02, 0xA4, 0x06}),
  };
  for (const std::string& u : unknown) {
    Size s;
    auto st = Unmarshal(s, u + tail);
    ASSERT_TRUE(st) << Hex(u) << st.error().Text();
    // The unit after the unknown field proves that the skip ended on exactly the right byte; one
    // byte more or less would garble the tail.
    EXPECT_EQ(s, (Size{0, "%"})) << Hex(u);
    EXPECT_EQ(Marshal(s), tail);  // nothing kept
  }
}

TEST(Proto, DeviceIDsAreThirtyTwoBytes) {
  // Builds field 2 of an ObservedDevice by hand. The length goes into a single byte, so the helper
  // only works for IDs shorter than 128 bytes.
  auto decode = [](std::string id) {
    ObservedDevice d;
    std::string data = Bytes({0x12, static_cast<int>(id.size())}) + id;
    auto st = Unmarshal(d, data);
    return std::make_pair(st ? "" : st.error().Text(), d.ID);
  };
  auto [err31, id31] = decode(std::string(31, 'a'));
  EXPECT_EQ(err31, "\"" + std::string(31, 'a') + "\": not enough data");
  auto [err33, id33] = decode(std::string(32, 'b') + "c");
  EXPECT_EQ(err33, "");
  // A longer ID is accepted and cut to its first 32 bytes, while a shorter one is an error that
  // quotes the bytes received.
  EXPECT_EQ(id33.View(), std::string(32, 'b'));

  // The zero ID is written too.
  FolderDeviceConfiguration fd;
  EXPECT_EQ(Marshal(fd), Bytes({0x0A, 0x20}) + std::string(32, '\0') + Bytes({0x12, 0x20}) + std::string(32, '\0'));
}

TEST(Proto, DecodingMerges) {
  // The draw is repeated until folders and listen addresses are both present, because the doubling
  // checked below would hold trivially for empty lists.
  testing::RandomFill rf(7);
  Configuration c = rf.Make<Configuration>();
  while (c.Folders.empty() || c.Options.RawListenAddresses.empty()) c = rf.Make<Configuration>();
  std::string b = Marshal(c);
  Configuration twice;
  ASSERT_TRUE(Unmarshal(twice, b));
  ASSERT_TRUE(Unmarshal(twice, b));
  EXPECT_EQ(twice.Folders.size(), 2 * c.Folders.size());
  EXPECT_EQ(twice.Devices.size(), 2 * c.Devices.size());
  EXPECT_EQ(twice.Options.RawListenAddresses.size(), 2 * c.Options.RawListenAddresses.size());
  EXPECT_EQ(twice.Version, c.Version);

  // A member record met twice merges: a later scalar wins, the rest stays.
  GUIConfiguration g;
  ASSERT_TRUE(Unmarshal(g, Bytes({0x12, 0x01, 'a', 0x22, 0x01, 'u'})));
  Configuration m;
  std::string gui1 = Bytes({0x22, 0x03, 0x12, 0x01, 'a'});
  // The second GUI record holds field 4 before field 2, so the decoder must also take fields out
  // of number order. Address "a" from the first record gives way to "b", and user "u" is added.
  std::string gui2 = Bytes({0x22, 0x06, 0x22, 0x01, 'u', 0x12, 0x01, 'b'});
  ASSERT_TRUE(Unmarshal(m, gui1 + gui2));
  EXPECT_EQ(m.GUI.RawAddress, "b");
  EXPECT_EQ(m.GUI.User, "u");
  // Fields the data does not hold keep what the record had.
  Size s{5, "G"};
  ASSERT_TRUE(Unmarshal(s, Bytes({0x12, 0x01, 0x25})));
  EXPECT_EQ(s, (Size{5, "%"}));
}

TEST(Proto, MapEntries) {
  VersioningConfiguration v;
  v.Params = {{"b", ""}, {"a", "x"}};
  // The pairs are given as b, a and must come out as a, b. The entry for "b" is 5 bytes long
  // because its empty value still writes 12 00, unlike an empty text field of a record.
  std::string b = Marshal(v);
  // Key order, both parts always written.
  EXPECT_EQ(b, Bytes({0x12, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'x', 0x12, 0x05, 0x0A, 0x01, 'b', 0x12, 0x00})) << Hex(b);
  VersioningConfiguration back;
  // A missing value reads as empty, other entry fields are skipped, and a
  // later pair replaces an earlier one.
  ASSERT_TRUE(Unmarshal(back, Bytes({0x12, 0x03, 0x0A, 0x01, 'k', 0x12, 0x05, 0x18, 0x01, 0x0A, 0x01, 'j',
                                     0x12, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v'})));
  EXPECT_EQ(back.Params, (util::Map<std::string, std::string>{{"j", ""}, {"k", "v"}}));
}

TEST(Proto, MarshalIntoBuffers) {
  Size s{1, "%"};
  const std::string want = Marshal(s);
  std::string buf(20, 'x');
  EXPECT_EQ(MarshalTo(s, buf.data()), want.size());
  EXPECT_EQ(buf.substr(0, want.size()), want);
  // The bytes behind the encoding must stay untouched: 12 of the 20 are written and 8 keep their
  // "x". MarshalToSizedBuffer below fills the other end, leaving the first 8 alone.
  EXPECT_EQ(buf.substr(want.size()), std::string(20 - want.size(), 'x'));

  buf.assign(20, 'x');
  auto n = MarshalToSizedBuffer(s, buf.data(), buf.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(buf.substr(20 - want.size()), want);  // written at the end

  // One byte too few is the tightest failing case. The size check has to come before the encoding,
  // since encoding backwards from the end would otherwise run past the start of the buffer.
  buf.assign(want.size() - 1, 'x');
  auto short_buf = MarshalToSizedBuffer(s, buf.data(), buf.size());
  ASSERT_FALSE(short_buf.has_value());
  EXPECT_EQ(short_buf.error().Text(), "destination too short");
  EXPECT_EQ(buf, std::string(want.size() - 1, 'x'));  // nothing written
}

TEST(Proto, TextForm) {
  FolderConfiguration f;
  f.ID = "a\"b";
  f.Type = FolderTypeSendOnly;
  f.Order = PullOrderNewestFirst;
  f.CopyRangeMethod = fs::CopyRangeMethodSendFile;
  f.Versioning.Params = {{"k", "v"}};
  f.MaxConflicts = -1;
  f.Devices.push_back({});
  std::string t = String(f);
  EXPECT_EQ(t.find('\n'), std::string::npos);
  // Text values are escaped: the quote in the ID gets a backslash and the zero bytes of the device
  // ID appear as three-digit octal, which also keeps the form on one line.
  EXPECT_TRUE(t.starts_with("id: \"a\\\"b\" type: FOLDER_TYPE_SEND_ONLY devices { device_id: \"\\000")) << t;
  for (std::string_view part :
       {"devices { device_id: \"\\000\\000", " min_disk_free { } versioning { parameters { key: \"k\" value: \"v\" } }",
        " order: PULL_ORDER_NEWEST_FIRST", " max_conflicts: -1", " copy_range_method: COPY_RANGE_METHOD_SEND_FILE"}) {
    EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;
  }
  ObservedFolder o;
  o.Time = Time::Unix(1, 5);
  o.ID = "x";
  EXPECT_EQ(String(o), "time { seconds: 1 nanos: 5 } id: \"x\"");
  // A value outside the enumeration by its number.
  DeviceConfiguration d;
  d.Compression = static_cast<protocol::Compression>(7);
  EXPECT_NE(String(d).find("compression: 7"), std::string::npos) << String(d);
}

TEST(Proto, RandomRecordsRoundTrip) {
  testing::RandomFill rf(1);
  rf.schema_ranges = false;  // any 64-bit value, any bytes
  for (int i = 0; i < 50; i++) {
    Configuration c = rf.Make<Configuration>();
    std::string b = Marshal(c);
    ASSERT_EQ(b.size(), ProtoSize(c));
    Configuration back;
    auto st = Unmarshal(back, b);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(back, c) << "seed round " << i;
    // Encoding the decoded record again must give identical bytes, which catches a difference that
    // the record's own equality might not see.
    ASSERT_EQ(Marshal(back), b);
  }
}

TEST(Proto, RegistryAndDescriptors) {
  RegisterSchema();
  RegisterSchema();  // once only
  const pw::Registry& r = pw::Registry::Global();
  for (std::string_view name :
       {"config.Configuration", "config.Defaults", "config.Size", "config.FolderDeviceConfiguration",
        "config.FolderConfiguration", "config.DeviceConfiguration", "config.GUIConfiguration",
        "config.LDAPConfiguration", "config.OptionsConfiguration", "config.VersioningConfiguration",
        "config.VersioningConfiguration.ParametersEntry", "config.ObservedFolder", "config.ObservedDevice"}) {
    EXPECT_TRUE(r.HasType(name)) << name;
  }
  const auto* ft = r.FindEnum("config.FolderType");
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->names.at(3), "FOLDER_TYPE_RECEIVE_ENCRYPTED");
  EXPECT_EQ(ft->values.at("FOLDER_TYPE_SEND_ONLY"), 1);
  const auto* lt = r.FindEnum("config.LDAPTransport");
  ASSERT_NE(lt, nullptr);
  // LDAPTransport has a gap at number 1, so the lookup by number must not contain it.
  EXPECT_EQ(lt->names.count(1), 0u);
  for (std::string_view e : {"config.AuthMode", "config.BlockPullOrder", "config.PullOrder", "config.Tuning",
                             "fs.FilesystemType", "fs.CopyRangeMethod", "protocol.Compression"}) {
    EXPECT_NE(r.FindEnum(e), nullptr) << e;
  }

  // A record made by name decodes through the generic interface.
  auto rec = r.New("config.Size");
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec->Unmarshal(Marshal(Size{2, "GB"})));
  EXPECT_EQ(rec->String(), "value: 2 unit: \"GB\"");
  EXPECT_EQ(rec->TypeName(), "config.Size");
  EXPECT_EQ(rec->MarshalJson(), "{\"value\":2,\"unit\":\"GB\"}");

  struct Want {
    pw::DescriptorRef got;
    std::string_view file;
    int index;
  };
  // The index is the position of the message inside its schema file, counted from 0, so reordering
  // messages in a file changes these numbers.
  const Want wants[] = {
      {Descriptor(Configuration{}), "lib/config/config.proto", 0},
      {Descriptor(Defaults{}), "lib/config/config.proto", 1},
      {Descriptor(Size{}), "lib/config/size.proto", 0},
      {Descriptor(FolderDeviceConfiguration{}), "lib/config/folderconfiguration.proto", 0},
      {Descriptor(FolderConfiguration{}), "lib/config/folderconfiguration.proto", 1},
      {Descriptor(ObservedDevice{}), "lib/config/observed.proto", 1},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(w.got.index, w.index) << w.file;
    // The record's descriptor and the registry's entry for the path must hold the same compressed
    // bytes, so both ways of reaching a schema file agree.
    EXPECT_EQ(w.got.file_descriptor_gz, r.FileDescriptor(w.file)) << w.file;
    // The compressed file descriptor names its file.
    std::string out(64 * 1024, '\0');
    z_stream z{};
    // 15 is the largest window and the added 16 tells zlib to expect a gzip header instead of a
    // zlib one.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(w.got.file_descriptor_gz.data()));
    z.avail_in = static_cast<uInt>(w.got.file_descriptor_gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH ends with Z_STREAM_END only if the whole output fits the 64 KiB buffer. A schema
    // file that outgrows it fails here, and the buffer must then be enlarged.
    ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    gp::FileDescriptorProto fdp;
    ASSERT_TRUE(fdp.ParseFromString(out));
    EXPECT_EQ(fdp.name(), w.file);
  }
}

// Every field of every record stands in its schema file with the same
// number, kind and list-ness, and the schema has no field the table lacks.
TEST(Proto, SchemaFilesMatchTheFieldTables) {
  using util::ProtoType;
  // A worklist of tables still to check. Records reached by several paths, such as Size, are
  // queued more than once, and the seen set lets each be checked only once.
  std::vector<const util::Table*> todo = {&Configuration::FieldTable()};
  std::set<const util::Table*> seen;
  while (!todo.empty()) {
    const util::Table* t = todo.back();
    todo.pop_back();
    if (!seen.insert(t).second) continue;
    const auto* m = detail::GetSchema().Message("config." + std::string(t->Name()));
    ASSERT_NE(m, nullptr) << t->Name();
    size_t fields = 0;
    for (const util::Field& f : t->Fields()) {
      // Number 0 marks a field that is not part of the protobuf form, so it is neither looked up
      // nor counted.
      if (f.proto == 0) continue;
      fields++;
      const auto* sf = m->Field(f.proto);
      ASSERT_NE(sf, nullptr) << t->Name() << "." << f.name;
      const bool list = f.type->kind == util::Kind::List;
      int want = 0;
      switch (f.proto_type) {
        case ProtoType::Int32: want = gp::FieldDescriptorProto::TYPE_INT32; break;
        case ProtoType::Enum: want = gp::FieldDescriptorProto::TYPE_ENUM; break;
        case ProtoType::Bool: want = gp::FieldDescriptorProto::TYPE_BOOL; break;
        case ProtoType::Double: want = gp::FieldDescriptorProto::TYPE_DOUBLE; break;
        case ProtoType::String: want = gp::FieldDescriptorProto::TYPE_STRING; break;
        case ProtoType::Bytes: want = gp::FieldDescriptorProto::TYPE_BYTES; break;
        case ProtoType::Timestamp:
        case ProtoType::Message:
        case ProtoType::Map: want = gp::FieldDescriptorProto::TYPE_MESSAGE; break;
        default: FAIL() << t->Name() << "." << f.name;
      }
      EXPECT_EQ(sf->type, want) << t->Name() << "." << f.name;
      // A map counts as repeated because on the wire it is a list of entry messages. The entry has
      // no field table of its own, so it is not queued.
      EXPECT_EQ(sf->repeated, list || f.proto_type == ProtoType::Map) << t->Name() << "." << f.name;
      if (f.proto_type == ProtoType::Timestamp) {
        EXPECT_EQ(sf->type_name, ".google.protobuf.Timestamp");
      }
      if (f.proto_type == ProtoType::Message) {
        const util::Table& sub = list ? f.type->elem->record() : f.type->record();
        EXPECT_EQ(sf->type_name, ".config." + std::string(sub.Name())) << t->Name() << "." << f.name;
        todo.push_back(&sub);
      }
    }
    // The loop above finds table fields missing from the schema; equal counts rule out the
    // opposite case, a schema field without a table entry.
    EXPECT_EQ(m->fields.size(), fields) << t->Name();
  }
  // A new record reachable from Configuration changes this count, which then has to be raised by
  // hand.
  EXPECT_EQ(seen.size(), 12u);  // every record of the form
}

// libprotobuf, from the descriptor set protoc made of the schema files.
class Libprotobuf : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(TVCONFIG_SCHEMA_SET, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    gp::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(ss.str()));
    // BuildFile returns null when an import is not yet in the pool, so the set must include the
    // imported files and list each before the files that use it.
    for (const auto& f : set.file()) ASSERT_NE(pool_.BuildFile(f), nullptr) << f.name();
    desc_ = pool_.FindMessageTypeByName("config.Configuration");
    ASSERT_NE(desc_, nullptr);
  }

  // The factory owns the prototype; the new message belongs to the caller and must be destroyed
  // before the factory.
  std::unique_ptr<gp::Message> New() { return std::unique_ptr<gp::Message>(factory_.GetPrototype(desc_)->New()); }

  static std::string Deterministic(const gp::Message& m) {
    std::string out;
    {
      gp::io::StringOutputStream sos(&out);
      // Leaving the inner block destroys the coded stream, which flushes its buffer and trims the
      // string to its final length; only then is the string complete.
      gp::io::CodedOutputStream cos(&sos);
      // Without this, libprotobuf may write map entries in any order, and the byte comparison with
      // our key-ordered pairs would fail at random.
      cos.SetSerializationDeterministic(true);
      EXPECT_TRUE(m.SerializeToCodedStream(&cos));
    }
    return out;
  }

  // The order of these members matters: destruction runs backwards, so the factory goes before the
  // pool whose descriptors it uses. The descriptor pointer is owned by the pool.
  gp::DescriptorPool pool_;
  gp::DynamicMessageFactory factory_;
  const gp::Descriptor* desc_ = nullptr;
};

TEST_F(Libprotobuf, EncodesTheSameBytes) {
  // The schema ranges are not switched off here as in RandomRecordsRoundTrip: libprotobuf holds an
  // int32 field in 32 bits, so a value such as 2^40 would not come back as the same bytes.
  testing::RandomFill rf(2);
  for (int i = 0; i < 30; i++) {
    Configuration c = rf.Make<Configuration>();
    std::string ours = Marshal(c);
    auto m = New();
    ASSERT_TRUE(m->ParseFromString(ours)) << "round " << i;
    ASSERT_EQ(Hex(Deterministic(*m)), Hex(ours)) << "round " << i;
  }
}

TEST_F(Libprotobuf, ProtocDecodesOurBytesToTheSameValues) {
  testing::RandomFill rf(3);
  Configuration c = rf.Make<Configuration>();
  while (c.Folders.empty() || c.Devices.empty()) c = rf.Make<Configuration>();
  auto dir = std::filesystem::temp_directory_path() / ("tvconfig_protoc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The stream lives in its own block so that the file is flushed and closed before protoc reads
    // it.
    std::ofstream out(dir / "in.bin", std::ios::binary);
    out << Marshal(c);
  }
  std::string cmd = fmt::format("cd '{}' && '{}' -I. --decode=config.Configuration lib/config/config.proto < '{}' > '{}'",
                                TVCONFIG_SCHEMA_ROOT, TVCONFIG_PROTOC, (dir / "in.bin").string(),
                                (dir / "out.txt").string());
  // A zero status means that both the change of directory and protoc succeeded, since the shell
  // runs the second only after the first.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "out.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);

  auto m = New();
  ASSERT_TRUE(gp::TextFormat::ParseFromString(text.str(), m.get())) << text.str();
  Configuration back;
  // The way back goes from protoc's text through libprotobuf's encoder to our decoder, so equality
  // below shows that each step kept the values.
  auto st = Unmarshal(back, Deterministic(*m));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(back, c);
  // protoc names the fields as our text form does.
  EXPECT_NE(text.str().find("ignored_devices {"), std::string::npos);
}

}  // namespace
}  // namespace talvorine::config
