/*
 * Runs an app instance inside the test process, adds test-only HTTP routes to it and supplies an
 * echo server to connect to. Node::Start turns a NodeConfig into app options, creates the app in a
 * folder of its own or the caller's, and then puts the routes on its router. Through those routes
 * a test sees the headers a request arrived with, pulls a body of known bytes, opens a web
 * terminal or drives a mirror's sync, listing and backup. The mirror routes share one client, made
 * on first use. The echo server stands apart from the node: one task accepts, and each connection
 * gets a task that sends back what it reads.
 */
#include "tests/appnode/node.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/forward.h"
#include "app/wrappers.h"
#include "cmd/morvidpc/storage.h"
#include "filesync/client.h"
#include "sdkbase/message/fi.qpb.h"
#include "file_event/fileevent.h"
#include "fsindex/rootindex.h"
#include "lib/base/clock.h"
#include "mttyd/mttyd.h"

namespace quillora::tests::appnode {
namespace {

namespace api = app::api;

// mkdtemp fills in the X's in place, so `t` holds the real name once it succeeds. A failure gives
// "", which Start turns into an error.
std::string tempDir() {
  std::string t = "/tmp/appnode-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

}  // namespace

// The file holds a secret, so it is created for its owner alone, and O_NOFOLLOW refuses a path
// whose last part is a symbolic link. O_TRUNC empties an existing file first, so after a failure
// the old settings are gone and the caller must go by the status.
base::Status WriteRelaySettings(const std::string& path, const app::RelayBucketSettings& s) {
  const nlohmann::json j = {{"bucket", s.bucket},         {"account", s.account},   {"keyId", s.key_id},
                            {"secret", s.secret},         {"domain", s.endpoint_domain}, {"port", s.port},
                            {"rootsPem", s.roots_pem},    {"pin", s.pin_ip}};
  const std::string text = j.dump();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail("relay settings: " + path + ": " + std::strerror(errno));
  // A short write counts as a failure and is not continued. The descriptor is closed either way,
  // and an error from close counts too, since some file systems report a failed write only there.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0) ok = false;
  if (!ok) return base::Fail("relay settings: cannot write " + path);
  return base::Ok();
}

// The app is closed before its folder goes, since its root and cache are in there. `app` is null
// when Start failed before creating it. A folder the caller named is left in place.
Node::~Node() {
  if (app) (void)app->Close();
  if (own_dir && !dir.empty()) std::filesystem::remove_all(dir);
}

// Each early return destroys the half-built Node, so its destructor does the cleaning up for a
// failed start.
base::Result<std::unique_ptr<Node>> Node::Start(const NodeConfig& cfg) {
  auto n = std::make_unique<Node>();
  if (!cfg.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.dir, ec);
    if (ec) return base::Fail("appnode: folder " + cfg.dir + ": " + ec.message());
    n->dir = cfg.dir;
    n->own_dir = false;
  } else {
    n->dir = tempDir();
  }
  if (n->dir.empty()) return base::Fail("appnode: no temporary folder");
  n->resolver = std::make_unique<testdevice::PathResolverDouble>(n->dir);
  app::AppBaseOptions o;
  o.device_id = cfg.device_id;
  o.device_type = cfg.type;
  o.root_dir = n->dir + "/root";
  o.cache_dir = n->dir + "/cache";
  // A raw pointer: the Node owns the resolver and has to keep it for as long as the app lives.
  o.path_resolver = n->resolver.get();
  file_event::Start();
  o.device.factories.root_index = fsindex::RootIndexFactory();
  // The programs' caches: month and level caches, HTTP caches, media caches.
  cmd::morvidpc::SetCacheFactories(o.device.factories);
  o.feature.ImageThumbnail = true;
  o.feature.VideoThumbnail = true;
  // With no helpers folder configured, the node's own root folder is passed instead.
  cmd::morvidpc::FindHelpers(o.static_info, cfg.helpers.empty() ? o.root_dir : cfg.helpers);
  o.listen = cfg.listen;
  o.server = cfg.server;
  o.relay_clock = cfg.relay_clock;
  // No gateway is asked for port mappings.
  o.nat = nat::Service::Options{};
  // The list is set but empty, so there is no discoverer to run.
  o.nat->discoverers = std::vector<nat::DiscoverFunc>{};
  o.sys_class_net = n->dir + "/net";
  o.static_info.NetbiosIntr = cfg.interface;
  o.channel.Channel = cfg.type == api::DeviceType::DeviceTypeShare ? "official-storage" : "official-pc";
  o.channel.Platform = "darwin";
  o.channel.VersionName = std::string(api::kVersion);
  // A storage keeps a recycle bin and its users' recent actions and stars.
  if (cfg.type == api::DeviceType::DeviceTypeShare) {
    o.feature.RecycleSupported = true;
    o.feature.ActionSupported = true;
  }
  o.relay = cfg.relay;
  // Runs after the options above are filled in, so a test can override each of them. The test
  // routes still get the cache folder under n->dir, even if cache_dir is changed here.
  if (cfg.adjust) cfg.adjust(o);
  auto a = app::NewAppBase(std::move(o));
  if (!a) return base::Fail(a.error());
  n->app = std::move(*a);
  RegisterTestRoutes(*n->app, n->dir + "/cache");
  return n;
}

namespace {

// Reads at most 4 MiB. Parsing is told not to throw, so bad JSON comes back as a discarded value.
// Arrays and plain values are refused as well, because the callers look fields up by key.
base::Result<nlohmann::json> readJson(httpserver::Request& r) {
  auto body = base::ReadAll(r.Body(), 4 << 20);
  if (!body) return base::Fail(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid request body");
  return j;
}

void writeJson(httpserver::ResponseWriter& w, const nlohmann::json& j) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(j.dump());
}

// Absent keys become "" or 0, so a partial object still yields a mirror path. A key that is
// present with the wrong type makes value() throw.
filesync::MirrorPath mirrorOf(const nlohmann::json& j) {
  filesync::MirrorPath mp;
  mp.DeviceId = j.value("deviceId", "");
  mp.Root = j.value("root", "");
  mp.TargetPath = j.value("targetPath", "");
  mp.IconVal = j.value("iconVal", 0u);
  return mp;
}

// The instance's mirror client, as the device service makes it, on first
// use; the routes drive it since no route of the product does yet.
class mirrorRoutes {
 public:
  explicit mirrorRoutes(app::AppBase& a) : app_(a) {}

  base::Result<std::shared_ptr<filesync::FileSyncClient>> Client() {
    // Held across the creation, so that requests arriving together get the same client. A failed
    // attempt leaves client_ null and the next request tries again.
    std::lock_guard g(mu_);
    if (!client_) {
      api::DeviceService* svc = app_.GetDeviceService();
      if (!svc) return base::Fail("no device service");
      client_ = std::dynamic_pointer_cast<filesync::FileSyncClient>(svc->CreateFileSync());
      if (!client_) return base::Fail("no mirror client");
    }
    return client_;
  }

  // {mirror, "killAfter"}: the sync's counts; with killAfter the process
  // ends by SIGKILL once that many records have come in (0: as the listing
  // starts to flow).
  base::Status Sync(std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto j = readJson(r);
    if (!j) return base::Fail(j.error());
    auto c = Client();
    if (!c) return base::Fail(c.error());
    auto [rec, full] = (*c)->CreateMirrorPath(user, mirrorOf(*j));
    // -1 means no kill, which keeps it apart from 0, where the first progress value already ends
    // the process. With 3, the first value of 3 or more does.
    const int64_t kill_after = j->value("killAfter", int64_t{-1});
    base::Queue<int64_t> progress(1 << 16);
    // Runs beside the sync, which blocks this thread, and empties the queue even when no kill is
    // asked for. SIGKILL cannot be caught, so no destructor or flush runs: the stored state stays
    // as a sudden death leaves it.
    std::thread reader([&progress, kill_after] {
      while (auto v = progress.Receive()) {
        if (kill_after >= 0 && *v >= kill_after) ::raise(SIGKILL);
      }
    });
    auto got = (*c)->SyncMirrorPath(r.ctx ? r.ctx : base::Background(), app_, rec, j->value("force", false),
                                    &progress);
    // Nothing in this method closes the queue, so the join relies on SyncMirrorPath ending it;
    // otherwise the reader would wait in Receive for ever.
    reader.join();
    // A failed sync still answers 200, with "error" in place of the counts, so the test also
    // learns the total reached. Only failures before the sync are returned as a status.
    nlohmann::json out = {{"full", full}, {"total", rec->TotalCount()}};
    if (got) {
      out["stored"] = got->stored;
      out["dropped"] = got->dropped;
    } else {
      out["error"] = got.error().Text();
    }
    writeJson(w, out);
    return base::Ok();
  }

  // {mirror}: both listings as stored, the total and the cached listing's
  // time.
  base::Status Listing(std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto j = readJson(r);
    if (!j) return base::Fail(j.error());
    auto c = Client();
    if (!c) return base::Fail(c.error());
    auto rec = (*c)->CreateMirrorPath(user, mirrorOf(*j)).first;
    auto ops = filesync::SyncOps::New(rec->Db());
    if (!ops) return base::Fail(ops.error());
    nlohmann::json paths = nlohmann::json::object(), times = nlohmann::json::object(),
                   dirs = nlohmann::json::array();
    // Both walks take their snapshot from the same ops object. Each path maps to [size,
    // modification time, mode].
    auto it = rec->PathFs().Iterator((*ops)->GetSnapshot(), "");
    while (it->Next()) paths[it->Path()] = {it->Entry().FileSize, it->Entry().ModTime, it->Entry().Mode};
    auto tt = rec->TimeFs().Iterator((*ops)->GetSnapshot(), "");
    while (tt->Next()) {
      // The time listing holds directories as well as files. Directories are told by their mode
      // bit and listed by path alone, while files keep their key.
      if ((tt->Entry().Mode & filesync::kModeDir) != 0) {
        dirs.push_back(tt->Path());
      } else {
        times[tt->Path()] = tt->Entry().Key;
      }
    }
    writeJson(w, {{"paths", paths}, {"times", times}, {"dirs", dirs}, {"total", rec->TotalCount()},
                  {"tick", rec->cacheTick()}});
    return base::Ok();
  }

  // {mirror, "files": [[local absolute path, relative path], ...]}: queued
  // in the mirror's backup; {mirror} alone answers the backup's state.
  base::Status Backup(std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto j = readJson(r);
    if (!j) return base::Fail(j.error());
    auto c = Client();
    if (!c) return base::Fail(c.error());
    auto rec = (*c)->CreateMirrorPath(user, mirrorOf(*j)).first;
    auto b = (*c)->CreateMirrorBackup(app_, rec);
    if (!b) return base::Fail(b.error());
    if (auto f = j->find("files"); f != j->end() && f->is_array()) {
      // Entries are queued one at a time: if the third is malformed, the request fails but the
      // first two stay queued.
      for (const auto& e : *f) {
        if (!e.is_array() || e.size() != 2) return base::Fail("a file is [absolute, relative]");
        if (auto s = (*b)->UploadPath(e[0].get<std::string>(), e[1].get<std::string>()); !s) return s;
      }
    }
    auto st = (*b)->State();
    if (!st) return base::Fail(filesync::ErrDie());
    // The files whose copy failed, with why.
    nlohmann::json failed = nlohmann::json::object();
    // Limits the walk to this backup's queue, as the mirror's database is read by key prefix.
    auto_close_db::Range range = filesync::PrefixRange((*b)->QueuePrefix());
    auto it = rec->Db()->NewIterator(&range);
    for (bool ok = it->First(); ok; ok = it->Next()) {
      sdkbase::message::MirrorBackupState q;
      // Records that do not decode, or are in another state, are passed over. The prefix is cut
      // from the key: with prefix "q/1/", key "q/1/a.txt" is reported as "a.txt".
      if (q.Unmarshal(it->Value()) && q.State == filesync::kBackupFailed) {
        failed[std::string(it->Key().substr((*b)->QueuePrefix().size()))] = q.Err;
      }
    }
    writeJson(w, {{"total", st->Total()}, {"done", st->Done()}, {"errors", st->Error()}, {"round", st->Round()},
                  {"running", st->Running()}, {"failed", failed}});
    return base::Ok();
  }

 private:
  app::AppBase& app_;
  std::mutex mu_;
  std::shared_ptr<filesync::FileSyncClient> client_;  // guarded by mu_
};

}  // namespace

// The handlers keep references to `a`, so they must not run after it is gone. `cache_dir` serves
// only the terminal's host key file.
void RegisterTestRoutes(app::AppBase& a, const std::string& cache_dir) {
  app::RouteGet(a.GetHttpRouter(), "/api/appnode/headers/",
                app::WrapSession(a, [](std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const httpserver::Params&, api::App& self) -> base::Status {
                  // Shows the headers as they reach this instance, after any forwarding; "device"
                  // tells which instance answered.
                  nlohmann::json j = {{"device", self.DeviceId()},
                                      {"user", user},
                                      {"deviceToken", r.header.Get(app::kDeviceTokenHeader)},
                                      {"requestDevice", r.header.Get(app::kRequestDeviceHeader)},
                                      {"sessionId", r.header.Get("SESSIONID")},
                                      {"cookie", r.header.Get("Cookie")},
                                      {"innerForward", r.header.Get(app::kInnerForwardHeader)},
                                      {"targetDevice", r.header.Get(app::kTargetDeviceHeader)},
                                      {"sourceDevice", r.header.Get(app::kSourceDeviceHeader)}};
                  w.Header().Set("Content-Type", "application/json");
                  w.WriteHeader(200);
                  (void)w.Write(j.dump());
                  return {};
                }));
  app::RouteGet(a.GetHttpRouter(), "/api/appnode/big/",
                app::WrapSession(a, [](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const httpserver::Params&, api::App&) -> base::Status {
                  std::string s = r.Query().Get("size");
                  char* end = nullptr;
                  unsigned long long size = std::strtoull(s.c_str(), &end, 10);
                  // strtoull stops at the first character it cannot use, so "12x" leaves `end` on
                  // the x and is refused, as is an empty size.
                  if (s.empty() || *end != '\0') return base::Fail("size missing");
                  w.Header().Set("Content-Length", std::to_string(size));
                  w.WriteHeader(200);
                  // HEAD gets the length announced above and no body.
                  if (r.method == "HEAD") return {};
                  // One period of the pattern repeated; 251 * 1044 bytes per write.
                  std::string chunk(251 * 1044, '\0');
                  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternByte(i);
                  for (uint64_t sent = 0; sent < size;) {
                    // The last write is cut to what remains: a size of 300000 goes out as 262044
                    // and then 37956 bytes.
                    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
                    // The status and length are already out, so a failed write can only end the
                    // loop.
                    if (!w.Write(std::string_view(chunk.data(), n))) break;
                    sent += n;
                  }
                  return {};
                }));
  // The web terminal as the web proxy hands it over: the instance's way to
  // a server on another device, and its host key file.
  struct terminal final : mttyd::Connector {
    app::AppBase& app;
    std::unique_ptr<mttyd::MttydServer> server;
    terminal(app::AppBase& a, const std::string& keys) : app(a) {
      // The server is given this object as its connector, so the terminal must stay at one address
      // and outlive the server it owns. The shared pointer held by the route sees to that.
      server = std::make_unique<mttyd::MttydServer>(*this, mttyd::MttydOptions{.host_keys_file = keys});
    }
    base::Result<base::ConnPtr> NewWebSSHConn(std::string_view user_token, std::string_view device_id,
                                              std::string_view host, int port) override {
      return app.NewWebSSHConn(user_token, device_id, host, port);
    }
  };
  auto term = std::make_shared<terminal>(a, cache_dir + "/webssh_known_hosts");
  app::RouteGet(a.GetHttpRouter(), "/api/appnode/terminal/",
                app::WrapSession(a, [term](std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r,
                                           const httpserver::Params&, api::App&) -> base::Status {
                  // A failed upgrade was answered there; a session's own
                  // failures go to the terminal.
                  (void)term->server->SSHWebSocket(w, r, r.Query().Get("device"), user);
                  return {};
                }));
  // The routes live as long as the router, which the instance owns.
  auto mirrors = std::make_shared<mirrorRoutes>(a);
  using MirrorOp = base::Status (mirrorRoutes::*)(std::string_view, httpserver::ResponseWriter&, httpserver::Request&);
  // The first pair spells out its type so that the braces after it can convert. The handlers share
  // `mirrors`, and so one client, and differ only in the member function they call.
  for (auto [path, op] : {std::pair<const char*, MirrorOp>{"/api/appnode/mirror/sync/", &mirrorRoutes::Sync},
                          {"/api/appnode/mirror/listing/", &mirrorRoutes::Listing},
                          {"/api/appnode/mirror/backup/", &mirrorRoutes::Backup}}) {
    a.GetHttpRouter().POST(path, app::WrapSession(a, [mirrors, op](std::string_view user, httpserver::ResponseWriter& w,
                                                                   httpserver::Request& r, const httpserver::Params&,
                                                                   api::App&) { return ((*mirrors).*op)(user, w, r); }));
  }
}

base::Result<std::unique_ptr<EchoServer>> EchoServer::Start(const std::string& addr) {
  std::unique_ptr<EchoServer> e(new EchoServer());
  // "unix:/tmp/e.sock" listens on the socket /tmp/e.sock; an address without the prefix is taken
  // as TCP.
  bool is_unix = addr.starts_with("unix:");
  auto l = base::Listen(is_unix ? "unix" : "tcp", is_unix ? addr.substr(5) : addr);
  if (!l) return base::Fail(l.error());
  e->l_ = *l;
  // The task uses the bare pointer. Moving the unique_ptr does not move the object, and the
  // destructor waits for the task, so the pointer stays valid.
  EchoServer* self = e.get();
  e->tasks_.Go([self] {
    std::mutex mu;
    std::vector<base::ConnPtr> open;
    base::TaskGroup conns;
    for (;;) {
      auto c = self->l_->Accept();
      // Closing the listener in the destructor makes Accept fail, which is how this loop ends.
      if (!c) break;
      self->accepts_.fetch_add(1);
      {
        std::lock_guard lk(mu);
        // Kept until shutdown, even after the peer has left, so that the closing pass below can
        // reach each connection.
        open.push_back(*c);
      }
      conns.Go([c = *c] {
        std::vector<char> buf(256 * 1024);
        for (;;) {
          auto n = c->Read(buf);
          if (!n || *n == 0) break;
          if (!base::WriteAll(*c, std::string_view(buf.data(), *n))) break;
        }
        // Ends only the sending side, so the peer can read the rest of its echo and then sees the
        // end. If that fails, the whole connection is closed.
        if (!c->CloseWrite()) (void)c->Close();
      });
    }
    {
      std::lock_guard lk(mu);
      // Must come before the wait: an echo task blocked in Read on an idle peer would otherwise
      // hold up the shutdown.
      for (auto& c : open) (void)c->Close();
    }
    conns.Wait();
  });
  return e;
}

EchoServer::~EchoServer() {
  (void)l_->Close();
  // Waits until the accept task, and with it the echo tasks, have ended, since they use this
  // object.
  tasks_.Wait();
}

// Asks the listener instead of repeating Start's argument, so a server started on port 0 reports
// the port it was given.
std::string EchoServer::Addr() const { return l_->ListenAddr().String(); }

}  // namespace quillora::tests::appnode
