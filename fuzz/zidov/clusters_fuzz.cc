// Feeds arbitrary cluster answers (the storage role's protobuf reply and the
// client role's JSON) through the loaders of either role into scratch engine
// configurations, the main and the backup instance's, whose folders sit
// under one root of this device (with a link leading out of it). Whatever
// the answer, every configured folder lies inside the root, and no folder
// gets a versioning type but the storage default or any versioning command.
//
// The first byte picks the form (bit 0: JSON) and the role (bit 1: client),
// bits 2-3 the signal's cluster (0 is a full load); the rest is the answer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/zidovclusters.h"
#include "lib/base/context.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/zidov.qpb.h"
#include "sdkbase/models/zidov.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"

namespace app = quillora::app;
namespace base = quillora::base;
namespace cfgns = talvorine::config;
namespace fsys = std::filesystem;
namespace models = quillora::sdkbase::models;
namespace msg = quillora::sdkbase::message;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

app::DeviceID ID(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return app::DeviceID(b);
}

// An engine configuration served the way the engine instances serve theirs.
struct Scratch {
  cfgns::WrapperPtr w;
  std::thread serving;
  Scratch(const std::string& file, const app::DeviceID& me) {
    w = cfgns::Wrap(file, cfgns::New(me), me, talvorine::events::NewLogger());
    // Serves for as long as the fuzzing process lives.
    serving = std::thread([this] { (void)w->Serve(base::Background()); });
    serving.detach();
  }
};

struct Setup {
  std::string dir;
  std::string root;  // canonical
  std::map<std::string, std::string> roots;
  std::unique_ptr<Scratch> main, backup;
  Setup() {
    std::string t = "/tmp/zidov-clusters-fuzz-XXXXXX";
    Check(mkdtemp(t.data()) != nullptr);
    dir = fsys::canonical(t).string();
    root = dir + "/R";
    for (const char* sub : {"team", "a", "b", "team/inner", "backup", "backup/team"})
      fsys::create_directories(root + "/" + sub);
    fsys::create_directories(dir + "/outside");
    fsys::create_symlink(dir + "/outside", root + "/out");
    fsys::create_symlink("team", root + "/near");
    roots["R"] = root;
    main = std::make_unique<Scratch>(dir + "/main.xml", ID(1));
    backup = std::make_unique<Scratch>(dir + "/backup.xml", ID(2));
  }
};

bool Inside(const std::string& root, const std::string& path) {
  std::error_code ec;
  const auto real = fsys::canonical(path, ec);
  if (ec) return false;
  const std::string p = real.string();
  return p == root || p.starts_with(root + "/");
}

void CheckConfig(const Setup& s, cfgns::Wrapper& w) {
  for (const auto& f : w.FolderList()) {
    Check(Inside(s.root, f.Path));
    Check(f.Versioning.Type.empty() || f.Versioning.Type == "staggered");
    for (const auto& [k, v] : f.Versioning.Params) Check(k != "command");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool json = sel & 1, client = sel & 2;
  const int64_t signal = (sel >> 2) & 3;

  std::vector<models::ZIdovCluster> clusters;
  if (json) {
    auto r = base::FromJson<models::ZIdovClusterListResponse>(body);
    if (!r) return 0;
    clusters = std::move(r->Result);
  } else {
    msg::ZidovClusters reply;
    if (!reply.Unmarshal(body)) return 0;
    for (const auto& c : reply.Clusters) clusters.push_back(app::messageClusterToModelCluster(c));
  }

  // This computer is storage "NAS" (business 100, engines #1 and #2) or
  // client "PC" (business 300, engine #1); the other role is "PCSELF".
  app::LoadEnv env;
  // The member's device and relative path resolved the way the instance's
  // explorer roots resolve them.
  env.absPath = [](std::string_view, std::string_view dev, std::string_view rel) {
    return app::resolveZidovPath(s->roots, dev, rel);
  };
  env.own = ID(1);
  env.backup = client ? app::DeviceID() : ID(2);
  env.otherDevice = "PCSELF";

  app::zidovTempConfig t;
  t.userToken = "token";
  if (client) {
    app::loadEndpointCluster(t, 300, clusters, env);
  } else {
    app::loadStorageCluster(t, 100, clusters, env);
  }
  for (const auto& m : {t.zidovFolders, t.backupFolders})
    for (const auto& [id, f] : m) Check(Inside(s->root, f.AbsPath));

  // Applied or refused, the configurations keep both properties.
  [[maybe_unused]] auto main_st = app::zidovReloadMain(t, signal, !client, ID(1), *s->main->w, nullptr, "host");
  CheckConfig(*s, *s->main->w);
  if (!client) {
    [[maybe_unused]] auto backup_st =
        app::zidovReloadBackup(t, signal, ID(1), ID(2), s->backup->w.get(), nullptr, nullptr);
    CheckConfig(*s, *s->backup->w);
  }
  return 0;
}
