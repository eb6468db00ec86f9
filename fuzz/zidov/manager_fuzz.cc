// Feeds arbitrary texts to the engine manager as an instance URL to dial
// (from a registered storage instance without a transport, so no dial
// leaves the process or starts a hand-over) and as the GUI address a REST
// server registers or asks a listener for. Nothing may crash; a dial must
// fail with one of the manager's refusals; a listener is given only for
// port 65431 and then names the address's host.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "talvorine/lib/api/api.h"
#include "talvorine/lib/util/url.h"
#include "tests/testdevice/testdevice.h"
#include "zidov/manager.h"

namespace zidov = quillora::zidov;
namespace td = quillora::tests::testdevice;

namespace {

struct Setup {
  std::unique_ptr<td::TestDevice> dev;
  zidov::AppExtManager mgr;
  Setup() {
    td::Options o;
    o.device_id = "NAS1";
    o.device_type = quillora::app::api::DeviceType::DeviceTypeShare;
    dev = std::move(*td::TestDevice::New(o));
    dev->hooks.TalvorineID = [] { return std::string("MAIN"); };
    mgr.PutApp("quil2://share.NAS1.0", dev.get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();
  std::string in(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> refusals = {
      "invalid uri",          "invalid scheme", "invalid app", "invalid device index", "id not matched",
      "admin user token is invalid", "user not in zidov userTokens", "transport not ready"};
  if (auto u = talvorine::util::ParseURL(in)) {
    auto r = s->mgr.Dial(quillora::base::Background(), "quil2://share.NAS1.0", talvorine::protocol::DeviceID(), *u);
    if (r || !refusals.contains(r.error().Text())) __builtin_trap();
  }
  auto l = s->mgr.GetGuiListener("tcp", in);
  if (l) {
    auto hp = quillora::base::SplitHostPort(in);
    if (!hp || hp->second != "65431" || (*l)->ListenAddr().address != hp->first) __builtin_trap();
    (void)(*l)->Close();
  }
  s->mgr.SetGuiHandler(in, std::make_shared<talvorine::api::GuiHandler>());
  return 0;
}
