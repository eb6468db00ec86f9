// The shell's pieces (flags, configuration, web folder) and the program
// itself, run with a temporary HOME against the fake cloud.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/virtualroutes.h"
#include "auto_close_db/db.h"
#include "auto_close_db/kvdb.h"
#include "cmd/morvidmac/bind.h"
#include "cmd/morvidmac/config.h"
#include "cmd/morvidmac/flags.h"
#include "cmd/morvidmac/front.h"
#include "conn/pack.h"
#include "easyrsync/peer.h"
#include "easyrsync/records.h"
#include "easyrsync/wire.h"
#include "httpcache/picture.h"
#include "lib/base/base64.h"
#include "lib/base/conn.h"
#include "lib/base/http.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/request.h"
#include "pictorn/testing/fixture.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/sanssl/sanssl.h"
#include "talvorine/lib/config/tuning.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/talvorine/utils.h"
#include "tests/appnode/node.h"
#include "tests/fakecloud/client.h"
#include "url_virtual/address.h"
#include "sftp/testsshd_test.h"
#include "smbfs/testsmbd_test.h"

extern char** environ;

namespace quillora::cmd::morvidmac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace fc = tests::fakecloud;
namespace pt = pictorn::testing;

std::string TempDir(const std::string& name) {
  std::string t = fs::temp_directory_path() / (name + "-XXXXXX");
  return mkdtemp(t.data()) ? t : std::string();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback address no one listens on just now; empty when none was had.
std::string FreeLoopbackAddr() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return "";
  std::string a = (*l)->ListenAddr().String();
  (void)(*l)->Close();
  return a;
}

// --- Flags and configuration.

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string server, local;
    bool aboot;
    std::string error;  // part of the error text; empty: accepted
  } cases[] = {
      {{}, kDefaultServer, kDefaultLocal, false, ""},
      {{"-server", "http://a:1", "-local", "127.0.0.1:9"}, "http://a:1", "127.0.0.1:9", false, ""},
      {{"--server=http://b", "-local=:7", "-aboot"}, "http://b", ":7", true, ""},
      {{"-aboot=false"}, kDefaultServer, kDefaultLocal, false, ""},
      {{"-aboot=maybe"}, "", "", false, "invalid boolean"},
      {{"-port", "1"}, "", "", false, "not defined: -port"},
      {{"-server"}, "", "", false, "needs an argument"},
      {{"stray"}, "", "", false, "unexpected argument"},
  };
  for (const auto& c : cases) {
    auto f = ParseFlags(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(f) << c.error;
      EXPECT_NE(f.error().Text().find(c.error), std::string::npos) << f.error().Text();
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->server, c.server);
    EXPECT_EQ(f->local, c.local);
    EXPECT_EQ(f->aboot, c.aboot);
  }
}

TEST(Flags, ConfigOverridesOnlyDefaults) {
  Config c{.serverAddr = "http://cfg", .localAddr = "127.0.0.1:1"};
  Flags d = ApplyConfig(Flags{}, c);
  EXPECT_EQ(d.server, "http://cfg");
  EXPECT_EQ(d.local, "127.0.0.1:1");
  Flags given = ApplyConfig(Flags{.server = "http://flag", .local = "127.0.0.1:2"}, c);
  EXPECT_EQ(given.server, "http://flag");
  EXPECT_EQ(given.local, "127.0.0.1:2");
  Flags none = ApplyConfig(Flags{}, Config{});
  EXPECT_EQ(none.server, kDefaultServer);
}

TEST(Config, WrittenOwnerOnlyAndReadBack) {
  std::string dir = TempDir("quillora-config");
  std::string path = dir + "/config.yaml";
  auto missing = ReadConfig(path);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing, Config{});

  Config c{.serverAddr = "http://s:1", .webDir = "/w: with colon", .deviceId = "D1", .sessionId = "sid-secret",
           .storageConfig = "blob\"#x"};
  ::umask(0);  // the mode must not depend on the umask
  ASSERT_TRUE(WriteConfig(path, c));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = ReadConfig(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);

  // YAML holds text: bytes that are not UTF-8 are refused, not mangled.
  for (std::string bad : {std::string("a\xe6" "b"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("\xf4\x90\x80\x80"), std::string("x\xe2\x82")}) {
    Config b = c;
    b.webDir = bad;
    auto s = WriteConfig(path, b);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "webDir is not valid UTF-8");
  }
  Config u = c;
  u.webDir = "/data/\xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x93\x81";
  ASSERT_TRUE(WriteConfig(path, u));
  auto ub = ReadConfig(path);
  ASSERT_TRUE(ub);
  EXPECT_EQ(ub->webDir, u.webDir);

  // The log form never carries the secrets.
  std::string s = c.String();
  EXPECT_EQ(s.find("sid-secret"), std::string::npos) << s;
  EXPECT_EQ(s.find("blob"), std::string::npos) << s;
  EXPECT_NE(s.find("sessionId=set"), std::string::npos) << s;
  fs::remove_all(dir);
}

TEST(Config, Readers) {
  struct Case {
    std::string text;
    bool ok;
    Config want;
  } cases[] = {
      {"", true, {}},
      {"serverAddr: http://x\nlocalAddr: \"127.0.0.1:5\"\nunknown: 1\n", true,
       {.serverAddr = "http://x", .localAddr = "127.0.0.1:5"}},
      {"deviceId: 12345\nsessionId: ~\n", true, {.deviceId = "12345"}},
      {"- a\n- b\n", false, {}},
      {"serverAddr: [1, 2]\n", false, {}},
      {"serverAddr: {\n", false, {}},
      {"a: b: c\n", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseConfig(c.text);
    EXPECT_EQ(bool(got), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(Config, LegacyTomlConverted) {
  struct Case {
    std::string name, toml, yaml;  // files present at start ("" absent)
    bool block_write;              // the YAML cannot be written
    bool converted;
    bool toml_kept;
    Config want;
  } cases[] = {
      {"converted", "serverAddr = \"http://t\"\ndeviceId = 42\nsessionId = \"s-1\"\n", "", false, true, false,
       {.serverAddr = "http://t", .deviceId = "42", .sessionId = "s-1"}},
      {"broken kept", "serverAddr = \"http://t\n", "", false, false, true, {}},
      {"wrong type kept", "webDir = [1]\n", "", false, false, true, {}},
      {"yaml wins", "serverAddr = \"http://t\"\n", "serverAddr: http://y\n", false, false, true,
       {.serverAddr = "http://y"}},
      {"write fails: kept", "cacheDir = \"/c\"\n", "", true, false, true, {.cacheDir = "/c"}},
  };
  for (const auto& c : cases) {
    std::string dir = TempDir("quillora-toml");
    if (!c.toml.empty()) std::ofstream(dir + "/config.toml") << c.toml;
    if (!c.yaml.empty()) std::ofstream(dir + "/config.yaml") << c.yaml;
    if (c.block_write) fs::create_directories(dir + "/config.yaml.tmp");
    LoadNote note;
    auto got = LoadConfig(dir, &note);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(note.converted, c.converted) << c.name;
    EXPECT_EQ(fs::exists(dir + "/config.toml"), c.toml_kept) << c.name;
    if (c.toml_kept && c.yaml.empty()) {
      EXPECT_FALSE(note.legacy_error.empty()) << c.name;
      EXPECT_FALSE(fs::exists(dir + "/config.yaml")) << c.name;
    }
    if (c.converted) {
      auto back = ReadConfig(dir + "/config.yaml");
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.want);
    }
    fs::remove_all(dir);
  }
}

// --- The web folder.

struct Answer {
  int status = 0;
  std::string body, type;
};

// The reply in memory.
class Recorder final : public httpserver::ResponseWriter {
 public:
  base::Headers& Header() override { return rec.Header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  base::Result<size_t> Write(std::string_view body) override { return rec.Write(body); }
  base::Status Flush() override { return base::Ok(); }
  base::Result<base::ConnPtr> Hijack() override { return base::Fail("no connection"); }
  int Status() const override { return rec.status(); }
  uint64_t Written() const override { return rec.body().size(); }
  base::ResponseRecorder rec;
};

Answer Serve(const httpserver::HandlerFunc& h, const std::string& method, const std::string& path) {
  httpserver::Request r;
  r.method = method;
  r.path = path;
  r.raw_path = path;
  r.target = path;
  Recorder w;
  h(w, r);
  return {w.rec.status(), w.rec.body(), w.rec.sent_headers().Get("Content-Type")};
}

TEST(WebDir, ServesInsideOnly) {
  std::string top = TempDir("quillora-web");
  std::string web = top + "/web";
  fs::create_directories(web + "/js");
  fs::create_directories(web + "/empty");
  std::ofstream(web + "/index.html") << "<p>home</p>";
  std::ofstream(web + "/js/app.js") << "go()";
  std::ofstream(top + "/secret.txt") << "secret";
  fs::create_symlink(top + "/secret.txt", web + "/leak.txt");
  fs::create_symlink(top, web + "/up");
  fs::create_symlink(web + "/js/app.js", web + "/inner.js");
  auto h = WebDirHandler(web);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "<p>home</p>"},
      {"GET", "/index.html", 200, "<p>home</p>"},
      {"GET", "/js/app.js", 200, "go()"},
      {"GET", "/inner.js", 200, "go()"},  // a link that stays inside
      {"HEAD", "/js/app.js", 200, ""},
      {"GET", "/../secret.txt", 404, ""},
      {"GET", "/js/../../secret.txt", 404, ""},
      {"GET", "/leak.txt", 404, ""},
      {"GET", "/up/secret.txt", 404, ""},
      {"GET", "/empty/", 404, ""},
      {"GET", "/missing.css", 404, ""},
      {"POST", "/index.html", 404, ""},
      {"GET", std::string("/index.html\0x", 13), 404, ""},
  };
  for (const auto& c : cases) {
    Answer a = Serve(h, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
    if (c.status == 404) {
      EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.path;
    }
  }
  EXPECT_EQ(Serve(h, "GET", "/js/app.js").type, "text/javascript; charset=utf-8");
  EXPECT_EQ(Serve(h, "GET", "/").type, "text/html; charset=utf-8");
  fs::remove_all(top);
}

TEST(WebZip, ServesTheBundle) {
  std::string dir = TempDir("quillora-webzip");
  std::ofstream(dir + "/make.py") << "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                     "z.writestr('index.html', '<p>zip</p>')\nz.writestr('js/app.js', 'run()')\n"
                                     "z.writestr('js/sub/index.html', 'sub')\nz.close()\n";
  ASSERT_EQ(std::system(("python3 " + dir + "/make.py " + dir + "/web.zip").c_str()), 0);
  auto z = zipfs::ToFS(dir + "/web.zip");
  ASSERT_TRUE(z) << z.error().Text();
  auto h = ZipHandler(*z);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "<p>zip</p>"},          {"GET", "/js/app.js", 200, "run()"},
      {"GET", "/js/sub/", 200, "sub"},          {"GET", "/js/../index.html", 200, "<p>zip</p>"},
      {"GET", "/../../etc/passwd", 404, ""},    {"GET", "/js", 404, ""},
      {"HEAD", "/js/app.js", 200, ""},          {"POST", "/index.html", 404, ""},
  };
  for (const auto& c : cases) {
    Answer a = Serve(h, c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
  }
  EXPECT_EQ(Serve(h, "GET", "/js/app.js").type, "text/javascript; charset=utf-8");
  fs::remove_all(dir);
}

// --- Binding as a storage device.

TEST(Bind, Cases) {
  struct Case {
    std::string body, user;
    std::string error;  // part of the error text; empty: bound
    bool cloud_asked;
  } cases[] = {
      {R"({"userToken":"u-1","rootDir":"/all/srv//data/","deviceId":"S1"})", "u-1", "", true},
      {R"({"userToken":"u-1","rootDir":"/srv/x/../data"})", "u-1", "", true},
      // Not the signed-in user, or nobody signed in: refused before the cloud.
      {R"({"userToken":"u-2","rootDir":"/srv/data"})", "u-1", "admin user not equal", false},
      {R"({"rootDir":"/srv/data"})", "u-1", "admin user not equal", false},
      {R"({"userToken":"","rootDir":"/srv/data"})", "", "admin user not equal", false},
      {R"({"userToken":"u-1"})", "", "admin user not equal", false},
      {R"({"userToken":)", "u-1", "", false},  // undecodable: its own error
      {R"({"userToken":"u-1","rootDir":"/srv/data","deviceId":"REFUSE"})", "u-1", "refused by cloud", true},
      // The whole disk or the system's folders are never a storage root.
      {R"({"userToken":"u-1","rootDir":"/"})", "u-1", "storage root not allowed", false},
      {R"({"userToken":"u-1","rootDir":"/all"})", "u-1", "storage root not allowed", false},
      {R"({"userToken":"u-1","rootDir":"/srv/../.."})", "u-1", "storage root not allowed", false},
      {R"({"userToken":"u-1","rootDir":"/etc"})", "u-1", "storage root not allowed", false},
      {R"({"userToken":"u-1","rootDir":"/all/usr/share"})", "u-1", "storage root not allowed", false},
      {R"({"userToken":"u-1","rootDir":"/home"})", "u-1", "storage root not allowed", false},
      {R"({"userToken":"u-1","rootDir":"/Users/"})", "u-1", "storage root not allowed", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    BindDeviceRequest sent;
    auto r = Bind(c.body, c.user, "SDEFAULT", [&](const BindDeviceRequest& req) -> base::Result<BoundDevice> {
      asked = true;
      sent = req;
      if (req.deviceId == "REFUSE") return base::Fail("refused by cloud");
      return BoundDevice{req.deviceId, "serial-" + req.deviceId};
    });
    EXPECT_EQ(asked, c.cloud_asked) << c.body;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.body << ": " << r.error().Text();
      continue;
    }
    if (!c.cloud_asked) {
      EXPECT_FALSE(r) << c.body;
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    EXPECT_EQ(r->Uuid, "u-1");
    EXPECT_EQ(r->RootDir, "/srv/data") << c.body;
    EXPECT_EQ(r->DeviceId, sent.deviceId);
    EXPECT_EQ(r->SerialCode, "serial-" + sent.deviceId);
    EXPECT_EQ(r->Magic.size(), 8u);
  }
}

TEST(Bind, AllowedRoots) {
  for (std::string ok : {"/srv/data", "/home/u/share", "/Users/u", "/Volumes/Disk", "/tmp/x", "/data", "/etcetera"}) {
    EXPECT_TRUE(AllowedStorageRoot(ok)) << ok;
  }
  for (std::string bad : {"/", "", "/etc", "/etc/x", "/proc/1", "/sys", "/usr/local", "/var/lib/x", "/System/x",
                          "/Library", "/home", "/Users", "/Volumes", "/root", "/tmp"}) {
    EXPECT_FALSE(AllowedStorageRoot(bad)) << bad;
  }
}

TEST(Bind, RootDir) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/all", "/"}, {"/all/", "/"}, {"/all/a/b", "/a/b"}, {"/allx/a", "/allx/a"},
               {"a/./b/", "/a/b"}, {"", "/"}, {"/all/../etc", "/etc"}};
  for (const auto& c : cases) EXPECT_EQ(BindRootDir(c.in), c.want) << c.in;
}

// --- The program.

struct Proc {
  pid_t pid = -1;
  std::string out_file, err_file;

  // Starts the program with exactly env and args; standard output and error
  // go to files in dir.
  static Proc Start(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& program = QUILLORA_BINARY) {
    Proc r;
    r.out_file = dir + "/stdout";
    r.err_file = dir + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, r.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, r.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // A session of its own, so that the whole group can be signalled.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    if (posix_spawn(&r.pid, all[0].c_str(), &fa, &at, argv.data(), envp.data()) != 0) r.pid = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  // The exit status, waiting up to limit; -1 when it did not end (it is
  // then killed), -2 when killed by a signal.
  int Wait(std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
      int st = 0;
      pid_t w = waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
      }
      if (std::chrono::steady_clock::now() > end) {
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  ~Proc() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Waits until a line of the file holds text; the rest of that line after
// it, or "(found)" when nothing follows; empty when it never came.
std::string WaitFor(const std::string& path, const std::string& text, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string all = ReadText(path);
    if (auto at = all.find(text); at != std::string::npos) {
      auto from = at + text.size();
      auto eol = all.find('\n', from);
      if (eol != std::string::npos) {
        std::string rest = all.substr(from, eol - from);
        return rest.empty() ? "(found)" : rest;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// One HTTP/1.1 request (a GET without a body); the whole answer, headers
// included.
std::string HttpDo(const std::string& addr, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& headers = "") {
  auto c = base::Dial("tcp", addr, std::chrono::seconds(5));
  if (!c) return "";
  (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (method != "GET") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!(*c)->Write(req + "\r\n" + body)) return "";
  std::string got;
  char buf[4096];
  while (true) {
    auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)(*c)->Close();
  return got;
}

std::string HttpGet(const std::string& addr, const std::string& path) { return HttpDo(addr, "GET", path); }

// The JSON body of an answer (from its first '{' or '['); null when none.
fc::json JsonBody(const std::string& answer) {
  auto head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return nullptr;
  auto from = answer.find_first_of("{[", head);
  auto to = answer.find_last_of("}]");
  if (from == std::string::npos || to == std::string::npos || to < from) return nullptr;
  fc::json j = fc::json::parse(answer.substr(from, to - from + 1), nullptr, false);
  return j.is_discarded() ? fc::json(nullptr) : j;
}

// The entry of device id in the device list session sid sees; null when
// it is not listed.
fc::json ListedDevice(const std::string& addr, const std::string& sid, const std::string& id) {
  fc::json j = JsonBody(HttpDo(addr, "GET", "/api/device/list/", "", "SESSIONID: " + sid + "\r\n"));
  const fc::json& list = j.is_object() && j.contains("result") ? j["result"] : j;
  if (!list.is_array()) return nullptr;
  for (const auto& d : list) {
    if (d.is_object() && d.value("deviceId", "") == id) return d;
  }
  return nullptr;
}

struct Home {
  std::string dir = TempDir("quillora-home");
  std::string data = dir + "/.local/share/Quillora";
  // A stand-in xdg-open that records the URLs it is given.
  std::string opened = dir + "/xdg-open.log";
  Home() {
    fs::create_directories(dir + "/bin");
    std::ofstream(dir + "/bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << opened << "'\n";
    fs::permissions(dir + "/bin/xdg-open", fs::perms::owner_all);
  }
  std::vector<std::string> Env(const std::string& identity = "") const {
    std::vector<std::string> e = {"HOME=" + dir, "PATH=" + dir + "/bin:/usr/bin:/bin", "QUILLORA_PORT_MAPPING=off",
                                  "QUILLORA_ABOOT_WAIT=1"};
    if (!identity.empty()) e.push_back("QUILLORA_IDENTITY_DIR=" + identity);
    return e;
  }
  // The cloud's client identity under the built-in identity's names; the
  // folder that holds it.
  std::string Identity(const fc::FakeCloud& cloud) const {
    std::string ident = dir + "/identity";
    fs::create_directories(ident);
    std::ofstream(ident + "/server.crt") << cloud.Id().client_cert;
    std::ofstream(ident + "/base.key.pem") << cloud.Id().client_key;
    std::ofstream(ident + "/cacert.pem") << cloud.Id().ca_pem;
    return ident;
  }
  ~Home() { fs::remove_all(dir); }
};

// A cloud where user 1 ("u-1", password "pw") owns the client QTESTCLIENT
// and holds the session "sid-stored-1".
auto StartCloudWithStoredSession() {
  return fc::FakeCloud::Start(
      {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
                            {"sessions", {"sid-stored-1"}}}}},
                {"devices", {{{"deviceId", "QTESTCLIENT"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
}

TEST(Program, StartsSignsInServesAndStopsOnSigterm) {
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;

  Home home;
  std::string ident = home.Identity(fcl);
  std::string web = home.dir + "/web";
  fs::create_directories(web);
  std::ofstream(web + "/index.html") << "<title>stand-in</title>";
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .webDir = web,
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));

  // The configuration's addresses stand in for the defaulted flags. The
  // shell's debug lines are on; the monitors tick every second.
  auto env = home.Env(ident);
  env.push_back("TVTRACE=shell");
  env.push_back("QUILLORA_MONITOR_PERIOD=1");
  Proc run = Proc::Start(home.dir, {}, env);
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);

  // The web folder answers what the core does not take.
  std::string page = HttpGet(addr, "/");
  EXPECT_NE(page.find("200"), std::string::npos) << page;
  EXPECT_NE(page.find("<title>stand-in</title>"), std::string::npos) << page;
  EXPECT_NE(HttpGet(addr, "/../config.yaml").find(" 404"), std::string::npos);
  // A core route (the websocket bus) answers, not the web folder.
  std::string bus = HttpGet(addr, "/api/websockbus");
  EXPECT_FALSE(bus.empty());
  EXPECT_EQ(bus.find("stand-in"), std::string::npos) << bus;

  // The stored session signs in, as the stored device.
  auto login = fcl.WaitRecord("login", [](const fc::json& r) { return r.value("sessionId", "") == "sid-stored-1"; },
                              20s);
  ASSERT_TRUE(login) << login.error().Text() << "\n" << ReadText(log);
  EXPECT_EQ((*login).value("uuid", ""), "u-1");
  EXPECT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);

  // The cloud's notices on the control session reach the monitor: a user
  // message is a debug line, a discovered device names the list it changes.
  auto reg = fcl.WaitRecord(
      "regist", [](const fc::json& r) { return r.value("deviceId", "") == "QTESTCLIENT" && r.value("success", -1) == 0; },
      20s);
  ASSERT_TRUE(reg) << reg.error().Text() << "\n" << ReadText(log);
  sdkbase::message::UserMessageNotify note;
  note.MessageType = "share-invite";
  auto sent = fcl.ControlStream({.device_id = "QTESTCLIENT", .path = "/device/user-message", .from_user = "u-1",
                                 .body = fc::FakeCloud::Frame(note)});
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_FALSE(WaitFor(log, "got new user message, msgType=share-invite").empty()) << ReadText(log);
  for (auto [id, type, text] : {std::tuple{"QTESTPC2", sdkbase::message::DeviceType::DeviceTypeUser, "(client devices changed)"},
                                std::tuple{"QTESTNAS", sdkbase::message::DeviceType::DeviceTypeShare, "(storage devices changed)"}}) {
    sdkbase::message::DeviceDiscovered d;
    d.DeviceId = id;
    d.DeviceType = type;
    sent = fcl.ControlStream({.device_id = "QTESTCLIENT", .path = "/device/discovered", .from_user = "u-1",
                              .body = fc::FakeCloud::Frame(d)});
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(WaitFor(log, std::string("device discovered: ") + id + " "), text) << ReadText(log);
  }
  // A control session the cloud drops is asked for again; a refused token
  // is a warning.
  ASSERT_TRUE(fcl.ClearRecords());
  ASSERT_TRUE(fcl.Settings({{"registSuccess", {{"QTESTCLIENT", -101}}}}));
  auto dropped = fcl.DropSession("QTESTCLIENT");
  ASSERT_TRUE(dropped && *dropped);
  auto refused = fcl.WaitRecord(
      "regist", [](const fc::json& r) { return r.value("deviceId", "") == "QTESTCLIENT" && r.value("success", 0) == -101; },
      30s);
  ASSERT_TRUE(refused) << refused.error().Text() << "\n" << ReadText(log);
  EXPECT_FALSE(WaitFor(log, "WARNING: the cloud refused this device's sign-in token").empty()) << ReadText(log);

  // The window stand-in opened the local address; the login item starts
  // this program with -aboot.
  EXPECT_FALSE(WaitFor(home.opened, "http://" + addr + "/").empty()) << ReadText(home.opened);
  // Without a desktop session: the systemd user unit, enabled.
  std::string item = ReadText(home.dir + "/.config/systemd/user/Quillora.service");
  EXPECT_NE(item.find("ExecStart=\"" + fs::canonical(QUILLORA_BINARY).string() + "\" -aboot\n"), std::string::npos)
      << item;
  EXPECT_TRUE(fs::is_symlink(home.dir + "/.config/systemd/user/default.target.wants/Quillora.service"));
  EXPECT_FALSE(fs::exists(home.dir + "/.config/autostart/Quillora.desktop"));

  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
  std::string text = ReadText(log);
  auto quit = text.find("quit on SIGTERM"), closing = text.find("closing the client core"),
       stopped = text.find("Quillora stopped");
  ASSERT_NE(quit, std::string::npos) << text;
  ASSERT_NE(closing, std::string::npos) << text;
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(quit, closing);
  EXPECT_LT(closing, stopped);
  // The session identifier never reaches the log.
  EXPECT_EQ(text.find("sid-stored-1"), std::string::npos) << text;
}

// The program looks for the converter in its own folder: a HEIC picture on
// this computer gets its thumbnail through the local port from the Pictorn
// found beside the program, run once with one thread; the second request is
// a hit that runs nothing. A JPEG's thumbnail is made in the program and
// runs no converter either. The signed-in user of a client reaches this
// computer's files through "abs" (a storage's users have "private").
TEST(Program, FindsPictornBesideItAndServesHeicAndJpegThumbnails) {
  if (!pt::HaveTool("x265")) GTEST_SKIP() << "x265 is not installed (scripts/setup installs it)";
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  // The program and a converter that notes its runs, side by side in a
  // folder of their own (a link where the file system allows one).
  const std::string app_dir = home.dir + "/app", program = app_dir + "/Quillora", runs = home.dir + "/Pictorn.runs";
  fs::create_directories(app_dir);
  std::error_code ec;
  fs::create_hard_link(QUILLORA_BINARY, program, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(QUILLORA_BINARY, program)) << program;
  }
  std::ofstream(app_dir + "/Pictorn") << "#!/bin/sh\necho \"$PICTORN_THREADS $*\" >>'" << runs << "'\nexec '"
                                      << PICTORN_BINARY << "' \"$@\"\n";
  fs::permissions(app_dir + "/Pictorn", fs::perms::owner_all);

  // A picture folder of this computer, named from "abs".
  const std::string pics = fs::canonical(home.dir).string() + "/Pictures";
  fs::create_directories(pics);
  auto coded = pt::X265(pt::Pattern(640, 480, 420), home.dir);
  ASSERT_TRUE(coded) << "x265 made no picture";
  pt::WriteFile(pics + "/h.heic", pt::SingleHeif(*coded, 640, 480));
  // The JPEG comes from the converter itself, run here and not through the
  // wrapper that counts the program's runs.
  const std::string jpeg_made = "'" + std::string(PICTORN_BINARY) + "' -in '" + pics + "/h.heic' -out '" + pics +
                                "/j.jpg' -width 640 -height 480 >/dev/null 2>&1";
  ASSERT_EQ(std::system(jpeg_made.c_str()), 0) << jpeg_made;

  Proc run = Proc::Start(home.dir, {}, home.Env(ident), program);
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
  ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);

  const std::string folder = "/imageonline/small/QTESTCLIENT/abs" + pics;
  auto thumbnail = [&](const std::string& name) -> std::string {
    std::string got = HttpDo(addr, "GET", folder + "/" + name, "", "SESSIONID: sid-stored-1\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 400) << "\n" << ReadText(log);
    auto head = got.find("\r\n\r\n");
    if (head == std::string::npos) return std::string();
    std::string body = got.substr(head + 4);
    if (got.substr(0, head).find("chunked") == std::string::npos) return body;
    std::string whole;  // the answer came in chunks
    for (size_t at = 0;;) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      whole += body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    return whole;
  };
  const std::string first = thumbnail("h.heic");
  auto picture = httpcache::DecodePicture(first);
  ASSERT_TRUE(picture) << picture.error().Text();
  EXPECT_EQ(picture->Width, 120);
  EXPECT_EQ(picture->Height, 120);
  // The converter reads the file the program opened inside the root, handed
  // over as its descriptor 3, never the picture's name.
  const std::string once = "1 -mode mem -in /proc/self/fd/3 -width 120 -height 120\n";
  EXPECT_EQ(ReadText(runs), once);

  EXPECT_EQ(thumbnail("h.heic"), first);
  EXPECT_EQ(ReadText(runs), once) << "a hit runs nothing";

  const std::string jpeg = thumbnail("j.jpg");
  auto small = httpcache::DecodePicture(jpeg);
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Width, 120);
  EXPECT_EQ(small->Height, 120);
  EXPECT_NE(jpeg, first);
  EXPECT_EQ(thumbnail("j.jpg"), jpeg);
  EXPECT_EQ(ReadText(runs), once) << "a JPEG runs no converter";

  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}

// Binding starts the storage instance, which registers at the cloud with
// its serial; it comes back after a restart, until the cloud deletes it.
TEST(Program, BindStartsTheStorageWhichReturnsAfterARestartUntilDeleted) {
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  auto env = home.Env(ident);
  // The storage instance's port (8897 unless the test names one).
  std::string storage_addr = FreeLoopbackAddr();
  ASSERT_FALSE(storage_addr.empty());
  env.push_back("QUILLORA_STORAGE_LISTEN=" + storage_addr);
  std::string log = home.data + "/Quillora.log";
  const std::string store = home.dir + "/store";
  {
    Proc run = Proc::Start(home.dir, {"-aboot"}, env);
    ASSERT_GT(run.pid, 0);
    std::string addr = WaitFor(log, "listening on ");
    ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
    ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);

    // Another user's token is refused before the cloud is asked, and so is
    // the right one without the admin user's session.
    const std::string session = "SESSIONID: sid-stored-1\r\n";
    std::string bad = HttpDo(addr, "POST", kBindRoute, R"({"userToken":"u-2","deviceId":"QTESTSTORE","rootDir":")" +
                                                          store + "\"}", session);
    EXPECT_NE(bad.find("admin user not equal"), std::string::npos) << bad;
    for (std::string headers : {std::string(), std::string("SESSIONID: sid-forged\r\n"),
                                std::string("DEVICETOKEN: some-device-token\r\n")}) {
      std::string refused = HttpDo(addr, "POST", kBindRoute,
                                   R"({"userToken":"u-1","deviceId":"QTESTSTORE","rootDir":")" + store + "\"}", headers);
      EXPECT_NE(refused.find("\"success\":-1004"), std::string::npos) << headers << refused;
    }
    auto none = fcl.Records("bind");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << none->dump();
    EXPECT_TRUE(ReadConfig(home.data + "/config.yaml")->storageConfig.empty());

    std::string ok = HttpDo(addr, "POST", kBindRoute,
                            R"({"userToken":"u-1","deviceId":"QTESTSTORE","rootDir":"/all)" + store + "\"}", session);
    EXPECT_NE(ok.find("QTESTSTORE"), std::string::npos) << ok << ReadText(log);
    // The binding session lists the storage device as soon as the binding
    // answered, and online once it registered (the cloud's notice); a
    // request forwarded to it is answered by it.
    EXPECT_TRUE(ListedDevice(addr, "sid-stored-1", "QTESTSTORE").is_object()) << ReadText(log);
    {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      fc::json d = ListedDevice(addr, "sid-stored-1", "QTESTSTORE");
      while (!(d.is_object() && d.value("online", false)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        d = ListedDevice(addr, "sid-stored-1", "QTESTSTORE");
      }
      EXPECT_TRUE(d.is_object() && d.value("online", false)) << d.dump() << "\n" << ReadText(log);
      fc::json info = JsonBody(
          HttpDo(addr, "GET", "/api/device/info/?deviceId=QTESTSTORE", "", "SESSIONID: sid-stored-1\r\n"));
      const fc::json& res = info.is_object() && info.contains("result") ? info["result"] : info;
      EXPECT_EQ(res.is_object() ? res.value("deviceId", "") : "", "QTESTSTORE") << info.dump() << "\n" << ReadText(log);
    }
    auto bound = fcl.WaitRecord("bind", {}, 10s);
    ASSERT_TRUE(bound) << bound.error().Text();
    EXPECT_EQ((*bound).value("rootDir", ""), "/all" + store);
    auto reg = fcl.WaitRecord(
        "regist", [](const fc::json& r) { return r.value("deviceId", "") == "QTESTSTORE" && r.value("success", -1) == 0; },
        20s);
    ASSERT_TRUE(reg) << reg.error().Text() << "\n" << ReadText(log);
    EXPECT_FALSE(WaitFor(log, "storage instance QTESTSTORE on ").empty()) << ReadText(log);
    // Finding nearby devices is the client's: the storage instance's route
    // answers "not supported".
    std::string scan = HttpDo(storage_addr, "GET", "/api/device/scanNeighbors/", "", "SESSIONID: sid-stored-1\r\n");
    EXPECT_NE(scan.find("\"success\":-1005"), std::string::npos) << scan;
    // Each instance announces its own features: folder sync is the storage
    // instance's alone.
    auto client_reg = fcl.Records("regist");
    ASSERT_TRUE(client_reg);
    for (const auto& r : *client_reg) {
      if (r.value("success", -1) != 0) continue;
      fc::json feature = r.value("feature", fc::json::object());
      EXPECT_TRUE(feature.value("search", false)) << r.dump();
      EXPECT_EQ(feature.value("bisync", false), r.value("deviceId", "") == "QTESTSTORE") << r.dump();
    }
    // The storage instance names the client as its other instance here.
    auto update = fcl.WaitRecord(
        "update",
        [](const fc::json& r) {
          return r.value("request", fc::json::object()).value("deviceId", "") == "QTESTSTORE";
        },
        20s);
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ((*update)["request"].value("liveOtherDevice", ""), "QTESTCLIENT") << update->dump();
    EXPECT_TRUE(fs::is_directory(store));
    // Each instance hosts its sync engines below its folder-sync root: the
    // client a main one, the storage a main and a backup one, each with an
    // owner-only configuration.
    std::vector<std::string> engine_confs;
    {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      do {
        engine_confs.clear();
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home.dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          const fs::path& p = it->path();
          if (p.filename() == "config.xml" &&
              (p.parent_path().filename() == "zidov-conf" || p.parent_path().filename() == "backup-conf")) {
            engine_confs.push_back(p.string());
          }
        }
        if (engine_confs.size() >= 3) break;
        std::this_thread::sleep_for(50ms);
      } while (std::chrono::steady_clock::now() < deadline);
    }
    std::sort(engine_confs.begin(), engine_confs.end());
    ASSERT_EQ(engine_confs.size(), 3u) << ::testing::PrintToString(engine_confs);
    int backups = 0;
    for (const auto& c : engine_confs) {
      struct stat st {};
      ASSERT_EQ(::stat(c.c_str(), &st), 0) << c;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c;
      if (fs::path(c).parent_path().filename() == "backup-conf") backups++;
    }
    EXPECT_EQ(backups, 1);
    // Kept enciphered: neither the folder nor the user shows in the file.
    std::string yaml = ReadText(home.data + "/config.yaml");
    EXPECT_NE(yaml.find("storageConfig"), std::string::npos) << yaml;
    EXPECT_EQ(yaml.find(store), std::string::npos) << yaml;
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
    // The engines stopped with the program: every database they opened
    // opens again (the backup's default folder started its engine).
    int opened = 0;
    for (const auto& c : engine_confs) {
      std::string db = fs::path(c).parent_path().parent_path().string() +
                       (fs::path(c).parent_path().filename() == "backup-conf" ? "/backup-data" : "/zidov-data") +
                       "/index-v0.14.0.db";
      if (!fs::exists(db)) continue;  // an engine without folders never started
      auto be = talvorine::app::OpenDBBackend(db, talvorine::config::TuningAuto);
      ASSERT_TRUE(be.has_value()) << db << ": " << be.error().Text();
      EXPECT_TRUE((*be)->Close().has_value());
      opened++;
    }
    EXPECT_GE(opened, 1);
    // In order: the client core, the storage instance, the log.
    std::string text = ReadText(log);
    auto client = text.find("closing the client core"), storage = text.find("closing the storage instance"),
         stopped = text.find("Quillora stopped");
    ASSERT_NE(client, std::string::npos) << text;
    ASSERT_NE(storage, std::string::npos) << text;
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(client, storage);
    EXPECT_LT(storage, stopped);
  }
  ASSERT_TRUE(fcl.ClearRecords());
  {
    Proc run = Proc::Start(home.dir, {"-aboot"}, env);
    ASSERT_GT(run.pid, 0);
    auto reg = fcl.WaitRecord(
        "regist", [](const fc::json& r) { return r.value("deviceId", "") == "QTESTSTORE" && r.value("success", -1) == 0; },
        30s);
    ASSERT_TRUE(reg) << reg.error().Text() << "\n" << ReadText(log);
    ASSERT_FALSE(WaitFor(log, "storage instance QTESTSTORE on ").empty()) << ReadText(log);
    ASSERT_TRUE(base::Dial("tcp", storage_addr, 5s));
    // The client names the bound storage device as its other instance.
    auto client_update = fcl.WaitRecord(
        "update",
        [](const fc::json& r) {
          return r.value("request", fc::json::object()).value("deviceId", "") == "QTESTCLIENT";
        },
        20s);
    ASSERT_TRUE(client_update) << client_update.error().Text();
    EXPECT_EQ((*client_update)["request"].value("liveOtherDevice", ""), "QTESTSTORE") << client_update->dump();

    // The cloud tells the storage device that its users are gone: the
    // binding is erased and its port closes, while the client stays.
    sdkbase::message::DeviceRegistResponse gone;
    gone.UserDeleted = true;
    auto sent = fcl.ControlStream(
        {.device_id = "QTESTSTORE", .path = "/device/user-discovered", .from_user = "u-1", .body = fc::FakeCloud::Frame(gone)});
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_FALSE(WaitFor(log, "erasing the binding").empty()) << ReadText(log);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (base::Dial("tcp", storage_addr, 1s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(base::Dial("tcp", storage_addr, 1s)) << ReadText(log);
    auto cfg = ReadConfig(home.data + "/config.yaml");
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->storageConfig.empty());
    EXPECT_EQ(cfg->sessionId, "sid-stored-1");
    // This run's port (the log holds both runs, and the engines' own
    // "GUI and API listening on" lines).
    std::string text = ReadText(log);
    auto at = text.rfind("listening on ");
    while (at != std::string::npos && at >= 4 && text.compare(at - 4, 4, "API ") == 0) {
      at = text.rfind("listening on ", at - 1);
    }
    ASSERT_NE(at, std::string::npos) << text;
    at += 13;
    std::string addr = text.substr(at, text.find('\n', at) - at);
    EXPECT_FALSE(HttpGet(addr, "/api/websockbus").empty()) << addr;

    // Bound again, a new storage instance takes the deleted one's place.
    std::string again = HttpDo(addr, "POST", kBindRoute,
                               R"({"userToken":"u-1","deviceId":"QTESTSTORE","rootDir":")" + store + "\"}",
                               "SESSIONID: sid-stored-1\r\n");
    EXPECT_NE(again.find("QTESTSTORE"), std::string::npos) << again << ReadText(log);
    EXPECT_TRUE(base::Dial("tcp", storage_addr, 5s)) << ReadText(log);
    EXPECT_FALSE(ReadConfig(home.data + "/config.yaml")->storageConfig.empty());
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
  }
  EXPECT_EQ(ReadText(log).find("sid-stored-1"), std::string::npos);
}

// --- The stand-in page in a real browser.

// A WebDriver session of a headless browser, driven over HTTP on loopback.
class Browser {
 public:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  // Empty when the browser or its driver is not installed.
  static std::string Missing() {
    for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
      if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    }
    return "";
  }

  base::Result<void> Start(const std::string& dir) {
    addr_ = FreeLoopbackAddr();
    if (addr_.empty()) return std::unexpected(base::Error("no free loopback port"));
    std::string port = addr_.substr(addr_.rfind(':') + 1);
    fs::create_directories(dir + "/driver");
    // Its process group (the browser too) ends with the driver's Proc.
    driver_.reset(new Proc(Proc::Start(dir + "/driver", {"--port=" + port, "--allowed-ips=127.0.0.1"},
                          {"HOME=" + dir, "PATH=/usr/bin:/bin"}, "/usr/bin/chromedriver")));
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!client_.Get("http://" + addr_ + "/status")) {
      if (std::chrono::steady_clock::now() > end) return std::unexpected(base::Error("the browser driver did not start"));
      std::this_thread::sleep_for(50ms);
    }
    fc::json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"browserName", "chrome"},
                         {"goog:chromeOptions",
                          {{"binary", "/usr/bin/chromium"},
                           {"args", {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                     "--no-first-run", "--window-size=1024,768", "--user-data-dir=" + dir + "/profile"}}}}}}}}};
    fc::json j = Call("POST", "/session", caps);
    session_ = j.value("sessionId", "");
    if (session_.empty()) return std::unexpected(base::Error("no browser session: " + j.dump()));
    return {};
  }

  // The "value" of the answer to a command of the session.
  fc::json Call(const std::string& method, const std::string& path, const fc::json& body = fc::json::object()) {
    std::string full = path == "/session" ? path : "/session/" + session_ + path;
    httpclient::Request req{method, "http://" + addr_ + full, {}, method == "GET" ? "" : body.dump()};
    if (method != "GET") req.headers.Set("Content-Type", "application/json");
    auto r = client_.Do(req);
    if (!r) return nullptr;
    fc::json j = fc::json::parse(r->body, nullptr, false);
    return j.is_object() && j.contains("value") ? j["value"] : fc::json(nullptr);
  }
  bool Go(const std::string& url) { return Call("POST", "/url", {{"url", url}}).is_null(); }
  std::string Find(const std::string& css) {
    fc::json e = Call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return e.is_object() ? e.value(kElementKey, "") : "";
  }
  bool Type(const std::string& css, const std::string& text) {
    std::string e = Find(css);
    return !e.empty() && Call("POST", "/element/" + e + "/value", {{"text", text}}).is_null();
  }
  bool Click(const std::string& css) {
    std::string e = Find(css);
    return !e.empty() && Call("POST", "/element/" + e + "/click").is_null();
  }
  std::string Text(const std::string& css) {
    std::string e = Find(css);
    if (e.empty()) return "";
    fc::json t = Call("GET", "/element/" + e + "/text");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // Waits until the text of css holds want; the last text seen.
  std::string WaitText(const std::string& css, const std::string& want, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string t = Text(css);
    while (t.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      t = Text(css);
    }
    return t;
  }
  // The page as a PNG file.
  bool Screenshot(const std::string& path) {
    fc::json png = Call("GET", "/screenshot");
    if (!png.is_string()) return false;
    auto bytes = base::DecodeBase64Std(png.get<std::string>());
    if (!bytes) return false;
    std::ofstream(path, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    return true;
  }
  ~Browser() {
    if (!session_.empty()) Call("DELETE", "");
  }

 private:
  std::string addr_, session_;
  std::unique_ptr<Proc> driver_;
  // A browser that stops answering fails the command, not the whole run.
  httpclient::Client client_{{.timeout = std::chrono::seconds(60), .connect_timeout = std::chrono::seconds(5)}};
};

// A newcomer's flow on the stand-in page: sign in, bind a folder as a
// storage device, and see it in the device table. A picture of the page is
// kept in artifacts/ beside the test program, wherever it is run from.
TEST(StandInPage, SignsInBindsAndListsTheStorage) {
  if (auto why = Browser::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT"}));
  auto env = home.Env(ident);
  env.push_back("QUILLORA_STORAGE_LISTEN=" + FreeLoopbackAddr());
  std::string log = home.data + "/Quillora.log";
  Proc run = Proc::Start(home.dir, {"-aboot"}, env);
  ASSERT_GT(run.pid, 0);
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);

  Browser b;
  auto started = b.Start(home.dir + "/browser");
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(b.Go("http://" + addr + "/"));
  ASSERT_TRUE(b.Type("#phone", "100"));
  ASSERT_TRUE(b.Type("#password", "pw"));
  ASSERT_TRUE(b.Click("#login button[type=submit]"));
  EXPECT_NE(b.WaitText("#devices", "QTESTCLIENT").find("QTESTCLIENT"), std::string::npos)
      << b.Text("#error") << "\n" << ReadText(log);

  const std::string store = home.dir + "/store";
  ASSERT_TRUE(b.Type("#deviceName", "Shelf"));
  ASSERT_TRUE(b.Type("#rootDir", store));
  ASSERT_TRUE(b.Click("#bind button[type=submit]"));
  std::string bound = b.WaitText("#bound", "Bound as storage device ");
  ASSERT_NE(bound.find("Bound as storage device "), std::string::npos) << b.Text("#error") << "\n" << ReadText(log);
  std::string id = bound.substr(bound.find("device ") + 7);
  if (!id.empty() && id.back() == '.') id.pop_back();
  ASSERT_FALSE(id.empty()) << bound;
  // The table the page reloaded right after binding holds the storage.
  std::string table = b.Text("#devices");
  EXPECT_NE(table.find(id + " storage"), std::string::npos) << table << "\n" << ReadText(log);
  EXPECT_TRUE(fs::is_directory(store));
  const fs::path artifacts = fs::read_symlink("/proc/self/exe").parent_path() / "artifacts";
  fs::create_directories(artifacts);
  EXPECT_TRUE(b.Screenshot(artifacts / "stand-in-page.png"));

  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}

// Signing out forgets the stored session and starts the program again, in
// the same process with the same arguments; a sign-in is kept for the next
// start.
TEST(Program, LogoutRestartsAndSignInIsKept) {
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  std::string log = home.data + "/Quillora.log";
  // The local address comes from the command line, which the restart keeps.
  std::string local = FreeLoopbackAddr();
  ASSERT_FALSE(local.empty());
  Proc run = Proc::Start(home.dir, {"-aboot", "-local", local}, home.Env(ident));
  ASSERT_GT(run.pid, 0);
  ASSERT_EQ(WaitFor(log, "listening on "), local) << ReadText(log) << ReadText(run.err_file);
  ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);
  // The sync engine's logger writes into the same file.
  EXPECT_NE(ReadText(log).find("INFO: sync engine log in Quillora.log"), std::string::npos) << ReadText(log);

  std::string out = HttpDo(local, "POST", "/api/user/logout/", "{}", "SESSIONID: sid-stored-1\r\n");
  EXPECT_NE(out.find(" 200"), std::string::npos) << out;
  ASSERT_FALSE(WaitFor(log, "signed out: restarting").empty()) << ReadText(log);
  // Stopped in order, then started again: a second start line and port.
  auto started_twice = [&] {
    std::string t = ReadText(log);
    auto first = t.find(" starting: ");
    return first != std::string::npos && t.find(" starting: ", first + 1) != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!started_twice() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started_twice()) << ReadText(log) << ReadText(run.err_file);
  std::string text = ReadText(log);
  auto ended = text.find("the event monitor ended"), stopped = text.find("Quillora stopped"),
       again = text.find(" starting: ", text.find(" starting: ") + 1);
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(ended, stopped);
  EXPECT_LT(stopped, again);
  // The same process, the same arguments.
  EXPECT_EQ(waitpid(run.pid, nullptr, WNOHANG), 0);
  EXPECT_NE(text.find(" aboot ", again), std::string::npos) << text.substr(again);
  deadline = std::chrono::steady_clock::now() + 20s;
  while (HttpGet(local, "/api/websockbus").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(HttpGet(local, "/api/websockbus").empty()) << ReadText(log);
  auto cfg = ReadConfig(home.data + "/config.yaml");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->sessionId.empty());
  EXPECT_EQ(cfg->deviceId, "QTESTCLIENT");

  // Signing in through the page is kept for the next start.
  std::string in = HttpDo(local, "POST", "/api/user/login/", R"({"phone":"100","password":"pw"})");
  EXPECT_NE(in.find("\"sessionId\""), std::string::npos) << in;
  ASSERT_FALSE(WaitFor(log, "signed in: user u-1").empty()) << ReadText(log);
  cfg = ReadConfig(home.data + "/config.yaml");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->sessionId.empty());
  EXPECT_EQ(ReadText(log).find(cfg->sessionId), std::string::npos);

  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}

TEST(Program, FatalStartupExits255) {
  Home home;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // written as config.yaml when not empty
    std::string stderr_part;
    std::string env;  // one more variable when not empty
  } cases[] = {
      {"bad flag", {"-nosuch"}, "", "flag provided but not defined: -nosuch"},
      {"broken config", {}, "serverAddr: [\n", "configuration"},
      {"no task budget", {}, "", "QUILLORA_MAX_TASKS: not a whole number above zero: 0", "QUILLORA_MAX_TASKS=0"},
      {"header deadline that is no duration", {}, "", "QUILLORA_HEADER_TIMEOUT: not a duration above zero: soon",
       "QUILLORA_HEADER_TIMEOUT=soon"},
      {"bad listen address", {"-local", "127.0.0.1:notaport"}, "", "listen"},
      {"address of another computer", {"-local", "192.0.2.1:8896"}, "", "listen"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.data);
    if (!c.config.empty()) {
      fs::create_directories(home.data);
      std::ofstream(home.data + "/config.yaml") << c.config;
    }
    std::vector<std::string> env = home.Env();
    if (!c.env.empty()) env.push_back(c.env);
    Proc run = Proc::Start(home.dir, c.args, env);
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(run.Wait(), 255) << c.name;
    std::string err = ReadText(run.err_file);
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << c.name << ": " << err;
  }
  // Once the log is open the error is written there too.
  std::string log = ReadText(home.data + "/Quillora.log");
  EXPECT_NE(log.find("fatal: listen"), std::string::npos) << log;
}

// The budgets and deadlines come from the environment at start and reach
// the servers the program builds: with a header deadline of 1 s, a caller
// that sends half a request on the local port is dropped long before the
// default 10 s, and a well-behaved one is served meanwhile.
TEST(Program, BudgetsFromTheEnvironmentReachItsServers) {
  Home home;
  std::vector<std::string> env = home.Env();
  env.push_back("QUILLORA_HEADER_TIMEOUT=1s");
  env.push_back("QUILLORA_IDLE_TIMEOUT=1s");
  // No cloud: nothing answers on port 1 of loopback.
  Proc run = Proc::Start(home.dir, {"-local", "127.0.0.1:0", "-server", "http://127.0.0.1:1", "-aboot"}, env);
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
  for (const char* half : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", ""}) {
    auto c = base::Dial("tcp", addr, 5s);
    ASSERT_TRUE(c) << c.error().Text();
    (void)(*c)->SetDeadline(base::RealClock().Now() + 30s);
    ASSERT_TRUE((*c)->Write(half));
    EXPECT_NE(HttpGet(addr, "/").find("<title>Quillora</title>"), std::string::npos) << "served meanwhile";
    auto start = std::chrono::steady_clock::now();
    char buf[256];
    std::string got;
    for (;;) {
      auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "\"" << half << "\" held past the 1-s deadline";
    (void)(*c)->Close();
  }
  ASSERT_EQ(kill(run.pid, SIGINT), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}

TEST(Program, TakenPortMovesToAnEphemeralOne) {
  Home home;
  auto taken = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Text();
  std::string addr = (*taken)->ListenAddr().String();
  // No cloud: nothing answers on port 1 of loopback.
  // A former config.toml is converted at start.
  fs::create_directories(home.data);
  std::ofstream(home.data + "/config.toml") << "cacheDir = \"" << home.dir << "/cache2\"\n";
  // Started by the login item: no window.
  Proc run = Proc::Start(home.dir, {"-local", addr, "-server", "http://127.0.0.1:1", "-aboot"}, home.Env());
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string got = WaitFor(log, "listening on ");
  ASSERT_FALSE(got.empty()) << ReadText(log) << ReadText(run.err_file);
  EXPECT_NE(got, addr);
  EXPECT_EQ(got.rfind("127.0.0.1:", 0), 0u) << got;
  // Without a web folder, the stand-in bundle beside the program answers.
  std::string page = HttpGet(got, "/");
  EXPECT_NE(page.find("<title>Quillora</title>"), std::string::npos) << page;
  EXPECT_NE(ReadText(log).find("web bundle: "), std::string::npos) << ReadText(log);
  EXPECT_NE(ReadText(log).find("taking an ephemeral port"), std::string::npos);
  ASSERT_EQ(kill(run.pid, SIGINT), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
  EXPECT_NE(ReadText(log).find("quit on SIGINT"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.opened)) << ReadText(home.opened);
  EXPECT_FALSE(fs::exists(home.data + "/config.toml"));
  auto converted = ReadConfig(home.data + "/config.yaml");
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->cacheDir, home.dir + "/cache2");
  EXPECT_TRUE(fs::is_directory(home.dir + "/cache2"));
  EXPECT_NE(ReadText(log).find("config.toml converted to config.yaml"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.dir + "/.config/systemd/user/Quillora.service"));
}

// The launcher without arguments: the fake cloud with a demo account and
// Quillora on it, everything under its run folder; the printed account
// signs in at that cloud, and a signal stops both.
TEST(Launcher, RunsTheDemoAndStops) {
  Home home;
  std::string run_dir = home.dir + "/run";
  std::string bin = fs::path(QUILLORA_BINARY).parent_path();
  auto env = home.Env();
  env.push_back("QUILLORA_BIN_DIR=" + bin);
  env.push_back("QUILLORA_RUN_DIR=" + run_dir);
  Proc run = Proc::Start(home.dir, {}, env, QUILLORA_RUN_SCRIPT);
  ASSERT_GT(run.pid, 0);

  // "open http://ADDR/, sign in as PHONE with password PW"
  std::string line = WaitFor(run.out_file, "open http://", 60s);
  ASSERT_FALSE(line.empty()) << ReadText(run.out_file) << ReadText(run.err_file);
  std::string addr = line.substr(0, line.find('/'));
  auto as = line.find(", sign in as "), with = line.find(" with password ");
  ASSERT_NE(as, std::string::npos) << line;
  ASSERT_NE(with, std::string::npos) << line;
  std::string phone = line.substr(as + 13, with - as - 13), password = line.substr(with + 15);
  EXPECT_EQ(password.size(), 16u) << line;
  std::string api = WaitFor(run.out_file, "fake cloud: http://");
  api = api.substr(0, api.find(' '));
  ASSERT_FALSE(api.empty()) << ReadText(run.out_file);

  // Quillora answers on its port with the core's routes.
  EXPECT_FALSE(HttpGet(addr, "/api/websockbus").empty());
  // Its data and XDG folders are the run folder's.
  EXPECT_TRUE(fs::exists(run_dir + "/data/Quillora/Quillora.log"));
  EXPECT_FALSE(fs::exists(home.dir + "/.local/share/Quillora"));

  // The printed account signs in; a wrong password does not.
  std::string ok = HttpDo(api, "POST", "/api/user/login",
                          "{\"phone\":\"" + phone + "\",\"password\":\"" + password + "\",\"deviceId\":\"LAUNCHER1\"}");
  EXPECT_NE(ok.find("\"sessionId\""), std::string::npos) << ok;
  std::string bad = HttpDo(api, "POST", "/api/user/login",
                           "{\"phone\":\"" + phone + "\",\"password\":\"wrong\",\"deviceId\":\"LAUNCHER1\"}");
  EXPECT_EQ(bad.find("\"sessionId\""), std::string::npos) << bad;

  // SIGTERM to the launcher stops Quillora in order, then the cloud.
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 143) << ReadText(run.err_file);
  std::string log = ReadText(run_dir + "/data/Quillora/Quillora.log");
  EXPECT_NE(log.find("Quillora stopped"), std::string::npos) << log;
  EXPECT_TRUE(HttpGet(addr, "/api/websockbus").empty());
  EXPECT_TRUE(HttpGet(api, "/").empty());
}

// The forwarder routes of a signed-in program: the file they edit, the
// manager the first reload makes, and who may call them.
TEST(Program, ForwarderRoutesEditTheFileOfTheSignedInUser) {
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  auto env = home.Env(ident);
  env.push_back("QUILLORA_PARVANE_SOCKET=" + home.dir + "/no-service.sock");
  Proc run = Proc::Start(home.dir, {}, env);
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
  ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);
  EXPECT_FALSE(WaitFor(log, "forwarder: proxy listener 127.0.0.1:").empty()) << ReadText(log);

  const std::string session = "SESSIONID: sid-stored-1\r\n";
  const std::string hosts = R"([{"deviceIp":"192.168.1.9","privateHost":"My NAS","relativeDeviceId":"QTESTNAS"}])";
  // Without the session nothing is written.
  fc::json refused = JsonBody(HttpDo(addr, "POST", "/api/forwarder/hosts/", hosts));
  EXPECT_NE(refused.value("success", 0), 0) << refused;
  EXPECT_FALSE(fs::exists(home.data + "/forwarder.yaml"));

  fc::json ok = JsonBody(HttpDo(addr, "POST", "/api/forwarder/hosts/", hosts, session));
  EXPECT_EQ(ok, fc::json::object()) << "the empty envelope of success";
  std::string file = ReadText(home.data + "/forwarder.yaml");
  EXPECT_NE(file.find("host: \"my-nas.quillora.internal\""), std::string::npos) << file;
  EXPECT_EQ(fs::status(home.data + "/forwarder.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fc::json cfg = JsonBody(HttpDo(addr, "GET", "/api/forwarder/config/", "", session));
  ASSERT_TRUE(cfg.contains("result")) << cfg;
  EXPECT_EQ(cfg["result"]["hosts"][0]["tunIp"], "10.255.0.11") << cfg;

  // A LAN that leads back here is refused and the file stays as it was.
  fc::json lan = JsonBody(HttpDo(addr, "POST", "/api/forwarder/lans/", R"([{"cidr":"127.0.0.0/8"}])", session));
  EXPECT_EQ(lan.value("error", ""), "lan not allowed") << lan;
  EXPECT_EQ(ReadText(home.data + "/forwarder.yaml"), file);

  fc::json st = JsonBody(HttpDo(addr, "GET", "/api/forwarder/status/", "", session));
  ASSERT_TRUE(st.contains("result")) << st;
  EXPECT_EQ(st["result"].value("running", true), false) << "no service answers on the socket";
  EXPECT_TRUE(st["result"].value("proxyUrl", "").starts_with("127.0.0.1:")) << st;

  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}


// Drives through the local API of the program itself, on the fake cloud,
// with every facility's debug lines on. Every kind really verifies: against
// loopback ports where nothing listens, so each add fails and nothing is
// stored or announced. Drive
// records kept in the program's store (enciphered under the user's
// transfer key, as the add routes write them) come back after a restart and
// the sign-in: their settings are shown without the secret, a file request
// naming one fails to reach its server, and deleting one
// removes its record and tells the cloud. No secret and no session reaches
// the log.
TEST(Program, DrivesOfTheSignedInUser) {
  const std::string trans_key = "tk-0123456789abcdef-0123456789abcdef-0123456789abcdef-01";
  auto cloud = fc::FakeCloud::Start(
      {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
                            {"transKey", trans_key}, {"sessions", {"sid-stored-1"}}}}},
                {"devices", {{{"deviceId", "QTESTCLIENT"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  ASSERT_TRUE(fcl.Script("api", "/api/device/virtual/remove/", {{"status", 200}, {"body", R"({"success":0})"}}));
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  auto env = home.Env(ident);
  env.push_back("TVTRACE=all");
  const std::string log = home.data + "/Quillora.log";
  const std::string session = "SESSIONID: sid-stored-1\r\n";
  const char* secrets[] = {"SmbPw:@/+&#%?=x", "SftpPw 1", "DavPw&p=2", "S3Secret+/="};
  // A loopback port where nothing listens.
  const std::string closed = [] {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) return std::string("9");
    std::string a = (*l)->ListenAddr().String();
    (void)(*l)->Close();
    return a.substr(a.rfind(':') + 1);
  }();
  // The address of a started program once it has signed in; empty if not.
  auto ready = [&](const Proc& run) -> std::string {
    if (run.pid <= 0) return "";
    std::string addr = WaitFor(log, "listening on ");
    if (addr.empty() || WaitFor(log, "signed in with the stored session: user u-1").empty()) return "";
    return addr;
  };
  // What every run wrote, for the check that no secret reached it.
  std::string all_logs;
  auto stop = [&](Proc& run) {
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
    all_logs += ReadText(log) + ReadText(run.out_file) + ReadText(run.err_file);
    fs::remove(log);  // the next start's lines alone
  };

  {
    Proc run = Proc::Start(home.dir, {}, env);
    std::string addr = ready(run);
    ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file) << ReadText(run.out_file);
    struct Add {
      std::string path, body;
    } adds[] = {
        {"samba", fc::json{{"deviceName", "nas"}, {"ip", "127.0.0.1"}, {"port", closed}, {"home", "music"}, {"username", "bob"}, {"password", secrets[0]}}.dump()},
        {"sftp", fc::json{{"deviceName", "box"}, {"ip", "127.0.0.1"}, {"port", closed}, {"username", "me"}, {"password", secrets[1]}}.dump()},
        {"webdav", fc::json{{"deviceName", "dav"}, {"url", "http://127.0.0.1:9/dav"}, {"username", "u"}, {"password", secrets[2]}}.dump()},
        {"s3", fc::json{{"deviceName", "bucket"}, {"provider", "Minio"}, {"endpoint", "http://127.0.0.1:9"}, {"accessKey", "AK"}, {"password", secrets[3]}}.dump()},
    };
    for (const auto& a : adds) {
      fc::json j = JsonBody(HttpDo(addr, "POST", "/api/device/virtual/add/" + a.path + "/", a.body, session));
      EXPECT_NE(j.value("success", 0), 0) << a.path << ": " << j;
      EXPECT_NE(j.value("success", 0), -1005) << a.path << ": " << j;
      EXPECT_EQ(j.value("scope", ""), "device") << a.path << ": " << j;
    }
    auto updates = fcl.Records("api");
    ASSERT_TRUE(updates);
    for (const auto& r : *updates) EXPECT_NE(r.value("path", ""), "/api/device/virtual/update/") << r;
    stop(run);
  }

  // The records the add routes would have kept, written into the program's
  // store while it is stopped.
  std::string store;
  for (const auto& e : fs::recursive_directory_iterator(home.dir)) {
    if (e.path().filename() == "leveldb" && e.path().parent_path().filename() == "actiondb") store = e.path();
  }
  ASSERT_FALSE(store.empty()) << "no store under " << home.dir;
  struct Drive {
    std::string type, name, address;
  } drives[] = {
      {"SMB", "nas",
       url_virtual::CreateSambaUrl({.Domain = "WORKGROUP", .Home = "music", .IP = "127.0.0.1", .Password = secrets[0],
                                    .Port = closed, .Username = "bob"})},
      {"SFTP", "box",
       url_virtual::CreateSftpUrl({.Home = "/", .IP = "10.0.0.6", .Password = secrets[1], .Username = "me"})},
  };
  std::vector<std::string> ids;
  std::vector<int64_t> numbers;
  {
    auto db = auto_close_db::OpenDb(store);
    ASSERT_TRUE(db) << db.error().Text();
    auto kv = auto_close_db::NewKVDB(db->get());
    ASSERT_TRUE(kv) << kv.error().Text();
    for (const auto& d : drives) {
      sdkbase::message::UserDevice dev;
      dev.DeviceId = "VIRTUAL_" + d.type + "_QTESTCLIENT";
      dev.DeviceName = d.name;
      dev.DeviceType = 2;
      dev.RelativeDeviceId = "QTESTCLIENT";
      dev.DiskTotal = 31;
      sdkbase::message::DeviceRoot root;
      root.Name = "abs";
      root.AbsPath = d.address;
      dev.RootPaths["abs"] = root;
      app::EncryptUserDevice rec(dev, "u-1", d.type, trans_key.substr(0, 16));
      auto n = (*kv)->Add(app::VirtualDevicesPrefix("u-1"), rec);
      ASSERT_TRUE(n) << n.error().Text();
      ids.push_back(rec.Device().DeviceId);
      numbers.push_back(*n);
    }
    ASSERT_TRUE((*db)->Close());
  }
  {
    Proc run = Proc::Start(home.dir, {}, env);
    std::string addr = ready(run);
    ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
    // Back after the sign-in, shown without the secret.
    fc::json cfg = JsonBody(HttpDo(addr, "GET", "/api/device/virtual/config/?deviceId=" + ids[1], "", session));
    ASSERT_TRUE(cfg.contains("result")) << cfg << ReadText(log);
    EXPECT_EQ(cfg["result"].value("protocol", ""), "SFTP") << cfg;
    EXPECT_EQ(cfg["result"].value("deviceName", ""), "box") << cfg;
    EXPECT_EQ(cfg["result"].value("remoteId", 0), 31) << cfg;
    fc::json settings = fc::json::parse(cfg["result"].value("config", "{}"), nullptr, false);
    EXPECT_EQ(settings.value("ip", ""), "10.0.0.6") << cfg;
    EXPECT_EQ(settings.value("username", ""), "me") << cfg;
    EXPECT_EQ(settings.value("password", ""), "") << cfg;
    // Without the session nothing is shown.
    fc::json refused = JsonBody(HttpDo(addr, "GET", "/api/device/virtual/config/?deviceId=" + ids[1]));
    EXPECT_NE(refused.value("success", 0), 0) << refused;
    EXPECT_FALSE(refused.contains("result")) << refused;
    // The drive is made on first use; its server does not answer.
    fc::json list = JsonBody(HttpDo(addr, "POST", "/api/file/basic/list/?deviceId=" + ids[0],
                                    R"({"path":"/)" + ids[0] + R"(/abs/"})", session));
    EXPECT_NE(list.value("success", 0), 0) << list;
    EXPECT_FALSE(list.contains("result")) << list;
    // Deleting the SMB drive removes its record and tells the cloud.
    fc::json del = JsonBody(HttpDo(addr, "POST", "/api/device/delete/", fc::json{{"id", numbers[0]}}.dump(), session));
    EXPECT_EQ(del.value("success", 0), 0) << del << ReadText(log);
    auto removed = fcl.WaitRecord("api", [](const fc::json& r) { return r.value("path", "") == "/api/device/virtual/remove/"; });
    ASSERT_TRUE(removed) << ReadText(log);
    fc::json removed_body = (*removed).value("body", fc::json());
    if (removed_body.is_string()) removed_body = fc::json::parse(removed_body.get<std::string>(), nullptr, false);
    // The cloud is told the drive's own number there (31), not the local record's.
    EXPECT_EQ(removed_body.is_object() ? removed_body.value("id", int64_t{0}) : 0, 31) << *removed;
    fc::json gone = JsonBody(HttpDo(addr, "GET", "/api/device/virtual/config/?deviceId=" + ids[0], "", session));
    EXPECT_NE(gone.value("success", 0), 0) << gone;
    stop(run);
  }
  {
    auto db = auto_close_db::OpenDb(store);
    ASSERT_TRUE(db) << db.error().Text();
    auto kv = auto_close_db::NewKVDB(db->get());
    ASSERT_TRUE(kv);
    std::vector<int64_t> left;
    ASSERT_TRUE((*kv)->Fetch(app::VirtualDevicesPrefix("u-1"), [&](int64_t id, std::string_view, std::string_view) {
      left.push_back(id);
      return base::Status{};
    }));
    EXPECT_EQ(left, std::vector<int64_t>{numbers[1]});
    ASSERT_TRUE((*db)->Close());
  }
  EXPECT_NE(all_logs.find("DEBUG"), std::string::npos) << "every facility's debug lines were on";
  for (const char* secret : secrets) EXPECT_EQ(all_logs.find(secret), std::string::npos) << secret;
  for (const auto& d : drives) EXPECT_EQ(all_logs.find(d.address), std::string::npos) << d.address;
  EXPECT_EQ(all_logs.find("sid-stored-1"), std::string::npos);
}


// An SFTP and an SMB drive added through the program's local API against
// servers the test starts: each add really logs in; the SFTP add without a
// host key pins the key it met and names it, one with another key is
// refused; both drives list their files through the file routes.
TEST(Program, SftpAndSmbDrivesAreVerifiedAndBrowsed) {
  std::string why;
  auto sshd = sftp::testing::TestSshd::Start(&why);
  if (!sshd) GTEST_SKIP() << "sshd not available: " << why;
  auto smbd = smbfs::testing::TestSmbd::Start(&why);
  if (!smbd) GTEST_SKIP() << "smbd not available: " << why;
  sshd->Put("hello.txt", "from sftp");
  smbd->Put("docs", "report.txt", "from smb");
  auto cloud = fc::FakeCloud::Start(
      {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
                            {"transKey", "tk-0123456789abcdef-0123456789abcdef"}, {"sessions", {"sid-stored-1"}}}}},
                {"devices", {{{"deviceId", "QTESTCLIENT"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  Proc run = Proc::Start(home.dir, {}, home.Env(ident));
  ASSERT_GT(run.pid, 0);
  const std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
  ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);
  const std::string session = "SESSIONID: sid-stored-1\r\n";
  const std::string sftp_port = sshd->addr.substr(sshd->addr.rfind(':') + 1);

  fc::json wrong = JsonBody(HttpDo(addr, "POST", "/api/device/virtual/add/sftp/",
                                   fc::json{{"deviceName", "box"}, {"ip", "127.0.0.1"}, {"port", sftp_port},
                                            {"home", sshd->home}, {"username", sshd->user},
                                            {"password", sshd->password},
                                            {"hostKey", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}
                                       .dump(),
                                   session));
  EXPECT_NE(wrong.value("success", 0), 0) << wrong;
  EXPECT_NE(wrong.dump().find("host key mismatch"), std::string::npos) << wrong;

  fc::json sftp_add = JsonBody(HttpDo(addr, "POST", "/api/device/virtual/add/sftp/",
                                      fc::json{{"deviceName", "box"}, {"ip", "127.0.0.1"}, {"port", sftp_port},
                                               {"home", sshd->home}, {"username", sshd->user},
                                               {"password", sshd->password}}
                                          .dump(),
                                      session));
  ASSERT_TRUE(sftp_add.contains("result")) << sftp_add << ReadText(log);
  EXPECT_EQ(sftp_add["result"].value("hostKey", ""), sshd->fingerprint) << sftp_add;
  fc::json smb_add = JsonBody(HttpDo(addr, "POST", "/api/device/virtual/add/samba/",
                                     fc::json{{"deviceName", "nas"}, {"ip", "127.0.0.1"},
                                              {"port", std::to_string(smbd->port)}, {"home", "docs"},
                                              {"username", smbd->user}, {"password", smbd->password}}
                                         .dump(),
                                     session));
  ASSERT_TRUE(smb_add.contains("result")) << smb_add << ReadText(log);

  struct Drive {
    std::string id, file;
  } drives[] = {{sftp_add["result"].value("deviceId", ""), "hello.txt"},
                {smb_add["result"].value("deviceId", ""), "report.txt"}};
  for (const auto& d : drives) {
    fc::json list = JsonBody(HttpDo(addr, "POST", "/api/file/basic/list/?deviceId=" + d.id,
                                    R"({"path":"/)" + d.id + R"(/abs/"})", session));
    ASSERT_TRUE(list.contains("result")) << d.id << ": " << list << ReadText(log);
    EXPECT_NE(list["result"].dump().find(d.file), std::string::npos) << list;
  }

  // A file uploaded through the file API reaches each server whole, a
  // ranged read through the byte route gives its bytes, and a removal
  // through the file API takes it off the server.
  std::string payload(3 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 13 + i / 5003) & 0xff);
  const int64_t from = 1048570, to = 2200000;
  httpclient::Client http{{.timeout = std::chrono::seconds(60), .connect_timeout = std::chrono::seconds(5)}};
  // Where each server keeps the uploaded file.
  const std::string stored[] = {sshd->Path("up.bin"), smbd->Path("docs", "up.bin")};
  for (size_t i = 0; i < std::size(drives); ++i) {
    const std::string& id = drives[i].id;
    const std::string b = "prog-boundary-7d1e93";
    std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"destination\"\r\n\r\n/" + id +
                       "/abs\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"up.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       payload + "\r\n--" + b + "--\r\n";
    httpclient::Request up{"POST", "http://" + addr + "/api/file/basic/upload/?deviceId=" + id, {}, form};
    up.headers.Set("SESSIONID", "sid-stored-1");
    up.headers.Set("Content-Type", "multipart/form-data; boundary=" + b);
    auto uploaded = http.Do(up);
    ASSERT_TRUE(uploaded) << id << ": " << uploaded.error().Text();
    EXPECT_EQ(uploaded->status, 200) << id << ": " << uploaded->body << ReadText(log);
    fc::json up_body = fc::json::parse(uploaded->body, nullptr, false);
    EXPECT_EQ(up_body, fc::json::object()) << id << ": " << uploaded->body << ReadText(log);
    EXPECT_TRUE(ReadText(stored[i]) == payload) << id << ": the server holds " << ReadText(stored[i]).size() << " bytes";

    httpclient::Request get{"GET", "http://" + addr + "/fileserve/" + id + "/abs/up.bin?deviceId=" + id};
    get.headers.Set("SESSIONID", "sid-stored-1");
    get.headers.Set("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
    auto ranged = http.Do(get, size_t{16} << 20);
    ASSERT_TRUE(ranged) << id << ": " << ranged.error().Text();
    EXPECT_EQ(ranged->status, 206) << id << ": " << ranged->body.substr(0, 200) << ReadText(log);
    EXPECT_EQ(ranged->headers.Get("Content-Range"),
              "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(payload.size()))
        << id;
    EXPECT_TRUE(ranged->body == payload.substr(from, to - from + 1)) << id << ": " << ranged->body.size() << " bytes";

    fc::json removed = JsonBody(HttpDo(addr, "POST", "/api/file/basic/remove/?deviceId=" + id,
                                       fc::json{{"paths", {"/" + id + "/abs/up.bin"}}}.dump(), session));
    EXPECT_EQ(removed, fc::json::object()) << id << ": " << removed << ReadText(log);
    EXPECT_FALSE(fs::exists(stored[i])) << id << ": still on the server";
    fc::json after = JsonBody(HttpDo(addr, "POST", "/api/file/basic/list/?deviceId=" + id,
                                     R"({"path":"/)" + id + R"(/abs/"})", session));
    ASSERT_TRUE(after.contains("result")) << id << ": " << after;
    EXPECT_EQ(after["result"].dump().find("up.bin"), std::string::npos) << after;
    EXPECT_NE(after["result"].dump().find(drives[i].file), std::string::npos) << after;
  }
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
  std::string logs = ReadText(log) + ReadText(run.out_file) + ReadText(run.err_file);
  EXPECT_EQ(logs.find(sshd->password), std::string::npos);
  EXPECT_EQ(logs.find(smbd->password), std::string::npos);
}

// The program's local port hands a web proxy name to the proxy before any
// route: an unknown name is refused with the proxy's 407, a known route's
// path under such a name never reaches the route, and the page's own host
// still does.
TEST(Program, WebProxyNamesBeforeRoutes) {
  auto cloud = StartCloudWithStoredSession();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  Proc run = Proc::Start(home.dir, {}, home.Env(ident));
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
  ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);
  const std::string port = addr.substr(addr.rfind(':') + 1);
  auto ask = [&](const std::string& host, const std::string& path) {
    auto c = base::Dial("tcp", addr, std::chrono::seconds(5));
    if (!c) return std::string();
    (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nConnection: close\r\nSESSIONID: sid-stored-1\r\n"
                      "Proxy-Authorization: Basic eDpzaWQtc3RvcmVkLTE=\r\n\r\n";
    if (!(*c)->Write(req)) return std::string();
    std::string got;
    char buf[4096];
    while (true) {
      auto n = (*c)->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  const std::string name = "p0-0-" + std::to_string(port.size()) + "-000001" + port + ".quillora.localhost:" + port;
  std::string refused = ask(name, "/api/device/owner-roots-check/");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 407")) << refused;
  EXPECT_NE(refused.find("Proxy-Error: -1"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("\"result\""), std::string::npos) << refused;
  std::string served = ask(addr, "/api/device/owner-roots-check/");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  EXPECT_NE(served.find("\"result\""), std::string::npos) << served;
  EXPECT_EQ(ReadText(log).find("sid-stored-1"), std::string::npos);
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}

// One HTTP request over a stream another device opened to this one; the
// whole answer, headers included.
std::string PeerHttp(const base::ConnPtr& c, const std::string& method, const std::string& path,
                     const std::string& body, const std::string& headers) {
  (void)c->SetDeadline(base::RealClock().Now() + 20s);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n" + headers +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  if (!c->Write(req)) return "";
  std::string got;
  char buf[4096];
  while (true) {
    auto n = c->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (void)c->Close();
  return got;
}

// Another device of the account (in this process), linked to the program
// over a peer link, reaches only what a peer may on the client role: it
// cannot bind this computer as a storage (not even with the user's
// session), cannot log the program out with its device token, and its
// transfer requests (hashes, signatures, pushes) reach "dl" alone.
TEST(Program, AnotherDeviceOfTheAccountOverAPeerLink) {
  auto cloud = fc::FakeCloud::Start(
      {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
                            {"sessions", {"sid-stored-1"}}}}},
                {"devices", {{{"deviceId", "QTESTCLIENT"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}},
                             {{"deviceId", "QTESTPC2"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  Home home;
  std::string ident = home.Identity(fcl);
  fs::create_directories(home.data);
  ASSERT_TRUE(WriteConfig(home.data + "/config.yaml", Config{.serverAddr = fcl.Addrs().ApiUrl(),
                                                             .localAddr = "127.0.0.1:0",
                                                             .deviceId = "QTESTCLIENT",
                                                             .sessionId = "sid-stored-1"}));
  Proc run = Proc::Start(home.dir, {}, home.Env(ident));
  ASSERT_GT(run.pid, 0);
  std::string log = home.data + "/Quillora.log";
  std::string addr = WaitFor(log, "listening on ");
  ASSERT_FALSE(addr.empty()) << ReadText(log) << ReadText(run.err_file);
  ASSERT_FALSE(WaitFor(log, "signed in with the stored session: user u-1").empty()) << ReadText(log);
  ASSERT_TRUE(fcl.WaitRecord(
      "regist", [](const fc::json& r) { return r.value("deviceId", "") == "QTESTCLIENT" && r.value("success", -1) == 0; },
      20s));

  // The other device, signed in as the same user.
  ASSERT_TRUE(sdkbase::sanssl::SetIdentityDir(ident));
  auto other = tests::appnode::Node::Start({.device_id = "QTESTPC2", .server = fcl.Addrs().ApiUrl()});
  ASSERT_TRUE(other) << other.error().Text();
  app::AppBase& peer = *(*other)->app;
  auto login = peer.GetUserService()->SessionLogin("u-1", "sid-stored-1", true);
  ASSERT_TRUE(login) << login.error().Text();
  auto open = [&](uint32_t paths) -> base::ConnPtr {
    auto s = peer.GetTransport()->OpenStream(base::Background(), "u-1", "QTESTCLIENT",
                                             app::api::DeviceType::DeviceTypeUser, paths);
    EXPECT_TRUE(s) << s.error().Text() << "\n" << ReadText(log);
    return s ? *s : nullptr;
  };

  // Binding: refused over the link, with the user's session as with a
  // device token; the cloud is never asked.
  const std::string store = home.dir + "/store";
  fs::create_directories(store);
  auto token = peer.GetUserService()->GetDeviceToken("sid-stored-1", "QTESTCLIENT");
  ASSERT_TRUE(token) << token.error().Text();
  for (const std::string& headers : {std::string("SESSIONID: sid-stored-1\r\n"), "DEVICETOKEN: " + *token + "\r\n"}) {
    base::ConnPtr c = open(app::api::kAllPaths);
    ASSERT_TRUE(c);
    std::string got = PeerHttp(c, "POST", kBindRoute,
                               R"({"userToken":"u-1","deviceId":"QTESTSTORE","rootDir":")" + store + "\"}", headers);
    EXPECT_NE(got.find("\"success\":-1004"), std::string::npos) << headers << got;
  }
  auto binds = fcl.Records("bind");
  ASSERT_TRUE(binds);
  EXPECT_TRUE(binds->empty()) << binds->dump();
  EXPECT_TRUE(ReadConfig(home.data + "/config.yaml")->storageConfig.empty());

  // Logout with the device token: refused, the program stays signed in.
  {
    base::ConnPtr c = open(app::api::kAllPaths);
    ASSERT_TRUE(c);
    std::string got = PeerHttp(c, "POST", "/api/user/logout/", "{}", "DEVICETOKEN: " + *token + "\r\n");
    EXPECT_EQ(got.find("\"success\":0"), std::string::npos) << got;
  }
  EXPECT_FALSE(ListedDevice(addr, "sid-stored-1", "QTESTCLIENT").is_null()) << "the program's session ended";
  EXPECT_EQ(ReadText(log).find("userlogout"), std::string::npos);

  // Transfers: only "dl" is reached (the download folder, by default in
  // the cache root's "download").
  const std::string dl = home.data + "/cache/tmp/download";
  fs::create_directories(dl);
  std::ofstream(dl + "/in.txt") << "inside";
  std::ofstream(home.dir + "/outside.txt") << "outside";
  struct Case {
    std::string command, dest;
    bool allowed;
  } cases[] = {
      {std::string(easyrsync::kCmdFastHash), home.dir + "/outside.txt", false},
      {std::string(easyrsync::kCmdCdcSigs), home.data + "/config.yaml", false},
      {std::string(easyrsync::kCmdRsync), home.dir + "/pushed.txt", false},
      {std::string(easyrsync::kCmdFastHash), dl + "/in.txt", true},
  };
  for (const auto& k : cases) {
    base::ConnPtr c = open(easyrsync::kRsyncAccess);
    ASSERT_TRUE(c);
    (void)c->SetDeadline(base::RealClock().Now() + 20s);
    auto m = sdkbase::message::PrepareMessage(std::string(easyrsync::kRsyncVersion),
                                              std::string(easyrsync::kRsyncRequestPath), "POST", "u-1");
    ASSERT_TRUE(conn::PackConnMessage(*c, m));
    easyrsync::rsyncReq req;
    req.Version = std::string(easyrsync::kRsyncVersion);
    req.Command = k.command;
    req.Dest = k.dest;
    req.IsFile = true;
    req.SourceFileSize = 6;
    std::string buf(64 * 1024, '\0');
    ASSERT_TRUE(easyrsync::writeMsg(*c, req, buf));
    easyrsync::rsyncResp resp;
    auto r = easyrsync::readMsgTimeout(*c, resp, buf, 10);
    ASSERT_TRUE(r) << k.command << " " << k.dest << ": " << r.error().Text();
    if (k.allowed) {
      EXPECT_NE(resp.Err, "dest not allowed") << k.command << " " << k.dest;
    } else {
      EXPECT_EQ(resp.Err, "dest not allowed") << k.command << " " << k.dest;
    }
    (void)c->Close();
  }
  EXPECT_FALSE(fs::exists(home.dir + "/pushed.txt"));

  other->reset();
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0) << ReadText(run.err_file);
}

}  // namespace
}  // namespace quillora::cmd::morvidmac
