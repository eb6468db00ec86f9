// WebDAV through the program itself (Quillora) on the fake cloud: the
// program binds its storage, the user sets the WebDAV password on the
// client's port, and WebDAV clients a user would pick (litmus, cadaver)
// talk to the client's port with Basic authentication. "/webdav/<storage
// id>/<root>/" is forwarded over the peer link to the storage's own
// explorer view; "/storages/<name>/<root>/" is the remote view of the
// user's storages. A wrong password gets 401 and the client's own id 404.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/base/conn.h"
#include "lib/httpclient/client.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/process.h"

#if defined(QUILLORA_BINARY)

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace webdav_mount {

namespace fs = std::filesystem;
namespace fc = tests::fakecloud;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kClient = "QTESTCLIENT";
const std::string kStorage = "QTESTSTORE";
const std::string kSession = "sid-webdav-1";
// The WebDAV user is "u" and the user's nickname.
const std::string kDavUser = "ualice";
const std::string kDavPassword = "dav-Pw:7&x";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FreeLoopbackAddr() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return "";
  std::string a = (*l)->ListenAddr().String();
  (void)(*l)->Close();
  return a;
}

// The program with a home of its own under a temporary folder; its
// storage instance listens on a loopback port of the test's choosing.
struct Program {
  std::string home, data, log, identity, addr, storage_addr;
  std::unique_ptr<netlab::Program> run;

  explicit Program(const fc::FakeCloud& cloud) {
    char t[] = "/tmp/webdavmount-XXXXXX";
    home = ::mkdtemp(t) ? t : "";
    data = home + "/.local/share/Quillora";
    log = data + "/Quillora.log";
    identity = home + "/identity";
    fs::create_directories(data);
    fs::create_directories(identity);
    fs::create_directories(home + "/bin");
    std::ofstream(identity + "/server.crt") << cloud.Id().client_cert;
    std::ofstream(identity + "/base.key.pem") << cloud.Id().client_key;
    std::ofstream(identity + "/cacert.pem") << cloud.Id().ca_pem;
    // The window stand-in opens nothing.
    std::ofstream(home + "/bin/xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(home + "/bin/xdg-open", fs::perms::owner_all);
    std::ofstream(data + "/config.yaml") << "serverAddr: \"" << cloud.Addrs().ApiUrl() << "\"\n"
                                         << "localAddr: \"127.0.0.1:0\"\n"
                                         << "deviceId: \"" << kClient << "\"\n"
                                         << "sessionId: \"" << kSession << "\"\n";
  }
  ~Program() {
    run.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  // The rest of the first log line that holds text ("(found)" when nothing
  // follows); empty when it did not come within limit.
  std::string WaitLine(const std::string& text, std::chrono::seconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::string all = ReadText(log);
      if (auto at = all.find(text); at != std::string::npos) {
        auto from = at + text.size();
        if (auto eol = all.find('\n', from); eol != std::string::npos) {
          std::string rest = all.substr(from, eol - from);
          return rest.empty() ? "(found)" : rest;
        }
      }
      if (run && !run->Running()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  // Starts it and waits for its port and the stored session's sign-in.
  bool Start() {
    storage_addr = FreeLoopbackAddr();
    run = std::make_unique<netlab::Program>(
        std::vector<std::string>{"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin",
                                 "QUILLORA_PORT_MAPPING=off", "QUILLORA_ABOOT_WAIT=1",
                                 "QUILLORA_IDENTITY_DIR=" + identity, "QUILLORA_STORAGE_LISTEN=" + storage_addr, "TVTRACE=all",
                                 QUILLORA_BINARY},
        home + "/output.log");
    addr = WaitLine("listening on ");
    return !storage_addr.empty() && !addr.empty() &&
           !WaitLine("signed in with the stored session: user u-1").empty();
  }
  std::string Url(const std::string& path) const { return "http://" + addr + path; }
  std::string Why() const { return "\n--- Quillora.log\n" + ReadText(log) + "\n--- output\n" + (run ? run->Output() : ""); }
};

std::string Basic(const std::string& user, const std::string& password) {
  return "Basic " + base::Base64Std(user + ":" + password);
}

// A command with its own working folder and HOME (litmus writes its logs
// there, cadaver reads its .netrc there); its status and output.
netlab::Outcome InFolder(const std::string& dir, std::vector<std::string> argv, std::chrono::seconds limit = 300s) {
  std::vector<std::string> all{"/usr/bin/env", "-C", dir, "HOME=" + dir};
  all.insert(all.end(), argv.begin(), argv.end());
  return netlab::RunCommand(all, limit);
}

class WebDavThroughTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"litmus", "cadaver"}) {
      if (netlab::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed: run scripts/setup";
    }
    auto cloud = fc::FakeCloud::Start(
        {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"}, {"nickName", "alice"},
                              {"sessions", {kSession}}}}},
                  {"devices", {{{"deviceId", kClient}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
    ASSERT_TRUE(cloud) << cloud.error().Text();
    cloud_ = std::move(*cloud);
    prog_ = std::make_unique<Program>(*cloud_);
    ASSERT_TRUE(prog_->Start()) << prog_->Why();
    store_ = prog_->home + "/store";
    fs::create_directories(store_);
    std::ofstream(store_ + "/hello.txt") << "hello from the storage\n";

    auto bound = Do("POST", "/api/pre/bindDevice/",
                    json{{"userToken", "u-1"}, {"deviceId", kStorage}, {"deviceName", "store"}, {"rootDir", "/all" + store_}}
                        .dump());
    ASSERT_EQ(bound.status, 200) << bound.body << prog_->Why();
    ASSERT_FALSE(prog_->WaitLine("storage instance " + kStorage + " on ", 120s).empty()) << prog_->Why();
    auto set = Do("POST", "/api/setting/webdavPassword/", json{{"password", kDavPassword}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
    auto got = Do("GET", "/api/setting/webdavPassword/", "");
    json j = json::parse(got.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("result")) << got.body;
    EXPECT_EQ(j["result"].value("password", ""), kDavPassword) << got.body;

    // The client's device list shows the storage's roots once the storage
    // reported them to the cloud.
    json entry;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      json list = json::parse(Do("GET", "/api/device/list/", "").body, nullptr, false);
      if (list.is_object() && list.contains("result")) list = list["result"];
      for (const auto& d : list.is_array() ? list : json::array()) {
        if (d.is_object() && d.value("deviceId", "") == kStorage) entry = d;
      }
      if (entry.is_object() && entry.contains("rootPaths") && entry["rootPaths"].contains("private")) break;
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(entry.is_object() && entry.contains("rootPaths") && entry["rootPaths"].contains("private"))
        << entry.dump() << prog_->Why();
    // The views name a root by its display name.
    shown_ = entry["rootPaths"]["private"].value("displayName", "");
    if (shown_.empty()) shown_ = "private";
    // The storage is reached once the client learnt of it from the cloud
    // and linked to it.
    httpclient::Response r;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      r = Dav("PROPFIND", "/webdav/" + kStorage + "/private/", {{"Depth", "1"}});
      if (r.status == 207) break;
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(r.status, 207) << r.body << prog_->Why();
    EXPECT_NE(r.body.find("hello.txt"), std::string::npos) << r.body;
  }
  void TearDown() override {
    prog_.reset();
    cloud_.reset();
  }

  httpclient::Response Do(const std::string& method, const std::string& path, const std::string& body) {
    httpclient::Request req;
    req.method = method;
    req.url = prog_->Url(path);
    req.headers.Set("SESSIONID", kSession);
    if (method != "GET") {
      req.headers.Set("Content-Type", "application/json");
      req.body = body;
    }
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    return r ? *r : httpclient::Response{};
  }
  httpclient::Response Dav(const std::string& method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& password = kDavPassword) {
    httpclient::Request req;
    req.method = method;
    req.url = prog_->Url(path);
    req.headers.Set("Authorization", Basic(kDavUser, password));
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().Text());
    return r ? *r : httpclient::Response{};
  }
  // litmus's suites on the collection at path; its output, with the
  // failures it names, when one failed.
  std::string Litmus(const std::string& path) {
    std::string dir = prog_->home + "/litmus";
    fs::create_directories(dir);
    auto out = InFolder(dir, {"TESTS=basic copymove props locks http", netlab::FindTool("litmus"), prog_->Url(path),
                              kDavUser, kDavPassword});
    if (out.status == 0) return "";
    // The end of its trace: the failed exchange.
    std::string trace = ReadText(dir + "/debug.log");
    if (trace.size() > 6000) trace = trace.substr(trace.size() - 6000);
    return "litmus " + path + " exited " + std::to_string(out.status) + ":\n" + out.output + "\n--- debug.log\n" + trace;
  }
  // cadaver's listing of the collection at path (credentials from .netrc).
  netlab::Outcome CadaverLs(const std::string& path) {
    std::string dir = prog_->home + "/cadaver";
    fs::create_directories(dir);
    std::ofstream(dir + "/.netrc") << "machine 127.0.0.1 login " << kDavUser << " password " << kDavPassword << "\n";
    fs::permissions(dir + "/.netrc", fs::perms::owner_read | fs::perms::owner_write);
    return InFolder(dir, {"/bin/sh", "-c", "printf 'ls\\nquit\\n' | cadaver \"$0\"", prog_->Url(path)}, 60s);
  }

  std::unique_ptr<fc::FakeCloud> cloud_;
  std::unique_ptr<Program> prog_;
  std::string store_;
  std::string shown_;  // the bound root's folder in the views
  httpclient::Client http_{httpclient::Options{.timeout = 60s}};
};

TEST_F(WebDavThroughTheProgram, LitmusOnTheForwardedStorage) {
  EXPECT_EQ(Litmus("/webdav/" + kStorage + "/private/"), "") << prog_->Why();
  // litmus leaves its collection emptied behind; the files it wrote went
  // into the bound folder.
  EXPECT_TRUE(fs::is_directory(store_ + "/litmus")) << "litmus wrote nothing below the bound folder";
}

TEST_F(WebDavThroughTheProgram, LitmusOnTheStoragesView) {
  EXPECT_EQ(Litmus("/storages/store/" + shown_ + "/"), "") << prog_->Why();
  EXPECT_TRUE(fs::is_directory(store_ + "/litmus")) << "litmus wrote nothing below the bound folder";
}

TEST_F(WebDavThroughTheProgram, CadaverListsDevicesAndRootsAndPasswordsAreChecked) {
  auto devices = CadaverLs("/storages/");
  EXPECT_EQ(devices.status, 0) << devices.output;
  EXPECT_NE(devices.output.find("store"), std::string::npos) << devices.output;
  auto roots = CadaverLs("/storages/store/");
  EXPECT_EQ(roots.status, 0) << roots.output;
  EXPECT_NE(roots.output.find(shown_), std::string::npos) << roots.output;
  auto files = CadaverLs("/webdav/" + kStorage + "/private/");
  EXPECT_NE(files.output.find("hello.txt"), std::string::npos) << files.output;

  // A wrong password is challenged on every route; the client's own id
  // has no WebDAV service.
  for (const std::string& path : {"/webdav/" + kStorage + "/private/", std::string("/storages/"),
                                 std::string("/clients/")}) {
    auto wrong = Dav("PROPFIND", path, {{"Depth", "1"}}, "not the password");
    EXPECT_EQ(wrong.status, 401) << path << ": " << wrong.body;
    EXPECT_NE(wrong.headers.Get("WWW-Authenticate").find("Basic"), std::string::npos) << path;
  }
  auto own = Dav("PROPFIND", "/webdav/" + kClient + "/private/", {{"Depth", "1"}});
  EXPECT_EQ(own.status, 404) << own.body;
  EXPECT_NE(own.body.find("user device no support webdav"), std::string::npos) << own.body;
}

}  // namespace webdav_mount
}  // namespace
}  // namespace quillora::tests::appnode

#endif  // QUILLORA_BINARY
