// Drives through the local API of the program itself (Quillora), on the
// fake cloud, against servers the test starts on loopback: an SFTP server,
// an SMB share, a WebDAV server and an S3 stand (plain HTTP: the program
// trusts only its built-in roots, so the stand is named by an http://
// endpoint; it checks every request's signature, so the stored secret key
// is what signs). Each add really logs in; the drives are
// browsed, listed in the cloud's drive list without their secrets (edited
// there in place), the WebDAV and the S3 drive uploaded to and read with a
// Range through the file API, come back after a restart and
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
#include <set>
#include <sstream>
#include <thread>

#include "app/virtualroutes.h"
#include "auto_close_db/db.h"
#include "chunkrelay/r2/testing_s3.h"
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
// The secret key's first part survives any escaping, so a logged address
// would show it.
const std::string kS3SecretCore = "S3secretQv7";
const sigv4::Credentials kS3Creds{"AKIDPROGRAM", kS3SecretCore + " +/=&?%#key"};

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
    s3_ = std::make_unique<chunkrelay::r2::testing::S3Stand>("", "", "b.s3.test", kS3Creds);
    s3_->multiBucket = true;
    {
      std::lock_guard lk(s3_->mu);
      s3_->buckets["ledger"] = "2026-01-02T03:04:05.000Z";
      s3_->stored["ledger/sheet.txt"] = {"from s3", chunkrelay::r2::testing::S3Stand::md5Hex("from s3"), {}};
    }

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
    s3_.reset();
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
  json List(const std::string& id, const std::string& dir = "") {
    return Do("POST", "/api/file/basic/list/?deviceId=" + id, json{{"path", "/" + id + "/abs/" + dir}}.dump());
  }
  int S3BadSignatures() {
    std::lock_guard lk(s3_->mu);
    return s3_->badSignatures;
  }
  // Uploads name with content into folder (a file API path) through the
  // file API; the answer.
  json Upload(const std::string& id, const std::string& folder, const std::string& name, const std::string& content) {
    const std::string b = "drv-boundary-5f0c2a9e";
    std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"destination\"\r\n\r\n" + folder +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    httpclient::Request req{"POST", "http://" + prog_->server + "/api/file/basic/upload/?deviceId=" + id, {}, form};
    req.headers.Set("SESSIONID", kSession);
    req.headers.Set("Content-Type", "multipart/form-data; boundary=" + b);
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    if (!r) return nullptr;
    json j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json(r->body) : j;
  }
  // The bytes from..to (inclusive) of a drive's file through the byte
  // route, with the answer's status and Content-Range.
  struct Ranged {
    int status = 0;
    std::string range, body;
  };
  Ranged ReadRange(const std::string& id, const std::string& path, int64_t from, int64_t to) {
    httpclient::Request req{"GET", "http://" + prog_->server + "/fileserve/" + id + "/abs/" + path + "?deviceId=" + id};
    req.headers.Set("SESSIONID", kSession);
    req.headers.Set("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
    auto r = http_.Do(req, size_t{64} << 20);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    if (!r) return {};
    return {r->status, r->headers.Get("Content-Range"), r->body};
  }

  std::unique_ptr<sftp::testing::TestSshd> sshd_;
  std::unique_ptr<smbfs::testing::TestSmbd> smbd_;
  std::unique_ptr<objstore::testing::DavServer> dav_;
  std::unique_ptr<chunkrelay::r2::testing::S3Stand> s3_;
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
    std::string dir;  // the folder below the root that holds the file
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
      // The drive's root lists the buckets.
      {"S3", "s3", "sheet.txt", kS3Creds.secretAccessKey,
       {{"deviceName", "bucket"}, {"provider", "Other"}, {"region", "us-east-1"},
        {"endpoint", "http://127.0.0.1:" + std::to_string(s3_->Port())}, {"accessKey", kS3Creds.accessKeyId},
        {"password", kS3Creds.secretAccessKey}},
       "ledger/"},
  };
  Drive& s3 = drives[3];

  // A wrong password or secret key is refused and stores nothing.
  for (const auto* d : {&drives[2], &drives[3]}) {
    json wrong = d->body;
    wrong["password"] = "not the password";
    json refused = Do("POST", "/api/device/virtual/add/" + d->route + "/", wrong.dump());
    EXPECT_NE(refused.value("success", 0), 0) << d->kind << ": " << refused;
    EXPECT_FALSE(refused.contains("result")) << d->kind << ": " << refused;
  }
  EXPECT_GT(S3BadSignatures(), 0) << "the stand checks the signatures";
  const int bad_signatures = S3BadSignatures();

  for (auto& d : drives) {
    json j = Do("POST", "/api/device/virtual/add/" + d.route + "/", d.body.dump());
    ASSERT_TRUE(j.contains("result")) << d.kind << ": " << j << prog_->Why();
    d.id = j["result"].value("deviceId", "");
    d.number = j["result"].value("id", int64_t{0});
    EXPECT_TRUE(d.id.starts_with("VIRTUAL_" + d.kind + "_" + kDevice + "_")) << j;
    EXPECT_EQ(d.id, "VIRTUAL_" + d.kind + "_" + kDevice + "_" + std::to_string(d.number)) << j;
    d.remote = j["result"].value("remoteId", int64_t{0});
    EXPECT_GT(d.remote, 0) << j;
    if (!d.dir.empty()) {
      json top = List(d.id);
      ASSERT_TRUE(top.contains("result")) << d.kind << ": " << top << prog_->Why();
      EXPECT_NE(top["result"].dump().find(d.dir.substr(0, d.dir.size() - 1)), std::string::npos) << top;
    }
    json list = List(d.id, d.dir);
    ASSERT_TRUE(list.contains("result")) << d.kind << ": " << list << prog_->Why();
    EXPECT_NE(list["result"].dump().find(d.file), std::string::npos) << list;
  }
  // A file uploaded to the WebDAV and the S3 drive through the file API
  // reaches the server (a stream of unknown length: on S3 a multipart
  // upload of two parts), and a ranged read through the byte route gives
  // its bytes.
  std::string payload(9 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  const int64_t from = 5000003, to = 5100002;
  auto ranged_ok = [&](const Drive& d, const std::string& when) {
    Ranged r = ReadRange(d.id, d.dir + "up.bin", from, to);
    EXPECT_EQ(r.status, 206) << d.kind << when << ": " << r.body.substr(0, 200) << prog_->Why();
    EXPECT_EQ(r.range, "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                           std::to_string(payload.size()))
        << d.kind << when;
    EXPECT_TRUE(r.body == payload.substr(from, to - from + 1)) << d.kind << when << ": " << r.body.size() << " bytes";
  };
  for (const auto* d : {&drives[2], &s3}) {
    std::string folder = "/" + d->id + "/abs" + (d->dir.empty() ? "" : "/" + d->dir.substr(0, d->dir.size() - 1));
    json up = Upload(d->id, folder, "up.bin", payload);
    EXPECT_EQ(up, json::object()) << d->kind << ": " << up << prog_->Why();
    json list = List(d->id, d->dir);
    EXPECT_NE(list.dump().find("up.bin"), std::string::npos) << d->kind << ": " << list;
    ranged_ok(*d, "");
  }
  EXPECT_TRUE(ReadText(dav_->Root() + "/basic/up.bin") == payload) << "the WebDAV server holds other bytes";
  {
    std::lock_guard lk(s3_->mu);
    auto it = s3_->stored.find("ledger/up.bin");
    ASSERT_NE(it, s3_->stored.end()) << "the S3 stand holds no upload";
    EXPECT_TRUE(it->second.data == payload) << "the S3 stand holds other bytes";
    EXPECT_EQ(s3_->completed, 1) << "one multipart upload";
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
  EXPECT_EQ(updates, 4);
  {
    std::set<int64_t> remotes;
    for (const auto& d : drives) remotes.insert(d.remote);
    EXPECT_EQ(remotes.size(), 4u) << "each drive has a cloud number of its own";
  }
  // The user's drive list, which the cloud keeps, names the drives under
  // their cloud numbers, without a secret.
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
    ASSERT_EQ(listed.size(), 4u);
    for (const auto& d : drives) {
      ASSERT_TRUE(listed.count(d.remote)) << d.kind;
      EXPECT_EQ(listed[d.remote].value("protocol", ""), d.kind) << listed[d.remote];
      EXPECT_EQ(listed[d.remote].value("deviceName", ""), d.body.value("deviceName", "")) << listed[d.remote];
    }
    // The S3 entry's address names the access key and an empty secret key.
    std::string url = listed[s3.remote].value("url", "");
    EXPECT_NE(url.find("secretKey=&"), std::string::npos) << url;
    EXPECT_NE(url.find("accessKey=" + kS3Creds.accessKeyId), std::string::npos) << url;
  }
  EXPECT_EQ(prog_->Stop(), 0) << prog_->Why();

  // After a restart the stored session signs in and the drives are back:
  // their records held the secrets, so they log in and list again.
  ASSERT_FALSE(prog_->Start().empty()) << prog_->Why();
  for (const auto& d : drives) {
    json list = List(d.id, d.dir);
    ASSERT_TRUE(list.contains("result")) << d.kind << " after the restart: " << list << prog_->Why();
    EXPECT_NE(list["result"].dump().find(d.file), std::string::npos) << list;
    json cfg = Do("GET", "/api/device/virtual/config/?deviceId=" + d.id, "");
    ASSERT_TRUE(cfg.contains("result")) << cfg;
    EXPECT_EQ(cfg["result"].value("protocol", ""), d.kind) << cfg;
    EXPECT_EQ(cfg["result"].value("remoteId", int64_t{0}), d.remote) << cfg;
    EXPECT_EQ(cfg.dump().find(d.secret), std::string::npos) << cfg;
  }
  for (const auto* d : {&drives[2], &s3}) ranged_ok(*d, " after the restart");
  {
    // The settings shown for an edit name the bucket store and its access
    // key, which an edit sends back to keep the stored secret key.
    json cfg = Do("GET", "/api/device/virtual/config/?deviceId=" + s3.id, "");
    json shown = json::parse(cfg.contains("result") ? cfg["result"].value("config", "") : "", nullptr, false);
    ASSERT_TRUE(shown.is_object()) << cfg;
    EXPECT_EQ(shown.value("accessKey", ""), kS3Creds.accessKeyId) << shown;
    EXPECT_EQ(shown.value("endpoint", ""), s3.body.value("endpoint", "")) << shown;
    EXPECT_FALSE(shown.contains("password")) << shown;
  }

  // An edit with a new name and no password keeps the stored secret: the
  // drive, made afresh from the new record, still logs in. The SFTP edit
  // leaves the password out, the S3 one sends it empty with the same
  // access key.
  json edit = drives[0].body;
  edit.erase("password");
  edit["deviceName"] = "box2";
  json s3_edit = s3.body;
  s3_edit["password"] = "";
  s3_edit["deviceName"] = "bucket2";
  for (auto [d, body] : {std::pair{&drives[0], &edit}, std::pair{&s3, &s3_edit}}) {
    (*body)["deviceId"] = d->id;
    (*body)["remoteId"] = d->remote;
    json edited = Do("POST", "/api/device/virtual/add/" + d->route + "/", body->dump());
    ASSERT_TRUE(edited.contains("result")) << d->kind << ": " << edited << prog_->Why();
    EXPECT_EQ(edited["result"].value("deviceId", ""), d->id) << edited;
    json list = List(d->id, d->dir);
    ASSERT_TRUE(list.contains("result")) << d->kind << ": " << list << prog_->Why();
    EXPECT_NE(list["result"].dump().find(d->file), std::string::npos) << list;
    json cfg = Do("GET", "/api/device/virtual/config/?deviceId=" + d->id, "");
    EXPECT_EQ(cfg.contains("result") ? cfg["result"].value("deviceName", "") : "", body->value("deviceName", ""))
        << cfg;
  }
  EXPECT_EQ(S3BadSignatures(), bad_signatures) << "the kept secret key signs";
  // An edit naming another access key keeps no secret: with none sent it
  // cannot log in, is refused, and the drive stays as it was.
  {
    json other = s3_edit;
    other["accessKey"] = "AKIDSOMEONEELSE";
    other["deviceName"] = "bucket3";
    json refused = Do("POST", "/api/device/virtual/add/s3/", other.dump());
    EXPECT_FALSE(refused.contains("result")) << refused;
    json cfg = Do("GET", "/api/device/virtual/config/?deviceId=" + s3.id, "");
    EXPECT_EQ(cfg.contains("result") ? cfg["result"].value("deviceName", "") : "", "bucket2") << cfg;
    json list = List(s3.id, s3.dir);
    EXPECT_NE(list.dump().find(s3.file), std::string::npos) << list << prog_->Why();
  }
  // The cloud's entries were edited in place.
  {
    auto listed = cloud_list();
    EXPECT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[drives[0].remote].value("deviceName", ""), "box2") << listed[drives[0].remote];
    EXPECT_EQ(listed[s3.remote].value("deviceName", ""), "bucket2") << listed[s3.remote];
  }
  // Editing it as another kind is refused.
  json as_dav = drives[2].body;
  as_dav["deviceId"] = drives[0].id;
  json mismatch = Do("POST", "/api/device/virtual/add/webdav/", as_dav.dump());
  EXPECT_NE(mismatch.dump().find("virtual name not match"), std::string::npos) << mismatch;
  // Nothing is shown or added without the session.
  EXPECT_FALSE(Do("GET", "/api/device/virtual/config/?deviceId=" + drives[1].id, "", false).contains("result"));
  EXPECT_FALSE(Do("POST", "/api/device/virtual/add/samba/", drives[1].body.dump(), false).contains("result"));

  // Deleting a drive removes it and tells the cloud its number there.
  auto remove = [&](const Drive& d) {
    json del = Do("POST", "/api/device/delete/", json{{"id", d.number}}.dump());
    EXPECT_TRUE(del.is_object() && del.value("success", 0) == 0) << d.kind << ": " << del << prog_->Why();
    auto removed = cloud_->WaitRecord("api", [&](const json& r) {
      if (r.value("path", "") != "/api/device/virtual/remove/") return false;
      json b = json::parse(r.value("body", ""), nullptr, false);
      return b.is_object() && b.value("id", int64_t{0}) == d.remote;
    });
    EXPECT_TRUE(removed) << d.kind << ": " << prog_->Why();
    EXPECT_FALSE(Do("GET", "/api/device/virtual/config/?deviceId=" + d.id, "").contains("result")) << d.kind;
  };
  remove(drives[1]);
  EXPECT_EQ(prog_->Stop(), 0) << prog_->Why();

  // The program's store holds the drives left, enciphered under the user's
  // transfer key: they decipher to the drives as added and edited, secrets
  // included, and no stored value shows a secret.
  auto stored_drives = [&]() -> std::vector<sdkbase::message::UserDevice> {
    std::string store;
    for (const auto& e : fs::recursive_directory_iterator(prog_->home)) {
      if (e.path().filename() == "leveldb" && e.path().parent_path().filename() == "actiondb") store = e.path();
    }
    EXPECT_FALSE(store.empty()) << "no store under " << prog_->home;
    if (store.empty()) return {};
    auto db = auto_close_db::OpenDb(store);
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return {};
    auto kv = auto_close_db::NewKVDB(db->get());
    EXPECT_TRUE(kv) << kv.error().Text();
    if (!kv) return {};
    sdkbase::message::User user;
    user.UUID = "u-1";
    user.TransKey = kTransKey;
    auto stored = app::FetchLocalVirtualDevices(kv->get(), user);
    EXPECT_TRUE(stored) << stored.error().Text();
    EXPECT_TRUE((*kv)->Fetch(app::VirtualDevicesPrefix("u-1"), [&](int64_t, std::string_view, std::string_view v) {
      for (const auto& d : drives) EXPECT_EQ(v.find(d.secret), std::string_view::npos) << d.kind;
      return base::Status{};
    }));
    EXPECT_TRUE((*db)->Close());
    return stored ? *stored : std::vector<sdkbase::message::UserDevice>{};
  };
  {
    auto stored = stored_drives();
    ASSERT_EQ(stored.size(), 3u);
    const Drive* left[] = {&drives[0], &drives[2], &s3};
    for (size_t i = 0; i < stored.size(); ++i) {
      const auto& d = stored[i];
      EXPECT_EQ(d.DeviceId, left[i]->id);
      EXPECT_EQ(d.DiskTotal, static_cast<uint64_t>(left[i]->remote)) << d.DeviceId;
      EXPECT_EQ(d.RelativeDeviceId, kDevice) << d.DeviceId;
      auto root = d.RootPaths.find("abs");
      ASSERT_NE(root, d.RootPaths.end()) << d.DeviceId;
      EXPECT_FALSE(root->second.AbsPath.empty()) << d.DeviceId;
    }
    EXPECT_EQ(stored[0].DeviceName, "box2");
    EXPECT_EQ(stored[2].DeviceName, "bucket2");
    auto sftp = url_virtual::ParseSftpUrlQs(stored[0].RootPaths["abs"].AbsPath);
    ASSERT_TRUE(sftp) << sftp.error().Text();
    EXPECT_EQ(sftp->settings.Password, sshd_->password);
    EXPECT_EQ(sftp->settings.Username, sshd_->user);
    auto dav = url_virtual::ParseWebdavUrlQs(stored[1].RootPaths["abs"].AbsPath);
    ASSERT_TRUE(dav) << dav.error().Text();
    EXPECT_EQ(dav->settings.Password, kDavPassword);
    EXPECT_EQ(dav->settings.URL, dav_->Url("basic"));
    auto bucket = url_virtual::ParseS3UrlQs(stored[2].RootPaths["abs"].AbsPath);
    ASSERT_TRUE(bucket) << bucket.error().Text();
    EXPECT_EQ(bucket->settings.Password, kS3Creds.secretAccessKey);
    EXPECT_EQ(bucket->settings.AccessKey, kS3Creds.accessKeyId);
    EXPECT_EQ(bucket->settings.Endpoint, s3.body.value("endpoint", ""));
  }

  // Still gone after a restart; the others still there. Then the S3 drive
  // goes too, for good.
  ASSERT_FALSE(prog_->Start().empty()) << prog_->Why();
  EXPECT_FALSE(Do("GET", "/api/device/virtual/config/?deviceId=" + drives[1].id, "").contains("result"));
  for (const auto* d : {&drives[0], &drives[2], &s3}) {
    EXPECT_TRUE(Do("GET", "/api/device/virtual/config/?deviceId=" + d->id, "").contains("result")) << d->id;
  }
  remove(s3);
  {
    auto listed = cloud_list();
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed.count(drives[0].remote) && listed.count(drives[2].remote));
  }
  EXPECT_EQ(prog_->Stop(), 0) << prog_->Why();
  {
    auto stored = stored_drives();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].DeviceId, drives[0].id);
    EXPECT_EQ(stored[1].DeviceId, drives[2].id);
  }

  EXPECT_NE(prog_->all_logs.find("DEBUG"), std::string::npos) << "every facility's debug lines were on";
  EXPECT_NE(prog_->all_logs.find("s3:"), std::string::npos) << "the bucket requests' debug lines were on";
  for (const auto& d : drives) EXPECT_EQ(prog_->all_logs.find(d.secret), std::string::npos) << d.kind;
  EXPECT_EQ(prog_->all_logs.find(kS3SecretCore), std::string::npos);
  EXPECT_EQ(prog_->all_logs.find(kSession), std::string::npos);
}

}  // namespace
}  // namespace quillora::tests::appnode
