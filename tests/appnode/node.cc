#include "tests/appnode/node.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/forward.h"
#include "app/wrappers.h"
#include "cmd/morvidpc/storage.h"
#include "file_event/fileevent.h"
#include "fsindex/rootindex.h"
#include "lib/base/clock.h"

namespace quillora::tests::appnode {
namespace {

namespace api = app::api;

std::string tempDir() {
  std::string t = "/tmp/appnode-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

}  // namespace

Node::~Node() {
  if (app) (void)app->Close();
  if (own_dir && !dir.empty()) std::filesystem::remove_all(dir);
}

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
  o.path_resolver = n->resolver.get();
  file_event::Start();
  o.device.factories.root_index = fsindex::RootIndexFactory();
  // The programs' caches: month and level caches, HTTP caches, media caches.
  cmd::morvidpc::SetCacheFactories(o.device.factories);
  o.feature.ImageThumbnail = true;
  o.feature.VideoThumbnail = true;
  cmd::morvidpc::FindHelpers(o.static_info, cfg.helpers.empty() ? o.root_dir : cfg.helpers);
  o.listen = cfg.listen;
  o.server = cfg.server;
  // No gateway is asked for port mappings.
  o.nat = nat::Service::Options{};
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
  auto a = app::NewAppBase(std::move(o));
  if (!a) return base::Fail(a.error());
  n->app = std::move(*a);
  RegisterTestRoutes(*n->app);
  return n;
}

void RegisterTestRoutes(app::AppBase& a) {
  app::RouteGet(a.GetHttpRouter(), "/api/appnode/headers/",
                app::WrapSession(a, [](std::string_view user, httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const httpserver::Params&, api::App& self) -> base::Status {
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
                  if (s.empty() || *end != '\0') return base::Fail("size missing");
                  w.Header().Set("Content-Length", std::to_string(size));
                  w.WriteHeader(200);
                  if (r.method == "HEAD") return {};
                  // One period of the pattern repeated; 251 * 1044 bytes per write.
                  std::string chunk(251 * 1044, '\0');
                  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternByte(i);
                  for (uint64_t sent = 0; sent < size;) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
                    if (!w.Write(std::string_view(chunk.data(), n))) break;
                    sent += n;
                  }
                  return {};
                }));
}

base::Result<std::unique_ptr<EchoServer>> EchoServer::Start(const std::string& addr) {
  std::unique_ptr<EchoServer> e(new EchoServer());
  bool is_unix = addr.starts_with("unix:");
  auto l = base::Listen(is_unix ? "unix" : "tcp", is_unix ? addr.substr(5) : addr);
  if (!l) return base::Fail(l.error());
  e->l_ = *l;
  EchoServer* self = e.get();
  e->tasks_.Go([self] {
    std::mutex mu;
    std::vector<base::ConnPtr> open;
    base::TaskGroup conns;
    for (;;) {
      auto c = self->l_->Accept();
      if (!c) break;
      self->accepts_.fetch_add(1);
      {
        std::lock_guard lk(mu);
        open.push_back(*c);
      }
      conns.Go([c = *c] {
        std::vector<char> buf(256 * 1024);
        for (;;) {
          auto n = c->Read(buf);
          if (!n || *n == 0) break;
          if (!base::WriteAll(*c, std::string_view(buf.data(), *n))) break;
        }
        if (!c->CloseWrite()) (void)c->Close();
      });
    }
    {
      std::lock_guard lk(mu);
      for (auto& c : open) (void)c->Close();
    }
    conns.Wait();
  });
  return e;
}

EchoServer::~EchoServer() {
  (void)l_->Close();
  tasks_.Wait();
}

std::string EchoServer::Addr() const { return l_->ListenAddr().String(); }

}  // namespace quillora::tests::appnode
