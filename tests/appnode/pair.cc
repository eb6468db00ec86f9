/*
 * Builds the two-node setup from the bottom up: temporary folder, identity, cloud, storage
 * process, then the in-process client and its login. StartPair stores each part in the Pair as
 * soon as it exists, so an early error return runs the destructor on what is there and takes it
 * down again. The seed and the identity step stand apart because the relay lab builds its cloud
 * from them too.
 */
#include "tests/appnode/pair.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/api/user.h"
#include "sdkbase/sanssl/sanssl.h"

namespace quillora::tests::appnode {

nlohmann::json PairSeed() {
  using nlohmann::json;
  // Both devices refer to the user through uid 1 (owner and users), while StartPair logs in with
  // the uuid and the session id given here.
  return {{"users", {{{"uid", 1}, {"uuid", kPairUser}, {"phone", "100"}, {"password", "pw"}, {"sessions", {kPairSession}}}}},
          {"devices",
           {{{"deviceId", kPairStorage}, {"deviceType", 0}, {"owner", 1}, {"users", {1}}},
            {{"deviceId", kPairClient}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}}}}};
}

base::Result<std::string> UseDeviceIdentity(const fakecloud::Identity& id) {
  std::string d = id.dir + "/device";
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  if (ec) return base::Fail("identity folder: " + ec.message());
  std::ofstream(d + "/server.crt") << id.client_cert;
  std::ofstream(d + "/base.key.pem") << id.client_key;
  std::ofstream(d + "/cacert.pem") << id.ca_pem;
  // Each temporary stream above closes at the end of its statement, so the files are written out
  // before the library is pointed at their folder.
  if (auto s = sdkbase::sanssl::SetIdentityDir(d); !s) return base::Fail(s.error());
  return d;
}

Pair::~Pair() {
  // The nodes go before the cloud they talk to, and the folder last, since the cloud's and the
  // identity's files lie in it.
  a.reset();
  b.reset();
  if (cloud) cloud->Stop();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

base::Result<std::unique_ptr<Pair>> StartPair(const std::string& helpers) {
  auto p = std::make_unique<Pair>();
  std::string t = "/tmp/appnode-pair-XXXXXX";
  if (!mkdtemp(t.data())) return base::Fail("no temporary folder");
  p->dir = t;
  auto id = fakecloud::MakeIdentity(p->dir + "/cloud");
  if (!id) return base::Fail(id.error());
  auto device_dir = UseDeviceIdentity(*id);
  if (!device_dir) return base::Fail(device_dir.error());
  auto cloud = fakecloud::FakeCloud::Start({.identity = *id, .seed = PairSeed()});
  if (!cloud) return base::Fail(cloud.error());
  p->cloud = std::move(*cloud);
  std::vector<std::string> args = {"-id",       kPairStorage, "-type", "0",          "-server",
                                   p->cloud->Addrs().ApiUrl(), "-identity", *device_dir, "-echo", "127.0.0.1:0"};
  if (!helpers.empty()) args.insert(args.end(), {"-helpers", helpers});
  auto b = StartNodeProcess(args);
  if (!b) return base::Fail(b.error());
  p->b = std::move(*b);
  // The match is byte for byte: a space after the colon in the printed JSON would fail the start.
  if (p->b->program->Output().find("\"peer\":\"ok\"") == std::string::npos) {
    return base::Fail("the storage has no control session: " + p->b->program->Output());
  }
  auto a = Node::Start({.device_id = kPairClient, .server = p->cloud->Addrs().ApiUrl()});
  if (!a) return base::Fail(a.error());
  p->a = std::move(*a);
  auto login = p->a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
  if (!login) return base::Fail(login.error());
  return p;
}

}  // namespace quillora::tests::appnode
