/*
 * Sets up the bucket, the cloud, the storage and the client in that order, because each later part
 * is given addresses or files of the earlier ones. With the lab on, each part runs inside its own
 * host's network namespace: programs through a command prefix or the namespace argument,
 * in-process objects on the host's thread. Without it the host pointers stay null, and the same
 * code runs on loopback. Get then drives curl against the client and condenses its output, the
 * body's hash and any error text into one Fetched.
 */
#include "tests/appnode/relaylab.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/api/device.h"
#include "app/api/explorer.h"
#include "app/api/user.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "utils/randstring.h"

namespace quillora::tests::appnode {
namespace {

namespace r2 = chunkrelay::r2;

constexpr char kBucket[] = "relay";
constexpr char kAccount[] = "acct";
constexpr char kDomain[] = "r2.test";

std::string Hex(const unsigned char* d, size_t n) {
  static const char x[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: byte 0xa7 gives "a" (10), then "7".
    s += x[d[i] >> 4];
    s += x[d[i] & 15];
  }
  return s;
}

}  // namespace

std::string Sha256Of(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return Hex(out, len);
}

std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  // A short last read fails the stream but still reports its bytes, so they are hashed before the
  // loop ends: 2.5 MiB comes as 1, 1 and 0.5 MiB. An empty file yields the digest of no bytes, not
  // the "" of one that cannot be opened.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(out, len);
}

RelayPair::RelayPair(RelayPairOptions o) : o_(std::move(o)) {}

RelayPair::~RelayPair() {
  // Takes things down in reverse order of Start. The client and the bucket are destroyed on the
  // host threads they were made on, so the lab, which owns those hosts, has to outlive them. Parts
  // that a failed Start never made are null and skipped.
  if (a_) OnClient([&] { a_.reset(); });
  b_.reset();
  if (cloud_) cloud_->Stop();
  if (stand_) {
    if (hbucket_) {
      hbucket_->Thread().Run([&] { stand_.reset(); });
    } else {
      stand_.reset();
    }
  }
  lab_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string RelayPair::BucketHost() const { return std::string(kBucket) + "." + kAccount + "." + kDomain; }

std::string RelayPair::BucketAddress() const { return hbucket_ ? hbucket_->Address() : "127.0.0.1"; }

std::string RelayPair::StorageRoot() const {
  // The folder must be the one Start passes to the storage as -dir, or the path computed here
  // would not be the root the storage serves.
  testdevice::PathResolverDouble r(dir_ + "/b");
  return r.DefaultDeviceRootPath(kPairUser, "private").abs_path;
}

std::string RelayPair::StorageOutput() const { return b_ && b_->program ? b_->program->Output() : ""; }

base::Status RelayPair::Start() {
  std::string t = "/tmp/appnode-relay-XXXXXX";
  if (!mkdtemp(t.data())) return base::Fail("no temporary folder");
  dir_ = t;
  try {
    if (o_.lab) {
      lab_ = std::make_unique<netlab::Lab>(o_.name);
      auto& gwa = lab_->AddGateway("gwa", netlab::Nat::kPortRestricted);
      gwa_ = &gwa;
      auto& gwb = lab_->AddGateway("gwb", netlab::Nat::kSymmetric);
      gwb_ = &gwb;
      auto& pub = lab_->AddPublicHost("cloud");
      hcloud_ = &pub;
      pub.Exec({"ip", "route", "add", "default", "dev", "eth0"});
      hbucket_ = &lab_->AddPublicHost("bucket");
      ha_ = &lab_->AddHost(gwa, "a");
      hb_ = &lab_->AddHost(gwb, "b");
      // A peer_mbit of 20 sets a rate of 20000 in each direction.
      if (o_.peer_mbit > 0) {
        // Both ways of the relayed link pass the cloud's one link.
        pub.Uplink().SetRate(netlab::Dir::kUp, o_.peer_mbit * 1000);
        pub.Uplink().SetRate(netlab::Dir::kDown, o_.peer_mbit * 1000);
      }
    }
  } catch (const netlab::Error& e) {
    return base::Fail(std::string("lab: ") + e.what());
  }

  // The bucket, with a certificate for its virtual host.
  if (!pki_.MakeCa("ca") || !pki_.MakeCert("bucket", "ca", BucketHost(), "DNS:" + BucketHost())) {
    return base::Fail("cannot make the bucket's certificate");
  }
  const r2::Credentials creds{utils::RandStringRunes(32), utils::RandStringRunes(64)};
  // Run on the bucket host's thread in the lab, so that the listening socket opens in that host's
  // namespace. Port 0 lets the system choose; the settings below read the real port back.
  auto makeStand = [&] {
    return std::make_unique<r2::testing::S3Stand>(pki_.Pem("bucket"), pki_.Key("bucket"), BucketHost(), creds,
                                                  BucketAddress() + ":0");
  };
  stand_ = hbucket_ ? hbucket_->Thread().Run(makeStand) : makeStand();
  if (o_.bucket_hooks) o_.bucket_hooks(*stand_);
  // Bucket, account and domain have to join to BucketHost(), here "relay.acct.r2.test", since the
  // certificate names that host. The name is made up, so pin_ip supplies the address to connect
  // to.
  settings_.bucket = kBucket;
  settings_.account = kAccount;
  settings_.key_id = creds.accessKeyId;
  settings_.secret = creds.secretAccessKey;
  settings_.endpoint_domain = kDomain;
  settings_.port = stand_->Port();
  settings_.roots_pem = pki_.Pem("ca");
  settings_.pin_ip = BucketAddress();
  settings_.probe_edges = false;
  // Written once the port is known and before the storage starts, which gets this file through
  // -relay.
  if (auto st = WriteRelaySettings(dir_ + "/relay.json", settings_); !st) return st;

  // The cloud, the storage's relay feature on.
  auto id = fakecloud::MakeIdentity(dir_ + "/cloud");
  if (!id) return base::Fail(id.error());
  auto device_dir = UseDeviceIdentity(*id);
  if (!device_dir) return base::Fail(device_dir.error());
  nlohmann::json seed = PairSeed();
  // Taken by reference, so that the change lands in the seed itself.
  for (auto& d : seed["devices"]) {
    if (d["deviceId"] == kPairStorage) d["feature"] = {{"relay", true}};
  }

  fakecloud::StartOptions co{.identity = *id, .seed = std::move(seed)};
  if (lab_) {
    auto& pub = *hcloud_;
    const std::string ip = pub.Address();
    const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
    // The cloud is told to use a second STUN address, so its host must own that address before the
    // program starts.
    pub.Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
    co.prefix = {netlab::FindTool("ip"), "netns", "exec", pub.Name()};
    co.args = {"-api",    ip + ":0", "-peer",     ip + ":0", "-users",    ip + ":0", "-relay1",     ip + ":0",
               "-relay2", ip + ":0", "-disc",     ip + ":0", "-stun-ip1", ip,        "-stun-ip2",   second,
               "-ipv6-echo", ""};
  }
  auto cloud = fakecloud::FakeCloud::Start(co);
  if (!cloud) return base::Fail(cloud.error());
  cloud_ = std::move(*cloud);

  // With -dir given, the storage's handle leaves the folder alone; it goes with dir_ in the
  // destructor.
  std::vector<std::string> args = {"-id",       kPairStorage, "-type", "0",          "-server", cloud_->Addrs().ApiUrl(),
                                   "-identity", *device_dir,  "-dir",  dir_ + "/b", "-relay",  dir_ + "/relay.json"};
  // Other lab hosts cannot reach a loopback listener, so the storage listens on all interfaces and
  // reports its outbound address.
  if (hb_) args.insert(args.end(), {"-listen", "0.0.0.0:0", "-interface", ""});
  auto b = StartNodeProcess(args, hb_, std::chrono::seconds(120));
  if (!b) return base::Fail(b.error());
  b_ = std::move(*b);
  if (b_->program->Output().find("\"peer\":\"ok\"") == std::string::npos) {
    return base::Fail("the storage has no control session: " + b_->program->Output());
  }
  std::filesystem::create_directories(StorageRoot());
  auto a = startClient(kPairClient, o_.client_relay);
  if (!a) return base::Fail(a.error());
  a_ = std::move(*a);
  return base::Ok();
}

base::Result<std::unique_ptr<Node>> RelayPair::startClient(const std::string& id, bool relay) {
  NodeConfig ac{.device_id = id, .server = cloud_->Addrs().ApiUrl()};
  ac.dir = dir_ + "/" + id;
  if (relay) {
    ac.relay = settings_;
    ac.relay_clock = o_.client_relay_clock;
  }
  if (ha_) {
    ac.listen = "0.0.0.0:0";
    ac.interface = "";
  }
  // The lambda below runs on the client's host and cannot return from this function, so it hands
  // its error out through st.
  base::Status st = base::Ok();
  std::unique_ptr<Node> node;
  OnClient([&] {
    auto a = Node::Start(ac);
    if (!a) {
      st = base::Fail(a.error());
      return;
    }
    node = std::move(*a);
    auto login = node->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    if (!login) st = base::Fail(login.error());
  });
  if (!st) {
    // A node whose login failed is already running and has to be destroyed on the thread that
    // started it.
    if (node) OnClient([&] { node.reset(); });
    return base::Fail(st.error());
  }
  // The roots come with the user's explorer.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;) {
    auto ex = node->app->GetDeviceService()->GetExplorer(kPairUser);
    if (ex && *ex) {
      for (const auto& [name, root] : (*ex)->RootPaths()) {
        // The "dl" root wins and ends the search, giving "/PC1/dl" for the client PC1; without it
        // the last usable root stays chosen.
        if (name == "abs" || root.AbsPath.empty()) continue;
        clientRoot_ = root.AbsPath;
        clientRootPath_ = "/" + kPairClient + "/" + name;
        if (name == "dl") break;
      }
      if (!clientRoot_.empty()) {
        std::filesystem::create_directories(clientRoot_);
        return node;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  OnClient([&] { node.reset(); });
  return base::Fail("the client never set up its roots");
}

Fetched RelayPair::Get(const std::string& path, bool follow) {
  Fetched f;
  const Node& n = *a_;
  const std::string addr = n.app->PortAddr().String();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const std::string out = dir_ + "/fetched.bin";
  std::vector<std::string> argv;
  if (ha_) argv = {netlab::FindTool("ip"), "netns", "exec", ha_->Name()};
  // curl gives up after 600 seconds, before the 660 of RunCommand, so a stalled transfer ends with
  // curl's own message.
  argv.insert(argv.end(), {"curl", "-s", "-S", "-m", "600", "-o", out, "-w", "%{http_code} %{size_download} %{time_total}",
                           "-H", "SESSIONID: " + kPairSession});
  if (follow) argv.push_back("-L");
  argv.push_back("http://127.0.0.1:" + port + path);
  auto r = netlab::RunCommand(argv, std::chrono::seconds(660));
  // The last line is curl's summary; errors come before it.
  std::string last = r.output;
  // The search starts at the last but one character, so a newline that ends the output is not
  // taken for the start of the summary.
  if (auto nl = last.find_last_of('\n', last.size() >= 2 ? last.size() - 2 : 0); nl != std::string::npos) {
    last = last.substr(nl + 1);
  }
  std::istringstream in(last);
  in >> f.status >> f.bytes >> f.seconds;
  // Reaching the end of the text right after the third number sets no failure, so this catches a
  // missing or unreadable number.
  if (r.status != 0 || !in) f.why = "curl: " + std::to_string(r.status) + " " + r.output;
  f.sha256 = Sha256OfFile(out);
  // Without follow a redirect such as 302 lands here too, so why can hold text although curl
  // succeeded. At most 512 bytes of the body are kept.
  if (f.status >= 300) {
    // An error's body says why.
    std::ifstream body(out, std::ios::binary);
    std::string text(512, '\0');
    body.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(body.gcount()));
    f.why += " " + text;
  }
  // Each call uses the same file name; removing it keeps a later failed fetch from hashing this
  // body. Calls on one pair must therefore not overlap.
  std::filesystem::remove(out);
  return f;
}

}  // namespace quillora::tests::appnode
