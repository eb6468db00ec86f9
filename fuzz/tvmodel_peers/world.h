// The scratch world of the model's peer fuzz targets: a served model over a
// real database and configuration in a temporary directory, with one peer
// device whose connection is a recording fake, so that messages from it
// reach the model as a connection's dispatcher would hand them over.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/fakeconn_test.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/protocol/schema.h"

namespace tvfuzz {

using namespace talvorine;
namespace base = quillora::base;
namespace stdfs = std::filesystem;

inline protocol::DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

// Folders scan and never pull: the fuzz targets look at what the model
// and the configuration do with what peers send, not at pulling.
class scanOnly final : public model::folder, public model::puller {
 public:
  scanOnly(model::folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ig,
           const config::FolderConfiguration& cfg, events::LoggerPtr ev, model::byteSemaphorePtr lim,
           versioner::VersionerPtr ver)
      : folder(m, std::move(fset), std::move(ig), cfg, std::move(ev), std::move(lim), std::move(ver)) {
    setPuller(this);
  }
  std::pair<bool, std::optional<base::Error>> pull() override { return {true, std::nullopt}; }
};

// The host as far as the model reaches it; nothing is dialled.
class quietManager final : public appext::Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string&, const protocol::DeviceID&,
                                   const util::URL&) override {
    return base::Fail("no dialling here");
  }
  base::Result<protocol::DeviceID> GetDeviceID(const appext::TLSConnectionState&) override {
    return base::Fail("no device");
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return std::unexpected(appext::ErrNext());
  }
  void OnLocalFolderMissing(const protocol::DeviceID&, const protocol::DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string&) override { return nullptr; }
  void SetGuiHandler(const std::string&, std::shared_ptr<appext::GuiHandler>) override {}
};

struct World {
  std::string root;  // data/ (database, configuration), the folders, outside/
  protocol::DeviceID me = Dev(1), peer = Dev(2);
  config::Configuration initial;
  config::WrapperPtr cfg;
  std::shared_ptr<db::Lowlevel> ll;
  std::shared_ptr<model::model> m;
  std::shared_ptr<model::testing::recordingConn> conn;
  base::CancelFunc cancel;
  std::thread events, cfgServe, serve;
  // Said at the end of the run.
  std::function<void()> atEnd;

  // Registers the peer's fresh connection with the model.
  void Connect(const std::string& name) {
    conn = std::make_shared<model::testing::recordingConn>(peer);
    protocol::Hello h;
    h.DeviceName = name;
    h.ClientName = "zidov";
    h.ClientVersion = "v1.17.0";
    m->AddConnection(conn, h);
  }
  // Ends it as a connection's reader would.
  void Disconnect() {
    base::Error err("fuzz input done");
    conn->Close(err);
    m->Closed(peer, err);
    conn.reset();
  }
  // Back to the configuration of the start.
  void Reset() {
    auto w = cfg->Modify([&](config::Configuration& c) {
      c.Folders = initial.Copy().Folders;
      c.Devices = initial.Copy().Devices;
      c.Defaults = initial.Copy().Defaults;
    });
    if (w) (*w)->Wait();
  }
};

inline World* theWorld = nullptr;

// The fuzzer ends with exit(): by the time this handler runs, the objects
// made after it was registered (error values the final configuration save
// would use among them) are gone, so the model's tasks are not stopped
// through them; the scratch directory goes and the process ends here.
inline void EndWorldAtExit() {
  if (theWorld->atEnd) theWorld->atEnd();
  std::error_code ec;
  stdfs::remove_all(theWorld->root, ec);
  std::_Exit(0);
}

// Builds the world: `change` completes the configuration (devices and
// folders besides our own device and the peer) before it is served.
inline World& MakeWorld(const char* name, const std::function<void(World&, config::Configuration&)>& change) {
  auto* w = new World;
  std::string tmpl = (stdfs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  w->root = ::mkdtemp(tmpl.data());
  stdfs::create_directories(w->root + "/data");
  protocol::RegisterSchema();
  for (auto t : {config::FolderTypeSendReceive, config::FolderTypeSendOnly, config::FolderTypeReceiveOnly,
                 config::FolderTypeReceiveEncrypted}) {
    model::registerFolderFactory(t, [](model::folderModel* m, std::shared_ptr<db::FileSet> fset,
                                       ignore::MatcherPtr ig, versioner::VersionerPtr ver, events::LoggerPtr ev,
                                       model::byteSemaphorePtr lim,
                                       const config::FolderConfiguration& cfg) -> model::servicePtr {
      return std::make_shared<scanOnly>(m, fset, ig, cfg, ev, lim, ver);
    });
  }
  appext::SetMgr(std::make_shared<quietManager>());
  auto ev = events::NewLogger();
  auto be = db::backend::OpenLevelDB(w->root + "/data/index-v0.14.0.db", config::TuningSmall);
  if (!be) std::abort();
  auto ll = db::NewLowlevel(*be, ev);
  if (!ll) std::abort();
  w->ll = *ll;
  auto raw = config::New(w->me);
  config::DeviceConfiguration d;
  d.DeviceID = w->peer;
  raw.Devices.push_back(d);
  change(*w, raw);
  if (!raw.prepare(w->me)) std::abort();
  w->initial = raw.Copy();
  w->cfg = config::Wrap(w->root + "/data/config.xml", raw, w->me, ev);
  auto [loc, err] = locations::CreateLocations(w->root + "/data", w->root + "/data", w->root + "/data");
  if (err) std::abort();
  w->m = model::NewModel(w->cfg, w->me, "zidov", "v1.17.0", w->ll, {}, ev, *loc);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  w->cancel = cancel;
  w->events = std::thread([ev, ctx = ctx] { (void)ev->Serve(ctx); });
  w->cfgServe = std::thread([c = w->cfg, ctx = ctx] { (void)c->Serve(ctx); });
  w->serve = std::thread([m = w->m, ctx = ctx] { (void)m->Serve(ctx); });
  if (!w->m->started().WaitFor(std::chrono::seconds(60))) std::abort();
  theWorld = w;
  std::atexit(EndWorldAtExit);
  return *w;
}

}  // namespace tvfuzz
