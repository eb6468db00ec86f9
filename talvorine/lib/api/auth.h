// The REST server's gates in front of the route table: logins (API key,
// session cookie or basic credentials checked against the bcrypt hash)
// with the process-wide session table, and the CSRF guard whose tokens
// pages receive in a cookie and REST callers echo in a header.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/httpserver/router.h"
#include "talvorine/lib/config/guiconfiguration.h"
#include "talvorine/lib/config/ldapconfiguration.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::api {

namespace base = quillora::base;
namespace httpserver = quillora::httpserver;

// Logins of every engine instance of the process. A session ends when it
// has not been used for maxAge, when the table is full and it is the one
// used least recently, or when the user or password of the instance that
// made it changes. A session made by one instance also opens the other
// instances of the process.
class sessionStore {
 public:
  struct Settings {
    base::Duration maxAge = std::chrono::hours(24);
    size_t maxCount = 1000;
  };
  explicit sessionStore(Settings s) : s_(s) {}
  // TVGUISESSIONMAXAGE (a duration such as "24h") and TVGUISESSIONMAX (a
  // count), each with the default above when unset or unreadable.
  static Settings FromEnvironment();

  // A new session of the instance `owner`, made under the credentials
  // `creds`.
  std::string Create(const std::string& owner, const std::string& creds, base::TimePoint now);
  // Whether the session is live for instance `owner` whose credentials are
  // now `creds`; a live session counts as used now.
  bool Valid(std::string_view id, const std::string& owner, const std::string& creds, base::TimePoint now);
  size_t Size();
  // Returns the settings it replaced.
  Settings SetSettings(Settings s);

 private:
  struct entry {
    std::string owner, creds;
    base::TimePoint used;
    std::list<std::string>::iterator order;
  };
  std::mutex mu_;
  Settings s_;                                           // guarded by mu_
  std::map<std::string, entry, std::less<>> sessions_;  // guarded by mu_
  std::list<std::string> lru_;                           // least recently used first; guarded by mu_
};
// The process-wide table.
sessionStore& Sessions();

// Each byte read as the ISO-8859-1 character of that code point.
std::string iso88591ToUTF8(std::string_view in);

// The user name and password match the GUI section's user and bcrypt
// hash; an empty hash never matches.
bool auth(std::string_view user, std::string_view password, const config::GUIConfiguration& gui);

struct authOptions {
  // The instance's device ID text, which owns the sessions this layer makes.
  std::string owner;
  // The service's own listener: with no user or password configured the
  // layer still guards the REST paths, which then only the API key opens.
  bool ownListener = false;
  base::Clock* clock = nullptr;  // session ages; the real clock when null
  // Refusals wait 100 to 200 ms; only fuzz targets, which make thousands,
  // turn that off.
  bool delayRefusals = true;
};

// The login layer. Passes requests with a valid API key or a live session
// cookie; otherwise checks basic credentials (never in LDAP mode, for which
// no directory client exists), makes a session on success and answers 401
// after 100 to 200 ms on failure.
httpserver::HandlerFunc basicAuthAndSessionMiddleware(const std::string& cookieName, const config::GUIConfiguration& gui,
                                                      const config::LDAPConfiguration& ldap,
                                                      httpserver::HandlerFunc next, events::LoggerPtr evLogger,
                                                      authOptions opts);

// The CSRF guard: the 25 tokens used last, kept in a file across restarts.
class csrfManager {
 public:
  // Loads the token file (an empty saveLocation keeps tokens in memory).
  csrfManager(std::string unique, std::string prefix, config::GUIConfiguration keys, httpserver::HandlerFunc next,
              std::string saveLocation);
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Moves a known token to the front.
  bool validToken(std::string_view token);
  std::string newToken();
  std::vector<std::string> tokens();

  static constexpr size_t kMaxTokens = 25;

 private:
  void save();  // under tokensMut_
  void load();

  std::mutex tokensMut_;
  std::vector<std::string> tokens_;  // most recent first; guarded by tokensMut_ (as is the file)
  const std::string unique_, prefix_;
  const config::GUIConfiguration keys_;
  const httpserver::HandlerFunc next_;
  const std::string saveLocation_;
};

}  // namespace talvorine::api
