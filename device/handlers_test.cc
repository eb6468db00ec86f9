// The handlers of the cloud's streams and of the address probe, driven
// through the fake cloud's control sessions.
#include <gtest/gtest.h>

#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "device/errors.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "device/testing_util_test.h"
#include "lib/httpserver/router.h"
#include "lib/logger/logger.h"
#include "tests/httpstub/httpstub.h"
#include "tests/testdevice/explorerdouble.h"
#include "device/users_util_test.h"

namespace quillora::device {
namespace {

using namespace testing;

// Counts the calls of a hook.
struct Counter {
  std::atomic<int> n{0};
  std::function<void()> Fn() {
    return [this] { ++n; };
  }
};

struct Fixture {
  std::unique_ptr<fc::FakeCloud> cloud;
  std::unique_ptr<Device> dev;
  api::ServerPeerPtr peer;
  Counter reloads;  // the device update's task ends with the reload
};

// A cloud and one device of it with a live control session.
std::unique_ptr<Fixture> Start(DeviceOptions o = {}) {
  auto f = std::make_unique<Fixture>();
  f->cloud = StartCloud();
  if (!f->cloud) return nullptr;
  f->dev = NewDevice(f->cloud.get(), std::move(o));
  if (!f->dev) return nullptr;
  f->dev->app->hooks.SambaReload = [f = f.get()] {
    ++f->reloads.n;
    return base::Ok();
  };
  auto p = f->dev->link->GetServerPeer(10);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  if (!p) return nullptr;
  f->peer = *p;
  return f;
}

DeviceOptions Client() { return {.id = kClient, .type = api::DeviceType::DeviceTypeUser, .serial = ""}; }

base::Result<std::string> Stream(fc::FakeCloud& c, const std::string& device, const std::string& path,
                                 const std::string& body, const std::string& from = kUser,
                                 std::map<std::string, std::string> extra = {}, base::Duration reply = 0s) {
  return c.ControlStream({.device_id = device,
                          .path = path,
                          .from_user = from,
                          .extra = std::move(extra),
                          .body = body,
                          .reply_wait = reply});
}

TEST(Handlers, Notices) {
  auto f = Start();
  ASSERT_TRUE(f);
  Events ev(f->dev->app->Logger(), events::EventType(events::DeviceDiscovered | events::StateChanged));
  msg::DeviceDiscovered d;
  d.DeviceId = "PC9";
  d.DeviceType = api::DeviceType::DeviceTypeUser;
  ASSERT_TRUE(Stream(*f->cloud, kStorage, "/device/discovered", Frame(d)));
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, events::DeviceDiscovered);
  EXPECT_EQ(e->data, json({{"item", "PC9"}, {"deviceType", "DeviceTypeUser"}}));

  msg::UserMessageNotify n;
  n.MessageType = "share-invite";
  ASSERT_TRUE(Stream(*f->cloud, kStorage, "/device/user-message", Frame(n)));
  e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, json({{"item", "usermessage"}, {"messageType", "share-invite"}}));

  // A body that does not decode publishes nothing.
  ASSERT_TRUE(Stream(*f->cloud, kStorage, "/device/discovered", std::string("\x05\x00\x00\x00\xff\xff\xff\xff\xff", 9)));
  EXPECT_TRUE(ev.Quiet());
}

msg::DeviceUser UserRec(int32_t id, const std::string& token) {
  msg::DeviceUser u;
  u.UserId = id;
  u.UserToken = token;
  u.UserAddr = "127.0.0.1:1";
  u.TransKey = std::string(56, 'q');
  return u;
}

// A click on a recent item reaches the explorer of its user; clicks of
// users without an explorer and other kinds are let go.
TEST(Handlers, RecentClicks) {
  std::shared_ptr<td::FileExplorerDouble> ex;
  DeviceOptions o;
  o.service.factories.explorer = [&ex](std::string_view, const api::RootMap& roots, bool, api::App&) {
    return std::make_shared<UserExplorerDouble>("u-1", roots, false, ex);
  };
  ex = std::make_shared<td::FileExplorerDouble>();
  auto d = NewDevice(nullptr, std::move(o));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->service->DeviceUserSetup(UserRec(1, "u-1"), nullptr));
  events::Logger& bus = d->app->Logger();
  bus.Log(events::RecentClick, {{"userToken", "nobody"}, {"action", "open"}, {"item", "/x"}});
  bus.Log(events::StateChanged, {{"userToken", "u-1"}, {"action", "open"}, {"item", "/y"}});
  bus.Log(events::RecentClick, {{"userToken", "u-1"}, {"action", "open"}, {"item", "/NAS1/dl/a.txt"}});
  ASSERT_TRUE(Eventually([&] { return ex->Count("AddRecent") == 1; }));
  auto calls = ex->CallsOf("AddRecent");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"open", "/NAS1/dl/a.txt"}));
  // The service ends its task when the application ends.
  ASSERT_TRUE(d->service->Close());
}

// The user-discovery notice: what it changes in the session, the owner and
// the stamp, whether the update reaches the cloud, and what is published.
TEST(Handlers, UserDiscovered) {
  auto f = Start(Client());
  ASSERT_TRUE(f);
  Events ev(f->dev->app->Logger(), events::StateChanged);
  auto send = [&](const msg::DeviceRegistResponse& n) {
    ASSERT_TRUE(Stream(*f->cloud, kClient, "/device/user-discovered", Frame(n)));
  };
  auto updates = [&] {
    auto r = f->cloud->Records("update");
    return r ? r->size() : 0u;
  };

  // Nothing deleted, nobody listed: nothing at all.
  msg::DeviceRegistResponse quiet;
  quiet.OwnerUserId = 1;
  quiet.OwnerRootUpdated = 44;
  send(quiet);
  EXPECT_TRUE(ev.Quiet());
  EXPECT_EQ(f->reloads.n, 0);
  EXPECT_EQ(f->dev->service->GetOwnerRootUpdated(), 0);
  EXPECT_EQ(f->peer->GetDeviceUsers().size(), 1u);

  // Users, members to be told: the update goes to the cloud, the stamp
  // stays, the owner is taken from the list.
  msg::DeviceRegistResponse members;
  members.DeviceUsers = {UserRec(1, "u-1"), UserRec(2, "u-2")};
  members.OwnerUserId = 1;
  members.OwnerRootUpdated = 55;
  members.NotifyMembers = true;
  send(members);
  ASSERT_TRUE(Eventually([&] { return f->reloads.n == 1; }));
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(f->dev->service->GetOwnerRootUpdated(), 0);
  EXPECT_EQ(f->dev->service->GetOwnerUserToken(), "u-1");
  EXPECT_EQ(f->peer->GetDeviceUsers().size(), 2u);
  EXPECT_EQ(f->dev->link->KeyCache()->GetDeviceUsers().size(), 2u);
  EXPECT_TRUE(f->dev->service->GetDeviceUser("u-1"));
  EXPECT_TRUE(f->dev->service->GetDeviceUser("u-2"));

  // Not to be told: the stamp is stored, no update is sent, the set-up,
  // clean-up and reload still run. An owner id of 0, or one not listed,
  // leaves the owner.
  msg::DeviceRegistResponse silent;
  silent.DeviceUsers = {UserRec(2, "u-2")};
  silent.OwnerUserId = 0;
  silent.OwnerRootUpdated = 66;
  send(silent);
  ASSERT_TRUE(Eventually([&] { return f->reloads.n == 2; }));
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(f->dev->service->GetOwnerRootUpdated(), 66);
  EXPECT_EQ(f->dev->service->GetOwnerUserToken(), "u-1");
  silent.OwnerUserId = 7;
  send(silent);
  ASSERT_TRUE(Eventually([&] { return f->reloads.n == 3; }));
  EXPECT_EQ(f->dev->service->GetOwnerUserToken(), "u-1");
  EXPECT_TRUE(ev.Quiet());

  // The device deleted for everybody: no users, one "devicedeleted".
  msg::DeviceRegistResponse deleted;
  deleted.UserDeleted = true;
  send(deleted);
  auto e = ev.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, json({{"item", "devicedeleted"}}));
  EXPECT_TRUE(Eventually([&] { return f->reloads.n == 4; }));
  EXPECT_TRUE(f->peer->GetDeviceUsers().empty());
  EXPECT_TRUE(ev.Quiet());
}

// The device update: the client lists its users' "dl" root only and never
// the anonymous user, the storage every root; disk usage and the other
// instance travel with it; another status is the error; repositories go
// to the session.
TEST(Handlers, UpdateDeviceToServer) {
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage ? "storage" : "client");
    DeviceOptions o = storage ? DeviceOptions{} : Client();
    o.service.hooks.calc_disk_usage = [] { return std::pair<uint64_t, uint64_t>{1000, 250}; };
    auto f = Start(std::move(o));
    ASSERT_TRUE(f);
    // A storage sends an update of its own as its control session starts:
    // it is let through first, so that only this test's call names the
    // other device below.
    if (storage) {
      ASSERT_TRUE(f->cloud->WaitRecord("update", {}, std::chrono::seconds(60)));
    }
    f->dev->app->StaticInfo().LiveOtherDevice = [] { return std::string("OTHER1"); };
    // A user with "dl" and "photos" (and "cache", which every device user
    // gets), and the anonymous user (no roots without a path resolver). The
    // cloud's own users may be set up beside them on the storage.
    msg::DeviceUser u = UserRec(7, "u-7");
    for (const char* name : {"dl", "photos"}) {
      msg::DeviceRoot r;
      r.Name = name;
      r.AbsPath = std::string("/srv/") + name;
      u.RootPaths[name] = sdkbase::protowire::Box<msg::DeviceRoot>(r);
    }
    ASSERT_TRUE(f->dev->service->DeviceUserSetup(u, nullptr));
    f->dev->service->AnonymousSetup();
    ASSERT_TRUE(f->cloud->ClearRecords());
    ASSERT_TRUE(f->cloud->Settings({{"updateRepos", {{{"userId", 1}, {"userToken", "u-1"}}}}}));
    auto* svc = f->dev->Service<deviceService>();
    ASSERT_TRUE(svc->UpdateDeviceToServer(f->peer));
    // This call's update is the one that names the other device.
    auto rec = f->cloud->WaitRecord("update", [](const json& r) {
      return r.value("request", json::object()).value("liveOtherDevice", "") == "OTHER1";
    });
    ASSERT_TRUE(rec);
    const json req = (*rec)["request"];
    EXPECT_EQ(req.value("deviceType", 0), storage ? 0 : 1) << req.dump();
    EXPECT_EQ(req.value("authCode", ""), "");
    EXPECT_EQ(req.value("diskTotal", 0), 1000);
    EXPECT_EQ(req.value("diskUsed", 0), 250);
    std::map<std::string, json> updates;
    const json ups = req.value("userUpdate", json::array());
    for (const auto& up : ups) updates[up.value("userToken", "")] = up;
    if (!storage) {
      EXPECT_EQ(updates.size(), 1u) << req.dump();
    }
    EXPECT_EQ(updates.contains(api::GetCloudSettings().anonymous_token), storage);
    ASSERT_TRUE(updates.contains("u-7")) << req.dump();
    EXPECT_EQ(updates["u-7"]["rootPaths"].size(), storage ? 3u : 1u) << req.dump();
    EXPECT_TRUE(updates["u-7"]["rootPaths"].contains("dl"));
    auto repos = f->peer->GetDeviceUserRepos();
    ASSERT_TRUE(repos);
    EXPECT_TRUE(repos->contains("u-1"));

    ASSERT_TRUE(f->cloud->Settings({{"updateStatus", "device busy"}}));
    auto st = svc->UpdateDeviceToServer(f->peer);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "device busy");
  }
}

// Lines the "device" facility writes while a test watches.
class LogTap {
 public:
  LogTap() {
    static bool added = false;
    if (!added) {
      added = true;
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& line) {
        std::lock_guard lk(Mu());
        if (Active()) Lines() += line + "\n";
      });
    }
    std::lock_guard lk(Mu());
    Active() = true;
    Lines().clear();
    logger::Default().SetDebug("device", true);
  }
  ~LogTap() {
    logger::Default().SetDebug("device", false);
    std::lock_guard lk(Mu());
    Active() = false;
  }
  std::string Text() {
    std::lock_guard lk(Mu());
    return Lines();
  }

 private:
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  static bool& Active() {
    static bool a = false;
    return a;
  }
  static std::string& Lines() {
    static std::string s;
    return s;
  }
};

// The relay joined on the cloud's behalf carries a peer stream: an HTTP
// request through the fake relay is answered by the device's router. The
// signal's key and device token stay out of the log.
TEST(Handlers, UploadSignalThroughTheRelay) {
  auto f = Start();
  ASSERT_TRUE(f);
  f->dev->app->GetHttpRouter().GET("/api/ping/", [](base::ResponseWriter& w, httpserver::Request&,
                                                    const httpserver::Params&) { (void)w.Write("pong"); });
  LogTap tap;
  auto up = f->cloud->UploadSignal(kStorage, kUser, 0);
  ASSERT_TRUE(up) << up.error().Text();
  auto c = base::Dial("tcp", up->port, kBound);
  ASSERT_TRUE(c);
  (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
  ASSERT_TRUE((*c)->Write("GET /api/ping/ HTTP/1.1\r\nHost: nas\r\nConnection: close\r\n\r\n"));
  auto answer = base::ReadAll(**c);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  EXPECT_TRUE(answer->ends_with("pong")) << *answer;
  auto reg = f->cloud->WaitRecord("uploadRegist");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["id"], up->conn_id);
  EXPECT_EQ((*reg)["toDevice"], kStorage);
  EXPECT_EQ((*reg)["path"], "/forwarder/regist");
  EXPECT_EQ((*reg)["action"], "PUT");
  EXPECT_EQ((*reg)["fromUser"], kUser);
  EXPECT_FALSE((*reg).value("regist", false));

  std::string log = tap.Text();
  EXPECT_NE(log.find("device upload signal"), std::string::npos) << log;
  EXPECT_NE(log.find(up->conn_id), std::string::npos) << log;
  auto state = f->cloud->State();
  ASSERT_TRUE(state);
  std::string token = (*state)["devices"][0]["deviceTokens"].value(kUser, "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(log.find("forwardKey"), std::string::npos) << log;
  EXPECT_EQ(log.find("deviceToken"), std::string::npos) << log;
}

// A relay of the test's own: reads the join under its key, then answers
// with status (or nothing when status is empty) and reports when the
// device closes the connection.
class TestRelay {
 public:
  TestRelay(std::string key, std::string status) : key_(std::move(key)), status_(std::move(status)) {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    task_ = std::thread([this] {
      auto c = l_->Accept();
      if (!c) return;
      accepted_ = true;
      (void)(*c)->SetDeadline(base::RealClock().Now() + kBound);
      conn::MessageHeaderReader r(key_, *c);
      auto h = r.ReadMessage();
      msg::ForwarderRegistRequest req;
      if (h && r.ReadData(req)) {
        path_ = h->msg.Path;
        if (!status_.empty()) {
          msg::ForwarderRegistResponse resp;
          resp.Status = status_;
          (void)conn::PackConnMessage(**c, resp);
        }
      }
      char b[1];
      auto n = (*c)->Read(b);
      closed_by_device_ = n ? *n == 0 : !n.error().Timeout();
      (void)(*c)->Close();
      done_.Close();
    });
  }
  ~TestRelay() {
    (void)l_->Close();
    task_.join();
  }
  std::string Addr() const { return l_->ListenAddr().address; }
  bool WaitDone() { return done_.WaitFor(kBound); }
  bool ClosedByDevice() const { return closed_by_device_; }
  bool Accepted() const { return accepted_; }
  std::string Path() const { return path_; }

 private:
  std::string key_, status_, path_;
  base::ListenerPtr l_;
  std::thread task_;
  base::StopSignal done_;
  std::atomic<bool> accepted_{false}, closed_by_device_{false};
};

// A relay that answers another status, or none: the device gives up the
// connection (the silence bounded at 30 s; shortened here). A key too short
// to split is refused before anything is dialled.
TEST(Handlers, UploadSignalRefusals) {
  DeviceOptions o;
  o.service.relay_answer_timeout = 300ms;
  auto f = Start(std::move(o));
  ASSERT_TRUE(f);
  const std::string key(56, 'r');
  auto signal = [&](const std::string& addr, const std::string& k) {
    msg::ForwarderSignal s;
    s.ConnId = "conn-1";
    s.DeviceId = kStorage;
    s.ForwardKey = k;
    s.ForwardAddr = addr;
    ASSERT_TRUE(Stream(*f->cloud, kStorage, "/device/upload-signal", Frame(s)));
  };
  {
    TestRelay full(key, "full");
    signal(full.Addr(), key);
    ASSERT_TRUE(full.WaitDone());
    EXPECT_EQ(full.Path(), "/forwarder/regist");
    EXPECT_TRUE(full.ClosedByDevice());
  }
  {
    TestRelay silent(key, "");
    auto start = std::chrono::steady_clock::now();
    signal(silent.Addr(), key);
    ASSERT_TRUE(silent.WaitDone());
    EXPECT_TRUE(silent.ClosedByDevice());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  {
    LogTap tap;
    TestRelay never(key.substr(0, 40), "OK");
    signal(never.Addr(), key.substr(0, 40));
    EXPECT_TRUE(Eventually([&] { return tap.Text().find("forward key too short") != std::string::npos; }))
        << tap.Text();
    EXPECT_FALSE(never.Accepted());
  }
}

// A server on loopback that answers one request with head and then stalls.
class StallingServer {
 public:
  explicit StallingServer(std::string head) : head_(std::move(head)) {
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    task_ = std::thread([this] {
      auto c = l_->Accept();
      if (!c) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) return;
        in.append(buf, *n);
      }
      (void)(*c)->Write(head_);
      stop_.WaitFor(60s);
      (void)(*c)->Close();
    });
  }
  ~StallingServer() {
    stop_.Close();
    (void)l_->Close();
    task_.join();
  }
  std::string URL() const { return "http://" + l_->ListenAddr().address + "/slow"; }

 private:
  std::string head_;
  base::ListenerPtr l_;
  base::StopSignal stop_;
  std::thread task_;
};

// The HTTP replay: the cloud's request goes to the "url" extra with its
// method, headers and body; cookies a target sets go with later replays;
// a missing url or another scheme is answered with nothing; a slow target
// is cut at the time-out (10 s; shortened here, whole with QUILLORA_LONG=1).
TEST(Handlers, HttpReplay) {
  bool full = std::getenv("QUILLORA_LONG") != nullptr;
  DeviceOptions o;
  if (!full) o.service.replay_timeout = 500ms;
  const base::Duration cut = o.service.replay_timeout;
  auto f = Start(std::move(o));
  ASSERT_TRUE(f);
  tests::httpstub::Server stub([](const tests::httpstub::Request& r) {
    tests::httpstub::Reply out;
    if (r.target == "/set") out.headers.Add("Set-Cookie", "sid=abc; Path=/");
    if (r.target == "/to-file") {
      out.status = 302;
      out.headers.Add("Location", "file:///etc/passwd");
    }
    out.headers.Add("X-Seen", r.headers.Get("X-Test"));
    out.body = r.method + " " + r.target + " cookie=" + r.headers.Get("Cookie") + " body=" + r.body;
    return out;
  });
  auto replay = [&](const std::string& url, const std::string& request) {
    std::map<std::string, std::string> extra;
    if (!url.empty()) extra["url"] = url;
    auto r = Stream(*f->cloud, kStorage, "/device/http-request", request, kUser, extra, cut + kBound);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : std::string();
  };
  std::string post = "POST /ignored HTTP/1.1\r\nHost: cloud\r\nX-Test: yes\r\nContent-Length: 5\r\n\r\nhello";
  std::string got = replay(stub.URL() + "/set", post);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("X-Seen: yes\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("POST /set cookie= body=hello")) << got;
  got = replay(stub.URL() + "/echo", "GET /x HTTP/1.1\r\nHost: cloud\r\n\r\n");
  EXPECT_TRUE(got.ends_with("GET /echo cookie=sid=abc body=")) << got;

  int before = stub.Requests();
  EXPECT_EQ(replay("", "GET /echo HTTP/1.1\r\nHost: cloud\r\n\r\n"), "");
  EXPECT_EQ(replay("file:///etc/passwd", "GET / HTTP/1.1\r\nHost: cloud\r\n\r\n"), "");
  EXPECT_EQ(replay("ftp://127.0.0.1/x", "GET / HTTP/1.1\r\nHost: cloud\r\n\r\n"), "");
  EXPECT_EQ(stub.Requests(), before);
  got = replay(stub.URL() + "/to-file", "GET / HTTP/1.1\r\nHost: cloud\r\n\r\n");
  EXPECT_EQ(got.find("root:"), std::string::npos) << got;
  EXPECT_EQ(got, "");

  StallingServer slow("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  auto start = std::chrono::steady_clock::now();
  got = replay(slow.URL(), "GET / HTTP/1.1\r\nHost: cloud\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("partial")) << got;
  EXPECT_GE(took, cut);
  EXPECT_LT(took, cut + kBound);
}

// The address probe on the shared port: the cloud's probe is answered
// "OK" under the server key; a sender that is no user is refused before
// its body is read, and a probe for another device gets nothing.
TEST(Handlers, CheckAddr) {
  auto f = Start();
  ASSERT_TRUE(f);
  std::string port = f->dev->app->PortAddr().String();
  msg::CheckExternalAddr ask;
  ask.DeviceId = kStorage;
  ask.NewAddr = port;
  msg::CheckExternalAddr answer;
  ASSERT_TRUE(f->dev->link->TlsRequest(msg::PrepareMessage("1.7.5", "/device/checkAddr", "POST", ""), ask, &answer));
  EXPECT_EQ(answer.Status, "OK");
  EXPECT_EQ(answer.DeviceId, kStorage);

  std::string key = f->peer->ServerKey();
  auto probe = [&](const std::string& from, const msg::CheckExternalAddr* body) -> std::string {
    auto c = base::Dial("tcp", port, kBound);
    EXPECT_TRUE(c);
    if (!c) return "?";
    (void)(*c)->SetDeadline(base::RealClock().Now() + 5s);
    auto w = conn::NewMessageHeaderWriter(KeyPart(key), NoncePart(key), SeedPart(key), *c);
    msg::Message m = msg::PrepareMessage("1.7.5", "/device/checkAddr", "POST", from);
    if (body) {
      EXPECT_TRUE((*w)->WriteMessageData(m, *body));
    } else {
      // A body is announced and never sent: reading it would wait.
      EXPECT_TRUE((*w)->WriteMessage(m, 64));
    }
    auto all = base::ReadAll(**c);
    (void)(*c)->Close();
    if (!all) return "error: " + all.error().Text();
    return *all;
  };
  EXPECT_EQ(probe("stranger", nullptr), "");
  msg::CheckExternalAddr other;
  other.DeviceId = "OTHER";
  other.NewAddr = port;
  EXPECT_EQ(probe("", &other), "");
  EXPECT_EQ(probe(kUser, &other), "");
  // A user's probe for this device is answered, enciphered.
  std::string ok = probe(kUser, &ask);
  EXPECT_GT(ok.size(), 4u);
}

}  // namespace
}  // namespace quillora::device
