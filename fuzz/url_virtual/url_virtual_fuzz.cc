// Feeds arbitrary text to the four drive address parsers. Whatever parses
// must make an address that, after at most one normalising round, parses
// back to the same settings and is made again unchanged.
//
// Input: a selector byte (0 SMB, 1 SFTP, 2 S3, 3 WebDAV), then the address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/jsonrec.h"
#include "url_virtual/address.h"

namespace {

using namespace quillora::url_virtual;
using quillora::base::ToJson;

template <typename S>
void FixedPoint(std::string_view text, quillora::base::Result<Parsed<S>> (*parse)(std::string_view),
                std::string (*create)(const S&)) {
  auto first = parse(text);
  if (!first) return;
  std::string a = create(first->settings);
  if (a.empty()) return;  // a WebDAV host that cannot be made
  // One round may normalise (an SMB share path with a missing part gets
  // the host as its server); from then on nothing changes.
  auto second = parse(a);
  if (!second) std::abort();
  std::string b = create(second->settings);
  auto third = parse(b);
  if (!third || create(third->settings) != b) std::abort();
  auto fourth = parse(create(third->settings));
  if (!fourth || ToJson(fourth->settings) != ToJson(third->settings)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: FixedPoint(text, &ParseSambaUrlQs, &CreateSambaUrl); break;
    case 1: FixedPoint(text, &ParseSftpUrlQs, &CreateSftpUrl); break;
    case 2: FixedPoint(text, &ParseS3UrlQs, &CreateS3Url); break;
    case 3: FixedPoint(text, &ParseWebdavUrlQs, &CreateWebdavUrl); break;
  }
  (void)RedactAddress(text);
  return 0;
}
