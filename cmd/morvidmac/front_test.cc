// The front handler's order (web folder, bundle, the cloud's static files)
// served on loopback, the fallback against the fake cloud, and the stand-in
// page as the build zips it.
#include "cmd/morvidmac/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/tunnelcalls.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/server.h"
#include "tests/fakecloud/client.h"

namespace quillora::cmd::morvidmac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace fc = tests::fakecloud;

// A handler on a loopback port.
struct Served {
  std::unique_ptr<httpserver::Server> server;
  std::string url;
  explicit Served(httpserver::HandlerFunc h) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    url = "http://" + (*l)->ListenAddr().String();
    server = std::make_unique<httpserver::Server>(std::move(h));
    server->Start(std::move(*l));
  }
  ~Served() { (void)server->Close(); }
};

struct Answer {
  int status = 0;
  std::string body, type;
};

Answer Fetch(const std::string& url, const std::string& method = "GET") {
  httpclient::Client c(httpclient::Options{.timeout = 10s});
  auto r = c.Do(httpclient::Request{method, url, {}, {}});
  if (!r) return {-1, r.error().Text(), ""};
  return {r->status, r->body, r->headers.Get("Content-Type")};
}

std::string TempDir() {
  std::string t = fs::temp_directory_path() / "quillora-front-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// The built stand-in bundle beside the program.
std::string BuiltBundle() { return (fs::path(QUILLORA_BINARY).parent_path() / "web.zip").string(); }

// Neither a web folder nor a bundle: GET and HEAD go to the cloud's static
// files under the prefix and the web files' version, with the whole path
// and query; the cloud's status, type and body come back as they are.
TEST(Front, FallsBackToTheCloudsStaticFiles) {
  auto cloud = fc::FakeCloud::Start({});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  auto& fcl = **cloud;
  const std::string base = std::string(kWebStaticPrefix) + std::string(app::kWebStaticVersion);
  ASSERT_TRUE(fcl.Script("api", base + "/index.html",
                         {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>cloud</p>"}}));
  ASSERT_TRUE(fcl.Script("api", base + "/gone.js", {{"status", 404}, {"body", "no such file"}}));
  auto tunnel = std::make_shared<app::AppTunnelClient>(app::TunnelClientOptions{.base = fcl.Addrs().ApiUrl()});

  std::string dir = TempDir();
  Front f = NewFront("", dir + "/web.zip", [tunnel] { return tunnel; });
  EXPECT_NE(f.source.find("cloud's static files"), std::string::npos) << f.source;
  Served s(f.handler);

  Answer a = Fetch(s.url + "/index.html?v=3");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "<p>cloud</p>");
  EXPECT_EQ(a.type, "text/html");
  auto rec = fcl.WaitRecord("api", [&](const fc::json& r) { return r.value("path", "") == base + "/index.html"; }, 10s);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec).value("query", ""), "v=3");
  EXPECT_EQ((*rec).value("method", ""), "GET");

  Answer gone = Fetch(s.url + "/gone.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "no such file");
  EXPECT_EQ(Fetch(s.url + "/index.html", "HEAD").status, 200);
  // Only pages are fetched: another method is not sent on.
  EXPECT_EQ(Fetch(s.url + "/index.html", "POST").status, 404);
  fs::remove_all(dir);
}

// Without a tunnel API (the cloud not reached yet) the answer says so; a
// cloud that cannot be asked is a bad gateway with the reason.
TEST(Front, FallbackWithoutACloud) {
  std::string dir = TempDir();
  Front none = NewFront("", dir + "/web.zip", [] { return app::api::TunnelApiPtr(); });
  Served s1(none.handler);
  Answer a = Fetch(s1.url + "/");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "tunnel api not found\n");

  // A port held bound but not listening: a connection there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto tunnel = std::make_shared<app::AppTunnelClient>(app::TunnelClientOptions{.base = dead});
  Front down = NewFront("", dir + "/web.zip", [tunnel] { return tunnel; });
  Served s2(down.handler);
  Answer b = Fetch(s2.url + "/");
  EXPECT_EQ(b.status, 502);
  EXPECT_EQ(b.body.rfind("web files: ", 0), 0u) << b.body;
  ::close(fd);
  fs::remove_all(dir);
}

// The order: a web folder when one is set (even beside a bundle), else a
// bundle that holds index.html, else the cloud; a bundle without
// index.html does not count.
TEST(Front, Order) {
  std::string dir = TempDir();
  fs::create_directories(dir + "/web");
  std::ofstream(dir + "/web/index.html") << "<p>folder</p>";
  std::ofstream(dir + "/make.py") << "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                     "z.writestr(sys.argv[2], '<p>zip</p>')\nz.close()\n";
  ASSERT_EQ(std::system(("python3 " + dir + "/make.py " + dir + "/web.zip index.html").c_str()), 0);
  ASSERT_EQ(std::system(("python3 " + dir + "/make.py " + dir + "/bad.zip other.html").c_str()), 0);
  auto cloud = std::make_shared<app::AppTunnelClient>(app::TunnelClientOptions{.base = "http://127.0.0.1:1"});
  TunnelSource none = [] { return app::api::TunnelApiPtr(); };

  struct Case {
    std::string web_dir, bundle, source, body;
    int status;
  } cases[] = {
      {dir + "/web", dir + "/web.zip", "web folder: " + dir + "/web", "<p>folder</p>", 200},
      {"", dir + "/web.zip", "web bundle: " + dir + "/web.zip", "<p>zip</p>", 200},
      {"", dir + "/bad.zip", "no web bundle", "tunnel api not found\n", 500},
      {"", dir + "/missing.zip", "no web bundle", "tunnel api not found\n", 500},
  };
  for (const auto& c : cases) {
    Front f = NewFront(c.web_dir, c.bundle, none);
    EXPECT_EQ(f.source.rfind(c.source, 0), 0u) << f.source;
    Served s(f.handler);
    Answer a = Fetch(s.url + "/");
    EXPECT_EQ(a.status, c.status) << c.bundle;
    EXPECT_EQ(a.body, c.body) << c.bundle;
  }
  fs::remove_all(dir);
}

// A named pipe in the web folder nobody writes to: 404 at once, the
// request is not held in the open.
TEST(WebDir, NamedPipeIsNotFoundWithoutWaiting) {
  std::string dir = TempDir();
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  {
    Served s(WebDirHandler(dir));
    Answer a = Fetch(s.url + "/pipe");  // bounded by the client's timeout
    // Lets go of a handler still waiting for a writer before the server closes.
    int fd = ::open((dir + "/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(a.status, 404) << a.body;
  }
  fs::remove_all(dir);
}

// Keeps the reply and appends to a file at the first body write, as a
// writer of that file would while the reply goes out.
class GrowingWriter final : public httpserver::ResponseWriter {
 public:
  explicit GrowingWriter(std::string path) : path_(std::move(path)) {}
  base::Headers& Header() override { return rec.Header(); }
  void WriteHeader(int status) override { rec.WriteHeader(status); }
  base::Result<size_t> Write(std::string_view body) override {
    if (rec.Written() == 0) std::ofstream(path_, std::ios::app) << std::string(200 * 1024, 'z');
    return rec.Write(body);
  }
  base::Status Flush() override { return rec.Flush(); }
  base::Result<base::ConnPtr> Hijack() override { return rec.Hijack(); }
  int Status() const override { return rec.Status(); }
  uint64_t Written() const override { return rec.Written(); }
  httpserver::ResponseRecorder rec;

 private:
  std::string path_;
};

// The body is exactly the announced length even when the file grows while
// it is sent (more would be read as the start of the next reply).
TEST(WebDir, SendsExactlyTheAnnouncedLength) {
  std::string dir = TempDir();
  const std::string text(1000, 'a');
  std::ofstream(dir + "/grow.txt") << text;
  GrowingWriter w(dir + "/grow.txt");
  httpserver::Request r;
  r.method = "GET";
  r.path = "/grow.txt";
  WebDirHandler(dir)(w, r);
  EXPECT_EQ(w.rec.Status(), 200);
  EXPECT_EQ(w.rec.Header().Get("Content-Length"), "1000");
  EXPECT_EQ(w.rec.Body().size(), 1000u);
  EXPECT_TRUE(w.rec.Body() == text) << "the body is not the file as it was";
  fs::remove_all(dir);
}

// The stand-in page as built into web.zip: sign in, the devices, binding
// as storage through the local binding route, sign out.
TEST(StandInPage, BuiltBundleHoldsTheBindForm) {
  auto z = zipfs::ToFS(BuiltBundle());
  ASSERT_TRUE(z) << z.error().Text();
  Served s(ZipHandler(*z));
  Answer a = Fetch(s.url + "/");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.type, "text/html; charset=utf-8");
  for (const char* want : {"id=\"login\"", "id=\"devices\"", "id=\"logout\"", "id=\"bind\"", "id=\"rootDir\"",
                           "id=\"deviceName\"", "\"/api/pre/bindDevice/\"", "userToken", "rootDir", "deviceName"}) {
    EXPECT_NE(a.body.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace quillora::cmd::morvidmac
