// Whole requests through the engine REST server's chain, as a host that
// serves the GUI address calls it: the input's lines are the method, the
// target, the Host field and further "name: value" fields. Handlers are
// stand-ins. Nothing may crash; a request whose Host is not a local name is
// answered 403 before anything else, and an OPTIONS request that passes the
// host check is answered 204 without reaching any handler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/stop.h"
#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/api/guihost_test.h"
#include "talvorine/lib/events/events.h"

namespace {

using namespace quillora;
namespace api = talvorine::api;
namespace appext = talvorine::appext;
namespace config = talvorine::config;
using talvorine::protocol::DeviceID;

// One service, one run, kept for the whole process.
appext::HttpHandler& Chain() {
  static appext::HttpHandler* chain = [] {
    auto h = std::make_shared<api::guihost::hostManager>();
    appext::SetMgr(h);
    auto c = config::New(DeviceID());
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:8384";
    api::Deps d;
    d.cfg = config::Wrap("/nonexistent/config.xml", c, DeviceID(), talvorine::events::NewLogger());
    api::Options o;
    o.routes.builtin = false;  // stand-ins only: no route waits or changes anything
    for (const char* name : {"restPing", "getDBStatus", "getQR", "getJSMetadata", "getDebugFile"}) {
      o.routes.handlers[name] = [](httpserver::ResponseWriter& w, httpserver::Request&) { (void)w.Write("handled"); };
    }
    static auto svc = api::New(d, std::move(o));
    // One run hands the chain over; the chain keeps working after the run.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread run([ctx = ctx] { (void)svc->Serve(ctx); });
    h->handedOnce.Wait();
    cancel();
    run.join();
    return new appext::HttpHandler(h->Last().second->GetHttpHandle());
  }();
  return *chain;
}

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = Lines(data, size);
  while (lines.size() < 3) lines.emplace_back();
  httpserver::Request r;
  r.method = lines[0];
  r.target = lines[1];
  r.path = r.target.substr(0, r.target.find('?'));
  r.raw_path = r.path;
  r.host = lines[2];
  for (size_t i = 3; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon != std::string::npos) r.header.Add(lines[i].substr(0, colon), lines[i].substr(colon + 1));
  }
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString("");
  httpserver::ResponseRecorder w;
  Chain()(w, r);
  const bool local = api::addressIsLocalhost(r.host);
  if (!local && w.Status() != 403) __builtin_trap();
  if (local && r.method == "OPTIONS" && (w.Status() != 204 || w.Body() == "handled")) __builtin_trap();
  return 0;
}
