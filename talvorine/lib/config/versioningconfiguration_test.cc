// The versioning record's own forms: sorted "param" elements in the file,
// every decoding starting from the defaults, and copies with their own map.
#include "talvorine/lib/config/versioningconfiguration.h"

#include <gtest/gtest.h>

#include "talvorine/lib/config/jsoncodec.h"
#include "talvorine/lib/config/xmlcodec.h"

namespace talvorine::config {
namespace {

using Params = std::map<std::string, std::string>;

// Fills the record with stale values before decoding, so that one surviving the read shows up in
// the caller's checks. The error text is only evaluated when the expectation fails.
VersioningConfiguration FromXML(std::string_view xml) {
  VersioningConfiguration v;
  v.Type = "stale";
  v.CleanupIntervalS = 1;
  v.Params["stale"] = "1";
  auto st = DecodeXML(xml, "versioning", VersioningConfiguration::FieldTable(), &v);
  EXPECT_TRUE(st.has_value()) << xml << ": " << st.error().Text();
  return v;
}

std::string ToXML(const VersioningConfiguration& v) {
  std::string out;
  AppendXML(out, VersioningConfiguration::FieldTable(), &v, "versioning");
  return out;
}

// Nothing in the element sets a value, so the stale type, parameter and interval of 1 must all be
// gone, and the interval must come from the table's default of 3600.
TEST(Versioning, EmptyElementReadsAsTheDefaults) {
  VersioningConfiguration v = FromXML("<versioning></versioning>");
  EXPECT_EQ(v.Type, "");
  EXPECT_TRUE(v.Params.empty());
  EXPECT_EQ(v.CleanupIntervalS, 3600);
  EXPECT_EQ(v.FSPath, "");
  EXPECT_EQ(v.FSType, fs::FilesystemTypeBasic);
}

TEST(Versioning, ParamsAreWrittenSortedByKey) {
  VersioningConfiguration v;
  v.Type = "simple";
  v.Params = {{"keep", "5"}, {"cleanoutDays", "0"}};
  v.CleanupIntervalS = 3600;
  EXPECT_EQ(ToXML(v),
            "<versioning type=\"simple\">\n"
            "    <param key=\"cleanoutDays\" val=\"0\"></param>\n"
            "    <param key=\"keep\" val=\"5\"></param>\n"
            "    <cleanupIntervalS>3600</cleanupIntervalS>\n"
            "    <fsPath></fsPath>\n"
            "    <fsType>basic</fsType>\n"
            "</versioning>");
  // Capitals sort before small letters, as keys compare by character code: "B" comes before "a".
  // The interval is written as 0 because this record was never decoded.
  VersioningConfiguration caps;
  caps.Params = {{"a", "1"}, {"B", "2"}};
  caps.FSType = fs::FilesystemTypeFake;
  EXPECT_EQ(ToXML(caps),
            "<versioning>\n"  // no type: no attribute
            "    <param key=\"B\" val=\"2\"></param>\n"
            "    <param key=\"a\" val=\"1\"></param>\n"
            "    <cleanupIntervalS>0</cleanupIntervalS>\n"
            "    <fsPath></fsPath>\n"
            "    <fsType>fake</fsType>\n"
            "</versioning>");
}

TEST(Versioning, ReadingParams) {
  // The second "keep" replaces the first, a missing key or val reads as the empty string, and
  // spaces around 60 are dropped. "FAKE" does not match "fake" and gives the basic type, while the
  // unknown element is skipped without an error.
  VersioningConfiguration v = FromXML(
      "<versioning type=\"staggered\"><param key=\"keep\" val=\"3\"/><param val=\"x\"/>"
      "<param key=\"keep\" val=\"7\"></param><param key=\"maxAge\"/><fsType>FAKE</fsType>"
      "<cleanupIntervalS> 60 </cleanupIntervalS><unknown/></versioning>");
  EXPECT_EQ(v.Type, "staggered");
  EXPECT_EQ(v.Params, (util::Map<std::string, std::string>{{"keep", "7"}, {"", "x"}, {"maxAge", ""}}));
  EXPECT_EQ(v.FSType, fs::FilesystemTypeBasic);
  EXPECT_EQ(v.CleanupIntervalS, 60);
  // Written back sorted, whatever order the file had.
  EXPECT_EQ(FromXML(ToXML(v)), v);
}

TEST(Versioning, AValueThatDoesNotParseFailsTheRead) {
  VersioningConfiguration v;
  auto st = DecodeXML("<versioning><cleanupIntervalS>soon</cleanupIntervalS></versioning>", "versioning",
                      VersioningConfiguration::FieldTable(), &v);
  // Stops the test here on success, since the next line needs an error to read.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "strconv.ParseInt: parsing \"soon\": invalid syntax");
}

TEST(Versioning, JSONStartsFromTheDefaults) {
  struct Case {
    std::string_view json;
    int64_t cleanup;
    bool has_params;
  };
  // An explicit 0 is kept, while a missing interval gives 3600. A null "params" leaves the map
  // nil, just as leaving it out does.
  const Case cases[] = {
      {R"({"type":"simple"})", 3600, false},
      {R"({"cleanupIntervalS":0})", 0, false},
      {R"({"params":null})", 3600, false},
      {R"({"params":{"keep":"5"}})", 3600, true},
  };
  for (const Case& c : cases) {
    VersioningConfiguration v;
    // Neither the default nor any case's value, so a 7 left after decoding would show that the
    // record was not reset.
    v.CleanupIntervalS = 7;
    ASSERT_TRUE(DecodeJSON(c.json, VersioningConfiguration::FieldTable(), &v).has_value()) << c.json;
    EXPECT_EQ(v.CleanupIntervalS, c.cleanup) << c.json;
    EXPECT_EQ(!v.Params.IsNil(), c.has_params) << c.json;
  }
  // A number is not turned into a string; the error names the record and the field's JSON name.
  VersioningConfiguration v;
  auto st = DecodeJSON(R"({"params":{"k":1}})", VersioningConfiguration::FieldTable(), &v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number 1 into field VersioningConfiguration.params of type string");
}

// The source's map is nil and the copy's is empty but present. Adding a key to the copy must leave
// the source nil, which shows that the two share no map.
TEST(Versioning, CopyHasAMapOfItsOwn) {
  VersioningConfiguration v;
  VersioningConfiguration c = v.Copy();
  EXPECT_FALSE(c.Params.IsNil());
  c.Params["keep"] = "1";
  EXPECT_TRUE(v.Params.IsNil());
}

}  // namespace
}  // namespace talvorine::config
