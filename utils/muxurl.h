// The address of a stream-multiplexer session: "scheme://rest" to the
// network and address to dial.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::utils {

struct MuxUrl {
  std::string network;
  std::string address;
};

// http and https dial "tcp" (port 80 or 443 added when rest has no ":");
// any other scheme is the network and rest the address. Fails with
// "url error" unless the text holds "://" exactly once.
base::Result<MuxUrl> ParseMuxUrl(std::string_view url);

}  // namespace quillora::utils
