// Folder-sync routes across two processes: a request the client forwards
// answers with the storage's sync folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lib/httpclient/client.h"
#include "tests/appnode/pair.h"
#include "tests/netlab/netlab.h"

namespace quillora::tests::appnode {
namespace zidovroutes_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr base::Duration kBound = 60s;

struct Http {
  httpclient::Client http{httpclient::Options{.timeout = 30s}};
  // The namespace the calls are made from (the caller's when null).
  netlab::Host* from = nullptr;
  json Do(const std::string& method, const std::string& url, const json& body = nullptr) {
    if (from) return from->Thread().Run([&] { return DoHere(method, url, body); });
    return DoHere(method, url, body);
  }
  json DoHere(const std::string& method, const std::string& url, const json& body) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers.Set("SESSIONID", kPairSession);
    if (!body.is_null()) req.body = body.dump();
    auto r = http.Do(req);
    if (!r) return json{{"transport", r.error().Text()}};
    auto j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json{{"raw", r->body}} : j;
  }
};

bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int64_t BusinessID(fakecloud::FakeCloud& cloud, const std::string& device) {
  auto st = cloud.State();
  if (!st) return 0;
  for (const auto& d : (*st)["devices"])
    if (d.value("deviceId", "") == device) return d.value("id", int64_t{0});
  return 0;
}

bool HasFolder(const json& reply, int64_t zidov_id) {
  if (!reply.contains("result") || !reply["result"].is_array()) return false;
  for (const auto& f : reply["result"])
    if (f.value("zidovId", int64_t{0}) == zidov_id) return true;
  return false;
}

TEST(AppNodeZidov, AForwardedRequestAnswersWithTheStoragesFolders) {
  auto p = StartPair();
  ASSERT_TRUE(p) << p.error().Text();
  auto& pair = **p;
  Http h;
  const std::string fwd = "?deviceId=" + kPairStorage;
  auto made = h.Do("POST", pair.AUrl("/api/file/basic/createFolder/" + fwd),
                   {{"path", "/" + kPairStorage + "/private/team"}});
  ASSERT_EQ(made, json::object()) << made.dump();
  const int64_t biz = BusinessID(*pair.cloud, kPairStorage);
  ASSERT_NE(biz, 0);
  json storages = json::array({{{"deviceBusinessId", biz},
                                {"deviceId", kPairStorage},
                                {"deviceType", 0},
                                {"relativePath", "/" + kPairStorage + "/private/team"}}});
  json clusters = json::array({{{"zidovId", 5},
                                {"zidovName", "Team"},
                                {"latestVersion", 1},
                                {"storages", storages},
                                {"owners", json::array()},
                                {"members", json::array()}}});
  ASSERT_TRUE(pair.cloud->Call("POST", "/control/zidov/clusters", {{"clusters", clusters}}));
  // The cloud's push reaches the storage; until then a status request for
  // the cluster reloads it synchronously.
  json status;
  ASSERT_TRUE(Eventually([&] {
    status = h.Do("POST", pair.AUrl("/api/zidov/folder/status/" + fwd), {{"zidovId", 5}});
    return status.contains("result");
  })) << status.dump() << "\n" << pair.b->program->Output();
  EXPECT_EQ(status["result"]["latestVersion"], 1) << status.dump();
  json folders = h.Do("GET", pair.AUrl("/api/zidov/local/folders/" + fwd));
  EXPECT_TRUE(HasFolder(folders, 5)) << folders.dump();
  // The client's own list does not have it.
  json own = h.Do("GET", pair.AUrl("/api/zidov/local/folders/"));
  EXPECT_FALSE(HasFolder(own, 5)) << own.dump();
  // Settings read and written on the storage through the client.
  json wrote = h.Do("POST", pair.AUrl("/api/zidov/folder/setting/write/" + fwd),
                    {{"zidovId", 5}, {"versionControl", "simple"}, {"versionSimple", {{"keep", 4}}}});
  EXPECT_FALSE(wrote.contains("success")) << wrote.dump();
  json read = h.Do("POST", pair.AUrl("/api/zidov/folder/setting/read/" + fwd), {{"zidovId", 5}});
  EXPECT_EQ(read["result"]["versionControl"], "simple") << read.dump();
  EXPECT_EQ(read["result"]["versionSimple"]["keep"], 4) << read.dump();
}

}  // namespace
}  // namespace zidovroutes_test
}  // namespace quillora::tests::appnode
