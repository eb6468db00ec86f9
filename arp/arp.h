// The system's ARP table, read from the output of "arp -an".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"

namespace quillora::arp {

struct ArpEntry {
  std::string IP;
  std::string MAC;
  bool operator==(const ArpEntry&) const = default;
};

// Runs "arp -an" (no shell, at most `limit`); empty when it fails.
std::vector<ArpEntry> Table(base::Duration limit = std::chrono::seconds(5));

// One entry per line with more than 3 fields whose fourth is not marked
// incomplete: the second field without parentheses, the fourth as printed.
std::vector<ArpEntry> ParseTable(std::string_view output);

}  // namespace quillora::arp
