// The JSON form of the block exchange records: keys are the lower camel
// case of the schema's field names, enum values are written by name, device
// IDs in their text form, bytes in base64; zero members are left out, the
// records held by value (versions) are always written.
#include <gtest/gtest.h>

#include <memory>

#include "sdkbase/protowire/registry.h"
#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/protocol/schema.h"

namespace talvorine::protocol {
namespace {

namespace pw = quillora::sdkbase::protowire;

// The bytes 0 to 31 in order. Their text form is spelled out in the device case of Cases and, in
// lower case, in the DeviceIDText test.
DeviceID Seq() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; i++) b[i] = static_cast<uint8_t>(i);
  return DeviceID(b);
}

// Moves a record into shared ownership under its base type, so that one table can hold records of
// different types.
template <typename T>
std::shared_ptr<pw::Record> Rec(T r) {
  return std::make_shared<T>(std::move(r));
}

// The members set here are nonzero, so that each shows up in the expected text.
Device FullDevice() {
  Device d;
  d.ID = Seq();
  d.Name = "n";
  // The empty second address must survive: leaving out zero values applies to members, not to the
  // elements of a list.
  d.Addresses = {"tcp://a", ""};
  d.Compression = CompressionAlways;
  d.CertName = "c";
  d.MaxSequence = 7;
  d.Introducer = true;
  d.IndexID = 255;
  d.SkipIntroductionRemovals = true;
  // A bytes field, so the three letters come out in base64, as dG9r.
  d.EncryptionPasswordToken = "tok";
  return d;
}

// Sets nonzero values for the full file record. Its block and its counter are also used alone, as
// the block info and counter cases, so a change here alters the expected text of those too.
FileInfo FullFileInfo() {
  FileInfo f;
  f.Name = "a/b";
  f.Size = 3;
  f.ModifiedS = 1700000000;
  f.ModifiedBy = 42;
  f.Version.Counters.push_back([] {
    Counter c;
    c.ID = 42;
    c.Value = 5;
    return c;
  }());
  f.Sequence = 9;
  BlockInfo b;
  b.Hash = "h";
  b.Offset = 131072;
  b.Size = 3;
  b.WeakHash = 7;
  f.Blocks = {b};
  f.SymlinkTarget = "t";
  f.BlocksHash = "bh";
  f.Encrypted = "e";
  f.Type = FileInfoTypeSymlink;
  // Octal 0644 is 420 in decimal, and 420 is what the JSON shows.
  f.Permissions = 0644;
  f.ModifiedNs = 5;
  // Written under the key blockSize, as RawInvalid below is written under invalid: the key comes
  // from the schema, not from the member's name.
  f.RawBlockSize = 131072;
  f.LocalFlags = 2;
  f.VersionHash = "vh";
  f.Deleted = true;
  f.RawInvalid = true;
  f.NoPermissions = true;
  return f;
}

// One record and its exact JSON. The text serves both as the expected output and as the input for
// reading back, so key order and spacing matter.
struct Case {
  const char* name;
  std::shared_ptr<pw::Record> rec;
  std::string want;
};

// Builds the table afresh on each call. Besides filled records it has zero ones, which show what
// is still written when nothing is set.
std::vector<Case> Cases() {
  Hello hello;
  hello.DeviceName = "dev";
  hello.ClientName = "zidov";
  hello.ClientVersion = "v1.0";
  Header header;
  header.Type = MessageTypeRequest;
  header.Compression = MessageCompressionLZ4;
  Folder folder;
  folder.ID = "f";
  folder.Label = "L";
  folder.ReadOnly = folder.IgnorePermissions = folder.IgnoreDelete = folder.DisableTempIndexes = folder.Paused = true;
  // A default device still writes its id, as an empty string, while its other members are left
  // out.
  folder.Devices = {Device()};
  ClusterConfig cc;
  cc.Folders = {folder};
  Index index;
  index.Folder = "f";
  // Only the name is set, so the expected entry holds the name and the empty version that is
  // written regardless.
  index.Files.emplace_back().Name = "a";
  IndexUpdate update;
  update.Folder = "f";
  // The name stays empty here and is left out, which leaves the version and the deleted flag.
  update.Files.emplace_back().Deleted = true;
  Request req;
  req.ID = 1;
  req.Folder = "f";
  req.Name = "n";
  req.Offset = 8;
  req.Size = 4;
  req.Hash = "h";
  req.FromTemporary = true;
  req.WeakHash = 9;
  req.BlockNo = 2;
  Response resp;
  resp.ID = 1;
  resp.Data = "d";
  resp.Code = ErrorCodeNoSuchFile;
  FileDownloadProgressUpdate up;
  up.UpdateType = FileDownloadProgressUpdateTypeForget;
  up.Name = "n";
  // The leading 0 must appear in the output as [0,5]; dropping it would shift the meaning of the
  // list.
  up.BlockIndexes = {0, 5};
  up.BlockSize = 131072;
  DownloadProgress dp;
  dp.Folder = "f";
  dp.Updates = {up};
  Close close;
  close.Reason = "bye";
  // In a list, a counter with no values set is written as an empty object, so the number of
  // counters is kept.
  Counter zero_counter;
  Vector v;
  v.Counters = {zero_counter};

  return {
      {"hello", Rec(hello), R"({"deviceName":"dev","clientName":"zidov","clientVersion":"v1.0"})"},
      {"header", Rec(header), R"({"type":"MESSAGE_TYPE_REQUEST","compression":"MESSAGE_COMPRESSION_LZ4"})"},
      {"header zero", Rec(Header()), "{}"},
      {"cluster config", Rec(cc),
       R"({"folders":[{"id":"f","label":"L","readOnly":true,"ignorePermissions":true,"ignoreDelete":true,)"
       R"("disableTempIndexes":true,"paused":true,"devices":[{"id":""}]}]})"},
      {"device", Rec(FullDevice()),
       R"({"id":"AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG","name":"n",)"
       R"("addresses":["tcp://a",""],"compression":"COMPRESSION_ALWAYS","certName":"c","maxSequence":7,)"
       R"("introducer":true,"indexId":255,"skipIntroductionRemovals":true,"encryptionPasswordToken":"dG9r"})"},
      {"index", Rec(index), R"({"folder":"f","files":[{"name":"a","version":{}}]})"},
      {"index update", Rec(update), R"({"folder":"f","files":[{"version":{},"deleted":true}]})"},
      {"file info", Rec(FullFileInfo()),
       R"({"name":"a/b","size":3,"modifiedS":1700000000,"modifiedBy":42,"version":{"counters":[{"id":42,"value":5}]},)"
       R"("sequence":9,"blocks":[{"hash":"aA==","offset":131072,"size":3,"weakHash":7}],"symlinkTarget":"t",)"
       R"("blocksHash":"Ymg=","encrypted":"ZQ==","type":"FILE_INFO_TYPE_SYMLINK","permissions":420,"modifiedNs":5,)"
       R"("blockSize":131072,"localFlags":2,"versionHash":"dmg=","deleted":true,"invalid":true,"noPermissions":true})"},
      {"file info zero", Rec(FileInfo()), R"({"version":{}})"},
      {"block info", Rec(FullFileInfo().Blocks[0]), R"({"hash":"aA==","offset":131072,"size":3,"weakHash":7})"},
      {"vector", Rec(v), R"({"counters":[{}]})"},
      {"counter", Rec(FullFileInfo().Version.Counters[0]), R"({"id":42,"value":5})"},
      {"request", Rec(req),
       R"({"id":1,"folder":"f","name":"n","offset":8,"size":4,"hash":"aA==","fromTemporary":true,"weakHash":9,)"
       R"("blockNo":2})"},
      {"response", Rec(resp), R"({"id":1,"data":"ZA==","code":"ERROR_CODE_NO_SUCH_FILE"})"},
      {"download progress", Rec(dp),
       R"({"folder":"f","updates":[{"updateType":"FILE_DOWNLOAD_PROGRESS_UPDATE_TYPE_FORGET","name":"n",)"
       R"("version":{},"blockIndexes":[0,5],"blockSize":131072}]})"},
      {"ping", Rec(Ping()), "{}"},
      {"close", Rec(close), R"({"reason":"bye"})"},
  };
}

// Runs each case in both directions: the record must give the exact text, and the text, read into
// a new record of the same type, must give the same record back.
TEST(Json, EveryRecordWritesAndReadsBack) {
  // The registry creates records by type name, so the schema has to be registered before New is
  // called below.
  RegisterSchema();
  for (const Case& c : Cases()) {
    EXPECT_EQ(c.rec->MarshalJson(), c.want) << c.name;
    auto back = pw::Registry::Global().New(c.rec->TypeName());
    ASSERT_TRUE(back) << c.name;
    auto st = back->UnmarshalJson(c.want);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    // Both are held as base records, so they are compared by their binary encoding. A field lost
    // or changed in reading the JSON shows up as different bytes.
    EXPECT_EQ(back->Marshal(), c.rec->Marshal()) << c.name;
  }
}

// An enum value without a name is written as its number in a string; enum
// values are read by name only.
TEST(Json, EnumNamesOnly) {
  Header h;
  h.Type = static_cast<MessageType>(9);
  // This output does not read back: the table below expects the same text to be refused.
  EXPECT_EQ(h.MarshalJson(), R"({"type":"9"})");
  struct {
    const char* in;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"type":"MESSAGE_TYPE_CLOSE"})", ""},
      {R"({"type":null})", ""},
      {R"({"type":"MESSAGE_TYPE_BOGUS"})", "invalid value: MESSAGE_TYPE_BOGUS"},
      {R"({"type":"9"})", "invalid value: 9"},
      {R"({"type":"message_type_close"})", "invalid value: message_type_close"},
      {R"({"type":7})", "*"},
      {R"({"type":true})", "*"},
  };
  for (const auto& c : cases) {
    // A new header for each case, so no value carries over from the one before.
    Header got;
    auto st = got.UnmarshalJson(c.in);
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.in;
      // A star asks for a failure without fixing its wording; it is used where the JSON value is a
      // number or a boolean instead of a string.
      if (std::string(c.err) != "*") {
        EXPECT_EQ(st.error().Text(), c.err) << c.in;
      }
    }
  }
  // The accepted cases above check only the status, so this one confirms that the name sets the
  // matching value.
  Header closed;
  ASSERT_TRUE(closed.UnmarshalJson(R"({"type":"MESSAGE_TYPE_CLOSE"})"));
  EXPECT_EQ(closed.Type, MessageTypeClose);
}

TEST(Json, DeviceIDText) {
  Device d;
  // Lower case is accepted on reading, although the device case in the table expects upper case on
  // writing.
  ASSERT_TRUE(d.UnmarshalJson(R"({"id":"aaaqeay-eaudaob-cajbifq-ydiob4b-ibceqtc-qkrmfyx-ydenbwh-a5dypqg"})"));
  EXPECT_EQ(d.ID, Seq());
  Device bad;
  auto st = bad.UnmarshalJson(R"({"id":"ABC"})");
  ASSERT_FALSE(st);
  // The message quotes the refused text, then gives the reason.
  EXPECT_EQ(st.error().Text(), "\"ABC\": device ID invalid: incorrect length");
  EXPECT_FALSE(bad.UnmarshalJson(R"({"id":5})"));
  Device null_id;
  // Set beforehand so that the check can tell null leaving the member alone from null resetting it
  // to zero.
  null_id.ID = Seq();
  ASSERT_TRUE(null_id.UnmarshalJson(R"({"id":null})"));
  EXPECT_EQ(null_id.ID, Seq());
}

}  // namespace
}  // namespace talvorine::protocol
