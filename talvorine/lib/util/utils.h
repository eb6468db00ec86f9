// Small helpers of the configuration, discovery and connection code: text
// lists without repeats, network addresses and their order, and a rounded
// duration text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"

namespace talvorine::util {

namespace base = quillora::base;

// Each text trimmed of leading and trailing spaces, listed once, in the
// order of first occurrence.
std::vector<std::string> UniqueTrimmedStrings(const std::vector<std::string>& in);

// network + "://" + host, for example tcp://192.0.2.1:22000.
std::string Address(std::string_view network, std::string_view host);

// A listening address: its network name ("tcp", "tcp4", ...) and text form.
struct NetAddr {
  std::string network;
  std::string text;
};
// Unspecified addresses (no host, 0.0.0.0 or ::) first; then the shorter
// network name first.
bool AddressUnspecifiedLess(const NetAddr& a, const NetAddr& b);

// The duration rounded to a precision that suits its size, as text.
std::string NiceDurationString(base::Duration d);

}  // namespace talvorine::util
