// Local discovery datagrams as any host on the LAN may send them, through
// decoding and registration (names in addresses are never resolved). Nothing
// may crash; a decoded announcement encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "talvorine/lib/discover/local.h"

namespace d = talvorine::discover;

namespace {

class NoBeacon final : public talvorine::beacon::Interface {
 public:
  std::optional<quillora::base::Error> Error() override { return std::nullopt; }
  std::optional<talvorine::beacon::recv> Recv() override { return std::nullopt; }
  void Send(std::string) override {}
  quillora::base::Status Serve(const quillora::base::ContextPtr&) override { return {}; }
  std::string String() const override { return "noBeacon"; }
};

class Lister final : public d::AddressLister {
 public:
  std::vector<std::string> AllAddresses() override { return {"tcp://0.0.0.0:22000"}; }
  std::vector<std::string> ExternalAddresses() override { return {}; }
};

d::FinderService& Finder() {
  static d::FinderServicePtr f = [] {
    d::LocalOptions o;
    o.newBeacon = [](bool, const std::string&, int) { return std::make_shared<NoBeacon>(); };
    o.maxDevices = 64;
    return *d::NewLocal(talvorine::protocol::DeviceID{}, ":21027", std::make_shared<Lister>(), nullptr, o);
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the source's family.
  const std::string src = size > 0 && (data[0] & 1) ? "[2001:db8::7]:21027" : "192.0.2.7:21027";
  d::HandleDatagram(Finder(), in, src);
  if (size >= 4) {
    d::Announce a;
    if (a.Unmarshal(in.substr(4))) {
      d::Announce b;
      if (!b.Unmarshal(a.Marshal()) || b.ID != a.ID || b.Addresses != a.Addresses || b.InstanceID != a.InstanceID) {
        std::abort();
      }
      (void)d::keptAddresses(a.Addresses, src);
    }
  }
  return 0;
}
