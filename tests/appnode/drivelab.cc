/*
 * Sets up a network lab with a client node, a storage node, a fake cloud and a host running an SSH
 * and an SMB server that the client's host is barred from reaching. Start goes from hosts to
 * servers, cloud, storage and client; on an early return the destructor takes down whatever exists
 * by then. Servers and client are started and destroyed on their host's thread, because the
 * network namespace goes with it.
 */
#include "tests/appnode/drivelab.h"

#include <stdlib.h>

#include <filesystem>

#include "app/proxy.h"
#include "app/api/user.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<DriveLab>> DriveLab::Start(const std::string& name, std::string* skip) {
  // skip is filled only when the environment lacks something, such as sshd; other failures leave
  // it alone, so a caller can tell a skip from an error.
  if (auto why = netlab::SkipReason(); !why.empty()) {
    *skip = why;
    return base::Fail(why);
  }
  auto l = std::make_unique<DriveLab>();
  try {
    l->lab = std::make_unique<netlab::Lab>(name);
  } catch (const std::exception& e) {
    return base::Fail(std::string("lab: ") + e.what());
  }
  l->pub = &l->lab->AddPublicHost("cloud");
  l->ha = &l->lab->AddPublicHost("a");
  l->hb = &l->lab->AddPublicHost("b");
  l->hs = &l->lab->AddPublicHost("srv");
  // Without a gateway, this sends traffic for addresses outside the subnet out of eth0 instead of
  // failing for want of a route.
  for (netlab::Host* h : {l->pub, l->ha, l->hb, l->hs}) h->Exec({"ip", "route", "add", "default", "dev", "eth0"});

  // The servers take the namespace of the task that starts them.
  netlab::Host& hs = *l->hs;
  std::string why;
  l->sshd = hs.Thread().Run([&] { return sftp::testing::TestSshd::Start(&why, 0, hs.Address()); });
  if (!l->sshd) {
    *skip = "sshd not available: " + why;
    return base::Fail(*skip);
  }
  l->smbd = hs.Thread().Run([&] { return smbfs::testing::TestSmbd::Start(&why, 0, hs.Address()); });
  if (!l->smbd) {
    *skip = "smbd not available: " + why;
    return base::Fail(*skip);
  }
  // Applies to the client's host alone, so the storage can still connect. REJECT fails a
  // connection at once, where DROP would leave it waiting for a timeout.
  l->ha->Iptables({"-A", "OUTPUT", "-d", hs.Address(), "-j", "REJECT"});

  std::string t = "/tmp/drives-b-id-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) return base::Fail("no temporary folder");
  l->id_dir = t;
  auto id = fakecloud::MakeIdentity(l->id_dir + "/cloud");
  if (!id) return base::Fail(id.error());
  auto device_dir = UseDeviceIdentity(*id);
  if (!device_dir) return base::Fail(device_dir.error());
  const std::string ip = l->pub->Address();
  const std::string second = std::string(netlab::Lab::kPublicNet) + ".201";
  l->pub->Exec({"ip", "addr", "add", second + "/24", "dev", "eth0"});
  auto fc = fakecloud::FakeCloud::Start(
      {.prefix = {netlab::FindTool("ip"), "netns", "exec", l->pub->Name()},
       .identity = *id,
       .seed = PairSeed(),
       .args = {"-api", ip + ":0", "-peer", ip + ":0", "-users", ip + ":0", "-relay1", ip + ":0", "-relay2",
                ip + ":0", "-disc", ip + ":0", "-stun-ip1", ip, "-stun-ip2", second, "-ipv6-echo", ""}});
  if (!fc) return base::Fail(fc.error());
  l->cloud = std::move(*fc);
  auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", l->cloud->Addrs().ApiUrl(), "-identity",
                             *device_dir, "-listen", "0.0.0.0:0", "-interface", ""},
                            l->hb);
  if (!b) return base::Fail(b.error());
  l->b = std::move(*b);

  // The return type is spelled out because the lambda returns both errors and {}, the success
  // status, which gives nothing to deduce from.
  auto started = l->ha->Thread().Run([&]() -> base::Status {
    auto n = Node::Start(
        {.device_id = kPairClient, .server = l->cloud->Addrs().ApiUrl(), .listen = "0.0.0.0:0", .interface = ""});
    if (!n) return base::Fail(n.error());
    l->a = std::move(*n);
    auto login = l->a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    if (!login) return base::Fail(login.error());
    return {};
  });
  if (!started) return base::Fail(started.error());
  return l;
}

DriveLab::~DriveLab() {
  // The host pointers are null if the lab could not be made. The lab itself is a member, so its
  // hosts last until this body has ended.
  if (ha != nullptr) ha->Thread().Run([&] { a.reset(); });
  b.reset();
  if (hs != nullptr) {
    hs->Thread().Run([&] {
      smbd.reset();
      sshd.reset();
    });
  }
  if (cloud) cloud->Stop();
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!id_dir.empty()) std::filesystem::remove_all(id_dir, ec);
}

std::shared_ptr<app::api::VirtualTransport> DriveLab::Transport() const {
  // Needs a successful Start, as a is dereferenced. Device type 0 is the number the storage was
  // started with as -type.
  return std::make_shared<app::virtualProxyTransport>(*a->app, kPairUser, static_cast<app::api::DeviceType>(0));
}

}  // namespace quillora::tests::appnode
