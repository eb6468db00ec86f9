// Folder sync across two processes: a request the client forwards answers
// with the storage's sync folders; a cluster of a client and a storage
// syncs both ways on loopback and behind NATs, restores a version through
// the routes and survives a receiver killed mid-sync; a storage started
// again on its folder is the same engine device, signed in through its
// local API.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lib/httpclient/client.h"
#include "tests/appnode/pair.h"
#include "tests/netlab/netlab.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "zidov/settings.h"

namespace quillora::tests::appnode {
namespace zidovroutes_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr base::Duration kBound = 60s;
// The first transfer of a fresh cluster: each engine may look the other up
// before the other's first announcement, and that miss is kept for a
// minute before the next lookup, so the link can take up to two minutes.
constexpr base::Duration kFirstLink = 240s;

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

// The engine device ID of a PEM certificate (SHA-256 of its DER).
std::string IDOfPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = x ? i2d_X509(x, &der) : 0;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return talvorine::protocol::NewDeviceID(bytes).String();
}

// The one directory below root whose name is name.
std::string FindDir(const std::string& root, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && it->path().filename() == name) return it->path().string();
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A client (in this process) and a storage (an `appnode` on a kept folder,
// so that it can be killed and started again) of one user in one cluster
// "zteam" of the fake cloud. The test acts through the local API, the
// files and the cloud's clusters alone.
// The lab's hosts for the cloud, the client and the storage; none: all on
// loopback.
struct ClusterLab {
  netlab::Host* pub = nullptr;
  netlab::Host* a = nullptr;
  netlab::Host* b = nullptr;
};

class ClusterPair {
 public:
  void Start(ClusterLab lab = {}) {
    lab_ = lab;
    h.from = lab_.a;
    std::string t = "/tmp/appnode-zcluster-XXXXXX";
    ASSERT_TRUE(mkdtemp(t.data()));
    dir_ = t;
    auto id = fakecloud::MakeIdentity(dir_ + "/cloud");
    ASSERT_TRUE(id) << id.error().Text();
    auto device_dir = UseDeviceIdentity(*id);
    ASSERT_TRUE(device_dir) << device_dir.error().Text();
    fakecloud::StartOptions co{.identity = *id, .seed = PairSeed()};
    // The engines find each other through the cloud's announce server.
    co.args = {"-gdisc", "127.0.0.1:0"};
    if (lab_.pub) {
      const std::string ip = lab_.pub->Address();
      const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
      lab_.pub->Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
      co.prefix = {netlab::FindTool("ip"), "netns", "exec", lab_.pub->Name()};
      co.args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                 ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", "",
                 "-gdisc", ip + ":0"};
    }
    auto cloud = fakecloud::FakeCloud::Start(co);
    ASSERT_TRUE(cloud) << cloud.error().Text();
    cloud_ = std::move(*cloud);
    const std::string announce = "https://" + cloud_->Addrs().gdisc + "/?id=" + IDOfPEM(id->gdisc_cert);
    oldSettings_ = zidov::GetSettings();
    auto zs = oldSettings_;
    zs.announce_server = announce;
    zidov::SetSettings(zs);
    bArgs_ = {"-id", kPairStorage, "-type", "0", "-server", cloud_->Addrs().ApiUrl(), "-identity", *device_dir,
              "-dir", dir_ + "/b", "-announce", announce};
    if (lab_.b) bArgs_.insert(bArgs_.end(), {"-listen", "0.0.0.0:0", "-interface", ""});
    ASSERT_NO_FATAL_FAILURE(StartB());
    NodeConfig ac{.device_id = kPairClient, .server = cloud_->Addrs().ApiUrl()};
    if (lab_.a) {
      ac.listen = "0.0.0.0:0";
      ac.interface = "";
      lab_.a->Thread().Run([&] {
        auto a = Node::Start(ac);
        ASSERT_TRUE(a) << a.error().Text();
        a_ = std::move(*a);
      });
      ASSERT_TRUE(a_);
    } else {
      auto a = Node::Start(ac);
      ASSERT_TRUE(a) << a.error().Text();
      a_ = std::move(*a);
    }
    json login = h.Do("POST", AUrl("/api/user/loginSession/"), {{"uuid", kPairUser}, {"sessionId", kPairSession}});
    ASSERT_FALSE(login.contains("transport") || (login.contains("success") && login["success"] != 0)) << login.dump();

    json roots = h.Do("POST", AUrl("/api/file/basic/list/"), {{"path", "/" + kPairClient}});
    std::string root;
    for (const auto& e : roots["result"]["entries"]) {
      std::string n = e.value("name", "");
      if (!n.empty() && n != "abs") {
        root = n;
        break;
      }
    }
    ASSERT_FALSE(root.empty()) << roots.dump();
    const std::string clientRel = "/" + kPairClient + "/" + root + "/zteam";
    const std::string storageRel = "/" + kPairStorage + "/private/zteam";
    // The client's root folder is where the user's files would be; a fresh
    // node has not made it yet.
    std::filesystem::create_directories(a_->resolver->DefaultDeviceRootPath(kPairUser, root).abs_path);
    ASSERT_EQ(h.Do("POST", AUrl("/api/file/basic/createFolder/"), {{"path", clientRel}}), json::object())
        << roots.dump();
    ASSERT_EQ(h.Do("POST", AUrl("/api/file/basic/createFolder/" + fwd), {{"path", storageRel}}), json::object());
    aDir = FindDir(a_->dir, "zteam");
    bDir = FindDir(dir_ + "/b", "zteam");
    ASSERT_FALSE(aDir.empty());
    ASSERT_FALSE(bDir.empty());
    const int64_t aBiz = BusinessID(*cloud_, kPairClient), bBiz = BusinessID(*cloud_, kPairStorage);
    ASSERT_TRUE(aBiz != 0 && bBiz != 0);
    json clusters = json::array(
        {{{"zidovId", 6},
          {"zidovName", "Both"},
          {"latestVersion", 1},
          {"storages", json::array({{{"deviceBusinessId", bBiz}, {"deviceId", kPairStorage}, {"deviceType", 0},
                                     {"relativePath", storageRel}}})},
          {"owners", json::array({{{"deviceBusinessId", aBiz}, {"deviceId", kPairClient}, {"deviceType", 1},
                                   {"relativePath", clientRel}}})},
          {"members", json::array()}}});
    ASSERT_TRUE(cloud_->Call("POST", "/control/zidov/clusters", {{"clusters", clusters}}));
    ASSERT_NO_FATAL_FAILURE(WaitFolders());
  }

  ~ClusterPair() {
    if (lab_.a && a_) {
      lab_.a->Thread().Run([&] { a_.reset(); });
    }
    a_.reset();
    b_.reset();
    if (cloud_) cloud_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    zidov::SetSettings(oldSettings_);
  }

  void StartB() {
    auto b = StartNodeProcess(bArgs_, lab_.b);
    ASSERT_TRUE(b) << b.error().Text();
    b_ = std::move(*b);
    Http hb;
    hb.from = lab_.b;
    json login = hb.Do("POST", "http://" + b_->port + "/api/user/loginSession/",
                       {{"uuid", kPairUser}, {"sessionId", kPairSession}});
    ASSERT_FALSE(login.contains("transport") || (login.contains("success") && login["success"] != 0)) << login.dump();
  }
  // SIGKILL: nothing is written on the way out.
  void KillB() {
    ::kill(b_->program->Pid(), SIGKILL);
    b_->program->Stop();
    b_.reset();
  }
  // Both sides know the folder (a status request reloads it when the push
  // has not come yet).
  void WaitFolders() {
    for (const std::string& q : {std::string(), fwd}) {
      json st;
      ASSERT_TRUE(Eventually([&] {
        st = h.Do("POST", AUrl("/api/zidov/folder/status/" + q), {{"zidovId", 6}});
        return st.contains("result");
      })) << q << " " << st.dump() << "\n" << (b_ ? b_->program->Output() : "");
    }
  }

  std::string AUrl(const std::string& path) const { return "http://" + a_->app->PortAddr().String() + path; }
  std::string BUrl() const { return "http://" + b_->port; }
  json Rescan(const std::string& q) { return h.Do("POST", AUrl("/api/zidov/folder/rescan/" + q), {{"zidovId", 6}}); }
  std::string Diag() {
    return h.Do("POST", AUrl("/api/zidov/folder/status/" + fwd), {{"zidovId", 6}}).dump() + "\n" +
           h.Do("GET", AUrl("/api/zidov/local/folders/")).dump() + "\n" + (b_ ? b_->program->Output() : "");
  }

  Http h;
  const std::string fwd = "?deviceId=" + kPairStorage;
  std::string aDir, bDir;

 private:
  ClusterLab lab_;
  zidov::Settings oldSettings_ = zidov::GetSettings();
  std::string dir_;
  std::vector<std::string> bArgs_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<NodeProcess> b_;
  std::unique_ptr<Node> a_;
};

// Every entry below dir with its size, for failure messages.
std::string Listing(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out += it->path().string().substr(dir.size());
    if (it->is_regular_file()) out += " " + std::to_string(it->file_size());
    out += "\n";
  }
  return out;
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

// The SHA-256 of every file below dir by its path there; entries whose
// name starts with "." (the engine's marker, versions and temporary files)
// are left out with what lies below them.
std::map<std::string, std::string> TreeDigests(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string content = ReadFile(it->path());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 15];
    }
    out[it->path().string().substr(dir.size() + 1)] = hex;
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

TEST(AppNodeZidov, AClusterSyncsBothWaysAndRestoresThroughTheRoutes) {
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(c.Start());
  auto& h = c.h;
  // Versions kept on the storage.
  json wrote = h.Do("POST", c.AUrl("/api/zidov/folder/setting/write/" + c.fwd),
                    {{"zidovId", 6}, {"versionControl", "simple"}, {"versionSimple", {{"keep", 5}}},
                     {"fsWatcherEnable", true}, {"rescanIntervalS", 3600}});
  ASSERT_FALSE(wrote.contains("success")) << wrote.dump();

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

  // Overwritten on the client: the storage keeps the old content, which is
  // listed, restored there and synced back.
  const std::string old = tree["d2/f2.bin"];
  WriteFile(c.aDir + "/d2/f2.bin", "overwritten");
  c.Rescan("");
  ASSERT_TRUE(Eventually([&] { return ReadFile(c.bDir + "/d2/f2.bin") == "overwritten"; })) << c.Diag();
  json list;
  std::string versionTime;
  ASSERT_TRUE(Eventually([&] {
    list = h.Do("POST", c.AUrl("/api/zidov/version/list/" + c.fwd), {{"zidovId", 6}, {"path", "d2"}});
    if (!list.contains("result") || !list["result"].is_array()) return false;
    for (const auto& f : list["result"])
      if (f.value("name", "") == "f2.bin" && f.contains("versions") && f["versions"].is_array() &&
          !f["versions"].empty())
        versionTime = f["versions"][0].value("versionTime", "");
    return !versionTime.empty();
  })) << list.dump();
  json restored = h.Do("POST", c.AUrl("/api/zidov/version/restore/" + c.fwd),
                       {{"zidovId", 6}, {"versions", {{{"path", "d2/f2.bin"}, {"versionTime", versionTime}}}}});
  ASSERT_TRUE(restored.contains("result")) << restored.dump();
  EXPECT_TRUE(restored["result"].is_null() || restored["result"].empty()) << restored.dump();
  c.Rescan(c.fwd);
  ASSERT_TRUE(Eventually([&] { return ReadFile(c.aDir + "/d2/f2.bin") == old; }))
      << list.dump() << "\n" << restored.dump() << "\n" << Listing(c.bDir) << c.Diag();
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
  ASSERT_NO_FATAL_FAILURE(c.Start());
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
    ASSERT_NO_FATAL_FAILURE(c.StartB());
  }
  // The client's engine may have looked the restarted storage up before
  // its announcement and keeps that miss for a while.
  ASSERT_TRUE(Eventually([&] { return TreeOn(c.bDir, v2); }, kFirstLink)) << c.Diag();
  // Temporary files go with the next scan of the folder.
  c.Rescan(c.fwd);
  EXPECT_TRUE(Eventually([&] { return Leftovers(c.bDir).empty(); })) << testing::PrintToString(Leftovers(c.bDir));
  EXPECT_EQ(Leftovers(c.aDir), std::vector<std::string>{});
}

// Behind NATs: the client and the storage on two LANs behind
// port-restricted gateways, then the storage behind a symmetric one (the
// link then goes through the cloud's relay), the cloud on the public side.
// A tree made on the client reaches the storage, an edit comes back, a
// file changed on both sides keeps both contents.
void SyncBehindNats(netlab::Nat storage_nat, const std::string& name) {
  netlab::Lab lab(name);
  auto& gwa = lab.AddGateway("gwa", netlab::Nat::kPortRestricted);
  auto& gwb = lab.AddGateway("gwb", storage_nat);
  auto& pub = lab.AddPublicHost("cloud");
  pub.Exec({"ip", "route", "add", "default", "dev", "eth0"});
  auto& ha = lab.AddHost(gwa, "a");
  auto& hb = lab.AddHost(gwb, "b");
  ClusterPair c;
  ASSERT_NO_FATAL_FAILURE(c.Start({.pub = &pub, .a = &ha, .b = &hb}));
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
  c.Rescan("");
  ASSERT_TRUE(Eventually([&] { return TreeOn(c.bDir, tree); }, long_run ? 3600s : 480s)) << c.Diag();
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
  // A file changed on both sides keeps both contents.
  ASSERT_FALSE(c.h.Do("POST", c.AUrl("/api/zidov/folder/pause/" + c.fwd), {{"zidovId", 6}}).contains("success"));
  WriteFile(c.aDir + "/t4/f4", "from the client");
  WriteFile(c.bDir + "/t4/f4", "from the storage");
  c.Rescan("");
  ASSERT_FALSE(c.h.Do("POST", c.AUrl("/api/zidov/folder/resume/" + c.fwd), {{"zidovId", 6}}).contains("success"));
  c.Rescan(c.fwd);
  auto both = [&](const std::string& dir) {
    std::set<std::string> seen;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/t4")) seen.insert(ReadFile(e.path()));
    return seen.contains("from the client") && seen.contains("from the storage");
  };
  ASSERT_TRUE(Eventually([&] { return both(c.aDir) && both(c.bDir); }))
      << Listing(c.aDir + "/t4") << "\n" << Listing(c.bDir + "/t4") << c.Diag();
}

TEST(AppNodeZidovLab, SyncBehindPortRestrictedNats) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  SyncBehindNats(netlab::Nat::kPortRestricted, "AppNodeZidovLab.PortRestricted");
}

TEST(AppNodeZidovLab, SyncWithTheStorageBehindASymmetricNat) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  SyncBehindNats(netlab::Nat::kSymmetric, "AppNodeZidovLab.Symmetric");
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
  ASSERT_NO_FATAL_FAILURE(c.Start());
  Http direct;
  std::string first;
  ASSERT_TRUE(Eventually([&] {
    first = OwnEngine(direct, c.BUrl());
    return !first.empty();
  })) << c.Diag();
  c.KillB();
  // Started again on its folder and signed in through its local API: the
  // same engine device, with its sync folder.
  ASSERT_NO_FATAL_FAILURE(c.StartB());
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
