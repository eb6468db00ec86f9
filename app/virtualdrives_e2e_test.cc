// Drives of the four kinds attached through the local API of a real
// instance on the fake cloud, with recording verifiers: stored enciphered,
// announced without their secrets, back after a restart and a sign-in,
// edited and deleted; no secret in the log with every facility on.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "app/testing_util_test.h"
#include "app/virtualroutes.h"
#include "lib/httpclient/client.h"
#include "lib/logger/logger.h"

namespace quillora::app {
namespace {

namespace dt = device::testing;
namespace msg = sdkbase::message;
using nlohmann::json;

// The characters are ones that have a meaning inside addresses, such as "@", "&", "%" and "+", so
// a secret that is not escaped properly does not survive the round trip. The order is the one the
// drives below use by index: SMB, SFTP, WebDAV, S3.
const char* kSecrets[] = {"SmbPw:@/+&#%?=x", "SftpPw 1", "DavPw&p=2", "S3Secret+/="};

// A live drive whose file router names it and what it was made from.
class NamedDrive : public api::UserVirtualDevice {
 public:
  explicit NamedDrive(std::string name) : name_(std::move(name)) {}
  base::Status Close() override { return base::Ok(); }
  std::string DeviceId() override { return name_; }
  api::FileExplorer* FileExplorer() override { return nullptr; }
  api::HttpHandler FileRouter() override {
    // The name is captured by value, so the handler does not depend on the drive object staying
    // alive.
    return [n = name_](httpserver::ResponseWriter& w, httpserver::Request& r) {
      (void)w.Write("drive " + n + " " + r.path);
    };
  }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return nullptr; }
  std::string RelativeDeviceId() override { return ""; }
  std::string ToAbs(const std::vector<std::string>&) override { return ""; }
  msg::UserDevice UserDevice() override { return {}; }
  std::string VirtualName() override { return name_; }

 private:
  std::string name_;
};

// Runs one app instance at a time against one fake cloud and one directory. Both outlast app_, so
// a second call to Start finds the records that the first instance wrote.
class DrivesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture starts before anything else, so the log lines of the start itself are counted as
    // well.
    LogCapture::Install();
    cloud_ = dt::StartCloud(e2e::Seed());
    ASSERT_TRUE(cloud_);
    // Every update call gets the same scripted answer, so all four drives end up with the cloud
    // number 501.
    ASSERT_TRUE(cloud_->Script("api", "/api/device/virtual/update/",
                               {{"status", 200}, {"body", R"({"success":0,"result":{"id":501}})"}}));
    for (const char* kind : {"SMB", "SFTP", "S3", "WEBDAV"}) {
      RegisterVirtualCreator(kind, VirtualCreator{
                                       .create = [kind](const base::ContextPtr&, api::App&, std::string_view,
                                                        std::string_view user, std::string_view vid,
                                                        const msg::UserDevice& d)
                                           -> base::Result<api::UserVirtualDevicePtr> {
                                         // The name joins what the creator was given, for example
                                         // "SFTP/<user>/<client>/2", which lets the test compare
                                         // each part in the reply.
                                         return std::make_shared<NamedDrive>(std::string(kind) + "/" +
                                                                             std::string(user) + "/" +
                                                                             d.RelativeDeviceId + "/" +
                                                                             std::string(vid));
                                       },
                                       .verify = [this, kind](const base::ContextPtr&, api::App&, std::string_view,
                                                              std::string_view, const VirtualSettings&) {
                                         // The verifier runs while the test thread waits for the
                                         // HTTP reply, so it is on another thread and the list
                                         // needs the lock.
                                         std::lock_guard g(mu_);
                                         verified_.push_back(kind);
                                         return base::Status{};
                                       },
                                   });
    }
    Start();
  }
  void TearDown() override {
    if (app_) (void)app_->Close();
    // The registered verifiers hold a pointer to this fixture, so they have to be gone before it
    // is destroyed.
    ResetVirtualCreators();
    // Start switched all facilities on in the logger shared by the process. This leaves debug
    // lines on for "appbase" alone.
    for (const auto& [name, what] : logger::Default().Facilities()) logger::Default().SetDebug(name, name == "appbase");
    std::filesystem::remove_all(dir_);
  }
  void Start() {
    // The options name the same directory and client on each call. That is what makes the second
    // instance a restart rather than a fresh installation.
    auto o = e2e::LocalOptions(dir_, &resolver_, dt::kClient, api::DeviceType::DeviceTypeUser);
    o.server = cloud_->Addrs().ApiUrl();
    o.channel.Channel = "official-pc";
    o.channel.Platform = "darwin";
    o.channel.VersionName = std::string(api::kVersion);
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    // Every facility's debug lines, as with TVTRACE=all.
    for (const auto& [name, what] : logger::Default().Facilities()) logger::Default().SetDebug(name, true);
    // The same user and session are used each time, so requests made after the restart can go on
    // using the one session id.
    auto login = app_->GetUserService()->SessionLogin(dt::kUser, dt::kSession, true);
    ASSERT_TRUE(login) << login.error().Text();
  }
  json Post(const std::string& path, const json& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + app_->PortAddr().String() + path;
    req.headers.Set("SESSIONID", dt::kSession);
    req.body = body.dump();
    auto r = http_.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // Neither a failed request nor a body that is not JSON throws here. The first gives null and
    // the second a discarded value; contains() is false for both, so the caller's check on
    // "result" fails cleanly.
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  // Members are initialised in the order they are declared, and resolver_ needs dir_. In the other
  // direction app_ is destroyed before cloud_ and resolver_, which it uses.
  std::string dir_ = dt::TempDir("drives-e2e");
  tests::testdevice::PathResolverDouble resolver_{dir_};
  std::unique_ptr<dt::fc::FakeCloud> cloud_;
  std::unique_ptr<AppBase> app_;
  httpclient::Client http_{httpclient::Options{.timeout = kBound}};
  // Guards verified_.
  std::mutex mu_;
  std::vector<std::string> verified_;
};

TEST_F(DrivesE2E, FourKindsStoredAnnouncedRestoredEditedDeleted) {
  // The expected ids end in 1 to 4 because the drives share one counter instead of having one per
  // kind, so the order of this list matters. The samba entry sends no ip and the webdav entry no
  // scheme, which makes Prepare derive both.
  struct Add {
    std::string path;
    json body;
    std::string id;
  } adds[] = {
      {"samba", {{"deviceName", "nas"}, {"home", "\\\\nas\\music"}, {"username", "bob"}, {"password", kSecrets[0]}},
       "VIRTUAL_SMB_" + dt::kClient + "_1"},
      {"sftp", {{"deviceName", "box"}, {"ip", "10.0.0.6"}, {"username", "me"}, {"password", kSecrets[1]}},
       "VIRTUAL_SFTP_" + dt::kClient + "_2"},
      {"webdav", {{"deviceName", "dav"}, {"url", "10.0.0.9/dav"}, {"username", "u"}, {"password", kSecrets[2]}},
       "VIRTUAL_WEBDAV_" + dt::kClient + "_3"},
      {"s3", {{"deviceName", "bucket"}, {"provider", "Minio"}, {"accessKey", "AK"}, {"password", kSecrets[3]},
              {"endpoint", "http://10.0.0.7:9000"}}, "VIRTUAL_S3_" + dt::kClient + "_4"},
  };
  for (const auto& a : adds) {
    json j = Post("/api/device/virtual/add/" + a.path + "/", a.body);
    ASSERT_TRUE(j.contains("result")) << a.path << ": " << j.dump();
    EXPECT_EQ(j["result"]["deviceId"], a.id);
    EXPECT_EQ(j["result"]["remoteId"], 501);
  }
  {
    std::lock_guard g(mu_);
    // The order is that of the adds, not of the registration in SetUp, and there is one entry per
    // add.
    EXPECT_EQ(verified_, (std::vector<std::string>{"SMB", "SFTP", "WEBDAV", "S3"}));
  }
  // A file request naming a drive reaches that drive's own file router,
  // made on first use.
  for (const auto& a : adds) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + app_->PortAddr().String() + "/api/file/basic/list/?deviceId=" + a.id;
    req.headers.Set("SESSIONID", dt::kSession);
    req.body = "{}";
    auto r = http_.Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    // "VIRTUAL_" is 8 characters long. In "VIRTUAL_SFTP_x_2" the next underscore is at 12, so 12 -
    // 8 = 4 characters are taken: "SFTP".
    std::string kind = a.id.substr(8, a.id.find('_', 8) - 8);
    EXPECT_EQ(r->body, "drive " + kind + "/" + dt::kUser + "/" + dt::kClient + "/" + a.id.substr(a.id.rfind('_') + 1) +
                           " /api/file/basic/list/")
        << a.id;
  }
  // The cloud's entries carry no secret.
  auto recs = cloud_->Records("api");
  ASSERT_TRUE(recs);
  int updates = 0;
  for (const auto& r : *recs) {
    if (r.value("path", "") != "/api/device/virtual/update/") continue;
    ++updates;
    for (const char* s : kSecrets) EXPECT_EQ(r.dump().find(s), std::string::npos) << r.dump();
  }
  // One call per add; the count also shows that the search for secrets above had records to look
  // at.
  EXPECT_EQ(updates, 4);
  // The stored records decipher to the devices the user service holds.
  auto user = app_->GetUserService()->GetUser(dt::kSession);
  ASSERT_TRUE(user);
  auto stored = app_->FetchLocalVirtualDevices(*user);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_EQ(stored->size(), 4u);
  for (const auto& d : *stored) {
    auto held = app_->GetUserService()->GetDevice(dt::kSession, d.DeviceId);
    ASSERT_TRUE(held) << d.DeviceId;
    EXPECT_EQ(held->DeviceName, d.DeviceName);
    EXPECT_EQ(held->DiskTotal, d.DiskTotal);
    EXPECT_EQ(held->RelativeDeviceId, d.RelativeDeviceId);
    // Equal addresses mean that the secret, which is part of the local address, came through
    // enciphering and deciphering unchanged.
    EXPECT_EQ(held->RootPaths["abs"].AbsPath, d.RootPaths.at("abs").AbsPath);
  }

  // After a restart and a sign-in the drives are back.
  (void)app_->Close();
  // Start creates the new instance before it assigns app_, so without this reset two instances
  // would exist side by side on one directory.
  app_.reset();
  Start();
  for (const auto& a : adds) {
    auto d = app_->GetUserService()->GetDevice(dt::kSession, a.id);
    ASSERT_TRUE(d) << a.id;
    // The cloud number was read back from the stored record, as no drive was added again.
    EXPECT_EQ(d->DiskTotal, 501u);
  }
  // An edit keeps the secret when it sends none; its settings never show it.
  json e = Post("/api/device/virtual/add/sftp/", {{"deviceId", adds[1].id},
                                                  {"deviceName", "box2"},
                                                  {"ip", "10.0.0.6"},
                                                  {"username", "me"},
                                                  {"remoteId", 501}});
  ASSERT_TRUE(e.contains("result")) << e.dump();
  auto edited = app_->GetUserService()->GetDevice(dt::kSession, adds[1].id);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->DeviceName, "box2");
  // Just the part before the space is searched for, since the space may be written differently
  // inside an address.
  EXPECT_NE(edited->RootPaths["abs"].AbsPath.find("SftpPw"), std::string::npos);
  httpclient::Request cfg;
  cfg.url = "http://" + app_->PortAddr().String() + "/api/device/virtual/config/?deviceId=" + adds[1].id;
  cfg.headers.Set("SESSIONID", dt::kSession);
  auto c = http_.Do(cfg);
  ASSERT_TRUE(c);
  EXPECT_NE(c->body.find("box2"), std::string::npos) << c->body;
  EXPECT_EQ(c->body.find("SftpPw"), std::string::npos) << c->body;

  // Deleting a drive removes its record.
  json del = Post("/api/device/delete/", {{"id", 2}});
  // The id 2 is the number at the end of the SFTP drive's device id. A reply without a code passes
  // here; the record count that follows shows the deletion itself.
  EXPECT_FALSE(del.contains("code") && del["code"] != 0) << del.dump();
  auto after = app_->FetchLocalVirtualDevices(*user);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);

  // Nothing secret reached the log.
  for (const char* s : kSecrets) EXPECT_EQ(LogCapture::Count(s), 0u) << s;
  EXPECT_EQ(LogCapture::Count(dt::kSession), 0u);
}

}  // namespace
}  // namespace quillora::app
