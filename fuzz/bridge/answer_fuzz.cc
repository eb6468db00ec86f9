// Bytes as an HTTP DNS answer: what is taken is always an address we may
// dial (not loopback, unspecified, multicast or link-local).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/dnspod/fixaddr.h"
#include "lib/nat/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto ip = quillora::dnspod::ParseAnswer(in);
  if (!ip) return 0;
  auto parsed = quillora::nat::IP::Parse(*ip);
  if (!parsed || parsed->IsLoopback() || parsed->IsUnspecified() || parsed->IsMulticast() ||
      parsed->IsLinkLocalUnicast() || in.size() > quillora::dnspod::kMaxAnswer) {
    std::abort();
  }
  return 0;
}
