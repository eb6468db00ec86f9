// Report JSON into Scan: whatever it accepts writes back as JSON that
// scans to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "talvorine/lib/ur/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using talvorine::ur::Report;
  Report r;
  if (!r.Scan(Report::ScanSource{std::string(reinterpret_cast<const char*>(data), size)})) return 0;
  auto v = r.Value();
  if (!v) std::abort();
  Report back;
  if (!back.Scan(Report::ScanSource{*v})) std::abort();
  if (back.JSON() != *v) std::abort();
  return 0;
}
