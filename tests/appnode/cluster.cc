/*
 * Brings up a fake cloud, a storage node in its own process and a client node in this one, and
 * joins one folder of each in a sync cluster. startAll does the common part: the cloud first,
 * since both nodes need its addresses, then the settings, the storage, the client and the
 * sign-ins. Start makes the folders through the client's API and gives the cluster to the running
 * cloud; StartSeeded makes them on disk and puts the cluster in the seed. HTTP failures come back
 * as JSON for the callers to inspect. The destructor takes the parts down and restores the
 * settings.
 */
#include "tests/appnode/cluster.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/appbase.h"
#include "app/zidovservice.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace quillora::tests::appnode {

using nlohmann::json;

namespace {

// The first transfer of a fresh cluster waits for the engines to find each
// other; folder lists and sign-ins answer well within this.
constexpr base::Duration kBound = std::chrono::seconds(60);

// The engine device ID of a PEM certificate (SHA-256 of its DER).
std::string IDOfPEM(const std::string& pem) {
  // A PEM that does not parse leaves x null and n 0, so the ID is then made from no bytes instead
  // of an error being reported. The free calls accept null.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once the bytes are copied.
  int n = x ? i2d_X509(x, &der) : 0;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return talvorine::protocol::NewDeviceID(bytes).String();
}

// The one directory below root whose name is name.
std::string FindDir(const std::string& root, const std::string& name) {
  // The walk has no defined order and stops at the first match, so name should occur once below
  // root. An error while opening or advancing the walk gives the same "" as no match.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && it->path().filename() == name) return it->path().string();
  }
  return "";
}

// A sign-in answer that is neither a failed call nor a refusal.
bool SignedIn(const json& login) {
  // success is a code, not a flag: {"success": 0} passes and {"success": 1} is a refusal. An
  // answer without the field counts as signed in.
  return !(login.contains("transport") || (login.contains("success") && login["success"] != 0));
}

}  // namespace

json Http::Do(const std::string& method, const std::string& url, const json& body) {
  // A network namespace belongs to a thread, so the request has to be made on the host's own
  // thread. Run hands back the answer, so the references captured here outlive the call.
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
  // A null body, the default, sends none at all, while an empty object goes out as "{}".
  if (!body.is_null()) req.body = body.dump();
  auto r = http.Do(req);
  if (!r) return json{{"transport", r.error().Text()}};
  // The last argument turns exceptions off: text that is not JSON gives a discarded value. An
  // empty body is not JSON either and comes back as {"raw": ""}.
  auto j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json{{"raw", r->body}} : j;
}

bool Eventually(const std::function<bool()>& cond, base::Duration bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  // cond is tested before the clock, so it runs at least once and once more after the last sleep.
  // A slow cond, such as an HTTP call, can overrun the bound, since time is checked only between
  // calls.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int64_t BusinessID(fakecloud::FakeCloud& cloud, const std::string& device) {
  auto st = cloud.State();
  // An unreadable state gives the same 0 as an unknown device; Start treats both as a failure.
  if (!st) return 0;
  for (const auto& d : (*st)["devices"])
    if (d.value("deviceId", "") == device) return d.value("id", int64_t{0});
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and other
  // processes can read the content once the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Listing(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Keeps the leading slash: with dir "/t/a", a 12-byte file "/t/a/x/y" is listed as "/x/y 12".
    // Folders get no size.
    out += it->path().string().substr(dir.size());
    if (it->is_regular_file()) out += " " + std::to_string(it->file_size());
    out += "\n";
  }
  return out;
}

std::map<std::string, std::string> TreeDigests(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      // Skipping the entry alone would still let the walk descend into it on the next increment.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Folders add nothing to the map, so trees that differ only in empty folders compare equal.
    if (!it->is_regular_file()) continue;
    const std::string content = ReadFile(it->path());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < n; ++i) {
      // High half first: byte 0xa7 becomes "a7", so a digest of 32 bytes makes 64 characters.
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 15];
    }
    // The extra 1 drops the slash: "/t/a/x/y" below "/t/a" has the key "x/y". A dir passed with a
    // trailing slash would lose the first letter of the key instead.
    out[it->path().string().substr(dir.size() + 1)] = hex;
  }
  return out;
}

base::Status ClusterPair::startAll(json seed, const std::string& a_dir) {
  // lab_ must be set before this call. With a null host, h calls from the caller's own namespace.
  h.from = lab_.a;
  // StartSeeded has already made dir_ and put the sync folders in it, so a folder that is there is
  // kept. mkdtemp writes the final name over the X's, hence the mutable string.
  if (dir_.empty()) {
    std::string t = "/tmp/appnode-zcluster-XXXXXX";
    if (!mkdtemp(t.data())) return base::Fail("no temporary folder");
    dir_ = t;
  }
  auto id = fakecloud::MakeIdentity(dir_ + "/cloud");
  if (!id) return base::Fail(id.error());
  auto device_dir = UseDeviceIdentity(*id);
  if (!device_dir) return base::Fail(device_dir.error());
  fakecloud::StartOptions co{.identity = *id, .seed = std::move(seed)};
  // The engines find each other through the cloud's announce server.
  co.args = {"-gdisc", "127.0.0.1:0"};
  // In a lab the cloud runs inside the public host's namespace. The second STUN address is added
  // to eth0 before the cloud starts, so that it exists when the cloud is told to use it. Port 0
  // lets the system choose a free port; the real ones are read from Addrs(). This list replaces
  // the loopback arguments, so -gdisc is given again.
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
  // Can be built only now, as the port is not known until the cloud runs.
  const std::string announce = "https://" + cloud_->Addrs().gdisc + "/?id=" + IDOfPEM(id->gdisc_cert);
  // These settings are process-wide and so reach only the client; the storage, a separate process,
  // gets the same address through -announce.
  oldSettings_ = zidov::GetSettings();
  auto zs = oldSettings_;
  zs.announce_server = announce;
  zidov::SetSettings(zs);
  // Kept in a member because StartB uses the same arguments after KillB; the unchanged -dir is
  // what lets the new process find the old one's data.
  bArgs_ = {"-id", kPairStorage, "-type", "0", "-server", cloud_->Addrs().ApiUrl(), "-identity", *device_dir,
            "-dir", dir_ + "/b", "-announce", announce};
  if (lab_.b) bArgs_.insert(bArgs_.end(), {"-listen", "0.0.0.0:0", "-interface", ""});
  if (auto st = StartB(); !st) return st;
  if (!lab_.client_rest.empty()) {
    ::setenv("TVGUIADDRESS", lab_.client_rest.c_str(), 1);
    // Lets the destructor remove the variable only if it was set here.
    restSet_ = true;
  }
  NodeConfig ac{.device_id = kPairClient, .server = cloud_->Addrs().ApiUrl(), .dir = a_dir};
  // startA may run on the host's thread and returns nothing, so its error is carried out through
  // this variable.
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
  return base::Ok();
}

base::Status ClusterPair::Start(ClusterLab lab) {
  lab_ = lab;
  if (auto st = startAll(PairSeed(), ""); !st) return st;
  json roots = h.Do("POST", AUrl("/api/file/basic/list/"), {{"path", "/" + kPairClient}});
  std::string root;
  if (roots.contains("result") && roots["result"].contains("entries")) {
    // Takes the first named root other than "abs": entries "abs", "cache" give "cache", and
    // clientRel then ends in "/cache/zteam".
    for (const auto& e : roots["result"]["entries"]) {
      std::string n = e.value("name", "");
      if (!n.empty() && n != "abs") {
        root = n;
        break;
      }
    }
  }
  if (root.empty()) return base::Fail("the client has no root: " + roots.dump());
  clientRel = "/" + kPairClient + "/" + root + "/zteam";
  storageRel = "/" + kPairStorage + "/private/zteam";
  // The client's root folder is where the user's files would be; a fresh
  // node has not made it yet.
  std::filesystem::create_directories(a_->resolver->DefaultDeviceRootPath(kPairUser, root).abs_path);
  // Success is exactly an empty object; any other answer, a transport error included, is a
  // failure.
  if (json made = h.Do("POST", AUrl("/api/file/basic/createFolder/"), {{"path", clientRel}}); made != json::object())
    return base::Fail("client folder: " + made.dump());
  if (json made = h.Do("POST", AUrl("/api/file/basic/createFolder/" + fwd), {{"path", storageRel}});
      made != json::object())
    return base::Fail("storage folder: " + made.dump());
  // The API works with virtual paths, so the real folders are looked up on disk under each node's
  // directory.
  aDir = FindDir(a_->dir, "zteam");
  bDir = FindDir(dir_ + "/b", "zteam");
  if (aDir.empty() || bDir.empty()) return base::Fail("the folders were not made");
  // Cluster() writes these IDs and the relative paths into its JSON, so all of them must be set
  // before it is called below.
  aBiz = BusinessID(*cloud_, kPairClient);
  bBiz = BusinessID(*cloud_, kPairStorage);
  if (aBiz == 0 || bBiz == 0) return base::Fail("the devices have no business IDs");
  if (auto st = cloud_->Call("POST", "/control/zidov/clusters", {{"clusters", json::array({Cluster()})}}); !st)
    return base::Fail(st.error());
  return WaitFolders();
}

base::Status ClusterPair::StartSeeded() {
  std::string t = "/tmp/appnode-zcluster-XXXXXX";
  if (!mkdtemp(t.data())) return base::Fail("no temporary folder");
  dir_ = t;
  const std::string bRoot = dir_ + "/bprivate";
  // Names on disk the same folder as clientRel does in the API, given that the client is started
  // on dir_/a.
  aDir = dir_ + "/a/" + kPairUser + "/cache/zteam";
  bDir = bRoot + "/zteam";
  backupDir = bRoot + "/zteam-backup";
  for (const auto& d : {aDir, bDir, backupDir}) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) return base::Fail(d + ": " + ec.message());
  }
  // No cloud is running yet to ask for IDs, so they are fixed here and written to both the device
  // records and the cluster, which have to agree.
  aBiz = 7002;
  bBiz = 7001;
  clientRel = "/" + kPairClient + "/cache/zteam";
  storageRel = "/" + kPairStorage + "/private/zteam";
  backupRel = "/" + kPairStorage + "/private/zteam-backup";
  json seed = PairSeed();
  // Every device other than the storage gets aBiz, so the seed is expected to hold just the pair.
  for (auto& d : seed["devices"]) {
    if (d["deviceId"] == kPairStorage) {
      d["id"] = bBiz;
      d["rootPaths"] = {{"private", {{"name", "private"}, {"absPath", bRoot}}}};
    } else {
      d["id"] = aBiz;
    }
  }
  seed["zidovClusters"] = json::array({Cluster()});
  // The cloud starts pushing only once the start is over: no load runs
  // during it but those asked for here.
  seed["zidovPush"] = false;
  lab_ = {};
  if (auto st = startAll(std::move(seed), dir_ + "/a"); !st) return st;
  if (!Eventually([&] { return AFolder().has_value() && BFolder().has_value(); }, kBound))
    return base::Fail("the seeded cluster is not in both engine configurations\n" + Diag());
  // The storage loaded before the client's engine was known. One full
  // load (or, when it comes before the first load ended, the full load
  // that follows the first) makes the client a peer there.
  if (!Eventually([&] { return a_->app->Zidov()->ReloadInited(); }, kBound))
    return base::Fail("the client's first load did not succeed");
  auto clientEngine = talvorine::protocol::DeviceIDFromString(a_->app->TalvorineID());
  if (!clientEngine) return base::Fail("client engine: " + clientEngine.error().Text());
  if (auto st = cloud_->Call("POST", "/control/zidov/push", {{"deviceId", kPairStorage}, {"zidovId", 0}}); !st)
    return base::Fail(st.error());
  // The storage's configuration is read again from its file on each poll, since its engine lives
  // in another process.
  if (!Eventually(
          [&] {
            auto b = BFolder();
            if (!b) return false;
            for (const auto& d : b->Devices)
              if (d.DeviceID == *clientEngine) return true;
            return false;
          },
          kBound))
    return base::Fail("the storage does not share the folder with the client\n" + Diag());
  // Undoes the seed's zidovPush setting, now that the storage shares the folder with the client.
  if (auto st = cloud_->Call("POST", "/control/zidov/clusters", {{"push", true}}); !st) return base::Fail(st.error());
  return base::Ok();
}

json ClusterPair::Cluster(const std::string& name, int64_t version) const {
  json storage = {{"deviceBusinessId", bBiz}, {"deviceId", kPairStorage}, {"deviceType", 0},
                  {"relativePath", storageRel}};
  if (!backupRel.empty()) storage["localBackupPath"] = backupRel;
  // The extra braces in owners make one element that is an object; without them json::array would
  // hold a separate [key, value] array for each field.
  return {{"zidovId", kClusterId},
          {"zidovName", name},
          {"latestVersion", version},
          {"storages", json::array({storage})},
          {"owners", json::array({{{"deviceBusinessId", aBiz}, {"deviceId", kPairClient}, {"deviceType", 1},
                                   {"relativePath", clientRel}}})},
          {"members", json::array()}};
}

std::optional<talvorine::config::FolderConfiguration> ClusterPair::AFolder() {
  auto* z = a_ ? a_->app->Zidov() : nullptr;
  // Polled while the client is still starting, so a missing service or configuration means "not
  // yet" and gives none.
  if (!z || !z->Slot(0).cfg) return std::nullopt;
  auto [f, ok] = z->Slot(0).cfg->Folder(kClusterFolder);
  if (!ok) return std::nullopt;
  return f;
}

std::optional<talvorine::config::FolderConfiguration> ClusterPair::BFolder(int slot) {
  const std::string xml =
      ReadFile(dir_ + "/b/.quillora_data/" + (slot == 0 ? "zidov-conf" : "backup-conf") + "/config.xml");
  auto cfg = talvorine::config::ReadXML(xml, talvorine::protocol::DeviceID());
  // A file that cannot be parsed, for instance one not written yet, counts as having no folder, so
  // callers can simply poll.
  if (!cfg) return std::nullopt;
  for (const auto& f : cfg->Folders)
    if (f.ID == kClusterFolder) return f;
  return std::nullopt;
}

ClusterPair::~ClusterPair() {
  // The client is destroyed on the thread it was started on; the reset after this block then does
  // nothing, and does the work on loopback. Both nodes go before the cloud they talk to and before
  // the directory they write in. The lab's hosts must outlive this object.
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
  // A client of its own, because h calls from the client's host and this call has to come from the
  // storage's. The port is read from the new process, so a URL from BUrl() should be fetched again
  // after a restart.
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
  // A null b_ tells WaitFolders, Diag and the destructor that no storage is running; BUrl must not
  // be called until StartB has succeeded again.
  b_.reset();
}

// Both sides know the folder (a status request reloads it when the push
// has not come yet).
base::Status ClusterPair::WaitFolders() {
  // The empty query asks the client itself, fwd asks the storage through it. Each gets its own
  // bound, and st keeps the last answer for the message.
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
  // Can be used after KillB, when the storage's output is left out.
  return h.Do("POST", AUrl("/api/zidov/folder/status/" + fwd), {{"zidovId", kClusterId}}).dump() + "\n" +
         h.Do("GET", AUrl("/api/zidov/local/folders/")).dump() + "\n" + (b_ ? b_->program->Output() : "");
}

}  // namespace quillora::tests::appnode
