// Engine instances in one process for REST tests: each a real App (model,
// database, folders in a temporary directory) whose REST record the host
// keeps by GUI address, joined to the others by in-memory streams.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/talvorine/app.h"
#include "talvorine/lib/talvorine/utils.h"
#include "tests/enginenode/manager.h"

namespace talvorine::api::enginepair {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// The host: peers joined through a LocalManager, GUI addresses served (the
// records kept by address).
class pairHost final : public appext::Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr& ctx, const std::string& from, const protocol::DeviceID& target,
                                   const util::URL& uri) override {
    return peers->Dial(ctx, from, target, uri);
  }
  base::Result<protocol::DeviceID> GetDeviceID(const appext::TLSConnectionState& state) override {
    return peers->GetDeviceID(state);
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string& network, const std::string& address) override {
    return gui.GetGuiListener(network, address);
  }
  void OnLocalFolderMissing(const protocol::DeviceID&, const protocol::DeviceID&, const std::string&) override {}
  std::shared_ptr<appext::ConnQueue> ServerConns(const std::string& uri) override { return peers->ServerConns(uri); }
  void SetGuiHandler(const std::string& address, std::shared_ptr<appext::GuiHandler> h) override {
    gui.SetGuiHandler(address, std::move(h));
  }
  // The record handed over last for the address.
  std::shared_ptr<appext::GuiHandler> Record(const std::string& address) {
    std::lock_guard g(gui.mu);
    for (auto it = gui.handed.rbegin(); it != gui.handed.rend(); ++it) {
      if (it->first == address) return it->second;
    }
    return nullptr;
  }

  std::shared_ptr<quillora::tests::enginenode::LocalManager> peers =
      std::make_shared<quillora::tests::enginenode::LocalManager>(16 << 20);
  guihost::hostManager gui;
};

// One engine instance: its directories, certificate, configuration (before
// Make) and App (after).
class Node {
 public:
  Node(const std::string& name, int guiPort) : name(name) {
    std::string tmpl = (fsys::temp_directory_path() / ("tvapi-" + name + "-XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data());
    fsys::create_directories(dir + "/cfg");
    fsys::create_directories(dir + "/data");
    auto [l, err] = locations::CreateLocations(dir, dir + "/cfg", dir + "/data");
    locs = *l;
    cert = *app::LoadOrGenerateCertificate(locs);
    id = app::CertificateID(*cert);
    url = "quil2://share.API" + name + ".0";
    guiAddress = "127.0.0.1:" + std::to_string(guiPort);
    c = config::New(id);
    c.Options.RawListenAddresses = {url};
    c.Options.GlobalAnnEnabled = false;
    c.Options.LocalAnnEnabled = false;
    c.Options.NATEnabled = false;
    c.Options.RelaysEnabled = false;
    c.Options.ReconnectIntervalS = 1;
    c.GUI.Enabled = true;
    c.GUI.RawAddress = guiAddress;
    c.GUI.APIKey = "key-" + name;
  }
  ~Node() {
    app.reset();
    if (cancel) cancel();
    for (auto& t : tasks) t.join();
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
  void AddDevice(const Node& other) {
    auto d = config::New(other.id).Devices[0];
    d.DeviceID = other.id;
    d.Name = other.name;
    d.Addresses = {other.url};
    c.Devices.push_back(d);
  }
  // The folder in dir/<id>, shared with devs (scans by request only).
  void AddFolder(const std::string& folder, const std::vector<protocol::DeviceID>& devs) {
    fsys::create_directories(dir + "/" + folder);
    auto f = c.Defaults.Folder.Copy();
    f.ID = folder;
    f.Path = dir + "/" + folder;
    f.FSWatcherEnabled = false;
    f.RescanIntervalS = 3600;
    f.Devices.clear();
    for (const auto& dev : devs) {
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = dev;
      f.Devices.push_back(fd);
    }
    c.Folders.push_back(f);
  }
  void Write(const std::string& folder, const std::string& rel, const std::string& data) {
    fsys::create_directories(fsys::path(dir + "/" + folder + "/" + rel).parent_path());
    std::ofstream(dir + "/" + folder + "/" + rel, std::ios::binary) << data;
  }
  // Serves the hub and the configuration, makes and starts the App.
  void Start() {
    ASSERT_TRUE(c.prepare(id).has_value());
    cfg = config::Wrap(locs.Get(locations::ConfigFile), c, id, ev);
    auto [ctx, cncl] = base::WithCancel(base::Background());
    cancel = cncl;
    tasks.emplace_back([e = ev, ctx] { (void)e->Serve(ctx); });
    tasks.emplace_back([w = cfg, ctx] { (void)w->Serve(ctx); });
    auto be = app::OpenDBBackend(locs.Get(locations::Database), config::TuningAuto);
    ASSERT_TRUE(be.has_value()) << be.error().Text();
    auto a = app::App::New(cfg, *be, ev, locs, cert, opts);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    app = std::move(*a);
    auto st = app->Start();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  std::string name, dir, url, guiAddress;
  locations::LocationDirs locs;
  quillora::tlsconn::CertificatePtr cert;
  protocol::DeviceID id;
  config::Configuration c;
  app::Options opts;  // the App's options (before Start)
  events::LoggerPtr ev = events::NewLogger();
  config::WrapperPtr cfg;
  std::unique_ptr<app::App> app;
  base::CancelFunc cancel;
  std::vector<std::thread> tasks;
};

// A request through a REST record, with the node's API key unless the
// headers carry an X-API-Key of their own.
inline httpserver::ResponseRecorder Call(const appext::HttpHandler& h, const std::string& apiKey,
                                         const std::string& method, const std::string& target,
                                         const std::string& body = "",
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpserver::Request r;
  r.method = method;
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  r.raw_path = r.path;
  if (auto q = target.find('?'); q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.host = "localhost";
  r.remote_addr = "127.0.0.1:40000";
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  if (!r.header.Has("X-API-Key") && !apiKey.empty()) r.header.Add("X-API-Key", apiKey);
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString(body);
  httpserver::ResponseRecorder w;
  h(w, r);
  return w;
}

// Polls cond every 50 ms for up to 120 s.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2400; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace talvorine::api::enginepair
