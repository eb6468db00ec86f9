// A client instance that goes away and comes back: stopped in order or
// killed, then started again in its own folder with the same device id, it
// signs in and answers its own routes and the storage's (forwarded) within
// a bounded time; and a second client of the user signed in with the same
// session leaves the first one working. The instances are `appnode`
// processes on the fake cloud, or live in the test's process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/httpclient/client.h"
#include "tests/appnode/pair.h"
#include "tests/appnode/process.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::tests::appnode {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kComeBackBound = 30s;
constexpr char kStorageFileText[] = "hello from the storage";

struct CloudAndStorage {
  std::string dir;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  std::string identity;
  std::unique_ptr<NodeProcess> storage;
  ~CloudAndStorage() {
    storage.reset();
    if (cloud) cloud->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void StartCloudAndStorageNode(CloudAndStorage& c) {
  std::string t = "/tmp/appnode-restart-XXXXXX";
  ASSERT_TRUE(mkdtemp(t.data()));
  c.dir = t;
  auto id = fakecloud::MakeIdentity(c.dir + "/cloud");
  ASSERT_TRUE(id) << id.error().Text();
  auto device_dir = UseDeviceIdentity(*id);
  ASSERT_TRUE(device_dir) << device_dir.error().Text();
  c.identity = *device_dir;
  auto cloud = fakecloud::FakeCloud::Start({.identity = *id, .seed = PairSeed()});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  c.cloud = std::move(*cloud);
  auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", c.cloud->Addrs().ApiUrl(), "-identity",
                             c.identity, "-dir", c.dir + "/b"});
  ASSERT_TRUE(b) << b.error().Text();
  c.storage = std::move(*b);
  ASSERT_NE(c.storage->program->Output().find("\"peer\":\"ok\""), std::string::npos) << c.storage->program->Output();
  // A file of the storage for the byte route.
  testdevice::PathResolverDouble roots(c.dir + "/b");
  const std::string root = roots.DefaultDeviceRootPath(kPairUser, "private").abs_path;
  std::filesystem::create_directories(root);
  std::ofstream(root + "/hello.txt") << kStorageFileText;
}

std::unique_ptr<NodeProcess> StartClientNode(CloudAndStorage& c, const std::string& id, const std::string& dir) {
  auto a = StartNodeProcess({"-id", id, "-type", "1", "-server", c.cloud->Addrs().ApiUrl(), "-identity", c.identity,
                             "-dir", dir});
  EXPECT_TRUE(a) << a.error().Text();
  return a ? std::move(*a) : nullptr;
}

struct RouteAnswer {
  int status = 0;
  std::string body;
};

RouteAnswer CallRoute(const std::string& method, const std::string& url, const std::string& body = "") {
  httpclient::Client http(httpclient::Options{.timeout = 20s});
  base::Headers h;
  h.Set("SESSIONID", kPairSession);
  if (!body.empty()) h.Set("Content-Type", "application/json");
  auto r = http.Do(httpclient::Request{method, url, std::move(h), body});
  if (!r) return {0, r.error().Text()};
  return {r->status, r->body};
}

// Signs in on the client (unless sign_in is false) with the user's session,
// then asks its own headers route, the storage's and a file of the storage
// (both forwarded there); waits up to kComeBackBound for both to answer as their device. Empty when they
// did, else what the last attempt got.
std::string SignInAndUseRoutes(const std::string& port, const std::string& self = kPairClient, bool sign_in = true) {
  const std::string base = "http://" + port;
  if (sign_in) {
    RouteAnswer login = CallRoute("POST", base + "/api/user/loginSession/",
                        json{{"uuid", kPairUser}, {"sessionId", kPairSession}}.dump());
    if (login.status != 200 || !json::parse(login.body, nullptr, false).contains("result")) {
      return "login: " + std::to_string(login.status) + " " + login.body;
    }
  }
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + kComeBackBound; std::chrono::steady_clock::now() < end;) {
    last.clear();
    for (const auto& [query, want] : {std::pair<std::string, std::string>{"", self},
                                      {"?deviceId=" + kPairStorage, kPairStorage}}) {
      RouteAnswer r = CallRoute("GET", base + "/api/appnode/headers/" + query);
      json j = json::parse(r.body, nullptr, false);
      if (r.status != 200 || !j.is_object() || j.value("device", "") != want || j.value("user", "") != kPairUser) {
        last += "headers" + query + ": " + std::to_string(r.status) + " " + r.body + "\n";
      }
    }
    // The storage's file bytes, forwarded there.
    const std::string file = "/fileserve/" + kPairStorage + "/private/hello.txt?deviceId=" + kPairStorage;
    RouteAnswer f = CallRoute("GET", base + file);
    if (f.status != 200 || f.body != kStorageFileText) {
      last += file + ": " + std::to_string(f.status) + " " + f.body + "\n";
    }
    if (last.empty()) return "";
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

TEST(AppNodeRestart, ClientComesBackWithTheSameDeviceId) {
  CloudAndStorage c;
  ASSERT_NO_FATAL_FAILURE(StartCloudAndStorageNode(c));
  const std::string dir = c.dir + "/a";
  auto a = StartClientNode(c, kPairClient, dir);
  ASSERT_TRUE(a);
  ASSERT_EQ(SignInAndUseRoutes(a->port), "") << a->program->Output();

  struct Case {
    const char* name;
    bool kill;
  };
  for (const Case& k : {Case{"orderly stop", false}, Case{"SIGKILL", true}, Case{"orderly stop again", false}}) {
    SCOPED_TRACE(k.name);
    if (k.kill) {
      ASSERT_EQ(::kill(a->program->Pid(), SIGKILL), 0);
    }
    (void)a->program->Stop(10s);
    const std::string before = a->program->Output();
    a.reset();
    a = StartClientNode(c, kPairClient, dir);
    ASSERT_TRUE(a);
    EXPECT_EQ(SignInAndUseRoutes(a->port), "") << "before:\n" << before << "\nafter:\n" << a->program->Output()
                                          << "\nstorage:\n" << c.storage->program->Output();
  }
}

// A second client of the user signs in with the same session: both keep
// answering their own routes and the storage's.
TEST(AppNodeRestart, TwoClientsShareOneSession) {
  CloudAndStorage c;
  ASSERT_NO_FATAL_FAILURE(StartCloudAndStorageNode(c));
  auto a = StartClientNode(c, kPairClient, c.dir + "/a");
  ASSERT_TRUE(a);
  ASSERT_EQ(SignInAndUseRoutes(a->port, kPairClient), "") << a->program->Output();
  auto other = StartClientNode(c, "PC2", c.dir + "/c");
  ASSERT_TRUE(other);
  EXPECT_EQ(SignInAndUseRoutes(other->port, "PC2"), "") << other->program->Output();
  EXPECT_EQ(SignInAndUseRoutes(a->port, kPairClient, /*login=*/false), "")
      << "first client:\n" << a->program->Output() << "\nstorage:\n" << c.storage->program->Output();
  EXPECT_EQ(SignInAndUseRoutes(other->port, "PC2", /*login=*/false), "") << other->program->Output();
}

// The same within one process: an instance closed and made again on its
// folder, and two instances of the user signed in with one session.
TEST(AppNodeRestart, InProcessClientComesBackAndSharesItsSession) {
  CloudAndStorage c;
  ASSERT_NO_FATAL_FAILURE(StartCloudAndStorageNode(c));
  auto start = [&](const std::string& id, const std::string& dir) {
    auto n = Node::Start({.device_id = id, .server = c.cloud->Addrs().ApiUrl(), .dir = dir});
    EXPECT_TRUE(n) << n.error().Text();
    return n ? std::move(*n) : nullptr;
  };
  auto port = [](const std::unique_ptr<Node>& n) { return n->app->PortAddr().String(); };
  auto a = start(kPairClient, c.dir + "/a");
  ASSERT_TRUE(a);
  ASSERT_EQ(SignInAndUseRoutes(port(a)), "");
  a.reset();
  a = start(kPairClient, c.dir + "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(SignInAndUseRoutes(port(a)), "") << "storage:\n" << c.storage->program->Output();

  auto other = start("PC2", c.dir + "/c");
  ASSERT_TRUE(other);
  EXPECT_EQ(SignInAndUseRoutes(port(other), "PC2"), "");
  EXPECT_EQ(SignInAndUseRoutes(port(a), kPairClient, /*sign_in=*/false), "")
      << "storage:\n" << c.storage->program->Output();
}

}  // namespace
}  // namespace quillora::tests::appnode
