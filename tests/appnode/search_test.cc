// Searching a storage's root end to end between two processes: the client
// A (this process) pushes a tree into the storage B's searchable root over
// the transfer streams, and every pushed file becomes findable through the
// file API's search on B (asked at A's port, forwarded over the peer link);
// a file removed through the file API is no longer found; B restarted on
// the same folder opens its snapshot instead of walking its root again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/httpclient/client.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode::search_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr base::Duration kBound = 120s;
constexpr int kFiles = 1000;

std::string Field(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string FileName(int i) {
  char b[32];
  snprintf(b, sizeof b, "pushed%04d.txt", i);
  return b;
}

// A pushed file as search entries name it.
std::string InRoot(int i) { return "/private/tree/" + FileName(i); }

template <class F>
bool WaitFor(F&& ok, base::Duration bound = kBound) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

class SearchPair : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<Pair>();
    std::string t = "/tmp/appnode-search-XXXXXX";
    ASSERT_TRUE(mkdtemp(t.data()));
    pair_->dir = t;
    root_ = pair_->dir + "/broot";
    stdfs::create_directories(root_);
    auto id = fakecloud::MakeIdentity(pair_->dir + "/cloud");
    ASSERT_TRUE(id) << id.error().Text();
    auto device_dir = UseDeviceIdentity(*id);
    ASSERT_TRUE(device_dir) << device_dir.error().Text();
    identity_ = *device_dir;
    // The storage's "private" root is marked searchable by the cloud.
    json seed = PairSeed();
    for (auto& d : seed["devices"]) {
      if (d["deviceId"] == kPairStorage) {
        d["rootPaths"] = {{"private", {{"name", "private"}, {"absPath", root_}, {"searchSupported", true}}}};
      }
    }
    auto cloud = fakecloud::FakeCloud::Start({.identity = *id, .seed = seed});
    ASSERT_TRUE(cloud) << cloud.error().Text();
    pair_->cloud = std::move(*cloud);
    ASSERT_NO_FATAL_FAILURE(StartB());
    auto a = Node::Start({.device_id = kPairClient, .server = pair_->cloud->Addrs().ApiUrl()});
    ASSERT_TRUE(a) << a.error().Text();
    pair_->a = std::move(*a);
    auto login = pair_->a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    ASSERT_TRUE(login) << login.error().Text();
    session_.Set("SESSIONID", kPairSession);
  }
  void TearDown() override { pair_.reset(); }

  // B on its kept folder, so that a restart is the same device with its data.
  void StartB() {
    auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", pair_->cloud->Addrs().ApiUrl(),
                               "-identity", identity_, "-dir", pair_->dir + "/b"});
    ASSERT_TRUE(b) << b.error().Text();
    pair_->b = std::move(*b);
    ASSERT_NE(pair_->b->program->Output().find("\"peer\":\"ok\""), std::string::npos) << pair_->b->program->Output();
  }

  // A request at A's port for B; null when it failed.
  json Post(const std::string& path, const json& body) {
    base::Headers h = session_;
    h.Set("Content-Type", "application/json");
    auto r = http_.Do(httpclient::Request{"POST", pair_->AUrl(path + "?deviceId=" + kPairStorage), h, body.dump()});
    if (!r || r->status != 200) return json();
    json j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json() : j;
  }

  // The names of every match of a search in B's root, paged to its end;
  // false when a page failed or an entry came twice. A page holds up to
  // one entry more than asked, and the next page starts with that entry
  // again; a finished search gives an empty page and the same cursor.
  bool SearchAll(const std::string& text, std::set<std::string>& names, std::string& why) {
    names.clear();
    std::string position, last;
    for (int page = 0; page < 1000; page++) {
      json r = Post("/api/file/basic/search/",
                    {{"rootName", "private"}, {"text", text}, {"position", position}, {"pageSize", 100}});
      if (!r.is_object() || !r.contains("result")) {
        why = "page " + std::to_string(page) + ": " + r.dump();
        return false;
      }
      const json& entries = r["result"]["entries"];
      bool first = true;
      for (const auto& e : entries) {
        std::string name = Field(e, "rootPath");
        if (first && name == last) {
          first = false;
          continue;
        }
        first = false;
        if (!names.insert(name).second) {
          why = "twice: " + e.dump();
          return false;
        }
      }
      if (entries.is_array() && !entries.empty()) last = Field(entries.back(), "rootPath");
      std::string next = Field(r["result"], "next");
      if (!entries.is_array() || entries.empty() || next.empty() || next == position) return true;
      position = next;
    }
    why = "no end of pages";
    return false;
  }

  json Status() {
    json r = Post("/api/file/search/status/", {{"rootName", "private"}});
    return r.is_object() ? r["result"] : json();
  }

  std::unique_ptr<Pair> pair_;
  std::string root_, identity_;
  base::Headers session_;
  httpclient::Client http_{httpclient::Options{.timeout = 60s, .max_body = 64 << 20}};
};

TEST_F(SearchPair, PushedFilesAreFoundRemovedOnesGoAndARestartOpensTheSnapshot) {
  // A's download root holds the tree to push.
  std::string dl;
  ASSERT_TRUE(WaitFor([&] {
    auto ex = pair_->a->app->GetDeviceService()->GetExplorer(kPairUser);
    if (!ex || !*ex) return false;
    auto roots = (*ex)->RootPaths();
    auto it = roots.find("dl");
    if (it == roots.end() || it->second.AbsPath.empty()) return false;
    dl = it->second.AbsPath;
    return true;
  })) << "A never set up its roots";
  stdfs::create_directories(dl + "/tree");
  for (int i = 0; i < kFiles; i++) std::ofstream(dl + "/tree/" + FileName(i)) << "file " << i << "\n";

  // B's root is indexed before anything arrives.
  ASSERT_TRUE(WaitFor([&] { return Status().is_object(); })) << "B's root is not searchable";

  auto keys = pair_->a->app->Rsync(base::Background(), {"/" + kPairClient + "/dl/tree"}, "/" + kPairStorage + "/private",
                                   "", "copy", kPairUser, false);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_TRUE(WaitFor([&] {
    int n = 0;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(root_ + "/tree", ec); !ec && it != stdfs::directory_iterator(); ++it) n++;
    return n == kFiles;
  })) << "the tree never arrived whole";

  // Every pushed file is found, each once, without any walk of the root.
  std::set<std::string> want;
  for (int i = 0; i < kFiles; i++) want.insert(InRoot(i));
  std::set<std::string> got;
  std::string why;
  EXPECT_TRUE(WaitFor([&] {
    if (!SearchAll("pushed", got, why)) return false;
    return got == want;
  })) << why << " found " << got.size() << " of " << kFiles;
  ASSERT_TRUE(SearchAll("pushed0500", got, why)) << why;
  EXPECT_EQ(got, std::set<std::string>{InRoot(500)});

  // Removed through the file API: no longer found.
  json rm = Post("/api/file/basic/remove/", {{"paths", {"/" + kPairStorage + "/private/tree/" + FileName(7)}}});
  ASSERT_EQ(rm, json::object()) << rm.dump();
  EXPECT_TRUE(WaitFor([&] { return SearchAll("pushed0007", got, why) && got.empty(); })) << why << " " << got.size();

  // A build from the file system makes the root's snapshot.
  ASSERT_TRUE(Post("/api/file/basic/index/", {{"rootName", "private"}}).is_object());
  ASSERT_TRUE(WaitFor([&] {
    json s = Status();
    return s.is_object() && !s.value("indexing", false) && !s.value("needRefresh", false) &&
           !Field(s, "lastIndexAllTime").empty();
  })) << Status().dump();

  // Restarted on the same folder, B opens its snapshot: a file that came
  // while it was down (made by another program) is not found until the
  // next build from the file system, and every file pushed before is.
  pair_->b.reset();
  std::ofstream(root_ + "/tree/offline.txt") << "made while B was down\n";
  ASSERT_NO_FATAL_FAILURE(StartB());
  EXPECT_TRUE(WaitFor([&] { return SearchAll("pushed0999", got, why) && got.size() == 1; })) << why;
  json st = Status();
  EXPECT_FALSE(st.value("needRefresh", false)) << st.dump();
  EXPECT_FALSE(st.value("indexing", false)) << st.dump();
  ASSERT_TRUE(SearchAll("offline", got, why)) << why;
  EXPECT_TRUE(got.empty()) << "the restart walked the root";
  ASSERT_TRUE(SearchAll("pushed", got, why)) << why;
  EXPECT_EQ(got.size(), static_cast<size_t>(kFiles - 1));
  EXPECT_FALSE(got.contains(InRoot(7)));
}

}  // namespace
}  // namespace quillora::tests::appnode::search_e2e
