#include "app/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/httpserver/recorder.h"
#include "lib/httpserver/url.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using tests::testdevice::TestDevice;
namespace sfs = std::filesystem;

struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/h90-cgi-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() {
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
  void Script(const std::string& name, const std::string& body) const {
    { std::ofstream(path + "/" + name) << "#!/bin/sh\n" << body; }
    ::chmod((path + "/" + name).c_str(), 0700);
  }
};

struct Reply {
  int status;
  std::string body;
  base::Headers header;
};

struct Fixture {
  std::unique_ptr<TestDevice> dev;
  tests::testdevice::UserServiceDouble users;
  httpserver::Router router;
  std::unique_ptr<Plugins> plugins;
  explicit Fixture(const std::string& dir, base::Duration timeout = 20s) {
    auto d = TestDevice::New({"PC1"});
    EXPECT_TRUE(d);
    dev = std::move(*d);
    users.sessions["s1"] = "utok";
    dev->SetUserService(&users);
    plugins = std::make_unique<Plugins>(dir, timeout);
    plugins->Register(*dev, router);
  }
  ~Fixture() { (void)dev->Close(); }
  Reply Do(const std::string& method, const std::string& target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {{"SESSIONID", "s1"}}) {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    r.raw_path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.path = *httpserver::PathUnescape(r.raw_path);
    r.host = "127.0.0.1:8896";
    r.remote_addr = "127.0.0.1:40000";
    for (auto& [k, v] : headers) r.header.Set(k, v);
    r.content_length = static_cast<int64_t>(body.size());
    r.body = httpserver::BodyFromString(std::move(body));
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    router.ServeHTTP(w, r);
    return {w.Status(), w.Body(), w.Header()};
  }
};

TEST(Plugins, CgiVariablesBodyAndNoProxyVariable) {
  Dir d;
  d.Script("aria2.sh",
           "printf 'Content-Type: text/plain\\r\\nX-Plugin: yes\\r\\n\\r\\n'\n"
           "env | sort\necho \"PWD=$(pwd)\"\necho BODY; cat\n");
  Fixture f(d.path);
  auto r = f.Do("POST", "/api/plugins/aria2/jsonrpc?id=1&x=%20", "{\"method\":\"x\"}",
                {{"SESSIONID", "s1"}, {"Proxy", "http://evil:8080"}, {"X-Foo", "bar"},
                 {"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("X-Plugin"), "yes");
  for (const std::string& want : std::vector<std::string>{"GATEWAY_INTERFACE=CGI/1.1\n", "REQUEST_METHOD=POST\n", "SCRIPT_NAME=/api/plugins/aria2\n",
        "PATH_INFO=/jsonrpc\n", "QUERY_STRING=id=1&x=%20\n", "CONTENT_LENGTH=14\n",
        "CONTENT_TYPE=application/json\n", "HTTP_X_FOO=bar\n", "SERVER_PROTOCOL=HTTP/1.1\n", "SERVER_PORT=8896\n",
        "REMOTE_ADDR=127.0.0.1\n", "REQUEST_URI=/api/plugins/aria2/jsonrpc?id=1&x=%20\n", "PWD=" + d.path + "\n",
        "BODY\n{\"method\":\"x\"}"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << " in\n" << r.body;
  }
  EXPECT_EQ(r.body.find("HTTP_PROXY"), std::string::npos) << r.body;
}

TEST(Plugins, StatusLinesUnknownPluginsAndRefusals) {
  Dir d;
  d.Script("aria2.sh", "printf 'Status: 404 Gone\\nContent-Type: text/plain\\n\\nnope'\n");
  Fixture f(d.path);
  auto r = f.Do("GET", "/api/plugins/aria2/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");
  r = f.Do("GET", "/api/plugins/other/x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "handler not found\n");
  // Without a session nothing runs.
  r = f.Do("GET", "/api/plugins/aria2/x", "", {});
  EXPECT_NE(r.status, 404);
  EXPECT_NE(r.body, "nope");
  // Without a plugin folder there is no aria2.
  Fixture none("");
  r = none.Do("GET", "/api/plugins/aria2/x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "handler not found\n");
  // A program that is a link out of the folder does not run.
  Dir out;
  out.Script("real.sh", "printf 'Content-Type: text/plain\\n\\nran'\n");
  sfs::remove(d.path + "/aria2.sh");
  sfs::create_symlink(out.path + "/real.sh", d.path + "/aria2.sh");
  r = f.Do("GET", "/api/plugins/aria2/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("ran"), std::string::npos);
}

TEST(Plugins, ProgramsEndAtTheTimeLimit) {
  Dir d;
  d.Script("aria2.sh", "sleep 30\n");
  Fixture f(d.path, 300ms);
  auto r = f.Do("GET", "/api/plugins/aria2/x");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "plugin timed out\n");
}

}  // namespace
}  // namespace quillora::app
