// Drives through the local API of the program itself (Quillora), on the
// fake cloud, against servers the test starts on loopback: an SFTP server,
// an SMB share and a WebDAV server. Each add really logs in; the drives are
// browsed, listed in the cloud's drive list without their secrets (edited
// there in place), come back after a restart and
// the stored session's sign-in (their records deciphered with the user's
// transfer key, secrets included, so the files list again), an edit that
// sends no password keeps the stored one, and a deleted drive is gone for
// good. With every facility's debug lines on, no secret and no session id
// reaches the program's log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/virtualroutes.h"
#include "auto_close_db/db.h"
#include "auto_close_db/kvdb.h"
#include "lib/httpclient/client.h"
#include "lib/objstore/testing_dav.h"
#include "sftp/testsshd_test.h"
#include "smbfs/testsmbd_test.h"
#include "tests/fakecloud/client.h"
#include "tests/netlab/process.h"
#include "url_virtual/address.h"

namespace quillora::tests::appnode {
namespace {

namespace fs = std::filesystem;
namespace fc = tests::fakecloud;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDevice = "QTESTDRIVES";
const std::string kSession = "sid-drives-1";
const std::string kTransKey = "tk-drives-0123456789abcdef-0123456789abcdef";
// The WebDAV server's password file holds "user:password" lines.
const std::string kDavPassword = "Dav pw&p=2%+/?#";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the file holds text; the rest of that line (or "(found)").
std::string WaitFor(const std::string& path, const std::string& text, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string all = ReadText(path);
    if (auto at = all.find(text); at != std::string::npos) {
      auto from = at + text.size();
      if (auto eol = all.find('\n', from); eol != std::string::npos) {
        std::string rest = all.substr(from, eol - from);
        return rest.empty() ? "(found)" : rest;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// The program with a home of its own: its configuration names the cloud,
// the device and the stored session; its data and log lie under the home.
struct Program {
  std::string home;
  std::string data;
  std::string log;
  std::string identity;
  std::string server;
  std::unique_ptr<netlab::Program> run;
  std::string all_logs;  // every stopped run's log and output

  Program(const fc::FakeCloud& cloud) {
    char t[] = "/tmp/drives-home-XXXXXX";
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
                                         << "deviceId: \"" << kDevice << "\"\n"
                                         << "sessionId: \"" << kSession << "\"\n";
  }
  ~Program() {
    run.reset();
    if (!home.empty()) fs::remove_all(home);
  }
  // Starts it and waits for its port and the stored session's sign-in;
  // the local address, empty when it did not come up.
  std::string Start() {
    fs::remove(log);  // this run's lines alone
    run = std::make_unique<netlab::Program>(
        std::vector<std::string>{"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin",
                                 "QUILLORA_PORT_MAPPING=off", "QUILLORA_ABOOT_WAIT=1",
                                 "QUILLORA_IDENTITY_DIR=" + identity, "TVTRACE=all", QUILLORA_BINARY},
        home + "/output.log");
    std::string addr = WaitFor(log, "listening on ");
    if (addr.empty() || WaitFor(log, "signed in with the stored session: user u-1").empty()) return "";
    server = addr;
    return addr;
  }
  int Stop() {
    int st = run->Stop(20s);
    all_logs += ReadText(log) + run->Output();
    run.reset();
    return st;
  }
  std::string Why() const { return ReadText(log) + (run ? run->Output() : ""); }
};

class DrivesThroughTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the SFTP and SMB servers of this test need root";
    if (!objstore::testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
    std::string why;
    sshd_ = sftp::testing::TestSshd::Start(&why);
    if (!sshd_) GTEST_SKIP() << "sshd not available: " << why;
    smbd_ = smbfs::testing::TestSmbd::Start(&why);
    if (!smbd_) GTEST_SKIP() << "smbd not available: " << why;
    dav_ = std::make_unique<objstore::testing::DavServer>("carol", kDavPassword);
    sshd_->Put("hello.txt", "from sftp");
    smbd_->Put("docs", "report.txt", "from smb");
    std::ofstream(dav_->Root() + "/basic/notes.txt") << "from dav";

    auto cloud = fc::FakeCloud::Start(
        {.seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
                              {"transKey", kTransKey}, {"sessions", {kSession}}}}},
                  {"devices", {{{"deviceId", kDevice}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}}});
    ASSERT_TRUE(cloud) << cloud.error().Text();
    cloud_ = std::move(*cloud);
    prog_ = std::make_unique<Program>(*cloud_);
  }
  void TearDown() override {
    prog_.reset();
    cloud_.reset();
    dav_.reset();
    smbd_.reset();
    sshd_.reset();
  }

  json Do(const std::string& method, const std::string& path, const std::string& body, bool with_session = true) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://" + prog_->server + path;
    if (with_session) req.headers.Set("SESSIONID", kSession);
    if (method != "GET") req.body = body;
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    if (!r) return nullptr;
    json j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json(r->body) : j;
  }
  json List(const std::string& id) {
    return Do("POST", "/api/file/basic/list/?deviceId=" + id, json{{"path", "/" + id + "/abs/"}}.dump());
  }

  std::unique_ptr<sftp::testing::TestSshd> sshd_;
  std::unique_ptr<smbfs::testing::TestSmbd> smbd_;
  std::unique_ptr<objstore::testing::DavServer> dav_;
  std::unique_ptr<fc::FakeCloud> cloud_;
  std::unique_ptr<Program> prog_;
  httpclient::Client http_{httpclient::Options{.timeout = 60s}};
};

TEST_F(DrivesThroughTheProgram, AddedBrowsedRestoredEditedDeleted) {
  ASSERT_FALSE(prog_->Start().empty()) << prog_->Why();
  const std::string sftp_port = sshd_->addr.substr(sshd_->addr.rfind(':') + 1);
  struct Drive {
    std::string kind, route, file, secret;
    json body;
    std::string id;
    int64_t number = 0;
    int64_t remote = 0;  // the cloud entry's number
  } drives[] = {
      {"SFTP", "sftp", "hello.txt", sshd_->password,
       {{"deviceName", "box"}, {"ip", "127.0.0.1"}, {"port", sftp_port}, {"home", sshd_->home},
        {"username", sshd_->user}, {"password", sshd_->password}}},
      {"SMB", "samba", "report.txt", smbd_->password,
       {{"deviceName", "nas"}, {"ip", "127.0.0.1"}, {"port", std::to_string(smbd_->port)}, {"home", "docs"},
        {"username", smbd_->user}, {"password", smbd_->password}}},
      {"WEBDAV", "webdav", "notes.txt", kDavPassword,
       {{"deviceName", "dav"}, {"url", dav_->Url("basic")}, {"username", "carol"}, {"password", kDavPassword}}},
  };

  // A wrong password is refused and stores nothing.
  json wrong = drives[2].body;
  wrong["password"] = "not the password";
  json refused = Do("POST", "/api/device/virtual/add/webdav/", wrong.dump());
  EXPECT_NE(refused.value("success", 0), 0) << refused;
  EXPECT_FALSE(refused.contains("result")) << refused;

  for (auto& d : drives) {
    json j = Do("POST", "/api/device/virtual/add/" + d.route + "/", d.body.dump());
    ASSERT_TRUE(j.contains("result")) << d.kind << ": " << j << prog_->Why();
    d.id = j["result"].value("deviceId", "");
    d.number = j["result"].value("id", int64_t{0});
    EXPECT_TRUE(d.id.starts_with("VIRTUAL_" + d.kind + "_" + kDevice + "_")) << j;
    EXPECT_EQ(d.id, "VIRTUAL_" + d.kind + "_" + kDevice + "_" + std::to_string(d.number)) << j;
    d.remote = j["result"].value("remoteId", int64_t{0});
    EXPECT_GT(d.remote, 0) << j;
    json list = List(d.id);
    ASSERT_TRUE(list.contains("result")) << d.kind << ": " << list << prog_->Why();
    EXPECT_NE(list["result"].dump().find(d.file), std::string::npos) << list;
  }
  // The cloud's entries name each drive without its secret.
  auto recs = cloud_->Records("api");
  ASSERT_TRUE(recs) << recs.error().Text();
  int updates = 0;
  for (const auto& r : *recs) {
    if (r.value("path", "") != "/api/device/virtual/update/") continue;
    ++updates;
    for (const auto& d : drives) EXPECT_EQ(r.dump().find(d.secret), std::string::npos) << r.dump();
  }
  EXPECT_EQ(updates, 3);
  EXPECT_NE(drives[0].remote, drives[1].remote);
  EXPECT_NE(drives[1].remote, drives[2].remote);
  // The user's drive list, which the cloud keeps, names the three drives
  // under their cloud numbers, without a secret.
  auto cloud_list = [&] {
    std::map<int64_t, json> by_id;
    json l = Do("GET", "/api/device/virtual/list/", "");
    EXPECT_TRUE(l.contains("result") && l["result"].is_array()) << l << prog_->Why();
    if (!l.contains("result") || !l["result"].is_array()) return by_id;
    for (const auto& d : drives) EXPECT_EQ(l.dump().find(d.secret), std::string::npos) << l;
    for (const auto& e : l["result"]) by_id[e.value("id", int64_t{0})] = e;
    return by_id;
  };
  {
    auto listed = cloud_list();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& d : drives) {
      ASSERT_TRUE(listed.count(d.remote)) << d.kind;
      EXPECT_EQ(listed[d.remote].value("protocol", ""), d.kind) << listed[d.remote];
      EXPECT_EQ(listed[d.remote].value("deviceName", ""), d.body.value("deviceName", "")) << listed[d.remote];
    }
  }
  EXPECT_EQ(prog_->Stop(), 0) << prog_->Why();

  // After a restart the stored session signs in and the drives are back:
  // their records held the secrets, so they log in and list again.
  ASSERT_FALSE(prog_->Start().empty()) << prog_->Why();
  for (const auto& d : drives) {
    json list = List(d.id);
    ASSERT_TRUE(list.contains("result")) << d.kind << " after the restart: " << list << prog_->Why();
    EXPECT_NE(list["result"].dump().find(d.file), std::string::npos) << list;
    json cfg = Do("GET", "/api/device/virtual/config/?deviceId=" + d.id, "");
    ASSERT_TRUE(cfg.contains("result")) << cfg;
    EXPECT_EQ(cfg["result"].value("protocol", ""), d.kind) << cfg;
    EXPECT_EQ(cfg["result"].value("remoteId", int64_t{0}), d.remote) << cfg;
    EXPECT_EQ(cfg.dump().find(d.secret), std::string::npos) << cfg;
  }

  // An edit with a new name and no password keeps the stored secret: the
  // drive, made afresh from the new record, still logs in.
  json edit = drives[0].body;
  edit.erase("password");
  edit["deviceName"] = "box2";
  edit["deviceId"] = drives[0].id;
  edit["remoteId"] = drives[0].remote;
  json edited = Do("POST", "/api/device/virtual/add/sftp/", edit.dump());
  ASSERT_TRUE(edited.contains("result")) << edited << prog_->Why();
  EXPECT_EQ(edited["result"].value("deviceId", ""), drives[0].id) << edited;
  json list = List(drives[0].id);
  ASSERT_TRUE(list.contains("result")) << list << prog_->Why();
  EXPECT_NE(list["result"].dump().find(drives[0].file), std::string::npos) << list;
  json cfg = Do("GET", "/api/device/virtual/config/?deviceId=" + drives[0].id, "");
  EXPECT_EQ(cfg.contains("result") ? cfg["result"].value("deviceName", "") : "", "box2") << cfg;
  // The cloud's entry was edited in place.
  {
    auto listed = cloud_list();
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[drives[0].remote].value("deviceName", ""), "box2") << listed[drives[0].remote];
  }
  // Editing it as another kind is refused.
  json as_dav = drives[2].body;
  as_dav["deviceId"] = drives[0].id;
  json mismatch = Do("POST", "/api/device/virtual/add/webdav/", as_dav.dump());
  EXPECT_NE(mismatch.dump().find("virtual name not match"), std::string::npos) << mismatch;
  // Nothing is shown or added without the session.
  EXPECT_FALSE(Do("GET", "/api/device/virtual/config/?deviceId=" + drives[1].id, "", false).contains("result"));
  EXPECT_FALSE(Do("POST", "/api/device/virtual/add/samba/", drives[1].body.dump(), false).contains("result"));

  // Deleting the SMB drive removes it and tells the cloud.
  json del = Do("POST", "/api/device/delete/", json{{"id", drives[1].number}}.dump());
  EXPECT_TRUE(del.is_object() && del.value("success", 0) == 0) << del << prog_->Why();
  auto removed =
      cloud_->WaitRecord("api", [](const json& r) { return r.value("path", "") == "/api/device/virtual/remove/"; });
  EXPECT_TRUE(removed) << prog_->Why();
  EXPECT_FALSE(Do("GET", "/api/device/virtual/config/?deviceId=" + drives[1].id, "").contains("result"));
  EXPECT_EQ(prog_->Stop(), 0) << prog_->Why();

  // Still gone after a restart; the others still there.
  ASSERT_FALSE(prog_->Start().empty()) << prog_->Why();
  EXPECT_FALSE(Do("GET", "/api/device/virtual/config/?deviceId=" + drives[1].id, "").contains("result"));
  for (const auto* d : {&drives[0], &drives[2]}) {
    EXPECT_TRUE(Do("GET", "/api/device/virtual/config/?deviceId=" + d->id, "").contains("result")) << d->id;
  }
  EXPECT_EQ(prog_->Stop(), 0) << prog_->Why();

  // The program's store holds the two drives left, enciphered under the
  // user's transfer key: they decipher to the drives as added and edited,
  // secrets included.
  std::string store;
  for (const auto& e : fs::recursive_directory_iterator(prog_->home)) {
    if (e.path().filename() == "leveldb" && e.path().parent_path().filename() == "actiondb") store = e.path();
  }
  ASSERT_FALSE(store.empty()) << "no store under " << prog_->home;
  {
    auto db = auto_close_db::OpenDb(store);
    ASSERT_TRUE(db) << db.error().Text();
    auto kv = auto_close_db::NewKVDB(db->get());
    ASSERT_TRUE(kv) << kv.error().Text();
    sdkbase::message::User user;
    user.UUID = "u-1";
    user.TransKey = kTransKey;
    auto stored = app::FetchLocalVirtualDevices(kv->get(), user);
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].DeviceId, drives[0].id);
    EXPECT_EQ((*stored)[0].DeviceName, "box2");
    EXPECT_EQ((*stored)[1].DeviceId, drives[2].id);
    for (size_t i = 0; i < stored->size(); ++i) {
      const auto& d = (*stored)[i];
      EXPECT_EQ(d.DiskTotal, static_cast<uint64_t>(drives[i == 0 ? 0 : 2].remote)) << d.DeviceId;
      EXPECT_EQ(d.RelativeDeviceId, kDevice) << d.DeviceId;
      auto root = d.RootPaths.find("abs");
      ASSERT_NE(root, d.RootPaths.end()) << d.DeviceId;
      EXPECT_FALSE(root->second.AbsPath.empty()) << d.DeviceId;
    }
    auto sftp = url_virtual::ParseSftpUrlQs((*stored)[0].RootPaths["abs"].AbsPath);
    ASSERT_TRUE(sftp) << sftp.error().Text();
    EXPECT_EQ(sftp->settings.Password, sshd_->password);
    EXPECT_EQ(sftp->settings.Username, sshd_->user);
    auto dav = url_virtual::ParseWebdavUrlQs((*stored)[1].RootPaths["abs"].AbsPath);
    ASSERT_TRUE(dav) << dav.error().Text();
    EXPECT_EQ(dav->settings.Password, kDavPassword);
    EXPECT_EQ(dav->settings.URL, dav_->Url("basic"));
    // Records are not plain text: no stored value shows a password.
    ASSERT_TRUE((*kv)->Fetch(app::VirtualDevicesPrefix("u-1"), [&](int64_t, std::string_view, std::string_view v) {
      for (const auto& d : drives) EXPECT_EQ(v.find(d.secret), std::string_view::npos) << d.kind;
      return base::Status{};
    }));
    ASSERT_TRUE((*db)->Close());
  }

  EXPECT_NE(prog_->all_logs.find("DEBUG"), std::string::npos) << "every facility's debug lines were on";
  for (const auto& d : drives) EXPECT_EQ(prog_->all_logs.find(d.secret), std::string::npos) << d.kind;
  EXPECT_EQ(prog_->all_logs.find(kSession), std::string::npos);
}

}  // namespace
}  // namespace quillora::tests::appnode
