#include "tests/appnode/cluster.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "talvorine/lib/protocol/deviceid.h"

namespace quillora::tests::appnode {

using nlohmann::json;

namespace {

// The first transfer of a fresh cluster waits for the engines to find each
// other; folder lists and sign-ins answer well within this.
constexpr base::Duration kBound = std::chrono::seconds(60);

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

// A sign-in answer that is neither a failed call nor a refusal.
bool SignedIn(const json& login) {
  return !(login.contains("transport") || (login.contains("success") && login["success"] != 0));
}

}  // namespace

json Http::Do(const std::string& method, const std::string& url, const json& body) {
  if (from) return from->Thread().Run([&] { return DoHere(method, url, body); });
  return DoHere(method, url, body);
}

json Http::DoHere(const std::string& method, const std::string& url, const json& body) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  if (api_key.empty()) {
    req.headers.Set("SESSIONID", kPairSession);
  } else {
    req.headers.Set("X-API-Key", api_key);
  }
  if (!body.is_null()) req.body = body.dump();
  auto r = http.Do(req);
  if (!r) return json{{"transport", r.error().Text()}};
  auto j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json{{"raw", r->body}} : j;
}

bool Eventually(const std::function<bool()>& cond, base::Duration bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

base::Status ClusterPair::Start(ClusterLab lab) {
  lab_ = lab;
  h.from = lab_.a;
  std::string t = "/tmp/appnode-zcluster-XXXXXX";
  if (!mkdtemp(t.data())) return base::Fail("no temporary folder");
  dir_ = t;
  auto id = fakecloud::MakeIdentity(dir_ + "/cloud");
  if (!id) return base::Fail(id.error());
  auto device_dir = UseDeviceIdentity(*id);
  if (!device_dir) return base::Fail(device_dir.error());
  fakecloud::StartOptions co{.identity = *id, .seed = PairSeed()};
  // The engines find each other through the cloud's announce server.
  co.args = {"-gdisc", "127.0.0.1:0"};
  if (lab_.pub) {
    const std::string ip = lab_.pub->Address();
    const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    lab_.pub->Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    co.prefix = {netlab::FindTool("ip"), "netns", "exec", lab_.pub->Name()};
    co.args = {"-api",    ip + ":0", "-peer",     ip + ":0", "-users",    ip + ":0", "-relay1",     ip + ":0",
               "-relay2", ip + ":0", "-disc",     ip + ":0", "-stun-ip1", ip,        "-stun-ip2",   second,
               "-ipv6-echo", "",     "-gdisc",    ip + ":0"};
  }
  auto cloud = fakecloud::FakeCloud::Start(co);
  if (!cloud) return base::Fail(cloud.error());
  cloud_ = std::move(*cloud);
  const std::string announce = "https://" + cloud_->Addrs().gdisc + "/?id=" + IDOfPEM(id->gdisc_cert);
  oldSettings_ = zidov::GetSettings();
  auto zs = oldSettings_;
  zs.announce_server = announce;
  zidov::SetSettings(zs);
  bArgs_ = {"-id", kPairStorage, "-type", "0", "-server", cloud_->Addrs().ApiUrl(), "-identity", *device_dir,
            "-dir", dir_ + "/b", "-announce", announce};
  if (lab_.b) bArgs_.insert(bArgs_.end(), {"-listen", "0.0.0.0:0", "-interface", ""});
  if (auto st = StartB(); !st) return st;
  if (!lab_.client_rest.empty()) {
    ::setenv("TVGUIADDRESS", lab_.client_rest.c_str(), 1);
    restSet_ = true;
  }
  NodeConfig ac{.device_id = kPairClient, .server = cloud_->Addrs().ApiUrl()};
  std::optional<base::Error> failed;
  auto startA = [&] {
    auto a = Node::Start(ac);
    if (a) {
      a_ = std::move(*a);
    } else {
      failed = a.error();
    }
  };
  if (lab_.a) {
    ac.listen = "0.0.0.0:0";
    ac.interface = "";
    // Started in its host, every task of the instance stays there.
    lab_.a->Thread().Run(startA);
  } else {
    startA();
  }
  if (failed) return base::Fail(*failed);
  json login = h.Do("POST", AUrl("/api/user/loginSession/"), {{"uuid", kPairUser}, {"sessionId", kPairSession}});
  if (!SignedIn(login)) return base::Fail("client sign-in: " + login.dump());

  json roots = h.Do("POST", AUrl("/api/file/basic/list/"), {{"path", "/" + kPairClient}});
  std::string root;
  if (roots.contains("result") && roots["result"].contains("entries")) {
    for (const auto& e : roots["result"]["entries"]) {
      std::string n = e.value("name", "");
      if (!n.empty() && n != "abs") {
        root = n;
        break;
      }
    }
  }
  if (root.empty()) return base::Fail("the client has no root: " + roots.dump());
  const std::string clientRel = "/" + kPairClient + "/" + root + "/zteam";
  const std::string storageRel = "/" + kPairStorage + "/private/zteam";
  // The client's root folder is where the user's files would be; a fresh
  // node has not made it yet.
  std::filesystem::create_directories(a_->resolver->DefaultDeviceRootPath(kPairUser, root).abs_path);
  if (json made = h.Do("POST", AUrl("/api/file/basic/createFolder/"), {{"path", clientRel}}); made != json::object())
    return base::Fail("client folder: " + made.dump());
  if (json made = h.Do("POST", AUrl("/api/file/basic/createFolder/" + fwd), {{"path", storageRel}});
      made != json::object())
    return base::Fail("storage folder: " + made.dump());
  aDir = FindDir(a_->dir, "zteam");
  bDir = FindDir(dir_ + "/b", "zteam");
  if (aDir.empty() || bDir.empty()) return base::Fail("the folders were not made");
  const int64_t aBiz = BusinessID(*cloud_, kPairClient), bBiz = BusinessID(*cloud_, kPairStorage);
  if (aBiz == 0 || bBiz == 0) return base::Fail("the devices have no business IDs");
  json clusters = json::array(
      {{{"zidovId", kClusterId},
        {"zidovName", "Both"},
        {"latestVersion", 1},
        {"storages", json::array({{{"deviceBusinessId", bBiz}, {"deviceId", kPairStorage}, {"deviceType", 0},
                                   {"relativePath", storageRel}}})},
        {"owners", json::array({{{"deviceBusinessId", aBiz}, {"deviceId", kPairClient}, {"deviceType", 1},
                                 {"relativePath", clientRel}}})},
        {"members", json::array()}}});
  if (auto st = cloud_->Call("POST", "/control/zidov/clusters", {{"clusters", clusters}}); !st)
    return base::Fail(st.error());
  return WaitFolders();
}

ClusterPair::~ClusterPair() {
  if (lab_.a && a_) {
    lab_.a->Thread().Run([&] { a_.reset(); });
  }
  a_.reset();
  b_.reset();
  if (cloud_) cloud_->Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  zidov::SetSettings(oldSettings_);
  if (restSet_) ::unsetenv("TVGUIADDRESS");
}

base::Status ClusterPair::StartB() {
  auto b = StartNodeProcess(bArgs_, lab_.b);
  if (!b) return base::Fail(b.error());
  b_ = std::move(*b);
  Http hb;
  hb.from = lab_.b;
  json login = hb.Do("POST", "http://" + b_->port + "/api/user/loginSession/",
                     {{"uuid", kPairUser}, {"sessionId", kPairSession}});
  if (!SignedIn(login)) return base::Fail("storage sign-in: " + login.dump());
  return base::Ok();
}

void ClusterPair::KillB() {
  ::kill(b_->program->Pid(), SIGKILL);
  (void)b_->program->Stop();
  b_.reset();
}

// Both sides know the folder (a status request reloads it when the push
// has not come yet).
base::Status ClusterPair::WaitFolders() {
  for (const std::string& q : {std::string(), fwd}) {
    json st;
    if (!Eventually(
            [&] {
              st = h.Do("POST", AUrl("/api/zidov/folder/status/" + q), {{"zidovId", kClusterId}});
              return st.contains("result");
            },
            kBound)) {
      return base::Fail("folder status" + q + ": " + st.dump() + "\n" + (b_ ? b_->program->Output() : ""));
    }
  }
  return base::Ok();
}

std::string ClusterPair::AUrl(const std::string& path) const {
  return "http://" + a_->app->PortAddr().String() + path;
}
std::string ClusterPair::BUrl() const { return "http://" + b_->port; }

json ClusterPair::Rescan(const std::string& q) {
  return h.Do("POST", AUrl("/api/zidov/folder/rescan/" + q), {{"zidovId", kClusterId}});
}

std::string ClusterPair::Diag() {
  return h.Do("POST", AUrl("/api/zidov/folder/status/" + fwd), {{"zidovId", kClusterId}}).dump() + "\n" +
         h.Do("GET", AUrl("/api/zidov/local/folders/")).dump() + "\n" + (b_ ? b_->program->Output() : "");
}

}  // namespace quillora::tests::appnode
