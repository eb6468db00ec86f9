/*
 * Checks that, once registered, the schema can be used by name alone: records are created, enum
 * values looked up and a record decoded through the global registry. Each test registers the
 * schema itself, so they pass alone or in any order.
 */
#include "talvorine/lib/protocol/schema.h"

#include <gtest/gtest.h>

#include "sdkbase/protowire/registry.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {
namespace {

namespace pw = quillora::sdkbase::protowire;

TEST(Schema, RecordsEnumsAndFileAreRegistered) {
  RegisterSchema();
  RegisterSchema();  // once only: a second registration of an enum would end the program
  const pw::Registry& r = pw::Registry::Global();
  for (const char* t : {"Hello", "Header", "ClusterConfig", "Folder", "Device", "Index", "IndexUpdate", "FileInfo",
                        "BlockInfo", "Vector", "Counter", "Request", "Response", "DownloadProgress",
                        "FileDownloadProgressUpdate", "Ping", "Close"}) {
    // Records are registered under the schema's package, so the bare name needs this prefix.
    std::string name = std::string("protocol.") + t;
    auto rec = r.New(name);
    ASSERT_TRUE(rec) << name;
    EXPECT_EQ(rec->TypeName(), name);
  }
  struct {
    const char* name;
    int32_t value;
    const char* text;
  } enums[] = {
      {"protocol.MessageType", 7, "MESSAGE_TYPE_CLOSE"},
      {"protocol.MessageCompression", 1, "MESSAGE_COMPRESSION_LZ4"},
      {"protocol.Compression", 2, "COMPRESSION_ALWAYS"},
      {"protocol.FileInfoType", 4, "FILE_INFO_TYPE_SYMLINK"},
      {"protocol.ErrorCode", 2, "ERROR_CODE_NO_SUCH_FILE"},
      {"protocol.FileDownloadProgressUpdateType", 1, "FILE_DOWNLOAD_PROGRESS_UPDATE_TYPE_FORGET"},
  };
  // One value of each enum is looked up both ways, from number to name and back: 7 must give
  // MESSAGE_TYPE_CLOSE, and that name 7 again.
  for (const auto& e : enums) {
    const pw::Registry::Enum* got = r.FindEnum(e.name);
    ASSERT_NE(got, nullptr) << e.name;
    EXPECT_EQ(got->names.at(e.value), e.text);
    EXPECT_EQ(got->values.at(e.text), e.value);
  }
  EXPECT_FALSE(r.FileDescriptor("lib/protocol/bep.proto").empty());
}

// Generic code decodes a record by its registered name with the same codec.
TEST(Schema, GenericDecodeByName) {
  RegisterSchema();
  FileInfo f;
  f.Name = "a";
  f.Size = 3;
  // The final comparison covers the whole record, so it also shows that this field survives
  // encoding.
  f.LocalFlags = 1;
  auto rec = pw::Registry::Global().New("protocol.FileInfo");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Unmarshal(f.Marshal()));
  // The registry hands back a pointer to the general record type; the cast proves that the object
  // behind it is the real FileInfo.
  auto* got = dynamic_cast<FileInfo*>(rec.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, f);
}

}  // namespace
}  // namespace talvorine::protocol
