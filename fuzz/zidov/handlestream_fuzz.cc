// Feeds arbitrary peer-route requests to HandleStream on a storage instance
// whose main engine knows engine #5 as device "PC7" and #6 as "PC8". The
// input is text: the first line picks the link's user ("1": u1, "2": u2,
// else none), the second is the request's fromUser, every further line is
// one extra "key=value". A stream is taken exactly when fromUser is the
// link's user and the extras name a configured engine together with the
// device its meta names; then the device's token is the link's user.
// Otherwise the answer is "user not allowed" or "bad request", the stream
// is closed and no token changes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/api/transport.h"
#include "app/appbase.h"
#include "app/zidovclusters.h"
#include "app/zidovservice.h"
#include "lib/nio/pipe.h"
#include "sdkbase/message/zidov.qpb.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "zidov/manager.h"
#include "zidov/meta.h"

namespace app = quillora::app;
namespace base = quillora::base;
namespace msg = quillora::sdkbase::message;
namespace zidov = quillora::zidov;
using namespace std::chrono_literals;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

app::DeviceID ID(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return app::DeviceID(b);
}

struct Setup {
  std::string dir;
  std::unique_ptr<quillora::tests::testdevice::PathResolverDouble> resolver;
  std::unique_ptr<app::AppBase> a;
  std::map<app::DeviceID, std::string> known{{ID(5), "PC7"}, {ID(6), "PC8"}};

  Setup() {
    std::string t = "/tmp/zidov-handlestream-fuzz-XXXXXX";
    Check(mkdtemp(t.data()) != nullptr);
    dir = t;
    resolver = std::make_unique<quillora::tests::testdevice::PathResolverDouble>(dir);
    app::AppBaseOptions o;
    o.device_id = "NAS1";
    o.device_type = app::api::DeviceType::DeviceTypeShare;
    o.root_dir = dir + "/root";
    o.cache_dir = dir + "/cache";
    o.path_resolver = resolver.get();
    o.listen = "127.0.0.1:0";
    o.nat = quillora::nat::Service::Options{};
    o.nat->discoverers = std::vector<quillora::nat::DiscoverFunc>{};
    o.sys_class_net = dir + "/net";
    auto r = app::NewAppBase(std::move(o));
    Check(r.has_value() && (*r)->Zidov() != nullptr);
    a = std::move(*r);
    for (const auto& [id, device] : known) {
      msg::ZidovDevice d;
      d.DeviceId = device;
      auto meta = zidov::toDeviceMeta(d);
      Check(meta.has_value());
      auto waiter = a->Zidov()->Slot(0).cfg->Modify([&](talvorine::config::Configuration& c) {
        talvorine::config::DeviceConfiguration dc;
        dc.DeviceID = id;
        dc.Meta = *meta;
        c.Devices.push_back(dc);
      });
      Check(waiter.has_value());
      (*waiter)->Wait();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string link, line;
  msg::Message m;
  m.Path = "/zidov/request";
  m.Action = "POST";
  std::getline(in, link);
  std::getline(in, m.FromUser);
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    m.Extra[line.substr(0, eq)] = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  }
  std::optional<std::string> link_user;
  if (link == "1") link_user = "u1";
  if (link == "2") link_user = "u2";
  const auto ctx = link_user ? app::api::WithLinkUser(base::Background(), *link_user) : base::Background();

  // Whether the claim holds.
  bool take = link_user && m.FromUser == *link_user;
  const auto engine = m.Extra.find("fromTalvorineId");
  const auto device = m.Extra.find("fromQuilloraId");
  take = take && engine != m.Extra.end() && device != m.Extra.end() && !engine->second.empty();
  if (take) {
    auto id = talvorine::protocol::DeviceIDFromString(engine->second);
    auto k = id ? s->known.find(*id) : s->known.end();
    take = k != s->known.end() && k->second == device->second;
  }
  const std::string claimed = device != m.Extra.end() ? device->second : std::string();
  const auto token_before = s->a->GetZidovUserToken(claimed);

  auto [mine, theirs] = quillora::nio::NetPipe();
  std::thread taker;
  if (take) {
    taker = std::thread([] {
      auto q = zidov::Mgr().GetConns(s->a->Zidov()->Slot(0).uri);
      auto got = q->ReceiveFor(60s);
      Check(got.has_value());
      (void)(*got)->Close();
    });
  }
  auto st = s->a->Zidov()->Clusters()->HandleStream(ctx, m, mine);
  if (taker.joinable()) taker.join();

  if (take) {
    Check(st.has_value());
    Check(s->a->GetZidovUserToken(claimed) == m.FromUser);
  } else {
    Check(!st.has_value());
    const std::string e = st.error().Text();
    Check(e == "user not allowed" || e == "bad request");
    Check(s->a->GetZidovUserToken(claimed) == token_before);
  }
  // The stream ended either way.
  (void)theirs->SetReadDeadline(base::RealClock().Now() + 60s);
  char b[1];
  auto n = theirs->Read(std::span<char>(b, 1));
  Check(!n || *n == 0);
  return 0;
}
