#include "app/virtualdevice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "app/fileroutes.h"
#include "app/memkv_test.h"
#include "app/wrappers.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/wire.h"
#include "sdkbase/message/target.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

namespace msg = sdkbase::message;
using tests::testdevice::DeviceServiceDouble;
using tests::testdevice::TestDevice;
using tests::testdevice::TransportDouble;
using tests::testdevice::UserServiceDouble;
using testing_kv::MemKV;

TEST(VirtualDeviceIds, Parse) {
  struct Case {
    std::string id;
    VirtualDeviceRef want;
  } cases[] = {
      {"virtual_smb_ABC_7", {true, "SMB", "ABC", "7"}},
      {"VIRTUAL_S3_ABC", {true, "S3", "ABC", ""}},
      {"VIRTUAL_SMB", {false, "REMOTE", "VIRTUAL_SMB", ""}},
      {"VIRTUAL_WEBDAV_ABC_1_2", {true, "WEBDAV", "ABC", "1_2"}},
      {"SELF0001", {false, "LOCAL", "SELF0001", ""}},
      {"OTHER002", {false, "REMOTE", "OTHER002", ""}},
      {"VIRTUAL_version_SELF0001", {true, "VERSION", "SELF0001", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVirtualDevice(c.id, "SELF0001"), c.want) << c.id;
  EXPECT_EQ(parseVirtualDevice("VIRTUAL_SMB", "VIRTUAL_SMB").kind, "LOCAL");
  EXPECT_EQ(toVirtualDevice("SFTP", "ABC", ""), "VIRTUAL_SFTP_ABC");
  EXPECT_EQ(toVirtualDevice("SMB", "ABC", "12"), "VIRTUAL_SMB_ABC_12");
}

// A drive that counts its closes.
class FakeDrive : public api::UserVirtualDevice {
 public:
  explicit FakeDrive(std::string id) : id_(std::move(id)) {}
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  std::string DeviceId() override { return id_; }
  api::FileExplorer* FileExplorer() override { return nullptr; }
  api::HttpHandler FileRouter() override {
    return [id = id_](httpserver::ResponseWriter& w, httpserver::Request& r) {
      auto body = r.body ? base::ReadAll(r.Body()) : base::Result<std::string>(std::string());
      (void)w.Write("drive " + id + (body && !body->empty() ? " " + *body : ""));
    };
  }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return nullptr; }
  std::string RelativeDeviceId() override { return ""; }
  std::string ToAbs(const std::vector<std::string>&) override { return ""; }
  msg::UserDevice UserDevice() override { return {}; }
  std::string VirtualName() override { return ""; }
  std::atomic<int> closes{0};

 private:
  std::string id_;
};

class VirtualDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::testdevice::Options o;
    o.device_id = "SELF0001";
    auto d = TestDevice::New(o);
    ASSERT_TRUE(d);
    dev_ = std::move(*d);
    dev_->SetUserService(&users_);
    dev_->SetDeviceService(&devs_);
    vd_ = std::make_unique<VirtualDevices>(*dev_, &kv_);
  }
  void TearDown() override {
    vd_->Close();
    ResetVirtualCreators();
    if (dev_) (void)dev_->Close();
  }
  // Registers a creator of fake drives for kind; counts its calls.
  void Creator(const std::string& kind) {
    RegisterVirtualCreator(kind, VirtualCreator{
                                     .create = [this](const base::ContextPtr&, api::App&, std::string_view,
                                                      std::string_view, std::string_view vid,
                                                      const msg::UserDevice& d)
                                         -> base::Result<api::UserVirtualDevicePtr> {
                                       ++creations_;
                                       // Widen the window in which a second
                                       // creation could start.
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       auto f = std::make_shared<FakeDrive>(d.RelativeDeviceId + "/" + std::string(vid));
                                       drives_.push_back(f);
                                       return f;
                                     },
                                 });
  }

  httpserver::Request Req(std::string method, std::string path, std::string body = "") {
    httpserver::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.ctx = base::Background();
    r.body = httpserver::BodyFromString(std::move(body));
    return r;
  }

  std::unique_ptr<TestDevice> dev_;
  UserServiceDouble users_;
  DeviceServiceDouble devs_;
  MemKV kv_;
  std::unique_ptr<VirtualDevices> vd_;
  std::atomic<int> creations_{0};
  std::vector<std::shared_ptr<FakeDrive>> drives_;
};

TEST_F(VirtualDevicesTest, ForwardDecision) {
  const std::string copy = "/api/file/basic/copy/";
  struct Case {
    std::string kind, owner, path, body;
    bool forward;
    bool error = false;
  } cases[] = {
      {"LOCAL", "SELF0001", "/api/file/basic/list/", "", false},
      {"REMOTE", "OTHER002", "/api/file/basic/list/", "", true},
      // A drive of another device is served here ...
      {"SMB", "OTHER002", "/api/file/basic/list/", "", false},
      // ... but its copy to a third device goes to its owner.
      {"SMB", "OTHER002", copy, R"({"destination":"/THIRD003/root/x"})", true},
      {"SMB", "OTHER002", "/api/file/basic/move/", R"({"destination":"/THIRD003/root/x"})", true},
      {"SMB", "OTHER002", copy, R"({"destination":"/SELF0001/root/x"})", false},
      {"SMB", "OTHER002", copy, R"({"destination":"/VIRTUAL_S3_SELF0001_3/bucket"})", false},
      {"SMB", "SELF0001", copy, R"({"destination":"/THIRD003/root/x"})", false},
      {"VERSION", "SELF0001", copy, R"({"destination":"/THIRD003/root/x"})", false},
      {"VERSION", "OTHER002", copy, R"({"destination":"/THIRD003/root/x"})", true},
      {"OTHERKIND", "OTHER002", "/api/file/basic/list/", "", false},
      {"SFTP", "OTHER002", copy, "not json", false, true},
      {"SFTP", "OTHER002", copy, R"({"destination":""})", false, true},
      {"SFTP", "OTHER002", copy, R"({"destination":7})", false, true},
  };
  for (const auto& c : cases) {
    auto r = Req("POST", c.path, c.body);
    auto f = vd_->isVirtualForward(c.kind, c.owner, "1", r);
    std::string name = c.kind + " " + c.owner + " " + c.path + " " + c.body;
    if (c.error) {
      EXPECT_FALSE(f) << name;
      continue;
    }
    ASSERT_TRUE(f) << name << ": " << f.error().Text();
    EXPECT_EQ(f->forward, c.forward) << name;
    if (f->request) {
      // The copy reads the body again.
      auto again = base::ReadAll(f->request->Body());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, c.body) << name;
    }
  }
}

TEST_F(VirtualDevicesTest, OneDrivePerKeyUnderConcurrentFirstUse) {
  Creator("SMB");
  std::vector<std::future<api::UserVirtualDevicePtr>> uses;
  for (int i = 0; i < 32; ++i) {
    uses.push_back(std::async(std::launch::async, [&] {
      auto d = vd_->GetSourceVirtualDevice(base::Background(), "sess", "user-1", "SMB", "OWN", "7", nullptr);
      return d ? *d : nullptr;
    }));
  }
  api::UserVirtualDevicePtr first;
  for (auto& u : uses) {
    auto d = u.get();
    ASSERT_NE(d, nullptr);
    if (!first) first = d;
    EXPECT_EQ(d, first);
  }
  EXPECT_EQ(creations_.load(), 1);
  // Another key is another drive.
  auto other = vd_->GetSourceVirtualDevice(base::Background(), "sess", "user-1", "SMB", "OWN", "8", nullptr);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, first);
  EXPECT_EQ(vd_->Map().Size(), 2u);
}

TEST_F(VirtualDevicesTest, KindsWithoutCreators) {
  for (const char* kind : {"VERSION", "SMB", "NOSUCH"}) {
    auto d = vd_->GetSourceVirtualDevice(base::Background(), "s", "u", kind, "OWN", "1", nullptr);
    ASSERT_FALSE(d) << kind;
    EXPECT_EQ(d.error().Text(), "not supported") << kind;
  }
  EXPECT_FALSE(vd_->GetOrCreateVersionDevice("s", "VIRTUAL_VERSION_OWN", {}));
}

TEST_F(VirtualDevicesTest, FileRouterByKind) {
  Creator("S3");
  devs_.OnGetFileRouter = [](std::string_view) -> base::Result<api::HttpHandler> {
    return api::HttpHandler([](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("local"); });
  };
  users_.OnGetRemoteDevice = [](std::string_view, std::string_view id) -> base::Result<api::UserVirtualDevicePtr> {
    return std::make_shared<FakeDrive>("remote " + std::string(id));
  };
  struct Case {
    std::string kind, owner, want;
  } cases[] = {{"LOCAL", "SELF0001", "local"}, {"REMOTE", "OTHER002", "drive remote OTHER002"},
               {"S3", "SELF0001", "drive SELF0001/4"}};
  for (const auto& c : cases) {
    auto h = vd_->GetVirtualFileRouter(base::Background(), "s", "u", c.kind, c.owner, "4");
    ASSERT_TRUE(h) << c.kind;
    httpserver::ResponseRecorder w;
    auto r = Req("GET", "/");
    (*h)(w, r);
    EXPECT_EQ(w.Body(), c.want);
  }
}

TEST_F(VirtualDevicesTest, DeleteClosesTheDriveAndRemovesItsRecord) {
  Creator("SFTP");
  auto d = vd_->GetSourceVirtualDevice(base::Background(), "s", "user-1", "SFTP", "OWN", "5", nullptr);
  ASSERT_TRUE(d);
  vd_->VirtualDeviceDelete("user-1", "VIRTUAL_SFTP_OWN_5");
  EXPECT_EQ(drives_[0]->closes.load(), 1);
  EXPECT_EQ(vd_->Map().Size(), 0u);
  // A drive never opened still loses its record; a plain device id is no drive.
  vd_->VirtualDeviceDelete("user-1", "VIRTUAL_SMB_OWN_9");
  vd_->VirtualDeviceDelete("user-1", "OTHER002");
  EXPECT_EQ(kv_.deleted, (std::vector<std::string>{"virtualdevices-user-1-5", "virtualdevices-user-1-9"}));
}

TEST_F(VirtualDevicesTest, ContextDeviceCallers) {
  Creator("SMB");
  msg::UserDevice known;
  known.DeviceId = "VIRTUAL_SMB_OWN_3";
  known.DeviceName = "from user service";
  users_.OnGetDevice = [&](std::string_view, std::string_view id) -> base::Result<msg::UserDevice> {
    if (id == known.DeviceId) return known;
    return base::Fail("device not found");
  };
  msg::UserDevice named;
  named.DeviceId = "VIRTUAL_SMB_OWN_3";
  named.DeviceType = 7;
  std::string target = msg::EncodeTargetDevice(named);
  struct Case {
    const char* name;
    std::string session, id, target_value, want_error;
    int64_t want_type;  // 0: the user service's record
  } cases[] = {
      {"session", "sess", "VIRTUAL_SMB_OWN_3", "", "", 0},
      {"session beats forwarder", "sess", "VIRTUAL_SMB_OWN_3", target, "", 0},
      {"app-any beats forwarder", "app-any", "VIRTUAL_SMB_OWN_3", target, "", 0},
      {"forwarder alone", "", "VIRTUAL_SMB_OWN_3", target, "", 7},
      {"unknown to the session", "sess", "VIRTUAL_SMB_OWN_4", "", "target device not found", 0},
      {"forwarder names another", "", "VIRTUAL_SMB_OWN_4", target, "target device not match", 0},
      {"nobody", "", "VIRTUAL_SMB_OWN_3", "", "target device not found", 0},
      {"garbage", "", "VIRTUAL_SMB_OWN_3", "%%%", "?", 0},
  };
  for (const auto& c : cases) {
    httpserver::Values v;
    if (!c.target_value.empty()) v.Set(std::string(kTargetDeviceKey), c.target_value);
    auto d = vd_->GetUserContextDevice(v, c.session, c.id);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(d) << c.name;
      if (c.want_error != "?") {
        EXPECT_EQ(d.error().Text(), c.want_error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    if (c.want_type == 0) {
      EXPECT_EQ(d->DeviceName, "from user service") << c.name;
    } else {
      EXPECT_EQ(d->DeviceType, c.want_type) << c.name;
    }
  }
}

// Who may name the devices of a request: only a caller verified by a
// device token (a forwarding device of the user).
TEST_F(VirtualDevicesTest, DeviceHeadersCountOnlyFromForwardingDevices) {
  users_.sessions["sess"] = "user-1";
  devs_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
    if (t == "dt-good") return std::string("user-1");
    return base::Fail("device token not found");
  };
  std::string seen_target, seen_source;
  auto h = WrapSession(*dev_, [&](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                                  const httpserver::Params&, api::App&) -> base::Status {
    seen_target = r.values.Text(kTargetDeviceKey);
    seen_source = r.values.Text(kSourceDeviceKey);
    (void)w.Write("ok");
    return {};
  });
  struct Case {
    const char* name;
    std::string header, value;
    bool counted, served;
  } cases[] = {
      {"session", "SESSIONID", "sess", false, true},
      {"device token", "DEVICETOKEN", "dt-good", true, true},
      {"bad device token", "DEVICETOKEN", "dt-bad", false, false},
      {"anonymous", "", "", false, false},
  };
  for (const auto& c : cases) {
    seen_target = seen_source = "-";
    auto r = Req("GET", "/api/file/basic/list/");
    if (!c.header.empty()) r.header.Set(c.header, c.value);
    r.header.Set("TARGETDEVICE", "t-text");
    r.header.Set("SOURCEDEVICE", "s-text");
    // A value put in before the wrapper (by whoever handed the request on)
    // is not believed either.
    r.values.Set(std::string(kTargetDeviceKey), std::string("planted"));
    httpserver::ResponseRecorder w;
    httpserver::Params ps;
    h(w, r, ps);
    EXPECT_EQ(w.Body() == "ok", c.served) << c.name << ": " << w.Body();
    if (!c.served) continue;
    EXPECT_EQ(seen_target, c.counted ? "t-text" : "") << c.name;
    EXPECT_EQ(seen_source, c.counted ? "s-text" : "") << c.name;
  }
}

// A transport that notes the device a stream is asked for and opens none.
class NotingTransport final : public TransportDouble {
 public:
  std::vector<std::string> asked;

  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view, std::string_view id,
                                         api::DeviceType, api::AccessType) override {
    asked.emplace_back(id);
    return base::Fail("no stream in this test");
  }
};

// The file routes follow the device a request names: a drive is served by
// its own file router, here even when another device owns it, unless a copy
// or move from it goes to a third device (then the owner gets the request);
// another device gets the request; a device token is never forwarded.
TEST_F(VirtualDevicesTest, FileRoutesFollowTheDeviceRouting) {
  Creator("SMB");
  NotingTransport tr;
  dev_->SetTransport(&tr);
  users_.sessions["sess"] = "user-1";
  users_.OnGetDeviceToken = [](std::string_view, std::string_view d) -> base::Result<std::string> {
    return "dt-" + std::string(d);
  };
  devs_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
    if (t == "dt-good") return std::string("user-1");
    return base::Fail("device token not found");
  };
  devs_.OnGetFileRouter = [](std::string_view user) -> base::Result<api::HttpHandler> {
    return api::HttpHandler([u = std::string(user)](httpserver::ResponseWriter& w, httpserver::Request&) {
      (void)w.Write("local " + u);
    });
  };
  httpserver::Router router;
  RegisterFileRoutes(*dev_, router, VirtualFileRouteHooks(*vd_));
  const std::string list = "/api/file/basic/list/", copy = "/api/file/basic/copy/";
  const std::string to_third = R"({"destination":"/THIRD003/root/x"})";
  const std::string to_here = R"({"destination":"/SELF0001/root/x"})";
  struct Case {
    const char* name;
    std::string path, device, body;
    bool token;            // a device token instead of the session
    std::string want;      // the answer's body, or a part of the error
    std::string asked;     // the device a stream was asked for
  } cases[] = {
      {"no device", list, "", "", false, "local user-1", ""},
      {"this device", list, "SELF0001", "", false, "local user-1", ""},
      {"own drive", list, "VIRTUAL_SMB_SELF0001_3", "", false, "drive SELF0001/3", ""},
      {"drive of another device", list, "VIRTUAL_smb_OTHER002_4", "", false, "drive OTHER002/4", ""},
      {"copy from it to here", copy, "VIRTUAL_SMB_OTHER002_4", to_here, false, "drive OTHER002/4 " + to_here, ""},
      {"copy from it to a third device", copy, "VIRTUAL_SMB_OTHER002_4", to_third, false, "no stream in this test",
       "OTHER002"},
      {"copy from an own drive", copy, "VIRTUAL_SMB_SELF0001_3", to_third, false, "drive SELF0001/3 " + to_third,
       ""},
      {"another device", list, "OTHER002", "", false, "no stream in this test", "OTHER002"},
      {"bad copy body", copy, "VIRTUAL_SMB_OTHER002_4", "{", false, "invalid copy request", ""},
      {"versioned device", list, "VIRTUAL_VERSION_SELF0001", "", false, "not supported", ""},
      {"kind without creator", list, "VIRTUAL_S3_SELF0001_1", "", false, "not supported", ""},
      {"token, own drive", list, "VIRTUAL_SMB_SELF0001_3", "", true, "drive SELF0001/3", ""},
      {"token, drive of another device", list, "VIRTUAL_SMB_OTHER002_4", "", true, "drive OTHER002/4", ""},
      {"token, copy to a third device", copy, "VIRTUAL_SMB_OTHER002_4", to_third, true, "\"success\":-1004", ""},
      {"token, another device", list, "OTHER002", "", true, "\"success\":-1004", ""},
  };
  for (const auto& c : cases) {
    tr.asked.clear();
    auto r = Req("POST", c.path, c.body);
    r.target = c.path;
    if (!c.device.empty()) {
      r.raw_query = "deviceId=" + c.device;
      r.target += "?" + r.raw_query;
    }
    r.header.Set(c.token ? "DEVICETOKEN" : "SESSIONID", c.token ? "dt-good" : "sess");
    httpserver::ResponseRecorder w;
    router.ServeHTTP(w, r);
    if (c.want.starts_with("drive ") || c.want.starts_with("local ")) {
      EXPECT_EQ(w.Body(), c.want) << c.name;
    } else {
      EXPECT_NE(w.Body().find(c.want), std::string::npos) << c.name << ": " << w.Body();
    }
    EXPECT_EQ(tr.asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked})
        << c.name;
  }
  dev_->SetTransport(nullptr);
}


// A stream that keeps what is written to it and reads answer.
class AnsweringConn final : public base::Conn {
 public:
  AnsweringConn(std::string* written, std::string answer) : written_(written), answer_(std::move(answer)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), answer_.size() - off_);
    std::copy_n(answer_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override {
    written_->append(d);
    return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  std::string* written_;
  std::string answer_;
  size_t off_ = 0;
};

class AnsweringTransport final : public TransportDouble {
 public:
  std::vector<std::string> asked;
  std::string written;

  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view, std::string_view id,
                                         api::DeviceType, api::AccessType) override {
    asked.emplace_back(id);
    return base::ConnPtr(std::make_shared<AnsweringConn>(&written, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  }
};

// A forwarded copy, move or download names its destination in TARGETDEVICE
// and, when a drive is copied to its own owner, the drive in SOURCEDEVICE
// (the owner builds the drive from it); a download of another device or a
// drive lands in this device's download folder.
TEST_F(VirtualDevicesTest, ForwardedTransfersNameTheirDevices) {
  Creator("SMB");
  AnsweringTransport tr;
  dev_->SetTransport(&tr);
  users_.sessions["sess"] = "user-1";
  users_.OnGetDeviceToken = [](std::string_view, std::string_view d) -> base::Result<std::string> {
    return "dt-" + std::string(d);
  };
  std::map<std::string, msg::UserDevice> known;
  auto add = [&](std::string id, int64_t type, std::string root, std::string path) {
    msg::UserDevice d;
    d.DeviceId = id;
    d.DeviceType = type;
    msg::DeviceRoot r;
    r.Name = root;
    r.AbsPath = std::move(path);
    d.RootPaths[root] = r;
    known[id] = d;
  };
  add("SELF0001", 1, "main", "/home/me");
  add("OTHER002", 0, "main", "/srv");
  add("THIRD003", 0, "main", "/data");
  add("VIRTUAL_SMB_OTHER002_4", 2, "abs", "smb://u:pw@10.0.0.5:445/nas/music?domain=WORKGROUP");
  add("VIRTUAL_SFTP_THIRD003_2", 2, "abs", "sftp://me:pw2@10.0.0.6:22/");
  users_.OnGetDevice = [&](std::string_view, std::string_view id) -> base::Result<msg::UserDevice> {
    auto it = known.find(std::string(id));
    if (it == known.end()) return base::Fail("device not found");
    return it->second;
  };
  httpserver::Router router;
  RegisterFileRoutes(*dev_, router, VirtualFileRouteHooks(*vd_));
  const std::string copy = "/api/file/basic/copy/", move = "/api/file/basic/move/",
                    download = "/api/file/basic/download/", list = "/api/file/basic/list/";
  struct Case {
    const char* name;
    std::string path, device, destination;
    std::string asked, target, source, sent_destination;  // source "": no SOURCEDEVICE
  } cases[] = {
      {"drive to a third device", copy, "VIRTUAL_SMB_OTHER002_4", "/THIRD003/main/x", "OTHER002", "THIRD003", "",
       "/THIRD003/main/x"},
      {"drive to its owner", copy, "VIRTUAL_SMB_OTHER002_4", "/OTHER002/main/x", "OTHER002", "OTHER002",
       "VIRTUAL_SMB_OTHER002_4", "/OTHER002/main/x"},
      {"drive moved to its owner", move, "VIRTUAL_SMB_OTHER002_4", "/OTHER002/main/x", "OTHER002", "OTHER002",
       "VIRTUAL_SMB_OTHER002_4", "/OTHER002/main/x"},
      {"device to here", copy, "OTHER002", "/SELF0001/main/x", "OTHER002", "SELF0001", "", "/SELF0001/main/x"},
      {"device to a drive of a third", copy, "OTHER002", "/VIRTUAL_SFTP_THIRD003_2/abs/x", "OTHER002",
       "VIRTUAL_SFTP_THIRD003_2", "", "/VIRTUAL_SFTP_THIRD003_2/abs/x"},
      {"versioned device to its owner", move, "VIRTUAL_VERSION_OTHER002", "/OTHER002/main/x", "OTHER002",
       "OTHER002", "", "/OTHER002/main/x"},
      {"download of a device", download, "OTHER002", "/THIRD003/main/x", "OTHER002", "SELF0001", "",
       "/SELF0001/cache/download"},
      {"listing", list, "OTHER002", "", "OTHER002", "OTHER002", "", ""},
  };
  for (const auto& c : cases) {
    tr.asked.clear();
    tr.written.clear();
    std::string body = c.destination.empty() ? "{}" : nlohmann::json{{"destination", c.destination}, {"paths", {"/a"}}}.dump();
    auto r = Req("POST", c.path, body);
    r.raw_query = "deviceId=" + c.device;
    r.target = c.path + "?" + r.raw_query;
    r.header.Set("SESSIONID", "sess");
    // A caller's own device headers never travel on.
    r.header.Set("SOURCEDEVICE", msg::EncodeTargetDevice(known["THIRD003"]));
    httpserver::ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Body(), "ok") << c.name;
    EXPECT_EQ(tr.asked, std::vector<std::string>{c.asked}) << c.name;
    std::string ignored;
    httpserver::MessageReader rd(std::make_shared<AnsweringConn>(&ignored, tr.written), {});
    auto sent = rd.ReadRequest();
    ASSERT_TRUE(sent) << c.name;
    auto target = msg::DecodeTargetDevice(sent->header.Get("TARGETDEVICE"));
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(target->DeviceId, c.target) << c.name;
    EXPECT_EQ(target->RootPaths.size(), 1u) << c.name;
    if (c.source.empty()) {
      EXPECT_FALSE(sent->header.Has("SOURCEDEVICE")) << c.name;
    } else {
      auto source = msg::DecodeTargetDevice(sent->header.Get("SOURCEDEVICE"));
      ASSERT_TRUE(source) << c.name;
      EXPECT_EQ(source->DeviceId, c.source) << c.name;
      EXPECT_EQ(source->RootPaths["abs"].AbsPath, known[c.source].RootPaths["abs"].AbsPath) << c.name;
    }
    auto sent_body = base::ReadAll(sent->Body(), 1 << 20);
    ASSERT_TRUE(sent_body) << c.name;
    nlohmann::json j = nlohmann::json::parse(*sent_body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << *sent_body;
    EXPECT_EQ(j.value("destination", ""), c.sent_destination) << c.name;
  }
  dev_->SetTransport(nullptr);
}


// The owner of a drive builds it from the record a forwarding device sent
// with a transfer ("SOURCEDEVICE" in the creator's context); a session's
// caller cannot hand one in.
TEST_F(VirtualDevicesTest, DriveCreatorsSeeOnlyAForwardersRecord) {
  std::vector<std::string> seen;
  RegisterVirtualCreator("SFTP", VirtualCreator{
                                     .create = [&](const base::ContextPtr& ctx, api::App&, std::string_view,
                                                   std::string_view, std::string_view, const msg::UserDevice&)
                                         -> base::Result<api::UserVirtualDevicePtr> {
                                       const std::string* v = ctx ? ctx->ValueAs<std::string>("SOURCEDEVICE") : nullptr;
                                       seen.push_back(v ? *v : "<none>");
                                       return base::Fail("not built in this test");
                                     },
                                 });
  users_.sessions["sess"] = "user-1";
  devs_.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
    if (t == "dt-good") return std::string("user-1");
    return base::Fail("device token not found");
  };
  httpserver::Router router;
  RegisterFileRoutes(*dev_, router, VirtualFileRouteHooks(*vd_));
  for (const char* caller : {"DEVICETOKEN", "SESSIONID"}) {
    auto r = Req("POST", "/api/file/basic/copy/", R"({"destination":"/SELF0001/main/x"})");
    r.raw_query = "deviceId=VIRTUAL_SFTP_SELF0001_2";
    r.target = r.path + "?" + r.raw_query;
    r.header.Set(caller, std::string(caller) == "DEVICETOKEN" ? "dt-good" : "sess");
    r.header.Set("SOURCEDEVICE", "drive-record");
    httpserver::ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_NE(w.Body().find("not built in this test"), std::string::npos) << caller << ": " << w.Body();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"drive-record", "<none>"}));
}

}  // namespace
}  // namespace quillora::app
