/*
 * Decides whether a request may reach the handler behind it. The login layer accepts an API key, a
 * session cookie or Basic credentials, and turns accepted credentials into a new session. The CSRF
 * layer gives out tokens by cookie on paths outside its prefix and demands one in a header below
 * it, unless the request has an API key. Sessions sit in one table for the whole process, while
 * tokens belong to their manager and can outlast a restart in a file. Locks guard both, as
 * requests may run at the same time.
 */
#include "talvorine/lib/api/auth.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "lib/base/base64.h"
#include "lib/base/duration.h"
#include "lib/base/quote.h"
#include "talvorine/lib/api/bcrypt.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::api {

// ---- sessions ----

sessionStore::Settings sessionStore::FromEnvironment() {
  // A variable that is unset, empty, malformed or not positive leaves the default in place.
  Settings s;
  if (const char* v = std::getenv("TVGUISESSIONMAXAGE"); v != nullptr && *v != '\0') {
    if (auto d = base::ParseDuration(v); d && *d > base::Duration::zero()) s.maxAge = *d;
  }
  if (const char* v = std::getenv("TVGUISESSIONMAX"); v != nullptr && *v != '\0') {
    size_t n = 0;
    const std::string_view t(v);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text has to be a number: for "12x" parsing stops at the x, so p is short of the
    // end and the value is ignored.
    if (ec == std::errc() && p == t.data() + t.size() && n > 0) s.maxCount = n;
  }
  return s;
}

std::string sessionStore::Create(const std::string& owner, const std::string& creds, base::TimePoint now) {
  std::string id = rand::String(32);
  std::lock_guard g(mu_);
  // The front of lru_ is the session unused for longest. This loops because SetSettings can lower
  // the limit below the current size: with 5 sessions and a limit of 3, three go and the new one
  // makes 3 again.
  while (!lru_.empty() && sessions_.size() >= s_.maxCount) {
    sessions_.erase(lru_.front());
    lru_.pop_front();
  }
  lru_.push_back(id);
  // The entry keeps its own place in lru_, so Valid can move or erase it without a search. Both
  // containers must change together.
  sessions_[id] = entry{owner, creds, now, std::prev(lru_.end())};
  return id;
}

// A successful check also renews the session, so the age limit counts from the last use, not from
// the login. Expired sessions are removed only when presented again or pushed out by Create.
bool sessionStore::Valid(std::string_view id, const std::string& owner, const std::string& creds,
                         base::TimePoint now) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  entry& e = it->second;
  // Unused too long, or made under credentials this instance no longer has.
  if (now - e.used >= s_.maxAge || (e.owner == owner && e.creds != creds)) {
    lru_.erase(e.order);
    sessions_.erase(it);
    return false;
  }
  // Callers read the clock before they get the lock, so a late one may bring an earlier time; max
  // keeps the last use from moving back.
  e.used = std::max(e.used, now);
  lru_.splice(lru_.end(), lru_, e.order);
  return true;
}

size_t sessionStore::Size() {
  std::lock_guard g(mu_);
  return sessions_.size();
}

// Returns the previous settings so that a caller can put them back. Sessions already stored are
// measured against the new values at the next Valid or Create.
sessionStore::Settings sessionStore::SetSettings(Settings s) {
  std::lock_guard g(mu_);
  return std::exchange(s_, s);
}

// The table is never destroyed, so it can still be used while static objects are torn down. The
// environment is read once, at the first call.
sessionStore& Sessions() {
  static auto* s = new sessionStore(sessionStore::FromEnvironment());
  return *s;
}

// ---- logins ----

std::string iso88591ToUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  // Each input byte is one code point, and those from 0x80 up take two bytes: 0xE9 becomes 0xC3
  // 0xA9. The unsigned type keeps the comparison and the shift right for such bytes.
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool auth(std::string_view user, std::string_view password, const config::GUIConfiguration& gui) {
  // Both checks run whatever the user name, so that a wrong name takes as
  // long as a wrong password.
  const bool passOK = !gui.Password.empty() && BcryptCompare(gui.Password, password);
  return passOK && user == gui.User;
}

namespace {

// What the sessions of an instance were made under: a digest of the user
// and the password hash, so the table holds neither.
std::string credentialsDigest(const config::GUIConfiguration& gui) {
  std::string in = gui.User;
  // The zero byte keeps the two fields apart; without it "ab" with "c" and "a" with "bc" would
  // give the same digest.
  in.push_back('\0');
  in += gui.Password;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

void emitLoginAttempt(bool success, const std::string& user, const std::string& remote,
                      const events::LoggerPtr& evLogger) {
  if (evLogger) {
    evLogger->Log(events::LoginAttempt,
                  events::Map({{"success", success}, {"username", user}, {"remoteAddress", remote}}));
  }
  if (!success) Log().Infof("Wrong credentials supplied during API authorization from {}", remote);
}

void notAuthorized(httpserver::ResponseWriter& w, bool delay) {
  // A fixed delay plus a random one: guessing is slow and the answer's time
  // tells nothing.
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(100 + rand::Intn(100)));
  // This header makes a browser ask for a user name and password. It has to be set before Error
  // sends the response.
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
  httpserver::Error(w, "Not Authorized", 401);
}

}  // namespace

httpserver::HandlerFunc basicAuthAndSessionMiddleware(const std::string& cookieName, const config::GUIConfiguration& gui,
                                                      const config::LDAPConfiguration& ldap,
                                                      httpserver::HandlerFunc next, events::LoggerPtr evLogger,
                                                      authOptions opts) {
  (void)ldap;  // no directory client: LDAP logins are refused below
  struct state {
    std::string cookieName;
    config::GUIConfiguration gui;
    httpserver::HandlerFunc next;
    events::LoggerPtr evLogger;
    authOptions opts;
    std::string creds;
    bool guardsAll;
  };
  // Copies of the returned function share this one state. It holds the settings as they were when
  // the handler was built, so changed settings need a new handler.
  auto st = std::make_shared<state>();
  st->cookieName = cookieName;
  st->gui = gui;
  st->next = std::move(next);
  st->evLogger = std::move(evLogger);
  st->opts = std::move(opts);
  st->creds = credentialsDigest(gui);
  // Logins configured: every path is guarded. Otherwise (own listener
  // only) the REST paths are.
  st->guardsAll = gui.IsAuthEnabled();
  return [st](httpserver::ResponseWriter& w, httpserver::Request& r) {
    base::Clock& clock = st->opts.clock ? *st->opts.clock : base::RealClock();
    // The cheap checks come first; a request with a valid key passes without creating a session.
    if (st->gui.IsValidAPIKey(r.header.Get("X-API-Key"))) return st->next(w, r);
    if (auto c = r.Cookie(st->cookieName);
        c && Sessions().Valid(*c, st->opts.owner, st->creds, clock.Now())) {
      return st->next(w, r);
    }
    if (!st->guardsAll && !r.path.starts_with("/rest")) return st->next(w, r);

    Log().Debugln("Sessionless HTTP request with authentication; this is expensive.");
    const std::string header = r.header.Get("Authorization");
    if (!header.starts_with("Basic ")) return notAuthorized(w, st->opts.delayRefusals);
    auto decoded = base::DecodeBase64Std(std::string_view(header).substr(6));
    if (!decoded) return notAuthorized(w, st->opts.delayRefusals);
    // Only the first colon separates, so a password may contain more: "user:a:b" gives the
    // password "a:b".
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return notAuthorized(w, st->opts.delayRefusals);
    std::string user = decoded->substr(0, colon);
    const std::string password = decoded->substr(colon + 1);

    bool ok = false;
    if (st->gui.AuthMode != config::AuthModeLDAP) {
      ok = auth(user, password, st->gui);
      // Some clients send Basic credentials in ISO 8859-1, so a failed login is tried once more
      // converted to UTF-8. On success the converted name is kept for the login event.
      if (!ok) {
        const std::string u8user = iso88591ToUTF8(user);
        if (auth(u8user, iso88591ToUTF8(password), st->gui)) {
          ok = true;
          user = u8user;
        }
      }
    }
    if (!ok) {
      emitLoginAttempt(false, user, r.remote_addr, st->evLogger);
      return notAuthorized(w, st->opts.delayRefusals);
    }
    const std::string id = Sessions().Create(st->opts.owner, st->creds, clock.Now());
    std::string cookie = st->cookieName + "=" + id + "; HttpOnly; SameSite=Strict";
    // Browsers do not send a Secure cookie back over plain HTTP, so the attribute is added only
    // for TLS requests.
    if (r.values.Has("tls")) cookie += "; Secure";
    w.Header().Add("Set-Cookie", cookie);
    emitLoginAttempt(true, user, r.remote_addr, st->evLogger);
    st->next(w, r);
  };
}

// ---- CSRF tokens ----

csrfManager::csrfManager(std::string unique, std::string prefix, config::GUIConfiguration keys,
                         httpserver::HandlerFunc next, std::string saveLocation)
    : unique_(std::move(unique)),
      prefix_(std::move(prefix)),
      keys_(std::move(keys)),
      next_(std::move(next)),
      saveLocation_(std::move(saveLocation)) {
  load();
}

void csrfManager::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (keys_.IsValidAPIKey(r.header.Get("X-API-Key"))) {
    w.Header().Add("Access-Control-Allow-Origin", "*");
    return next_(w, r);
  }
  if (!r.path.starts_with(prefix_)) {
    const std::string name = "CSRF-Token-" + unique_;
    auto c = r.Cookie(name);
    if (!c || !validToken(*c)) {
      Log().Debugln("new CSRF cookie in response to request for", base::Quote(r.target));
      // The cookie is not HttpOnly, because the page's script has to read the token and repeat it
      // in the X-CSRF-Token header.
      w.Header().Add("Set-Cookie", name + "=" + newToken());
    }
    return next_(w, r);
  }
  // Every path below the prefix, the debugging routes too, needs a token.
  if (!validToken(r.header.Get("X-CSRF-Token-" + unique_))) {
    httpserver::Error(w, "CSRF Error", 403);
    return;
  }
  next_(w, r);
}

bool csrfManager::validToken(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard g(tokensMut_);
  for (size_t i = 0; i < tokens_.size(); i++) {
    if (tokens_[i] != token) continue;
    // Moves the match to the front and keeps the order of the others: using c in [a, b, c] gives
    // [c, a, b]. Tokens in use thus stay clear of the end, where newToken cuts.
    std::rotate(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(i),
                tokens_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return true;
  }
  return false;
}

std::string csrfManager::newToken() {
  std::string t = rand::String(32);
  std::lock_guard g(tokensMut_);
  tokens_.insert(tokens_.begin(), t);
  if (tokens_.size() > kMaxTokens) tokens_.resize(kMaxTokens);
  save();
  return t;
}

std::vector<std::string> csrfManager::tokens() {
  std::lock_guard g(tokensMut_);
  return tokens_;
}

// newToken calls this with tokensMut_ held, so it must not take the lock itself.
void csrfManager::save() {
  if (saveLocation_.empty()) return;
  auto f = osutil::CreateAtomic(saveLocation_);
  if (!f) return;
  std::string text;
  for (const auto& t : tokens_) text += t + "\n";
  if (!(*f)->Write(text)) return;
  // A file that is not written costs browsers a page reload after a
  // restart, nothing more: the failure is not reported.
  if (auto st = (*f)->Close(); !st) return;
}

void csrfManager::load() {
  if (saveLocation_.empty()) return;
  std::ifstream in(saveLocation_);
  if (!in) return;
  std::string line;
  // The file lists the most recently used token first, and appending keeps that order.
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) continue;
    tokens_.push_back(line);
  }
}

}  // namespace talvorine::api
