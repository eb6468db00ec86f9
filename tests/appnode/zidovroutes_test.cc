// Folder sync across two processes: a request the client forwards answers
// with the storage's sync folders; a cluster of a client and a storage
// syncs both ways on loopback and behind NATs, restores a version through
// the routes and survives a receiver killed mid-sync; a storage started
// again on its folder is the same engine device, signed in through its
// local API.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/api/transport.h"
#include "lib/base/context.h"
#include "tests/appnode/cluster.h"
#include "tests/appnode/pair.h"
#include "tests/netlab/netlab.h"
#include "utils/randstring.h"

namespace quillora::tests::appnode {
namespace zidovroutes_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The first transfer of a fresh cluster: each engine may look the other up
// before the other's first announcement, and that miss is kept for a
// minute before the next lookup, so the link can take up to two minutes.
constexpr base::Duration kFirstLink = 240s;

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

void Start(ClusterPair& c, ClusterLab lab = {}) {
  auto st = c.Start(lab);
  ASSERT_TRUE(st) << st.error().Text();
}

bool TreeOn(const std::string& dir, const std::map<std::string, std::string>& tree) {
  for (const auto& [name, content] : tree)
    if (ReadFile(dir + "/" + name) != content) return false;
  return true;
}

// Temporary files of the engine and conflict copies below dir.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(".zidov.") || n.starts_with("~zidov~") || n.find(".sync-conflict-") != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// Both sides' status of the folder through the routes: nothing needed,
// the same global counts, both idle; and both trees have the same files
// with the same SHA-256.
void ExpectTreesAgree(ClusterPair& c) {
  json sa, sb;
  auto settled = [&](const json& st) {
    if (!st.contains("result")) return false;
    const json& r = st["result"];
    return r.value("state", "") == "idle" && r["need"].value("totalItems", int64_t{0}) == 0;
  };
  EXPECT_TRUE(Eventually([&] {
    sa = c.h.Do("POST", c.AUrl("/api/zidov/folder/status/"), {{"zidovId", 6}});
    sb = c.h.Do("POST", c.AUrl("/api/zidov/folder/status/" + c.fwd), {{"zidovId", 6}});
    return settled(sa) && settled(sb) && sa["result"]["global"] == sb["result"]["global"];
  })) << sa.dump() << "\n" << sb.dump();
  std::map<std::string, std::string> da, db;
  EXPECT_TRUE(Eventually([&] {
    da = TreeDigests(c.aDir);
    db = TreeDigests(c.bDir);
    return da == db;
  })) << Listing(c.aDir) << "\n" << Listing(c.bDir);
  EXPECT_FALSE(da.empty());
}

// Versions kept on the storage (five of each file); changes seen by the
// watcher, the periodic scan an hour away.
void KeepVersionsOnTheStorage(ClusterPair& c) {
  json wrote = c.h.Do("POST", c.AUrl("/api/zidov/folder/setting/write/" + c.fwd),
                      {{"zidovId", 6}, {"versionControl", "simple"}, {"versionSimple", {{"keep", 5}}},
                       {"fsWatcherEnable", true}, {"rescanIntervalS", 3600}});
  ASSERT_FALSE(wrote.contains("success")) << wrote.dump();
}

// Overwritten on the client: the storage keeps the old content of
// dir/file, which is listed, restored there through the routes and synced
// back.
void RestoreThroughTheRoutes(ClusterPair& c, const std::string& dir, const std::string& file,
                             const std::map<std::string, std::string>& tree) {
  auto& h = c.h;
  const std::string name = dir + "/" + file;
  const std::string old = tree.at(name);
  WriteFile(c.aDir + "/" + name, "overwritten");
  c.Rescan("");
  ASSERT_TRUE(Eventually([&] { return ReadFile(c.bDir + "/" + name) == "overwritten"; })) << c.Diag();
  json list;
  std::string versionTime;
  ASSERT_TRUE(Eventually([&] {
    list = h.Do("POST", c.AUrl("/api/zidov/version/list/" + c.fwd), {{"zidovId", 6}, {"path", dir}});
    if (!list.contains("result") || !list["result"].is_array()) return false;
    for (const auto& f : list["result"])
      if (f.value("name", "") == file && f.contains("versions") && f["versions"].is_array() &&
          !f["versions"].empty())
        versionTime = f["versions"][0].value("versionTime", "");
    return !versionTime.empty();
  })) << list.dump();
  json restored = h.Do("POST", c.AUrl("/api/zidov/version/restore/" + c.fwd),
                       {{"zidovId", 6}, {"versions", {{{"path", name}, {"versionTime", versionTime}}}}});
  ASSERT_TRUE(restored.contains("result")) << restored.dump();
  EXPECT_TRUE(restored["result"].is_null() || restored["result"].empty()) << restored.dump();
  c.Rescan(c.fwd);
  ASSERT_TRUE(Eventually([&] { return ReadFile(c.aDir + "/" + name) == old; }))
      << list.dump() << "\n" << restored.dump() << "\n" << Listing(c.bDir + "/" + dir) << c.Diag();
}

TEST(AppNodeZidov, AClusterSyncsBothWaysAndRestoresThroughTheRoutes) {
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(Start(c));
  auto& h = c.h;
  ASSERT_NO_FATAL_FAILURE(KeepVersionsOnTheStorage(c));

  // A tree made on the client reaches the storage.
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 40; ++i) {
    std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    tree[name] = std::string(1000 + i * 37, static_cast<char>('a' + i % 26));
    WriteFile(c.aDir + "/" + name, tree[name]);
  }
  EXPECT_FALSE(c.Rescan("").contains("success"));
  ASSERT_TRUE(Eventually([&] { return TreeOn(c.bDir, tree); }, kFirstLink)) << c.Diag();

  // An edit on the storage comes back.
  tree["d1/f1.bin"] = "edited on the storage";
  WriteFile(c.bDir + "/d1/f1.bin", tree["d1/f1.bin"]);
  c.Rescan(c.fwd);
  ASSERT_TRUE(Eventually([&] { return TreeOn(c.aDir, tree); })) << c.Diag();

  // Paused on the storage, a new file stays on the client until the resume.
  ASSERT_FALSE(h.Do("POST", c.AUrl("/api/zidov/folder/pause/" + c.fwd), {{"zidovId", 6}}).contains("success"));
  WriteFile(c.aDir + "/held.txt", "held");
  c.Rescan("");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ReadFile(c.bDir + "/held.txt"), "<missing>");
  ASSERT_FALSE(h.Do("POST", c.AUrl("/api/zidov/folder/resume/" + c.fwd), {{"zidovId", 6}}).contains("success"));
  ASSERT_TRUE(Eventually([&] { return ReadFile(c.bDir + "/held.txt") == "held"; })) << c.Diag();

  ASSERT_NO_FATAL_FAILURE(RestoreThroughTheRoutes(c, "d2", "f2.bin", tree));
  EXPECT_EQ(Leftovers(c.aDir), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(c.bDir), std::vector<std::string>{});
  ExpectTreesAgree(c);
}

// The receiving storage is killed at random points of a sync and started
// again on its folder: every file is at each moment its old content or the
// whole new one, the sync completes, and no temporary file or conflict
// copy is left. 5 kills, 50 with QUILLORA_LONG.
TEST(AppNodeZidov, KillTrialTheReceiverKilledMidSyncCompletes) {
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(Start(c));
  const bool long_run = std::getenv("QUILLORA_LONG") != nullptr;
  const int kills = long_run ? 50 : 5;
  std::mt19937 rng(std::random_device{}());
  std::map<std::string, std::string> v1, v2;
  for (int i = 0; i < 24; ++i) {
    std::string name = "k" + std::to_string(i % 3) + "/f" + std::to_string(i);
    std::string a(256 << 10, '\0'), b(256 << 10, '\0');
    for (size_t j = 0; j < a.size(); ++j) {
      a[j] = static_cast<char>(rng());
      b[j] = static_cast<char>(rng());
    }
    v1[name] = a;
    v2[name] = b;
    WriteFile(c.aDir + "/" + name, a);
  }
  c.Rescan("");
  ASSERT_TRUE(Eventually([&] { return TreeOn(c.bDir, v1); }, kFirstLink)) << c.Diag();
  for (const auto& [name, content] : v2) WriteFile(c.aDir + "/" + name, content);
  c.Rescan("");
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    c.KillB();
    for (const auto& [name, content] : v2) {
      const std::string got = ReadFile(c.bDir + "/" + name);
      EXPECT_TRUE(got == v1[name] || got == content) << name << " holds neither content after kill " << k;
    }
    ASSERT_TRUE(c.StartB()) << c.Diag();
  }
  // The client's engine may have looked the restarted storage up before
  // its announcement and keeps that miss for a while.
  ASSERT_TRUE(Eventually([&] { return TreeOn(c.bDir, v2); }, kFirstLink)) << c.Diag();
  // Temporary files go with the next scan of the folder.
  c.Rescan(c.fwd);
  EXPECT_TRUE(Eventually([&] { return Leftovers(c.bDir).empty(); })) << testing::PrintToString(Leftovers(c.bDir));
  EXPECT_EQ(Leftovers(c.aDir), std::vector<std::string>{});
}

// Each main engine's own REST listener in the trials behind NATs: every
// namespace has its own loopback, so the same address serves both sides.
constexpr const char* kRestAddress = "127.0.0.1:8384";

// An environment variable set for the scope; the engines read it as they
// start, in this process and in the storage's.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// One engine's REST API, called from the namespace it listens in.
struct EngineRest {
  Http h;
  EngineRest(netlab::Host* host, const std::string& key) {
    h.from = host;
    h.api_key = key;
  }
  // Always an object, so that a missing field reads as its default.
  json Get(const std::string& path) { return Object(h.Do("GET", std::string("http://") + kRestAddress + path)); }
  json Post(const std::string& path) { return Object(h.Do("POST", std::string("http://") + kRestAddress + path)); }
  static json Object(json j) { return j.is_object() ? j : json{{"raw", j.dump()}}; }
  // The engine's own device ID, once its listener answers.
  std::string ID() {
    std::string id;
    json st;
    EXPECT_TRUE(Eventually([&] {
      st = Get("/rest/system/status");
      id = st.value("myID", "");
      return !id.empty();
    })) << st.dump();
    return id;
  }
  json Completion(const std::string& device) {
    return Get(std::string("/rest/db/completion?folder=") + kClusterFolder + "&device=" + device);
  }
  json Status() { return Get(std::string("/rest/db/status?folder=") + kClusterFolder); }
  json Connection(const std::string& device) {
    json all = Get("/rest/system/connections");
    if (!all.contains("connections") || !all["connections"].contains(device) ||
        !all["connections"][device].is_object())
      return json::object();
    return all["connections"][device];
  }
};

// Whether an engine's REST API says the other device has everything.
bool Complete(EngineRest& r, const std::string& device, json* last) {
  *last = r.Completion(device);
  return last->value("completion", 0.0) == 100 && last->value("needItems", int64_t{-1}) == 0 &&
         last->value("needDeletes", int64_t{-1}) == 0;
}

// Behind NATs: the client and the storage on two LANs behind
// port-restricted gateways, then the storage behind a symmetric one (the
// link then goes through the cloud's relay), the cloud on the public side.
// Each main engine's REST API listens on its own address in its
// namespace. A tree made on the client reaches the storage; edits, renames
// and deletes come back; pause holds a new file until the resume; a file
// changed on both sides keeps both contents; an overwritten file is
// restored through the routes; completion, status and the SHA-256 of both
// trees agree.
void SyncBehindNats(netlab::Nat storage_nat, const std::string& name) {
  const std::string key = utils::RandStringRunes(32);
  ScopedEnv address("TVGUIADDRESS", kRestAddress);
  ScopedEnv apiKey("TVGUIAPIKEY", key);
  netlab::Lab lab(name);
  auto& gwa = lab.AddGateway("gwa", netlab::Nat::kPortRestricted);
  auto& gwb = lab.AddGateway("gwb", storage_nat);
  auto& pub = lab.AddPublicHost("cloud");
  pub.Exec({"ip", "route", "add", "default", "dev", "eth0"});
  auto& ha = lab.AddHost(gwa, "a");
  auto& hb = lab.AddHost(gwb, "b");
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(Start(c, {.pub = &pub, .a = &ha, .b = &hb}));
  ASSERT_NO_FATAL_FAILURE(KeepVersionsOnTheStorage(c));
  EngineRest ra(&ha, key), rb(&hb, key);
  const std::string idA = ra.ID(), idB = rb.ID();
  ASSERT_FALSE(idA.empty() || idB.empty());
  ASSERT_NE(idA, idB);
  // The key is checked.
  EngineRest stranger(&ha, "not-the-key");
  EXPECT_FALSE(stranger.Get("/rest/system/status").contains("myID"));

  const bool long_run = std::getenv("QUILLORA_LONG") != nullptr;
  const int files = long_run ? 10000 : 1000;
  const size_t each = (long_run ? (1ull << 30) : (64ull << 20)) / files;
  std::map<std::string, std::string> tree;
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string name = "t" + std::to_string(i % 20) + "/f" + std::to_string(i);
    std::string content(each, '\0');
    for (auto& ch : content) ch = static_cast<char>(rng());
    WriteFile(c.aDir + "/" + name, content);
    tree[name] = std::move(content);
  }
  json scan = ra.Post(std::string("/rest/db/scan?folder=") + kClusterFolder);
  ASSERT_FALSE(scan.contains("transport")) << scan.dump();
  json done;
  ASSERT_TRUE(Eventually([&] { return Complete(ra, idB, &done) && TreeOn(c.bDir, tree); },
                         long_run ? 3600s : 480s))
      << done.dump() << "\n" << c.Diag();

  // Both engines are linked. Behind the symmetric NAT no hole can be
  // punched: one of the cloud's relays carries the link the engines'
  // streams ride, so the storage's engine sees the client at the relay's
  // address on the public side.
  json conn = rb.Connection(idA);
  EXPECT_TRUE(conn.value("connected", false)) << conn.dump();
  if (storage_nat == netlab::Nat::kSymmetric) {
    auto carried = c.AHost()->Thread().Run([&] {
      return c.AApp().GetTransport()->OpenStream2(base::Background(), kPairUser, kPairStorage,
                                                 app::api::DeviceType::DeviceTypeShare, app::api::kAllPaths, 0);
    });
    ASSERT_TRUE(carried) << carried.error().Text();
    (void)carried->conn->Close();
    EXPECT_TRUE(carried->peer_type == app::api::kPeerForwarder0 || carried->peer_type == app::api::kPeerForwarder1)
        << "link type " << carried->peer_type;
    EXPECT_TRUE(conn.value("address", "").starts_with(pub.Address() + ":")) << conn.dump();
    auto paired = c.Cloud().Records("relayPair");
    ASSERT_TRUE(paired) << paired.error().Text();
    EXPECT_FALSE(paired->empty()) << "no relay paired the two devices";
  }

  // Edits, renames and deletes on the storage reach the client.
  tree["t1/f1"] = "edited";
  WriteFile(c.bDir + "/t1/f1", tree["t1/f1"]);
  std::filesystem::rename(c.bDir + "/t2/f2", c.bDir + "/t2/renamed");
  tree["t2/renamed"] = tree["t2/f2"];
  tree.erase("t2/f2");
  std::filesystem::remove(c.bDir + "/t3/f3");
  tree.erase("t3/f3");
  c.Rescan(c.fwd);
  ASSERT_TRUE(Eventually([&] {
    return TreeOn(c.aDir, tree) && !std::filesystem::exists(c.aDir + "/t3/f3") &&
           !std::filesystem::exists(c.aDir + "/t2/f2");
  })) << c.Diag();

  // Paused on the storage: a new file on the client stays there, and a
  // file changed on both sides meanwhile keeps both contents after the
  // resume.
  ASSERT_FALSE(c.h.Do("POST", c.AUrl("/api/zidov/folder/pause/" + c.fwd), {{"zidovId", 6}}).contains("success"));
  const int64_t localFiles = ra.Status().value("localFiles", int64_t{-1});
  ASSERT_GE(localFiles, 0);
  WriteFile(c.aDir + "/t5/held", "held");
  WriteFile(c.aDir + "/t4/f4", "from the client");
  WriteFile(c.bDir + "/t4/f4", "from the storage");
  c.Rescan("");
  json st;
  ASSERT_TRUE(Eventually([&] {
    st = ra.Status();
    return st.value("localFiles", int64_t{-1}) == localFiles + 1;
  })) << st.dump();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(ReadFile(c.bDir + "/t5/held"), "<missing>");
  ASSERT_FALSE(c.h.Do("POST", c.AUrl("/api/zidov/folder/resume/" + c.fwd), {{"zidovId", 6}}).contains("success"));
  c.Rescan(c.fwd);
  tree["t5/held"] = "held";
  ASSERT_TRUE(Eventually([&] { return ReadFile(c.bDir + "/t5/held") == "held"; })) << c.Diag();
  auto both = [&](const std::string& dir) {
    std::set<std::string> seen;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/t4")) seen.insert(ReadFile(e.path()));
    return seen.contains("from the client") && seen.contains("from the storage");
  };
  ASSERT_TRUE(Eventually([&] { return both(c.aDir) && both(c.bDir); }))
      << Listing(c.aDir + "/t4") << "\n" << Listing(c.bDir + "/t4") << c.Diag();

  ASSERT_NO_FATAL_FAILURE(RestoreThroughTheRoutes(c, "t6", "f6", tree));

  // Completion both ways, the same global status on both engines, and the
  // same SHA-256 of every file.
  json ca, cb, sa, sb;
  EXPECT_TRUE(Eventually([&] {
    sa = ra.Status();
    sb = rb.Status();
    return Complete(ra, idB, &ca) && Complete(rb, idA, &cb) && sa.contains("globalFiles") &&
           sa.value("globalFiles", int64_t{-1}) == sb.value("globalFiles", int64_t{-2}) &&
           sa.value("globalBytes", int64_t{-1}) == sb.value("globalBytes", int64_t{-2}) &&
           sa.value("needFiles", int64_t{-1}) == 0 && sb.value("needFiles", int64_t{-1}) == 0;
  })) << ca.dump() << "\n" << cb.dump() << "\n" << sa.dump() << "\n" << sb.dump();
  ExpectTreesAgree(c);
}

TEST(AppNodeZidovLab, SyncBehindPortRestrictedNats) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  SyncBehindNats(netlab::Nat::kPortRestricted, "AppNodeZidovLab.PortRestricted");
}

TEST(AppNodeZidovLab, SyncWithTheStorageBehindASymmetricNat) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  SyncBehindNats(netlab::Nat::kSymmetric, "AppNodeZidovLab.Symmetric");
}

// Hostile bodies through every folder-sync route, on the client and
// forwarded to the storage: malformed JSON, wrong types, numbers out of
// range, deep nesting, a body past the 1 MiB cap, climbing and absolute
// paths, a versioning command. Each is answered (an error or a result);
// both instances keep serving; no folder is prepared outside the roots,
// nothing is restored outside the folder, and no command is set or run.
TEST(AppNodeZidov, HostileRouteBodiesAreAnsweredAndChangeNothingOutside) {
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(Start(c));
  const std::string pwn = "pwn-" + utils::RandStringRunes(8);
  // Every folder above the two sync folders' roots, where a climbing
  // prepare would leave its marker.
  std::vector<std::string> above;
  for (const std::string& dir : {c.aDir, c.bDir}) {
    for (auto p = std::filesystem::path(dir).parent_path().parent_path(); p != p.root_path(); p = p.parent_path())
      above.push_back(p.string());
    above.push_back("/");
  }
  auto markers = [&] {
    std::vector<std::string> out;
    for (const auto& d : above)
      if (std::filesystem::exists(d + "/.zidov_data")) out.push_back(d);
    return out;
  };
  const auto markersBefore = markers();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string big = "{\"zidovId\":6,\"path\":\"" + std::string((1 << 20) + 16, 'a') + "\"}";
  const std::vector<std::string> bodies = {
      "",
      "null",
      "[]",
      "{",
      "\"zidovId\"",
      "{\"zidovId\":\"6\"}",
      "{\"zidovId\":1e999}",
      "{\"zidovId\":-9223372036854775808,\"folderId\":9223372036854775807}",
      "{\"zidovId\":6,\"path\":\"../../..\"}",
      "{\"zidovId\":6,\"path\":\"/etc\"}",
      "{\"zidovId\":6,\"path\":\"d/../../..\"}",
      "{\"relativePath\":\"/" + kPairClient + "/../../../..\"}",
      "{\"relativePath\":\"/" + kPairStorage + "/private/../../../..\"}",
      "{\"relativePath\":\"../../..\"}",
      "{\"zidovId\":6,\"versions\":[{\"path\":\"../../" + pwn + "\",\"versionTime\":\"x\"},"
      "{\"path\":\"/etc/passwd\",\"versionDir\":\"..\"},{\"path\":\"\",\"versionDir\":\"../..\"}]}",
      "{\"zidovId\":6,\"versionControl\":\"external\",\"versionExternal\":{\"command\":\"touch " + pwn +
          "\"},\"command\":\"touch " + pwn + "\",\"versionStaggered\":{\"versionsPath\":\"/tmp\"}}",
      "{\"zidovId\":6,\"versionControl\":\"staggered\",\"versionStaggered\":{\"versionsPath\":\"/tmp/" + pwn +
          "\"}}",
      "{\"zidovId\":6,\"versionControl\":\"staggered\",\"versionStaggered\":{\"versionsPath\":\"../../" + pwn +
          "\"}}",
      "{\"zidovId\":6,\"size\":-1,\"from\":-5}",
      "{\"zidovId\":6,\"size\":4611686018427387904,\"from\":9223372036854775807}",
      "{\"zidovId\":6,\"versionControl\":[1],\"versionSimple\":\"x\",\"rescanIntervalS\":-1,\"copiers\":-7}",
      deep,
      big,
  };
  const std::vector<std::string> routes = {
      "folder/status/",      "backup/status/",         "folder/connections/", "folder/prepare/",
      "folder/pause/",       "folder/resume/",         "folder/rescan/",      "folder/setting/read/",
      "folder/setting/write/", "version/list/",        "version/restore/",    "device/recentChanges/",
      "cluster/resync/"};
  httpclient::Client http{httpclient::Options{.timeout = 60s}};
  for (const std::string& q : {std::string(), c.fwd}) {
    for (const auto& route : routes) {
      for (const auto& body : bodies) {
        httpclient::Request req;
        req.method = "POST";
        req.url = c.AUrl("/api/zidov/" + route + q);
        req.headers.Set("SESSIONID", kPairSession);
        req.body = body;
        auto r = http.Do(req);
        // A body past the cap may be refused before it has all been sent,
        // and the connection closed under the sender.
        if (!r && body.size() > (1u << 20)) continue;
        ASSERT_TRUE(r) << route << q << " " << body.substr(0, 200) << ": " << r.error().Text() << "\n" << c.Diag();
        EXPECT_LT(r->status, 500) << route << q << " " << body.substr(0, 200) << ": " << r->body.substr(0, 500);
      }
    }
  }
  // Both instances still serve the folder, unchanged in kind.
  json own = c.h.Do("GET", c.AUrl("/api/zidov/local/folders/"));
  EXPECT_TRUE(HasFolder(own, 6)) << own.dump();
  json theirs = c.h.Do("GET", c.AUrl("/api/zidov/local/folders/" + c.fwd));
  EXPECT_TRUE(HasFolder(theirs, 6)) << theirs.dump();
  for (const std::string& q : {std::string(), c.fwd}) {
    json read = c.h.Do("POST", c.AUrl("/api/zidov/folder/setting/read/" + q), {{"zidovId", 6}});
    ASSERT_TRUE(read.contains("result")) << q << " " << read.dump();
    EXPECT_NE(read["result"].value("versionControl", ""), "external") << q << " " << read.dump();
    if (read["result"].contains("versionStaggered")) {
      const std::string vp = read["result"]["versionStaggered"].value("versionsPath", "");
      EXPECT_TRUE(vp.find(pwn) == std::string::npos) << q << " " << read.dump();
    }
  }
  EXPECT_EQ(markers(), markersBefore);
  std::this_thread::sleep_for(1s);
  for (const auto& d : {std::filesystem::current_path().string(), c.aDir, c.bDir,
                        std::filesystem::path(c.aDir).parent_path().string(),
                        std::filesystem::path(c.bDir).parent_path().string(), std::string("/tmp")}) {
    EXPECT_FALSE(std::filesystem::exists(d + "/" + pwn)) << d;
  }
}

// The engine identity the storage shows for itself.
std::string OwnEngine(Http& h, const std::string& url) {
  json dc = h.Do("GET", url + "/api/zidov/device/connections/");
  if (!dc.contains("result") || !dc["result"]["targets"].is_array()) return "";
  for (const auto& t : dc["result"]["targets"])
    if (!t.value("connected", false)) return t.value("protocolDeviceId", "");
  return "";
}

TEST(AppNodeZidov, AStorageStartedAgainOnItsFolderIsTheSameEngineDevice) {
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(Start(c));
  Http direct;
  std::string first;
  ASSERT_TRUE(Eventually([&] {
    first = OwnEngine(direct, c.BUrl());
    return !first.empty();
  })) << c.Diag();
  c.KillB();
  // Started again on its folder and signed in through its local API: the
  // same engine device, with its sync folder.
  ASSERT_TRUE(c.StartB()) << c.Diag();
  std::string again;
  ASSERT_TRUE(Eventually([&] {
    again = OwnEngine(direct, c.BUrl());
    return !again.empty();
  })) << c.Diag();
  EXPECT_EQ(again, first);
  json folders = direct.Do("GET", c.BUrl() + "/api/zidov/local/folders/");
  EXPECT_TRUE(HasFolder(folders, 6)) << folders.dump();
}

}  // namespace
}  // namespace zidovroutes_test
}  // namespace quillora::tests::appnode
