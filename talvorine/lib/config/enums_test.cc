// Text forms of the configuration's enumerations: what is written, what is
// read back, and the fallbacks for values and texts outside the tables.
#include <gtest/gtest.h>

#include <functional>

#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/config/guiconfiguration.h"
#include "talvorine/lib/config/ldapconfiguration.h"
#include "talvorine/lib/config/tuning.h"

namespace talvorine::config {
namespace {

// Each enumeration as numbers: its text of a value, its value of a text.
struct EnumForms {
  // The key that Enum() looks up and the label that failed expectations print.
  std::string_view name;
  std::function<std::string(int32_t)> text;
  std::function<int32_t(std::string_view)> read;
};

// The lambdas convert to and from int32_t, so one loop can drive enumerations of different types
// and can pass numbers that have no enumerator, such as 7. A new enumeration needs one row here
// before the cases below can name it.
const EnumForms kEnums[] = {
    {"FolderType", [](int32_t v) { return String(FolderType(v)); },
     [](std::string_view s) { return int32_t(UnmarshalFolderTypeText(s)); }},
    {"PullOrder", [](int32_t v) { return String(PullOrder(v)); },
     [](std::string_view s) { return int32_t(UnmarshalPullOrderText(s)); }},
    {"BlockPullOrder", [](int32_t v) { return String(BlockPullOrder(v)); },
     [](std::string_view s) { return int32_t(UnmarshalBlockPullOrderText(s)); }},
    {"Tuning", [](int32_t v) { return String(Tuning(v)); },
     [](std::string_view s) { return int32_t(UnmarshalTuningText(s)); }},
    {"AuthMode", [](int32_t v) { return String(AuthMode(v)); },
     [](std::string_view s) { return int32_t(UnmarshalAuthModeText(s)); }},
    {"LDAPTransport", [](int32_t v) { return String(LDAPTransport(v)); },
     [](std::string_view s) { return int32_t(UnmarshalLDAPTransportText(s)); }},
};

// A linear search that hands back a reference into the static table, so the result stays valid for
// the whole run.
const EnumForms& Enum(std::string_view name) {
  for (const auto& e : kEnums) {
    if (e.name == name) return e;
  }
  // A misspelt name in a case table stops the test program here, so it cannot be passed over as a
  // case that ran.
  std::abort();
}

// Each row is checked in both directions, so a text that is written but not recognised on reading
// fails on the second expectation. LDAPTransport goes from 0 to 2 because 1 has no text.
TEST(Enums, TextsReadBackToTheirValues) {
  struct Case {
    std::string_view enumeration;
    int32_t value;
    std::string_view text;
  };
  const Case cases[] = {
      {"FolderType", 0, "sendreceive"},   {"FolderType", 1, "sendonly"},      {"FolderType", 2, "receiveonly"},
      {"FolderType", 3, "receiveencrypted"}, {"PullOrder", 0, "random"},      {"PullOrder", 1, "alphabetic"},
      {"PullOrder", 2, "smallestFirst"},  {"PullOrder", 3, "largestFirst"},   {"PullOrder", 4, "oldestFirst"},
      {"PullOrder", 5, "newestFirst"},    {"BlockPullOrder", 0, "standard"},  {"BlockPullOrder", 1, "random"},
      {"BlockPullOrder", 2, "inOrder"},   {"Tuning", 0, "auto"},              {"Tuning", 1, "small"},
      {"Tuning", 2, "large"},             {"AuthMode", 0, "static"},          {"AuthMode", 1, "ldap"},
      {"LDAPTransport", 0, "plain"},      {"LDAPTransport", 2, "tls"},        {"LDAPTransport", 3, "starttls"},
  };
  for (const Case& c : cases) {
    const EnumForms& e = Enum(c.enumeration);
    EXPECT_EQ(e.text(c.value), c.text) << c.enumeration << " " << c.value;
    EXPECT_EQ(e.read(c.text), c.value) << c.enumeration << " " << c.text;
  }
}

TEST(Enums, UnknownValuesAndTexts) {
  // A value outside the table writes "unknown", which reads as value 0.
  for (const auto& e : kEnums) {
    // 7 lies above the highest value in each of the tables; PullOrder reaches furthest, with 5.
    EXPECT_EQ(e.text(7), "unknown") << e.name;
    EXPECT_EQ(e.read("unknown"), 0) << e.name;
    // Empty text takes the same fallback as unknown text, with no error reported.
    EXPECT_EQ(e.read(""), 0) << e.name;
  }
  EXPECT_EQ(String(LDAPTransport(1)), "unknown");  // 1 is not used

  struct Case {
    std::string_view enumeration, text;
    int32_t want;
  };
  // Rows that want 0 show the fallback: "sendOnly" differs from "sendonly" by one capital and
  // gives 0, not 1. "readonly" is the one row whose text has to be matched to give its value.
  const Case cases[] = {
      // The folder type's older names, read but never written.
      {"FolderType", "readwrite", 0},
      {"FolderType", "readonly", 1},
      // Letter case counts everywhere.
      {"FolderType", "sendOnly", 0},
      {"PullOrder", "NewestFirst", 0},
      {"BlockPullOrder", "inorder", 0},
      {"Tuning", "LARGE", 0},
      {"AuthMode", "LDAP", 0},
      {"LDAPTransport", "TLS", 0},
      {"LDAPTransport", "start_tls", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Enum(c.enumeration).read(c.text), c.want) << c.enumeration << " " << c.text;
}

// The schema names are a separate set of texts from those that String() writes.
TEST(Enums, SchemaNames) {
  EXPECT_EQ(NameOf(FolderTypeReceiveEncrypted), "FOLDER_TYPE_RECEIVE_ENCRYPTED");
  EXPECT_EQ(NameOf(PullOrderNewestFirst), "PULL_ORDER_NEWEST_FIRST");
  EXPECT_EQ(NameOf(BlockPullOrderInOrder), "BLOCK_PULL_ORDER_IN_ORDER");
  EXPECT_EQ(NameOf(TuningLarge), "TUNING_LARGE");
  EXPECT_EQ(NameOf(AuthModeLDAP), "AUTH_MODE_LDAP");
  EXPECT_EQ(NameOf(LDAPTransportStartTLS), "LDAP_TRANSPORT_START_TLS");
  // Outside its table NameOf() gives empty text, where String() gives "unknown".
  EXPECT_EQ(NameOf(Tuning(7)), "");
}

}  // namespace
}  // namespace talvorine::config
