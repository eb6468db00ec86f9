// Bytes from a peer on a delivered quil2 connection, into a running
// connection service with the fake model behind it. The first byte picks
// the name the host gives the stream (a known device, an unknown one, an
// empty name, or the next bytes up to a newline); the rest is what the peer
// sends before hanging up. Whatever arrives, the service must close the
// connection (no hang), keep nothing of it in the model, and serve the
// next, well-formed connection with its hello.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/hello.h"
#include "talvorine/lib/protocol/schema.h"
#include "tests/enginenode/manager.h"
#include "tests/fakemodel/fakemodel.h"

namespace {

namespace base = quillora::base;
namespace p = talvorine::protocol;
namespace tc = talvorine::connections;
using quillora::tests::enginenode::LocalManager;
using quillora::tests::fakemodel::FakeModel;
using namespace std::chrono_literals;

const std::string kURL = "quil2://share.FUZZ.0";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

p::DeviceID Own() { return p::NewDeviceID("fuzzed service"); }
p::DeviceID Peer() { return p::NewDeviceID("fuzzing peer"); }

// One engine instance's service, serving for the whole run.
struct Running {
  Running() : ev(talvorine::events::NewLogger()) {
    mgr->Register(kURL, Own());
    talvorine::appext::SetMgr(mgr);
    talvorine::config::Configuration c;
    c.Options.RawListenAddresses.assign({kURL});
    c.Options.RawListenAddresses.SetPresent();
    for (const auto& id : {Own(), Peer()}) {
      talvorine::config::DeviceConfiguration d;
      d.DeviceID = id;
      c.Devices.push_back(d);
    }
    c.Version = talvorine::config::CurrentVersion;
    cfg = talvorine::config::Wrap("/nonexistent/config.xml", c, Own(), ev);
    model.SetConfig(cfg);
    svc = tc::NewService(cfg, Own(), model, nullptr, nullptr, "bep/1.0", "talvorine", ev, {});
    auto ctx = base::Background();
    std::thread([this, ctx] { (void)ev->Serve(ctx); }).detach();
    std::thread([this, ctx] { (void)cfg->Serve(ctx); }).detach();
    std::thread([this, ctx] { (void)svc->Serve(ctx); }).detach();
  }
  std::shared_ptr<LocalManager> mgr = std::make_shared<LocalManager>();
  talvorine::events::LoggerPtr ev;
  talvorine::config::WrapperPtr cfg;
  FakeModel model;
  std::unique_ptr<tc::Service> svc;
};

Running& Service() {
  static Running* r = new Running();
  return *r;
}

// Reads everything the service writes until it closes the stream; false
// when it is still open after 30 s.
bool DrainUntilClosed(base::Conn& far) {
  (void)far.SetReadDeadline(base::RealClock().Now() + 30s);
  char buf[4096];
  while (true) {
    auto r = far.Read(std::span<char>(buf, sizeof buf));
    if (!r) return !r.error().Timeout();
    if (*r == 0) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  p::RegisterSchema();
  Service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Running& s = Service();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string name;
  if (!in.empty()) {
    switch (static_cast<uint8_t>(in[0]) % 4) {
      case 0: name = Peer().String(); break;
      case 1: name = p::NewDeviceID("stranger").String(); break;
      case 2: break;
      default: {
        size_t nl = in.find('\n', 1);
        name = std::string(in.substr(1, nl == std::string_view::npos ? in.size() - 1 : nl - 1));
        in.remove_prefix(nl == std::string_view::npos ? in.size() - 1 : nl);
      }
    }
    in.remove_prefix(1);
  }

  auto far = s.mgr->Deliver(kURL, name);
  if (!far) Die("the service took no delivered connection");
  std::thread drain([c = *far] {
    if (!DrainUntilClosed(*c)) Die("the service kept a hung-up connection open for 30 s");
  });
  (void)base::WriteAll(**far, in);
  (void)(*far)->CloseWrite();
  drain.join();
  (void)(*far)->Close();
  if (!s.model.WaitConnected(Peer(), false, 30s)) Die("the model kept a closed connection");

  // The next connection, well formed, is served: our hello comes back.
  auto next = s.mgr->Deliver(kURL, Peer().String());
  if (!next) Die("the service took no connection after the input");
  p::Hello h;
  h.DeviceName = "peer";
  h.ClientName = "zidov";
  h.ClientVersion = "fuzz";
  (void)(*next)->SetDeadline(base::RealClock().Now() + 30s);
  if (!p::ExchangeHello(**next, p::HelloMessage(h))) Die("no hello on the connection after the input");
  (void)(*next)->CloseWrite();
  std::thread drainNext([c = *next] {
    if (!DrainUntilClosed(*c)) Die("the service kept the next connection open after hang-up");
  });
  drainNext.join();
  (void)(*next)->Close();
  if (!s.model.WaitConnected(Peer(), false, 30s)) Die("the model kept the next connection");
  return 0;
}
