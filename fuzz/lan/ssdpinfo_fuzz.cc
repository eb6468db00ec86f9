// Answers of a device's "/api/pre/ssdpInfo/" endpoint into their record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/ssdpdiscovery.h"
#include "lib/base/jsonrec_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillora;
  auto r = base::FromJson<app::SsdpDeviceInfoResponse>(std::string_view(reinterpret_cast<const char*>(data), size));
  // The result and the device inside it can each be missing, so both are tested before the
  // dereference; the device is then written out as a one-element list.
  if (r && r->result && r->result->device) (void)app::SsdpDeviceListJson({*r->result->device});
  return 0;
}
