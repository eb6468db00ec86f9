// enginenode CONFIG-JSON: one engine instance's connection service in a
// process of its own, for tests. CONFIG-JSON holds "dir" (its folder:
// config.xml, cert.pem, key.pem, data/<folder>/<name> for the blocks it
// serves, and the command FIFO "cmd"), "url" (its quil2 listen URL) and
// "listen" (the loopback TCP address its host stand-in serves, see
// tcpmanager.h) and, optionally, "discovery": {"global": [server URLs],
// "local": bool, "localPort": N, "localMCAddr": "[group]:port"} (the
// discovery manager is the service's finder; announce and lookup with a
// late address lister pointed at the service), "tcpListen" (a listen URL
// such as "tcp://0.0.0.0:0" served by the test-only TCP listener of
// tcplistener.h), "relays" (relays enabled), "relayListen" (a relay URL to
// listen on), "reconnectS" (the shortest time between two dials of one
// address, 60 s by default) and "debug" (engine log facilities to debug;
// their lines are among the output). Lines out, one JSON object each:
//   {"ready": {"id": ID, "addr": ADDR}}    once it serves
//   {"connected": ID, "type": T, "priority": P, "crypto": C, "remote": A}
//                                          a device got a connection
//   {"closed": ID, "reason": R}            a device lost its connection
//   {"event": TYPE, "data": ...}           engine events (ListenAddressesChanged,
//                                          DeviceDiscovered)
//   {"status": {"lastDialStatus": ..., "connectionServiceStatus": ...,
//               "connections": N}}
//   {"fetched": TEXT} or {"fetchError": E}
//   {"limits": {ID: {"sendPaid": N, "recvPaid": N}}}
//                                          bytes each configured device's
//                                          buckets held back so far
//   {"options": true}                      options committed
//   {"stopped": true}                      then it exits with status 0
// Commands in, one JSON line each written to dir/cmd:
//   {"cmd": "peer", "url": U, "addr": A}        where another node serves U
//   {"cmd": "device", "id": ID, "addresses": [...], "allowedNetworks": [...],
//    "maxSendKbps": N, "maxRecvKbps": N}       adds or changes a device (the
//                                              fields given)
//   {"cmd": "options", "alwaysLocalNets": [...], "limitBandwidthInLan": BOOL,
//    "maxSendKbps": N, "maxRecvKbps": N}       changes the options given
//   {"cmd": "drop", "id": ID}                  closes the device's connection
//   {"cmd": "limits"}                          answers the "limits" line
//   {"cmd": "fetch", "id": ID, "folder": F, "name": N, "size": S}
//   {"cmd": "relays", "on": BOOL}              switches relays on or off
//   {"cmd": "status"}, {"cmd": "stop"}
//   {"cmd": "discovery"} answers {"discovery": {"cache": ..., "childErrors": {finder: error or null}}}
// It dies with its parent.
#include <fcntl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "talvorine/lib/appext/appext.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/discover/manager.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/schema.h"
#include "talvorine/lib/tlsutil/tlsutil.h"
#include "tests/enginenode/tcplistener.h"
#include "tests/enginenode/tcpmanager.h"
#include "tests/fakemodel/fakemodel.h"

namespace base = quillora::base;
namespace p = talvorine::protocol;
namespace config = talvorine::config;
namespace connections = talvorine::connections;
namespace events = talvorine::events;
using quillora::tests::enginenode::TcpManager;
using quillora::tests::fakemodel::Call;
using quillora::tests::fakemodel::FakeModel;

namespace {

std::mutex sayMu;

void Say(const nlohmann::json& j) {
  std::lock_guard lk(sayMu);
  // Texts from peers may hold any bytes: invalid UTF-8 is replaced.
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

[[noreturn]] void Fail(const std::string& what) {
  Say({{"error", what}});
  std::exit(2);
}

struct Identity {
  quillora::tlsconn::CertificatePtr cert;
  p::DeviceID id;
};

Identity IdentityOf(const std::string& dir) {
  auto cert = talvorine::tlsutil::NewCertificate(dir + "/cert.pem", dir + "/key.pem", "talvorine", 365);
  if (!cert) Fail("certificate: " + cert.error().Text());
  unsigned char* der = nullptr;
  int n = i2d_X509((*cert)->leaf(), &der);
  if (n <= 0) Fail("certificate: no DER form");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return {*cert, p::NewDeviceID(bytes)};
}

// Hands discovery the service's addresses once the service exists.
class lateAddressLister final : public talvorine::discover::AddressLister {
 public:
  void Set(connections::Service* s) {
    std::lock_guard lk(mu_);
    svc_ = s;
  }
  std::vector<std::string> AllAddresses() override {
    std::lock_guard lk(mu_);
    return svc_ ? svc_->AllAddresses() : std::vector<std::string>{};
  }
  std::vector<std::string> ExternalAddresses() override {
    std::lock_guard lk(mu_);
    return svc_ ? svc_->ExternalAddresses() : std::vector<std::string>{};
  }

 private:
  std::mutex mu_;
  connections::Service* svc_ = nullptr;  // guarded by mu_
};

// Reports devices that got or lost their connection.
void Watch(FakeModel& model, const base::StopSignal& stop) {
  std::map<p::DeviceID, std::string> seen;
  size_t closedSeen = 0;
  while (!stop.Closed()) {
    (void)stop.WaitFor(std::chrono::milliseconds(50));
    auto closed = model.CallsOf(Call::kClosed);
    for (; closedSeen < closed.size(); closedSeen++) {
      Say({{"closed", closed[closedSeen].device.String()}, {"reason", closed[closedSeen].reason}});
      seen.erase(closed[closedSeen].device);
    }
    auto stats = model.DeviceStatistics();
    if (!stats) continue;
    for (const auto& [id, st] : *stats) {
      auto [c, ok] = model.Connection(id);
      if (!ok) continue;
      std::string key = c->String();
      if (seen[id] == key) continue;
      seen[id] = key;
      Say({{"connected", id.String()},
           {"type", c->Type()},
           {"priority", c->Priority()},
           {"crypto", c->Crypto()},
           {"remote", c->RemoteAddr().address}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2) Fail("usage: enginenode CONFIG-JSON");
  auto args = nlohmann::json::parse(argv[1], nullptr, false);
  if (args.is_discarded()) Fail("config is not JSON");
  // Debug facilities are read from the environment when the log starts,
  // which may be before main: run again with them in place.
  if (auto d = args.find("debug"); d != args.end() && d->is_array()) {
    std::string traced;
    for (const auto& f : *d) traced += (traced.empty() ? "" : ",") + f.get<std::string>();
    const char* now = std::getenv("TVTRACE");
    if (now == nullptr || traced != now) {
      ::setenv("TVTRACE", traced.c_str(), 1);
      ::execv("/proc/self/exe", argv);
      Fail("exec for debugging failed");
    }
  }
  p::RegisterSchema();
  const std::string dir = args.at("dir"), url = args.at("url");
  const Identity ident = IdentityOf(dir);
  const p::DeviceID me = ident.id;

  auto host = TcpManager::Start(url, me, args.value("listen", "127.0.0.1:0"));
  if (!host) Fail("listen: " + host.error().Text());
  talvorine::appext::SetMgr(*host);

  auto ev = events::NewLogger();
  config::Configuration c;
  c.Version = config::CurrentVersion;
  config::DeviceConfiguration self;
  self.DeviceID = me;
  self.Name = args.value("name", "enginenode");
  c.Devices.push_back(self);
  c.Options.RawListenAddresses = {url};
  if (auto t = args.value("tcpListen", std::string()); !t.empty()) c.Options.RawListenAddresses.push_back(t);
  if (auto r = args.value("relayListen", std::string()); !r.empty()) c.Options.RawListenAddresses.push_back(r);
  c.Options.RelaysEnabled = args.value("relays", false);
  c.Options.ReconnectIntervalS = args.value("reconnectS", 60);
  if (auto d = args.find("discovery"); d != args.end() && d->is_object()) {
    std::vector<std::string> servers = d->value("global", std::vector<std::string>{});
    c.Options.RawGlobalAnnServers.assign(servers.begin(), servers.end());
    c.Options.GlobalAnnEnabled = !servers.empty();
    c.Options.LocalAnnEnabled = d->value("local", false);
    c.Options.LocalAnnPort = d->value("localPort", 21027);
    c.Options.LocalAnnMCAddr = d->value("localMCAddr", std::string("[ff12::8384]:21027"));
  }
  auto cfg = config::Wrap(dir + "/config.xml", c, me, ev);
  if (auto s = cfg->Save(); !s) Fail("config: " + s.error().Text());

  FakeModel model(dir + "/data");
  model.SetConfig(cfg);
  // The engine's TLS settings, for TCP; quil2 itself runs without TLS. A
  // TLS peer is known by its certificate's digest, so any certificate is
  // taken and required.
  auto tls = std::make_shared<quillora::tlsconn::Config>(talvorine::tlsutil::SecureDefaultWithTLS12());
  tls->next_protos = {"bep/1.0"};
  tls->min_version = 0x0304;
  tls->certificate = ident.cert;
  tls->insecure_skip_verify = true;
  tls->client_auth = quillora::tlsconn::ClientAuth::kRequireAnyClientCert;
  auto lister = std::make_shared<lateAddressLister>();
  auto disco = talvorine::discover::NewManager(me, cfg, ident.cert, ev, lister);
  connections::ServiceOptions so;
  so.listeners = &quillora::tests::enginenode::TestListenerFactories();
  auto svc = connections::NewService(cfg, me, model, tls, disco.get(), "bep/1.0", "talvorine", ev, so);
  lister->Set(svc.get());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread evServe([&, ctx = ctx] { (void)ev->Serve(ctx); });
  std::thread cfgServe([&, ctx = ctx] { (void)cfg->Serve(ctx); });
  auto sub = ev->Subscribe(events::ListenAddressesChanged | events::DeviceDiscovered);
  std::thread discoServe([&, ctx = ctx] { (void)disco->Serve(ctx); });
  std::thread svcServe([&, ctx = ctx] { (void)svc->Serve(ctx); });
  std::thread evThread([&, ctx = ctx] {
    while (auto e = sub->C().Receive(*ctx)) {
      Say({{"event", events::String(e->Type)}, {"data", nlohmann::json::parse(e->MarshalJSON(), nullptr, false)}});
    }
  });
  base::StopSignal stopWatch;
  std::thread watch([&] { Watch(model, stopWatch); });

  const std::string fifo = dir + "/cmd";
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) Fail("mkfifo failed");
  Say({{"ready", {{"id", me.String()}, {"addr", (*host)->Addr()}}}});

  // Read and write so that the FIFO never reports an end between writers.
  FILE* in = std::fopen(fifo.c_str(), "r+");
  if (!in) Fail("open " + fifo);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, in)) {
    auto cmd = nlohmann::json::parse(buf, nullptr, false);
    if (cmd.is_discarded() || !cmd.contains("cmd")) continue;
    std::string what = cmd["cmd"];
    if (what == "peer") {
      (*host)->SetPeer(cmd.at("url"), cmd.at("addr"));
    } else if (what == "device") {
      auto id = p::DeviceIDFromString(cmd.at("id").get<std::string>());
      if (!id) continue;
      auto apply = [&](config::DeviceConfiguration& d) {
        if (auto a = cmd.find("addresses"); a != cmd.end()) {
          auto v = a->get<std::vector<std::string>>();
          d.Addresses.assign(v.begin(), v.end());
        }
        if (auto a = cmd.find("allowedNetworks"); a != cmd.end()) {
          auto v = a->get<std::vector<std::string>>();
          d.AllowedNetworks.assign(v.begin(), v.end());
        }
        d.MaxSendKbps = cmd.value("maxSendKbps", d.MaxSendKbps);
        d.MaxRecvKbps = cmd.value("maxRecvKbps", d.MaxRecvKbps);
      };
      auto w = cfg->Modify([&](config::Configuration& cur) {
        for (auto& d : cur.Devices) {
          if (d.DeviceID == *id) {
            apply(d);
            return;
          }
        }
        config::DeviceConfiguration d;
        d.DeviceID = *id;
        apply(d);
        cur.Devices.push_back(d);
      });
      if (w) (*w)->Wait();
    } else if (what == "options") {
      auto w = cfg->Modify([&](config::Configuration& cur) {
        auto& o = cur.Options;
        if (auto a = cmd.find("alwaysLocalNets"); a != cmd.end()) {
          auto v = a->get<std::vector<std::string>>();
          o.AlwaysLocalNets.assign(v.begin(), v.end());
        }
        o.LimitBandwidthInLan = cmd.value("limitBandwidthInLan", o.LimitBandwidthInLan);
        o.MaxSendKbps = cmd.value("maxSendKbps", o.MaxSendKbps);
        o.MaxRecvKbps = cmd.value("maxRecvKbps", o.MaxRecvKbps);
      });
      if (!w) Fail("options: " + w.error().Text());
      (*w)->Wait();
      Say({{"options", true}});
    } else if (what == "drop") {
      auto id = p::DeviceIDFromString(cmd.at("id").get<std::string>());
      if (!id) continue;
      if (auto [conn, ok] = model.Connection(*id); ok) conn->Close(base::Error("dropped on request"));
    } else if (what == "limits") {
      nlohmann::json out = nlohmann::json::object();
      auto& lim = dynamic_cast<connections::service&>(*svc).bandwidth();
      for (const auto& d : cfg->RawCopy().Devices) {
        if (d.DeviceID == me) continue;
        auto [r, wr] = lim.deviceBuckets(d.DeviceID);
        out[d.DeviceID.String()] = {{"sendPaid", wr ? wr->Paid() : 0}, {"recvPaid", r ? r->Paid() : 0}};
      }
      Say({{"limits", out}});
    } else if (what == "relays") {
      bool on = cmd.value("on", false);
      auto w = cfg->Modify([on](config::Configuration& cur) { cur.Options.RelaysEnabled = on; });
      if (w) (*w)->Wait();
      Say({{"relays", on}});
    } else if (what == "fetch") {
      auto id = p::DeviceIDFromString(cmd.at("id").get<std::string>());
      if (!id) continue;
      auto [conn, ok] = model.Connection(*id);
      if (!ok) {
        Say({{"fetchError", "not connected"}});
        continue;
      }
      auto data = conn->Request(base::Background(), cmd.at("folder"), cmd.at("name"), 0, 0, cmd.at("size"), "", 0,
                                false);
      if (data) {
        Say({{"fetched", *data}});
      } else {
        Say({{"fetchError", data.error().Text()}});
      }
    } else if (what == "status") {
      Say({{"status",
            {{"lastDialStatus", nlohmann::json::parse(connections::ConnectionStatusJSON(svc->ConnectionStatus()))},
             {"connectionServiceStatus",
              nlohmann::json::parse(connections::ListenerStatusJSON(svc->ListenerStatus()))},
             {"connections", model.NumConnections()}}}});
    } else if (what == "discovery") {
      nlohmann::json errs = nlohmann::json::object();
      for (const auto& [name, e] : disco->ChildErrors()) errs[name] = e ? nlohmann::json(e->Text()) : nlohmann::json();
      Say({{"discovery",
            {{"cache", nlohmann::json::parse(talvorine::discover::CacheJSON(disco->Cache()), nullptr, false)},
             {"childErrors", errs}}}});
    } else if (what == "stop") {
      break;
    }
  }
  cancel();
  svcServe.join();
  discoServe.join();
  model.CloseAll();
  stopWatch.Close();
  watch.join();
  evThread.join();
  sub->Unsubscribe();
  cfgServe.join();
  evServe.join();
  (*host)->Close();
  std::fclose(in);
  Say({{"stopped", true}});
  return 0;
}
