#include "app/virtualroutes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/memkv_test.h"
#include "app/tunnelcalls.h"
#include "lib/base/jsonrec.h"
#include "lib/httpserver/recorder.h"
#include "tests/httpstub/httpstub.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;
namespace uv = url_virtual;
using testing_kv::MemKV;
using tests::testdevice::DeviceServiceDouble;
using tests::testdevice::TestDevice;
using tests::testdevice::UserServiceDouble;

const std::string kKey = "0123456789abcdefEXTRA";

msg::UserDevice Drive(std::string id) {
  msg::UserDevice d;
  d.DeviceId = std::move(id);
  d.DeviceName = "nas";
  d.DeviceType = 2;
  msg::DeviceRoot root;
  root.Name = "abs";
  root.AbsPath = "smb://u:secret@10.0.0.5:445/nas/music?rid=&domain=WORKGROUP";
  d.RootPaths["abs"] = root;
  return d;
}

TEST(DriveRecords, EncipheredRoundTrip) {
  EncryptUserDevice rec(Drive("VIRTUAL_SMB_SELF"), "user-1", "SMB", kKey.substr(0, 16));
  rec.SetID(42);
  EXPECT_EQ(rec.Device().DeviceId, "VIRTUAL_SMB_SELF_42");
  EXPECT_EQ(rec.ID(), 42);
  rec.SetID(43);  // a set number replaces the last one
  EXPECT_EQ(rec.Device().DeviceId, "VIRTUAL_SMB_SELF_43");
  auto text = rec.Marshal();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("SMB:"));
  EXPECT_EQ(text->find("secret"), std::string::npos) << "the record is stored in the clear";
  EncryptUserDevice back({}, "user-1", "", kKey.substr(0, 16));
  ASSERT_TRUE(back.Unmarshal(*text));
  EXPECT_EQ(back.VirtualName(), "SMB");
  EXPECT_EQ(base::ToJson(back.Device()), base::ToJson(rec.Device()));
  EXPECT_EQ(back.Unmarshal(":abc").error().Text(), "error input");
  EXPECT_EQ(back.Unmarshal("abc").error().Text(), "error input");
  EncryptUserDevice other({}, "user-1", "", "fedcba9876543210");
  EXPECT_FALSE(other.Unmarshal(*text));
  EXPECT_EQ(EncryptUserDevice(Drive("VIRTUAL_SMB_SELF"), "", "", "").ID(), 0);
}

TEST(DriveRecords, FetchPassesOverBadRecords) {
  msg::User user;
  user.UUID = "user-1";
  user.TransKey = kKey;
  const std::string prefix = VirtualDevicesPrefix("user-1");
  auto good = [&](MemKV& kv) {
    EncryptUserDevice rec(Drive("VIRTUAL_SMB_SELF"), "user-1", "SMB", kKey.substr(0, 16));
    ASSERT_TRUE(kv.Add(prefix, rec));
  };
  auto bad = [&](MemKV& kv) { kv.recs[auto_close_db::KVKey(prefix, ++kv.next)] = "SMB:notbase64!"; };
  for (bool good_first : {true, false}) {
    MemKV kv;
    if (good_first) {
      good(kv);
      bad(kv);
    } else {
      bad(kv);
      good(kv);
    }
    auto got = FetchLocalVirtualDevices(&kv, user);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].DeviceName, "nas");
  }
  MemKV only_bad;
  bad(only_bad);
  bad(only_bad);
  EXPECT_FALSE(FetchLocalVirtualDevices(&only_bad, user));
  MemKV empty;
  auto none = FetchLocalVirtualDevices(&empty, user);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(FetchLocalVirtualDevices(nullptr, user).error().Text(), "not supported");
  user.TransKey = "short";
  EXPECT_EQ(FetchLocalVirtualDevices(&empty, user).error().Text(), "user key too short");
}

class DriveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = std::make_unique<tests::httpstub::Server>([this](const tests::httpstub::Request& r) {
      tests::httpstub::Reply rep;
      cloud_calls_.push_back(r.target + " " + r.body);
      if (cloud_fails_) {
        rep.status = 500;
        return rep;
      }
      rep.body = R"({"success":0,"result":{"id":77}})";
      return rep;
    });
    tests::testdevice::Options o;
    o.device_id = "SELF0001";
    auto d = TestDevice::New(o);
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    dev_->SetUserService(&users_);
    dev_->SetDeviceService(&devs_);
    dev_->SetTunnelApi(std::make_shared<AppTunnelClient>(TunnelClientOptions{.base = cloud_->URL()}));
    users_.sessions["sess"] = "user-1";
    users_.OnGetUser = [this](std::string_view) -> base::Result<msg::User> {
      msg::User u;
      u.UUID = "user-1";
      u.TransKey = trans_key_;
      return u;
    };
    users_.OnVirtualDeviceAdd = [this](const msg::UserDevice& d) -> std::optional<msg::UserDevice> {
      known_[d.DeviceId] = d;
      return std::nullopt;
    };
    users_.OnGetDevice = [this](std::string_view, std::string_view id) -> base::Result<msg::UserDevice> {
      auto it = known_.find(std::string(id));
      if (it == known_.end()) return base::Fail("device not found");
      return it->second;
    };
    for (const char* kind : {"SMB", "SFTP", "S3", "WEBDAV"}) {
      RegisterVirtualCreator(kind, VirtualCreator{
                                       .create = [](const base::ContextPtr&, api::App&, std::string_view,
                                                    std::string_view, std::string_view, const msg::UserDevice& d)
                                           -> base::Result<api::UserVirtualDevicePtr> {
                                         return base::Fail("no drive in this test " + d.DeviceId);
                                       },
                                       .verify = [this, kind](const base::ContextPtr&, api::App&, std::string_view,
                                                              std::string_view owner,
                                                              const VirtualSettings& s) -> base::Status {
                                         std::string pw = std::visit([](const auto& x) { return x.Password; }, s);
                                         verified_.push_back(std::string(kind) + " " + std::string(owner) + " " + pw);
                                         if (refuse_) return base::Fail("cannot reach the drive");
                                         return base::Ok();
                                       },
                                   });
    }
    vd_ = std::make_unique<VirtualDevices>(*dev_, &kv_);
    RegisterVirtualRoutes(*dev_, router_, *vd_, nullptr);
  }
  void TearDown() override {
    vd_->Close();
    ResetVirtualCreators();
    if (dev_) (void)dev_->Close();
  }

  nlohmann::json Call(std::string method, std::string path, std::string body, std::string query = "") {
    httpserver::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    r.ctx = base::Background();
    r.header.Set("SESSIONID", "sess");
    r.body = httpserver::BodyFromString(std::move(body));
    httpserver::ResponseRecorder w;
    router_.ServeHTTP(w, r);
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.Body();
    return j;
  }
  static std::string Err(const nlohmann::json& j) {
    for (const char* k : {"msg", "message", "error", "errMsg"}) {
      if (j.is_object() && j.contains(k) && j[k].is_string()) return j[k];
    }
    return j.dump();
  }
  // The stored records, deciphered.
  std::vector<msg::UserDevice> Stored() {
    msg::User u;
    u.UUID = "user-1";
    u.TransKey = kKey;
    auto all = FetchLocalVirtualDevices(&kv_, u);
    return all ? *all : std::vector<msg::UserDevice>{};
  }

  std::unique_ptr<tests::httpstub::Server> cloud_;
  std::vector<std::string> cloud_calls_;
  bool cloud_fails_ = false;
  std::unique_ptr<TestDevice> dev_;
  UserServiceDouble users_;
  DeviceServiceDouble devs_;
  MemKV kv_;
  std::unique_ptr<VirtualDevices> vd_;
  httpserver::Router router_;
  std::string trans_key_ = kKey;
  std::map<std::string, msg::UserDevice> known_;
  std::vector<std::string> verified_;
  bool refuse_ = false;
};

TEST_F(DriveRoutes, AddSambaFromHome) {
  auto j = Call("POST", "/api/device/virtual/add/samba/",
                R"({"deviceName":"nas","home":"\\\\nas\\music","username":"bob","password":"pw1"})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  EXPECT_EQ(j["result"]["deviceId"], "VIRTUAL_SMB_SELF0001_1");
  EXPECT_EQ(j["result"]["id"], 1);
  EXPECT_EQ(j["result"]["remoteId"], 77);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].RootPaths["abs"].AbsPath, "smb://bob:pw1@nas:445/nas/music?rid=&domain=WORKGROUP");
  EXPECT_EQ(stored[0].DiskTotal, 77u);
  EXPECT_EQ(stored[0].DeviceType, 2);
  EXPECT_EQ(verified_, std::vector<std::string>{"SMB SELF0001 pw1"});
  ASSERT_EQ(cloud_calls_.size(), 1u);
  EXPECT_EQ(cloud_calls_[0].find("pw1"), std::string::npos) << "the cloud got the password: " << cloud_calls_[0];
  EXPECT_TRUE(known_.count("VIRTUAL_SMB_SELF0001_1"));
}

TEST_F(DriveRoutes, Refusals) {
  struct Case {
    std::string path, body, err;
  } cases[] = {
      {"samba", R"({"home":"music"})", "invalid home value"},
      {"samba", R"({"home":"a/b/c"})", "invalid home value"},
      {"samba", R"({})", "empty home value"},
      {"sftp", R"({"home":"/x"})", "ip is empty"},
      {"webdav", R"({"username":"u"})", "url is empty"},
      {"s3", R"({"accessKey":"AK"})", "provider is empty"},
      {"sftp", R"({"ip":"h","deviceId":"VIRTUAL_WEBDAV_SELF0001_3"})", "virtual name not match"},
      {"sftp", R"({"ip":"h","deviceId":"VIRTUAL_SFTP_SELF0001_3"})", "device not found"},
      {"sftp", R"({"ip":5})", ""},
  };
  for (const auto& c : cases) {
    auto j = Call("POST", "/api/device/virtual/add/" + c.path + "/", c.body);
    EXPECT_FALSE(j.contains("result")) << c.body;
    if (!c.err.empty()) {
      EXPECT_NE(j.dump().find(c.err), std::string::npos) << c.body << " -> " << j.dump();
    }
  }
  refuse_ = true;
  auto j = Call("POST", "/api/device/virtual/add/sftp/", R"({"ip":"h"})");
  EXPECT_NE(j.dump().find("cannot reach the drive"), std::string::npos);
  trans_key_ = "tooshort";
  refuse_ = false;
  j = Call("POST", "/api/device/virtual/add/sftp/", R"({"ip":"h"})");
  EXPECT_NE(j.dump().find("user key too short"), std::string::npos) << j.dump();
  EXPECT_TRUE(kv_.recs.empty()) << "a refused drive was stored";
  EXPECT_TRUE(cloud_calls_.empty());
}

TEST_F(DriveRoutes, S3CloudEntryHasNoSecret) {
  auto j = Call("POST", "/api/device/virtual/add/s3/",
                R"({"provider":"Minio","accessKey":"AK","password":"SK123","endpoint":"http://10.0.0.7:9000","relativeDeviceId":"OTHER"})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  EXPECT_EQ(j["result"]["deviceId"], "VIRTUAL_S3_SELF0001_1");
  ASSERT_EQ(cloud_calls_.size(), 1u);
  // The entry goes as JSON, "&" written as \u0026.
  EXPECT_NE(cloud_calls_[0].find("secretKey=\\u0026"), std::string::npos) << cloud_calls_[0];
  EXPECT_EQ(cloud_calls_[0].find("SK123"), std::string::npos);
  EXPECT_EQ(cloud_calls_[0].find("relatedDevice\""), std::string::npos);
  EXPECT_NE(Stored()[0].RootPaths["abs"].AbsPath.find("secretKey=SK123"), std::string::npos);
}

TEST_F(DriveRoutes, CloudFailureStillStores) {
  cloud_fails_ = true;
  auto j = Call("POST", "/api/device/virtual/add/webdav/", R"({"url":"10.0.0.9/dav","username":"u","password":"p"})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  EXPECT_FALSE(j["result"].contains("remoteId"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].DiskTotal, 0u);
  // A drive of this device is reached without the owner form; the cloud's
  // copy names this device.
  EXPECT_EQ(stored[0].RootPaths["abs"].AbsPath, "webdav://?l=http%3A%2F%2F10.0.0.9%2Fdav&u=u&p=p");
  ASSERT_FALSE(cloud_calls_.empty());
  EXPECT_NE(cloud_calls_[0].find("VIRTUAL_WEBDAV_SELF0001.user-1.10.0.0.9:80"), std::string::npos) << cloud_calls_[0];
}

TEST_F(DriveRoutes, EditKeepsTheSecretAndConfigHidesIt) {
  auto j = Call("POST", "/api/device/virtual/add/sftp/",
                R"({"deviceName":"box","ip":"10.0.0.6","port":"22","username":"me","password":"s3cret"})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  std::string id = j["result"]["deviceId"];
  // The live drive of the record, to see it closed by the edit.
  auto config = Call("GET", "/api/device/virtual/config/", "", "deviceId=" + id);
  ASSERT_TRUE(config.contains("result")) << config.dump();
  EXPECT_EQ(config["result"]["protocol"], "SFTP");
  EXPECT_EQ(config["result"]["remoteId"], 77);
  std::string text = config["result"]["config"];
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"username\":\"me\""), std::string::npos) << text;

  // An edit without a password for the same user keeps the stored one.
  j = Call("POST", "/api/device/virtual/add/sftp/",
           R"({"deviceId":")" + id + R"(","deviceName":"box2","ip":"10.0.0.6","port":"22","username":"me","remoteId":77})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  EXPECT_EQ(j["result"]["deviceId"], id);
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].DeviceName, "box2");
  EXPECT_NE(stored[0].RootPaths["abs"].AbsPath.find("me:s3cret@"), std::string::npos);
  EXPECT_EQ(verified_.back(), "SFTP SELF0001 s3cret");
  // Another user name does not get it.
  j = Call("POST", "/api/device/virtual/add/sftp/",
           R"({"deviceId":")" + id + R"(","ip":"10.0.0.6","port":"22","username":"other"})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  EXPECT_EQ(Stored()[0].RootPaths["abs"].AbsPath.find("s3cret"), std::string::npos);
}

TEST_F(DriveRoutes, FailedStoreOfAnEditKeepsTheOldRecord) {
  auto j = Call("POST", "/api/device/virtual/add/sftp/", R"({"deviceName":"box","ip":"h","username":"me","password":"x"})");
  std::string id = j["result"]["deviceId"];
  kv_.fail_writes = true;
  j = Call("POST", "/api/device/virtual/add/sftp/", R"({"deviceId":")" + id + R"(","deviceName":"new","ip":"h"})");
  EXPECT_FALSE(j.contains("result"));
  kv_.fail_writes = false;
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].DeviceName, "box");
  EXPECT_TRUE(kv_.deleted.empty());
}

TEST_F(DriveRoutes, ConfigErrorsAndRemoteConfig) {
  EXPECT_NE(Call("GET", "/api/device/virtual/config/", "").dump().find("deviceId not found"), std::string::npos);
  EXPECT_NE(Call("GET", "/api/device/virtual/config/", "", "deviceId=OTHER").dump().find("config not found"),
            std::string::npos);
  known_["VIRTUAL_SMB_SELF0001_9"] = msg::UserDevice{};
  EXPECT_NE(Call("GET", "/api/device/virtual/config/", "", "deviceId=VIRTUAL_SMB_SELF0001_9").dump().find(
                "device root not found"),
            std::string::npos);
  auto j = Call("POST", "/api/device/virtual/remote_config/",
                R"({"protocol":"S3","deviceName":"b","id":5,"url":"s3://Minio?region=r&accessKey=AK&secretKey=&endpoint=e&acl=&bcl="})");
  ASSERT_TRUE(j.contains("result")) << j.dump();
  EXPECT_EQ(j["result"]["remoteId"], 5);
  EXPECT_NE(std::string(j["result"]["config"]).find("\"accessKey\":\"AK\""), std::string::npos);
  j = Call("POST", "/api/device/virtual/remote_config/", R"({"protocol":"FTP","url":"ftp://x"})");
  EXPECT_NE(j.dump().find("not support device type"), std::string::npos);
}

TEST_F(DriveRoutes, LanListsWaitForTheScanner) {
  for (auto [m, p] : {std::pair{"GET", "/api/device/samba/list_servers/"},
                      std::pair{"GET", "/api/forwarder/interconnection/scan/"},
                      std::pair{"POST", "/api/device/samba/list_shares/"}}) {
    EXPECT_NE(Call(m, p, "{}").dump().find("not supported"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace quillora::app
