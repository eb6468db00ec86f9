// Bodies for the engine REST server's configuration routes against a
// scratch configuration: the input's first byte picks the route, the rest
// is the body. Nothing may crash, and a refused body changes nothing.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"

namespace {

using namespace quillora;
namespace api = talvorine::api;
namespace appext = talvorine::appext;
namespace config = talvorine::config;
using talvorine::protocol::DeviceID;

struct scratch {
  config::WrapperPtr cfg;
  appext::HttpHandler chain;
};

DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> raw{};
  raw.fill(b);
  return DeviceID(raw);
}

std::string scratchDir;

// The fuzzer ends with exit() while the configuration's tasks still run:
// the process ends here, before the objects they use are destroyed (the
// configuration's field tables among them), and the scratch folder goes.
void EndAtExit() {
  std::error_code ec;
  std::filesystem::remove_all(scratchDir, ec);
  std::_Exit(0);
}

// One configuration (served for the whole process) and the chain of one run.
scratch& S() {
  static scratch* s = [] {
    auto* out = new scratch;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvcfgfuzz-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    auto h = std::make_shared<api::guihost::hostManager>();
    appext::SetMgr(h);
    auto c = config::New(Dev(1));
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:8384";
    c.GUI.APIKey = "key";
    auto f = c.Defaults.Folder.Copy();
    f.ID = "f";
    f.Path = dir + "/f";
    c.Folders.push_back(f);
    (void)c.prepare(Dev(1));
    auto ev = talvorine::events::NewLogger();
    out->cfg = config::Wrap(dir + "/config.xml", c, Dev(1), ev);
    auto ctx = base::Background();
    std::thread([ev, ctx] { (void)ev->Serve(ctx); }).detach();  // lives as long as the process
    std::thread([w = out->cfg, ctx] { (void)w->Serve(ctx); }).detach();
    api::Deps d;
    d.id = Dev(1);
    d.cfg = out->cfg;
    d.evLogger = ev;
    static auto svc = api::New(d);
    auto [rctx, cancel] = base::WithCancel(base::Background());
    std::thread run([rctx = rctx] { (void)svc->Serve(rctx); });
    h->handedOnce.Wait();
    cancel();
    run.join();
    out->chain = h->Last().second->GetHttpHandle();
    scratchDir = dir;
    std::atexit(EndAtExit);
    return out;
  }();
  return *s;
}

struct route {
  const char *method, *path;
};
const route kRoutes[] = {
    {"PUT", "/rest/config"},
    {"POST", "/rest/system/config"},
    {"PUT", "/rest/config/folders"},
    {"POST", "/rest/config/folders"},
    {"PUT", "/rest/config/devices"},
    {"POST", "/rest/config/devices"},
    {"PUT", "/rest/config/folders/f"},
    {"PATCH", "/rest/config/folders/f"},
    {"PATCH", "/rest/config/devices/AIAQEAI-BAEAQCA-IBAEAQC-AIBAEAQ-CAIBAEA-QCAIBAE-AQCAIBA-EAQCAIA"},
    {"PUT", "/rest/config/defaults/folder"},
    {"PATCH", "/rest/config/defaults/device"},
    {"PUT", "/rest/config/options"},
    {"PATCH", "/rest/config/options"},
    {"PUT", "/rest/config/ldap"},
    {"PATCH", "/rest/config/gui"},
    {"PUT", "/rest/config/gui"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& s = S();
  const route& rt = kRoutes[data[0] % (sizeof kRoutes / sizeof kRoutes[0])];
  httpserver::Request r;
  r.method = rt.method;
  r.target = rt.path;
  r.path = rt.path;
  r.raw_path = rt.path;
  r.host = "localhost";
  r.header.Add("X-API-Key", "key");
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  const auto before = s.cfg->RawCopy();
  httpserver::ResponseRecorder w;
  s.chain(w, r);
  if (w.Status() != 200 && !(s.cfg->RawCopy() == before)) __builtin_trap();
  return 0;
}
