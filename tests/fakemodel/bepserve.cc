// bepserve CONFIG-JSON: see bepserve.h.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/hello.h"
#include "talvorine/lib/protocol/schema.h"
#include "tests/fakemodel/fakemodel.h"

namespace base = quillora::base;
namespace p = talvorine::protocol;
using quillora::tests::fakemodel::Call;
using quillora::tests::fakemodel::FakeConnectionInfo;
using quillora::tests::fakemodel::FakeModel;

namespace {

// Runs one block exchange connection from accept to close, with its settings taken from a JSON
// argument. Control goes straight through main: listen, accept, hello, connection, cluster
// configuration, index, then a wait for the close. Say flushes each line with std::endl, so a
// parent reading through a pipe sees it at once; Fail reports through Say and exits with status 2.
void Say(const nlohmann::json& j) {
  std::cout << j.dump() << std::endl;
}

[[noreturn]] void Fail(const std::string& what) {
  Say({{"error", what}});
  std::exit(2);
}

p::DeviceID ID(const nlohmann::json& cfg, const char* key) {
  auto id = p::DeviceIDFromString(cfg.at(key).get<std::string>());
  if (!id) Fail(std::string(key) + ": " + id.error().Text());
  return *id;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2) Fail("usage: bepserve CONFIG-JSON");
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  auto cfg = nlohmann::json::parse(argv[1], nullptr, false);
  if (cfg.is_discarded()) Fail("config is not JSON");
  p::RegisterSchema();
  std::string root = cfg.at("root"), folder = cfg.at("folder");
  p::DeviceID self = ID(cfg, "id"), peer = ID(cfg, "peer");

  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) Fail(l.error().Text());
  // Port 0 let the system choose, so this line is how the parent learns the port.
  Say({{"addr", (*l)->ListenAddr().address}});
  auto c = (*l)->Accept();
  if (!c) Fail(c.error().Text());
  (void)(*l)->Close();

  p::Hello ours;
  ours.DeviceName = cfg.value("name", "bepserve");
  ours.ClientName = "zidov";
  ours.ClientVersion = "test";
  // The hellos travel on the bare socket, so they must be over before the connection starts
  // reading from it.
  auto theirs = p::ExchangeHello(**c, p::HelloMessage(ours));
  if (!theirs) Fail("hello: " + theirs.error().Text());
  Say({{"hello", theirs->DeviceName}});

  std::map<std::string, std::string> passwords;
  if (cfg.contains("password")) passwords[folder] = cfg["password"];
  FakeModel model(root);
  auto info = std::make_shared<FakeConnectionInfo>((*c)->RemoteAddr(), "tcp-server");
  auto conn = p::NewConnection(peer, *c, model, info, p::CompressionMetadata, passwords);
  conn->Start();

  p::ClusterConfig cc;
  p::Folder& f = cc.Folders.emplace_back();
  f.ID = folder;
  for (const p::DeviceID& d : {self, peer}) f.Devices.emplace_back().ID = d;
  // The protocol wants the cluster configuration ahead of any index.
  conn->ClusterConfig(cc);
  auto files = quillora::tests::fakemodel::ScanFolder(root, folder, self.Short());
  if (!files) Fail(files.error().Text());
  // A failed index is reported but does not end the program; the close is still waited for.
  if (auto st = conn->Index(base::Background(), folder, std::move(*files)); !st) Say({{"index", st.error().Text()}});

  // No bound: the test that started us stops us.
  model.WaitCount(Call::kClosed, 1, std::chrono::hours(24 * 365));
  Say({{"closed", model.CallsOf(Call::kClosed).front().reason}});
  conn.reset();
  return 0;
}
