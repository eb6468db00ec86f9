// The GUI record's derived values with and without the TVGUIADDRESS
// override, socket permissions, API keys and logins.
#include "talvorine/lib/config/guiconfiguration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace talvorine::config {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The variable is changed for the whole process, so code running at the same time in other
  // threads sees it too. Nested scopes on one name unwind in reverse order, each putting back what
  // it found.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The text is copied before the change below, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is restored by removing it, not by
    // setting it to the empty text.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GUI, AddressOverride) {
  struct Case {
    // nullopt removes the variable, while "" sets it to an empty text; the table holds both
    // because they must give the same results.
    std::optional<std::string> env;
    std::string raw;
    bool raw_tls;
    std::string address, network;
    bool tls;
    std::string url;
    bool overridden;
  };
  const Case cases[] = {
      {std::nullopt, "0.0.0.0:8384", false, "0.0.0.0:8384", "tcp", false, "http://127.0.0.1:8384/", false},
      {std::nullopt, "127.0.0.1:8384", true, "127.0.0.1:8384", "tcp", true, "https://127.0.0.1:8384/", false},
      {std::nullopt, ":8384", false, ":8384", "tcp", false, "http://127.0.0.1:8384/", false},
      {std::nullopt, "[::]:8384", false, "[::]:8384", "tcp", false, "http://[::1]:8384/", false},
      {std::nullopt, "192.168.1.5:8384", false, "192.168.1.5:8384", "tcp", false, "http://192.168.1.5:8384/", false},
      {std::nullopt, "/run/gui.sock", false, "/run/gui.sock", "unix", false, "unix:///run/gui.sock", false},
      {"", "127.0.0.1:8384", false, "127.0.0.1:8384", "tcp", false, "http://127.0.0.1:8384/", false},
      {"https://0.0.0.0:8443", "127.0.0.1:8384", false, "0.0.0.0:8443", "tcp", true, "https://127.0.0.1:8443/", true},
      {"http://0.0.0.0:8080", "127.0.0.1:8384", true, "0.0.0.0:8080", "tcp", false, "http://127.0.0.1:8080/", true},
      {"unixs:///tmp/gui.sock", "127.0.0.1:8384", false, "/tmp/gui.sock", "unix", true, "https://%2Ftmp%2Fgui.sock/", true},
      {"unix:///tmp/gui.sock", "127.0.0.1:8384", true, "/tmp/gui.sock", "unix", false, "http://%2Ftmp%2Fgui.sock/", true},
      // A plain host and port: the network and TLS still follow the record.
      {"127.0.0.1:9000", "/run/gui.sock", true, "127.0.0.1:9000", "unix", true, "unix:///run/gui.sock", true},
      {"127.0.0.1:9000", "127.0.0.1:8384", true, "127.0.0.1:9000", "tcp", true, "https://127.0.0.1:9000/", true},
      // A text with "/" that is no URL is taken as it is, on tcp.
      {"/%zz", "/run/gui.sock", true, "/%zz", "tcp", true, "unix:///run/gui.sock", true},
      // Comparisons are case-sensitive.
      {"HTTPS://h:1", "127.0.0.1:8384", true, "h:1", "tcp", true, "https://h:1/", true},
  };
  for (const Case& c : cases) {
    // Constructed inside the loop, so the variable is restored after each row and no row depends
    // on the one before.
    ScopedEnv env("TVGUIADDRESS", c.env);
    GUIConfiguration g;
    g.RawAddress = c.raw;
    g.RawUseTLS = c.raw_tls;
    // Names the failing row, since all the rows share the same EXPECT lines.
    std::string what = c.env.value_or("(unset)") + " / " + c.raw;
    EXPECT_EQ(g.Address(), c.address) << what;
    EXPECT_EQ(g.Network(), c.network) << what;
    EXPECT_EQ(g.UseTLS(), c.tls) << what;
    EXPECT_EQ(g.URL(), c.url) << what;
    EXPECT_EQ(g.IsOverridden(), c.overridden) << what;
  }
}

TEST(GUI, UnixSocketPermissions) {
  struct Case {
    std::string raw;
    uint32_t want;
  };
  // The expected values are octal literals. "37777777777" is 2^32 - 1, the largest number
  // accepted, and the mask leaves 0777; "40000000000" is 2^32 and gives 0. A sign or a space makes
  // the whole text invalid instead of ending the number early.
  const Case cases[] = {{"660", 0660}, {"0660", 0660}, {"1777", 0777}, {"8", 0}, {"", 0},
                        {"-660", 0}, {"37777777777", 0777}, {"40000000000", 0}, {"6 6", 0}};
  for (const Case& c : cases) {
    GUIConfiguration g;
    g.RawUnixSocketPermissions = c.raw;
    EXPECT_EQ(g.UnixSocketPermissions(), c.want) << c.raw;
  }
}

TEST(GUI, APIKeys) {
  // Removes a key that the surrounding environment may hold, so the first checks depend on APIKey
  // alone.
  ScopedEnv env("TVGUIAPIKEY", std::nullopt);
  GUIConfiguration g;
  EXPECT_FALSE(g.IsValidAPIKey(""));  // even with no key anywhere
  g.APIKey = "abc";
  EXPECT_TRUE(g.IsValidAPIKey("abc"));
  // Covers a prefix, a different last letter, a longer text, another letter case and the empty
  // text.
  for (std::string_view k : {"ab", "abd", "abcd", "ABC", ""}) EXPECT_FALSE(g.IsValidAPIKey(k)) << k;
  // Declared after env and so destroyed first: the variable goes back to unset, then to its value
  // from before the test.
  ScopedEnv env2("TVGUIAPIKEY", "fromenv");
  EXPECT_TRUE(g.IsValidAPIKey("fromenv"));
  EXPECT_TRUE(g.IsValidAPIKey("abc"));
  // With APIKey empty again, an empty key would match it by plain comparison; the early refusal
  // must still hold while an environment key is set.
  g.APIKey.clear();
  EXPECT_FALSE(g.IsValidAPIKey(""));
}

TEST(GUI, PrepareFillsOnlyAnEmptyKey) {
  GUIConfiguration g;
  g.prepare();
  ASSERT_EQ(g.APIKey.size(), 32u);
  // None of these characters may occur in a generated key, so a change to the random alphabet
  // shows up here.
  EXPECT_EQ(g.APIKey.find_first_of("018lBIO"), std::string::npos);
  std::string key = g.APIKey;
  g.prepare();
  EXPECT_EQ(g.APIKey, key);
  GUIConfiguration other;
  other.prepare();
  // Two random 32-character keys could in theory be equal, but the chance is negligible.
  EXPECT_NE(other.APIKey, key);
}

TEST(GUI, IsAuthEnabled) {
  GUIConfiguration g;
  g.User = "u";
  EXPECT_FALSE(g.IsAuthEnabled());  // a user without a password
  // Any non-empty text would do, since IsAuthEnabled looks at whether the password is empty and
  // not at its form.
  g.Password = "$2a$10$hash";
  EXPECT_TRUE(g.IsAuthEnabled());
  GUIConfiguration ldap;
  // User and Password stay empty here: the mode alone is enough.
  ldap.AuthMode = AuthModeLDAP;
  EXPECT_TRUE(ldap.IsAuthEnabled());
}

}  // namespace
}  // namespace talvorine::config
