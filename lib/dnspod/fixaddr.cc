#include "lib/dnspod/fixaddr.h"

namespace quillora::dnspod {

std::string FixAddr(std::string_view addr) { return std::string(addr); }

}  // namespace quillora::dnspod
