/*
 * Drives the login layer and the CSRF guard through recorded responses instead of a network, so a
 * test sees the status, headers and body that a handler wrote. The login tests put a layer over a
 * manual clock and an event logger served on its own thread, and read the login events back as
 * JSON. Sessions live in the process-wide table, so the fixture sets that table's settings before
 * a test and restores them after it. The CSRF tests keep their token file in a fresh directory and
 * stand in for a restart by building a second manager over the same file.
 */
#include "talvorine/lib/api/auth.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/context.h"
#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/bcrypt.h"

namespace talvorine::api {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// Target, path and raw path get the same text, so a path with a query or escapes would not be
// split here. The handler runs on the caller's thread, so the time a refusal waits is spent inside
// this call. The remote address is the one Events() expects in each login event, and the two must
// change together.
httpserver::ResponseRecorder Call(const httpserver::HandlerFunc& h, const std::string& path,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  httpserver::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.raw_path = path;
  r.host = "localhost";
  r.remote_addr = "127.0.0.1:5555";
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString("");
  httpserver::ResponseRecorder w;
  h(w, r);
  return w;
}

// The caller writes the colon, which lets a test leave it out.
std::string Basic(const std::string& credentials) { return "Basic " + base::Base64Std(credentials); }

// "sessionid-ABCDE=<id>; ..." -> "<id>".
std::string CookieValue(const std::string& setCookie) {
  // For "a=xyz; Path=/" eq is 1 and semi is 5, so three characters from index 2 are taken. Without
  // a semicolon the count is huge and substr stops at the end of the text. An empty header gives
  // an empty value, because eq + 1 wraps to 0.
  const size_t eq = setCookie.find('='), semi = setCookie.find(';');
  return setCookie.substr(eq + 1, semi - eq - 1);
}

// The process-wide session settings set for a scope and put back after it.
class sessionSettingsScope {
 public:
  // One call both installs the new settings and yields the old ones. Nested scopes must end in
  // reverse order, or the inner settings would be put back last.
  explicit sessionSettingsScope(sessionStore::Settings s) : old_(Sessions().SetSettings(s)) {}
  ~sessionSettingsScope() { Sessions().SetSettings(old_); }
  // A copy would put the old settings back a second time, at a moment of its own.
  sessionSettingsScope(const sessionSettingsScope&) = delete;
  sessionSettingsScope& operator=(const sessionSettingsScope&) = delete;

 private:
  sessionStore::Settings old_;
};

// The password holds a colon so that the tests show where the credentials are split: "admin:pa:ss"
// must give the user "admin" and the password "pa:ss".
class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    gui.User = "admin";
    gui.Password = *BcryptHash("pa:ss");
    gui.APIKey = "key";
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    task = std::thread([this, ctx] { (void)ev->Serve(ctx); });
    // Subscribed before the test body runs, so that no login of the test comes before the
    // subscription.
    logins = ev->Subscribe(events::LoginAttempt);
    // emplace builds the scope in place, since its type can neither be copied nor assigned. The
    // empty settings stand for 24 hours and 1000 sessions.
    settings.emplace(sessionStore::Settings{});
  }
  void TearDown() override {
    logins->Unsubscribe();
    // The thread runs Serve under this context, so it is cancelled before the join, which could
    // otherwise wait without end.
    cancel_();
    task.join();
    settings.reset();
  }
  // The layer keeps a pointer to the fixture's clock and must not be used after the test. The body
  // "inside" shows that a request got through to the handler behind the layer. LDAP mode is chosen
  // by the AuthMode of g, while the LDAP section itself stays empty.
  httpserver::HandlerFunc Layer(const config::GUIConfiguration& g, bool own = false, const std::string& owner = "OWNER") {
    authOptions o;
    o.owner = owner;
    o.ownListener = own;
    o.clock = &clock;
    return basicAuthAndSessionMiddleware(
        "sessionid-ABCDE", g, {},
        [](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("inside"); }, ev, o);
  }
  // The login events so far: (success, user name).
  std::vector<std::pair<bool, std::string>> Events() {
    std::vector<std::pair<bool, std::string>> out;
    for (;;) {
      // Each event is taken off the subscription, so a call returns only those since the call
      // before. The first wait of 200 ms that brings nothing ends the list, which makes even an
      // empty answer cost that long.
      auto e = logins->Poll(200ms);
      if (!e) return out;
      quillora::base::JsonWriter w;
      e->Data->WriteJSON(w);
      auto j = nlohmann::json::parse(w.Take());
      out.emplace_back(j["success"].get<bool>(), j["username"].get<std::string>());
      EXPECT_EQ(j["remoteAddress"], "127.0.0.1:5555");
    }
  }

  config::GUIConfiguration gui;
  base::ManualClock clock;
  events::LoggerPtr ev = events::NewLogger();
  events::SubscriptionPtr logins;
  base::CancelFunc cancel_;
  // Must be joined before the fixture goes, since destroying a joinable thread ends the process.
  std::thread task;
  std::optional<sessionSettingsScope> settings;  // the fixture's defaults, put back after each test
};

// An event is expected only where a user name and password could be read from the header. A wrong
// key, an unknown cookie, a scheme in lower case, bad base64 or a missing colon is refused without
// one.
TEST_F(Auth, LoginTable) {
  auto layer = Layer(gui);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::vector<std::pair<bool, std::string>> events;
  };
  const std::vector<Case> cases = {
      {"api key", {{"X-API-Key", "key"}}, 200, {}},
      {"wrong api key", {{"X-API-Key", "nope"}}, 401, {}},
      {"nothing", {}, 401, {}},
      {"lower-case scheme", {{"Authorization", "basic " + base::Base64Std("admin:pa:ss")}}, 401, {}},
      {"no colon", {{"Authorization", Basic("adminpass")}}, 401, {}},
      {"not base64", {{"Authorization", "Basic %%%"}}, 401, {}},
      {"wrong password", {{"Authorization", Basic("admin:pa")}}, 401, {{false, "admin"}}},
      {"wrong user", {{"Authorization", Basic("Admin:pa:ss")}}, 401, {{false, "Admin"}}},
      {"two colons", {{"Authorization", Basic("admin:pa:ss")}}, 200, {{true, "admin"}}},
      {"unknown cookie", {{"Cookie", "sessionid-ABCDE=neverissued"}}, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Real time, not the manual clock, which serves only the session ages. Only the lower bound of
    // the wait is checked, because a busy machine can lengthen it.
    const auto start = std::chrono::steady_clock::now();
    auto w = Call(layer, "/rest/system/ping", c.headers);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (c.status == 401) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "answered without the delay";
      EXPECT_EQ(w.Body(), "Not Authorized\n");
      EXPECT_EQ(w.Header().Get("WWW-Authenticate"), "Basic realm=\"Authorization Required\"");
    } else {
      EXPECT_EQ(w.Body(), "inside");
    }
    // Events() empties the subscription, so each case is compared with its own events alone.
    EXPECT_EQ(Events(), c.events);
    if (c.name == "api key") {
      EXPECT_EQ(w.Header().Get("Set-Cookie"), "") << "a key makes no session";
    }
  }
}

TEST_F(Auth, SessionsAreReusedExpireAndEndWithTheCredentials) {
  auto layer = Layer(gui);
  auto login = Call(layer, "/", {{"Authorization", Basic("admin:pa:ss")}});
  ASSERT_EQ(login.Status(), 200);
  const std::string set = login.Header().Get("Set-Cookie");
  EXPECT_TRUE(set.starts_with("sessionid-ABCDE=")) << set;
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "not over TLS";
  const std::string id = CookieValue(set);
  EXPECT_EQ(id.size(), 32u);
  const std::pair<std::string, std::string> cookie{"Cookie", "sessionid-ABCDE=" + id};

  // The cookie alone opens this instance and, under its own cookie name,
  // another instance of the process.
  EXPECT_EQ(Call(layer, "/rest/x", {cookie}).Status(), 200);
  // The same GUI settings but another owner and cookie name. The session still belongs to OWNER,
  // and is accepted because its owner's credentials have not changed.
  auto other = basicAuthAndSessionMiddleware(
      "sessionid-FGHIJ", gui, {}, [](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("in"); },
      ev, authOptions{"OTHER", false, &clock});
  EXPECT_EQ(Call(other, "/rest/x", {{"Cookie", "sessionid-FGHIJ=" + id}}).Status(), 200);

  // Unused for 24 h: gone; used within, kept.
  clock.Advance(23h);
  EXPECT_EQ(Call(layer, "/rest/x", {cookie}).Status(), 200);
  // Each use starts the age again: this request comes 46 hours after the login but only 23 after
  // the last use.
  clock.Advance(23h);
  EXPECT_EQ(Call(layer, "/rest/x", {cookie}).Status(), 200);
  // Exactly 24 hours without use is already too old, so the limit itself is not a live age.
  clock.Advance(24h);
  EXPECT_EQ(Call(layer, "/rest/x", {cookie}).Status(), 401) << "expired";

  // A new password (the chain is rebuilt with it) ends the sessions made
  // under the old one.
  auto again = CookieValue(Call(layer, "/", {{"Authorization", Basic("admin:pa:ss")}}).Header().Get("Set-Cookie"));
  // The rebuilt layer has the same owner with other credentials, so its check must remove the
  // session. The old layer, whose credentials would still fit, is asked afterwards to show that
  // the entry is gone from the table and not merely refused by the new layer.
  auto g2 = gui;
  g2.Password = *BcryptHash("changed");
  auto rebuilt = Layer(g2);
  EXPECT_EQ(Call(rebuilt, "/rest/x", {{"Cookie", "sessionid-ABCDE=" + again}}).Status(), 401);
  EXPECT_EQ(Call(layer, "/rest/x", {{"Cookie", "sessionid-ABCDE=" + again}}).Status(), 401) << "dropped, not hidden";

  // The table keeps the sessions used last.
  sessionSettingsScope cap({24h, 2});
  std::vector<std::string> ids;
  // With room for two, the third login pushes out the first, which nothing has used since. The
  // scope above ends with the test body, before TearDown restores the settings that were there
  // earlier.
  for (int i = 0; i < 3; i++) {
    ids.push_back(CookieValue(Call(layer, "/", {{"Authorization", Basic("admin:pa:ss")}}).Header().Get("Set-Cookie")));
  }
  EXPECT_EQ(Call(layer, "/rest/x", {{"Cookie", "sessionid-ABCDE=" + ids[0]}}).Status(), 401) << "the oldest dropped";
  EXPECT_EQ(Call(layer, "/rest/x", {{"Cookie", "sessionid-ABCDE=" + ids[2]}}).Status(), 200);
  (void)Events();
}

TEST_F(Auth, LatinOneUserNamesAndLDAPAndTheEnvironmentKey) {
  gui.User = "Ren\xc3\xa9";  // UTF-8
  auto layer = Layer(gui);
  // The single byte e9 must become c3 a9 before it can equal the configured name, and the event
  // carries the converted form.
  auto w = Call(layer, "/", {{"Authorization", Basic("Ren\xe9:pa:ss")}});  // the browser's single byte
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(Events(), (std::vector<std::pair<bool, std::string>>{{true, "Ren\xc3\xa9"}}));

  // No directory client: an LDAP login is refused even with the local
  // credentials.
  auto ldap = gui;
  ldap.AuthMode = config::AuthModeLDAP;
  EXPECT_EQ(Call(Layer(ldap), "/", {{"Authorization", Basic("Ren\xc3\xa9:pa:ss")}}).Status(), 401);
  // A refused login reports the name as it was sent. Converting these bytes again would have
  // turned c3 a9 into c3 83 c2 a9.
  EXPECT_EQ(Events(), (std::vector<std::pair<bool, std::string>>{{false, "Ren\xc3\xa9"}}));
  EXPECT_EQ(Call(Layer(ldap), "/", {{"X-API-Key", "key"}}).Status(), 200);

  ::setenv("TVGUIAPIKEY", "from-env", 1);
  // The layer was built before the variable was set, yet it accepts the new key, and refuses it
  // once the variable is gone. The environment therefore has to be read for each request and not
  // once when the layer is built.
  EXPECT_EQ(Call(layer, "/rest/x", {{"X-API-Key", "from-env"}}).Status(), 200);
  ::unsetenv("TVGUIAPIKEY");
  EXPECT_EQ(Call(layer, "/rest/x", {{"X-API-Key", "from-env"}}).Status(), 401);
}

TEST_F(Auth, AnOwnListenerWithoutLoginsOpensTheRESTPathsOnlyToTheKey) {
  config::GUIConfiguration open;
  open.APIKey = "key";
  auto layer = Layer(open, true);
  EXPECT_EQ(Call(layer, "/").Status(), 200) << "pages stay open";
  EXPECT_EQ(Call(layer, "/rest/system/ping").Status(), 401);
  // A CSRF cookie is not a login, whatever its value.
  EXPECT_EQ(Call(layer, "/rest/system/ping", {{"Cookie", "CSRF-Token-ABCDE=anything"}}).Status(), 401);
  // The empty user name equals the unset one, so only the rule that an empty hash matches nothing
  // keeps this login out.
  EXPECT_EQ(Call(layer, "/rest/system/ping", {{"Authorization", Basic(":")}}).Status(), 401);
  EXPECT_EQ(Call(layer, "/rest/system/ping", {{"X-API-Key", "key"}}).Status(), 200);
}

TEST(Iso88591, ToUTF8) {
  EXPECT_EQ(iso88591ToUTF8("abc"), "abc");
  // Bytes from 80 up take two bytes in UTF-8, the top two bits in the first and the low six in the
  // second: e9 gives c3 a9 and 80 gives c2 80.
  EXPECT_EQ(iso88591ToUTF8("\xe9\xff\x80"), "\xc3\xa9\xc3\xbf\xc2\x80");
}

// ---- CSRF ----

class Csrf : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "tvcsrf-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer. The
    // result is copied into dir before that buffer goes.
    dir = ::mkdtemp(tmpl.data());
    keys.APIKey = "key";
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  // Each call loads the token file as it stands at that moment, so a test writes the file first.
  std::shared_ptr<csrfManager> Make() {
    return std::make_shared<csrfManager>(
        "ABCDE", "/rest", keys, [](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("inside"); },
        dir + "/csrftokens.txt");
  }
  // The handler shares ownership of the manager, which may have no other owner.
  httpserver::HandlerFunc H(const std::shared_ptr<csrfManager>& m) {
    return [m](httpserver::ResponseWriter& w, httpserver::Request& r) { m->ServeHTTP(w, r); };
  }
  std::string File() {
    std::ifstream in(dir + "/csrftokens.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir;
  config::GUIConfiguration keys;
};

TEST_F(Csrf, Guard) {
  auto m = Make();
  auto h = H(m);
  auto page = Call(h, "/");
  EXPECT_EQ(page.Body(), "inside");
  const std::string set = page.Header().Get("Set-Cookie");
  ASSERT_TRUE(set.starts_with("CSRF-Token-ABCDE=")) << set;
  // The token is taken up to the end of the header, so the length check below also shows that no
  // cookie attributes follow it.
  const std::string token = set.substr(set.find('=') + 1);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(Call(h, "/", {{"Cookie", "CSRF-Token-ABCDE=" + token}}).Header().Get("Set-Cookie"), "");

  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/rest/system/ping", {}, 403},
      {"/rest/system/ping", {{"X-CSRF-Token-ABCDE", token}}, 200},
      {"/rest/system/ping", {{"X-CSRF-Token-FGHIJ", token}}, 403},
      {"/rest/system/ping", {{"X-CSRF-Token-ABCDE", ""}}, 403},
      {"/rest/system/ping", {{"Cookie", "CSRF-Token-ABCDE=" + token}}, 403},  // a cookie is no token
      {"/rest/system/ping", {{"X-API-Key", "key"}}, 200},
      {"/restart", {}, 403},  // a plain prefix
      {"/rest/debug/file", {}, 403},
      {"/rest/debug/file", {{"X-CSRF-Token-ABCDE", token}}, 200},
  };
  // The header name carries the instance's own suffix, so the right token under FGHIJ is refused.
  // "/restart" is guarded because it starts with the text "/rest".
  for (const auto& c : cases) {
    auto w = Call(h, c.path, c.headers);
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers[0].first);
    if (c.status == 403) {
      EXPECT_EQ(w.Body(), "CSRF Error\n");
    }
  }
  EXPECT_EQ(Call(h, "/rest/x", {{"X-API-Key", "key"}}).Header().Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(Csrf, TokensMoveToTheFrontTheOldestGoAndTheFileKeepsThem) {
  {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the manager loads it.
    std::ofstream(dir + "/csrftokens.txt") << "A\nB\nC\nD\n";
  }
  auto m = Make();
  EXPECT_TRUE(m->validToken("C"));
  EXPECT_EQ(m->tokens(), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_FALSE(m->validToken("E"));
  EXPECT_EQ(m->tokens(), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_EQ(File(), "A\nB\nC\nD\n") << "a use is not written";

  // 26 new tokens: the first is the 26th and goes.
  std::vector<std::string> issued;
  for (int i = 0; i < 26; i++) issued.push_back(m->newToken());
  // Four loaded tokens and 26 new ones make 30 for 25 places, so A to D went first and then the
  // oldest issued one. Checking issued[1], now in the last place, moves it to the front, and the
  // next new token drops issued[2] instead.
  EXPECT_FALSE(m->validToken(issued[0]));
  EXPECT_TRUE(m->validToken(issued[1]));
  EXPECT_EQ(m->tokens().size(), csrfManager::kMaxTokens);
  // A token in use is never the one dropped.
  const std::string last = m->newToken();
  EXPECT_TRUE(m->validToken(issued[1]));

  // A new manager (a restart) reads them back in the order last written.
  auto again = Make();
  ASSERT_EQ(again->tokens().size(), csrfManager::kMaxTokens);
  // The file was last written when the newest token was made, with that token first and issued[1]
  // behind it. The later use of issued[1] changed only the order in memory.
  EXPECT_EQ(again->tokens()[0], last);
  EXPECT_EQ(again->tokens()[1], issued[1]);
  EXPECT_TRUE(again->validToken(issued[25]));

  // A longer file is read whole and trimmed at the next new token.
  std::string many;
  for (int i = 0; i < 30; i++) many += "t" + std::to_string(i) + "\n";
  {
    std::ofstream(dir + "/csrftokens.txt") << many;
  }
  auto big = Make();
  EXPECT_EQ(big->tokens().size(), 30u);
  // Moves the last of the 30 to the front. The next token makes 31, and the list is then cut to
  // 25.
  EXPECT_TRUE(big->validToken("t29"));
  (void)big->newToken();
  EXPECT_EQ(big->tokens().size(), 25u);
}

TEST_F(Csrf, AnEmptyLineInTheFileIsNoToken) {
  {
    std::ofstream(dir + "/csrftokens.txt") << "A\n\nB\n";
  }
  auto h = H(Make());
  // A missing header and an empty one must both fail here; a blank line kept as an empty token
  // would match an empty header.
  EXPECT_EQ(Call(h, "/rest/x", {{"X-CSRF-Token-ABCDE", ""}}).Status(), 403);
  EXPECT_EQ(Call(h, "/rest/x").Status(), 403);
}

}  // namespace
}  // namespace talvorine::api
