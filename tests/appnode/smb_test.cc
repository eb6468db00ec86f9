// SMB sharing through the program itself (Quillora) on the network lab:
// the program on "nas" binds its storage B; the mount check on B's port
// registers the user's SMB password and starts B's server, which smbclient
// on another host ("lan") reaches on B's address. A second computer "pc"
// runs the link service (Parvane, installed by its keeper in pc's
// namespace) and the program as client A: its SMB mount route asks B's
// check through the core, adds B's SMB host entry, and smbclient on pc
// reaches B's share on the entry's virtual address. The cloud is the fake
// one, on a host of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <thread>

#include "lib/base/conn.h"
#include "parvane/common/netns_testing.h"
#include "platform/resolver/resolver_testing.h"
#include "platform/service/command.h"
#include "platform/service/service_testing.h"
#include "tests/fakecloud/client.h"
#include "tests/httpstub/httpstub.h"
#include "tests/netlab/netlab.h"
#include "tests/netlab/process.h"

#if defined(QUILLORA_BINARY) && defined(PARVANE_BINARY)

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace smb_lab {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace st = platform::service::testing;

constexpr const char* kSmbPassword = "smb-Pa55 word";
constexpr const char* kStorage = "QTESTSTORE";

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Write(const std::string& path, const std::string& text, fs::perms perms = fs::perms::none) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  if (perms != fs::perms::none) fs::permissions(path, perms);
}

// The ends of the SMB server's logs below dir (for failure messages).
std::string ServerLogs(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->is_regular_file(ec) || path.find("/samba/") == std::string::npos) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("log") && !name.ends_with(".log") && !name.ends_with(".conf")) continue;
    std::string text = ReadText(path);
    if (text.size() > 4000) text = text.substr(text.size() - 4000);
    out += "\n--- " + path + "\n" + text;
  }
  return out;
}

// A command inside a namespace of the lab, bounded; its exit status and
// output (standard error included).
netlab::Outcome In(netlab::Namespace& ns, std::vector<std::string> argv, std::chrono::seconds limit = 90s) {
  std::vector<std::string> all{netlab::FindTool("ip"), "netns", "exec", ns.Name()};
  all.insert(all.end(), argv.begin(), argv.end());
  return netlab::RunCommand(all, limit);
}

// An HTTP request with curl inside a namespace: the status and the JSON
// body (null when there is none).
struct Answer {
  int status = 0;
  json body;
  std::string text;
};
Answer Http(netlab::Namespace& ns, const std::string& method, const std::string& url, const std::string& body,
            const std::string& session) {
  std::vector<std::string> argv{"curl", "-s", "-m", "120", "-X", method, "-w", "\n%{http_code}"};
  if (!session.empty()) argv.insert(argv.end(), {"-H", "SESSIONID: " + session});
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(url);
  auto out = In(ns, argv, 150s);
  Answer a;
  a.text = out.output;
  auto nl = out.output.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.output.c_str() + nl + 1);
  a.body = json::parse(out.output.substr(0, nl), nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

// The program in a namespace with a home of its own in the lab's folder,
// signed in with a stored session of user 1 as client `device`.
struct LabProgram {
  std::string home, data, log;
  std::unique_ptr<netlab::Program> run;
  std::string port;  // of its local listener
  LabProgram(const std::string& base, netlab::Host& ns, const fakecloud::FakeCloud& cloud, const std::string& device,
             const std::string& session, std::vector<std::string> env) {
    home = base + "/" + ns.Role();
    data = home + "/.local/share/Quillora";
    log = data + "/Quillora.log";
    std::string ident = home + "/identity";
    Write(ident + "/server.crt", cloud.Id().client_cert);
    Write(ident + "/base.key.pem", cloud.Id().client_key);
    Write(ident + "/cacert.pem", cloud.Id().ca_pem);
    Write(home + "/bin/xdg-open", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    // On every address: the address it reports to the cloud and its peers
    // is its LAN's.
    Write(data + "/config.yaml", "serverAddr: \"" + cloud.Addrs().ApiUrl() + "\"\nlocalAddr: \"0.0.0.0:0\"\n" +
                                     "deviceId: \"" + device + "\"\nsessionId: \"" + session + "\"\n");
    std::vector<std::string> argv{"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin",
                                  "QUILLORA_PORT_MAPPING=off", "QUILLORA_ABOOT_WAIT=1",
                                  "QUILLORA_IDENTITY_DIR=" + ident, "TVTRACE=all"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(QUILLORA_BINARY);
    run = ns.Start(argv);
    std::string addr = WaitLine("listening on ", 120s);
    if (addr.empty() || WaitLine("signed in with the stored session: user u-1", 60s).empty()) return;
    port = addr.substr(addr.rfind(':') + 1);
  }
  // The rest of the first log line that holds text, waiting up to limit;
  // empty when it never came.
  std::string WaitLine(const std::string& text, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::string all = ReadText(log);
      if (auto at = all.find(text); at != std::string::npos) {
        auto eol = all.find('\n', at);
        if (eol != std::string::npos) {
          std::string rest = all.substr(at + text.size(), eol - at - text.size());
          return rest.empty() ? "(found)" : rest;
        }
      }
      if (run && !run->Running()) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
  std::string Why() const { return "\n--- Quillora.log\n" + ReadText(log) + "\n--- output\n" + (run ? run->Output() : ""); }
};

// A short folder, removed at the end: the SMB server's messaging sockets
// lie below the program's data folder, and a socket's path has at most
// 107 bytes.
struct ShortFolder {
  std::string path;
  ShortFolder() {
    char t[] = "/tmp/qsmb-XXXXXX";
    path = ::mkdtemp(t) ? t : "";
  }
  ~ShortFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The link service in a host's namespace, installed and started by its
// keeper, with its state, socket and stand-ins in the lab's folder.
class LinkService {
 public:
  LinkService(netlab::Lab& lab, netlab::Host& ns) : ns_(ns), dir_(lab.Folder() + "/linkservice"), etc_("/etc/netns/" + ns.Name()) {
    st::BecomeSubreaper();
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/tmp");
    Write(etc_ + "/resolv.conf", "nameserver 10.255.0.2\noptions timeout:2 attempts:2\n");
    platform::resolver::testing::WriteResolvectlStandIn(dir_ + "/bin/resolvectl", dir_ + "/resolved-domain");
    // The service's network wait dials this.
    probe_ = *ns.Thread().Run([] { return base::Listen("tcp", "127.0.0.1:0"); });
  }
  ~LinkService() {
    if (fs::exists(dir_ + "/state/com.quillora.linkserver.json")) (void)Cli("stopAndRemove");
    // The keeper and its run were handed to this process (a subreaper);
    // only they are reaped here.
    for (const char* f : {"/state/com.quillora.linkserver.pid", "/state/com.quillora.linkserver.child"}) {
      pid_t p = std::atoi(ReadText(dir_ + f).c_str());
      if (p <= 0) continue;
      if (st::ProcessAlive(p)) ::kill(p, SIGKILL);
      st::WaitFor([p] { return ::waitpid(p, nullptr, WNOHANG) != 0; }, 5s);
    }
    (void)probe_->Close();
    std::error_code ec;
    fs::remove_all(etc_, ec);
  }
  // The service's answer on its standard output ("result: OK").
  std::string Cli(const std::string& verb) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", dir_ + "/bin:" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
        {"TMPDIR", dir_ + "/tmp"},
        {"PARVANE_STATE_DIR", dir_ + "/state"},
        {"PARVANE_SOCKET_DIR", dir_ + "/velkarun"},
        {"PARVANE_SERVICE_MANAGER", "keeper"},
        {"PARVANE_PROBE_TARGETS", probe_->ListenAddr().address}};
    auto r = platform::service::RunCommand({netlab::FindTool("ip"), "netns", "exec", ns_.Name(), PARVANE_BINARY, verb},
                                           {.limit = 90s, .env = env});
    return r ? r->stdout_text : "failed: " + r.error().Text();
  }
  std::string Socket() const { return dir_ + "/velkarun/api.sock"; }
  std::string Log() const { return ReadText(dir_ + "/tmp/logs/parvane.log"); }

 private:
  netlab::Host& ns_;
  std::string dir_, etc_;
  base::ListenerPtr probe_;
};

// smbclient inside a namespace: one command on //host/share as the user.
netlab::Outcome SmbClient(netlab::Namespace& ns, const std::string& host, const std::string& share,
                          const std::string& user, const std::string& password, const std::string& command,
                          int port = 0) {
  std::vector<std::string> argv{"smbclient", "//" + host + "/" + share, "-U", user + "%" + password, "-m", "SMB3",
                                "-c", command};
  if (port > 0) argv.insert(argv.end(), {"-p", std::to_string(port)});
  return In(ns, argv, 60s);
}

TEST(SmbLab, StorageShareOnTheLanAndThroughTheLinkService) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  PARVANE_SKIP_WITHOUT_ROOT();
  for (const char* tool : {"smbclient", "curl", "bash"}) {
    if (netlab::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed: run scripts/setup";
  }
  if (!fs::exists("/usr/sbin/smbd")) GTEST_SKIP() << "smbd is not installed: run scripts/setup";
  const std::string bin_dir = fs::path(QUILLORA_BINARY).parent_path();
  if (!fs::exists(bin_dir + "/sarquell_bin")) GTEST_SKIP() << "sarquell_bin is not built beside the program";

  netlab::Lab lab("SmbLab.StorageShareOnTheLanAndThroughTheLinkService");
  auto& pub = lab.AddPublicHost("cloud");
  auto& nas = lab.AddPublicHost("nas");
  auto& lan = lab.AddPublicHost("lan");
  auto& pc = lab.AddPublicHost("pc");
  for (netlab::Host* h : {&pub, &nas, &lan, &pc}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});

  const std::string ip = pub.Address();
  const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"}, {"nickName", "alice"},
                            {"sessions", {"sid-nas", "sid-pc"}}}}},
                {"devices", {{{"deviceId", "QTESTCLIENT"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}},
                             {{"deviceId", "QTESTPC2"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}},
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);

  // B: the program on nas binds its storage.
  ShortFolder homes;
  ASSERT_FALSE(homes.path.empty());
  LabProgram b(homes.path, nas, *cloud, "QTESTCLIENT", "sid-nas", {"QUILLORA_STORAGE_LISTEN=0.0.0.0:8897"});
  ASSERT_FALSE(b.port.empty()) << b.Why();
  const std::string store = lab.Folder() + "/store";
  fs::create_directories(store);
  Answer bound = Http(nas, "POST", b.Url("/api/pre/bindDevice/"),
                      json{{"userToken", "u-1"}, {"deviceId", kStorage}, {"rootDir", "/all" + store}}.dump(), "sid-nas");
  ASSERT_EQ(bound.status, 200) << bound.text << b.Why();
  ASSERT_FALSE(b.WaitLine(std::string("storage instance ") + kStorage + " on ", 120s).empty()) << b.Why();

  // The mount check on the storage's port: the first one sets the user's
  // SMB password and starts the server; a wrong password is then refused.
  const std::string check = "/api/samba/mount/check/";
  Answer first;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    first = Http(nas, "POST", "http://127.0.0.1:8897" + check, json{{"password", kSmbPassword}, {"root", "private"}}.dump(),
                 "sid-nas");
    // The device users come with the storage's control session.
    if (first.body.is_object() && first.body.contains("result")) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(first.body.is_object() && first.body.contains("result")) << first.text << b.Why() << ServerLogs(b.home);
  const json& ans = first.body["result"];
  EXPECT_EQ(ans.value("checkStatus", ""), "") << ans;
  EXPECT_EQ(ans.value("smbPort445", 0), 10045) << ans;
  EXPECT_EQ(ans.value("smbPort139", 0), 10039) << ans;
  const std::string share = ans.value("shareName", "");
  ASSERT_FALSE(share.empty()) << ans;

  // smbclient on another host reaches B's address with that password.
  const std::string text = "written on the lan host\n";
  Write(lab.Folder() + "/from-lan.txt", text);
  auto put = SmbClient(lan, nas.Address(), share, "ualice", kSmbPassword,
                       "put " + lab.Folder() + "/from-lan.txt from-lan.txt", 10045);
  ASSERT_EQ(put.status, 0) << put.output << b.Why() << ServerLogs(b.home);
  auto listed = SmbClient(lan, nas.Address(), share, "ualice", kSmbPassword, "ls", 10045);
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("from-lan.txt"), std::string::npos) << listed.output;
  auto wrong = SmbClient(lan, nas.Address(), share, "ualice", "not the password", "ls", 10045);
  EXPECT_NE(wrong.status, 0) << wrong.output;
  EXPECT_NE(wrong.output.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << wrong.output;
  // The file landed in the bound folder.
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.path().filename() == "from-lan.txt" && ReadText(e.path()) == text) found = true;
  }
  EXPECT_TRUE(found) << "from-lan.txt is not below " << store;

  // A: the link service and the program on pc.
  LinkService link(lab, pc);
  ASSERT_EQ(link.Cli("installAndStart"), "result: OK\n") << link.Log();
  LabProgram a(homes.path, pc, *cloud, "QTESTPC2", "sid-pc", {"QUILLORA_PARVANE_SOCKET=" + link.Socket()});
  ASSERT_FALSE(a.port.empty()) << a.Why();

  const std::string mount = "/api/samba/client/mount/";
  // A wrong password answers the device's status and adds no entry.
  Answer refused = Http(pc, "POST", a.Url(mount),
                        json{{"deviceId", kStorage}, {"password", "not the password"}, {"root", "private"}}.dump(), "sid-pc");
  EXPECT_TRUE(refused.body.is_object() && refused.body.contains("result") &&
              !refused.body["result"].value("checkStatus", "").empty() &&
              refused.body["result"].value("shareTunIp", "").empty())
      << refused.text << a.Why();
  EXPECT_EQ(ReadText(a.data + "/forwarder.yaml").find("sambaPort445"), std::string::npos);

  Answer mounted;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    // B becomes reachable once A learnt of it from the cloud.
    mounted = Http(pc, "POST", a.Url(mount),
                   json{{"deviceId", kStorage}, {"password", kSmbPassword}, {"root", "private"}}.dump(), "sid-pc");
    if (mounted.body.is_object() && mounted.body.contains("result")) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(mounted.body.is_object() && mounted.body.contains("result")) << mounted.text << a.Why();
  const json& m = mounted.body["result"];
  EXPECT_EQ(m.value("checkStatus", ""), "") << m;
  EXPECT_EQ(m.value("shareName", ""), share) << m;
  const std::string tun_ip = m.value("shareTunIp", "");
  EXPECT_EQ(tun_ip, "10.255.0.11") << m;
  ASSERT_FALSE(tun_ip.empty()) << m;
  std::string fwd = ReadText(a.data + "/forwarder.yaml");
  EXPECT_NE(fwd.find("sambaPort445: 10045"), std::string::npos) << fwd;

  // smbclient on pc reaches B's share at the virtual address, through the
  // link service, A and the peer link to B.
  netlab::Outcome got;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    // The service takes the host list from A's manager on its next push.
    got = SmbClient(pc, tun_ip, share, "ualice", kSmbPassword, "get from-lan.txt /dev/stdout");
    if (got.status == 0 && got.output.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(got.status, 0) << got.output << a.Why() << "\n--- link service\n" << link.Log();
  EXPECT_NE(got.output.find(text), std::string::npos) << got.output;
  auto other = SmbClient(pc, tun_ip, share, "ualice", "not the password", "ls");
  EXPECT_NE(other.output.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << other.output;

  EXPECT_EQ(a.run->Stop(30s), 0) << a.Why();
  EXPECT_EQ(link.Cli("stopAndRemove"), "result: OK\n") << link.Log();
  EXPECT_EQ(b.run->Stop(30s), 0) << b.Why();
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) out += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return out;
}

// The package server of the test: "version.json" and the package below
// the program's path, answering what the test sets.
struct PackageServer {
  std::mutex mu;
  std::string desc;      // guarded by mu
  int zip_status = 404;  // guarded by mu
  std::string zip;       // guarded by mu
  int zip_requests = 0;  // guarded by mu
  void Set(const std::string& version, const std::string& hash, int status, const std::string& body) {
    std::lock_guard l(mu);
    desc = json{{std::string("ver_") + kArch, version}, {std::string("hash_") + kArch, hash}}.dump();
    zip_status = status;
    zip = body;
  }
  int ZipRequests() {
    std::lock_guard l(mu);
    return zip_requests;
  }
  httpstub::Reply Serve(const httpstub::Request& r) {
    const std::string base = "/binary/Quillora/AutoUpgrade/sarquell/";
    std::lock_guard l(mu);
    if (r.target == base + "version.json") return {200, {}, desc};
    if (r.target == base + kArch + ".zip") {
      zip_requests++;
      return {zip_status, {}, zip_status == 200 ? zip : "no such package"};
    }
    return {404, {}, "no such file"};
  }
#if defined(__aarch64__)
  static constexpr const char* kArch = "arm64";
#else
  static constexpr const char* kArch = "amd64";
#endif
};

// The client instance installs its SMB server from the download server
// its setting names: the first mount check answers "Installing", a later
// one the share, which smbclient then reaches. A package that is missing
// (404) or does not match its digest installs nothing, and a server
// installed before stays in place until a good package comes. The home is
// long, as on the product's computers ("/Users/<name>/Library/Application
// Support/..."), which puts the server's state tree far past the length a
// socket path may have.
TEST(SmbLab, ClientInstallsThePackageFromItsDownloadServer) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  PARVANE_SKIP_WITHOUT_ROOT();
  for (const char* tool : {"smbclient", "curl", "zip"}) {
    if (netlab::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed: run scripts/setup";
  }
  if (!fs::exists("/usr/sbin/smbd")) GTEST_SKIP() << "smbd is not installed: run scripts/setup";
  const std::string bin_dir = fs::path(QUILLORA_BINARY).parent_path();
  if (!fs::exists(bin_dir + "/sarquell_bin")) GTEST_SKIP() << "sarquell_bin is not built beside the program";

  netlab::Lab lab("SmbLab.ClientInstallsThePackageFromItsDownloadServer");
  auto& pub = lab.AddPublicHost("cloud");
  auto& pc = lab.AddPublicHost("pc");
  for (netlab::Host* h : {&pub, &pc}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});
  const std::string ip = pub.Address();
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()},
       .seed = {{"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"}, {"nickName", "alice"},
                            {"sessions", {"sid-pc"}}}}},
                {"devices", {{{"deviceId", "QTESTPC2"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}},
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-ipv6-echo", ""}});
  ASSERT_TRUE(fc) << fc.error().Text();
  auto cloud = std::move(*fc);

  // The package: "<arch>/bin/sarquell_bin".
  const std::string stage = lab.Folder() + "/package";
  fs::create_directories(stage + "/" + PackageServer::kArch + "/bin");
  fs::copy_file(bin_dir + "/sarquell_bin", stage + "/" + PackageServer::kArch + "/bin/sarquell_bin");
  auto zipped = netlab::RunCommand(
      {"/bin/sh", "-c", "cd '" + stage + "' && zip -qr package.zip " + PackageServer::kArch}, 120s);
  ASSERT_EQ(zipped.status, 0) << zipped.output;
  const std::string package = ReadText(stage + "/package.zip");
  ASSERT_FALSE(package.empty());
  const std::string digest = Sha256Hex(package);

  // The download server on pc's loopback, beside the program.
  PackageServer served;
  auto stub = pc.Thread().Run(
      [&served] { return std::make_unique<httpstub::Server>([&served](const httpstub::Request& r) { return served.Serve(r); }); });

  const std::string home = lab.Folder() + "/Users/somebody-with-a-long-name/Library/Application Support";
  LabProgram a(home, pc, *cloud, "QTESTPC2", "sid-pc", {"QUILLORA_SMB_DOWNLOAD=" + stub->URL() + "/"});
  ASSERT_FALSE(a.port.empty()) << a.Why();
  // The user's private folder, which the check below names.
  fs::create_directories(a.data + "/u-1/private");
  const std::string samba = a.data + "/.quillora_data/samba";
  ASSERT_GT((samba + "/conf/var/lock/msg.sock/4194304").size(), 107u) << "the home is long enough";
  const std::string installed = samba + "/bin/sarquell_bin", ver = samba + "/ver.json";

  auto check = [&] {
    return Http(pc, "POST", a.Url("/api/samba/mount/check/"),
                json{{"password", kSmbPassword}, {"root", "private"}}.dump(), "sid-pc");
  };
  // The first check that reaches the manager (the device users come with
  // the control session) answers "Installing" and starts an installation.
  auto installing = [&](const std::string& why) {
    Answer r;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      r = check();
      if (r.body.is_object() && r.body.contains("result")) break;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(r.body.is_object() && r.body.contains("result") ? r.body["result"].value("checkStatus", "") : "",
              "Installing")
        << why << ": " << r.text << a.Why();
  };
  // An installation that ends writes the version file; a failed one an
  // empty version.
  auto version_after_installation = [&] {
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      if (fs::exists(ver)) return ReadText(ver);
      std::this_thread::sleep_for(200ms);
    }
    return std::string("(no version file after 120 s)");
  };
  auto share_answer = [&] {
    Answer r;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      r = check();
      if (r.body.is_object() && r.body.contains("result") && r.body["result"].value("checkStatus", "") == "") break;
      std::this_thread::sleep_for(1s);
    }
    return r;
  };
  auto use_share = [&](const std::string& share, const std::string& name) {
    Write(lab.Folder() + "/" + name, name + "\n");
    auto put = SmbClient(pc, "127.0.0.1", share, "ualice", kSmbPassword,
                         "put " + lab.Folder() + "/" + name + " " + name + "; ls", 10145);
    EXPECT_EQ(put.status, 0) << put.output << a.Why() << ServerLogs(a.home);
    EXPECT_NE(put.output.find(name), std::string::npos) << put.output;
    EXPECT_EQ(ReadText(a.data + "/u-1/private/" + name), name + "\n");
  };

  // Nothing to install yet: a missing package, then one that does not
  // match its digest.
  struct Bad {
    const char* what;
    int status;
    std::string hash;
  } bad[] = {{"404", 404, digest}, {"wrong digest", 200, Sha256Hex(package + "x")}};
  for (const Bad& b : bad) {
    fs::remove(ver);
    const int asked = served.ZipRequests();
    served.Set("1.0.7", b.hash, b.status, package);
    installing(b.what);
    EXPECT_EQ(version_after_installation(), "{\"ver\":\"\"}\n") << b.what;
    EXPECT_EQ(served.ZipRequests(), asked + 1) << b.what;
    EXPECT_FALSE(fs::exists(installed)) << b.what << ": nothing is installed";
    EXPECT_FALSE(fs::exists(samba + "/conf/cache/" + PackageServer::kArch + ".zip")) << b.what;
  }

  // The package: installed, then the share.
  fs::remove(ver);
  served.Set("1.0.7", digest, 200, package);
  installing("good package");
  EXPECT_EQ(version_after_installation(), "{\"ver\":\"1.0.7\"}\n");
  Answer ok = share_answer();
  ASSERT_TRUE(ok.body.is_object() && ok.body.contains("result")) << ok.text << a.Why() << ServerLogs(a.home);
  EXPECT_EQ(ok.body["result"].value("smbPort445", 0), 10145) << ok.text;
  const std::string share = ok.body["result"].value("shareName", "");
  ASSERT_FALSE(share.empty()) << ok.text << a.Why() << ServerLogs(a.home);
  EXPECT_EQ(ReadText(installed), ReadText(bin_dir + "/sarquell_bin"));
  use_share(share, "first.txt");

  // An upgrade whose package fails keeps the server installed before.
  const std::string old_server = ReadText(installed);
  for (const Bad& b : bad) {
    Write(ver, "{\"ver\":\"1.0.1\"}\n");  // older than the least version the manager takes
    const int asked = served.ZipRequests();
    served.Set("1.0.8", b.hash, b.status, package + std::string(64, '\0'));
    installing(std::string("upgrade, ") + b.what);
    for (auto end = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < end && ReadText(ver) != "{\"ver\":\"\"}\n";) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(ReadText(ver), "{\"ver\":\"\"}\n") << b.what;
    EXPECT_EQ(served.ZipRequests(), asked + 1) << b.what;
    EXPECT_EQ(ReadText(installed), old_server) << b.what << ": the old server stays installed";
    EXPECT_TRUE(fs::exists(installed) && (fs::status(installed).permissions() & fs::perms::owner_exec) != fs::perms::none);
  }
  // A good package then upgrades it, and the share serves again.
  served.Set("1.0.8", digest, 200, package);
  installing("upgrade, good package");
  for (auto end = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < end && ReadText(ver) != "{\"ver\":\"1.0.8\"}\n";) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(ReadText(ver), "{\"ver\":\"1.0.8\"}\n");
  Answer again = share_answer();
  ASSERT_TRUE(again.body.is_object() && again.body.contains("result")) << again.text << a.Why();
  EXPECT_EQ(again.body["result"].value("shareName", ""), share) << again.text;
  use_share(share, "second.txt");

  // The server keeps its sockets in a short folder of its own, which goes
  // with it when the program shuts it down.
  std::string sockets = ReadText(samba + "/conf/var/sockdir");
  EXPECT_TRUE(sockets.starts_with("/tmp/quillora-smb-")) << sockets;
  if (!sockets.empty()) sockets.pop_back();
  EXPECT_EQ(a.run->Stop(30s), 0) << a.Why();
  EXPECT_FALSE(fs::exists(samba + "/conf/var/sockdir"));
  EXPECT_FALSE(!sockets.empty() && fs::exists(sockets)) << sockets;
}

}  // namespace smb_lab
}  // namespace
}  // namespace quillora::tests::appnode

#endif  // QUILLORA_BINARY && PARVANE_BINARY
