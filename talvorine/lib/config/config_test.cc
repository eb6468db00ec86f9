// The configuration record and its file: golden files read and written
// back byte for byte, the reader's errors, the JSON form, preparation and
// the lookups, and a default configuration on free ports.
#include "talvorine/lib/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/base/conn.h"
#include "talvorine/lib/config/xmlcodec.h"

namespace talvorine::config {
namespace {

using Strings = std::vector<std::string>;

// All 32 bytes take one value, so IDs sort by that value: the own device (0x11) comes before 0xA0
// and 0xB0 in the expected lists below.
DeviceID Id(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return DeviceID(a);
}

const DeviceID kMe = Id(0x11);

// Opened as binary so that line ends arrive unchanged for the byte comparisons. A missing file
// gives an empty text and a recorded failure.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(TVCONFIG_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// New and prepare name the own device after the computer, so each test runs with a fixed name and
// puts the real function back afterwards.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostnameFunc([]() -> std::string { return "testhost"; });
  }
  void TearDown() override { SetHostnameFunc(nullptr); }
};

// On failure the test is marked failed and goes on with an empty record, so callers can use the
// result without checking.
Configuration MustRead(std::string_view xml, int64_t* version = nullptr) {
  auto c = ReadXML(xml, kMe, version);
  EXPECT_TRUE(c.has_value()) << xml << "\n" << (c ? "" : c.error().Text());
  return c ? *c : Configuration{};
}

Configuration MustReadJSON(std::string_view json) {
  auto c = ReadJSON(json, kMe);
  EXPECT_TRUE(c.has_value()) << json << "\n" << (c ? "" : c.error().Text());
  return c ? *c : Configuration{};
}

// Records every write; fails the write with the given number (from 1).
class RecordingWriter : public base::Writer {
 public:
  explicit RecordingWriter(int fail_at = 0) : fail_at_(fail_at) {}
  base::Result<size_t> Write(std::string_view data) override {
    // Counting starts at 1, so the default of 0 matches no write and nothing fails. The failing
    // write is not recorded.
    if (++n_ == fail_at_) return base::Fail("disk full");
    writes.emplace_back(data);
    return data.size();
  }
  Strings writes;

 private:
  int fail_at_;
  int n_ = 0;
};

TEST_F(Config, NewMatchesItsGoldenFile) {
  Configuration c = New(kMe);
  EXPECT_EQ(c.Version, 35);
  ASSERT_EQ(c.Devices.size(), 1u);
  EXPECT_EQ(c.Devices[0].DeviceID, kMe);
  EXPECT_EQ(c.Devices[0].Name, "testhost");
  EXPECT_TRUE(c.Folders.empty());
  EXPECT_EQ(c.Options.UnackedNotificationIDs, Strings{"authenticationUserAndPassword"});
  // The 32-character key that New supplies is checked for length and then replaced by a fixed one,
  // as the golden file must hold a known text.
  EXPECT_EQ(c.GUI.APIKey.size(), 32u);
  c.GUI.APIKey = "k3yKeyKeyKeyKeyKeyKeyKeyKeyKeyK3";

  const std::string golden = Golden("new.xml");
  RecordingWriter w;
  ASSERT_TRUE(c.WriteXML(w).has_value());
  std::string written;
  // The pieces are joined for comparison because WriteXML splits the document.
  for (const auto& s : w.writes) written += s;
  EXPECT_EQ(written, golden);
  EXPECT_EQ(w.writes.back(), "\n");  // the final line feed on its own

  int64_t version = -1;
  // Reading the file and writing it again must give the same bytes, which shows that preparation
  // changes nothing in a file this package wrote.
  Configuration back = MustRead(golden, &version);
  EXPECT_EQ(version, 35);
  EXPECT_EQ(MarshalXML(back), golden);
}

TEST_F(Config, TheFullGoldenFileReadsAndWritesBack) {
  const std::string golden = Golden("full.xml");
  Configuration c = MustRead(golden);
  // The comparison covers order as well as values: the file's lists must already be in sorted
  // order.
  EXPECT_EQ(MarshalXML(c), golden);

  // Spellings that differ between the forms.
  EXPECT_TRUE(c.GUI.InsecureSkipHostCheck);
  EXPECT_TRUE(c.GUI.RawUseTLS);
  std::string json = MarshalJSON(c);
  // JSON keys need not follow the member names: RawUseTLS is "useTLS", and "insecureSkipHostcheck"
  // has a small c where the member has a capital.
  EXPECT_NE(json.find("\"useTLS\":true"), std::string::npos);
  EXPECT_NE(json.find("\"insecureSkipHostcheck\":true"), std::string::npos);
  EXPECT_NE(json.find("\"urUniqueId\":\"abcdefgh\""), std::string::npos);
  EXPECT_NE(json.find("\"crURL\":"), std::string::npos);
  EXPECT_EQ(json.find("defaultFolderPath"), std::string::npos);  // no JSON key
  EXPECT_EQ(json.find("null"), std::string::npos);                // prepared lists are never null

  // Values that take their text forms in the file.
  EXPECT_EQ(c.Options.MinHomeDiskFree, (Size{1e6, "B"}));
  EXPECT_EQ(c.Options.DatabaseTuning, TuningLarge);
  auto [photos, index, found] = c.Folder("abcd-1234");
  ASSERT_TRUE(found);
  // The position is the one after sorting by ID, so another folder comes before this one.
  EXPECT_EQ(index, 1u);
  // Line feed and carriage return survive because they are written as character references; an XML
  // reader would otherwise turn line ends in attributes into spaces.
  EXPECT_EQ(photos.Label, "Photos\nline two\r");
  EXPECT_EQ(photos.MinDiskFree, (Size{2.5, "GB"}));
  EXPECT_EQ(photos.DeprecatedMinDiskFreePct, 0.00001);
  EXPECT_EQ(photos.Versioning.Params,
            (util::Map<std::string, std::string>{{"Zeta", "z"}, {"cleanInterval", "3600"}, {"maxAge", "31536000"}}));
  EXPECT_EQ(photos.CopyRangeMethod, fs::CopyRangeMethodCopyFileRange);
  // The old flag is still set after reading, which writing the file back unchanged depends on.
  EXPECT_TRUE(photos.DeprecatedReadOnly);
  auto [laptop, li, lfound] = c.Device(Id(0x22));
  ASSERT_TRUE(lfound);
  // Markup characters and both kinds of quote come back unescaped.
  EXPECT_EQ(laptop.Name, "Laptop <home> & \"co\" 'x'");
  EXPECT_EQ(laptop.Compression, protocol::CompressionAlways);
  EXPECT_EQ(laptop.IntroducedBy, Id(0x33));
  ASSERT_EQ(laptop.IgnoredFolders.size(), 1u);
  // This is 2023-11-14T22:13:20.12Z with an offset of two hours: 120000000 nanoseconds are the
  // .12.
  EXPECT_EQ(laptop.IgnoredFolders[0].Time, Time::Unix(1700000000, 120000000, std::chrono::hours(2)));
  EXPECT_TRUE(laptop.DeprecatedPendingFolders[0].Time.IsZero());
  EXPECT_EQ(c.LDAP.Transport, LDAPTransportStartTLS);
  EXPECT_EQ(c.GUI.AuthMode, AuthModeLDAP);

  // The JSON form reads back to itself.
  EXPECT_EQ(MarshalJSON(MustReadJSON(json)), json);
}

TEST_F(Config, ReadXMLErrors) {
  struct Case {
    std::string_view xml, err;
  };
  const Case cases[] = {
      {"<config version=\"35\"></config>", "expected element type <configuration> but have <config>"},
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "EOF"},
      {"<configuration version=\"35\">\n<gui>\n<theme>x</gui>\n</configuration>", "XML syntax error on line 3: "},
      {"<configuration version=\"35\"\n\n x></configuration>", "XML syntax error on line 3: "},
      {"<configuration version=\"v35\"></configuration>", "strconv.ParseInt: parsing \"v35\": invalid syntax"},
      {"<configuration><options><natEnabled>yes</natEnabled></options></configuration>",
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"<configuration><device id=\"XYZ\"></device></configuration>", "\"XYZ\": device ID invalid: incorrect length"},
      {"<configuration><remoteIgnoredDevice time=\"yesterday\"></remoteIgnoredDevice></configuration>",
       "parsing time \"yesterday\""},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the 0 checked below proves ReadXML wrote to it.
    int64_t version = -1;
    auto r = ReadXML(c.xml, kMe, &version);
    ASSERT_FALSE(r.has_value()) << c.xml;
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.xml << "\n" << r.error().Text();
    EXPECT_EQ(version, 0) << c.xml;
  }
  auto r = ReadXML("", kMe);
  // Callers can test for empty input by the error itself, not just by its text.
  EXPECT_TRUE(r.error().Is(base::ErrEOF()));
  // Through a reader as well.
  base::StringReader in("<other/>");
  auto rr = ReadXML(in, kMe);
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().Text(), "expected element type <configuration> but have <other>");
}

// Separates the version read from the one after migration: 10 is reported as 10 although the
// record then says 35.
TEST_F(Config, ReadXMLVersions) {
  struct Case {
    std::string_view xml;
    int64_t input, after;
  };
  const Case cases[] = {
      {"<configuration version=\"36\"></configuration>", 36, 36},  // newer: loads and keeps its version
      {"<configuration version=\"35\"></configuration>", 35, 35},
      {"<configuration version=\"10\"></configuration>", 10, 35},
      {"<configuration></configuration>", 0, 35},
  };
  for (const Case& c : cases) {
    int64_t version = -1;
    Configuration cfg = MustRead(c.xml, &version);
    EXPECT_EQ(version, c.input) << c.xml;
    EXPECT_EQ(cfg.Version, c.after) << c.xml;
  }
  // A preparation error still reports the version the file held.
  int64_t version = -1;
  auto r = ReadXML("<configuration version=\"20\"><folder id=\"\"></folder></configuration>", kMe, &version);
  ASSERT_FALSE(r.has_value());
  // Equal to the bare error, because without an ID there is no folder name to wrap around it.
  EXPECT_EQ(r.error(), ErrFolderIDEmpty());
  EXPECT_EQ(version, 20);
}

// One input gathers the reader's lenient sides: unknown attributes and elements, self-closed
// elements, repeated elements, spaces around values, empty values and text after the root.
TEST_F(Config, ReadXMLRules) {
  Configuration c = MustRead(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept by hand -->\n"
      "<configuration version=\"35\">"
      "<folder id=\"f\" path=\"/p\" unknownAttr=\"1\"><unknown><folder id=\"nested\"/></unknown></folder>"
      "<device id=\"CEIRCEI-RCEIRC7-EIRCEIR-CEIRCEB-IRCEIRC-EIRCEIZ-RCEIRCE-IRCEIQV\"/>"
      "<gui><theme>first</theme><user>u</user></gui><gui debugging=\"1\"><theme>second</theme></gui>"
      "<options><relaysEnabled> 0 </relaysEnabled><natEnabled>T</natEnabled><startBrowser></startBrowser>"
      "<maxSendKbps> 12 </maxSendKbps><maxRecvKbps></maxRecvKbps><localAnnounceMCAddr> x </localAnnounceMCAddr>"
      "<minHomeDiskFree unit=\"G\"> 2 </minHomeDiskFree></options>"
      "</configuration>\n<trailing text that is never read <<<");
  // The folder nested in an unknown element is skipped with it and does not count as a second
  // folder.
  ASSERT_EQ(c.Folders.size(), 1u);
  const FolderConfiguration& f = c.Folders[0];
  EXPECT_EQ(f.RescanIntervalS, 0);  // list entries start from zero, not from the folder defaults
  EXPECT_EQ(f.MinDiskFree, Size{});
  EXPECT_EQ(f.Versioning.CleanupIntervalS, 0);
  EXPECT_FALSE(f.FSWatcherEnabled);  // a zero delay turns the watcher off
  // The entry started at zero and the file does not set this field, so the 2 comes from
  // preparation.
  EXPECT_EQ(f.MaxConcurrentWrites, 2);
  // The device in the input has the own ID, so no second device was added.
  ASSERT_EQ(c.Devices.size(), 1u);
  // An empty address list is filled during preparation.
  EXPECT_EQ(c.Devices[0].Addresses, Strings{"dynamic"});
  EXPECT_EQ(c.Devices[0].Name, "");  // the own device was in the file, nameless
  // A repeated element decodes over the earlier result.
  EXPECT_EQ(c.GUI.Theme, "second");
  // The second gui element does not mention the user, so the one from the first stays.
  EXPECT_EQ(c.GUI.User, "u");
  EXPECT_TRUE(c.GUI.Debugging);
  // Spaces around booleans are ignored, "T" counts as true and an empty element as false.
  EXPECT_FALSE(c.Options.RelaysEnabled);
  EXPECT_TRUE(c.Options.NATEnabled);
  EXPECT_FALSE(c.Options.StartBrowser);
  // Numbers are trimmed like booleans, unlike the text checked next.
  EXPECT_EQ(c.Options.MaxSendKbps, 12);
  EXPECT_EQ(c.Options.LocalAnnMCAddr, " x ");  // texts are taken as they are
  // The value is the element's text and the unit its attribute.
  EXPECT_EQ(c.Options.MinHomeDiskFree, (Size{2, "G"}));
  EXPECT_EQ(c.Options.ReconnectIntervalS, 60);  // not in the file: the default
  EXPECT_EQ(c.Options.RawListenAddresses, Strings{"default"});
  EXPECT_EQ(c.Options.RawGlobalAnnServers, Strings{"default"});
  EXPECT_EQ(c.Options.RawStunServers, Strings{"default"});
}

// Both fields are checked in each case that reads, so the element that is absent must stay 0. One
// sign is accepted and two are not; 9223372036854775808 is one more than the largest int64 and is
// reported as out of range, not as bad syntax.
TEST_F(Config, ReadXMLValueForms) {
  struct Case {
    std::string_view element, text;
    std::string_view err;  // "" when it reads
    int64_t want_int;
    double want_float;
  };
  const Case cases[] = {
      {"maxSendKbps", " +7 ", "", 7, 0},
      {"maxSendKbps", "-7", "", -7, 0},
      {"maxSendKbps", "", "", 0, 0},
      {"maxSendKbps", "+-7", "strconv.ParseInt: parsing \"+-7\": invalid syntax", 0, 0},
      {"maxSendKbps", "7.0", "strconv.ParseInt: parsing \"7.0\": invalid syntax", 0, 0},
      {"maxSendKbps", "9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
       0, 0},
      {"minHomeDiskFreePct", " 2.5 ", "", 0, 2.5},
      {"minHomeDiskFreePct", "1e-05", "", 0, 0.00001},
      {"minHomeDiskFreePct", "+3", "", 0, 3},
      {"minHomeDiskFreePct", "1e999", "strconv.ParseFloat: parsing \"1e999\": value out of range", 0, 0},
      {"minHomeDiskFreePct", "x", "strconv.ParseFloat: parsing \"x\": invalid syntax", 0, 0},
  };
  for (const Case& c : cases) {
    // Version 35 keeps migration from running, so the old percentage field can be read back as it
    // was decoded.
    std::string xml = "<configuration version=\"35\"><options><" + std::string(c.element) + ">" +
                      std::string(c.text) + "</" + std::string(c.element) + "></options></configuration>";
    auto r = ReadXML(xml, kMe);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << xml;
      EXPECT_EQ(r.error().Text(), c.err);
      // A case that expects an error has no record to look at.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << xml << ": " << r.error().Text();
    EXPECT_EQ(r->Options.MaxSendKbps, c.want_int) << xml;
    EXPECT_EQ(r->Options.DeprecatedMinHomeDiskFreePct, c.want_float) << xml;
  }
}

// Tabs and line ends become character references and markup characters are escaped. Bytes that are
// not valid UTF-8 are replaced one by one, but U+FFFE is a well-formed character that XML forbids,
// so its three bytes give one replacement. The replacement character itself passes through, so
// writing a replaced text again changes nothing.
TEST_F(Config, WriteXMLEscapesAndReplacesWhatXMLCannotHold) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"<a&b>\"'", "&lt;a&amp;b&gt;&#34;&#39;"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"\x01x\x1f", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                 // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},  // é and an emoji stay
  };
  for (const Case& c : cases) {
    std::string out;
    AppendEscapedXML(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Through a whole file: what was replaced reads back replaced.
  Configuration cfg = New(kMe);
  FolderConfiguration f;
  f.ID = "x";
  f.Path = "/p";
  // Two bad bytes in a row give two replacement characters; they are not merged.
  f.Label = "bad\xff\x02 <ok>";
  cfg.SetFolder(f);
  // SetFolder does not prepare what it stores, so this is done before writing.
  ASSERT_TRUE(cfg.prepare(kMe).has_value());
  std::string xml = MarshalXML(cfg);
  EXPECT_NE(xml.find("label=\"bad\xEF\xBF\xBD\xEF\xBF\xBD &lt;ok&gt;\""), std::string::npos);
  Configuration back = MustRead(xml);
  EXPECT_EQ(back.Folders[0].Label, "bad\xEF\xBF\xBD\xEF\xBF\xBD <ok>");
  // After one round trip the text is stable.
  EXPECT_EQ(MarshalXML(back), xml);
}

// The two forms switch to exponents at different points: in XML 1000000 is already 1e+06 and
// 0.00001 is 1e-05, while JSON writes both in full and uses an exponent for 1e-7 and 1e21. XML
// pads the exponent to two digits and JSON does not.
TEST_F(Config, FloatForms) {
  struct Case {
    double v;
    std::string_view xml, json;
  };
  const Case cases[] = {
      {1, "1", "1"},
      {0.5, "0.5", "0.5"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.00001, "1e-05", "0.00001"},
      {0.0001, "0.0001", "0.0001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
  };
  for (const Case& c : cases) {
    Size s{c.v, "k"};
    std::string out;
    // A record can be written alone through its own table, under an element name the caller picks.
    AppendXML(out, Size::FieldTable(), &s, "minDiskFree");
    EXPECT_EQ(out, "<minDiskFree unit=\"k\">" + std::string(c.xml) + "</minDiskFree>");
    Configuration cfg;
    cfg.Options.MinHomeDiskFree = s;
    // Encoding needs no prepared record; this one has nothing but the size set.
    std::string json = MarshalJSON(cfg);
    EXPECT_NE(json.find("\"minHomeDiskFree\":{\"value\":" + std::string(c.json) + ",\"unit\":\"k\"}"),
              std::string::npos)
        << json;
  }
}

TEST_F(Config, WriteXMLReturnsTheFirstWriteError) {
  Configuration c = New(kMe);
  const std::string all = MarshalXML(c);
  // The document has to exceed one piece, or the second write would be the final line feed and not
  // a part of the text.
  ASSERT_GT(all.size(), 4096u);
  // The second write fails. A third would succeed and be recorded, so the single recorded write
  // below also proves that WriteXML stopped.
  RecordingWriter w(2);
  auto st = c.WriteXML(w);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "disk full");
  ASSERT_EQ(w.writes.size(), 1u);  // what was written before stays written
  EXPECT_EQ(w.writes[0], all.substr(0, 4096));
}

// Which of two records with one ID survives depends on where dropping entries moves the later
// ones, not simply on the order in the list.
TEST_F(Config, PrepareDevices) {
  const DeviceID A = Id(0xA0), B = Id(0xB0);
  Configuration c;
  c.Devices = {{.DeviceID = B, .Name = "B"}, {.Name = "zero"}, {.DeviceID = A, .Name = "A"}, {.DeviceID = B, .Name = "B'"}};
  // A stands in as the own device, so nothing is added to the list.
  ASSERT_TRUE(c.prepare(A).has_value());
  Strings names;
  for (const auto& d : c.Devices) names.push_back(d.Name);
  EXPECT_EQ(names, (Strings{"A", "B"}));  // B' is moved into the zero entry's place and met after B

  Configuration z;
  z.Devices = {{.Name = "zero"}, {.DeviceID = A, .Name = "A"}, {.DeviceID = A, .Name = "A'"}};
  // The last entry A' fills the zero entry's slot and is met first, so A is then the repeated one
  // and goes.
  ASSERT_TRUE(z.prepare(A).has_value());
  ASSERT_EQ(z.Devices.size(), 1u);
  EXPECT_EQ(z.Devices[0].Name, "A'");  // moved to the front when the zero ID went

  // A missing own device is added, named after the computer.
  Configuration own;
  own.Devices = {{.DeviceID = B, .Name = "B"}};
  ASSERT_TRUE(own.prepare(kMe).has_value());
  ASSERT_EQ(own.Devices.size(), 2u);
  // The own device is appended and then sorted to the front, as 0x11 is less than 0xB0.
  EXPECT_EQ(own.Devices[0].Name, "testhost");
  EXPECT_EQ(own.Devices[0].DeviceID, kMe);
}

// Pins both the order of the checks within a folder and the exact texts, including how unusual
// characters in IDs are quoted.
TEST_F(Config, PrepareFolderErrorsInTheirOrder) {
  auto folder = [](std::string id, std::string path) {
    FolderConfiguration f;
    f.ID = std::move(id);
    f.Path = std::move(path);
    return f;
  };
  struct Case {
    std::vector<FolderConfiguration> folders;
    // Null marks the case that must succeed.
    const base::Error* sentinel;
    std::string_view text;
  };
  const Case cases[] = {
      {{folder("b", "/b"), folder("a", "/a")}, nullptr, ""},
      {{folder("x", "/1"), folder("x", "/2")}, &ErrFolderIDDuplicate(), "folder \"x\": folder has duplicate ID"},
      {{folder("x", ""), folder("x", "/2")}, &ErrFolderPathEmpty(), "folder \"x\": folder has empty path"},
      {{folder("a", "/a"), folder("", "")}, &ErrFolderIDEmpty(), "folder has empty ID"},
      {{folder("q\"\n", "")}, &ErrFolderPathEmpty(), "folder \"q\\\"\\n\": folder has empty path"},
      // IDs that the file would give back as one are duplicates already.
      {{folder("a\x01", "/1"), folder("a\x02", "/2")}, &ErrFolderIDDuplicate(),
       "folder \"a\\x02\": folder has duplicate ID"},
  };
  for (const Case& c : cases) {
    Configuration cfg;
    cfg.Folders = {c.folders.begin(), c.folders.end()};
    auto st = cfg.prepare(kMe);
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      // Given as b, a: success also means that the folders were sorted.
      EXPECT_EQ(cfg.Folders[0].ID, "a");
      EXPECT_EQ(cfg.Folders[1].ID, "b");
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.text;
    // The error is recognised through the folder name wrapped around it.
    EXPECT_TRUE(st.error().Is(*c.sentinel)) << st.error().Text();
    // The name quoted is the ID as configured, "a\x02", not the replaced form that the comparison
    // uses.
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

// Follows one record through the steps of prepare that depend on each other, from the device set
// over the folders to the ignored lists, the address filter and the templates.
TEST_F(Config, PrepareSharesFoldersWithDevicesAndCleansLists) {
  const DeviceID A = Id(0xA0), B = Id(0xB0), C = Id(0xC0);
  Configuration c;
  c.Version = CurrentVersion;  // no migration step runs
  c.Devices = {{.DeviceID = A}, {.DeviceID = B}};
  // A has declined a folder that is also shared with it, so one of the two entries has to go.
  c.Devices[0].IgnoredFolders = {{Time::Unix(1), "shared", ""}, {Time::Unix(2), "other", ""}};
  FolderConfiguration f;
  f.ID = "shared";
  f.Path = "/s";
  f.Devices = {{A, {}, ""}, {C, {}, ""}};  // C is not configured
  c.Folders = {f};
  c.IgnoredDevices = {{Time::Unix(1), C, "c1", ""}, {Time::Unix(2), A, "configured", ""}, {Time::Unix(3), C, "c2", ""}};
  // Holds an upper-case scheme with a suffix and an address without a scheme, the edge cases of
  // the filter.
  c.Options.RawListenAddresses = {"kcp://0.0.0.0:22020", "tcp://0.0.0.0:22000", "KCP6://x", "0.0.0.0:22001"};
  c.Devices[1].Addresses = {"kcp6://192.0.2.1:22020", "dynamic", "tcp://192.0.2.1:22000"};
  c.Defaults.Folder.ID = "template";
  c.Defaults.Device.DeviceID = A;
  c.Defaults.Device.IntroducedBy = B;
  c.Defaults.Device.Name = "kept";
  ASSERT_TRUE(c.prepare(kMe).has_value());

  // C was dropped as unknown and the own device added, in ID order.
  EXPECT_EQ(c.Folders[0].DeviceIDs(), (std::vector<DeviceID>{kMe, A}));
  auto [a, ai, afound] = c.Device(A);
  ASSERT_TRUE(afound);
  ASSERT_EQ(a.IgnoredFolders.size(), 1u);
  EXPECT_EQ(a.IgnoredFolders[0].ID, "other");  // the shared folder is no longer declined
  Strings ignored;
  for (const auto& d : c.IgnoredDevices) ignored.push_back(d.Name);
  // Only the configured device leaves. C is listed twice and stays twice: repeated entries are not
  // merged here.
  EXPECT_EQ(ignored, (Strings{"c1", "c2"}));
  EXPECT_EQ(c.Options.RawListenAddresses, (Strings{"tcp://0.0.0.0:22000", "0.0.0.0:22001"}));
  EXPECT_EQ(std::get<0>(c.Device(B)).Addresses, (Strings{"dynamic", "tcp://192.0.2.1:22000"}));
  EXPECT_EQ(c.Defaults.Folder.ID, "");
  // The own device is put in the template although the test listed none.
  EXPECT_EQ(c.Defaults.Folder.DeviceIDs(), std::vector<DeviceID>{kMe});
  EXPECT_EQ(c.Defaults.Device.DeviceID, DeviceID{});
  EXPECT_EQ(c.Defaults.Device.IntroducedBy, DeviceID{});
  // Fields outside the marked ones keep the user's value.
  EXPECT_EQ(c.Defaults.Device.Name, "kept");
  EXPECT_EQ(c.Defaults.Device.Addresses, Strings{"dynamic"});
  // Absent lists are present afterwards, at any depth; the old pending
  // lists are left alone.
  EXPECT_FALSE(c.Devices[0].AllowedNetworks.IsNil());
  EXPECT_FALSE(c.Folders[0].Versioning.Params.IsNil());
  EXPECT_FALSE(c.Options.FeatureFlags.IsNil());
  EXPECT_TRUE(c.DeprecatedPendingDevices.IsNil());
  EXPECT_TRUE(c.Options.DeprecatedRelayServers.IsNil());
}

// Covers what absent, null and empty mean in the JSON form, how keys are matched, and where
// records start from.
TEST_F(Config, ReadJSON) {
  Configuration absent = MustReadJSON("{}");
  EXPECT_EQ(absent.Version, 35);  // no version: every migration runs
  EXPECT_EQ(absent.Options.RawListenAddresses, Strings{"tcp://default"});  // as version 11 listen addresses
  // With the current version given, no migration touches the default list.
  absent = MustReadJSON(R"({"version":35})");
  EXPECT_EQ(absent.Options.RawListenAddresses, Strings{"default"});
  EXPECT_EQ(absent.Options.ReconnectIntervalS, 60);
  EXPECT_EQ(absent.GUI.Theme, "default");

  Configuration lists = MustReadJSON(
      R"({"version":35,"options":{"listenAddresses":null,"globalAnnounceServers":[],"stunServers":["a"],"maxSendKbps":5},
          "gui":{},"remoteIgnoredDevices":null})");
  EXPECT_EQ(lists.Options.RawListenAddresses, Strings{"default"});  // null: absent, so the default
  EXPECT_TRUE(lists.Options.RawGlobalAnnServers.empty());           // []: kept empty
  EXPECT_EQ(lists.Options.RawStunServers, Strings{"a"});
  EXPECT_EQ(lists.Options.MaxSendKbps, 5);
  EXPECT_EQ(lists.Options.ReconnectIntervalS, 60);  // objects decode over the defaults
  // An empty object changes nothing, so the GUI defaults remain.
  EXPECT_EQ(lists.GUI.Theme, "default");
  EXPECT_TRUE(lists.GUI.Enabled);
  // The null list is made present by preparation.
  EXPECT_FALSE(lists.IgnoredDevices.IsNil());

  Configuration keys = MustReadJSON(
      R"({"GUI":{"ADDRESS":"case","address":"exact","Theme":"t","APIKEY":"key"},"Options":{"MAXSENDKBPS":7}})");
  // Keys match without regard to case, but the exact spelling wins when both are there.
  EXPECT_EQ(keys.GUI.RawAddress, "exact");
  EXPECT_EQ(keys.GUI.Theme, "t");
  EXPECT_EQ(keys.GUI.APIKey, "key");
  EXPECT_EQ(keys.Options.MaxSendKbps, 7);

  // Array entries start from zero records; fields without a key are not set.
  Configuration zero = MustReadJSON(
      R"({"folders":[{"id":"a","path":"/a","type":"readonly","ro":true,"DeprecatedReadOnly":true,"pullers":3}],
          "options":{"defaultFolderPath":"/x","relayServers":["r"],"upnpEnabled":true,"unknownKey":1},
          "version":30})");
  ASSERT_EQ(zero.Folders.size(), 1u);
  const FolderConfiguration& f = zero.Folders[0];
  EXPECT_EQ(f.Type, FolderTypeSendOnly);
  // As in the file form, the folder defaults do not reach list entries.
  EXPECT_EQ(f.RescanIntervalS, 0);
  EXPECT_EQ(f.MinDiskFree, Size{});
  EXPECT_EQ(f.MaxConflicts, 0);
  EXPECT_EQ(f.Versioning.CleanupIntervalS, 0);
  // Neither the short name "ro" nor the member name is accepted as a key, since the field has none
  // in JSON.
  EXPECT_FALSE(f.DeprecatedReadOnly);
  EXPECT_EQ(f.DeprecatedPullers, 0);
  EXPECT_EQ(zero.Options.DeprecatedDefaultFolderPath, "");
  EXPECT_TRUE(zero.Options.DeprecatedRelayServers.empty());
  EXPECT_FALSE(zero.Options.DeprecatedUPnPEnabled);
  // The version stands last in the input and still takes effect.
  EXPECT_EQ(zero.Version, 35);

  // A record posted whole replaces the lists, and texts give their values.
  Configuration devs = MustReadJSON(
      R"({"devices":[{"deviceID":"CEIRCEI-RCEIRC7-EIRCEIR-CEIRCEB-IRCEIRC-EIRCEIZ-RCEIRCE-IRCEIQV","name":"me",
          "compression":"never","ignoredFolders":[{"time":"2023-11-14T22:13:20Z","id":"x","label":null}]}]})");
  // The posted device is the own one, so the list keeps its single entry.
  ASSERT_EQ(devs.Devices.size(), 1u);
  EXPECT_EQ(devs.Devices[0].Name, "me");
  EXPECT_EQ(devs.Devices[0].Compression, protocol::CompressionNever);
  ASSERT_EQ(devs.Devices[0].IgnoredFolders.size(), 1u);
  // 2023-11-14T22:13:20Z is 1700000000 seconds after the epoch.
  EXPECT_EQ(devs.Devices[0].IgnoredFolders[0].Time, Time::Unix(1700000000));
  // A bare null sets nothing and is then migrated like an empty object.
  EXPECT_EQ(MustReadJSON("null").Version, 35);
}

// Type errors name the record and the key of the field, and the offending number where there is
// one. The last case decodes without trouble and fails in preparation.
TEST_F(Config, ReadJSONErrors) {
  struct Case {
    std::string_view json, err;
  };
  const Case cases[] = {
      {"{", "[json.exception.parse_error"},
      {"[]", "json: cannot unmarshal array into value of type Configuration"},
      {R"({"version":"35"})", "json: cannot unmarshal string into field Configuration.version of type int64"},
      {R"({"options":{"maxSendKbps":1.5}})",
       "json: cannot unmarshal number 1.5 into field OptionsConfiguration.maxSendKbps of type int64"},
      {R"({"options":{"listenAddresses":"default"}})",
       "json: cannot unmarshal string into field OptionsConfiguration.listenAddresses of type array"},
      {R"({"gui":{"enabled":1}})", "json: cannot unmarshal number 1 into field GUIConfiguration.enabled of type bool"},
      {R"({"folders":[{"id":"a","path":"/a","type":1}]})", "json: cannot unmarshal number 1 into field FolderConfiguration.type"},
      {R"({"devices":[{"deviceID":"nope"}]})", "\"nope\": device ID invalid"},
      {R"({"folders":[{"id":"","path":"/a"}]})", "folder has empty ID"},
  };
  for (const Case& c : cases) {
    auto r = ReadJSON(c.json, kMe);
    ASSERT_FALSE(r.has_value()) << c.json;
    // Prefixes again: the parser's own message goes on after its tag.
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << c.json << "\n" << r.error().Text();
  }
  // The overload taking a reader must give the same result as the one taking a text.
  base::StringReader in(R"({"version":35,"gui":{"theme":"x"}})");
  auto r = ReadJSON(in, kMe);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->GUI.Theme, "x");
}

TEST_F(Config, LookupsAndUpdates) {
  Configuration c = New(kMe);
  auto folder = [](std::string id, std::string label) {
    FolderConfiguration f;
    f.ID = std::move(id);
    // Taken from f.ID because id has been moved from by now.
    f.Path = "/" + f.ID;
    f.Label = std::move(label);
    return f;
  };
  c.SetFolder(folder("a", "old"));
  c.SetFolders({folder("c", ""), folder("a", "new"), folder("b", "")});
  Strings order;
  for (const auto& f : c.Folders) order.push_back(f.ID + ":" + f.Label);
  // "a" keeps its position with the new label, and the others follow in the order given, not
  // sorted.
  EXPECT_EQ(order, (Strings{"a:new", "c:", "b:"}));

  auto [missing, mi, found] = c.Folder("zz");
  EXPECT_FALSE(found);
  // Index 0 means nothing without the flag, as "a" is at 0 too.
  EXPECT_EQ(mi, 0u);
  EXPECT_EQ(missing, FolderConfiguration{});
  EXPECT_EQ(c.FolderMap().size(), 3u);

  // Two new devices with one ID are both appended; preparation keeps one.
  const DeviceID A = Id(0xA0);
  c.SetDevices({{.DeviceID = A, .Name = "first"}, {.DeviceID = A, .Name = "second"}});
  // The own device and both new ones.
  EXPECT_EQ(c.Devices.size(), 3u);
  ASSERT_TRUE(c.prepare(kMe).has_value());
  EXPECT_EQ(c.Devices.size(), 2u);
  // The second record was last in the list, so dropping it moved nothing and the first one stays.
  EXPECT_EQ(std::get<0>(c.Device(A)).Name, "first");
  c.SetDevice({.DeviceID = A, .Name = "renamed"});
  EXPECT_EQ(c.DeviceMap().at(A).Name, "renamed");
  auto [none, ni, nfound] = c.Device(Id(0xEE));
  EXPECT_FALSE(nfound);
  EXPECT_EQ(ni, 0u);

  // A copy is independent.
  Configuration copy = c.Copy();
  // Changes a list inside a folder as well as one in the options, so a copy that shared either
  // would fail the comparison.
  copy.Folders[0].Devices.push_back({A, {}, ""});
  copy.Options.RawListenAddresses.push_back("tcp://x");
  EXPECT_NE(copy, c);
  EXPECT_EQ(c.Copy(), c);
}

// The record is not prepared, so folders can hold repeated devices and lack a path.
TEST_F(Config, FolderPasswords) {
  const DeviceID A = Id(0xA0), B = Id(0xB0);
  Configuration c;
  auto folder = [](std::string id, std::vector<FolderDeviceConfiguration> devs) {
    FolderConfiguration f;
    f.ID = std::move(id);
    f.Devices = {devs.begin(), devs.end()};
    return f;
  };
  c.Folders = {folder("one", {{A, {}, "pw1"}, {B, {}, "other"}}), folder("two", {{A, {}, ""}}),
               folder("three", {{A, {}, ""}, {A, {}, "later"}})};
  // "two" is missing because its password is empty; in "three" the empty entry is passed over and
  // the later one used.
  EXPECT_EQ(c.FolderPasswords(A), (std::map<std::string, std::string>{{"one", "pw1"}, {"three", "later"}}));
  EXPECT_EQ(c.FolderPasswords(B), (std::map<std::string, std::string>{{"one", "other"}}));
  // A device that no folder lists gives an empty map, not an error.
  EXPECT_TRUE(c.FolderPasswords(kMe).empty());
}

// Listens on the address, or says why not.
base::Result<base::ListenerPtr> Hold(const std::string& addr) { return base::Listen("tcp", addr); }

// One test for both cases, so that they never race each other for the
// ports when the tests run in parallel.
TEST_F(Config, NewWithFreePorts) {
  {
    auto gui = Hold("127.0.0.1:8384");
    auto bep = Hold("0.0.0.0:22000");
    // Another program on these ports is no fault of the code, so the test is skipped. Both probes
    // are closed again before NewWithFreePorts is called, or they would occupy the ports
    // themselves.
    if (!gui || !bep) {
      GTEST_SKIP() << "another process holds 127.0.0.1:8384 or 0.0.0.0:22000: "
                   << (gui ? bep.error().Text() : gui.error().Text());
    }
    (void)(*gui)->Close();
    (void)(*bep)->Close();
  }
  auto defaults = NewWithFreePorts(kMe);
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_EQ(defaults->GUI.RawAddress, "127.0.0.1:8384");
  // With the default port free, the word is stored instead of an address.
  EXPECT_EQ(defaults->Options.RawListenAddresses, Strings{"default"});

  // With both default ports taken, the system chooses.
  auto gui = Hold("127.0.0.1:8384");
  auto bep = Hold("0.0.0.0:22000");
  // The ports were released in between, so they may have gone to someone else.
  if (!gui || !bep) GTEST_SKIP() << "another process took 127.0.0.1:8384 or 0.0.0.0:22000 meanwhile";
  // Both listeners stay open during this call, which forces the fallback for the GUI and the peer
  // port alike.
  auto c = NewWithFreePorts(kMe);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(c->GUI.RawAddress.starts_with("127.0.0.1:"));
  EXPECT_NE(c->GUI.RawAddress, "127.0.0.1:8384");
  const Strings& l = c->Options.RawListenAddresses;
  ASSERT_EQ(l.size(), 3u);
  ASSERT_TRUE(l[0].starts_with("tcp://0.0.0.0:"));
  // The number is not known beforehand, so it is cut from the first address and compared with the
  // last.
  std::string port = l[0].substr(std::string("tcp://0.0.0.0:").size());
  EXPECT_NE(port, "22000");
  EXPECT_EQ(l[1], kRelayPoolAddress);
  // Both protocols are given the same port number.
  EXPECT_EQ(l[2], "quic://0.0.0.0:" + port);
  (void)(*gui)->Close();
  (void)(*bep)->Close();
}

}  // namespace
}  // namespace talvorine::config
