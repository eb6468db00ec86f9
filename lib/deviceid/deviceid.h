// The device identifier under which this computer registers with the cloud:
// eight upper-case hexadecimal digits of FNV-1a 32 over the machine's unique
// bytes, a seed that separates the roles of one machine, and the processor
// name. Stable across restarts because its inputs are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::deviceid {

// The architecture the program is built for.
inline constexpr std::string_view kProcessorName = "arm64";

// FNV-1a 32 of unique, then seed, then processor, as "%08X".
std::string GenDeviceId(std::string_view seed, std::string_view processor, std::string_view unique);

// Where the unique bytes come from; replaceable in tests.
struct UniqueSources {
  std::function<base::Result<std::string>()> platform_uuid;
  std::function<std::vector<std::string>()> interfaces;
  std::function<base::Result<std::string>(std::string_view)> hardware_addr;  // raw bytes, empty when none
};
const UniqueSources& SystemSources();

// The platform UUID text, else the hardware address of the first listed
// interface other than "lo" that has one, else empty. Every caller passes
// skip_named = true.
std::string GetDeviceUnique(bool skip_named, const UniqueSources& src = SystemSources());
// GenDeviceId(seed, "arm64", unique); empty when there are no unique bytes.
std::string GetDeviceId(std::string_view seed, bool skip_named, const UniqueSources& src = SystemSources());

// The raw hardware address of an interface: "error input" for an empty
// name; fails when the interface is missing or has no 6-, 8- or 20-byte
// address.
base::Result<std::string> GetHWAddr(std::string_view name, const UniqueSources& src = SystemSources());

}  // namespace quillora::deviceid
