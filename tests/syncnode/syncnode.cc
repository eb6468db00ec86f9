// syncnode CONFIG-JSON: one engine instance in a process of its own, started
// the way the engine application starts it, for tests. CONFIG-JSON holds
// "dir" (its folder: config.xml, cert.pem, key.pem, the database
// "index-v0.14.0.db" and the command FIFO "cmd") and "events" (names of the
// engine events to print). Folders of every type run the model's own
// runners; the folder summary service runs beside the model.
// With "url" (its quil2 listen URL)
// and "listen" (a local TCP address, "127.0.0.1:0" by default; a network
// lab namespace's own address when the node runs there) it links
// to other nodes: the connection service of the engine instance listens on
// the URL through a host stand-in (tests/enginenode/tcpmanager.h) and dials
// the URLs of configured devices; the model is the service's model.
//
// Lines out, one JSON object each:
//   {"ready": {"id": ID}}                      once the model has started
//   {"event": TYPE, "data": ...}               each event of the mask
//   {"scanned": FOLDER, "error": E?}           after "scan"
//   {"state": {"id", "state", "error"?}}       after "state"
//   {"file": {"found", "deleted", "size", "sequence"}}   after "file"
//   {"ended": E, "status": N}                  the instance ended; exits N
//   {"global": {"found", "deleted", "size", "sequence", "blocks": [hex]}}  after "global"
//   {"fetched": {"sha256": hex, "size": N}} or {"fetchError": E}   after "fetch"
//   {"config": {"folders": {ID: {"path", "devices": [ID]}}, "devices": {ID: {"name", "introducedBy"}}}}
//   {"listening": ADDR}                        the host stand-in's TCP address
//   {"stopped": true}                          then it exits with status 0
//   {"startCheck": {F: check}}                 with "checkAtStart": the checks
//        of "check" below for every folder, before any folder starts
// Commands in, one JSON line each written to dir/cmd:
//   {"cmd": "folder", "id": F, "path": P, "paused": B?, "rescan": S?, "versioning": T?, "type": Y?,
//        "watch": W?}  adds the folder or changes those settings (T: a versioner
//        type; Y: "sendreceive", "sendonly", "receiveonly" or "receiveencrypted";
//        W > 0 watches for changes, gathered for W seconds; 0 stops that)
//   {"cmd": "remove", "id": F}, {"cmd": "scan", "id": F, "subdirs": [P]?},
//   {"cmd": "state", "id": F}, {"cmd": "file", "id": F, "name": N},
//   {"cmd": "check", "id": F} -> {"check": {"globals": repaired, "localNeed":
//        repaired, "counts": disagreement ("" when none), "localFiles": N}}
//   {"cmd": "device", "id": ID, "addresses": [U]?, "name": N?, "introducer": B?,
//        "autoAccept": B?, "paused": B?, "untrusted": B?}   adds or changes a device
//   {"cmd": "share", "id": F, "device": ID, "shared": B?, "password": W?}   shares a
//        folder with a device (encrypted for it under W; or stops sharing it
//        with "shared": false)
//   {"cmd": "override", "id": F} -> {"overridden": F}, {"cmd": "revert", "id": F}
//        -> {"reverted": F}: once the folder's runner has done it
//   {"cmd": "localChanged", "id": F, "page": P?, "perpage": N?}
//        -> {"localChanged": [{"name", "deleted", "size", "flags"}]}
//   {"cmd": "need", "id": F, "page": P?, "perpage": N?}
//        -> {"need": {"progress": [name], "queued": [name], "rest": [name]}}
//   {"cmd": "completion", "id": F, "device": ID?} -> {"completion": {...}} or
//        {"completion": null, "error": E}; without a device, this one's
//   {"cmd": "summary", "id": F} -> {"summary": {...}} or {"summary": null, "error": E}
//   {"cmd": "poll"}                          a client asked for events: the
//        summary service publishes for the next minute
//   {"cmd": "peer", "url": U, "addr": A}     where another node serves U
//   {"cmd": "defaultPath", "path": P}        where auto-accepted folders go
//   {"cmd": "global", "id": F, "name": N}, {"cmd": "config"},
//   {"cmd": "fetch", "device": ID, "id": F, "name": N, "offset": O, "size": S, "hash": hex}
//        a block through the model's outgoing request
//   {"cmd": "traffic"} -> {"traffic": {"in": N, "out": N, "blocks": {K: N}}}
//        bytes read and written by the node's connections so far, and the
//        puller's block counters (in 128 KiB units: "pulled", "copyOrigin",
//        "copyOriginShifted", "copyElsewhere", "reused", "renamed", "total")
//   {"cmd": "stop"}
// TVDEADLOCKTIMEOUT (seconds) starts the deadlock detector. It dies with
// its parent.
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/json.h"
#include "lib/base/quote.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/namespaced.h"
#include "talvorine/lib/db/schemaupdater.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/blockstats.h"
#include "talvorine/lib/model/folder.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/schema.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/enginenode/tcpmanager.h"

namespace base = quillora::base;
namespace p = talvorine::protocol;
namespace config = talvorine::config;
namespace db = talvorine::db;
namespace events = talvorine::events;
namespace model = talvorine::model;
namespace svcutil = talvorine::svcutil;
namespace connections = talvorine::connections;
using quillora::tests::enginenode::TcpManager;

namespace {

constexpr const char* kClientName = "zidov";
constexpr const char* kClientVersion = "v1.17.0";

std::mutex sayMu;

void Say(const nlohmann::json& j) {
  std::lock_guard lk(sayMu);
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

[[noreturn]] void Fail(const std::string& what) {
  Say({{"error", what}});
  std::exit(2);
}

// The node's key pair: kept across restarts, so that it stays the device
// its peers know.
p::DeviceID IdentityOf(const std::string& dir) {
  const std::string certFile = dir + "/cert.pem", keyFile = dir + "/key.pem";
  auto cert = std::filesystem::exists(certFile) && std::filesystem::exists(keyFile)
                  ? quillora::tlsconn::LoadX509KeyPairFiles(certFile, keyFile)
                  : talvorine::tlsutil::NewCertificate(certFile, keyFile, "talvorine", 365);
  if (!cert) Fail("certificate: " + cert.error().Text());
  unsigned char* der = nullptr;
  int n = i2d_X509((*cert)->leaf(), &der);
  if (n <= 0) Fail("certificate: no DER form");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return p::NewDeviceID(bytes);
}

// The engine application's start order over the database.
void PrepareDatabase(const std::shared_ptr<db::Lowlevel>& ll, const config::Wrapper& cfg) {
  if (auto st = db::UpdateSchema(ll); !st) Fail("Database schema: " + st.error().Text());
  auto folders = cfg.Folders();
  for (const auto& folder : ll->folder_idx().Values()) {
    if (folders.contains(folder)) continue;
    std::cerr << "Cleaning data for dropped folder " << base::Quote(folder) << std::endl;
    db::DropFolder(*ll, folder);
  }
  auto misc = db::NewMiscDataNamespace(ll);
  auto prev = misc.String("prevVersion");
  if (!prev) Fail("Database: " + prev.error().Text());
  if (prev->found && prev->value != kClientVersion) {
    std::cerr << "Detected upgrade from " << prev->value << " to " << kClientVersion << std::endl;
  }
  if (!prev->found || prev->value != kClientVersion) {
    if (auto st = misc.PutString("prevVersion", kClientVersion); !st) Fail("Database: " + st.error().Text());
  }
}

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

p::DeviceID DeviceOf(const std::string& text) {
  auto id = p::DeviceIDFromString(text);
  if (!id) Fail("device ID: " + id.error().Text());
  return *id;
}

nlohmann::json EventJSON(const events::Event& e) {
  return {{"event", events::String(e.Type)}, {"data", nlohmann::json::parse(e.MarshalJSON(), nullptr, false)["data"]}};
}

// The database's own checks of a folder, as a start after a crash runs
// them: repaired globals and need entries, and the stored counts against a
// recount ("" when they agree).
nlohmann::json CheckDatabase(db::Lowlevel& ll, const std::string& id) {
  nlohmann::json out;
  auto g = ll.CheckGlobals(id);
  out["globals"] = g ? *g : -1;
  auto need = ll.CheckLocalNeed(id);
  out["localNeed"] = need ? *need : -1;
  auto stored = ll.LoadMetadataTracker(id);
  if (stored) {
    auto dis = ll.CountsDisagreement(id, **stored);
    out["counts"] = dis ? *dis : dis.error().Text();
    out["localFiles"] = (*stored)->GetCounts(p::LocalViewDeviceID().View(), 0).Files;
  } else {
    out["counts"] = stored.error().Text();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2) Fail("usage: syncnode CONFIG-JSON");
  auto args = nlohmann::json::parse(argv[1], nullptr, false);
  if (args.is_discarded()) Fail("config is not JSON");
  p::RegisterSchema();
  const std::string dir = args.at("dir");
  const p::DeviceID me = IdentityOf(dir);

  auto ev = events::NewLogger();
  const std::string cfgPath = dir + "/config.xml";
  config::WrapperPtr cfg;
  if (std::filesystem::exists(cfgPath)) {
    auto loaded = config::Load(cfgPath, me, ev);
    if (!loaded) Fail("config: " + loaded.error().Text());
    cfg = *loaded;
  } else {
    auto c = config::New(me);
    cfg = config::Wrap(cfgPath, c, me, ev);
    if (auto s = cfg->Save(); !s) Fail("config: " + s.error().Text());
  }

  // Linked nodes: the host stand-in serves the URL, the service listens on it.
  std::shared_ptr<TcpManager> host;
  const std::string url = args.value("url", "");
  if (!url.empty()) {
    auto h = TcpManager::Start(url, me, args.value("listen", "127.0.0.1:0"));
    if (!h) Fail("listen: " + h.error().Text());
    host = *h;
    talvorine::appext::SetMgr(host);
    auto c = cfg->RawCopy();
    c.Options.RawListenAddresses = {url};
    c.Options.ReconnectIntervalS = 1;
    c.Options.GlobalAnnEnabled = false;
    c.Options.LocalAnnEnabled = false;
    c.Options.NATEnabled = false;
    c.Options.RelaysEnabled = false;
    cfg = config::Wrap(cfgPath, c, me, ev);
    if (auto s = cfg->Save(); !s) Fail("config: " + s.error().Text());
  }

  const std::string dbPath = dir + "/index-v0.14.0.db";
  auto be = db::backend::OpenLevelDB(dbPath, config::TuningAuto);
  if (!be) Fail("database: " + be.error().Text());
  auto ll = db::NewLowlevel(*be, ev);
  if (!ll) Fail("database: " + ll.error().Text());
  PrepareDatabase(*ll, *cfg);
  if (args.value("checkAtStart", false)) {
    // Before any folder runs: what a crash left is what gets checked.
    nlohmann::json checks = nlohmann::json::object();
    for (const auto& f : cfg->FolderList()) checks[f.ID] = CheckDatabase(**ll, f.ID);
    Say({{"startCheck", checks}});
  }

  auto [loc, locErr] = talvorine::locations::CreateLocations(dir, dir, dir);
  if (locErr) Fail("locations: " + locErr->Text());
  auto m = model::NewModel(cfg, me, kClientName, kClientVersion, *ll,
                           {dbPath, cfgPath, dir + "/cert.pem", dir + "/key.pem"}, ev, *loc);
  if (const char* t = std::getenv("TVDEADLOCKTIMEOUT")) {
    int secs = std::atoi(t);
    if (secs > 0) m->StartDeadlockDetector(std::chrono::seconds(secs));
  }

  events::EventType mask{};
  for (const auto& name : args.value("events", std::vector<std::string>{})) {
    mask = mask | events::UnmarshalEventType(name);
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread evServe([&, ctx = ctx] { (void)ev->Serve(ctx); });
  std::thread cfgServe([&, ctx = ctx] { (void)cfg->Serve(ctx); });
  std::thread dbServe([&, ctx = ctx] { (void)(*ll)->Serve(ctx); });
  auto sub = ev->Subscribe(mask);
  std::thread evThread([&, ctx = ctx] {
    while (auto e = sub->C().Receive(*ctx)) Say(EventJSON(*e));
  });
  std::thread modelServe([&, ctx = ctx] {
    auto st = m->Serve(ctx);
    if (!st && !ctx->Done().Closed()) {
      // The instance ended on its own: its owner reads the status.
      int status = svcutil::AsInt(svcutil::ExitStatusOf(st.error()));
      Say({{"ended", st.error().Text()}, {"status", status}});
      std::_Exit(status);
    }
  });
  // The summary service, as the engine application runs it beside the model.
  auto fss = model::NewFolderSummaryService(cfg, m.get(), me, ev);
  std::thread fssServe([&, ctx = ctx] { (void)fss->Serve(ctx); });
  std::unique_ptr<connections::Service> svc;
  std::thread svcServe;
  if (host) {
    // The engine's TLS settings; quil2 itself runs without TLS.
    auto tls = std::make_shared<quillora::tlsconn::Config>(talvorine::tlsutil::SecureDefaultWithTLS12());
    tls->next_protos = {"bep/1.0"};
    tls->min_version = 0x0304;
    svc = connections::NewService(cfg, me, *m, tls, nullptr, "bep/1.0", "talvorine", ev);
    svcServe = std::thread([&, ctx = ctx] { (void)svc->Serve(ctx); });
  }
  m->started().Wait();

  const std::string fifo = dir + "/cmd";
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) Fail("mkfifo failed");
  nlohmann::json ready{{"id", me.String()}};
  if (host) ready["addr"] = host->Addr();
  Say({{"ready", ready}});

  FILE* in = std::fopen(fifo.c_str(), "r+");
  if (!in) Fail("open " + fifo);
  char buf[8192];
  while (std::fgets(buf, sizeof buf, in)) {
    auto cmd = nlohmann::json::parse(buf, nullptr, false);
    if (cmd.is_discarded() || !cmd.contains("cmd")) continue;
    const std::string what = cmd["cmd"];
    const std::string id = cmd.value("id", "");
    if (what == "folder") {
      auto w = cfg->Modify([&](config::Configuration& cur) {
        for (auto& f : cur.Folders) {
          if (f.ID != id) continue;
          if (cmd.contains("paused")) f.Paused = cmd["paused"];
          if (cmd.contains("rescan")) f.RescanIntervalS = cmd["rescan"];
          if (cmd.contains("versioning")) f.Versioning.Type = cmd["versioning"];
          if (cmd.contains("type")) f.Type = config::UnmarshalFolderTypeText(cmd["type"].get<std::string>());
          if (cmd.contains("watch")) {
            f.FSWatcherEnabled = cmd["watch"].get<double>() > 0;
            if (f.FSWatcherEnabled) f.FSWatcherDelayS = cmd["watch"].get<int64_t>();
          }
          return;
        }
        auto f = cfg->DefaultFolder();
        f.ID = id;
        f.Path = cmd.at("path");
        f.FilesystemType = talvorine::fs::FilesystemTypeBasic;
        f.Paused = cmd.value("paused", false);
        f.RescanIntervalS = cmd.value("rescan", 3600);
        f.FSWatcherEnabled = cmd.value("watch", 0.0) > 0;
        if (f.FSWatcherEnabled) f.FSWatcherDelayS = cmd["watch"].get<int64_t>();
        f.Versioning.Type = cmd.value("versioning", "");
        f.Type = config::UnmarshalFolderTypeText(cmd.value("type", "sendreceive"));
        cur.Folders.push_back(f);
      });
      if (w) (*w)->Wait();
      if (auto s = cfg->Save(); !s) Say({{"error", s.error().Text()}});
    } else if (what == "remove") {
      auto w = cfg->RemoveFolder(id);
      if (w) (*w)->Wait();
      if (auto s = cfg->Save(); !s) Say({{"error", s.error().Text()}});
    } else if (what == "scan") {
      auto st = cmd.contains("subdirs") ? m->ScanFolderSubdirs(id, cmd["subdirs"].get<std::vector<std::string>>())
                                        : m->ScanFolder(id);
      nlohmann::json out{{"scanned", id}};
      if (!st) out["error"] = st.error().Text();
      Say(out);
    } else if (what == "state") {
      auto [state, changed, err] = m->State(id);
      nlohmann::json out{{"id", id}, {"state", state}};
      if (err) out["error"] = err->Text();
      Say({{"state", out}});
    } else if (what == "file") {
      auto [f, found, err] = m->CurrentFolderFile(id, cmd.value("name", ""));
      nlohmann::json out{{"found", found}, {"deleted", f.Deleted}, {"size", f.Size}, {"sequence", f.Sequence}};
      if (err) out["error"] = err->Text();
      Say({{"file", out}});
    } else if (what == "check") {
      Say({{"check", CheckDatabase(**ll, id)}});
    } else if (what == "device") {
      const p::DeviceID dev = DeviceOf(id);
      auto w = cfg->Modify([&](config::Configuration& cur) {
        config::DeviceConfiguration* d = nullptr;
        for (auto& x : cur.Devices) {
          if (x.DeviceID == dev) d = &x;
        }
        if (d == nullptr) {
          auto nd = cfg->DefaultDevice();
          nd.DeviceID = dev;
          cur.Devices.push_back(nd);
          d = &cur.Devices.back();
        }
        if (cmd.contains("addresses")) {
          std::vector<std::string> a = cmd["addresses"];
          d->Addresses.assign(a.begin(), a.end());
        }
        if (cmd.contains("name")) d->Name = cmd["name"];
        if (cmd.contains("introducer")) d->Introducer = cmd["introducer"];
        if (cmd.contains("autoAccept")) d->AutoAcceptFolders = cmd["autoAccept"];
        if (cmd.contains("paused")) d->Paused = cmd["paused"];
        if (cmd.contains("untrusted")) d->Untrusted = cmd["untrusted"];
      });
      if (w) (*w)->Wait();
      if (auto s = cfg->Save(); !s) Say({{"error", s.error().Text()}});
    } else if (what == "share") {
      const p::DeviceID dev = DeviceOf(cmd.value("device", ""));
      const bool shared = cmd.value("shared", true);
      auto w = cfg->Modify([&](config::Configuration& cur) {
        for (auto& f : cur.Folders) {
          if (f.ID != id) continue;
          std::erase_if(f.Devices, [&](const config::FolderDeviceConfiguration& fd) { return fd.DeviceID == dev; });
          if (shared) {
            config::FolderDeviceConfiguration fd;
            fd.DeviceID = dev;
            fd.EncryptionPassword = cmd.value("password", "");
            f.Devices.push_back(fd);
          }
        }
      });
      if (w) (*w)->Wait();
      if (auto s = cfg->Save(); !s) Say({{"error", s.error().Text()}});
    } else if (what == "peer") {
      if (host) host->SetPeer(cmd.value("url", ""), cmd.value("addr", ""));
    } else if (what == "defaultPath") {
      auto w = cfg->Modify([&](config::Configuration& cur) { cur.Defaults.Folder.Path = cmd.value("path", ""); });
      if (w) (*w)->Wait();
    } else if (what == "global") {
      auto [f, found, err] = m->CurrentGlobalFile(id, cmd.value("name", ""));
      nlohmann::json blocks = nlohmann::json::array();
      for (const auto& b : f.Blocks) blocks.push_back(Hex(b.Hash));
      nlohmann::json out{{"found", found}, {"deleted", f.Deleted}, {"size", f.Size}, {"sequence", f.Sequence},
                         {"blocks", blocks}};
      if (err) out["error"] = err->Text();
      Say({{"global", out}});
    } else if (what == "config") {
      nlohmann::json folders = nlohmann::json::object(), devices = nlohmann::json::object();
      for (const auto& f : cfg->FolderList()) {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& d : f.DeviceIDs()) ids.push_back(d.String());
        folders[f.ID] = {{"path", f.Path}, {"devices", ids}, {"type", config::String(f.Type)}};
      }
      for (const auto& d : cfg->DeviceList()) {
        devices[d.DeviceID.String()] = {{"name", d.Name},
                                        {"introducedBy", d.IntroducedBy == p::DeviceID{} ? "" : d.IntroducedBy.String()}};
      }
      Say({{"config", {{"folders", folders}, {"devices", devices}}}});
    } else if (what == "fetch") {
      auto [c, cancelFetch] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
      auto data = m->requestGlobal(c, DeviceOf(cmd.value("device", "")), id, cmd.value("name", ""), 0,
                                   cmd.value("offset", int64_t(0)), cmd.value("size", 0),
                                   Unhex(cmd.value("hash", "")), 0, false);
      cancelFetch();
      if (!data) {
        Say({{"fetchError", data.error().Text()}});
      } else {
        auto d = talvorine::sha256::SumSHA256(*data);
        Say({{"fetched", {{"sha256", Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))},
                          {"size", data->size()}}}});
      }
    } else if (what == "override") {
      m->Override(id);
      Say({{"overridden", id}});
    } else if (what == "revert") {
      m->Revert(id);
      Say({{"reverted", id}});
    } else if (what == "localChanged") {
      auto files = m->LocalChangedFolderFiles(id, cmd.value("page", 1), cmd.value("perpage", 1000));
      if (!files) {
        Say({{"localChanged", nullptr}, {"error", files.error().Text()}});
        continue;
      }
      nlohmann::json out = nlohmann::json::array();
      for (const auto& f : *files) {
        out.push_back({{"name", f.Name}, {"deleted", f.Deleted}, {"size", f.Size}, {"flags", f.LocalFlags}});
      }
      Say({{"localChanged", out}});
    } else if (what == "need") {
      auto need = m->NeedFolderFiles(id, cmd.value("page", 1), cmd.value("perpage", 1000));
      if (!need) {
        Say({{"need", nullptr}, {"error", need.error().Text()}});
        continue;
      }
      auto names = [](const std::vector<db::FileInfoTruncated>& l) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& f : l) out.push_back(f.Name);
        return out;
      };
      Say({{"need", {{"progress", names(need->progress)}, {"queued", names(need->queued)}, {"rest", names(need->rest)}}}});
    } else if (what == "completion") {
      const std::string dev = cmd.value("device", "");
      auto c = m->Completion(dev.empty() ? me : DeviceOf(dev), id);
      if (!c) {
        Say({{"completion", nullptr}, {"error", c.error().Text()}});
        continue;
      }
      Say({{"completion",
            {{"completion", c->CompletionPct}, {"globalBytes", c->GlobalBytes}, {"needBytes", c->NeedBytes},
             {"globalItems", c->GlobalItems}, {"needItems", c->NeedItems}, {"needDeletes", c->NeedDeletes},
             {"sequence", c->Sequence}}}});
    } else if (what == "summary") {
      auto sum = fss->Summary(id);
      if (!sum) {
        Say({{"summary", nullptr}, {"error", sum.error().Text()}});
        continue;
      }
      quillora::base::JsonWriter w;
      model::WriteSummaryJSON(w, *sum);
      Say({{"summary", nlohmann::json::parse(w.Take(), nullptr, false)}});
    } else if (what == "poll") {
      fss->OnEventRequest();
    } else if (what == "traffic") {
      const auto [in, out] = p::TotalBytesInOut();
      Say({{"traffic", {{"in", in}, {"out", out}, {"blocks", model::BlockStats()}}}});
    } else if (what == "stop") {
      break;
    }
  }
  cancel();
  if (svcServe.joinable()) svcServe.join();
  fssServe.join();
  modelServe.join();
  evThread.join();
  sub->Unsubscribe();
  dbServe.join();
  cfgServe.join();
  evServe.join();
  std::fclose(in);
  (void)(*ll)->Close();
  if (host) host->Close();
  Say({{"stopped", true}});
  return 0;
}
