// Query parameters of the engine REST server's list and event routes (and
// the other GET routes that read parameters) against a served model whose
// folder holds a fixed set of needed, remotely needed and locally changed
// records. The input's first byte picks the route, the rest is the raw
// query. Long polls end at once: the service's clock fires every timer as
// it is armed.
//
// Nothing may crash. A 200 answer of a JSON route is JSON; a page of a
// list is exactly the slice of the whole list that the answer's page and
// perpage name (both at least 1, and the ones asked for when they are
// plain positive numbers); a long poll gives events after "since", in
// order, and no more than "limit" of them.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/tvmodel_peers/world.h"
#include "lib/base/clock.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/url.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/guihost_test.h"

using namespace tvfuzz;
namespace api = talvorine::api;
namespace httpserver = quillora::httpserver;

namespace {

constexpr const char* kFolder = "f";

// A clock whose timers fire as they are armed: a long poll that would
// wait ends at once with what it holds.
class instantClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::RealClock().Now(); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()> fn) override {
    fn();
    return std::make_unique<spent>();
  }

 private:
  class spent final : public base::Timer {
   public:
    bool Stop() override { return false; }
    bool Reset(base::Duration) override { return false; }
  };
};

[[noreturn]] void Fault(const std::string& what, const std::string& target, const std::string& body) {
  std::fprintf(stderr, "fault: %s\nrequest: %s\nanswer: %.2000s\n", what.c_str(), target.c_str(), body.c_str());
  std::abort();
}

httpserver::ResponseRecorder Get(const appext::HttpHandler& chain, const std::string& path, const std::string& query,
                                 httpserver::Request& r) {
  r.method = "GET";
  r.path = path;
  r.raw_path = path;
  r.raw_query = query;
  r.target = path + "?" + query;
  r.host = "localhost";
  r.remote_addr = "127.0.0.1:40000";
  r.header.Add("X-API-Key", "key");
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString("");
  httpserver::ResponseRecorder w;
  chain(w, r);
  return w;
}

protocol::Counter Ctr(protocol::ShortID id, uint64_t v) {
  protocol::Counter c;
  c.ID = id;
  c.Value = v;
  return c;
}

protocol::FileInfo Record(const std::string& name, int64_t size, protocol::ShortID by, uint64_t v, bool deleted) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = deleted ? 0 : size;
  f.Deleted = deleted;
  f.ModifiedS = 1700000000;
  f.Version.Counters.push_back(Ctr(by, v));
  return f;
}

struct Setup {
  World* world = nullptr;
  events::LoggerPtr ev;
  appext::HttpHandler chain;
};

Setup& S() {
  static Setup* s = [] {
    auto* out = new Setup;
    World& w = MakeWorld("tvapi-query", [](World& x, config::Configuration& c) {
      config::FolderConfiguration f;
      f.ID = kFolder;
      f.Path = x.root + "/folder";
      f.FilesystemType = fs::FilesystemTypeBasic;
      f.RescanIntervalS = 0;
      f.FSWatcherEnabled = false;
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = x.peer;
      f.Devices.push_back(fd);
      c.Folders.push_back(f);
      c.GUI.Enabled = true;
      c.GUI.RawAddress = "127.0.0.1:8384";
      c.GUI.APIKey = "key";
    });
    out->world = &w;
    // The first scan is over before the records go in, and no later one
    // runs (no interval, no watcher).
    if (!w.m->ScanFolder(kFolder)) std::abort();
    auto fset = w.m->folderFileSet(kFolder);
    if (!fset) std::abort();
    // The peer holds 37 names in a few directories, some deleted; we hold
    // a few older versions, changes of our own and one name it lacks.
    std::vector<protocol::FileInfo> theirs, ours;
    const auto peer = w.peer.Short(), me = w.me.Short();
    for (int i = 0; i < 37; i++) {
      const std::string name = (i % 4 == 0 ? "" : "d" + std::to_string(i % 4) + "/") + "n" + std::to_string(100 + i);
      theirs.push_back(Record(name, 1000 + i * 4096, peer, 2, i % 9 == 4));
      if (i % 3 == 0) ours.push_back(Record(name, 10, peer, 1, false));
      if (i % 5 == 1 && i % 3 != 0) {
        auto f = Record(name, 77, me, 1, false);
        f.Version.Counters.push_back(Ctr(peer, 3));
        f.LocalFlags = protocol::LocalFlagReceiveOnlyChanged;
        ours.push_back(f);
      }
    }
    ours.push_back(Record("only-ours", 5, me, 1, false));
    fset->Update(w.peer, theirs);
    fset->Update(protocol::LocalViewDeviceID(), ours);
    w.Connect("peer");

    // The REST service over the world's model, with events of its own.
    out->ev = events::NewLogger();
    std::thread([ev = out->ev] { (void)ev->Serve(base::Background()); }).detach();  // lives as long as the process
    auto h = std::make_shared<api::guihost::hostManager>();
    appext::SetMgr(h);
    api::Deps d;
    d.id = w.me;
    d.cfg = w.cfg;
    d.model = w.m;
    d.evLogger = out->ev;
    api::Options o;
    static instantClock clock;
    o.clock = &clock;
    static auto svc = api::New(d, std::move(o));
    // One run hands the chain over; the chain keeps working after the run.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread run([ctx = ctx] { (void)svc->Serve(ctx); });
    h->handedOnce.Wait();
    cancel();
    run.join();
    out->chain = h->Last().second->GetHttpHandle();
    // The lists are there to page through: the checks below reach them.
    const std::string peerQuery = "folder=f&device=" + w.peer.String() + "&perpage=2";
    for (const auto& [path, query] : {std::pair<std::string, std::string>{"/rest/db/need", "folder=f&perpage=2"},
                                      {"/rest/db/remoteneed", peerQuery},
                                      {"/rest/db/localchanged", "folder=f&perpage=2"}}) {
      httpserver::Request r;
      auto res = Get(out->chain, path, query, r);
      auto doc = nlohmann::json::parse(res.Body(), nullptr, false);
      const char* key = path == "/rest/db/need" ? "rest" : "files";
      if (res.Status() != 200 || !doc.is_object() || !doc[key].is_array() || doc[key].empty()) {
        Fault("the lists are not there", path, res.Body());
      }
    }
    // At exit the world ends before anything made after it is destroyed.
    std::atexit(EndWorldAtExit);
    return out;
  }();
  return *s;
}

struct route {
  const char* path;
  enum { kList, kNeed, kEvents, kErrors, kJSON, kText } kind;
};
const route kRoutes[] = {
    {"/rest/db/need", route::kNeed},
    {"/rest/db/remoteneed", route::kList},
    {"/rest/db/localchanged", route::kList},
    {"/rest/folder/errors", route::kErrors},
    {"/rest/folder/pullerrors", route::kErrors},
    {"/rest/events", route::kEvents},
    {"/rest/events/disk", route::kEvents},
    {"/rest/db/browse", route::kJSON},
    {"/rest/db/completion", route::kJSON},
    {"/rest/db/file", route::kJSON},
    {"/rest/folder/versions", route::kJSON},
    {"/rest/cluster/pending/folders", route::kJSON},
    {"/rest/system/log", route::kJSON},
    {"/rest/svc/deviceid", route::kJSON},
    {"/rest/svc/random/string", route::kJSON},
    {"/rest/system/log.txt", route::kText},
};

// A plain decimal number in int's range above 0.
std::optional<int> PositiveInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < 1) return std::nullopt;
  return v;
}

std::optional<int64_t> Int64(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::vector<std::string> Names(const std::vector<db::FileInfoTruncated>& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f.Name);
  return out;
}

std::vector<std::string> Names(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return {"<not a list>"};
  for (const auto& f : list) out.push_back(f.value("name", std::string("<no name>")));
  return out;
}

std::vector<std::string> Slice(const std::vector<std::string>& all, int page, int perpage) {
  const int64_t skip = (int64_t(page) - 1) * int64_t(perpage);
  if (skip >= int64_t(all.size())) return {};
  const int64_t end = std::min<int64_t>(int64_t(all.size()), skip + perpage);
  return {all.begin() + skip, all.begin() + end};
}

// The whole list the route pages through, as the model gives it in one page.
std::optional<std::vector<std::string>> Whole(World& w, const std::string& path, const httpserver::QueryValues& q) {
  const int all = std::numeric_limits<int>::max();
  if (path == "/rest/db/need") {
    auto r = w.m->NeedFolderFiles(q.Get("folder"), 1, all);
    if (!r) return std::nullopt;
    return Names(r->rest);
  }
  if (path == "/rest/db/localchanged") {
    auto r = w.m->LocalChangedFolderFiles(q.Get("folder"), 1, all);
    if (!r) return std::nullopt;
    return Names(*r);
  }
  auto dev = q.Get("device").empty() ? base::Result<protocol::DeviceID>(protocol::DeviceID())
                                     : protocol::DeviceIDFromString(q.Get("device"));
  if (!dev) return std::nullopt;
  auto r = w.m->RemoteNeedFolderFiles(q.Get("folder"), *dev, 1, all);
  if (!r) return std::nullopt;
  return Names(*r);
}

void CheckPaging(const nlohmann::json& doc, const httpserver::QueryValues& q, const std::string& target,
                 const std::string& body) {
  if (!doc.contains("page") || !doc.contains("perpage") || !doc["page"].is_number_integer() ||
      !doc["perpage"].is_number_integer()) {
    Fault("no page or perpage in a list's answer", target, body);
  }
  const int64_t page = doc["page"], perpage = doc["perpage"];
  if (page < 1 || perpage < 1) Fault("a page or perpage below 1", target, body);
  if (auto p = PositiveInt(q.Get("page")); p && *p != page) Fault("not the page asked for", target, body);
  if (auto p = PositiveInt(q.Get("perpage")); p && *p != perpage) Fault("not the perpage asked for", target, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setup& s = S();
  const route& rt = kRoutes[data[0] % std::size(kRoutes)];
  const std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Something for the long polls to give: the subscriptions drain on
  // tasks of their own, so how much of it a poll sees varies.
  s.ev->Log(events::ConfigSaved);
  s.ev->Log(events::LocalChangeDetected);

  httpserver::Request r;
  auto w = Get(s.chain, rt.path, query, r);

  const std::string body = w.Body();
  const auto q = r.Query();
  if (w.Status() != 200 || rt.kind == route::kText) return 0;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) Fault("a 200 answer that is not JSON", r.target, body);
  switch (rt.kind) {
    case route::kNeed:
    case route::kList: {
      CheckPaging(doc, q, r.target, body);
      auto whole = Whole(*s.world, rt.path, q);
      if (!whole) Fault("a page of a list the model does not give", r.target, body);
      const auto& got = Names(rt.kind == route::kNeed ? doc["rest"] : doc["files"]);
      if (got != Slice(*whole, doc["page"], doc["perpage"])) Fault("a page that is not its slice", r.target, body);
      break;
    }
    case route::kErrors:
      CheckPaging(doc, q, r.target, body);
      if (!doc["errors"].is_null() && !doc["errors"].is_array()) Fault("errors neither a list nor null", r.target, body);
      break;
    case route::kEvents: {
      if (!doc.is_array()) Fault("events not a list", r.target, body);
      const auto since = Int64(q.Get("since"));
      const auto limit = Int64(q.Get("limit"));
      if (limit && *limit > 0 && doc.size() > static_cast<size_t>(*limit)) Fault("more events than the limit", r.target, body);
      int64_t last = since.value_or(0);
      for (const auto& e : doc) {
        const int64_t id = e.value("id", int64_t{-1});
        if (id <= last) Fault("an event at or before since, or out of order", r.target, body);
        last = id;
      }
      break;
    }
    case route::kJSON:
    case route::kText:
      break;
  }
  return 0;
}
