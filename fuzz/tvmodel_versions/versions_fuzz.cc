// Random restore requests (path and version time) and tree queries
// (prefix, levels, directories only) against a running model whose folder
// sits in a scratch directory beside files of its own. After every input
// the files outside the folder are exactly as they were.
//
// Input: lines; "r <time> <path>" restores, "t <levels> <d|f> <prefix>"
// lists the tree.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/model.h"

using namespace talvorine;
namespace base = quillora::base;
namespace stdfs = std::filesystem;

namespace {

// A folder that scans but never pulls: it registers itself as its own puller, and its pull()
// reports success without doing anything.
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

struct World {
  std::string root;
  std::string outside;
  std::map<std::string, std::string> before;  // outside file -> content
  std::shared_ptr<model::model> m;
  base::CancelFunc cancel;
  std::thread events, serve;
};

World* world = nullptr;

// The model's threads still hash and read when the fuzzer exits; they stop
// here, before the crypto library's own exit handler frees its locks.
void StopAtExit() {
  // cancel() ends the context both Serve() threads run under, so it has to come before the joins;
  // the directory is removed only when both threads have finished with it.
  world->cancel();
  world->serve.join();
  world->events.join();
  std::error_code ec;
  stdfs::remove_all(world->root, ec);
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    std::string key = e.path().string();
    // The model's own folder and its data directory change while it runs, so they're left out and
    // the files beside them are compared.
    if (key.find("/folder/") != std::string::npos || key.ends_with("/folder")) continue;
    if (key.find("/data/") != std::string::npos || key.ends_with("/data")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[key] = ss.str();
  }
  return out;
}

World& Setup() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/tvmodel-versions-XXXXXX";
    w->root = ::mkdtemp(tmpl);
    w->outside = w->root + "/outside";
    stdfs::create_directories(w->outside + "/x");
    std::ofstream(w->outside + "/x/secret") << "outside";
    std::ofstream(w->root + "/top") << "top";
    stdfs::create_directories(w->root + "/folder/.tvversions/a");
    // One archived copy of a/f, tagged with its version time, so that restore requests have
    // something to find.
    std::ofstream(w->root + "/folder/.tvversions/a/f~20200101-000000") << "old";
    std::ofstream(w->root + "/folder/a/f") << "new";
    stdfs::create_directories(w->root + "/data");

    model::registerFolderFactory(config::FolderTypeSendReceive,
                                 [](model::folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ig,
                                    versioner::VersionerPtr ver, events::LoggerPtr ev, model::byteSemaphorePtr lim,
                                    const config::FolderConfiguration& cfg) -> model::servicePtr {
                                   return std::make_shared<scanOnly>(m, fset, ig, cfg, ev, lim, ver);
                                 });
    auto ev = events::NewLogger();
    auto be = db::backend::OpenLevelDB(w->root + "/data/index-v0.14.0.db", config::TuningSmall);
    if (!be) abort();
    auto ll = db::NewLowlevel(*be, ev);
    if (!ll) abort();
    protocol::DeviceID me;
    auto raw = config::New(me);
    config::FolderConfiguration f;
    f.ID = "v";
    f.Path = w->root + "/folder";
    f.FilesystemType = fs::FilesystemTypeBasic;
    f.Versioning.Type = "simple";
    f.FSWatcherEnabled = true;  // no scans started by restores
    raw.Folders.push_back(f);
    if (!raw.prepare(me)) abort();
    auto cfg = config::Wrap(w->root + "/data/config.xml", raw, me, ev);
    auto [loc, err] = locations::CreateLocations(w->root + "/data", w->root + "/data", w->root + "/data");
    if (err) abort();
    w->m = model::NewModel(cfg, me, "zidov", "v1.17.0", *ll, {}, ev, *loc);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    w->cancel = cancel;
    w->events = std::thread([ev, ctx = ctx] { (void)ev->Serve(ctx); });
    w->serve = std::thread([m = w->m, ctx = ctx] { (void)m->Serve(ctx); });
    // Inputs may only run against a model that has started; one that takes longer than 30 seconds
    // stops the run here.
    if (!w->m->started().WaitFor(std::chrono::seconds(30))) abort();
    world = w;
    // Exit handlers run in reverse order of registration, so registering this one late lets it run
    // before those set up while the model was built.
    std::atexit(StopAtExit);
    // Taken once, after startup, and never refreshed: the state after each input is compared with
    // this first one.
    w->before = Snapshot(w->root);
    return w;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Setup();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  // Keyed by path, so when a path is asked for twice the last time wins.
  std::map<std::string, base::TimePoint> restores;
  for (std::string line; std::getline(in, line);) {
    // substr(2) below needs at least two characters; it would throw on a shorter line.
    if (line.size() < 2) continue;
    std::istringstream l(line.substr(2));
    if (line[0] == 'r') {
      int64_t t = 0;
      std::string path;
      l >> t;
      // Reads the rest of the line, so paths may contain spaces: "r 5 a/my file" gives time 5 and
      // path "a/my file". If the number doesn't parse, the stream has failed and path stays empty.
      std::getline(l >> std::ws, path);
      restores[path] = base::TimePoint(std::chrono::seconds(t));
    } else if (line[0] == 't') {
      int levels = 0;
      std::string kind, prefix;
      // "t 2 d a" gives levels 2, kind d and prefix a; any kind other than d turns the
      // directories-only flag off.
      l >> levels >> kind;
      std::getline(l >> std::ws, prefix);
      (void)w.m->GlobalDirectoryTree("v", prefix, levels, kind == "d");
    }
  }
  // Restores are sent as one request after all lines are read, so tree queries run first wherever
  // they stand in the input.
  if (!restores.empty()) (void)w.m->RestoreFolderVersions("v", restores);
  if (Snapshot(w.root) != w.before) abort();
  return 0;
}
