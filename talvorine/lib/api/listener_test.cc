/*
 * Checks the listener from the inside out: host names through sanitizedHostname, certificates
 * signed by the openssl command through shouldRegenerateCertificate, then a running service
 * reached with curl over loopback or a unix socket. The fixture prepares a temporary directory and
 * a host manager, and Start hands the service a callback that calls ownListener with locations in
 * that directory. Requests may go out once Start has returned, since port 0 becomes a real port at
 * binding. TearDown stops the service first and the tasks started before it afterwards.
 */
#include "talvorine/lib/api/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/bcrypt.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/api/testids_test.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace talvorine::api {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

// Output and exit status of a shell command.
std::pair<std::string, int> Sh(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell, which is why the output is read to its end first: a command
  // blocked on a full pipe would not exit. The result is a wait status; a death by signal gives
  // -1, which no exit status (0 to 255) can equal.
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// The UTC form openssl ca takes for its dates: 2018-06-01 00:00:00 becomes 20180601000000Z. Local
// time here would shift the validity by the zone's offset.
std::string Stamp(base::TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

// "name=value" of the first Set-Cookie whose name begins with prefix.
std::string CookieOf(const std::string& headers, const std::string& prefix) {
  const size_t at = headers.find(prefix);
  if (at == std::string::npos) return "";
  return headers.substr(at, headers.find_first_of(";\r\n", at) - at);
}

using testids::Dev;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fsys::temp_directory_path() / "tvlisten-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
  std::string path;
};

TEST(SanitizedHostname, Table) {
  struct Case {
    std::string in, want;  // "" wants "no suitable name"
  };
  // In the first row the o with its dots decomposes into a plain o and a combining mark; the mark,
  // the apostrophe and the spaces are dropped, the dot before "local" stays. The fifth row holds
  // characters with no ASCII part, so nothing is left, as with a name of dots and dashes alone.
  const Case cases[] = {
      {"J\xc3\xb6rg's MacBook Pro.local", "jorgsmacbookpro.local"},
      {"Ren\xc3\xa9-PC", "rene-pc"},
      {"-.-host-.", "host"},
      {"--..--", ""},
      {"\xe6\x9d\xb1\xe4\xba\xac", ""},
      {"a_b c", "abc"},
  };
  for (const auto& c : cases) {
    auto got = sanitizedHostname(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), "no suitable name");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Certificates made by the openssl command with chosen dates, names and
// issuers, and whether each is replaced.
TEST(RegenerateCertificate, Table) {
  if (Sh("openssl version").second != 0) GTEST_SKIP() << "no openssl command";
  TempDir d;
  const std::string p = d.path;
  {
    // Each extension section gives one kind of names for the table below and is picked with
    // -extensions. The cases all sign the same request, so unique_subject = no is needed for the
    // second one to be accepted, and copy_extensions = none leaves the names to the section alone.
    std::ofstream(p + "/ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << p << "/index.txt\nnew_certs_dir = " << p
                                 << "\nserial = " << p
                                 << "/serial\ndefault_md = sha256\npolicy = pol\nunique_subject = no\n"
                                    "copy_extensions = none\n[pol]\ncommonName = supplied\n"
                                    "[one]\nsubjectAltName = DNS:talvorine\n[two]\nsubjectAltName = DNS:a,DNS:b\n"
                                    "[ip]\nsubjectAltName = IP:127.0.0.1\n[other]\nsubjectAltName = DNS:elsewhere\n"
                                    "[none]\nbasicConstraints = CA:FALSE\n";
    std::ofstream(p + "/index.txt");
    std::ofstream(p + "/serial") << "01\n";
  }
  // One key serves for the request and for the other CA, so key.pem fits the certificates of all
  // cases whoever the issuer is.
  ASSERT_EQ(Sh(fmt::format("cd {0} && openssl ecparam -name prime256v1 -genkey -noout -out key.pem && "
                           "openssl req -new -key key.pem -subj /CN=talvorine -out req.pem && "
                           "openssl req -x509 -key key.pem -subj /CN=other-ca -days 3650 -out ca.pem",
                           p))
                .second,
            0);
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  struct Case {
    std::string name;
    base::TimePoint from, to;
    std::string ext;
    bool selfSigned;
    std::string why;  // "" keeps it
  };
  const auto y2018 = base::TimePoint(std::chrono::seconds(1527811200));  // 2018-06-01
  // The 900-day row has 890 days left and is still replaced, so its length counts and not its end;
  // the long one from 2018 is kept. The last four rows have expired and are kept all the same: a
  // foreign issuer, a second name, an IP address or a name that is not the issuer's takes a
  // certificate out of the renewal.
  const Case cases[] = {
      {"fresh", now - day, now + 819 * day, "one", true, ""},
      {"expired", now - 900 * day, now - day, "one", true, "certificate has expired"},
      {"20 days left", now - 700 * day, now + 20 * day, "one", true, "certificate will soon expire"},
      {"900 days issued lately", now - 10 * day, now + 890 * day, "one", true,
       "certificate incompatible with macOS 10.15 (Catalina)"},
      {"long but issued before 2019-07", y2018, now + 400 * day, "one", true, ""},
      {"no names at all, expired", now - 900 * day, now - day, "none", true, "certificate has expired"},
      {"foreign issuer, expired", now - 900 * day, now - day, "one", false, ""},
      {"two names, expired", now - 900 * day, now - day, "two", true, ""},
      {"an IP address, expired", now - 900 * day, now - day, "ip", true, ""},
      {"a name not the issuer's, expired", now - 900 * day, now - day, "other", true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = fmt::format("{}/c{}.pem", p, n++);
    // -selfsign makes issuer and subject the same name, talvorine; signing with ca.pem makes the
    // issuer other-ca.
    const std::string signer = c.selfSigned ? "-selfsign -keyfile key.pem" : "-cert ca.pem -keyfile key.pem";
    auto [msg, st] = Sh(fmt::format("cd {} && openssl ca -batch -config ca.cnf {} -in req.pem -startdate {} "
                                    "-enddate {} -extensions {} -out {}",
                                    p, signer, Stamp(c.from), Stamp(c.to), c.ext, out));
    ASSERT_EQ(st, 0) << msg;
    auto cert = tlsconn::LoadX509KeyPairFiles(out, p + "/key.pem");
    ASSERT_TRUE(cert.has_value()) << cert.error().Text();
    auto why = shouldRegenerateCertificate(**cert, now);
    if (c.why.empty()) {
      EXPECT_FALSE(why.has_value()) << why->Text();
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(why->Text(), c.why);
    }
  }

  // What the listener makes itself: kept until 30 days before its end.
  auto own = tlsutil::NewCertificate(p + "/own.pem", p + "/own-key.pem", "talvorine", kHTTPSCertLifetimeDays);
  ASSERT_TRUE(own.has_value());
  // Of 820 days about 40 are left after 780 and about 20 after 800, on either side of the 30-day
  // limit.
  EXPECT_FALSE(shouldRegenerateCertificate(**own, now + 780 * day).has_value());
  EXPECT_EQ(shouldRegenerateCertificate(**own, now + 800 * day)->Text(), "certificate will soon expire");
}

// The REST service on a listener of its own on loopback, driven by curl
// and openssl s_client: plain HTTP and TLS on the same port, the logins and
// the CSRF guard in front of the routes.
class OwnListener : public ::testing::Test {
 protected:
  // A skip here still leads to TearDown, which is why that checks the cancel functions before it
  // calls them: without curl, Start has not run.
  void SetUp() override {
    if (Sh("curl --version").second != 0) GTEST_SKIP() << "no curl";
    appext::SetMgr(host);
    host->next = true;  // the host serves no GUI address
    fsys::create_directories(dir.path + "/cfg");
    fsys::create_directories(dir.path + "/data");
    auto [l, err] = locations::CreateLocations(dir.path, dir.path + "/cfg", dir.path + "/data");
    locs = *l;
  }
  // The service ends first, while the config wrapper and the event logger still run; their context
  // is cancelled after run.get() has seen Serve return. The threads must be joined before the
  // fixture goes, as destroying a joinable std::thread ends the process.
  void TearDown() override {
    if (runCancel) {
      runCancel();
      (void)run.get();
    }
    if (cancel_) cancel_();
    for (auto& t : tasks) t.join();
    appext::SetMgr(nullptr);
  }
  void Start(config::GUIConfiguration gui) {
    auto c = config::New(Dev(5));
    c.GUI = gui;
    cfg = config::Wrap(dir.path + "/config.xml", c, Dev(5), ev);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    tasks.emplace_back([this, ctx] { (void)ev->Serve(ctx); });
    tasks.emplace_back([this, ctx] { (void)cfg->Serve(ctx); });
    Deps d;
    d.id = Dev(5);
    d.cfg = cfg;
    d.evLogger = ev;
    d.locDirs = locs;
    d.tlsDefaultCommonName = "talvorine";
    Options o;
    o.ownListener = [this](const config::GUIConfiguration& g) { return ownListener(g, locs, "talvorine"); };
    svc = New(d, std::move(o));
    auto [rctx, rcancel] = base::WithCancel(base::Background());
    runCancel = rcancel;
    run = std::async(std::launch::async, [s = svc, rctx = rctx] { return s->Serve(rctx); });
    // Port 0 turns into a real port when the listener binds, so Port() has no useful answer before
    // this returns.
    auto st = svc->WaitForStart();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    addr = host->Last().first;
  }
  // curl's status code and body for a URL of the service.
  std::pair<int, std::string> Curl(const std::string& scheme, const std::string& path, const std::string& args = "") {
    // curl's -w puts a line break and the status after the body, so the last line break splits the
    // two and the body keeps its own: a body "pong\n" with status 200 arrives as "pong\n\n200". -k
    // accepts the self-signed certificate. A transfer without a response reports 000, read as 0.
    const std::string port = std::to_string(Port());
    auto [out, st] = Sh(fmt::format("curl -s -k -m 30 -w '\\n%{{http_code}}' {} '{}://127.0.0.1:{}{}'", args, scheme,
                                    port, path));
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {-1, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  int Port() {
    auto a = svc ? std::dynamic_pointer_cast<service>(svc)->ListenerAddr() : "";
    return std::atoi(a.substr(a.rfind(':') + 1).c_str());
  }

  TempDir dir;
  locations::LocationDirs locs;
  std::shared_ptr<guihost::hostManager> host = std::make_shared<guihost::hostManager>();
  events::LoggerPtr ev = events::NewLogger();
  config::WrapperPtr cfg;
  ServicePtr svc;
  base::CancelFunc cancel_, runCancel;
  std::vector<std::thread> tasks;
  // A future from std::async waits in its destructor until the task ends, so runCancel has to be
  // called before the fixture is destroyed.
  std::future<base::Status> run;
  std::string addr;
};

config::GUIConfiguration Gui() {
  config::GUIConfiguration g;
  g.Enabled = true;
  g.RawAddress = "127.0.0.1:0";
  g.APIKey = "the-key";
  return g;
}

TEST_F(OwnListener, PlainAndTLSOnOnePortAndOnlyTheKeyWithoutLogins) {
  Start(Gui());
  ASSERT_GT(Port(), 0);
  EXPECT_TRUE(fsys::exists(locs.Get(locations::HTTPSCertFile))) << "a certificate was made";
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(Curl(scheme, "/rest/system/ping", "-H 'X-API-Key: the-key'"),
              std::make_pair(200, std::string("{\n  \"ping\": \"pong\"\n}\n")));
    // Without a login configured the REST paths need the key: a CSRF
    // cookie, which any client gets, opens nothing.
    EXPECT_EQ(Curl(scheme, "/rest/system/ping").first, 401);
    auto page = Sh(fmt::format("curl -s -k -m 30 -D - -o /dev/null '{}://127.0.0.1:{}/'", scheme, Port())).first;
    const std::string cookie = CookieOf(page, "CSRF-Token-");
    ASSERT_FALSE(cookie.empty()) << page;
    const std::string token = cookie.substr(cookie.find('=') + 1);
    // 11 is the length of "CSRF-Token-". In CSRF-Token-ABCDE=xyz the equals sign is at 16, so 16 -
    // 11 = 5 characters, ABCDE, are taken and compared with the start of the device ID.
    const std::string unique = cookie.substr(11, cookie.find('=') - 11);
    EXPECT_EQ(unique, Dev(5).String().substr(0, 5));
    // Cookie and header match here, so the 401 is due to the missing key and not to the CSRF
    // guard.
    EXPECT_EQ(Curl(scheme, "/rest/system/ping",
                   fmt::format("-b '{}' -H 'X-CSRF-Token-{}: {}'", cookie, unique, token))
                  .first,
              401);
    EXPECT_EQ(Curl(scheme, "/rest/debug/file", "-H 'X-CSRF-Token-" + unique + ": " + token + "'").first, 401)
        << "the debug routes need the key too";
    EXPECT_EQ(Curl(scheme, "/rest/debug/file", "-H 'X-API-Key: the-key'").first, 403) << "then the switch";
  }
  auto [hello, st] = Sh(fmt::format("echo | openssl s_client -connect 127.0.0.1:{} -servername localhost", Port()));
  EXPECT_NE(hello.find("CN = "), std::string::npos) << hello;
}

TEST_F(OwnListener, LoginsOverTheSocket) {
  auto g = Gui();
  g.User = "admin";
  // The config holds the bcrypt hash, not the password. The password has a colon in it to show
  // that a login is split at the first colon.
  g.Password = *BcryptHash("pa:ss");
  Start(g);
  struct Case {
    std::string name, args;
    int status;
  };
  const Case cases[] = {
      {"nothing", "", 401},
      {"two colons", "-u 'admin:pa:ss'", 200},
      {"wrong", "-u 'admin:pa'", 401},
      {"lower-case scheme", "-H 'Authorization: basic YWRtaW46cGE6c3M='", 401},
      {"key", "-H 'X-API-Key: the-key'", 200},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto [status, body] = Curl("http", "/meta.js", c.args);
    EXPECT_EQ(status, c.status) << c.name << ": " << body;
    if (c.status == 401) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << c.name;
    }
  }
  // A session cookie from a login over TLS is Secure and opens the REST
  // paths (with the CSRF token a page gave).
  auto login = Sh(fmt::format("curl -s -k -m 30 -D - -o /dev/null -u 'admin:pa:ss' 'https://127.0.0.1:{}/'", Port()))
                   .first;
  const size_t s = login.find("sessionid-");
  ASSERT_NE(s, std::string::npos) << login;
  const std::string line = login.substr(s, login.find_first_of("\r\n", s) - s);
  EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
  EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
  const std::string session = line.substr(0, line.find(';'));
  const std::string csrf = CookieOf(login, "CSRF-Token-");
  ASSERT_FALSE(csrf.empty()) << login;
  const std::string unique = csrf.substr(11, csrf.find('=') - 11), token = csrf.substr(csrf.find('=') + 1);
  EXPECT_EQ(Curl("https", "/rest/system/ping", fmt::format("-b '{}' -H 'X-CSRF-Token-{}: {}'", session, unique, token))
                .first,
            200);
  // Same token, invented session: the 401 shows that the session value decides, not the CSRF
  // token.
  EXPECT_EQ(Curl("https", "/rest/system/ping", fmt::format("-b 'sessionid-{}=made-up' -H 'X-CSRF-Token-{}: {}'",
                                                            unique, unique, token))
                .first,
            401);
}

// Logins a browser sends: a user name in ISO-8859-1 (the single byte 0xE9
// for the stored UTF-8 "é"), and the key from the environment.
TEST_F(OwnListener, LatinOneUserNameAndTheEnvironmentKeyThroughCurl) {
  auto g = Gui();
  g.User = "Ren\xc3\xa9";
  g.Password = *BcryptHash("pa:ss");
  Start(g);
  // The shell's printf turns octal 351 into the byte 0xE9 and 303 251 into the UTF-8 pair 0xC3
  // 0xA9; the outer double quotes let $(...) run and keep its result one argument.
  EXPECT_EQ(Curl("http", "/meta.js", "-u \"$(printf 'Ren\\351:pa:ss')\"").first, 200) << "the single byte";
  EXPECT_EQ(Curl("http", "/meta.js", "-u \"$(printf 'Ren\\303\\251:pa:ss')\"").first, 200) << "UTF-8";
  EXPECT_EQ(Curl("http", "/meta.js", "-u \"$(printf 'Ren\\351:wrong')\"").first, 401);

  ::setenv("TVGUIAPIKEY", "from-env", 1);
  // The service runs in this process, so setenv reaches it while it is running. The same key is
  // refused after unsetenv, so the variable's value at the start does not stick.
  const int withEnv = Curl("https", "/rest/system/ping", "-H 'X-API-Key: from-env'").first;
  ::unsetenv("TVGUIAPIKEY");
  EXPECT_EQ(withEnv, 200);
  EXPECT_EQ(Curl("https", "/rest/system/ping", "-H 'X-API-Key: from-env'").first, 401);
  EXPECT_EQ(Curl("https", "/rest/system/ping", "-H 'X-API-Key: the-key'").first, 200);
}

// No directory client: in LDAP mode a basic login is refused, even with the
// local credentials, and the API key still opens the REST paths.
TEST_F(OwnListener, LDAPRefusesBasicLoginsThroughCurl) {
  auto g = Gui();
  g.User = "admin";
  g.Password = *BcryptHash("pa:ss");
  g.AuthMode = config::AuthModeLDAP;
  Start(g);
  EXPECT_EQ(Curl("http", "/meta.js", "-u 'admin:pa:ss'").first, 401);
  EXPECT_EQ(Curl("https", "/rest/system/ping", "-u 'admin:pa:ss'").first, 401);
  EXPECT_EQ(Curl("https", "/rest/system/ping", "-H 'X-API-Key: the-key'").first, 200);
}

TEST_F(OwnListener, UnixSocketModeAndALeftoverSocket) {
  auto g = Gui();
  // An ordinary file is enough for the test: bind fails on a path that exists, whatever it is, so
  // the service can start only if the listener removed the file.
  const std::string sock = dir.path + "/gui.sock";
  { std::ofstream(sock) << "left from an earlier run"; }
  g.RawAddress = sock;
  g.RawUnixSocketPermissions = "0660";
  Start(g);
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  auto [out, rc] = Sh("curl -s -m 30 --unix-socket " + sock + " -H 'X-API-Key: the-key' http://localhost/rest/system/ping");
  EXPECT_EQ(out, "{\n  \"ping\": \"pong\"\n}\n");
}

}  // namespace
}  // namespace talvorine::api
